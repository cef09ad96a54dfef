// A dump is a backup: every kind of object comes back, in an order that restores, into a
// second server with another time zone and a strict sql_mode, and the restore keeps every
// value the server held. One fixture database per kind of object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "dump/charset_hex.h"
#include "dump/dump_worker.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

// Dumps db (from server, null: the first one) into path with the defaults changed by
// adjust; returns the final state and the error text in *error.
int32_t dump_with(const std::string &db, const std::string &path,
                  const std::function<void(dump_config &)> &adjust, std::string *error,
                  const real_server *server = nullptr, dump_context **keep = nullptr) {
  dump_context *s = fixture_session(db, path);
  if (server) s->config.port = server->port;
  if (adjust) adjust(s->config);
  int32_t state = fixture_run(s);
  if (error) *error = s->error;
  if (keep)
    *keep = s;
  else
    fixture_session_free(s);
  return state;
}

// Runs sql on server (null: the first one).
std::string sql_on(const real_server *server, const std::string &sql, const std::string &db = "") {
  const real_server *before = real_server_select(server);
  std::string out = real_server_sql(sql, db);
  real_server_select(before);
  return out;
}

void drop_on(const real_server *server, const std::string &db) {
  sql_on(server, "DROP DATABASE IF EXISTS " + sql_ident(db));
}

// Restores path into db on server and expects it to succeed without a warning (other than
// the server's note that its event scheduler is off).
void restore_clean(const std::string &path, const std::string &db, const real_server *server,
                   bool compare_loaded = true) {
  std::string out;
  ASSERT_EQ(fixture_restore(path, db, "--show-warnings", &out, server, compare_loaded), 0) << out;
  std::string warnings;
  for (size_t p = out.find("Warning"); p != std::string::npos; p = out.find("Warning", p + 1)) {
    std::string line = out.substr(p, out.find('\n', p) - p);
    if (line.find("Event scheduler is switched off") == std::string::npos) warnings += line;
  }
  EXPECT_EQ(warnings, "") << out;
}

const char kObjects[] =
    "CREATE SEQUENCE seq START WITH 100;\n"
    // a column default that calls the sequence: the sequence must exist first
    "CREATE TABLE items (id INT NOT NULL DEFAULT NEXTVAL(seq) PRIMARY KEY, name VARCHAR(20),"
    " price INT);\n"
    "CREATE TABLE audit (n INT AUTO_INCREMENT PRIMARY KEY, item INT, what VARCHAR(10));\n"
    "INSERT INTO items (name, price) VALUES ('a', 1), ('b', 2);\n"
    "DELIMITER $$\n"
    "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC\n"
    "BEGIN\n  DECLARE y INT;\n  SET y = x * 2;\n  RETURN y;\nEND$$\n"
    // a body that holds the first delimiter the dump would pick
    "CREATE PROCEDURE add_item(IN n VARCHAR(20))\n"
    "BEGIN\n  INSERT INTO items (name, price) VALUES (n, 0);\n  SELECT 'semi;;colons' AS "
    "s;\nEND$$\n"
    "CREATE TRIGGER items_bi BEFORE INSERT ON items FOR EACH ROW\n"
    "BEGIN\n  SET NEW.price = NEW.price + 1;\nEND$$\n"
    "CREATE TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW\n"
    "  INSERT INTO audit (item, what) VALUES (NEW.id, 'insert')$$\n"
    "CREATE TRIGGER items_ai2 AFTER INSERT ON items FOR EACH ROW FOLLOWS items_ai\n"
    "  INSERT INTO audit (item, what) VALUES (NEW.id, 'second')$$\n"
    "DELIMITER ;\n"
    "INSERT INTO items (name, price) VALUES ('c', 3);\n"
    // a function whose meaning depends on the sql_mode it was created with
    "SET sql_mode='PIPES_AS_CONCAT';\n"
    "CREATE FUNCTION glue() RETURNS VARCHAR(10) DETERMINISTIC RETURN 'a' || 'b';\n"
    "SET sql_mode=DEFAULT;\n"
    // a routine written by a latin1 client, with a non-ASCII letter in its body
    "SET NAMES latin1;\n"
    "CREATE PROCEDURE greet() SELECT '\xE9t\xE9' AS word;\n"
    "SET NAMES utf8mb4;\n"
    // views that call a function, one listed before the view it reads from
    "CREATE VIEW priced AS SELECT id, twice(price) AS p FROM items;\n"
    "CREATE VIEW a_top AS SELECT id FROM priced WHERE p > 4;\n"
    // an event created in another time zone
    "SET time_zone='+02:00';\n"
    "CREATE EVENT nightly ON SCHEDULE EVERY 1 DAY STARTS '2031-01-01 03:00:00' ON COMPLETION"
    " PRESERVE DISABLE DO DELETE FROM audit WHERE n < 0;\n";

