// Worker conversations with a scripted server, for answers a real server does not give:
// wider or narrower result sets than asked for, missing definitions, failures inside rows and
// refused session statements, and a server version holding control bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dump/dump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"
#include "tests/support/real_server.h"

namespace {

const char kFooter[] =
    "SET FOREIGN_KEY_CHECKS=1;\nSET SQL_MODE=@OLD_SQL_MODE;\nSET TIME_ZONE=@OLD_TIME_ZONE;\n";

const char *const kSessionStatements[] = {
    "SET NAMES utf8mb4",
    "SET time_zone='+00:00'",
    "SET SESSION sql_mode=''",
    "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ",
    "START TRANSACTION WITH CONSISTENT SNAPSHOT",
};

std::string header(const std::string &version, const std::string &db) {
  return "-- halvorne-mysqldump 1.0.0\n-- Server: " + version + "\n-- Database: " + db +
         "\n/*M!999999\\- enable the sandbox mode */\n"
         "\nSET NAMES utf8mb4;\nSET @OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n"
         "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO';\n"
         "SET FOREIGN_KEY_CHECKS=0;\n\n";
}

void login(fake_server &fs, const std::string &version = "8.0.99-fake") {
  fake_greeting_opts g;
  g.version = version;
  fs.send(fake_greeting(g));
  fs.expect();
  fs.send(fake_ok());
}

void session_statements(fake_server &fs) {
  for (size_t i = 0; i < sizeof kSessionStatements / sizeof kSessionStatements[0]; i++) {
    fs.expect();
    fs.send(fake_ok());
  }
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
  result(fs, {"TABLE_TYPE"}, {{"BASE TABLE"}});
}

mdump_session *session_for(const fake_server &fs, const std::string &path) {
  mdump_session *s = fixture_session("fakedb", path);
  strcpy(s->config.host, "127.0.0.1");
  s->config.port = fs.port();
  strcpy(s->config.user, "u");
  strcpy(s->config.password, "p");
  s->config.include_data = 0;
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
  mdump_session *s = session_for(fs, path);
  fixture_add_table(s, "t");
  EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fs.join();
  EXPECT_EQ(fixture_read_file(path), header("8.0.1?DROP DATABASE x;??", "fakedb") +
                                         "CREATE TABLE `t` (a int);\n\n" + kFooter);
  std::vector<std::string> q = queries_of(fs);
  ASSERT_EQ(q.size(), 7u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(q[i], kSessionStatements[i]);
  EXPECT_EQ(q[5],
            "SELECT TABLE_TYPE FROM information_schema.TABLES WHERE TABLE_SCHEMA=X'66616B656462' "
            "AND TABLE_NAME=X'74'");
  EXPECT_EQ(q[6], "SHOW CREATE TABLE `t`");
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
    mdump_session *s = session_for(fs, path);
    s->config.include_drop = 1;
    fixture_add_table(s, "t");
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    fs.join();
    EXPECT_STREQ(s->error, c.error);
    EXPECT_EQ(s->tables_done, 0);
    std::string file = fixture_read_file(path);
    EXPECT_EQ(file, header("8.0.99-fake", "fakedb") + "DROP TABLE IF EXISTS `t`;\n");
    fixture_session_free(s);
    std::remove(path.c_str());
  }
}

// A wide SHOW FULL TABLES answer: names from the first column, kinds from the second; base
// tables (any kind but VIEW) first in the server's order, then the view, which gets its
// definition and a DROP VIEW but no rows.
TEST(DumpProtocol, WideTableListWithKinds) {
  fake_server fs;
  login(fs);
  result(fs, {"Tables_in_fakedb", "Table_type", "x", "y", "z"},
         {{"v", "VIEW", "1", "2", "3"},
          {"b", "BASE TABLE", "1", "2", "3"},
          {"s", "SEQUENCE", "1", "2", fake_cell::null()},
          {fake_cell::null(), "BASE TABLE", "", "", ""}});
  session_statements(fs);
  result(fs, {"Table", "Create Table"}, {{"b", "CREATE TABLE `b` (a int)"}});
  result(fs, {"Table", "Create Table"}, {{"s", "CREATE SEQUENCE `s`"}});
  result(fs, {"View", "Create View", "character_set_client", "collation_connection"},
         {{"v", "CREATE VIEW `v` AS select 1", "utf8mb4", "utf8mb4_general_ci"}});
  fs.start();
  std::string path = fixture_temp_path("proto-list");
  mdump_session *s = session_for(fs, path);
  s->config.include_drop = 1;
  EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fs.join();
  EXPECT_EQ(fixture_read_file(path),
            header("8.0.99-fake", "fakedb") +
                "DROP TABLE IF EXISTS `b`;\nCREATE TABLE `b` (a int);\n\n"
                "DROP TABLE IF EXISTS `s`;\nCREATE SEQUENCE `s`;\n\n"
                "DROP VIEW IF EXISTS `v`;\nCREATE VIEW `v` AS select 1;\n\n" +
                kFooter);
  std::vector<std::string> q = queries_of(fs);
  ASSERT_EQ(q.size(), 9u);
  EXPECT_EQ(q[0], "SHOW FULL TABLES");
  EXPECT_EQ(q[6], "SHOW CREATE TABLE `b`");
  EXPECT_EQ(q[8], "SHOW CREATE TABLE `v`");
  EXPECT_EQ(s->tables_total, 3);
  EXPECT_EQ(s->tables_done, 3);
  fixture_session_free(s);
  std::remove(path.c_str());
}

// A failure while the table list is read fails the dump before the file is opened; a refused
// session statement fails it with the file created and empty.
TEST(DumpProtocol, ListAndSessionStatementFailures) {
  {
    fake_server fs;
    login(fs);
    result(fs, {"Tables_in_fakedb", "Table_type"}, {{"a", "BASE TABLE"}}, "list read failed");
    fs.start();
    std::string path = fixture_temp_path("proto-list-fail");
    mdump_session *s = session_for(fs, path);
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
    mdump_session *s = session_for(fs, path);
    fixture_add_table(s, "a");
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    fs.join();
    EXPECT_STREQ(s->error, "Unknown or incorrect time zone: '+00:00'");
    EXPECT_EQ(fixture_read_file(path), "");
    EXPECT_EQ(s->tables_done, 0);
    fixture_session_free(s);
    std::remove(path.c_str());
  }
}

// A cancel raised after the login, while the server is silent about the first session
// statement: the statements stopped by the cancel do not fail the dump, the header is written,
// and the check before the first table ends it CANCELLED with the header alone.
TEST(DumpProtocol, CancelWhileStartingAfterTheLogin) {
  fake_server fs;
  login(fs);
  fs.expect();
  fs.stall(-1);
  fs.start();
  std::string path = fixture_temp_path("proto-cancel-starting");
  mdump_session *s = session_for(fs, path);
  fixture_add_table(s, "a");
  std::thread canceller([s] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    __atomic_store_n(&s->cancel, 1, __ATOMIC_RELAXED);
  });
  EXPECT_EQ(fixture_run(s), DUMP_CANCELLED) << s->error;
  canceller.join();
  EXPECT_EQ(fixture_read_file(path), header("8.0.99-fake", "fakedb"));
  EXPECT_STREQ(s->error, "");
  EXPECT_EQ(s->tables_done, 0);
  EXPECT_EQ(s->tables_total, 1);
  fixture_session_free(s);
  std::remove(path.c_str());
}

// A definition that smuggles a client shell command in after a line break is written as the
// server sent it, but the sandbox line at the top makes the mariadb client refuse the command
// on restore: the restore fails and the command never runs.
TEST(DumpProtocol, SmuggledClientCommandIsRefusedOnRestore) {
  REQUIRE_REAL_SERVER();
  std::string marker = fixture_temp_path("proto-sandbox-marker");
  fake_server fs;
  login(fs);
  session_statements(fs);
  kind_is_table(fs);
  result(fs, {"Table", "Create Table"},
         {{"t", "CREATE TABLE `t` (a int);\n\\! touch " + marker + "\nSELECT 1"}});
  fs.start();
  std::string path = fixture_temp_path("proto-sandbox");
  mdump_session *s = session_for(fs, path);
  fixture_add_table(s, "t");
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  fs.join();
  std::string out;
  EXPECT_NE(fixture_restore(path, fixture_db("proto_sandbox"), "", &out), 0);
  EXPECT_NE(out.find("Not allowed in the sandbox mode"), std::string::npos) << out;
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the smuggled command ran";
  fixture_drop_db(fixture_db("proto_sandbox"));
  fixture_session_free(s);
  std::remove(path.c_str());
}

}  // namespace
