// What a dump holds as the caller narrows or shapes it, against the real server: the
// database's character set around routines, CREATE DATABASE for one database, tables by
// pattern, tables and databases left out, conditions on rows, INSERT IGNORE and REPLACE, a
// dump of the definitions alone, and the replica's starting statements.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dump/dump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The tables a file creates, in file order.
std::vector<std::string> created_tables(const std::string &file) {
  std::vector<std::string> out;
  const std::string head = "CREATE TABLE `";
  for (size_t p = file.find(head); p != std::string::npos; p = file.find(head, p + 1))
    out.push_back(file.substr(p + head.size(), file.find('`', p + head.size()) - p - head.size()));
  return out;
}

template <size_t N>
void add(text_list<N> *l, const std::string &t) {
  ASSERT_TRUE(text_list_add(l, t.data(), t.size()));
}

// A utf8mb4 database's function restored into a new database whose default is latin1 keeps
// its parameter in utf8mb4: an emoji passes through it. The restoring database keeps its own
// default afterwards.
TEST(DumpFilters, RoutineKeepsItsDatabaseCharacterSet) {
  REQUIRE_REAL_SERVER();
  const std::string src = fixture_db("cs_src"), dst = fixture_db("cs_dst");
  real_server_sql("DROP DATABASE IF EXISTS " + sql_ident(src) + "; CREATE DATABASE " +
                  sql_ident(src) + " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;");
  real_server_sql(
      "CREATE FUNCTION greet(p VARCHAR(20)) RETURNS VARCHAR(40) DETERMINISTIC "
      "RETURN CONCAT('hi ', p);",
      src);
  std::string path = fixture_temp_path("cs.sql");
  std::string error;
  ASSERT_EQ(fixture_dump(src, path, &error), DUMP_DONE) << error;
  std::string file = fixture_read_file(path);
  EXPECT_NE(file.find("\n-- Character set: utf8mb4\n-- Collation: utf8mb4_unicode_ci\n"),
            std::string::npos);
  EXPECT_NE(file.find("ALTER DATABASE CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;\n"),
            std::string::npos);
  real_server_sql("DROP DATABASE IF EXISTS " + sql_ident(dst) + "; CREATE DATABASE " +
                  sql_ident(dst) + " CHARACTER SET latin1;");
  std::string out;
  ASSERT_EQ(real_server_client(shell_arg(dst), path, &out), 0) << out;
  EXPECT_EQ(trimmed(real_server_sql("SET NAMES utf8mb4; SELECT greet('\xF0\x9F\x98\x80');", dst)),
            "hi \xF0\x9F\x98\x80");
  EXPECT_EQ(trimmed(real_server_sql(
                "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA WHERE "
                "SCHEMA_NAME=" +
                sql_string(dst))),
            "latin1");
  fixture_drop_db(src);
  fixture_drop_db(dst);
  std::remove(path.c_str());
}

// create_database: a dump of one database creates and selects it, with its defaults, and so
// restores without naming a database.
TEST(DumpFilters, CreateDatabaseForOneDatabase) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("cdb");
  real_server_sql("DROP DATABASE IF EXISTS " + sql_ident(db) + "; CREATE DATABASE " +
                  sql_ident(db) + " CHARACTER SET latin1 COLLATE latin1_general_ci;");
  real_server_sql("CREATE TABLE t (a INT); INSERT INTO t VALUES (1),(2);", db);
  std::string path = fixture_temp_path("cdb.sql");
  dump_context *s = fixture_session(db, path);
  s->config.create_database = 1;
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fixture_session_free(s);
  std::string file = fixture_read_file(path);
  EXPECT_NE(file.find("\nCREATE DATABASE IF NOT EXISTS " + sql_ident(db) +
                      " CHARACTER SET latin1 COLLATE latin1_general_ci;\nUSE " + sql_ident(db) +
                      ";\n\nCREATE TABLE"),
            std::string::npos);
  real_server_sql("DROP DATABASE " + sql_ident(db));
  std::string out;
  ASSERT_EQ(real_server_client("", path, &out), 0) << out;
  EXPECT_EQ(trimmed(real_server_sql("SELECT COUNT(*) FROM t", db)), "2");
  fixture_drop_db(db);
  std::remove(path.c_str());
}