// The answers that show the routines working and the triggers firing, on one server.
std::string behaviour(const real_server *server, const std::string &db) {
  return sql_on(server,
                "SELECT twice(21), glue();\n"
                "CALL greet();\n"
                // an explicit id: a sequence restores at its next uncached value, as the
                // server itself does after a restart
                "INSERT INTO items (id, name, price) VALUES (500, 'z', 5);\n"
                "SELECT * FROM items ORDER BY id;\n"
                "SELECT item, what FROM audit ORDER BY n;\n"
                "SELECT * FROM a_top ORDER BY id;\n",
                db);
}

TEST(Backup, EveryKindOfObjectRestoresIntoTheSecondServer) {
  REQUIRE_REAL_SERVER();
  REQUIRE_SECOND_SERVER();
  // The server names a sequence in a column default with its database, so the copy keeps the
  // database's name (on the other server).
  const std::string src = fixture_db("bk_objects"), dst = src;
  fixture_create_db(src, kObjects);
  std::string path = fixture_temp_path("bk-objects"), error;
  ASSERT_EQ(dump_with(
                src, path, [](dump_config &c) { c.include_drop = 1; }, &error),
            DUMP_DONE)
      << error;
  std::string file = fixture_read_file(path);
  // The order of the kinds: sequence, tables, routines, views (each after what it reads),
  // triggers, events.
  size_t seq = file.find("CREATE TABLE `seq`"), items = file.find("CREATE TABLE `items`"),
         twice = file.find("FUNCTION `twice`"), priced = file.find("VIEW `priced`"),
         top = file.find("VIEW `a_top`"), trigger = file.find("DROP TRIGGER IF EXISTS `items_bi`"),
         last_row = file.rfind("INSERT INTO `items`"), event = file.find("EVENT `nightly`");
  ASSERT_NE(seq, std::string::npos) << file;
  EXPECT_LT(seq, items);
  EXPECT_LT(last_row, twice);
  EXPECT_LT(twice, priced);
  EXPECT_LT(priced, top);
  EXPECT_LT(top, trigger);
  EXPECT_LT(trigger, event);
  EXPECT_NE(file.find("DROP PROCEDURE IF EXISTS `add_item`;\n"), std::string::npos);
  EXPECT_NE(file.find("DROP SEQUENCE IF EXISTS `seq`;\n"), std::string::npos);
  EXPECT_NE(file.find("DELIMITER $$\n"), std::string::npos) << "the body holds ;;";

  restore_clean(path, dst, srv2);
  EXPECT_EQ(fixture_compare(src, dst, srv2), "");
  // With include_drop the file also restores over the copy it made.
  std::string out;
  const real_server *before = real_server_select(srv2);
  EXPECT_EQ(real_server_client(shell_arg(dst), path, &out), 0) << out;
  real_server_select(before);
  EXPECT_EQ(fixture_compare(src, dst, srv2), "");
  // The triggers were created after the rows (the audit table holds what the source holds),
  // and everything behaves the same afterwards.
  EXPECT_EQ(behaviour(nullptr, src), behaviour(srv2, dst));
  EXPECT_EQ(fixture_compare(src, dst, srv2), "");

  // Each kind can be left out.
  ASSERT_EQ(dump_with(
                src, path,
                [](dump_config &c) {
                  c.include_triggers = 0;
                  c.include_routines = 0;
                  c.include_events = 0;
                },
                &error),
            DUMP_DONE)
      << error;
  file = fixture_read_file(path);
  for (const char *kind : {"TRIGGER", "PROCEDURE", "FUNCTION", "EVENT", "DELIMITER"})
    EXPECT_EQ(file.find(kind), std::string::npos) << kind;
  fixture_drop_db(src);
  drop_on(srv2, dst);
  std::remove(path.c_str());
}

