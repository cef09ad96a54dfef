// The loader's spreading against the real server: a large table late in a plain file is read
// from its own offset and loads while the tables ahead of it wait, never past a statement
// outside tables; a failure in it names its own line; a table's rows run on at most its cap of
// connections. The tables ahead are held by the test's own connection (a lock on the gap their
// rows go into), so what the server sees does not depend on timing.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "client/clock.h"
#include "client/mysql_client.h"
#include "load/load_context.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

constexpr uint64_t kUnit = 2048;  // commits of a few statements: many units from small tables

// A load on a thread of its own, through the loader's own context.
struct bg_load {
  load_context *c = new load_context{};
  pthread_t thread{};

  bg_load(const real_server *s, const std::string &db, const std::string &file, int threads) {
    load_config *cfg = &c->config;
    load_config_defaults(cfg);
    snprintf(cfg->host, sizeof cfg->host, "%s", s->host.c_str());
    cfg->port = s->port;
    snprintf(cfg->user, sizeof cfg->user, "%s", s->user.c_str());
    snprintf(cfg->password, sizeof cfg->password, "%s", s->password.c_str());
    snprintf(cfg->database, sizeof cfg->database, "%s", db.c_str());
    snprintf(cfg->restore_from, sizeof cfg->restore_from, "%s", file.c_str());
    cfg->threads = threads;
    cfg->unit_bytes = kUnit;
  }
  void start() {
    load_set_state(c, LOAD_STARTING);
    counter_store(&c->start_ms, now_ms());
    pthread_create(&thread, nullptr, load_worker, c);
  }
  bool running() const {
    int32_t s = load_state_of(c);
    return s == LOAD_STARTING || s == LOAD_RUNNING;
  }
  int32_t finish() {
    pthread_join(thread, nullptr);
    return load_state_of(c);
  }
  ~bg_load() {
    load_release(c);
    delete c;
  }
};

// The test's own session, which holds locks while a load runs.
struct holder {
  my_conn conn{};
  explicit holder(const real_server *s, const std::string &db) {
    EXPECT_EQ(0, my_connect(&conn, s->host.c_str(), s->port, s->user.c_str(), s->password.c_str(),
                            db.c_str()))
        << conn.err_msg;
  }
  void exec(const std::string &sql) {
    int32_t rc = my_query(&conn, sql.c_str());
    if (rc == 1) {
      my_meta meta;
      ASSERT_EQ(0, my_read_meta(&conn, &meta));
      my_value row[16];
      while (my_read_row(&conn, &meta, row) == 1) {
      }
      my_meta_free(&meta);
    } else {
      ASSERT_EQ(0, rc) << sql << ": " << conn.err_msg;
    }
  }
  ~holder() { my_close(&conn); }
};

// INSERTs of ids [from, to) into t, `per` rows a statement.
std::string inserts(const std::string &t, int from, int to, int per = 20) {
  std::string s;
  for (int i = from; i < to; i += per) {
    s += "INSERT INTO `" + t + "` VALUES ";
    for (int j = i; j < to && j < i + per; j++)
      s += (j > i ? "," : "") + ("(" + std::to_string(j) + ",'value " + std::to_string(j) + "')");
    s += ";\n";
  }
  return s;
}

