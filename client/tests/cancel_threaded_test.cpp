// A cancel flag raised by another thread ends a receive that waits on a silent server, and
// signals that interrupt a receive do not fail it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "client/wire.h"
#include "tests/support/fake_server.h"

namespace {

void script_login(fake_server &fs) {
  fs.send(fake_greeting());
  fs.expect();
  fs.send(fake_ok());
}

void raise_after(int32_t *flag, int ms) {
  usleep(ms * 1000);
  __atomic_store_n(flag, 1, __ATOMIC_RELAXED);
}

// The server stops in the middle of the rows: the waiting read gives up once the flag is up.
TEST(CancelThreaded, SilentServerMidRows) {
  fake_server fs;
  script_login(fs);
  fs.expect();
  fs.send("\x01");
  fs.send(fake_coldef("a"));
  fs.send(fake_eof());
  fs.send(fake_row({"1"}));
  fs.stall(-1);
  fs.start();
  my_conn c;
  ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr));
  int32_t flag = 0;
  c.cancel = &flag;
  ASSERT_EQ(1, my_query(&c, "SELECT a"));
  my_meta m{};
  ASSERT_EQ(0, my_read_meta(&c, &m));
  my_value v[1];
  ASSERT_EQ(1, my_read_row(&c, &m, v));
  std::thread t(raise_after, &flag, 100);
  EXPECT_EQ(-1, my_read_row(&c, &m, v));
  t.join();
  EXPECT_EQ(MY_ERR_CANCELLED, c.err_code);
  EXPECT_STREQ("cancelled", c.err_msg);
  my_meta_free(&m);
  my_close(&c);
}

// The same while my_query waits for the first packet of the answer.
TEST(CancelThreaded, SilentServerAfterQuery) {
  fake_server fs;
  script_login(fs);
  fs.expect();
  fs.stall(-1);
  fs.start();
  my_conn c;
  ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr));
  int32_t flag = 0;
  c.cancel = &flag;
  std::thread t(raise_after, &flag, 100);
  EXPECT_EQ(-1, my_query(&c, "SELECT SLEEP(1000)"));
  t.join();
  EXPECT_EQ(MY_ERR_CANCELLED, c.err_code);
  my_close(&c);
}

void on_signal(int) {}

// A host with signal handlers (installed without SA_RESTART) interrupts receives: they are
// retried, not reported as "socket read failed".
TEST(CancelThreaded, InterruptedReceivesAreRetried) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));
  fake_server fs;
  script_login(fs);
  fs.expect();
  fs.stall(400);
  fs.send(fake_ok());
  fs.start();
  my_conn c;
  ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr));
  std::atomic<bool> done{false};
  int32_t r = 99;
  std::thread t([&] {
    r = my_query(&c, "DO 1");
    done = true;
  });
  pthread_t th = t.native_handle();
  while (!done) {
    pthread_kill(th, SIGUSR1);
    usleep(10000);
  }
  t.join();
  EXPECT_EQ(0, r) << c.err_msg;
  my_close(&c);
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace

// A login given a cancel flag can be stopped while the server never greets, even without a
// time bound, and the flag stays armed for the reads after a successful login.
TEST(CancelThreaded, LoginWithCancelOption) {
  fake_server silent;
  silent.stall(-1);
  silent.start();
  int32_t flag = 0;
  my_connect_options opts{};
  opts.cancel = &flag;
  my_conn c;
  std::thread t(raise_after, &flag, 300);
  EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", silent.port(), "u", "pw", nullptr, &opts));
  t.join();
  EXPECT_EQ(MY_ERR_CANCELLED, c.err_code);
  EXPECT_STREQ("cancelled", c.err_msg);
  EXPECT_EQ(-1, c.sock);
  my_close(&c);

  fake_server fs;
  script_login(fs);
  fs.start();
  flag = 0;
  ASSERT_EQ(0, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &opts));
  EXPECT_EQ(&flag, c.cancel);
  my_close(&c);
}

// The cancel flag stops a TLS handshake that the server never answers, and a read inside the
// tunnel after the login (the check before each receive goes on through TLS).
TEST(CancelThreaded, InsideTls) {
  ASSERT_FALSE(test_certs_dir().empty());
  fake_greeting_opts g;
  g.caps |= FAKE_CLIENT_SSL;
  int32_t flag = 0;
  my_connect_options opts{};
  opts.cancel = &flag;
  opts.tls.mode = tls_mode::required;
  {
    fake_server fs;
    fs.send(fake_greeting(g));
    fs.expect();
    fs.stall(-1);
    fs.start();
    my_conn c;
    std::thread t(raise_after, &flag, 300);
    EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &opts));
    t.join();
    EXPECT_STREQ("cancelled", c.err_msg);
    EXPECT_EQ(-1, c.sock);
  }
  fake_server fs;
  fs.send(fake_greeting(g));
  fs.expect();
  fs.tls_accept(test_certs_dir() + "/server.pem", test_certs_dir() + "/server-key.pem");
  fs.expect();
  fs.send(fake_ok());
  fs.expect();
  fs.stall(-1);
  fs.start();
  flag = 0;
  my_conn c;
  ASSERT_EQ(0, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &opts)) << c.err_msg;
  std::thread t(raise_after, &flag, 300);
  EXPECT_EQ(-1, my_query(&c, "SELECT 1"));
  t.join();
  EXPECT_EQ(MY_ERR_CANCELLED, c.err_code);
  my_close(&c);
}
