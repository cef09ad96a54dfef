// The binary-log position of a dump from a server without MariaDB's binlog_snapshot_* values,
// through the scripted fake server answering as MySQL 8.0 and 8.4 do (no such server package
// is available here): the snapshot started again under FLUSH TABLES WITH READ LOCK, the
// position from SHOW MASTER STATUS or, where that is gone, SHOW BINARY LOG STATUS, the GTID
// set from @@GLOBAL.gtid_executed, and the lock released before the tables are read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/mysqldump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"
#include "tests/support/session_wait.h"

namespace {

const char kGtid[] = "3e11fa47-71ca-11e1-9e33-c80aa9429562:1-5";

void result(fake_server &fs, const std::vector<std::string> &cols,
            const std::vector<std::vector<fake_cell>> &rows) {
  fs.expect();
  fs.send(fake_lenenc(cols.size()));
  for (const std::string &c : cols) fs.send(fake_coldef(c));
  fs.send(fake_eof());
  for (const auto &r : rows) fs.send(fake_row(r));
  fs.send(fake_eof());
}

void ok(fake_server &fs) {
  fs.expect();
  fs.send(fake_ok());
}

// The statement texts the dump sent, login packet and COM_QUIT left out.
std::vector<std::string> queries_of(const fake_server &fs) {
  std::vector<std::string> q;
  for (size_t i = 1; i < fs.received().size(); i++) {
    const std::string &p = fs.received(i);
    if (!p.empty() && p[0] == 0x03) q.push_back(p.substr(1));
  }
  return q;
}

enum class server { mysql80, mysql84, refuses_lock, no_binary_log };

// A MySQL server up to the table's definition: the session statements, no snapshot values,
// its binary log, and the lock as this kind of server answers it.
void script(fake_server &fs, server kind) {
  fake_greeting_opts g;
  g.version = kind == server::mysql84 ? "8.4.3" : "8.0.36";
  fs.send(fake_greeting(g));
  fs.expect();
  fs.send(fake_ok());
  for (int i = 0; i < 5; i++) ok(fs);  // names, zone, sql_mode, isolation, snapshot
  result(fs, {"Variable_name", "Value"}, {});
  result(fs, {"@@GLOBAL.log_bin"}, {{kind == server::no_binary_log ? "0" : "1"}});
  if (kind == server::refuses_lock) {
    fs.expect();
    fs.send(fake_err(1227, "42000",
                     "Access denied; you need (at least one of) the RELOAD privilege(s) for "
                     "this operation"));
  } else if (kind != server::no_binary_log) {
    ok(fs);  // FLUSH TABLES WITH READ LOCK
    ok(fs);  // START TRANSACTION WITH CONSISTENT SNAPSHOT
    if (kind == server::mysql84) {
      fs.expect();
      fs.send(fake_err(1064, "42000",
                       "You have an error in your SQL syntax; check the manual that corresponds "
                       "to your MySQL server version for the right syntax to use near 'MASTER "
                       "STATUS' at line 1"));
    }
    result(fs, {"File", "Position", "Binlog_Do_DB", "Binlog_Ignore_DB", "Executed_Gtid_Set"},
           {{"binlog.000007", "1234", "", "", kGtid}});
    result(fs, {"@@GLOBAL.gtid_executed"}, {{kGtid}});
    ok(fs);  // UNLOCK TABLES
  }
  result(fs, {"TABLE_TYPE", "ENGINE"}, {{"BASE TABLE", "InnoDB"}});
  result(fs, {"Table", "Create Table"}, {{"t", "CREATE TABLE `t` (a int)"}});
}

TEST(BinlogPositionFake, ServersWithoutSnapshotValues) {
  const std::string header_tail = "-- Database: d\n";
  struct {
    server kind;
    std::vector<std::string> lock_queries;  // between the log_bin question and the tables
    std::string header;                     // after the database line
    std::string reply_part;
  } cases[] = {
      {server::mysql80,
       {"FLUSH TABLES WITH READ LOCK", "START TRANSACTION WITH CONSISTENT SNAPSHOT",
        "SHOW MASTER STATUS", "SELECT @@GLOBAL.gtid_executed", "UNLOCK TABLES"},
       "-- Binlog file: binlog.000007\n-- Binlog position: 1234\n-- GTID position: " +
           std::string(kGtid) + "\n",
       ",\"binlog_file\":\"binlog.000007\",\"binlog_pos\":1234,\"gtid\":\"" + std::string(kGtid) +
           "\","},
      {server::mysql84,
       {"FLUSH TABLES WITH READ LOCK", "START TRANSACTION WITH CONSISTENT SNAPSHOT",
        "SHOW MASTER STATUS", "SHOW BINARY LOG STATUS", "SELECT @@GLOBAL.gtid_executed",
        "UNLOCK TABLES"},
       "-- Binlog file: binlog.000007\n-- Binlog position: 1234\n-- GTID position: " +
           std::string(kGtid) + "\n",
       ",\"binlog_file\":\"binlog.000007\",\"binlog_pos\":1234,\"gtid\":\"" + std::string(kGtid) +
           "\","},
      {server::refuses_lock,
       {"FLUSH TABLES WITH READ LOCK"},
       "-- binlog position not recorded: Access denied; you need (at least one of) the RELOAD "
       "privilege(s) for this operation\n",
       ",\"binlog_note\":\"binlog position not recorded: Access denied; you need (at least one "
       "of) the RELOAD privilege(s) for this operation\","},
      {server::no_binary_log, {}, "", ",\"views\":0,\"connections\":1,"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    fake_server fs;
    script(fs, k.kind);
    fs.start();
    std::string out = fixture_temp_path("binlog_position_fake.sql");
    std::string config = "{\"port\":" + std::to_string(fs.port()) +
                         ",\"user\":\"u\",\"password\":\"p\",\"database\":\"d\",\"out_path\":\"" +
                         out +
                         "\",\"tables\":[\"t\"],\"include_data\":false,\"include_triggers\":false}";
    int32_t id = mdump_start(config.c_str());
    ASSERT_GE(id, 0) << mdump_last_error();
    EXPECT_EQ(MDUMP_DONE, wait_final(id));
    std::string reply = mdump_result(id);
    mdump_free(id);
    fs.join();
    EXPECT_EQ("", fs.script_error());
    EXPECT_NE(std::string::npos, reply.find(k.reply_part)) << reply;
    std::string file = fixture_read_file(out);
    size_t at = file.find(header_tail);
    ASSERT_NE(std::string::npos, at) << file;
    EXPECT_EQ(0u, file.compare(at + header_tail.size(), k.header.size(), k.header)) << file;
    EXPECT_NE(std::string::npos, file.find("CREATE TABLE `t` (a int);")) << file;
    // The lock is taken after the log_bin question and released before the table is read.
    std::vector<std::string> q = queries_of(fs);
    ASSERT_GE(q.size(), 7u + k.lock_queries.size() + 2);
    EXPECT_EQ("SELECT @@GLOBAL.log_bin", q[6]);
    for (size_t i = 0; i < k.lock_queries.size(); i++) EXPECT_EQ(k.lock_queries[i], q[7 + i]);
    EXPECT_EQ(0u, q[7 + k.lock_queries.size()].rfind("SELECT TABLE_TYPE,ENGINE", 0));
    std::remove(out.c_str());
  }
}

}  // namespace