// Which tables a dump holds as tables (with patterns) and exclude_tables name them.
TEST(DumpFilters, TablePatternsAndExclusions) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("flt");
  fixture_create_db(db,
                    "CREATE TABLE keep1 (a INT); CREATE TABLE keep2 (a INT);"
                    "CREATE TABLE log_1 (a INT); CREATE TABLE logX1 (a INT);"
                    "CREATE TABLE skip_me (a INT); CREATE VIEW v AS SELECT a FROM keep1;"
                    "CREATE TRIGGER skip_tr BEFORE INSERT ON skip_me FOR EACH ROW SET NEW.a = 1;"
                    "CREATE TRIGGER keep_tr BEFORE INSERT ON keep1 FOR EACH ROW SET NEW.a = 1;");
  struct {
    const char *what;
    std::vector<std::string> tables, exclude;
    std::vector<std::string> created;
    const char *error;
  } cases[] = {
      {"a prefix", {"keep%"}, {}, {"keep1", "keep2"}, nullptr},
      {"a name spelled as it is", {"log_1"}, {}, {"log_1"}, nullptr},
      {"'_' as any character", {"log_1", "log_%"}, {}, {"log_1", "logX1"}, nullptr},
      {"an escaped '_'", {"log\\_%"}, {}, {"log_1"}, nullptr},
      {"a pattern and a name", {"keep2", "keep%"}, {}, {"keep2", "keep1"}, nullptr},
      {"nothing selected", {"nope%"}, {}, {}, "no table matches nope%"},
      {"left out", {}, {"skip_me", "logX%"}, {"keep1", "keep2", "log_1"}, nullptr},
      {"left out in this database",
       {},
       {db + ".skip%", "other.keep1"},
       {"keep1", "keep2", "logX1", "log_1"},
       nullptr},
      {"a pattern less one", {"keep%"}, {"keep2"}, {"keep1"}, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = fixture_temp_path("flt.sql");
    dump_context *s = fixture_session(db, path);
    for (const std::string &t : c.tables) fixture_add_table(s, t);
    for (const std::string &t : c.exclude) add(&s->config.exclude_tables, t);
    if (c.error) {
      EXPECT_EQ(fixture_run(s), DUMP_FAILED);
      EXPECT_STREQ(s->error, c.error);
    } else {
      ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
      std::string file = fixture_read_file(path);
      EXPECT_EQ(created_tables(file), c.created);
      // The trigger of a table left out goes with it.
      EXPECT_EQ(file.find("skip_tr"), std::string::npos);
      bool keep1 = false;
      for (const std::string &t : c.created) keep1 = keep1 || t == "keep1";
      EXPECT_EQ(file.find("keep_tr") != std::string::npos, keep1);
    }
    fixture_session_free(s);
    std::remove(path.c_str());
  }
  fixture_drop_db(db);
}