// Definitions a real server gives that hold what an attack would: table and column comments
// with ; and \g, a routine created under NO_BACKSLASH_ESCAPES whose string ends in a
// backslash, DELIMITER in a comment and in a string, every delimiter the dump might pick inside
// a string, and bodies that end in a line comment. The comments stay (the fixture and the
// restore keep them), so the copy is compared to the byte.
const char kLookalikes[] =
    "CREATE TABLE t (a INT COMMENT 'x;y\\\\g', b VARCHAR(20)) COMMENT 'c;\\\\g''d';\n"
    "SET sql_mode='NO_BACKSLASH_ESCAPES';\n"
    "DELIMITER //\n"
    "CREATE PROCEDURE p_raw() BEGIN SELECT 'C:\\' AS path, ';;' AS a, '$$' AS b; END -- tail\n"
    "//\n"
    "DELIMITER ;\n"
    "SET sql_mode=DEFAULT;\n"
    "DELIMITER //\n"
    "CREATE PROCEDURE p_words()\nBEGIN\n  -- DELIMITER ;\n"
    "  SELECT \"DELIMITER ;\" AS w, 'a\\'b' AS q; /* ;; $$ // */\nEND //\n"
    "CREATE PROCEDURE p_all() SELECT ';; $$ // @@; ;;;; $$$$;;' AS every //\n"
    "CREATE TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW SET NEW.b = 'x' # c\n//\n"
    "DELIMITER ;\n"
    "INSERT INTO t (a) VALUES (1);\n";

