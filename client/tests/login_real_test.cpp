// Logins against the real MariaDB test server, and the connection failures before any server
// speaks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "client/conn_state.h"
#include "client/wire.h"
#include "tests/support/real_server.h"

namespace {

// The current schema is checked by asking the server with SELECT DATABASE(), so a name the client
// had stored but never sent would not pass.
TEST(LoginReal, AccountsWithAndWithoutPassword) {
  REQUIRE_REAL_SERVER();
  struct {
    std::string user, pw;
    const char *db;
  } cases[] = {{srv->user, srv->password, nullptr},
               {srv->nopw_user, "", nullptr},
               {srv->user, srv->password, "mysql"},
               {srv->nopw_user, "", ""}};
  for (auto &k : cases) {
    SCOPED_TRACE(k.user);
    my_conn c;
    ASSERT_EQ(0, my_connect(&c, srv->host.c_str(), srv->port, k.user.c_str(), k.pw.c_str(), k.db))
        << c.err_msg;
    EXPECT_NE(nullptr, strstr(c.server_version, "MariaDB"));
    EXPECT_EQ(0, c.err_code);
    EXPECT_EQ(1, my_query(&c, "SELECT DATABASE()"));
    my_meta m{};
    ASSERT_EQ(0, my_read_meta(&c, &m));
    my_value v[1];
    ASSERT_EQ(1, my_read_row(&c, &m, v));
    // A null and an empty schema name must behave alike: neither selects a schema, so DATABASE()
    // is NULL and the cell has a null data pointer.
    if (k.db && *k.db) {
      EXPECT_EQ(std::string(k.db),
                std::string(reinterpret_cast<const char *>(v[0].data), v[0].len));
    } else {
      EXPECT_EQ(nullptr, v[0].data);
    }
    // my_read_row returns 1 for a row and 0 at the end, so this call consumes the end of the
    // result set.
    EXPECT_EQ(0, my_read_row(&c, &m, v));
    my_meta_free(&m);
    my_close(&c);
    EXPECT_EQ(-1, c.sock);
  }
}

TEST(LoginReal, ServerRefusals) {
  REQUIRE_REAL_SERVER();
  struct {
    std::string user, pw;
    const char *db;
    int32_t code;
    // Only a part of the message is compared because the server adds details such as the client's
    // host. The first row spells out 'mdump', so it holds only while srv->user is that account.
    const char *msg_part;
  } cases[] = {
      {srv->user, "wrong-password", nullptr, 1045, "Access denied for user 'mdump'"},
      {srv->nopw_user, "unexpected", nullptr, 1045, "Access denied"},
      {srv->user, srv->password, "login_real_no_such_db", 1049, "Unknown database"},
  };
  for (auto &k : cases) {
    my_conn c;
    EXPECT_EQ(-1, my_connect(&c, srv->host.c_str(), srv->port, k.user.c_str(), k.pw.c_str(), k.db));
    EXPECT_EQ(k.code, c.err_code);
    EXPECT_NE(nullptr, strstr(c.err_msg, k.msg_part)) << c.err_msg;
    // A failed login must leave neither socket nor buffer behind, and my_close must still accept
    // such a record.
    EXPECT_EQ(-1, c.sock);
    EXPECT_EQ(nullptr, c.buf);
    my_close(&c);
    EXPECT_EQ(k.code, c.err_code);  // closing keeps the error
  }
}

// No real server is required here, since both failures arise before one could answer.
TEST(LoginReal, UnknownHostAndClosedPort) {
  my_conn c;
  EXPECT_EQ(-1, my_connect(&c, "bad..host", 3306, "u", "p", nullptr));
  EXPECT_EQ(MY_ERR_IO, c.err_code);
  // The cause is the resolver's; the text starts with the host it could not find.
  EXPECT_EQ(0, strncmp(c.err_msg, "cannot resolve host: bad..host: ", 32)) << c.err_msg;
  my_close(&c);

  // A port that was free a moment ago: nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  // sin_port is still 0 from the initialiser, so the kernel picks a free port, and getsockname
  // below reads back which one.
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr *>(&a), &al));
  close(s);
  // With or without a timeout value, a refused connect must be reported as refused and not as an
  // expired wait.
  for (int timeout : {0, 2000}) {
    my_connect_options o = {timeout, nullptr};
    EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", ntohs(a.sin_port), "u", "p", nullptr, &o));
    EXPECT_EQ(MY_ERR_IO, c.err_code);
    EXPECT_EQ(
        "connect failed to 127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ": Connection refused",
        c.err_msg);
    EXPECT_EQ(-1, c.sock);
    my_close(&c);
  }
}

// The bound covers the login only: a session that outlives it keeps working.
TEST(LoginReal, TimeoutDoesNotBoundLaterReads) {
  REQUIRE_REAL_SERVER();
  my_conn c;
  my_connect_options o = {500, nullptr};
  ASSERT_EQ(0, my_connect_opts(&c, srv->host.c_str(), srv->port, srv->user.c_str(),
                               srv->password.c_str(), nullptr, &o))
      << c.err_msg;
  // A deadline of 0 after login means no limit is left on the record; the one-second SLEEP below
  // then outlasts the 500 ms bound to show it in practice.
  EXPECT_EQ(0, conn_state_of(&c)->deadline_ms);
  EXPECT_EQ(1, my_query(&c, "SELECT SLEEP(1)"));
  my_meta m{};
  ASSERT_EQ(0, my_read_meta(&c, &m)) << c.err_msg;
  my_value v[1];
  EXPECT_EQ(1, my_read_row(&c, &m, v)) << c.err_msg;
  EXPECT_EQ(0, my_read_row(&c, &m, v));
  my_meta_free(&m);
  my_close(&c);
}

}  // namespace