// Conditions on rows, and the three ways of inserting them, restored over rows already there.
TEST(DumpFilters, RowConditionsAndInsertModes) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("rows"), copy = fixture_db("rows_copy");
  fixture_create_db(db,
                    "CREATE TABLE a (id INT PRIMARY KEY, v INT);"
                    "CREATE TABLE b (id INT PRIMARY KEY, v INT);"
                    "INSERT INTO a SELECT seq, seq FROM seq_1_to_10;"
                    "INSERT INTO b SELECT seq, seq * 10 FROM seq_1_to_10;");
  struct {
    const char *what;
    std::string where;                   // for every table
    std::vector<std::string> per_table;  // name, condition, ...
    int32_t mode;
    const char *a_rows, *b_rows;  // COUNT and SUM after the restore over the copy's rows
  } cases[] = {
      {"every table", "v > 5 AND v < 9", {}, DUMP_INSERT_PLAIN, "3\t21", "0\tNULL"},
      {"one table's own", "v > 5", {"b", "id IN (1, 2)"}, DUMP_INSERT_PLAIN, "5\t40", "2\t30"},
      {"by its database's name", "", {db + ".a", "id = 3"}, DUMP_INSERT_PLAIN, "1\t3", "10\t550"},
      // The copy holds id 1 to 3 with v 0: IGNORE keeps them, REPLACE takes the dump's.
      {"ignore", "", {}, DUMP_INSERT_IGNORE, "10\t49", "10\t550"},
      {"replace", "", {}, DUMP_INSERT_REPLACE, "10\t55", "10\t550"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = fixture_temp_path("rows.sql");
    dump_context *s = fixture_session(db, path);
    snprintf(s->config.where, sizeof s->config.where, "%s", c.where.c_str());
    for (const std::string &t : c.per_table) add(&s->config.table_where, t);
    s->config.insert_mode = c.mode;
    s->config.include_schema = c.mode == DUMP_INSERT_PLAIN;
    ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
    fixture_session_free(s);
    std::string file = fixture_read_file(path);
    const char *verb = c.mode == DUMP_INSERT_IGNORE    ? "\nINSERT IGNORE INTO `a` VALUES"
                       : c.mode == DUMP_INSERT_REPLACE ? "\nREPLACE INTO `a` VALUES"
                                                       : "\nINSERT INTO `a` VALUES";
    EXPECT_EQ(file.find(verb) != std::string::npos, std::string(c.a_rows) != "0\tNULL");
    fixture_create_db(copy, c.mode == DUMP_INSERT_PLAIN
                                ? ""
                                : "CREATE TABLE a (id INT PRIMARY KEY, v INT);"
                                  "CREATE TABLE b (id INT PRIMARY KEY, v INT);"
                                  "INSERT INTO a VALUES (1, 0), (2, 0), (3, 0);");
    std::string out;
    ASSERT_EQ(real_server_client(shell_arg(copy), path, &out), 0) << out;
    EXPECT_EQ(trimmed(real_server_sql("SELECT COUNT(*), SUM(v) FROM a", copy)), c.a_rows);
    EXPECT_EQ(trimmed(real_server_sql("SELECT COUNT(*), SUM(v) FROM b", copy)), c.b_rows);
    std::remove(path.c_str());
  }
  fixture_drop_db(db);
  fixture_drop_db(copy);
}

// Neither the schema nor the rows: the routines, triggers and events alone, which restore
// over a copy of the tables.
TEST(DumpFilters, DefinitionsAlone) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("defs"), copy = fixture_db("defs_copy");
  const std::string tables = "CREATE TABLE t (a INT); INSERT INTO t VALUES (1);";
  fixture_create_db(db, tables +
                            "CREATE PROCEDURE p() SELECT 1;"
                            "CREATE TRIGGER tr BEFORE INSERT ON t FOR EACH ROW SET NEW.a = 2;"
                            "CREATE EVENT ev ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;");
  std::string path = fixture_temp_path("defs.sql");
  dump_context *s = fixture_session(db, path);
  s->config.include_schema = 0;
  s->config.include_data = 0;
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fixture_session_free(s);
  std::string file = fixture_read_file(path);
  EXPECT_EQ(file.find("CREATE TABLE"), std::string::npos);
  EXPECT_EQ(file.find("INSERT INTO"), std::string::npos);
  fixture_create_db(copy, tables);
  std::string out;
  ASSERT_EQ(real_server_client(shell_arg(copy), path, &out), 0) << out;
  EXPECT_EQ(fixture_compare(db, copy), "");
  fixture_drop_db(db);
  fixture_drop_db(copy);
  std::remove(path.c_str());
}