TEST(Backup, DefinitionsHoldingDelimitersAndBackslashesRestore) {
  REQUIRE_REAL_SERVER();
  const std::string src = fixture_db("bk_lookalike"), dst = fixture_db("bk_lookalike_copy");
  fixture_create_db(src, "");
  std::string fixture = fixture_temp_path("bk-lookalike.sql"), out;
  {
    FILE *f = fopen(fixture.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(kLookalikes, f);
    fclose(f);
  }
  ASSERT_EQ(real_server_client("--comments " + shell_arg(src), fixture, &out), 0) << out;
  std::string path = fixture_temp_path("bk-lookalike"), error;
  ASSERT_EQ(dump_with(src, path, nullptr, &error), DUMP_DONE) << error;
  ASSERT_EQ(fixture_restore(path, dst, "--comments", &out), 0) << out;
  EXPECT_EQ(fixture_compare(src, dst), "");
  const char *calls =
      "CALL p_raw(); CALL p_words(); CALL p_all(); INSERT INTO t (a) VALUES (2);"
      " SELECT * FROM t ORDER BY a;";
  EXPECT_EQ(real_server_sql(calls, src), real_server_sql(calls, dst));
  EXPECT_EQ(real_server_sql("CALL p_raw()", dst), "C:\\\\\t;;\t$$\n");  // batch output escapes
  fixture_drop_db(src);
  fixture_drop_db(dst);
  std::remove(path.c_str());
  std::remove(fixture.c_str());
}

// A listed table brings its own triggers; routines and events belong to the database and stay
// out of a dump of listed tables.
TEST(Backup, ListedTablesBringTheirTriggers) {
  REQUIRE_REAL_SERVER();
  const std::string src = fixture_db("bk_listed");
  fixture_create_db(src, kObjects);
  std::string path = fixture_temp_path("bk-listed"), error;
  ASSERT_EQ(dump_with(
                src, path,
                [](dump_config &c) {
                  c.table_count = 1;
                  strcpy(c.tables[0], "audit");
                },
                &error),
            DUMP_DONE)
      << error;
  EXPECT_EQ(fixture_read_file(path).find("TRIGGER"), std::string::npos);
  ASSERT_EQ(dump_with(
                src, path,
                [](dump_config &c) {
                  c.table_count = 1;
                  strcpy(c.tables[0], "items");
                },
                &error),
            DUMP_DONE)
      << error;
  std::string file = fixture_read_file(path);
  EXPECT_NE(file.find("TRIGGER items_ai2"), std::string::npos);
  EXPECT_EQ(file.find("FUNCTION"), std::string::npos);
  EXPECT_EQ(file.find("EVENT"), std::string::npos);
  fixture_drop_db(src);
  std::remove(path.c_str());
}

// Values the server accepted under settings a restore does not have: rows that break a CHECK
// constraint and dates stored under ALLOW_INVALID_DATES, restored into the strict server.
TEST(Backup, ValuesTheServerHeldComeBack) {
  REQUIRE_REAL_SERVER();
  REQUIRE_SECOND_SERVER();
  const std::string src = fixture_db("bk_values"), dst = fixture_db("bk_values_copy");
  fixture_create_db(src,
                    "CREATE TABLE checked (a INT, b INT, CONSTRAINT positive CHECK (a > 0),"
                    " CHECK (b < 10));\n"
                    "SET check_constraint_checks=0;\n"
                    "INSERT INTO checked VALUES (1, 1), (-1, 20);\n"
                    "SET check_constraint_checks=1;\n"
                    "CREATE TABLE after_checked (x INT);\n"
                    "INSERT INTO after_checked VALUES (7);\n"
                    "CREATE TABLE dates (d DATE, dt DATETIME);\n"
                    "SET sql_mode='ALLOW_INVALID_DATES';\n"
                    "INSERT INTO dates VALUES ('2021-02-31', '2021-04-31 12:00:00'),"
                    " ('2020-02-29', '0000-00-00 00:00:00');\n");
  std::string path = fixture_temp_path("bk-values"), error;
  ASSERT_EQ(dump_with(src, path, nullptr, &error), DUMP_DONE) << error;
  restore_clean(path, dst, srv2);
  EXPECT_EQ(fixture_compare(src, dst, srv2), "");
  EXPECT_EQ(sql_on(srv2, "SELECT CAST(d AS CHAR) FROM dates ORDER BY 1", dst),
            "2020-02-29\n2021-02-31\n");
  // The restoring session gets its own settings back at the end of the file.
  const real_server *before = real_server_select(srv2);
  std::string out;
  EXPECT_EQ(real_server_client(
                "-e " +
                    shell_arg("source " + path +
                              "\nSELECT @@check_constraint_checks, @@sql_mode, @@time_zone") +
                    " " + shell_arg(dst),
                "", &out),
            0)
      << out;
  real_server_select(before);
  EXPECT_NE(out.find("1\tANSI_QUOTES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
                     "ERROR_FOR_DIVISION_BY_ZERO\t+05:00"),
            std::string::npos)
      << out;
  fixture_drop_db(src);
  drop_on(srv2, dst);
  std::remove(path.c_str());
}

// MERGE tables keep their definition and give no rows: their rows come back through the
// tables they merge.
TEST(Backup, MergeTablesHaveNoRowsOfTheirOwn) {
  REQUIRE_REAL_SERVER();
  const std::string src = fixture_db("bk_merge"), dst = fixture_db("bk_merge_copy");
  fixture_create_db(src,
                    "CREATE TABLE part1 (a INT) ENGINE=MyISAM;\n"
                    "CREATE TABLE part2 (a INT) ENGINE=MyISAM;\n"
                    "INSERT INTO part1 VALUES (1), (2);\nINSERT INTO part2 VALUES (3);\n"
                    "CREATE TABLE whole (a INT) ENGINE=MERGE UNION=(part1, part2) "
                    "INSERT_METHOD=LAST;\n"
                    "CREATE TABLE readonly (a INT) ENGINE=MERGE UNION=(part1);\n");
  std::string path = fixture_temp_path("bk-merge"), error;
  ASSERT_EQ(dump_with(src, path, nullptr, &error), DUMP_DONE) << error;
  std::string file = fixture_read_file(path);
  EXPECT_NE(file.find("CREATE TABLE `whole`"), std::string::npos);
  EXPECT_EQ(file.find("INSERT INTO `whole`"), std::string::npos);
  EXPECT_EQ(file.find("INSERT INTO `readonly`"), std::string::npos);
  std::string out;
  ASSERT_EQ(fixture_restore(path, dst, "", &out), 0) << out;
  EXPECT_EQ(fixture_compare(src, dst), "");
  EXPECT_EQ(real_server_sql("SELECT COUNT(*) FROM part1", dst), "2\n");
  fixture_drop_db(src);
  fixture_drop_db(dst);
  std::remove(path.c_str());
}

// The snapshot's binary-log position and GTID, in the header and the session, as the server
// reports them once nothing else writes; a server without a binary log gives neither.
TEST(Backup, SnapshotPositionOfTheBinaryLog) {
  REQUIRE_REAL_SERVER();
  REQUIRE_SECOND_SERVER();
  const std::string db = fixture_db("bk_binlog");
  sql_on(srv2, "DROP DATABASE IF EXISTS " + sql_ident(db) + ";\nCREATE DATABASE " + sql_ident(db) +
                   ";\nCREATE TABLE " + sql_ident(db) + ".t (a INT);\nINSERT INTO " +
                   sql_ident(db) + ".t VALUES (1), (2);\n");
  // Other tests write to the same server; a dump between two equal readings of the server's
  // position saw no write, so its snapshot is at that position.
  std::string path = fixture_temp_path("bk-binlog"), error;
  dump_context *s = nullptr;
  std::string master, after, gtid;
  for (int attempt = 0; attempt < 20 && (master.empty() || master != after); attempt++) {
    if (s) fixture_session_free(s);
    master = sql_on(srv2, "SHOW MASTER STATUS;\nSELECT @@gtid_binlog_pos;\n");
    ASSERT_EQ(dump_with(db, path, nullptr, &error, srv2, &s), DUMP_DONE) << error;
    after = sql_on(srv2, "SHOW MASTER STATUS;\nSELECT @@gtid_binlog_pos;\n");
  }
  ASSERT_EQ(master, after) << "the server was never quiet during a dump";
  std::string file = master.substr(0, master.find('\t'));
  std::string pos =
      master.substr(file.size() + 1, master.find('\t', file.size() + 1) - file.size() - 1);
  gtid = master.substr(master.find('\n') + 1);
  gtid.pop_back();
  ASSERT_FALSE(gtid.empty());
  EXPECT_EQ(s->snapshot.known, 1);
  EXPECT_EQ(s->snapshot.file, file);
  EXPECT_EQ(std::to_string(s->snapshot.pos), pos);
  EXPECT_EQ(s->snapshot.gtid, gtid);
  fixture_session_free(s);
  EXPECT_NE(fixture_read_file(path).find("\n-- Binlog file: " + file + "\n-- Binlog position: " +
                                         pos + "\n-- GTID position: " + gtid +
                                         "\n/*M!999999\\- enable the sandbox mode */\n\nSET NAMES"),
            std::string::npos)
      << fixture_read_file(path);
  drop_on(srv2, db);

  fixture_create_db(db, "CREATE TABLE t (a INT);\n");
  ASSERT_EQ(dump_with(db, path, nullptr, &error, nullptr, &s), DUMP_DONE) << error;
  EXPECT_EQ(s->snapshot.known, 0);
  fixture_session_free(s);
  EXPECT_EQ(fixture_read_file(path).find("Binlog"), std::string::npos);
  fixture_drop_db(db);
  std::remove(path.c_str());
}

// An account that may not see a kind of object fails the dump with the server's text and
// the key that leaves that kind out; with the key the dump goes through.
TEST(Backup, RefusedListingsNameTheirKey) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("bk_refused");
  fixture_create_db(db,
                    "CREATE TABLE t (a INT);\nCREATE PROCEDURE p() SELECT 1;\n"
                    "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO SELECT 1;\n");
  const std::string user = "bk_reader_" + std::to_string(getpid());
  real_server_sql("DROP USER IF EXISTS " + sql_string(user) + ";\nCREATE USER " + sql_string(user) +
                  " IDENTIFIED BY 'pw';\nGRANT SELECT, SHOW VIEW ON " + sql_ident(db) + ".* TO " +
                  sql_string(user) + ";\n");
  std::string path = fixture_temp_path("bk-refused"), error;
  struct {
    const char *what;
    std::function<void(dump_config &)> keys;
    int32_t state;
    const char *text;
  } cases[] = {
      {"routines refused", nullptr, DUMP_FAILED, "(include_routines false leaves them out)"},
      {"events refused", [](dump_config &c) { c.include_routines = 0; }, DUMP_FAILED,
       "(include_events false leaves them out)"},
      {"both left out",
       [](dump_config &c) {
         c.include_routines = 0;
         c.include_events = 0;
       },
       DUMP_DONE, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(dump_with(
                  db, path,
                  [&](dump_config &config) {
                    strcpy(config.user, user.c_str());
                    strcpy(config.password, "pw");
                    if (c.keys) c.keys(config);
                  },
                  &error),
              c.state);
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    if (c.state == DUMP_FAILED) {
      EXPECT_NE(error.find("denied"), std::string::npos) << error;
    }
  }
  real_server_sql("DROP USER " + sql_string(user));
  fixture_drop_db(db);
  std::remove(path.c_str());
}

// The character sets whose text is written as hexadecimal are exactly those in which some
// valid one- or two-byte sequence does not come back from utf8mb4 as the same bytes. Valid: the
// server stores the bytes as they are and converts them to a character other than "?".
TEST(Backup, CharacterSetsThatDoNotSurviveUtf8mb4) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("bk_charsets");
  fixture_create_db(db, "");
  std::string sets = real_server_sql(
      "SELECT CHARACTER_SET_NAME FROM information_schema.CHARACTER_SETS WHERE "
      "CHARACTER_SET_NAME <> 'binary' ORDER BY 1");
  std::string differ, failing_sets;
  size_t start = 0;
  int count = 0;
  while (start < sets.size()) {
    std::string cs = sets.substr(start, sets.find('\n', start) - start);
    start += cs.size() + 1;
    count++;
    std::string failing = real_server_sql(
        "SET sql_mode='';\n"
        "CREATE TEMPORARY TABLE p (x VARBINARY(2), c VARCHAR(2) CHARACTER SET " +
            cs +
            ", u VARCHAR(4) CHARACTER SET utf8mb4);\n"
            "INSERT IGNORE INTO p (x, c) SELECT b, b FROM (SELECT UNHEX(LPAD(HEX(seq), 2, '0')) b"
            " FROM seq_0_to_255 UNION ALL SELECT UNHEX(LPAD(HEX(seq), 4, '0')) FROM"
            " seq_0_to_65535) s;\n"
            "UPDATE p SET u = CONVERT(c USING utf8mb4);\n"
            "DELETE FROM p WHERE BINARY c <> x OR LOCATE(0x3F, x) > 0 OR LOCATE('?', u) > 0;\n"
            "SELECT COUNT(*) FROM p WHERE BINARY CONVERT(u USING " +
            cs + ") <> x;\n",
        db);
    bool fails = failing != "0\n";
    if (fails) failing_sets += cs + " ";
    bool hex = charset_needs_hex(reinterpret_cast<const uint8_t *>(cs.data()), cs.size()) != 0;
    if (fails != hex)
      differ += cs + (fails ? " fails but is written as text; " : " passes but is hexadecimal; ");
  }
  EXPECT_GT(count, 30);
  EXPECT_EQ(differ, "") << "failing sets: " << failing_sets;

  // Values that need it come back byte for byte; text of other sets stays readable.
  fixture_create_db(db,
                    "CREATE TABLE jp (id INT PRIMARY KEY, a VARCHAR(10) CHARACTER SET cp932,"
                    " b TEXT CHARACTER SET eucjpms, c CHAR(3) CHARACTER SET sjis,"
                    " l VARCHAR(10) CHARACTER SET latin1, e ENUM('x', 'y') CHARACTER SET cp932);\n"
                    "INSERT INTO jp VALUES (1, 0x8790, 0xADF0, 0x5C41, 'caf\xC3\xA9', 'y'),"
                    " (2, 0x81CA87908754, 0xA1C0, '', '', 'x'), (3, NULL, NULL, NULL, NULL, NULL),"
                    " (4, '', '', 0x815F, 'plain', 'x');\n");
  std::string path = fixture_temp_path("bk-charsets"), error;
  ASSERT_EQ(dump_with(db, path, nullptr, &error), DUMP_DONE) << error;
  std::string file = fixture_read_file(path);
  EXPECT_NE(
      file.find("(1,_cp932 X'8790',_eucjpms X'ADF0',_sjis X'5C41','caf\xC3\xA9',_cp932 X'79')"),
      std::string::npos)
      << file;
  EXPECT_NE(file.find("(3,NULL,NULL,NULL,NULL,NULL)"), std::string::npos);
  EXPECT_NE(file.find("(4,_cp932 X'',_eucjpms X'',_sjis X'815F','plain',_cp932 X'78')"),
            std::string::npos);
  const std::string copy = fixture_db("bk_charsets_copy");
  std::string out;
  ASSERT_EQ(fixture_restore(path, copy, "", &out), 0) << out;
  EXPECT_EQ(fixture_compare(db, copy), "");
  EXPECT_EQ(real_server_sql("SELECT HEX(a), HEX(b), HEX(c) FROM jp WHERE id = 2", copy),
            "81CA87908754\tA1C0\t\n");
  fixture_drop_db(db);
  fixture_drop_db(copy);
  std::remove(path.c_str());
}

