// The binary-log position of a parallel dump from a server without MariaDB's
// binlog_snapshot_* values, through the fake server answering every connection as MySQL 8.0
// and 8.4 do (no such server package is available here). The statements of all connections
// are seen in the order the server receives them: the position must be read while FLUSH
// TABLES WITH READ LOCK holds commits, every reading connection's snapshot must start under
// it, and the lock must be gone before any row is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "api/mysqldump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"
#include "tests/support/session_wait.h"

namespace {

const char kGtid[] = "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5";

std::vector<std::string> result_set(const std::vector<std::string> &cols,
                                    const std::vector<std::vector<fake_cell>> &rows) {
  std::vector<std::string> out{fake_lenenc(cols.size())};
  for (const std::string &c : cols) out.push_back(fake_coldef(c));
  out.push_back(fake_eof());
  for (const auto &r : rows) out.push_back(fake_row(r));
  out.push_back(fake_eof());
  return out;
}

bool starts(const std::string &s, const char *prefix) {
  return s.rfind(prefix, 0) == 0;
}

struct statement {
  int conn;
  std::string sql;
};

// A MySQL server of the given version: no snapshot values, a binary log, the lock granted or
// refused.
// Every statement is logged in the order it arrived; one the script does not know fails.
struct mysql_server {
  bool v84;
  bool refuse_lock;
  std::vector<statement> log;

