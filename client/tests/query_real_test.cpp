// Queries and result sets against the real MariaDB test server.
#include <gtest/gtest.h>

#include <string>

#include "client/mysql_client.h"
#include "tests/support/real_server.h"

namespace {

struct conn_guard {
  my_conn c;
  ~conn_guard() { my_close(&c); }
};

std::string cell(const my_value &v) {
  return v.data ? std::string(reinterpret_cast<const char *>(v.data), v.len) : "<NULL>";
}

TEST(QueryReal, SetThenSelectStreamsRowsAndTellsNullFromEmpty) {
  REQUIRE_REAL_SERVER();
  conn_guard g;
  ASSERT_EQ(0, my_connect(&g.c, srv->host.c_str(), srv->port, srv->user.c_str(),
                          srv->password.c_str(), nullptr))
      << g.c.err_msg;
  EXPECT_EQ(0, my_query(&g.c, "SET @query_real_a = 7"));
  ASSERT_EQ(1, my_query(&g.c, "SELECT @query_real_a, NULL, '', 'abc'"));
  my_meta m{};
  ASSERT_EQ(0, my_read_meta(&g.c, &m)) << g.c.err_msg;
  ASSERT_EQ(4, m.count);
  my_value v[4];
  ASSERT_EQ(1, my_read_row(&g.c, &m, v));
  EXPECT_EQ("7", cell(v[0]));
  EXPECT_EQ(nullptr, v[1].data);
  EXPECT_NE(nullptr, v[2].data);
  EXPECT_EQ(0u, v[2].len);
  EXPECT_EQ("abc", cell(v[3]));
  EXPECT_EQ(0, my_read_row(&g.c, &m, v));
  my_meta_free(&m);
  my_meta_free(&m);
  EXPECT_EQ(nullptr, m.cols);
}

}  // namespace