// With include_history the whole history of system-versioned tables comes back, so that a
// query AS OF a past instant answers the same after the restore; without it, current rows.
TEST(Backup, HistoryOfSystemVersionedTables) {
  REQUIRE_REAL_SERVER();
  REQUIRE_SECOND_SERVER();
  const std::string src = fixture_db("bk_history"), dst = fixture_db("bk_history_copy");
  fixture_create_db(src,
                    "SET time_zone='+00:00';\n"
                    "CREATE TABLE implicit_period (id INT PRIMARY KEY, v VARCHAR(10))"
                    " WITH SYSTEM VERSIONING;\n"
                    "CREATE TABLE named_period (id INT, v INT, since TIMESTAMP(6) GENERATED ALWAYS"
                    " AS ROW START INVISIBLE, until TIMESTAMP(6) GENERATED ALWAYS AS ROW END,"
                    " PERIOD FOR SYSTEM_TIME (since, until)) WITH SYSTEM VERSIONING;\n"
                    "SET system_versioning_insert_history=1;\n"
                    "INSERT INTO implicit_period (id, v, row_start, row_end) VALUES"
                    " (1, 'first', '2020-01-01 00:00:00', '2021-01-01 00:00:00'),"
                    " (1, 'second', '2021-01-01 00:00:00', '2022-01-01 00:00:00'),"
                    " (2, 'gone', '2020-03-01 00:00:00', '2020-09-01 00:00:00');\n"
                    "INSERT INTO named_period (id, v, since, until) VALUES"
                    " (1, 10, '2019-05-05 05:05:05.5', '2023-01-01 00:00:00');\n"
                    "SET system_versioning_insert_history=0;\n"
                    "INSERT INTO implicit_period VALUES (1, 'now'), (3, 'new');\n"
                    "INSERT INTO named_period (id, v) VALUES (1, 11);\n"
                    "UPDATE named_period SET v = 12 WHERE v = 11;\n");
  auto answers = [](const real_server *server, const std::string &db) {
    return sql_on(server,
                  "SET time_zone='+00:00';\n"
                  "SELECT id, v, row_start, row_end FROM implicit_period FOR SYSTEM_TIME ALL"
                  " ORDER BY row_start, id;\n"
                  "SELECT id, v, since, until FROM named_period FOR SYSTEM_TIME ALL"
                  " ORDER BY since, v;\n"
                  "SELECT * FROM implicit_period FOR SYSTEM_TIME AS OF TIMESTAMP"
                  " '2020-06-01 00:00:00' ORDER BY id;\n"
                  "SELECT * FROM implicit_period FOR SYSTEM_TIME AS OF TIMESTAMP"
                  " '2021-06-01 00:00:00' ORDER BY id;\n"
                  "SELECT id, v FROM named_period FOR SYSTEM_TIME AS OF TIMESTAMP"
                  " '2020-01-01 00:00:00';\n"
                  "SELECT id, v FROM named_period ORDER BY id;\n",
                  db);
  };
  std::string path = fixture_temp_path("bk-history"), error;
  ASSERT_EQ(dump_with(
                src, path, [](dump_config &c) { c.include_history = 1; }, &error),
            DUMP_DONE)
      << error;
  EXPECT_NE(fixture_read_file(path).find(
                "INSERT INTO `implicit_period` (`id`,`v`,`ROW_START`,`ROW_END`) VALUES\n"
                "(1,'first','2020-01-01 00:00:00.000000','2021-01-01 00:00:00.000000')"),
            std::string::npos)
      << fixture_read_file(path);
  restore_clean(path, dst, srv2);
  std::string expected = answers(nullptr, src);
  EXPECT_NE(expected.find("2\tgone"), std::string::npos) << expected;
  EXPECT_EQ(answers(srv2, dst), expected);
  EXPECT_EQ(fixture_compare(src, dst, srv2), "");

  // Without the key: the current rows, with new row start times.
  ASSERT_EQ(dump_with(src, path, nullptr, &error), DUMP_DONE) << error;
  EXPECT_EQ(fixture_read_file(path).find("INSERT_HISTORY"), std::string::npos);
  restore_clean(path, dst, srv2, false);  // every restore stamps the rows anew
  EXPECT_EQ(sql_on(srv2, "SELECT COUNT(*) FROM implicit_period FOR SYSTEM_TIME ALL", dst), "2\n");
  EXPECT_EQ(sql_on(srv2, "SELECT id, v FROM named_period ORDER BY id", dst), "1\t12\n");
  fixture_drop_db(src);
  drop_on(srv2, dst);
  std::remove(path.c_str());
}

