// Queries and result sets against the real MariaDB test server.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "client/wire.h"
#include "tests/support/real_server.h"

namespace {

struct conn_guard {
  my_conn c;
  ~conn_guard() { my_close(&c); }
};

std::string cell(const my_value &v) {
  return v.data ? std::string(reinterpret_cast<const char *>(v.data), v.len) : "<NULL>";
}

void connect_or_fail(my_conn *c, const real_server *srv, const char *db = nullptr) {
  ASSERT_EQ(
      0, my_connect(c, srv->host.c_str(), srv->port, srv->user.c_str(), srv->password.c_str(), db))
      << c->err_msg;
}

// All rows of a statement as text cells.
std::vector<std::vector<std::string>> rows_of(my_conn *c, const std::string &sql,
                                              my_meta *keep = nullptr) {
  std::vector<std::vector<std::string>> out;
  int32_t q = my_query(c, sql.c_str());
  EXPECT_EQ(1, q) << c->err_msg;
  if (q != 1) return out;
  my_meta m{};
  int32_t mr = my_read_meta(c, &m);
  EXPECT_EQ(0, mr) << c->err_msg;
  if (mr != 0) return out;
  std::vector<my_value> v(m.count);
  int32_t r;
  while ((r = my_read_row(c, &m, v.data())) == 1) {
    std::vector<std::string> row;
    for (auto &x : v) row.push_back(cell(x));
    out.push_back(row);
  }
  EXPECT_EQ(0, r) << c->err_msg;
  if (keep) {
    *keep = m;
  } else {
    my_meta_free(&m);
  }
  return out;
}

TEST(QueryReal, SetThenSelectStreamsRowsAndTellsNullFromEmpty) {
  REQUIRE_REAL_SERVER();
  conn_guard g;
  connect_or_fail(&g.c, srv);
  EXPECT_EQ(0, my_query(&g.c, "SET @query_real_a = 7"));
  ASSERT_EQ(1, my_query(&g.c, "SELECT @query_real_a, NULL, '', 'abc'"));
  my_meta m{};
  ASSERT_EQ(0, my_read_meta(&g.c, &m)) << g.c.err_msg;
  ASSERT_EQ(4, m.count);
  my_value v[4];
  ASSERT_EQ(1, my_read_row(&g.c, &m, v));
  EXPECT_EQ("7", cell(v[0]));
  EXPECT_EQ(nullptr, v[1].data);
  EXPECT_EQ(0u, v[1].len);
  EXPECT_NE(nullptr, v[2].data);
  EXPECT_EQ(0u, v[2].len);
  EXPECT_EQ("abc", cell(v[3]));
  EXPECT_EQ(0, my_read_row(&g.c, &m, v));
  my_meta_free(&m);
}

TEST(QueryReal, ShowDatabasesListsTheSystemSchemas) {
  REQUIRE_REAL_SERVER();
  conn_guard g;
  connect_or_fail(&g.c, srv);
  bool mysql = false, info = false;
  for (auto &r : rows_of(&g.c, "SHOW DATABASES")) {
    mysql |= r[0] == "mysql";
    info |= r[0] == "information_schema";
  }
  EXPECT_TRUE(mysql);
  EXPECT_TRUE(info);
}

// Type codes and character sets as the server sends them, and the cell text of each type.
TEST(QueryReal, EveryCommonColumnType) {
  REQUIRE_REAL_SERVER();
  const std::string db = "query_real_types";
  real_server_sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db +
                  " CHARACTER SET utf8mb4");
  real_server_sql(
      "CREATE TABLE t (ti TINYINT, si SMALLINT, mi MEDIUMINT, i INT, bi BIGINT UNSIGNED,"
      " de DECIMAL(10,3), f FLOAT, d DOUBLE, b BIT(12), da DATE, dt DATETIME(6), tm TIME,"
      " ts TIMESTAMP NULL, y YEAR, c CHAR(3), vc VARCHAR(20), tx TEXT, bn BINARY(3),"
      " vb VARBINARY(8), bl BLOB, e ENUM('x','y'), st SET('p','q'), j JSON, g GEOMETRY)"
      " CHARACTER SET utf8mb4;"
      "INSERT INTO t VALUES (-128, 32767, -8388608, 2147483647, 18446744073709551615,"
      " -1234567.125, 1.5, 2.25, b'101000000101', '2024-02-29', '2024-02-29 23:59:58.123456',"
      " '-838:59:59', '2024-01-02 03:04:05', 2155, 'ab', 'h\xC3\xA9', 'long text', 'a\\0b',"
      " x'00FF10', x'DEADBEEF', 'y', 'p,q', '{\"k\": [1, 2]}', ST_GeomFromText('POINT(1 2)'))",
      db);
  conn_guard g;
  connect_or_fail(&g.c, srv, db.c_str());
  my_meta m{};
  auto rows = rows_of(&g.c, "SELECT * FROM t", &m);
  ASSERT_EQ(1u, rows.size());
  ASSERT_EQ(24, m.count);
  struct {
    const char *name;
    uint8_t type;
    uint16_t charset;  // 0: not checked
    std::string text;  // empty: not checked
  } want[] = {
      {"ti", 1, 63, "-128"},
      {"si", 2, 63, "32767"},
      {"mi", 9, 63, "-8388608"},
      {"i", 3, 63, "2147483647"},
      {"bi", 8, 63, "18446744073709551615"},
      {"de", 246, 63, "-1234567.125"},
      {"f", 4, 63, "1.5"},
      {"d", 5, 63, "2.25"},
      {"b", 16, 63, std::string("\x0A\x05", 2)},
      {"da", 10, 63, "2024-02-29"},
      {"dt", 12, 63, "2024-02-29 23:59:58.123456"},
      {"tm", 11, 63, "-838:59:59"},
      {"ts", 7, 63, "2024-01-02 03:04:05"},
      {"y", 13, 63, "2155"},
      {"c", 254, 45, "ab"},
      {"vc", 253, 45, "h\xC3\xA9"},
      {"tx", 252, 45, "long text"},
      {"bn", 254, 63, std::string("a\0b", 3)},
      {"vb", 253, 63, "\x00\xFF\x10"},
      {"bl", 252, 63, "\xDE\xAD\xBE\xEF"},
      {"e", 254, 45, "y"},
      {"st", 254, 45, "p,q"},
      {"j", 252, 0, "{\"k\": [1, 2]}"},  // MariaDB: JSON is LONGTEXT
      {"g", 255, 63, ""},
  };
  want[18].text = std::string("\x00\xFF\x10", 3);
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_STREQ(want[i].name, m.cols[i].name);
    EXPECT_EQ(want[i].type, m.cols[i].type);
    if (want[i].charset) {
      EXPECT_EQ(want[i].charset, m.cols[i].charset);
    }
    if (!want[i].text.empty()) {
      EXPECT_EQ(want[i].text, rows[0][i]);
    }
  }
  // GEOMETRY arrives as WKB with a 4-byte SRID in front: 25 bytes for a point.
  EXPECT_EQ(25u, rows[0][23].size());
  my_meta_free(&m);
  real_server_sql("DROP DATABASE " + db);
}

