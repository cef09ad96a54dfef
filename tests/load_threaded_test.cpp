// The loader against the real server: a file of the ecosystem's usual shape, the faults that
// must end a load with a text that names them (a bad statement, an incomplete or cut file, a
// client command, a killed connection, a cancel), and a restore resumed after the server was
// killed under it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "api/mysqldump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"
#include "tests/support/session_wait.h"

namespace {

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The text of a reply's string member, unescaped only as far as the tests need (\" and \\).
std::string member_text(const std::string &reply, const std::string &key) {
  size_t at = reply.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + key.size() + 4; i < reply.size() && reply[i] != '"'; i++) {
    if (reply[i] == '\\' && i + 1 < reply.size()) i++;
    out += reply[i];
  }
  return out;
}

long long member_number(const std::string &reply, const std::string &key) {
  size_t at = reply.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : atoll(reply.c_str() + at + key.size() + 3);
}

std::string load_doc(const real_server *s, const std::string &db, const std::string &file,
                     int threads, const std::string &extra = "") {
  return "{\"host\":\"" + json_body(s->host) + "\",\"port\":" + std::to_string(s->port) +
         ",\"user\":\"" + json_body(s->user) + "\",\"password\":\"" + json_body(s->password) +
         "\",\"database\":\"" + json_body(db) + "\",\"restore_from\":\"" + json_body(file) +
         "\",\"threads\":" + std::to_string(threads) + extra +
         (s->tls_dir.empty()
              ? ""
              : ",\"tls\":\"verify_ca\",\"tls_ca\":\"" + json_body(s->tls_dir + "/ca.pem") + "\"") +
         "}";
}

std::string tables_of(const std::string &db) {
  return real_server_sql(
      "SELECT GROUP_CONCAT(TABLE_NAME ORDER BY TABLE_NAME) FROM information_schema.TABLES WHERE "
      "TABLE_SCHEMA='" +
      db + "'");
}