std::string create(const std::string &t) {
  return "CREATE TABLE `" + t +
         "` (`id` int NOT NULL, `v` varchar(40), PRIMARY KEY (`id`), KEY `v` (`v`)) "
         "ENGINE=InnoDB;\n";
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

long long count_of(const std::string &db, const std::string &t) {
  std::string out =
      real_server_sql("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA='" + db +
                      "' AND TABLE_NAME='" + t + "'");
  if (atoll(out.c_str()) == 0) return -1;
  return atoll(real_server_sql("SELECT COUNT(*) FROM `" + t + "`", db).c_str());
}

// Waits (up to a minute) until pred holds or the load ends; whether it held.
template <class P>
bool wait_for(const bg_load &l, P pred) {
  for (int i = 0; i < 1200; i++) {
    if (pred()) return true;
    if (!l.running()) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The header every file below starts with: the settings a dump puts first.
const char kHead[] = "SET NAMES utf8mb4;\nSET FOREIGN_KEY_CHECKS=0;\n";

// The test's table, with one row below the file's ids; hold locks the gap above it.
const std::string kHeld = create("held") + "INSERT INTO held VALUES (-1,'held');";
void hold(holder &h) {
  h.exec("BEGIN");
  h.exec("SELECT * FROM held WHERE id > -1 FOR UPDATE");
}

TEST(LoaderAhead, ALargeTableLateInTheFileLoadsWhileTheTablesAheadWait) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("ld_ahead"), copy = fixture_db("ld_ahead_client");
  const std::string path = fixture_temp_path("ld_ahead.sql");
  // `held` is the test's, its rows locked out while the load runs: they hold the file's reader
  // (they are more than its share of the queue); `late` comes last and is the largest.
  std::string text = std::string(kHead) + inserts("held", 0, 4000) + create("small") +
                     inserts("small", 0, 100) + create("late") + inserts("late", 0, 6000);
  write_file(path, text);
  for (const std::string &d : {db, copy}) fixture_create_db(d, kHeld);
  ASSERT_EQ(0, real_server_client(shell_arg(copy), path));

  holder h(srv, db);
  hold(h);
  bg_load l(srv, db, path, 4);
  l.start();
  // The rows of `late` come in while not one of `held` can.
  EXPECT_TRUE(wait_for(l, [&] { return count_of(db, "late") == 6000; })) << l.c->error;
  EXPECT_TRUE(l.running());
  h.exec("ROLLBACK");
  ASSERT_EQ(LOAD_DONE, l.finish()) << l.c->error;
  EXPECT_EQ("", fixture_compare(copy, db));
  EXPECT_EQ(10100, counter_load(&l.c->rows));
  EXPECT_EQ(static_cast<int64_t>(text.size()), counter_load(&l.c->bytes_read));
  EXPECT_EQ(3, counter_load(&l.c->tables_done));
  fixture_drop_db(db);
  fixture_drop_db(copy);
  unlink(path.c_str());
}

TEST(LoaderAhead, NothingReadAheadPassesAStatementOutsideTables) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("ld_barrier");
  const std::string path = fixture_temp_path("ld_barrier.sql");
  // Two large tables, each late in its part of the file, and between the parts a statement
  // that reads the first and looks for the second: it runs after all of `first` and before
  // anything of `second`.
  std::string text =
      std::string(kHead) + inserts("held", 0, 4000) + create("first") + inserts("first", 0, 3000) +
      "CREATE TABLE `seen` AS SELECT (SELECT COUNT(*) FROM `first`) AS first_rows,"
      " (SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA ="
      " DATABASE() AND TABLE_NAME = 'second') AS second_made;\n" +
      create("small") + inserts("small", 0, 100) + create("second") + inserts("second", 0, 3000);
  write_file(path, text);
  fixture_create_db(db, kHeld);

  holder h(srv, db);
  hold(h);
  bg_load l(srv, db, path, 4);
  l.start();
  EXPECT_TRUE(wait_for(l, [&] { return count_of(db, "first") == 3000; })) << l.c->error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a chance to go wrong
  EXPECT_EQ(-1, count_of(db, "second"));
  EXPECT_EQ(-1, count_of(db, "seen"));
  h.exec("ROLLBACK");
  ASSERT_EQ(LOAD_DONE, l.finish()) << l.c->error;
  EXPECT_EQ("3000\t0\n", real_server_sql("SELECT first_rows, second_made FROM seen", db));
  EXPECT_EQ(3000, count_of(db, "second"));
  EXPECT_EQ(4001, count_of(db, "held"));
  fixture_drop_db(db);
  unlink(path.c_str());
}

TEST(LoaderAhead, AFailureInASectionReadAheadNamesItsLine) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("ld_ahead_fail");
  const std::string path = fixture_temp_path("ld_ahead_fail.sql");
  std::string head =
      std::string(kHead) + inserts("held", 0, 4000) + create("late") + inserts("late", 0, 4000);
  long long line = 1;
  for (char ch : head) line += ch == '\n';
  std::string text =
      head + "INSERT INTO `late` VALUES (4000,'x'),\n(5,'again');\n" + inserts("late", 4001, 6000);
  write_file(path, text);
  fixture_create_db(db, kHeld);

  holder h(srv, db);
  hold(h);
  bg_load l(srv, db, path, 4);
  l.start();
  // Only the reader of `late`'s own section can reach that statement while `held` is held;
  // the failure stops the connections waiting for `held` too.
  ASSERT_EQ(LOAD_FAILED, l.finish());
  EXPECT_EQ(
      "line " + std::to_string(line) + ", table `late`: Duplicate entry '5' for key 'PRIMARY'",
      std::string(l.c->error));
  EXPECT_EQ(0, counter_load(&l.c->tables_done));
  h.exec("ROLLBACK");
  fixture_drop_db(db);
  unlink(path.c_str());
}

