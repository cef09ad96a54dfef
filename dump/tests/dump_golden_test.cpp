// Byte-for-byte dump files of a small fixture database, expected texts built from the layout
// rules: header, DROP / CREATE / INSERT grouping, literals, footer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/mysql_client.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

// Each test has its own copy of the fixture: ctest runs the tests of a file in parallel.
std::string g_db;

// Each row holds other literal cases: NULL beside the empty string, a quote, a backslash, a line
// feed and zero bytes. The doubled backslashes leave one for the server, which turns \n and \0
// into single bytes. A change here needs the same change in kPlainRows or kWeirdRows.
const char kFixture[] =
    "CREATE TABLE plain (id INT NOT NULL PRIMARY KEY, n DECIMAL(5,2), d DOUBLE, s VARCHAR(20),"
    " b VARBINARY(8), x TEXT) CHARACTER SET utf8mb4;\n"
    "INSERT INTO plain VALUES (1, 1.50, 2.5, 'it''s', 0x00ABFF, 'line\\nfeed\\0z'),"
    " (2, -3.25, NULL, '', '', 'back\\\\slash \"q\"'),"
    " (3, NULL, -0.001, NULL, NULL, NULL);\n"
    "CREATE TABLE `we``ird` (a INT NOT NULL PRIMARY KEY);\n"
    "INSERT INTO `we``ird` VALUES (7), (8), (9);\n"
    "CREATE TABLE empty (a INT);\n"
    "CREATE VIEW v AS SELECT id, s FROM plain;\n";

// Rows as the literal rules render them.
const std::vector<std::string> kPlainRows = {
    "1,1.50,2.5,'it\\'s',0x00ABFF,'line\\nfeed\\0z'",
    "2,-3.25,NULL,'','','back\\\\slash \"q\"'",
    "3,NULL,-0.001,NULL,NULL,NULL",
};
const std::vector<std::string> kWeirdRows = {"7", "8", "9"};

// The header names the server as VERSION() does (MariaDB's greeting puts "5.5.5-" before it).
std::string server_version() {
  std::string v = real_server_sql("SELECT VERSION();");
  v.erase(v.find_last_not_of('\n') + 1);
  return v;
}

// The server's own CREATE text, read through the mariadb client.
std::string create_text(const std::string &table) {
  // --raw keeps the client from escaping line breaks in the definition, which the dump holds
  // unescaped.
  std::string out;
  // In the database itself, as the worker asks: a view's definition names tables of another
  // database than the current one with their database.
  EXPECT_EQ(real_server_client(
                shell_arg(g_db) + " --raw -e " + shell_arg("SHOW CREATE TABLE " + sql_ident(table)),
                "", &out),
            0);
  // The answer is the name, a tab and the definition. The name has to go, since block() adds only
  // the CREATE text.
  size_t tab = out.find('\t');
  EXPECT_NE(tab, std::string::npos) << out;
  out = out.substr(tab + 1);
  // The cut is at the next tab, so the definitions in the fixture must not hold one themselves.
  size_t end = out.find('\t');  // a view's answer goes on with its character sets
  if (end != std::string::npos) out.erase(end);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const char kFooter[] =
    "/*M!100201 SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS */;\n"
    "SET FOREIGN_KEY_CHECKS=1;\nSET SQL_MODE=@OLD_SQL_MODE;\nSET TIME_ZONE=@OLD_TIME_ZONE;\n";

// Filled by position, so {1, 1, 0, 2} means schema and data, no DROP, two rows per INSERT.
// per_insert divides in block() and must not be 0.
struct options {
  int schema, data, drop, per_insert;
};

// Expected text of one table or view. The name must come with its backticks already doubled, and a
// view differs only in its DROP; callers pass no rows for it. With schema and data both off the
// result is empty.
std::string block(const std::string &quoted, const std::string &create,
                  const std::vector<std::string> &rows, const options &o, bool view = false) {
  std::string b;
  if (o.schema) {
    // A DROP is expected only together with its CREATE: the case {0, 1, 1, 2} asks for drops but
    // gets INSERTs alone.
    if (o.drop)
      b += std::string(view ? "DROP VIEW" : "DROP TABLE") + " IF EXISTS `" + quoted + "`;\n";
    b += create + ";\n\n";
  }
  if (o.data && !rows.empty()) {
    // With 3 rows and per_insert 2, row 0 opens an INSERT, row 1 follows after a comma and closes
    // it, and row 2 opens a second one, closed because the rows end.
    for (size_t i = 0; i < rows.size(); i++) {
      bool first = i % o.per_insert == 0;
      b += first ? "INSERT INTO `" + quoted + "` VALUES\n(" : ",\n(";
      b += rows[i] + ")";
      if ((i + 1) % o.per_insert == 0 || i + 1 == rows.size()) b += ";\n";
    }
    b += "\n";
  }
  return b;
}

class GoldenDump : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = real_server_get();
    if (!srv_) {
      // Where a server is required, a missing one fails the test, so such a run cannot pass by
      // skipping everything.
      if (real_server_required()) FAIL() << "MDUMP_TEST_* variables not set";
      GTEST_SKIP() << "no test server";
    }
    g_db = fixture_db(std::string("golden_") +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fixture_create_db(g_db, kFixture);
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped or failed SetUp too, when there may be no database to
    // drop.
    if (srv_) fixture_drop_db(g_db);
  }
  const real_server *srv_ = nullptr;
};