// A file as the ecosystem's dump tools write it: version-gated settings, two databases with
// CREATE DATABASE and USE, locks and disabled keys around the rows, a routine and a trigger
// in DELIMITER blocks with comments in their bodies, a view, and the settings put back.
std::string ecosystem_file(const std::string &d1, const std::string &d2) {
  std::string rows;
  for (int i = 1; i <= 3000; i++) {
    rows += (i % 500 == 1
                 ? std::string(i > 1 ? ";\nINSERT INTO `big` VALUES " : "INSERT INTO `big` VALUES ")
                 : std::string(",")) +
            "(" + std::to_string(i) + ",'r" + std::to_string(i) + "'," + std::to_string(i % 7) +
            ")";
  }
  rows += ";\n";
  return "-- MySQL dump 10.13\n"
         "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n"
         "/*!40101 SET NAMES utf8mb4 */;\n"
         "/*!40103 SET @OLD_TIME_ZONE=@@TIME_ZONE */;\n"
         "/*!40103 SET TIME_ZONE='+00:00' */;\n"
         "/*!40014 SET @OLD_UNIQUE_CHECKS=@@UNIQUE_CHECKS, UNIQUE_CHECKS=0 */;\n"
         "/*!40014 SET @OLD_FOREIGN_KEY_CHECKS=@@FOREIGN_KEY_CHECKS, FOREIGN_KEY_CHECKS=0 */;\n"
         "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
         "\n--\n-- Current Database: `" +
         d1 +
         "`\n--\n\n"
         "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `" +
         d1 +
         "` /*!40100 DEFAULT CHARACTER SET utf8mb4 */;\n"
         "USE `" +
         d1 +
         "`;\n"
         "DROP TABLE IF EXISTS `big`;\n"
         "/*!40101 SET @saved_cs_client     = @@character_set_client */;\n"
         "/*!40101 SET character_set_client = utf8 */;\n"
         "CREATE TABLE `big` (\n  `id` int(11) NOT NULL,\n  `name` varchar(20) DEFAULT NULL,\n"
         "  `k` int(11) DEFAULT NULL,\n  PRIMARY KEY (`id`),\n  KEY `k` (`k`),\n"
         "  KEY `name` (`name`,`k`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n"
         "/*!40101 SET character_set_client = @saved_cs_client */;\n"
         "LOCK TABLES `big` WRITE;\n"
         "/*!40000 ALTER TABLE `big` DISABLE KEYS */;\n" +
         rows +
         "/*!40000 ALTER TABLE `big` ENABLE KEYS */;\n"
         "UNLOCK TABLES;\n"
         "DROP TABLE IF EXISTS `log`;\n"
         "CREATE TABLE `log` (`n` int(11) NOT NULL AUTO_INCREMENT, `what` text, PRIMARY KEY (`n`))"
         " ENGINE=MyISAM DEFAULT CHARSET=utf8mb4;\n"
         "LOCK TABLES `log` WRITE;\n"
         "INSERT INTO `log` VALUES (1,'it''s; \\\\ a \\'quote\\''),(2,'# not a comment');\n"
         "UNLOCK TABLES;\n"
         "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n"
         "/*!50003 SET sql_mode              = 'STRICT_TRANS_TABLES' */ ;\n"
         "DELIMITER ;;\n"
         "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER `big_ai` AFTER "
         "INSERT ON `big` FOR EACH ROW\n"
         "BEGIN\n  -- count it; in the log\n  INSERT INTO log (what) VALUES (NEW.name); /* done "
         "*/\nEND */;;\n"
         "DELIMITER ;\n"
         "/*!50003 SET sql_mode              = @saved_sql_mode */ ;\n"
         "DELIMITER ;;\n"
         "CREATE DEFINER=`root`@`localhost` PROCEDURE `count_big`(OUT n INT)\n"
         "BEGIN\n  # how many; exactly\n  SELECT COUNT(*) INTO n FROM big; -- all of them\nEND ;;\n"
         "DELIMITER ;\n"
         "CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `small` "
         "AS "
         "select `big`.`id` AS `id` from `big` where `big`.`id` < 5;\n"
         "\n--\n-- Current Database: `" +
         d2 +
         "`\n--\n\n"
         "CREATE DATABASE /*!32312 IF NOT EXISTS*/ `" +
         d2 +
         "`;\n"
         "USE `" +
         d2 +
         "`;\n"
         "CREATE TABLE `t2` (`a` int(11) NOT NULL, `b` blob, PRIMARY KEY (`a`)) ENGINE=InnoDB;\n"
         "INSERT INTO `t2` VALUES (1,_binary 'x\\0y'),(2,NULL);\n"
         "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"
         "/*!40014 SET FOREIGN_KEY_CHECKS=@OLD_FOREIGN_KEY_CHECKS */;\n"
         "/*!40014 SET UNIQUE_CHECKS=@OLD_UNIQUE_CHECKS */;\n"
         "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n"
         "-- Dump completed\n";
}

TEST(Loader, LoadsAFileOfTheEcosystemsUsualShape) {
  REQUIRE_REAL_SERVER();
  REQUIRE_SECOND_SERVER();
  const std::string d1 = fixture_db("ld_eco1"), d2 = fixture_db("ld_eco2");
  const std::string path = fixture_temp_path("ld_eco.sql");
  write_file(path, ecosystem_file(d1, d2));
  // The loader on the first server; the client (keeping comments) on the second.
  fixture_drop_db(d1);
  fixture_drop_db(d2);
  std::string result;
  ASSERT_EQ(fixture_load(path, d1, 4, &result), MDUMP_DONE) << result;
  EXPECT_EQ(member_number(result, "rows"), 3004) << result;
  EXPECT_EQ(member_number(result, "tables"), 3) << result;
  const real_server *before = real_server_select(srv2);
  real_server_sql("DROP DATABASE IF EXISTS `" + d1 + "`;\nDROP DATABASE IF EXISTS `" + d2 + "`");
  std::string out;
  ASSERT_EQ(real_server_client("--comments", path, &out), 0) << out;
  real_server_select(before);
  EXPECT_EQ(fixture_compare(d1, d1, srv2), "");
  EXPECT_EQ(fixture_compare(d2, d2, srv2), "");
  // The trigger came after the rows, as the ecosystem's files have it; the routines kept
  // their comments.
  EXPECT_EQ(real_server_sql("SELECT COUNT(*) FROM log", d1), "2\n");
  std::string proc = real_server_sql("SHOW CREATE PROCEDURE count_big", d1);
  EXPECT_NE(proc.find("# how many; exactly"), std::string::npos) << proc;
  std::string trig = real_server_sql("SHOW CREATE TRIGGER big_ai", d1);
  EXPECT_NE(trig.find("-- count it; in the log"), std::string::npos) << trig;
  fixture_drop_db(d1);
  fixture_drop_db(d2);
  real_server_select(srv2);
  real_server_sql("DROP DATABASE IF EXISTS `" + d1 + "`;\nDROP DATABASE IF EXISTS `" + d2 + "`");
  real_server_select(before);
  std::remove(path.c_str());
}