  std::vector<std::string> answer(int conn, const std::string &payload) {
    if (payload.empty() || payload[0] != 0x03) return {fake_ok()};
    const std::string q = payload.substr(1);
    log.push_back({conn, q});
    if (q == "FLUSH TABLES WITH READ LOCK" && refuse_lock)
      return {fake_err(1227, "42000",
                       "Access denied; you need (at least one of) the RELOAD privilege(s) for "
                       "this operation")};
    if (starts(q, "SET ") || starts(q, "START TRANSACTION") || q == "FLUSH TABLES WITH READ LOCK" ||
        q == "UNLOCK TABLES")
      return {fake_ok()};
    if (starts(q, "SHOW STATUS LIKE 'binlog")) return result_set({"Variable_name", "Value"}, {});
    if (q == "SELECT @@log_bin" || q == "SELECT @@GLOBAL.log_bin")
      return result_set({"@@log_bin"}, {{"1"}});
    if (q == "SHOW MASTER STATUS" && v84)
      return {fake_err(1064, "42000",
                       "You have an error in your SQL syntax; check the manual that corresponds "
                       "to your MySQL server version for the right syntax to use near 'MASTER "
                       "STATUS' at line 1")};
    if (q == "SHOW MASTER STATUS" || (q == "SHOW BINARY LOG STATUS" && v84))
      return result_set(
          {"File", "Position", "Binlog_Do_DB", "Binlog_Ignore_DB", "Executed_Gtid_Set"},
          {{"binlog.000007", "1234", "", "", kGtid}});
    if (starts(q, "SELECT COUNT(*), IFNULL(SUM("))  // how many tables, none to split
      return result_set({"COUNT(*)", "large"}, {{"3", "0"}});
    if (starts(q, "SELECT SCHEMA_NAME,"))
      return result_set({"SCHEMA_NAME", "DEFAULT_CHARACTER_SET_NAME", "DEFAULT_COLLATION_NAME"},
                        {{"d", "utf8mb4", "utf8mb4_0900_ai_ci"}});
    if (starts(q, "SELECT TABLE_NAME, TABLE_TYPE, ENGINE,"))
      return result_set(
          {"TABLE_NAME", "TABLE_TYPE", "ENGINE", "TABLE_ROWS", "AVG_ROW_LENGTH", "CREATE_OPTIONS"},
          {{"t1", "BASE TABLE", "InnoDB", "2", "20", ""},
           {"t2", "BASE TABLE", "InnoDB", "2", "20", ""},
           {"t3", "BASE TABLE", "InnoDB", "2", "20", ""}});
    if (starts(q, "SELECT TABLE_TYPE,ENGINE "))  // one connection's list
      return result_set({"TABLE_TYPE", "ENGINE"}, {{"BASE TABLE", "InnoDB"}});
    if (starts(q, "SHOW CREATE TABLE `")) {
      const std::string name = q.substr(19, 2);
      return result_set({"Table", "Create Table"},
                        {{name, "CREATE TABLE `" + name + "` (`a` int NOT NULL)"}});
    }
    if (starts(q, "SELECT COLUMN_NAME,EXTRA,DATA_TYPE,"))
      return result_set(
          {"COLUMN_NAME", "EXTRA", "DATA_TYPE", "GENERATION_EXPRESSION", "CHARACTER_SET_NAME"},
          {{"a", "", "int", "", fake_cell::null()}});
    if (starts(q, "SELECT * FROM `")) return result_set({"a"}, {{"1"}, {"2"}});
    if (q == "SELECT @@GLOBAL.gtid_executed")
      return result_set({"@@GLOBAL.gtid_executed"}, {{kGtid}});
    return {fake_err(1064, "42000", "unexpected statement: " + q)};
  }
};

// The first statement at or after `from` that conn (or any connection, with -1) sent as sql;
// the log's size when there is none.
size_t find(const std::vector<statement> &log, int conn, const std::string &sql, size_t from = 0) {
  for (size_t i = from; i < log.size(); i++)
    if ((conn < 0 || log[i].conn == conn) && log[i].sql == sql) return i;
  return log.size();
}

struct run_result {
  std::string reply;
  std::string file;
  std::string script_error;
};

// A dump of three tables with three connections from the fake server answering as `server`.
run_result parallel_dump(mysql_server &server) {
  fake_greeting_opts g;
  g.version = server.v84 ? "8.4.3" : "8.0.36";
  fake_server fs;
  // Three reading connections and the one that takes the lock.
  fs.serve(4, fake_greeting(g),
           [&](int conn, const std::string &p) { return server.answer(conn, p); });
  fs.start();
  run_result r;
  std::string out = fixture_temp_path("binlog_position_parallel.sql");
  std::string config = "{\"port\":" + std::to_string(fs.port()) +
                       ",\"user\":\"u\",\"password\":\"p\",\"database\":\"d\",\"out_path\":\"" +
                       out +
                       "\",\"tables\":[\"t1\",\"t2\",\"t3\"],\"threads\":3,"
                       "\"include_triggers\":false}";
  int32_t id = mdump_start(config.c_str());
  EXPECT_GE(id, 0) << mdump_last_error();
  if (id < 0) return r;
  EXPECT_EQ(MDUMP_DONE, wait_final(id));
  r.reply = mdump_result(id);
  mdump_free(id);
  fs.join();
  r.script_error = fs.script_error();
  r.file = fixture_read_file(out);
  std::remove(out.c_str());
  return r;
}

TEST(BinlogPositionParallel, MySqlPositionReadUnderTheGroupsLock) {
  const std::string position =
      "-- Binlog file: binlog.000007\n-- Binlog position: 1234\n"
      "-- GTID position: " +
      std::string(kGtid) + "\n";
  for (bool v84 : {false, true}) {
    SCOPED_TRACE(v84 ? "8.4" : "8.0");
    mysql_server server{v84, false, {}};
    run_result r = parallel_dump(server);
    EXPECT_EQ("", r.script_error);
    EXPECT_NE(std::string::npos,
              r.reply.find(",\"binlog_file\":\"binlog.000007\",\"binlog_pos\":1234,\"gtid\":\"" +
                           std::string(kGtid) + "\",\"connections\":3,"))
        << r.reply;
    EXPECT_NE(std::string::npos, r.file.find("-- Collation: utf8mb4_0900_ai_ci\n" + position))
        << r.file;
    for (const char *t : {"t1", "t2", "t3"})
      EXPECT_NE(std::string::npos, r.file.find("INSERT INTO `" + std::string(t) + "` VALUES"));

    const std::vector<statement> &log = server.log;
    const size_t lock = find(log, -1, "FLUSH TABLES WITH READ LOCK");
    ASSERT_LT(lock, log.size());
    const int holder = log[lock].conn;
    const size_t unlock = find(log, holder, "UNLOCK TABLES", lock);
    ASSERT_LT(unlock, log.size());
    // The position, read while commits are held.
    std::vector<std::string> reads = {"SHOW MASTER STATUS", "SELECT @@GLOBAL.gtid_executed"};
    if (v84) reads.push_back("SHOW BINARY LOG STATUS");
    for (const std::string &q : reads) {
      size_t at = find(log, -1, q);
      EXPECT_TRUE(lock < at && at < unlock) << q << " at " << at;
    }
    // Every reading connection's snapshot (its last one) starts under the lock; no row is read
    // before the lock is gone, and never by the connection that held it.
    std::vector<int> readers;
    for (size_t i = 0; i < log.size(); i++) {
      if (log[i].sql.rfind("SELECT * FROM ", 0) != 0) continue;
      EXPECT_GT(i, unlock) << log[i].sql;
      EXPECT_NE(holder, log[i].conn);
      bool known = false;
      for (int c : readers) known = known || c == log[i].conn;
      if (!known) readers.push_back(log[i].conn);
    }
    EXPECT_EQ(3u, readers.size());
    for (int c : readers) {
      size_t last = log.size();
      for (size_t i = 0; i < log.size(); i++)
        if (log[i].conn == c && log[i].sql == "START TRANSACTION WITH CONSISTENT SNAPSHOT")
          last = i;
      EXPECT_TRUE(lock < last && last < unlock) << "connection " << c << " at " << last;
    }
  }
}

// An account without RELOAD: the group cannot be formed, the dump is made on one connection
// without a position, and both notes name the real cause.
TEST(BinlogPositionParallel, MySqlLockRefused) {
  mysql_server server{false, true, {}};
  run_result r = parallel_dump(server);
  EXPECT_EQ("", r.script_error);
  const std::string refusal =
      "Access denied; you need (at least one of) the RELOAD privilege(s) for this operation";
  EXPECT_NE(std::string::npos, r.reply.find("\"binlog_note\":\"binlog position not recorded: " +
                                            refusal + "\",\"connections\":1,"))
      << r.reply;
  EXPECT_NE(std::string::npos,
            r.reply.find("\"connections_reason\":\"one snapshot could not be shared: the server "
                         "reports no snapshot positions to compare the connections' snapshots by "
                         "and refused the lock that starts them together (" +
                         refusal + ")\""))
      << r.reply;
  EXPECT_NE(std::string::npos, r.file.find("-- binlog position not recorded: " + refusal + "\n"));
  for (const statement &s : server.log) {
    EXPECT_NE("SHOW MASTER STATUS", s.sql);
    EXPECT_NE("UNLOCK TABLES", s.sql);  // no lock was ever held
  }
  for (const char *t : {"t1", "t2", "t3"})
    EXPECT_NE(std::string::npos, r.file.find("INSERT INTO `" + std::string(t) + "` VALUES"));
}

}  // namespace
