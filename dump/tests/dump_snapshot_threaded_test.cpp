// Several databases in one snapshot: while transactions that each touch four databases commit
// one after the other, a dump of the four (one file, or a file each; one connection or four)
// restores every database at the same moment, with one binary-log position for all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "client/mysql_client.h"
#include "client/wire.h"
#include "dump/dump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Commits transactions that each add one row to t of every database, until stopped.
class writer {
 public:
  writer(const real_server *srv, const std::vector<std::string> &dbs) : dbs_(dbs) {
    // TLS when the server offers it: the second server takes no other login.
    my_connect_options opts;
    opts.tls.mode = tls_mode::preferred;
    EXPECT_EQ(my_connect_opts(&conn_, srv->host.c_str(), srv->port, srv->user.c_str(),
                              srv->password.c_str(), nullptr, &opts),
              0)
        << conn_.err_msg;
    thread_ = std::thread([this] { run(); });
  }
  ~writer() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    my_close(&conn_);
  }
  int64_t commits() const { return commits_.load(); }

 private:
  void run() {
    while (!stop_) {
      bool ok = my_query(&conn_, "START TRANSACTION") == 0;
      for (const std::string &db : dbs_)
        ok = ok &&
             my_query(&conn_, ("INSERT INTO " + sql_ident(db) + ".t (v) VALUES (1)").c_str()) == 0;
      ok = ok && my_query(&conn_, "COMMIT") == 0;
      EXPECT_TRUE(ok) << conn_.err_msg;
      if (!ok) return;
      commits_++;
    }
  }
  std::vector<std::string> dbs_;
  my_conn conn_{};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> commits_{0};
  std::thread thread_;
};

// Holds each read of rows back until the writer has committed again, so that commits fall
// between the reads of the databases' tables.
struct pacing {
  const writer *w;
};

void wait_for_commits(void *arg, my_conn *, const char *) {
  const writer *w = static_cast<pacing *>(arg)->w;
  int64_t seen = w->commits();
  for (int i = 0; i < 200 && w->commits() < seen + 3; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct shape {
  const char *what;
  int32_t threads;
  bool folder;
};

// The source is the second server (it keeps a binary log); the restores go to the first.
TEST(DumpSnapshot, FourDatabasesAtOneMoment) {
  REQUIRE_REAL_SERVER();
  REQUIRE_SECOND_SERVER();
  std::vector<std::string> dbs;
  for (const char *n : {"snap_a", "snap_b", "snap_c", "snap_d"}) dbs.push_back(fixture_db(n));
  const real_server *before = real_server_select(srv2);
  for (const std::string &db : dbs)
    fixture_create_db(db,
                      "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, v INT) ENGINE=InnoDB;"
                      "INSERT INTO t (v) SELECT seq FROM seq_1_to_3000;");
  real_server_select(before);
  const shape shapes[] = {
      {"one file, one connection", 1, false},
      {"one file, four connections", 4, false},
      {"a file each, four connections", 4, true},
  };
  for (const shape &sh : shapes) {
    SCOPED_TRACE(sh.what);
    writer w(srv2, dbs);
    while (w.commits() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string path = fixture_temp_path(sh.folder ? "snap-dir" : "snap.sql");
    std::remove(path.c_str());
    dump_context *s = fixture_session("", sh.folder ? "" : path);
    s->config.port = srv2->port;
    s->config.threads = sh.threads;
    s->config.chunk_rows = 500;  // several connections read each table in ranges
    if (sh.folder) snprintf(s->config.out_dir, sizeof s->config.out_dir, "%s", path.c_str());
    for (const std::string &db : dbs) text_list_add(&s->config.databases, db.data(), db.size());
    pacing p{&w};
    s->before_rows = wait_for_commits;
    s->before_rows_arg = &p;
    int64_t commits_before = w.commits();
    ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
    int64_t commits_during = w.commits() - commits_before;
    w.stop();
    EXPECT_GT(commits_during, 8) << "the transactions did not run during the dump";
    EXPECT_EQ(s->tables_total, 4);
    EXPECT_EQ(s->connections, sh.threads);
    ASSERT_EQ(s->snapshot.known, 1);

    // Restored on the first server: each database holds the same rows.
    std::vector<std::string> counts;
    for (const std::string &db : dbs) real_server_sql("DROP DATABASE IF EXISTS " + sql_ident(db));
    for (const std::string &db : dbs) {
      std::string file = sh.folder ? path + "/" + db + ".sql" : path;
      std::string out;
      if (sh.folder) {
        EXPECT_EQ(fixture_restore(file, db, "", &out), 0) << out;
        // A file each, each with the header of its own database and the one position.
        std::string text = fixture_read_file(file);
        EXPECT_NE(text.find("\n-- Database: " + db + "\n"), std::string::npos);
        EXPECT_NE(text.find("-- Binlog position: " + std::to_string(s->snapshot.pos) + "\n"),
                  std::string::npos);
      } else if (db == dbs[0]) {
        EXPECT_EQ(real_server_client("", file, &out), 0) << out;
      }
      counts.push_back(real_server_sql("SELECT COUNT(*), SUM(v) FROM t", db));
    }
    for (size_t i = 1; i < counts.size(); i++) EXPECT_EQ(counts[i], counts[0]) << dbs[i];
    if (!sh.folder) {
      // One file: one header with one position, then a block for each database that creates
      // and selects it.
      std::string text = fixture_read_file(path);
      EXPECT_NE(text.find("\n-- Databases: " + dbs[0] + ", " + dbs[1] + ", " + dbs[2] + ", " +
                          dbs[3] + "\n"),
                std::string::npos);
      size_t positions = 0, blocks = 0;
      for (const std::string &line : lines(text)) {
        positions += line.rfind("-- Binlog position: ", 0) == 0;
        blocks += line.rfind("CREATE DATABASE IF NOT EXISTS ", 0) == 0;
      }
      EXPECT_EQ(positions, 1u);
      EXPECT_EQ(blocks, 4u);
      for (const std::string &db : dbs) {
        std::string cs = real_server_sql(
            "SELECT CONCAT(DEFAULT_CHARACTER_SET_NAME,' COLLATE ',DEFAULT_COLLATION_NAME) FROM "
            "information_schema.SCHEMATA WHERE SCHEMA_NAME=" +
            sql_string(db));
        cs.pop_back();
        EXPECT_NE(
            text.find("-- Database: " + db + "\nCREATE DATABASE IF NOT EXISTS " + sql_ident(db) +
                      " CHARACTER SET " + cs + ";\nUSE " + sql_ident(db) + ";\n\n"),
            std::string::npos)
            << db;
      }
    }
    fixture_session_free(s);
    if (sh.folder) {
      for (const std::string &db : dbs) std::remove((path + "/" + db + ".sql").c_str());
      rmdir(path.c_str());
    } else {
      std::remove(path.c_str());
    }
  }
  for (const std::string &db : dbs) real_server_sql("DROP DATABASE IF EXISTS " + sql_ident(db));
  real_server_select(srv2);
  for (const std::string &db : dbs) fixture_drop_db(db);
  real_server_select(before);
}

}  // namespace