// A failed statement stops the load with its line, table and the server's text; the result
// lists the tables completely loaded before it, and none after it.
TEST(Loader, ABadStatementNamesItsLineTableAndTheServersText) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("ld_bad"), path = fixture_temp_path("ld_bad.sql");
  std::string text =
      "CREATE TABLE a (id INT PRIMARY KEY);\nINSERT INTO a VALUES (1),(2);\n"
      "CREATE TABLE b (id INT PRIMARY KEY);\n";
  for (int i = 0; i < 40; i++) text += "INSERT INTO b VALUES (" + std::to_string(i) + ");\n";
  text += "INSERT INTO b VALUES (5);\n";  // line 44
  text += "CREATE TABLE c (id INT);\nINSERT INTO c VALUES (1);\n";
  write_file(path, text);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    std::string result;
    EXPECT_EQ(fixture_load(path, db, threads, &result), MDUMP_FAILED);
    EXPECT_EQ(member_text(result, "error"),
              "line 44, table `b`: Duplicate entry '5' for key 'PRIMARY'")
        << result;
    // On one connection a was in before b and nothing after b ran; on several, the tables
    // beside b may or may not have been completed before b's failure stopped the load.
    if (threads == 1) {
      EXPECT_NE(result.find("\"loaded_tables\":[\"`" + db + "`.`a`\"]"), std::string::npos)
          << result;
      EXPECT_EQ(tables_of(db), "a,b\n");
    }
    EXPECT_EQ(result.find("`b`\""), std::string::npos) << result;
  }
  fixture_drop_db(db);
  std::remove(path.c_str());
}