// Databases by pattern, less those exclude_databases names; a pattern that selects nothing
// fails the dump.
TEST(DumpFilters, DatabasePatternsAndExclusions) {
  REQUIRE_REAL_SERVER();
  const std::string a = fixture_db("dbp_a"), b = fixture_db("dbp_b"), c = fixture_db("dbp_c");
  for (const std::string &db : {a, b, c}) fixture_create_db(db, "CREATE TABLE t (a INT);");
  const std::string pid = a.substr(a.rfind('_'));  // the process's part of the names
  std::string path = fixture_temp_path("dbp.sql");
  dump_context *s = fixture_session("", path);
  add(&s->config.databases, "dbp\\_%" + pid);
  add(&s->config.exclude_databases, b);
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  EXPECT_NE(fixture_read_file(path).find("\n-- Databases: " + a + ", " + c + "\n"),
            std::string::npos);
  fixture_session_free(s);
  s = fixture_session("", path);
  add(&s->config.databases, "dbp\\_x%" + pid);
  EXPECT_EQ(fixture_run(s), DUMP_FAILED);
  EXPECT_EQ(std::string(s->error), "no database matches dbp\\_x%" + pid);
  fixture_session_free(s);
  // A name without wildcards is taken as given: one the server does not have fails with the
  // server's text.
  s = fixture_session("", path);
  add(&s->config.databases, a);
  const std::string missing = "dbpnosuch" + std::to_string(getpid());
  add(&s->config.databases, missing);
  EXPECT_EQ(fixture_run(s), DUMP_FAILED);
  EXPECT_EQ(std::string(s->error), "Unknown database '" + missing + "'");
  fixture_session_free(s);
  for (const std::string &db : {a, b, c}) fixture_drop_db(db);
  std::remove(path.c_str());
}

// The snapshot's position as the statements that start a replica there, run or commented
// out; a server without a binary log fails such a dump.
TEST(DumpFilters, ReplicationCoordinates) {
  REQUIRE_REAL_SERVER();
  REQUIRE_SECOND_SERVER();
  const std::string db = fixture_db("repl");
  const real_server *before = real_server_select(srv2);
  fixture_create_db(db, "CREATE TABLE t (a INT); INSERT INTO t VALUES (1);");
  real_server_select(before);
  for (int32_t mode : {DUMP_REPLICATION_RUN, DUMP_REPLICATION_COMMENTED}) {
    SCOPED_TRACE(mode);
    std::string path = fixture_temp_path("repl.sql");
    dump_context *s = fixture_session(db, path);
    s->config.port = srv2->port;
    s->config.replication_coordinates = mode;
    ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
    ASSERT_EQ(s->snapshot.known, 1);
    const std::string lead = mode == DUMP_REPLICATION_COMMENTED ? "-- " : "";
    std::string expected = "\n" + lead + "CHANGE MASTER TO MASTER_LOG_FILE='" + s->snapshot.file +
                           "', MASTER_LOG_POS=" + std::to_string(s->snapshot.pos) + ";\n";
    if (s->snapshot.gtid[0])
      expected += lead + "SET GLOBAL gtid_slave_pos='" + std::string(s->snapshot.gtid) + "';\n";
    std::string file = fixture_read_file(path);
    EXPECT_NE(file.find(expected + "\n"), std::string::npos) << file.substr(0, 1200);
    EXPECT_NE(s->snapshot.gtid[0], 0) << "the second server writes GTIDs";
    fixture_session_free(s);
    std::remove(path.c_str());
  }
  std::string path = fixture_temp_path("repl-none.sql");
  fixture_create_db(db, "CREATE TABLE t (a INT);");
  dump_context *s = fixture_session(db, path);
  s->config.replication_coordinates = DUMP_REPLICATION_RUN;
  EXPECT_EQ(fixture_run(s), DUMP_FAILED);
  EXPECT_STREQ(s->error, "replication_coordinates: the server keeps no binary log");
  fixture_session_free(s);
  fixture_drop_db(db);
  real_server_select(srv2);
  fixture_drop_db(db);
  real_server_select(before);
}

}  // namespace