// A row larger than 16 MiB arrives whole through the packet continuation; a statement of
// more than 16 MiB goes out split the same way.
TEST(QueryReal, RowAndStatementLargerThan16MiB) {
  REQUIRE_REAL_SERVER();
  conn_guard g;
  connect_or_fail(&g.c, srv);
  const size_t n = 17u << 20;
  auto rows = rows_of(&g.c, "SELECT REPEAT('z', " + std::to_string(n) + "), 'after'");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(std::string(n, 'z'), rows[0][0]);
  EXPECT_EQ("after", rows[0][1]);
  std::string literal(n, 'k');
  literal[0] = 'a';
  auto r2 = rows_of(&g.c, "SELECT LENGTH('" + literal + "'), LEFT('" + literal + "', 2)");
  ASSERT_EQ(1u, r2.size());
  EXPECT_EQ(std::to_string(n), r2[0][0]);
  EXPECT_EQ("ak", r2[0][1]);
}

// A server error before or in place of rows ends the statement; the connection goes on.
TEST(QueryReal, ServerErrorsLeaveTheConnectionUsable) {
  REQUIRE_REAL_SERVER();
  conn_guard g;
  connect_or_fail(&g.c, srv);
  EXPECT_EQ(-1, my_query(&g.c, "SELECT * FROM query_real_no_such_db.t"));
  EXPECT_EQ(1146, g.c.err_code);
  EXPECT_NE(nullptr, strstr(g.c.err_msg, "query_real_no_such_db.t")) << g.c.err_msg;
  EXPECT_EQ(-1, my_query(&g.c, "SELEC 1"));
  EXPECT_EQ(1064, g.c.err_code);
  // A statement stopped by its time limit mid-rows: ERR in place of a row.
  ASSERT_EQ(1, my_query(&g.c,
                        "SET STATEMENT max_statement_time=0.2 FOR SELECT SLEEP(0.05) FROM "
                        "information_schema.collations"));
  my_meta m{};
  ASSERT_EQ(0, my_read_meta(&g.c, &m)) << g.c.err_msg;
  my_value v[1];
  int32_t r;
  while ((r = my_read_row(&g.c, &m, v)) == 1) {
  }
  EXPECT_EQ(-1, r);
  EXPECT_EQ(1969, g.c.err_code) << g.c.err_msg;  // ER_STATEMENT_TIMEOUT
  my_meta_free(&m);
  auto rows = rows_of(&g.c, "SELECT 'still here'");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("still here", rows[0][0]);
}

// CALL returns its result sets and a final OK; the client drops what follows the first so
// that the next statement reads its own answer.
TEST(QueryReal, ProcedureWithTwoResultSetsThenSelect) {
  REQUIRE_REAL_SERVER();
  const std::string db = "query_real_call";
  real_server_sql("DROP DATABASE IF EXISTS " + db + "; CREATE DATABASE " + db);
  conn_guard g;
  connect_or_fail(&g.c, srv, db.c_str());
  // One COM_QUERY carries the whole body: no client-side delimiter games.
  ASSERT_EQ(
      0, my_query(&g.c, "CREATE PROCEDURE two() BEGIN SELECT 1 AS a; SELECT 2 AS b, 3 AS c; END"))
      << g.c.err_msg;
  ASSERT_EQ(0, my_query(&g.c, "CREATE PROCEDURE none() BEGIN SET @x = 1; END")) << g.c.err_msg;
  auto first = rows_of(&g.c, "CALL two()");
  ASSERT_EQ(1u, first.size());
  EXPECT_EQ("1", first[0][0]);
  auto next = rows_of(&g.c, "SELECT 'plain'");
  ASSERT_EQ(1u, next.size());
  EXPECT_EQ("plain", next[0][0]);
  EXPECT_EQ(0, my_query(&g.c, "CALL none()"));
  next = rows_of(&g.c, "SELECT 'again'");
  ASSERT_EQ(1u, next.size());
  EXPECT_EQ("again", next[0][0]);
  real_server_sql("DROP DATABASE " + db);
}

}  // namespace