TEST_F(GoldenDump, LayoutForEachOptionCombination) {
  const std::string version = server_version();
  const std::string c_plain = create_text("plain"), c_weird = create_text("we`ird"),
                    c_empty = create_text("empty"), c_view = create_text("v");
  const options cases[] = {
      {1, 1, 0, 1}, {1, 1, 0, 2}, {1, 1, 0, 3}, {1, 1, 1, 100},
      {0, 1, 1, 2}, {1, 0, 1, 2}, {0, 0, 1, 2},
  };
  for (const options &o : cases) {
    SCOPED_TRACE("schema " + std::to_string(o.schema) + " data " + std::to_string(o.data) +
                 " drop " + std::to_string(o.drop) + " rows_per_insert " +
                 std::to_string(o.per_insert));
    std::string path = fixture_temp_path("golden");
    dump_context *s = fixture_session(g_db, path);
    fixture_add_table(s, "plain");
    fixture_add_table(s, "we`ird");
    fixture_add_table(s, "empty");
    fixture_add_table(s, "v");  // a listed view: its definition, never its rows
    s->config.include_schema = o.schema;
    s->config.include_data = o.data;
    s->config.include_drop = o.drop;
    s->config.rows_per_insert = o.per_insert;
    EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
    std::string expected =
        fixture_dump_header(version, g_db) + block("plain", c_plain, kPlainRows, o) +
        block("we``ird", c_weird, kWeirdRows, o) + block("empty", c_empty, {}, o) +
        block("v", c_view, {}, o, true) + kFooter;
    EXPECT_EQ(fixture_read_file(path), expected);
    EXPECT_EQ(s->tables_total, 4);
    EXPECT_EQ(s->tables_done, 4);
    EXPECT_EQ(s->rows_written, o.data ? 6 : 0);
    EXPECT_EQ(s->bytes_written, static_cast<int64_t>(expected.size()));
    EXPECT_STREQ(s->current_table, "v");
    EXPECT_EQ(s->config.password[0], 0) << "password kept after the login";
    fixture_session_free(s);
    std::remove(path.c_str());
  }
}

// Without a list the server's order is used for the tables, and the view comes after them
// (the expected order read independently).
TEST_F(GoldenDump, ServerListOrder) {
  std::string path = fixture_temp_path("golden-order");
  dump_context *s = fixture_session(g_db, path);
  s->config.include_data = 0;
  s->config.include_drop = 1;
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  std::string listing = real_server_sql("SHOW FULL TABLES", g_db);
  std::string tables, views;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t tab = listing.find('\t', pos), nl = listing.find('\n', pos);
    std::string name = listing.substr(pos, tab - pos), kind = listing.substr(tab + 1, nl - tab - 1);
    std::string quoted;
    for (char c : name) quoted += c == '`' ? std::string("``") : std::string(1, c);
    if (kind == "VIEW")
      views += "DROP VIEW IF EXISTS `" + quoted + "`;\n";
    else
      tables += "DROP TABLE IF EXISTS `" + quoted + "`;\n";
    pos = nl + 1;
  }
  std::string file = fixture_read_file(path), drops;
  for (size_t p = file.find("DROP "); p != std::string::npos; p = file.find("DROP ", p + 1))
    drops += file.substr(p, file.find('\n', p) + 1 - p);
  EXPECT_EQ(drops, tables + views);
  EXPECT_EQ(s->tables_total, 4);
  fixture_session_free(s);
  std::remove(path.c_str());
}

