// Outcomes of whole dumps on a session slot: empty and large databases, failures before and
// after the file is opened, write failures, and cancels at each of the worker's cancel points.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "dump/dump_worker.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

const char kFooter[] =
    "/*M!100201 SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS */;\n"
    "SET FOREIGN_KEY_CHECKS=1;\nSET SQL_MODE=@OLD_SQL_MODE;\nSET TIME_ZONE=@OLD_TIME_ZONE;\n";

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

bool starts_with(const std::string &s, const std::string &prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &s, const std::string &suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The header as far as the first table block, taken from a file that begins with it.
std::string header_of(const std::string &file) {
  const std::string last = "CHECK_CONSTRAINT_CHECKS=0 */;\n\n";
  size_t end = file.find(last);
  return end == std::string::npos ? "" : file.substr(0, end + last.size());
}

void write_file(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

bool exists(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (f) fclose(f);
  return f != nullptr;
}

TEST(DumpWorker, EmptyDatabaseGivesHeaderAndFooter) {
  REQUIRE_REAL_SERVER();
  fixture_create_db(fixture_db("worker_empty"), "");
  std::string path = fixture_temp_path("empty");
  dump_context *s = fixture_session(fixture_db("worker_empty"), path);
  EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  std::string file = fixture_read_file(path);
  EXPECT_TRUE(starts_with(file, "-- halvorne-mysqldump 1.0.0\n-- Server: "));
  EXPECT_EQ(file.substr(header_of(file).size()), kFooter);
  EXPECT_EQ(s->tables_total, 0);
  EXPECT_EQ(s->tables_done, 0);
  EXPECT_EQ(s->rows_written, 0);
  EXPECT_EQ(s->bytes_written, static_cast<int64_t>(file.size()));
  EXPECT_STREQ(s->error, "");
  EXPECT_STREQ(s->current_table, "");
  fixture_session_free(s);
  fixture_drop_db(fixture_db("worker_empty"));
  std::remove(path.c_str());
}

// More tables than a configuration list can hold: the server's list is taken whole.
TEST(DumpWorker, SixHundredTablesAreAllDumped) {
  REQUIRE_REAL_SERVER();
  std::string sql;
  for (int i = 0; i < 600; i++) {
    sql += "CREATE TABLE t" + std::to_string(i) + " (a INT) ENGINE=MyISAM;\nINSERT INTO t" +
           std::to_string(i) + " VALUES (" + std::to_string(i) + ");\n";
  }
  fixture_create_db(fixture_db("worker_600"), sql);
  std::string path = fixture_temp_path("600");
  dump_context *s = fixture_session(fixture_db("worker_600"), path);
  EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  std::string file = fixture_read_file(path);
  EXPECT_EQ(s->tables_total, 600);
  EXPECT_EQ(s->tables_done, 600);
  EXPECT_EQ(s->rows_written, 600);
  EXPECT_EQ(count_of(file, "CREATE TABLE `t"), 600u);
  for (int i : {0, 511, 512, 599})
    EXPECT_NE(file.find("INSERT INTO `t" + std::to_string(i) + "` VALUES\n(" + std::to_string(i) +
                        ");\n"),
              std::string::npos)
        << i;
  EXPECT_TRUE(ends_with(file, kFooter));
  fixture_session_free(s);
  fixture_drop_db(fixture_db("worker_600"));
  std::remove(path.c_str());
}

// Failures before the file is opened leave an existing file as it was; failures after it
// keep what was written, add no footer and end with the text that names the failure.
TEST(DumpWorker, FailuresAndWhatTheyLeaveOnDisk) {
  REQUIRE_REAL_SERVER();
  fixture_create_db(fixture_db("worker_fail"),
                    "CREATE TABLE a (x INT);\nINSERT INTO a VALUES (1),(2);\n");
  std::string path = fixture_temp_path("fail");

  {  // a listed table that does not exist: the server's own text
    dump_context *s = fixture_session(fixture_db("worker_fail"), path);
    fixture_add_table(s, "a");
    fixture_add_table(s, "nosuch");
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    EXPECT_NE(std::string(s->error).find("doesn't exist"), std::string::npos) << s->error;
    EXPECT_NE(std::string(s->error).find("nosuch"), std::string::npos) << s->error;
    EXPECT_EQ(s->tables_total, 2);
    EXPECT_EQ(s->tables_done, 1);
    EXPECT_EQ(s->rows_written, 2);
    std::string file = fixture_read_file(path);
    EXPECT_TRUE(ends_with(
        file, "INSERT INTO `a` VALUES\n(1),\n(2);\n\n" + fixture_incomplete_ending(s->error)))
        << file;
    EXPECT_EQ(file.find("FOREIGN_KEY_CHECKS=1"), std::string::npos);
    fixture_session_free(s);
  }
  {  // wrong password: the server's refusal, the existing file untouched
    write_file(path, "old contents");
    dump_context *s = fixture_session(fixture_db("worker_fail"), path);
    strcpy(s->config.password, "wrong");
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    EXPECT_NE(std::string(s->error).find("Access denied"), std::string::npos) << s->error;
    EXPECT_EQ(s->config.password[0], 0);
    EXPECT_EQ(fixture_read_file(path), "old contents");
    EXPECT_EQ(s->tables_total, 0);
    fixture_session_free(s);
  }
  {  // a folder that does not exist
    std::string missing = "/tmp/mdump-no-such-folder-" + std::to_string(getpid()) + "/out.sql";
    dump_context *s = fixture_session(fixture_db("worker_fail"), missing);
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    EXPECT_EQ(std::string(s->error),
              "cannot open output file " + missing + ": " + std::string(strerror(ENOENT)) +
                  " (the folder " + missing.substr(0, missing.rfind('/')) + " does not exist)");
    EXPECT_FALSE(exists(missing));
    EXPECT_EQ(s->tables_total, 1);
    EXPECT_EQ(s->tables_done, 0);
    EXPECT_EQ(s->bytes_written, 0);
    fixture_session_free(s);
  }
  {  // a compressor that refuses its settings (a level zlib does not have, which the
     // configuration reader would have clamped): its own text, and the existing file untouched
    write_file(path, "old contents");
    dump_context *s = fixture_session(fixture_db("worker_fail"), path);
    s->config.output = output_options{OUTPUT_COMPRESS_GZIP, 42, 0, 0};
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    EXPECT_STREQ(s->error, "compression failed: gzip: stream error");
    EXPECT_EQ(fixture_read_file(path), "old contents");
    fixture_session_free(s);
  }
  fixture_drop_db(fixture_db("worker_fail"));
  std::remove(path.c_str());
}

// /dev/full refuses every write: a small dump fails at the final flush, a large one at the
// flush that its rows force. Neither reports done.
TEST(DumpWorker, FullDiskIsAFailure) {
  REQUIRE_REAL_SERVER();
  fixture_create_db(fixture_db("worker_full"),
                    "CREATE TABLE small (x INT);\nINSERT INTO small VALUES (1);\n"
                    "CREATE TABLE big (x LONGBLOB);\n"
                    "INSERT INTO big VALUES (REPEAT('a', 1500000)), (REPEAT('b', 1500000));\n");
  struct {
    const char *table;
    std::string error;  // the fixed start; the system's reason follows
  } cases[] = {{"small", "final flush failed"}, {"big", "write failed (disk full?)"}};
  for (const auto &c : cases) {
    dump_context *s = fixture_session(fixture_db("worker_full"), "/dev/full");
    fixture_add_table(s, c.table);
    EXPECT_EQ(fixture_run(s), DUMP_FAILED) << c.table;
    EXPECT_EQ(std::string(s->error), c.error + (": " + std::string(strerror(ENOSPC))));
    EXPECT_EQ(s->bytes_written, 0);
    fixture_session_free(s);
  }
  fixture_drop_db(fixture_db("worker_full"));
}

// A cancel raised before the worker starts: with a listed table the session statements fail
// unnoticed, the header is written and the check before the first table stops the dump; with
// the table list to fetch, fetching it fails and the file is not touched.
// A cancel raised before the worker starts ends its login: the dump fails with "cancelled"
// and the file is not touched, with or without a table list.
TEST(DumpWorker, CancelBeforeTheFirstTable) {
  REQUIRE_REAL_SERVER();
  fixture_create_db(fixture_db("worker_cancel0"),
                    "CREATE TABLE a (x INT);\nINSERT INTO a VALUES (1);\n");
  std::string path = fixture_temp_path("cancel0");
  for (bool listed : {true, false}) {
    write_file(path, "old contents");
    dump_context *s = fixture_session(fixture_db("worker_cancel0"), path);
    if (listed) fixture_add_table(s, "a");
    s->cancel = 1;
    EXPECT_EQ(fixture_run(s), DUMP_FAILED);
    EXPECT_STREQ(s->error, "cancelled");
    EXPECT_EQ(fixture_read_file(path), "old contents");
    EXPECT_EQ(s->tables_done, 0);
    EXPECT_EQ(s->rows_written, 0);
    fixture_session_free(s);
  }
  fixture_drop_db(fixture_db("worker_cancel0"));
  std::remove(path.c_str());
}

// Runs the dump on its own thread and raises the cancel flag once ready(s) holds.
template <typename Ready>
int32_t run_and_cancel(dump_context *s, Ready ready) {
  std::thread worker([s] { dump_run(s); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready(s) && session_state(s) < DUMP_DONE && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  session_request_cancel(s);
  worker.join();
  return session_state(s);
}

// A cancel while tables or rows stream: whichever check sees it first, the dump stops as
// cancelled, the file is a prefix of the complete dump that ends at a row or table
// boundary followed by the ending that names the cancel, has no footer, and the counters match
// what it holds.
TEST(DumpWorker, CancelBetweenTablesAndInsideRows) {
  REQUIRE_REAL_SERVER();
  std::string sql =
      "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(40));\n"
      "INSERT INTO big SELECT seq, CONCAT('value ', seq) FROM seq_1_to_300000;\n";
  for (int i = 0; i < 40; i++) sql += "CREATE TABLE t" + std::to_string(i) + " (a INT);\n";
  fixture_create_db(fixture_db("worker_cancel"), sql);
  std::string full_path = fixture_temp_path("cancel-full"), path = fixture_temp_path("cancel");

  dump_context *full = fixture_session(fixture_db("worker_cancel"), full_path);
  for (int i = 0; i < 40; i++) fixture_add_table(full, "t" + std::to_string(i));
  fixture_add_table(full, "big");
  ASSERT_EQ(fixture_run(full), DUMP_DONE) << full->error;
  const std::string complete = fixture_read_file(full_path);
  fixture_session_free(full);

  struct {
    const char *what;
    bool (*ready)(dump_context *);
  } cases[] = {
      {"between tables", [](dump_context *s) { return counter_load(&s->tables_done) >= 3; }},
      {"inside rows", [](dump_context *s) { return counter_load(&s->rows_written) >= 5000; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    dump_context *s = fixture_session(fixture_db("worker_cancel"), path);
    for (int i = 0; i < 40; i++) fixture_add_table(s, "t" + std::to_string(i));
    fixture_add_table(s, "big");
    int32_t state = run_and_cancel(s, c.ready);
    if (state == DUMP_FAILED)
      EXPECT_STREQ(s->error, "cancelled");  // the connection's own read saw the flag
    else
      EXPECT_EQ(state, DUMP_CANCELLED);
    std::string written = fixture_read_file(path);
    std::string ending = fixture_incomplete_ending("cancelled");
    ASSERT_TRUE(ends_with(written, ending)) << written.substr(written.size() - 200);
    std::string file = written.substr(0, written.size() - ending.size());
    ASSERT_LT(file.size(), complete.size());
    EXPECT_EQ(complete.compare(0, file.size(), file), 0) << "not a prefix of the complete dump";
    EXPECT_EQ(file.find("FOREIGN_KEY_CHECKS=1"), std::string::npos);
    EXPECT_TRUE(ends_with(file, ")") || ends_with(file, ";\n\n") || ends_with(file, ";\n"))
        << file.substr(file.size() - 40);
    // Tables before the one being dumped are complete.
    int done = s->tables_done;
    std::string next =
        done < 40 ? "CREATE TABLE `t" + std::to_string(done) + "`" : "CREATE TABLE `big`";
    size_t boundary = complete.find(next);
    EXPECT_GE(file.size(), boundary);
    EXPECT_EQ(s->rows_written, static_cast<int64_t>(count_of(file, "\n(")));
    EXPECT_EQ(s->bytes_written, static_cast<int64_t>(written.size()));
    fixture_session_free(s);
  }
  fixture_drop_db(fixture_db("worker_cancel"));
  std::remove(path.c_str());
  std::remove(full_path.c_str());
}

}  // namespace