// Files that did not come out whole: refused before anything is loaded when the end can be
// read first, failed where the reading meets the cut otherwise; a client command is refused.
TEST(Loader, IncompleteCutAndHostileFilesEndWithTheirReason) {
  REQUIRE_REAL_SERVER();
  const std::string src = fixture_db("ld_cut_src"), db = fixture_db("ld_cut");
  fixture_create_db(src,
                    "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(200));\n"
                    "INSERT INTO t SELECT seq, REPEAT('v', 150) FROM seq_1_to_20000;\n");
  const std::string dump = fixture_temp_path("ld_cut.sql");
  ASSERT_EQ(fixture_dump(src, dump), 3);
  std::string whole = fixture_read_file(dump);
  size_t footer = whole.rfind("/*M!100201 SET CHECK_CONSTRAINT_CHECKS");
  ASSERT_NE(footer, std::string::npos);
  std::string body = whole.substr(0, footer);
  const std::string path = fixture_temp_path("ld_cut_case.sql");
  struct {
    const char *what;
    std::string text;
    const char *compress;
    const char *error;
    bool nothing_loaded;
  } cases[] = {
      {"the incomplete-dump ending", body + fixture_incomplete_ending("out of memory"), nullptr,
       "incomplete dump: out of memory", true},
      {"no footer", body, nullptr, "incomplete dump: the file ends before the dump's footer", true},
      {"the ending in a compressed file", body + fixture_incomplete_ending("cancelled"),
       "zstd -q -c", "incomplete dump: cancelled", false},
      {"a compressed file cut short", whole, "gzip -c | head -c 30000", "truncated compressed file",
       false},
      {"a client command",
       whole.substr(0, whole.find("INSERT")) + "\\! touch /tmp/ld-hostile\n" +
           whole.substr(whole.find("INSERT")),
       nullptr, "client command in the dump at line", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path, c.text);
    if (c.compress) {
      std::string cmd = std::string("(") + c.compress + ") < " + path + " > " + path + ".c && mv " +
                        path + ".c " + path;
      ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string result;
    EXPECT_EQ(fixture_load(path, db, 3, &result), MDUMP_FAILED);
    EXPECT_EQ(member_text(result, "error").find(c.error), 0u) << result;
    EXPECT_NE(result.find("\"loaded_tables\":[]"), std::string::npos) << result;
    if (c.nothing_loaded) {
      EXPECT_EQ(tables_of(db), "NULL\n");
    }
  }
  EXPECT_NE(access("/tmp/ld-hostile", F_OK), 0);
  fixture_drop_db(src);
  fixture_drop_db(db);
  std::remove(dump.c_str());
  std::remove(path.c_str());
}

// Starts a load of a large table and waits until rows are going in.
int32_t start_and_wait_rows(const std::string &doc) {
  int32_t id = mdump_start(doc.c_str());
  EXPECT_GE(id, 0) << mdump_last_error();
  if (id < 0) return id;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && !session_is_final(mdump_status(id))) {
    if (member_number(mdump_progress(id), "rows_inserted") > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return id;
}

std::string big_dump(const std::string &src, int rows) {
  fixture_create_db(src,
                    "CREATE TABLE a (id INT PRIMARY KEY);\nINSERT INTO a VALUES (1),(2);\n"
                    "CREATE TABLE b (id INT PRIMARY KEY, v VARCHAR(200), KEY (v));\n"
                    "INSERT INTO b SELECT seq, REPEAT(CHAR(65 + seq % 26), 150) FROM seq_1_to_" +
                        std::to_string(rows) + ";\n");
  const std::string dump = fixture_temp_path(src + ".sql");
  EXPECT_EQ(fixture_dump(src, dump), 3);
  return dump;
}

// A cancel stops every connection and ends as cancelled; a connection killed on the server
// fails the load with a text that names the table.
TEST(Loader, CancelAndAKilledConnection) {
  REQUIRE_REAL_SERVER();
  const std::string src = fixture_db("ld_stop_src"), db = fixture_db("ld_stop");
  const std::string dump = big_dump(src, 200000);
  fixture_drop_db(db);
  int32_t id = start_and_wait_rows(load_doc(srv, db, dump, 4));
  ASSERT_GE(id, 0);
  mdump_cancel(id);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_final(id), MDUMP_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  std::string result = mdump_result(id);
  EXPECT_EQ(member_text(result, "error"), "cancelled") << result;
  mdump_free(id);

  fixture_drop_db(db);
  id = start_and_wait_rows(load_doc(srv, db, dump, 4));
  ASSERT_GE(id, 0);
  // Any of the load's connections: the next statement it sends fails.
  std::string victim;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (victim.empty() && std::chrono::steady_clock::now() < until) {
    victim = real_server_sql("SELECT ID FROM information_schema.PROCESSLIST WHERE DB='" + db +
                             "' AND USER='" + srv->user + "' ORDER BY ID DESC LIMIT 1");
    if (victim.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(victim.empty());
  real_server_sql("KILL CONNECTION " + victim);
  EXPECT_EQ(wait_final(id), MDUMP_FAILED);
  result = mdump_result(id);
  std::string error = member_text(result, "error");
  EXPECT_TRUE(error.find("line ") == 0 || error.find("table `b`: ") == 0) << result;
  mdump_free(id);
  fixture_drop_db(src);
  fixture_drop_db(db);
  std::remove(dump.c_str());
}

// Tables whose secondary keys are added after their rows come back with the same keys in the
// same order: unique, fulltext and spatial ones, a key a foreign key needs, the
// auto-increment column's key, and a table without a primary key. (A key over a generated
// column stays in the CREATE; the server's CHECKSUM TABLE of such a table differs between two
// equal copies, so it is not compared here.)
TEST(Loader, DeferredKeysComeBackAsTheyWere) {
  REQUIRE_REAL_SERVER();
  const std::string src = fixture_db("ld_keys_src"), db = fixture_db("ld_keys");
  fixture_create_db(
      src,
      "CREATE TABLE p (id INT PRIMARY KEY, a VARCHAR(20), g POINT NOT NULL, t TEXT,"
      " UNIQUE KEY (a), KEY ia (a, id), SPATIAL KEY (g), FULLTEXT KEY (t), FULLTEXT KEY (a, t));\n"
      "CREATE TABLE c (id INT PRIMARY KEY, p INT, q INT, KEY (q),"
      " KEY (p, q), KEY late (q, id), FOREIGN KEY (p) REFERENCES p (id));\n"
      "CREATE TABLE ai (k INT PRIMARY KEY, id INT AUTO_INCREMENT, x INT, KEY (id), KEY (x));\n"
      "CREATE TABLE nopk (a INT NOT NULL, b INT, UNIQUE KEY (a), KEY (b));\n"
      "INSERT INTO p SELECT seq, CONCAT('a', seq), POINT(seq, seq), REPEAT('word ', seq % 9)"
      " FROM seq_1_to_3000;\n"
      "INSERT INTO c (id, p, q) SELECT seq, seq, seq % 17 FROM seq_1_to_3000;\n"
      "INSERT INTO ai (k, x) SELECT seq, seq % 5 FROM seq_1_to_3000;\n"
      "INSERT INTO nopk SELECT seq, seq % 3 FROM seq_1_to_3000;\n");
  const std::string dump = fixture_temp_path("ld_keys.sql");
  ASSERT_EQ(fixture_dump(src, dump), 3);
  for (const char *extra : {"", ",\"defer_indexes\":false"}) {
    SCOPED_TRACE(extra);
    std::string result;
    ASSERT_EQ(fixture_load(dump, db, 4, &result, nullptr, extra), MDUMP_DONE) << result;
    EXPECT_EQ(fixture_compare(src, db), "");
  }
  fixture_drop_db(src);
  fixture_drop_db(db);
  std::remove(dump.c_str());
}

// A child's CREATE waits for its parent, the parent's rows and the parent's deferred keys: a
// foreign key over a key of the parent that is added after the rows cannot be made before it,
// and with the checks on the child's rows need the parent's. Both parents come first in their
// files and are large enough that their rows and keys take several commits.
TEST(Loader, AChildTableWaitsForItsParentAndItsKeys) {
  REQUIRE_REAL_SERVER();
  const std::string src = fixture_db("ld_fk_src"), db = fixture_db("ld_fk");
  fixture_create_db(
      src,
      "CREATE TABLE a (id INT PRIMARY KEY, code VARCHAR(12) NOT NULL, pad VARCHAR(200),"
      " UNIQUE KEY (code), KEY (pad));\n"
      "CREATE TABLE b (id INT PRIMARY KEY, code VARCHAR(12), FOREIGN KEY (code) REFERENCES a "
      "(code));\n"
      "INSERT INTO a SELECT seq, CONCAT('c', seq), REPEAT('p', 150) FROM seq_1_to_30000;\n"
      "INSERT INTO b SELECT seq, CONCAT('c', 1 + seq % 30000) FROM seq_1_to_30000;\n");
  const std::string dump = fixture_temp_path("ld_fk.sql");
  ASSERT_EQ(fixture_dump(src, dump), 3);
  std::string result;
  EXPECT_EQ(fixture_load(dump, db, 8, &result), MDUMP_DONE) << result;
  EXPECT_EQ(fixture_compare(src, db), "");

  // A file of its own that leaves the foreign-key checks on.
  std::string file =
      "CREATE TABLE a (id INT PRIMARY KEY, code VARCHAR(12) NOT NULL, UNIQUE KEY (code));\n";
  for (int i = 1; i <= 30000; i++) {
    const std::string n = std::to_string(i);
    file += (i % 1000 == 1 ? "INSERT INTO a VALUES (" : ",(") + n + ",'c" + n + "')" +
            (i % 1000 == 0 ? ";\n" : "");
  }
  file +=
      "CREATE TABLE b (id INT PRIMARY KEY, code VARCHAR(12),"
      " FOREIGN KEY (code) REFERENCES a (code));\nINSERT INTO b VALUES (1,'c30000'),(2,'c1');\n";
  const std::string path = fixture_temp_path("ld_fk_checks.sql");
  write_file(path, file);
  EXPECT_EQ(fixture_load(path, db, 8, &result), MDUMP_DONE) << result;
  EXPECT_EQ(real_server_sql("SELECT COUNT(*) FROM a JOIN b USING (code)", db), "2\n");
  fixture_drop_db(src);
  fixture_drop_db(db);
  std::remove(dump.c_str());
  std::remove(path.c_str());
}

// skip_binlog keeps the load out of the binary log; an account that may not turn it off gets
// a failure that says so, before anything is loaded.
TEST(Loader, SkipBinlogOrAClearRefusal) {
  REQUIRE_SECOND_SERVER();
  const real_server *before = real_server_select(srv2);
  const std::string db = fixture_db("ld_nobin");
  const std::string path = fixture_temp_path("ld_nobin.sql");
  write_file(path, "CREATE TABLE t (a INT PRIMARY KEY);\nINSERT INTO t VALUES (1),(2);\n");
  // Where the binary log stands: "FILE\tPOS".
  auto position = [] {
    std::string s = real_server_sql("SHOW MASTER STATUS");
    return s.substr(0, s.find('\t', s.find('\t') + 1));
  };
  // The events written since (other tests write theirs at the same time).
  auto events_since = [](const std::string &at) {
    std::string file = at.substr(0, at.find('\t'));
    return real_server_sql("SHOW BINLOG EVENTS IN '" + file + "' FROM " +
                           at.substr(at.find('\t') + 1));
  };
  real_server_sql("DROP DATABASE IF EXISTS `" + db + "`;\nCREATE DATABASE `" + db + "`");
  std::string at = position();
  int32_t id = mdump_start(load_doc(srv2, db, path, 2, ",\"skip_binlog\":true").c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  EXPECT_EQ(wait_final(id), MDUMP_DONE) << mdump_result(id);
  mdump_free(id);
  EXPECT_EQ(real_server_sql("SELECT COUNT(*) FROM t", db), "2\n");
  EXPECT_EQ(events_since(at).find(db), std::string::npos) << events_since(at);
  std::string result;
  real_server_sql(
      "DROP USER IF EXISTS ld_nobin@'%';\nCREATE USER ld_nobin@'%' IDENTIFIED BY 'pw';\n"
      "GRANT ALL ON `" +
      db + "`.* TO ld_nobin@'%'");
  real_server restricted = *srv2;
  restricted.user = "ld_nobin";
  restricted.password = "pw";
  id = mdump_start(load_doc(&restricted, db, path, 2, ",\"skip_binlog\":true").c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  EXPECT_EQ(wait_final(id), MDUMP_FAILED);
  result = mdump_result(id);
  mdump_free(id);
  EXPECT_EQ(
      member_text(result, "error").find("skip_binlog: the server refused SET sql_log_bin=0: "), 0u)
      << result;
  real_server_sql("DROP USER ld_nobin@'%';\nDROP DATABASE IF EXISTS `" + db + "`");
  real_server_select(before);
  std::remove(path.c_str());
}

// A server of the test's own, which it kills and starts again on the same data; commits are
// flushed at once, as on a server whose data matters.
struct own_server {
  std::string dir;
  real_server srv;
  ~own_server() {
    stop();
    if (!dir.empty()) (void)system(("rm -rf " + dir).c_str());
  }
  bool start() {
    if (dir.empty()) {
      char tmpl[] = "/tmp/ld-resume-XXXXXX";
      if (!mkdtemp(tmpl)) return false;
      dir = tmpl;
    }
    std::string cmd = "TMPDIR=" + dir + " " + test_source_dir() +
                      "/tests/server/mariadb-test-server start " + dir +
                      " 0 -- --innodb-flush-log-at-trx-commit=1 >" + dir + "/start.log 2>&1";
    if (system(cmd.c_str()) != 0) return false;
    std::string env = fixture_read_file(dir + "/env");
    size_t at = env.find("MDUMP_TEST_PORT=");
    srv.host = "127.0.0.1";
    srv.port = at == std::string::npos ? 0 : atoi(env.c_str() + at + 16);
    srv.user = "mdump";
    srv.password = "mdump-secret";
    srv.socket = dir + "/sock";
    return srv.port > 0;
  }
  void kill_now() {
    std::string pid = fixture_read_file(dir + "/pid");
    if (atoi(pid.c_str()) > 0) kill(atoi(pid.c_str()), SIGKILL);
    for (int i = 0;
         i < 200 && access((dir + "/pid").c_str(), F_OK) == 0 && kill(atoi(pid.c_str()), 0) == 0;
         i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void stop() {
    if (!dir.empty())
      (void)system(
          (test_source_dir() + "/tests/server/mariadb-test-server stop " + dir + " >/dev/null 2>&1")
              .c_str());
  }
};

// A file that comes back to a table (its CREATE in one part, its rows in a later one, as a
// file of definitions and a file of rows put together): the table counts as loaded only once
// its last part is in, so a failure in its rows leaves it out of the loaded tables and a
// second run with the journal loads it again from its CREATE, skipping only what was all in.
TEST(Loader, ATableTheFileComesBackToCountsOnlyOnceItsLastPartIsIn) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("ld_parts");
  std::string rows;
  for (int i = 1; i <= 3000; i++)
    rows += (i % 1000 == 1 ? "INSERT INTO w VALUES (" : ",(") + std::to_string(i) + "," +
            std::to_string(i % 7) + ")" + (i % 1000 == 0 ? ";\n" : "");
  std::string file =
      "CREATE TABLE w (id INT PRIMARY KEY, v INT);\n"
      "CREATE TABLE x (id INT PRIMARY KEY);\n" +
      rows + "INSERT INTO w VALUES (1,0);\nINSERT INTO x VALUES (1),(2);\n";
  const std::string path = fixture_temp_path("ld_parts.sql"), journal = path + ".journal";
  write_file(path, file);
  std::remove(journal.c_str());
  fixture_drop_db(db);
  const std::string doc = load_doc(srv, db, path, 4, ",\"journal\":\"" + json_body(journal) + "\"");
  int32_t id = mdump_start(doc.c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  EXPECT_EQ(wait_final(id), MDUMP_FAILED);
  std::string result = mdump_result(id);
  mdump_free(id);
  EXPECT_NE(result.find("line 6, table `w`: Duplicate entry '1'"), std::string::npos) << result;
  EXPECT_EQ(result.find("`w`\""), std::string::npos) << result;
  // The same file with the row mended in place (same size, so the journal still fits it).
  file.replace(file.find("(1,0)"), 5, "(0,0)");
  write_file(path, file);
  id = mdump_start(doc.c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  EXPECT_EQ(wait_final(id), MDUMP_DONE);
  result = mdump_result(id);
  mdump_free(id);
  EXPECT_EQ(real_server_sql("SELECT COUNT(*), SUM(id) FROM w", db), "3001\t4501500\n");
  EXPECT_EQ(real_server_sql("SELECT COUNT(*) FROM x", db), "2\n");
  EXPECT_NE(access(journal.c_str(), F_OK), 0) << "a complete load leaves no journal";
  fixture_drop_db(db);
  std::remove(path.c_str());
}

// The server dies mid-restore: the load fails; once it is back, the same file and journal
// skip the tables already in and reload the rest, and the data equals the source's.
TEST(Loader, ResumesAfterTheServerWasKilled) {
  REQUIRE_REAL_SERVER();
  own_server own;
  ASSERT_TRUE(own.start());
  const std::string src = fixture_db("ld_resume_src"), db = "ld_resume";
  const std::string dump = big_dump(src, 300000);
  const std::string journal = dump + ".journal";
  std::remove(journal.c_str());
  const std::string doc =
      load_doc(&own.srv, db, dump, 4, ",\"journal\":\"" + json_body(journal) + "\"");
  int32_t id = mdump_start(doc.c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until && !session_is_final(mdump_status(id))) {
    std::string p = mdump_progress(id);
    if (member_number(p, "tables_done") >= 1 && member_number(p, "rows_inserted") > 20000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  own.kill_now();
  EXPECT_EQ(wait_final(id), MDUMP_FAILED);
  std::string result = mdump_result(id);
  mdump_free(id);
  EXPECT_NE(result.find("\"loaded_tables\":[\"`ld_resume`.`a`\"]"), std::string::npos) << result;
  ASSERT_TRUE(own.start());
  const std::string doc2 =
      load_doc(&own.srv, db, dump, 4, ",\"journal\":\"" + json_body(journal) + "\"");
  id = mdump_start(doc2.c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  EXPECT_EQ(wait_final(id), MDUMP_DONE);
  result = mdump_result(id);
  mdump_free(id);
  EXPECT_EQ(member_number(result, "skipped_tables"), 1) << result;
  EXPECT_EQ(fixture_compare(src, db, &own.srv), "");
  EXPECT_NE(access(journal.c_str(), F_OK), 0) << "a complete load leaves no journal";
  fixture_drop_db(src);
  std::remove(dump.c_str());
}

}  // namespace