// The cells of a one-line SHOW CREATE answer (definitions of one line each).
std::vector<std::string> shown(const std::string &what) {
  std::string out;
  EXPECT_EQ(real_server_client(shell_arg(g_db) + " --raw -e " + shell_arg("SHOW CREATE " + what),
                               "", &out),
            0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return fixture_fields(out);
}

// The block of a routine, trigger or event: its DROP, its settings saved and set, its
// definition between DELIMITER lines, the settings back.
std::string object_block(const std::string &drop, const std::string &mode, const std::string &cs,
                         const std::string &collation, const std::string &time_zone,
                         const std::string &definition) {
  // Only events carry a time zone, so an empty one selects the shorter form for routines and
  // triggers.
  bool event = !time_zone.empty();
  return drop +
         "SET @OLD_OBJECT_SQL_MODE=@@SQL_MODE, @OLD_OBJECT_CS_CLIENT=@@CHARACTER_SET_CLIENT, "
         "@OLD_OBJECT_COLLATION=@@COLLATION_CONNECTION" +
         (event ? ", @OLD_OBJECT_TIME_ZONE=@@TIME_ZONE" : "") + ";\nSET SQL_MODE='" + mode +
         "', CHARACTER_SET_CLIENT=" + cs + ", COLLATION_CONNECTION=" + collation +
         (event ? ", TIME_ZONE='" + time_zone + "'" : "") + ";\nDELIMITER ;;\n" + definition +
         ";;\nDELIMITER ;\nSET SQL_MODE=@OLD_OBJECT_SQL_MODE, "
         "CHARACTER_SET_CLIENT=@OLD_OBJECT_CS_CLIENT, COLLATION_CONNECTION=@OLD_OBJECT_COLLATION" +
         (event ? ", TIME_ZONE=@OLD_OBJECT_TIME_ZONE" : "") + ";\n\n";
}

// Routines after the tables and views, then triggers, then events, each in its block.
TEST_F(GoldenDump, RoutineTriggerAndEventBlocks) {
  real_server_sql(
      "SET sql_mode='PIPES_AS_CONCAT';\n"
      "DELIMITER //\n"
      "CREATE PROCEDURE `pro``c`() BEGIN SELECT 1; SELECT 'a' || 'b'; END//\n"
      "DELIMITER ;\n"
      "SET sql_mode=DEFAULT;\n"
      "CREATE TRIGGER tr BEFORE INSERT ON plain FOR EACH ROW SET NEW.s = 'x';\n"
      "SET time_zone='+03:00';\n"
      "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY STARTS '2031-01-01 00:00:00' DISABLE DO SELECT 1;\n",
      g_db);
  const std::string version = server_version();
  std::string path = fixture_temp_path("golden-objects");
  dump_context *s = fixture_session(g_db, path);
  s->config.include_drop = 1;
  s->config.include_data = 0;
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  const options o{1, 0, 1, 100};
  std::vector<std::string> p = shown("PROCEDURE `pro``c`"), t = shown("TRIGGER tr"),
                           e = shown("EVENT ev");
  ASSERT_EQ(p.size(), 6u);
  ASSERT_EQ(t.size(), 7u);
  ASSERT_EQ(e.size(), 7u);
  std::string expected =
      fixture_dump_header(version, g_db) + block("empty", create_text("empty"), {}, o) +
      block("plain", create_text("plain"), {}, o) + block("we``ird", create_text("we`ird"), {}, o) +
      object_block("DROP PROCEDURE IF EXISTS `pro``c`;\n", p[1], p[3], p[4], "", p[2]) +
      block("v", create_text("v"), {}, o, true) +
      object_block("DROP TRIGGER IF EXISTS `tr`;\n", t[1], t[3], t[4], "", t[2]) +
      object_block("DROP EVENT IF EXISTS `ev`;\n", e[1], e[4], e[5], e[2], e[3]) + kFooter;
  EXPECT_EQ(fixture_read_file(path), expected);
  EXPECT_EQ(p[1], "PIPES_AS_CONCAT");
  EXPECT_EQ(e[2], "+03:00");
  EXPECT_EQ(s->tables_total, 4);  // routines, triggers and events are not tables
  EXPECT_EQ(s->tables_done, 4);
  fixture_session_free(s);
  std::remove(path.c_str());
}

}  // namespace
