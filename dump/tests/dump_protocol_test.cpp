// Worker conversations with a scripted server, for answers a real server does not give:
// wider or narrower result sets than asked for, missing definitions, failures inside rows and
// refused session statements, and a server version holding control bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dump/dump_worker.h"
#include "dump/table_list.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_server.h"

namespace {

const char kFooter[] =
    "/*M!100201 SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS */;\n"
    "SET FOREIGN_KEY_CHECKS=1;\nSET SQL_MODE=@OLD_SQL_MODE;\nSET TIME_ZONE=@OLD_TIME_ZONE;\n";

const char *const kSessionStatements[] = {
    "SET NAMES utf8mb4",
    "SET time_zone='+00:00'",
    "SET SESSION sql_mode=''",
    "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ",
    "START TRANSACTION WITH CONSISTENT SNAPSHOT",
    "SHOW STATUS LIKE 'binlog\\_snapshot\\_%'",
    "SELECT @@GLOBAL.log_bin",
};

void login(fake_server &fs, const std::string &version = "8.0.99-fake") {
  fake_greeting_opts g;
  g.version = version;
  fs.send(fake_greeting(g));
  fs.expect();
  fs.send(fake_ok());
}

void session_statements(fake_server &fs) {
  fake_dump_snapshot(fs);
}

// One query answered by a result set; a non-empty err replaces the EOF after the rows.
void result(fake_server &fs, const std::vector<std::string> &cols,
            const std::vector<std::vector<fake_cell>> &rows, const std::string &err = "") {
  fs.expect();
  fs.send(fake_lenenc(cols.size()));
  for (const std::string &c : cols) fs.send(fake_coldef(c));
  fs.send(fake_eof());
  for (const auto &r : rows) fs.send(fake_row(r));
  fs.send(err.empty() ? fake_eof() : fake_err(1105, "HY000", err));
}

void kind_is_table(fake_server &fs) {
  result(fs, {"TABLE_TYPE", "ENGINE"}, {{"BASE TABLE", "InnoDB"}});
}

dump_context *session_for(const fake_server &fs, const std::string &path) {
  dump_context *s = fixture_session("fakedb", path);
  strcpy(s->config.host, "127.0.0.1");
  s->config.port = fs.port();
  strcpy(s->config.user, "u");
  strcpy(s->config.password, "p");
  s->config.include_data = 0;
  // The conversations here are about tables; the other kinds have their own tests.
  s->config.include_triggers = 0;
  s->config.include_routines = 0;
  s->config.include_events = 0;
  return s;
}

// The statement texts the worker sent, login packet and COM_QUIT left out.
std::vector<std::string> queries_of(const fake_server &fs) {
  std::vector<std::string> q;
  for (size_t i = 1; i < fs.received().size(); i++) {
    const std::string &p = fs.received(i);
    if (!p.empty() && p[0] == 0x03) q.push_back(p.substr(1));
  }
  return q;
}

// A SHOW CREATE TABLE answer wider than the two columns it is read for is read whole and its
// second cell used; control bytes of the version text do not reach the file.
TEST(DumpProtocol, WideDefinitionAnswerAndUnsafeVersionText) {
  fake_server fs;
  login(fs, "8.0.1\nDROP DATABASE x;\x7f\x01");
  session_statements(fs);
  kind_is_table(fs);
  result(fs, {"Table", "Create Table", "c3", "c4", "c5", "c6"},
         {{"t", "CREATE TABLE `t` (a int)", "3", "4", "5", fake_cell::null()}});
  fs.start();
  std::string path = fixture_temp_path("proto-wide");
  dump_context *s = session_for(fs, path);
  fixture_add_table(s, "t");
  EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fs.join();
  EXPECT_EQ(fixture_read_file(path), fixture_dump_header("8.0.1?DROP DATABASE x;??", "fakedb") +
                                         "CREATE TABLE `t` (a int);\n\n" + kFooter);
  std::vector<std::string> q = queries_of(fs);
  ASSERT_EQ(q.size(), 9u);
  for (int i = 0; i < 7; i++) EXPECT_EQ(q[i], kSessionStatements[i]);
  EXPECT_EQ(q[7],
            "SELECT TABLE_TYPE,ENGINE FROM information_schema.TABLES WHERE "
            "TABLE_SCHEMA=X'66616B656462' AND TABLE_NAME=X'74'");
  EXPECT_EQ(q[8], "SHOW CREATE TABLE `t`");
  fixture_session_free(s);
  std::remove(path.c_str());
}

// Answers that give no definition, and a failure among the definition rows, fail the dump:
// a file with a DROP and no CREATE would lose the table on restore.
TEST(DumpProtocol, MissingOrBrokenDefinitionFailsTheDump) {
  struct {
    const char *what;
    std::vector<std::string> cols;
    std::vector<std::vector<fake_cell>> rows;
    std::string err;
    const char *error;
  } cases[] = {
      {"one column", {"Table"}, {{"t"}}, "", "missing table definition"},
      {"null definition",
       {"Table", "Create Table"},
       {{"t", fake_cell::null()}},
       "",
       "missing table definition"},
      {"no rows", {"Table", "Create Table"}, {}, "", "missing table definition"},
      {"error in rows",
       {"Table", "Create Table"},
       {},
       "definition read failed",
       "definition read failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_server fs;
    login(fs);
    session_statements(fs);
    kind_is_table(fs);
    result(fs, c.cols, c.rows, c.err);
    fs.start();
    std::string path = fixture_temp_path("proto-missing");
    dump_context *s = session_for(fs, path);
    s->config.include_drop = 1;
    fixture_add_table(s, "t");
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    fs.join();
    EXPECT_STREQ(s->error, c.error);
    EXPECT_EQ(s->tables_done, 0);
    std::string file = fixture_read_file(path);
    EXPECT_EQ(file, fixture_dump_header("8.0.99-fake", "fakedb") + "DROP TABLE IF EXISTS `t`;\n" +
                        fixture_incomplete_ending(c.error));
    fixture_session_free(s);
    std::remove(path.c_str());
  }
}

// A wide table listing: names from the first column, kinds from the second, engines from the
// third; the sequence first, then the base tables in the server's order, then the view, which
// gets its definition and a DROP VIEW but no rows, and each kind its own DROP.
TEST(DumpProtocol, WideTableListWithKinds) {
  fake_server fs;
  login(fs);
  session_statements(fs);
  result(fs, {"TABLE_NAME", "TABLE_TYPE", "ENGINE", "y", "z"},
         {{"v", "VIEW", fake_cell::null(), "2", "3"},
          {"b", "BASE TABLE", "InnoDB", "2", "3"},
          {"s", "SEQUENCE", "InnoDB", "2", fake_cell::null()}});
  result(fs, {"Table", "Create Table"}, {{"s", "CREATE SEQUENCE `s`"}});
  result(fs, {"Table", "Create Table"}, {{"b", "CREATE TABLE `b` (a int)"}});
  result(fs, {"View", "Create View", "character_set_client", "collation_connection"},
         {{"v", "CREATE VIEW `v` AS select 1", "utf8mb4", "utf8mb4_general_ci"}});
  fs.start();
  std::string path = fixture_temp_path("proto-list");
  dump_context *s = session_for(fs, path);
  s->config.include_drop = 1;
  EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fs.join();
  EXPECT_EQ(fixture_read_file(path),
            fixture_dump_header("8.0.99-fake", "fakedb") +
                "DROP SEQUENCE IF EXISTS `s`;\nCREATE SEQUENCE `s`;\n\n"
                "DROP TABLE IF EXISTS `b`;\nCREATE TABLE `b` (a int);\n\n"
                "DROP VIEW IF EXISTS `v`;\nCREATE VIEW `v` AS select 1;\n\n" +
                kFooter);
  std::vector<std::string> q = queries_of(fs);
  ASSERT_EQ(q.size(), 11u);
  EXPECT_EQ(q[7],
            "SELECT TABLE_NAME,TABLE_TYPE,ENGINE FROM information_schema.TABLES WHERE "
            "TABLE_SCHEMA=X'66616B656462' ORDER BY BINARY TABLE_NAME");
  EXPECT_EQ(q[8], "SHOW CREATE TABLE `s`");
  EXPECT_EQ(q[10], "SHOW CREATE TABLE `v`");
  EXPECT_EQ(s->tables_total, 3);
  EXPECT_EQ(s->tables_done, 3);
  fixture_session_free(s);
  std::remove(path.c_str());
}

// Answers that cannot be used exactly fail the dump with a text that names what was wrong,
// never become data: names in the table listing, column names of the column plan
// (information_schema.COLUMNS) and cells of numeric columns, which are written bare.
TEST(DumpProtocol, MalformedAnswersFailTheDump) {
  const std::string long_name(256, 'n');
  const std::string long_column(200, 'c');  // more than a column description holds
  auto listed = [](fake_server &fs, const fake_cell &name) {
    session_statements(fs);
    result(fs, {"TABLE_NAME", "TABLE_TYPE", "ENGINE"},
           {{"a", "BASE TABLE", "InnoDB"}, {name, "BASE TABLE", "InnoDB"}});
  };
  // The data part of table t: its columns, then a SELECT answer of one column and one row.
  auto data = [](fake_server &fs, const fake_cell &column, uint8_t type, const std::string &cell) {
    session_statements(fs);
    kind_is_table(fs);
    result(fs, {"COLUMN_NAME", "EXTRA", "DATA_TYPE"}, {{column, "", "int"}});
    fs.expect();
    fs.send(fake_lenenc(1));
    fs.send(fake_coldef(column.is_null ? "x" : column.text, type, 63));
    fs.send(fake_eof());
    fs.send(fake_row({cell}));
    fs.send(fake_eof());
  };
  struct {
    const char *what;
    bool configured;  // the table list is the configuration's ("t"), not the server's
    std::function<void(fake_server &)> script;
    std::string error;
  } cases[] = {
      {"NULL table name", false, [&](fake_server &fs) { listed(fs, fake_cell::null()); },
       "NULL table name in the table list"},
      {"table name with a zero byte", false,
       [&](fake_server &fs) { listed(fs, std::string("a\0b", 3)); },
       "table name with a zero byte: a\\0b"},
      {"table name longer than a name", false, [&](fake_server &fs) { listed(fs, long_name); },
       "table name too long: " + long_name.substr(0, 123) + "..."},
      {"NULL column name", true, [&](fake_server &fs) { data(fs, fake_cell::null(), 3, "1"); },
       "NULL column name in `t`"},
      {"column name with a zero byte", true,
       [&](fake_server &fs) { data(fs, std::string("i\0d", 3), 3, "1"); },
       "column name with a zero byte in `t`"},
      {"SQL in an INT cell", true,
       [&](fake_server &fs) { data(fs, "id", 3, "1); DROP TABLE x; --"); },
       "bad numeric value in `t`.`id`"},
      {"exponent without digits in a DOUBLE", true,
       [&](fake_server &fs) { data(fs, "d", 5, "1e"); }, "bad numeric value in `t`.`d`"},
      {"two points in a DECIMAL", true, [&](fake_server &fs) { data(fs, "m", 246, "1.2.3"); },
       "bad numeric value in `t`.`m`"},
      {"the whole name of a long column", true,
       [&](fake_server &fs) { data(fs, long_column, 8, "0x41"); },
       "bad numeric value in `t`.`" + long_column + "`"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_server fs;
    login(fs);
    c.script(fs);
    fs.start();
    std::string path = fixture_temp_path("proto-malformed");
    dump_context *s = session_for(fs, path);
    if (c.configured) {
      fixture_add_table(s, "t");
      s->config.include_schema = 0;
      s->config.include_data = 1;
    }
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    fs.join();
    EXPECT_EQ(std::string(s->error), c.error);
    EXPECT_EQ(s->tables_done, 0);
    EXPECT_EQ(s->rows_written, 0);
    fixture_session_free(s);
    std::remove(path.c_str());
  }
}

// A server that lists names without end is stopped after a million: the dump fails with "too
// many tables" before the file is opened, instead of growing the host's memory.
TEST(DumpProtocol, TableListStopsPastAMillionNames) {
  fake_server fs;
  login(fs);
  session_statements(fs);
  fs.expect();
  fs.send(fake_lenenc(3));
  for (const char *c : {"TABLE_NAME", "TABLE_TYPE", "ENGINE"}) fs.send(fake_coldef(c));
  fs.send(fake_eof());
  for (int32_t i = 0; i <= DUMP_MAX_LISTED; i++)
    fs.send(fake_row({"t" + std::to_string(i), "BASE TABLE", "InnoDB"}));
  fs.send(fake_eof());
  fs.start();
  std::string path = fixture_temp_path("proto-million");
  dump_context *s = session_for(fs, path);
  EXPECT_EQ(fixture_run(s), DUMP_FAILED);
  fs.join();
  EXPECT_STREQ(s->error, "too many tables");
  EXPECT_EQ(access(path.c_str(), F_OK), -1) << "file created";
  fixture_session_free(s);
}

// A failure while the table list is read, and a refused session statement, fail the dump
// before the file is opened.
TEST(DumpProtocol, ListAndSessionStatementFailures) {
  {
    fake_server fs;
    login(fs);
    session_statements(fs);
    result(fs, {"TABLE_NAME", "TABLE_TYPE", "ENGINE"}, {{"a", "BASE TABLE", "InnoDB"}},
           "list read failed");
    fs.start();
    std::string path = fixture_temp_path("proto-list-fail");
    dump_context *s = session_for(fs, path);
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    fs.join();
    EXPECT_STREQ(s->error, "list read failed");
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_EQ(f, nullptr) << "file created";
    if (f) fclose(f);
    fixture_session_free(s);
  }
  {
    fake_server fs;
    login(fs);
    fs.expect();
    fs.send(fake_ok());
    fs.expect();
    fs.send(fake_err(1298, "HY000", "Unknown or incorrect time zone: '+00:00'"));
    fs.start();
    std::string path = fixture_temp_path("proto-session-fail");
    dump_context *s = session_for(fs, path);
    fixture_add_table(s, "a");
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    fs.join();
    EXPECT_STREQ(s->error, "Unknown or incorrect time zone: '+00:00'");
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_EQ(f, nullptr) << "file created";
    if (f) fclose(f);
    EXPECT_EQ(s->tables_done, 0);
    fixture_session_free(s);
    std::remove(path.c_str());
  }
}

// A routine listed with a type the dump does not know, or none, fails the dump naming it:
// leaving it out would report a dump done that lacks it.
TEST(DumpProtocol, RoutineOfUnknownTypeFailsTheDump) {
  struct {
    fake_cell type;
    const char *error;
  } cases[] = {
      {fake_cell::null(),
       "routine of an unknown type in the listing of routines: `p2` (type NULL)"},
      {"MACRO", "routine of an unknown type in the listing of routines: `p2` (type `MACRO`)"},
  };
  for (const auto &c : cases) {
    fake_server fs;
    login(fs);
    session_statements(fs);
    result(fs, {"TABLE_NAME", "TABLE_TYPE", "ENGINE"}, {});
    result(fs, {"name", "type"}, {{"p1", "PROCEDURE"}, {"p2", c.type}});
    fs.start();
    std::string path = fixture_temp_path("proto-routine-type");
    dump_context *s = session_for(fs, path);
    s->config.include_routines = 1;
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    fs.join();
    EXPECT_STREQ(s->error, c.error);
    EXPECT_EQ(access(path.c_str(), F_OK), -1) << "file created";
    fixture_session_free(s);
  }
}

// A cancel raised after the login, while the server is silent about the first session
// statement: the statements stopped by the cancel do not fail the dump, and the check after
// them ends it CANCELLED before the file is opened.
TEST(DumpProtocol, CancelWhileStartingAfterTheLogin) {
  fake_server fs;
  login(fs);
  fs.expect();
  fs.stall(-1);
  fs.start();
  std::string path = fixture_temp_path("proto-cancel-starting");
  dump_context *s = session_for(fs, path);
  fixture_add_table(s, "a");
  std::thread canceller([s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&s->cancel, 1, __ATOMIC_RELAXED);
  });
  EXPECT_EQ(fixture_run(s), DUMP_CANCELLED) << s->error;
  canceller.join();
  FILE *f = fopen(path.c_str(), "rb");
  EXPECT_EQ(f, nullptr) << "file created";
  if (f) fclose(f);
  EXPECT_STREQ(s->error, "");
  EXPECT_EQ(s->tables_done, 0);
  EXPECT_EQ(s->tables_total, 0);
  fixture_session_free(s);
  std::remove(path.c_str());
}

// A definition that smuggles a client shell command in after a line break is written as the
// server sent it, but the sandbox line at the top makes the mariadb client refuse the command
// on restore: the restore fails and the command never runs.
// Definitions a hostile server sends to run statements of its own on restore: a second
// statement after the delimiter, a client command (\g, \!, \d) outside quotes, a DELIMITER
// line, an executable comment holding the delimiter, an unterminated quote, another kind of
// statement or another object's name. Each fails the dump before its text is written; the
// file, restored with the mariadb client, runs nothing of it. A trigger whose body ends in a
// line comment is no attack: the delimiter goes on a line of its own and it restores.
TEST(DumpProtocol, InjectedDefinitionsFailTheDumpAndNothingRunsOnRestore) {
  REQUIRE_REAL_SERVER();
  const std::string inj = fixture_db("guard_inj");
  const std::string marker = fixture_temp_path("proto-inject-marker");
  const std::string head = "CREATE DEFINER=`u`@`h` TRIGGER tr BEFORE INSERT ON t FOR EACH ROW ";
  const std::string create_inj = "CREATE DATABASE " + inj;
  struct {
    const char *what;
    std::string table;    // the SHOW CREATE TABLE answer
    std::string trigger;  // the SHOW CREATE TRIGGER answer; empty: the dump has no trigger
    std::string sql_mode;
    bool safe;
  } cases[] = {
      {"second statement", "CREATE TABLE `t` (a int);\n" + create_inj, "", "", false},
      {"\\g outside quotes", "CREATE TABLE `t` (a int)\\g" + create_inj, "", "", false},
      {"shell command", "CREATE TABLE `t` (a int);\n\\! touch " + marker + "\nSELECT 1", "", "",
       false},
      {"executable comment", "CREATE TABLE `t` (a int) /*!10000 ;" + create_inj + " */", "", "",
       false},
      {"open quote", "CREATE TABLE `t` (a int) COMMENT 'x", "", "", false},
      {"another statement", create_inj, "", "", false},
      {"another table", "CREATE TABLE `u` (a int)", "", "", false},
      {"body with \\g", "CREATE TABLE `t` (a int)", head + "SET NEW.a = 1 \\g " + create_inj, "",
       false},
      {"body with \\d", "CREATE TABLE `t` (a int)",
       head + "SET NEW.a = 1;\n\\d |\n" + create_inj + "|", "", false},
      {"body with every delimiter", "CREATE TABLE `t` (a int)",
       head + "SET NEW.a = 1;; $$ // @@; ;;;; $$$$;; " + create_inj, "", false},
      {"body with a DELIMITER line", "CREATE TABLE `t` (a int)",
       head + "SET NEW.a = 1;\nDELIMITER ;\n" + create_inj + ";\nDELIMITER ;;", "", false},
      {"quote open without escapes", "CREATE TABLE `t` (a int)",
       head + "SET NEW.a = 'x\\';;\n" + create_inj + ";;\nSELECT '", "NO_BACKSLASH_ESCAPES", false},
      {"another kind", "CREATE TABLE `t` (a int)", create_inj, "", false},
      {"body ending in a comment", "CREATE TABLE `t` (a int)", head + "SET NEW.a = 1 # c", "",
       true},
      {"backslash kept without escapes", "CREATE TABLE `t` (a varchar(9))",
       head + "SET NEW.a = 'C:\\'", "NO_BACKSLASH_ESCAPES", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fake_server fs;
    login(fs);
    session_statements(fs);
    bool trigger = !c.trigger.empty();
    if (trigger) result(fs, {"TRIGGER_NAME", "EVENT_OBJECT_TABLE"}, {{"tr", "t"}});
    kind_is_table(fs);
    result(fs, {"Table", "Create Table"}, {{"t", c.table}});
    if (trigger) {
      fs.expect();  // character_set_results=binary
      fs.send(fake_ok());
      result(
          fs,
          {"Trigger", "sql_mode", "SQL Original Statement", "character_set_client",
           "collation_connection", "Database Collation"},
          {{"tr", c.sql_mode, c.trigger, "utf8mb4", "utf8mb4_general_ci", "utf8mb4_general_ci"}});
    }
    fs.start();
    std::string path = fixture_temp_path("proto-inject");
    dump_context *s = session_for(fs, path);
    s->config.include_triggers = trigger;
    fixture_add_table(s, "t");
    int32_t state = fixture_run(s);
    fs.join();
    if (c.safe) {
      EXPECT_EQ(state, DUMP_DONE) << s->error;
    } else {
      EXPECT_EQ(state, DUMP_FAILED);
      EXPECT_STREQ(s->error, trigger ? "unsafe definition from the server: `tr`"
                                     : "unsafe definition from the server: `t`");
    }
    std::string db = fixture_db("proto_inject");
    std::string out;
    int restored = fixture_restore(path, db, "", &out);
    if (c.safe) {
      EXPECT_EQ(restored, 0) << out;
      EXPECT_EQ(real_server_sql("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                                "TRIGGER_SCHEMA='" +
                                db + "'"),
                "1\n");
    }
    EXPECT_EQ(real_server_sql("SHOW DATABASES LIKE '" + inj + "'"), "") << "the injection ran";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the smuggled command ran";
    real_server_sql("DROP DATABASE IF EXISTS " + inj);
    fixture_drop_db(db);
    fixture_session_free(s);
    std::remove(path.c_str());
  }
}

}  // namespace
