// Four dumps at once on the real server, each polled from its own host thread, each restoring
// to the data it was taken from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/mysqldump.h"
#include "tests/support/real_server.h"

namespace {

// Builds four source databases, starts one dump per database so that all four sessions are in use
// together, and polls each from its own watcher thread. The watchers leave their final replies in
// a shared array and count inconsistencies in an atomic, and the main thread reads both only after
// joining them. Each finished file is then loaded into a fresh database and compared with its
// source as query text.
std::string src_db(int i) {
  return "sessions_threaded_src" + std::to_string(i);
}
std::string dst_db(int i) {
  return "sessions_threaded_dst" + std::to_string(i);
}

// Returns s as a quoted JSON string, with a backslash put before each quote or backslash: a"b
// becomes "a\"b".
std::string json_text(const std::string &s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Each database differs in size and content so that crossed wires between sessions show.
void create_source(int i) {
  int rows = 3000 * (i + 1);
  real_server_sql("DROP DATABASE IF EXISTS " + src_db(i) + "; CREATE DATABASE " + src_db(i));
  // Every name holds quotes, a backslash and a newline, and tags holds both an empty string and a
  // NULL, so the restore has to keep these apart.
  real_server_sql(
      "CREATE TABLE items (id INT PRIMARY KEY, name VARCHAR(100), price DECIMAL(10,2), "
      "raw VARBINARY(16), at DATETIME(3), f FLOAT);"
      "INSERT INTO items SELECT seq, CONCAT('item ', seq, ' of db " +
          std::to_string(i) +
          " ''q'' \\\\ \\n'), seq / 7, UNHEX(HEX(seq)), "
          "'2020-01-01 00:00:00' + INTERVAL seq SECOND, seq / 3 FROM seq_1_to_" +
          std::to_string(rows) +
          ";"
          "CREATE TABLE tags (k VARCHAR(20) PRIMARY KEY, v TEXT);"
          "INSERT INTO tags VALUES ('db', '" +
          std::to_string(i) + "'), ('empty', ''), ('null', NULL);",
      src_db(i));
}

// Ordering by primary key makes the text independent of the order in which the server would return
// the rows.
std::string contents(const std::string &db) {
  return real_server_sql("SELECT * FROM items ORDER BY id", db) + "--\n" +
         real_server_sql("SELECT * FROM tags ORDER BY k", db);
}

// Skips the key, its two quotes and the colon, so "rows" starts reading 7 characters on. The
// closing quote in the pattern keeps "rows" from matching "rows_written". A missing key gives -1.
int64_t number(const std::string &reply, const std::string &key) {
  size_t at = reply.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::stoll(reply.substr(at + key.size() + 3));
}

TEST(SessionsThreaded, FourDumpsAtOnceEachRestoreToTheirData) {
  REQUIRE_REAL_SERVER();
  for (int i = 0; i < 4; i++) create_source(i);
  char dir[] = "/tmp/sessions_threaded_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);

  std::string paths[4];
  for (int i = 0; i < 4; i++) {
    paths[i] = std::string(dir) + "/dump" + std::to_string(i) + ".sql";
    std::string doc =
        "{\"host\":" + json_text(srv->host) + ",\"port\":" + std::to_string(srv->port) +
        ",\"user\":" + json_text(srv->user) + ",\"password\":" + json_text(srv->password) +
        ",\"database\":" + json_text(src_db(i)) + ",\"out_path\":" + json_text(paths[i]) +
        ",\"rows_per_insert\":" + std::to_string(50 + i * 100) + "}";
    // Slots are handed out from the lowest, so dump i must get id i; the watchers below use i as
    // the session id.
    ASSERT_EQ(mdump_start(doc.c_str()), i) << mdump_last_error();
  }

  // Every session is watched by a thread of its own; calls on different slots are
  // independent, so none of them may disturb another's replies.
  std::string results[4];
  std::atomic<int> regressions{0};
  std::vector<std::thread> watchers;
  for (int i = 0; i < 4; i++) {
    watchers.emplace_back([i, &results, &regressions] {
      int64_t last_rows = 0;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      int32_t state;
      while ((state = mdump_status(i)) == MDUMP_STARTING || state == MDUMP_RUNNING) {
        std::string p = mdump_progress(i);
        int64_t rows = number(p, "rows_written");
        // A reply without the key reads as -1 and is counted here too.
        if (rows < last_rows) regressions++;
        last_rows = rows;
        // The result is read before the status: a dump that finishes between the two calls then
        // shows DONE, whereas the opposite order could count a false regression.
        if (std::string(mdump_result(i)).find("\"ok\":true") != std::string::npos &&
            mdump_status(i) != MDUMP_DONE)
          regressions++;
        if (std::chrono::steady_clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      results[i] = mdump_result(i);
    });
  }
  for (auto &t : watchers) t.join();
  EXPECT_EQ(regressions.load(), 0);

  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(mdump_status(i), MDUMP_DONE) << results[i];
    EXPECT_EQ(results[i].rfind("{\"ok\":true,\"out_path\":\"" + paths[i] + "\",\"tables\":2,", 0),
              0u)
        << results[i];
    // The 3 are the rows of tags, so database 2 must report 9003.
    EXPECT_EQ(number(results[i], "rows"), 3000 * (i + 1) + 3) << results[i];
    mdump_free(i);
    EXPECT_EQ(mdump_status(i), MDUMP_IDLE);
  }
  for (int i = 0; i < 4; i++) {
    real_server_sql("DROP DATABASE IF EXISTS " + dst_db(i) + "; CREATE DATABASE " + dst_db(i));
    std::string out;
    ASSERT_EQ(real_server_client(dst_db(i), paths[i], &out), 0) << out;
    EXPECT_EQ(contents(dst_db(i)), contents(src_db(i))) << "database " << i;
    real_server_sql("DROP DATABASE " + dst_db(i) + "; DROP DATABASE " + src_db(i));
    std::remove(paths[i].c_str());
  }
  rmdir(dir);
}

}  // namespace
