// A Unix socket whose server never greets: the login ends at connect_timeout, or at once when
// another thread raises the cancel flag, as over TCP.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "client/wire.h"

namespace {

// A listening socket that accepts nothing: connects succeed (the backlog takes them) and
// nothing is ever sent.
struct silent_socket {
  std::string path = "/tmp/mdump-silent-" + std::to_string(getpid()) + ".sock";
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  silent_socket() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    EXPECT_EQ(0, listen(fd, 8));
  }
  ~silent_socket() {
    close(fd);
    unlink(path.c_str());
  }
};

TEST(SocketCancelThreaded, SilentServerEndsAtTheTimeoutOrTheCancel) {
  silent_socket s;
  int32_t flag = 0;
  struct {
    const char *what;
    int32_t timeout_ms;
    int32_t *cancel;
    int32_t code;
    const char *msg;
  } cases[] = {{"timeout", 300, nullptr, MY_ERR_IO, "login timeout"},
               {"cancel", 0, &flag, MY_ERR_CANCELLED, "cancelled"}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    my_connect_options o{k.timeout_ms, nullptr, k.cancel};
    o.unix_socket = s.path.c_str();
    std::thread raise;
    if (k.cancel)
      raise = std::thread([&] {
        usleep(100 * 1000);
        __atomic_store_n(&flag, 1, __ATOMIC_RELAXED);
      });
    my_conn c;
    EXPECT_EQ(-1, my_connect_opts(&c, "", 0, "u", "p", nullptr, &o));
    if (raise.joinable()) raise.join();
    EXPECT_EQ(k.code, c.err_code);
    EXPECT_STREQ(k.msg, c.err_msg);
    EXPECT_EQ(-1, c.sock);
    my_close(&c);
  }
}

}  // namespace
