// A thousand start/cancel/free cycles with cancel moments drawn at random, on one to four
// sessions at once (two of them dumping over eight connections), must leave no descriptor, thread or session behind (LeakSanitizer checks
// the memory in the sanitizer build).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "api/mysqldump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

int count_entries(const char *dir) {
  DIR *d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int open_fds() {
  return count_entries("/proc/self/fd") - 1;  // less the listing's own descriptor
}

int threads() {
  return count_entries("/proc/self/task");
}

}  // namespace

TEST(FaultsCycles, ThousandStartCancelFreeCyclesLeaveNothing) {
  REQUIRE_REAL_SERVER();
  const std::string db = "faults_cycles";
  // Big enough that a cancel often lands inside the rows, small enough for a thousand runs.
  fixture_create_db(db,
                    "CREATE TABLE a (id INT PRIMARY KEY, v VARCHAR(64));"
                    "INSERT INTO a SELECT seq, REPEAT('a', 60) FROM seq_1_to_2000;"
                    "CREATE TABLE b (id INT PRIMARY KEY, v BLOB);"
                    "INSERT INTO b SELECT seq, RANDOM_BYTES(100) FROM seq_1_to_500;"
                    "CREATE VIEW c AS SELECT id FROM a WHERE id < 10;"
                    "ANALYZE TABLE a, b;");
  std::string paths[4];
  std::string configs[4];
  for (int i = 0; i < 4; ++i) {
    paths[i] = fixture_temp_path("faults_cycles_" + std::to_string(i) + ".sql");
    configs[i] = "{\"host\":\"" + srv->host + "\",\"port\":" + std::to_string(srv->port) +
                 ",\"user\":\"" + srv->user + "\",\"password\":\"" + srv->password +
                 "\",\"database\":\"" + db + "\",\"out_path\":\"" + paths[i] +
                 "\",\"rows_per_insert\":7" +
                 // Two of the sessions dump over eight connections, table a in key ranges.
                 (i >= 2 ? ",\"threads\":8,\"chunk_rows\":300}" : "}");
  }
  // Warm up once so that whatever the C library sets up lazily (resolver, locale, thread
  // stacks' cache) is in place before counting.
  int32_t warm = mdump_start(configs[0].c_str());
  ASSERT_GE(warm, 0) << mdump_last_error();
  mdump_free(warm);
  const int fds_before = open_fds();
  const int threads_before = threads();

  unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int outcomes[6] = {0, 0, 0, 0, 0, 0};
  for (int cycle = 0; cycle < 1000; ++cycle) {
    int n = 1 + static_cast<int>(rng() % 4);
    int32_t ids[4];
    for (int i = 0; i < n; ++i) {
      ids[i] = mdump_start(configs[i].c_str());
      ASSERT_EQ(i, ids[i]) << "cycle " << cycle << ": " << mdump_last_error();
    }
    for (int i = 0; i < n; ++i) {
      // Up to 8 ms: from before the login to well into the rows.
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 8000 / n));
      if (rng() % 4 != 0) mdump_cancel(ids[i]);  // else mdump_free does the cancelling
      (void)mdump_progress(ids[i]);
    }
    for (int i = 0; i < n; ++i) {
      int32_t st = mdump_status(ids[i]);
      ASSERT_GE(st, MDUMP_STARTING);
      mdump_free(ids[i]);
      ASSERT_EQ(MDUMP_IDLE, mdump_status(ids[i]));
      ASSERT_EQ(std::string("{\"ok\":false,\"error\":\"not finished\"}"), mdump_result(ids[i]));
      if (st >= 0 && st < 6) outcomes[st]++;
    }
  }
  EXPECT_EQ(fds_before, open_fds());
  EXPECT_EQ(threads_before, threads());
  printf("states seen before free: starting %d, running %d, done %d, cancelled %d, failed %d\n",
         outcomes[1], outcomes[2], outcomes[3], outcomes[4], outcomes[5]);
  for (const std::string &p : paths) unlink(p.c_str());
  fixture_drop_db(db);
}