// strip_definers leaves every DEFINER clause out, so that an account without the privilege to
// name another definer restores the objects as its own; with the clauses it cannot. The view
// names its columns with the database, so the copy takes the database's place.
TEST(Backup, StripDefinersRestoresUnderTheRestoringAccount) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("bk_definer");
  fixture_create_db(db,
                    "CREATE TABLE t (a INT);\n"
                    "CREATE DEFINER='nobody_here'@'localhost' VIEW v AS SELECT a FROM t;\n"
                    "CREATE DEFINER='nobody_here'@'localhost' PROCEDURE p() SELECT 1;\n"
                    "CREATE DEFINER='nobody_here'@'localhost' TRIGGER tr BEFORE INSERT ON t"
                    " FOR EACH ROW SET NEW.a = NEW.a + 1;\n"
                    "CREATE DEFINER='nobody_here'@'localhost' EVENT e ON SCHEDULE EVERY 1 DAY"
                    " DISABLE DO SELECT 1;\n");
  const std::string user = "bk_restorer_" + std::to_string(getpid());
  real_server_sql("DROP USER IF EXISTS " + sql_string(user) + ";\nCREATE USER " + sql_string(user) +
                  " IDENTIFIED BY 'pw';\nGRANT ALL ON " + sql_ident(db) + ".* TO " +
                  sql_string(user) + ";\n");
  std::string with = fixture_temp_path("bk-definer"), without = fixture_temp_path("bk-stripped");
  std::string error;
  ASSERT_EQ(dump_with(db, with, nullptr, &error), DUMP_DONE) << error;
  ASSERT_EQ(dump_with(
                db, without, [](dump_config &c) { c.strip_definers = 1; }, &error),
            DUMP_DONE)
      << error;
  EXPECT_EQ(fixture_read_file(without).find("DEFINER="), std::string::npos);
  auto restore_as_user = [&](const std::string &path, std::string *out) {
    fixture_create_db(db, "");
    const real_server *s = real_server_get();
    std::string cmd = "mariadb --no-defaults --batch -h" + s->host + " -P" +
                      std::to_string(s->port) + " -u" + user + " -ppw " + s->client_tls + " " +
                      shell_arg(db) + " < " +
                      shell_arg(path) + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out->append(chunk, n);
    return pclose(p);
  };
  std::string out;
  EXPECT_NE(restore_as_user(with, &out), 0) << "a restore that names another definer went through";
  EXPECT_NE(out.find("Access denied"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(restore_as_user(without, &out), 0) << out;
  std::string definers = real_server_sql(
      "SELECT DEFINER FROM information_schema.VIEWS WHERE TABLE_SCHEMA=" + sql_string(db) +
      " UNION ALL SELECT DEFINER FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=" +
      sql_string(db) + " UNION ALL SELECT DEFINER FROM information_schema.TRIGGERS WHERE " +
      "TRIGGER_SCHEMA=" + sql_string(db) + " UNION ALL SELECT DEFINER FROM " +
      "information_schema.EVENTS WHERE EVENT_SCHEMA=" + sql_string(db));
  EXPECT_EQ(definers, user + "@%\n" + user + "@%\n" + user + "@%\n" + user + "@%\n");
  real_server_sql("DROP USER " + sql_string(user));
  fixture_drop_db(db);
  std::remove(with.c_str());
  std::remove(without.c_str());
}

}  // namespace
