// Logins over the real server's Unix socket: an account that the server knows by the
// operating-system account of the peer (the unix_socket plug-in, alone and behind a password
// as Debian sets up root), one with a password, and the failures of a socket path.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/wire.h"
#include "tests/support/real_server.h"

namespace {

// The first cell of the only row of sql, or the error text.
std::string one_value(my_conn *c, const char *sql) {
  if (my_query(c, sql) != 1) return c->err_msg;
  my_meta m{};
  if (my_read_meta(c, &m) != 0) return c->err_msg;
  my_value v[1];
  std::string out = my_read_row(c, &m, v) == 1 && v[0].data
                        ? std::string(reinterpret_cast<const char *>(v[0].data), v[0].len)
                        : c->err_msg;
  while (my_read_row(c, &m, v) == 1) {
  }
  my_meta_free(&m);
  return out;
}

std::string os_user() {
  passwd *pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

TEST(SocketLoginReal, PeerAccountAndPasswordAccounts) {
  REQUIRE_REAL_SERVER();
  ASSERT_FALSE(srv->socket.empty());
  const std::string me = os_user(), account = "'" + me + "'@'localhost'";
  ASSERT_FALSE(me.empty());
  real_server_sql("CREATE USER IF NOT EXISTS " + account +
                  " IDENTIFIED VIA unix_socket;"
                  "CREATE USER IF NOT EXISTS 'mdump_sock_other'@'localhost' IDENTIFIED VIA "
                  "unix_socket");
  // Alone, the plug-in accepts at once; behind a password that cannot match (Debian's root)
  // the server switches to it after the password fails.
  for (const char *via : {"unix_socket", "mysql_native_password USING 'invalid' OR unix_socket"}) {
    SCOPED_TRACE(via);
    real_server_sql("ALTER USER " + account + " IDENTIFIED VIA " + std::string(via));
    for (const char *password : {"", "not-sent"}) {
      my_conn c;
      my_connect_options o{5000, nullptr};
      o.unix_socket = srv->socket.c_str();
      ASSERT_EQ(0, my_connect_opts(&c, "ignored", 0, me.c_str(), password, nullptr, &o))
          << c.err_msg;
      EXPECT_EQ(me + "@localhost", one_value(&c, "SELECT CURRENT_USER()"));
      my_close(&c);
    }
  }
  struct {
    std::string user, password;
    int32_t code;  // 0: logs in
  } cases[] = {
      {srv->user, srv->password, 0},   // mysql_native_password over the socket
      {srv->user, "wrong", 1045},      // ... with the wrong password
      {"mdump_sock_other", "", 1698},  // a peer account of another name
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.user + "/" + k.password);
    my_conn c;
    // The exported call takes an absolute path as the host.
    int32_t r = my_connect(&c, srv->socket.c_str(), 0, k.user.c_str(), k.password.c_str(), "");
    EXPECT_EQ(k.code, c.err_code) << c.err_msg;
    if (k.code == 0) {
      ASSERT_EQ(0, r);
      EXPECT_EQ("1", one_value(&c, "SELECT 1"));
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_NE(nullptr, strstr(c.err_msg, "Access denied")) << c.err_msg;
    }
    my_close(&c);
  }
}

TEST(SocketLoginReal, SocketPathFailures) {
  std::string missing = "/tmp/mdump-no-such-socket-" + std::to_string(getpid());
  std::string too_long = "/tmp/" + std::string(120, 's');
  struct {
    std::string path, msg;
  } cases[] = {
      {missing, "connect failed to " + missing + ": No such file or directory"},
      {"/etc/hostname", "connect failed to /etc/hostname: Connection refused"},
      {too_long, "socket path too long"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.path);
    my_conn c;
    my_connect_options o{1000, nullptr};
    o.unix_socket = k.path.c_str();
    EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", 3306, "u", "p", nullptr, &o));
    EXPECT_EQ(MY_ERR_IO, c.err_code);
    EXPECT_EQ(k.msg, c.err_msg);
    EXPECT_EQ(-1, c.sock);
    my_close(&c);
  }
}

}  // namespace