TEST(LoaderAhead, TheJournalKnowsStatementsByTheirPlaceInTheFile) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("ld_ahead_journal");
  const std::string path = fixture_temp_path("ld_ahead_journal.sql");
  const std::string journal = path + ".journal";
  unlink(journal.c_str());
  // A statement that sends nothing (LOCK TABLES) inside the run read ahead still counts: the
  // view's ordinal is its place among the file's statements, however the file was read.
  std::string head = std::string(kHead) + inserts("held", 0, 4000) + create("late") +
                     inserts("late", 0, 3000) + "LOCK TABLES `late` WRITE;\n" +
                     inserts("late", 3000, 6000) + "CREATE VIEW `v` AS SELECT 1 AS `one`;\n";
  long long ordinal = 0;
  for (size_t at = 0; (at = head.find(";\n", at)) != std::string::npos; at += 2) ordinal++;
  write_file(path, head + "INSERT INTO `nowhere` VALUES (1);\n");
  fixture_create_db(db, kHeld);

  holder h(srv, db);
  hold(h);
  bg_load l(srv, db, path, 4);
  snprintf(l.c->config.journal, sizeof l.c->config.journal, "%s", journal.c_str());
  l.start();
  EXPECT_TRUE(wait_for(l, [&] { return count_of(db, "late") == 6000; })) << l.c->error;
  h.exec("ROLLBACK");
  ASSERT_EQ(LOAD_FAILED, l.finish());
  EXPECT_NE(std::string::npos, std::string(l.c->error).find("nowhere")) << l.c->error;
  std::string kept = fixture_read_file(journal);
  EXPECT_NE(std::string::npos, kept.find("\nstatement " + std::to_string(ordinal) + "\n")) << kept;
  fixture_drop_db(db);
  unlink(path.c_str());
  unlink(journal.c_str());
}

TEST(LoaderAhead, ATablesRowsRunOnAtMostItsCap) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("ld_cap");
  const std::string path = fixture_temp_path("ld_cap.sql");
  // One table, one statement a commit past the first: every statement after the first waits
  // for the test's lock on the ids above 100, each on a connection of its own.
  std::string text = std::string(kHead) + inserts("t", 1, 100, 99);
  for (int i = 101; i < 141; i++) text += inserts("t", i, i + 1);
  write_file(path, text);
  fixture_create_db(db, create("t") + "INSERT INTO t VALUES (100,'held');");

  holder h(srv, db);
  h.exec("BEGIN");
  h.exec("SELECT * FROM t WHERE id > 100 FOR UPDATE");
  bg_load l(srv, db, path, 8);
  l.c->config.unit_bytes = 64;
  l.start();
  const std::string waiting = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB='" +
                              db + "' AND INFO LIKE 'INSERT INTO `t`%'";
  // Half the connections, at least three: four of the eight.
  EXPECT_TRUE(wait_for(l, [&] { return real_server_sql(waiting) == "4\n"; })) << l.c->error;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a chance to go wrong
  EXPECT_EQ("4\n", real_server_sql(waiting));
  EXPECT_EQ(8, counter_load(&l.c->connections));
  h.exec("ROLLBACK");
  ASSERT_EQ(LOAD_DONE, l.finish()) << l.c->error;
  EXPECT_EQ(140, count_of(db, "t"));
  fixture_drop_db(db);
  unlink(path.c_str());
}

}  // namespace
