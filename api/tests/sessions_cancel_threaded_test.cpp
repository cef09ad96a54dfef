// Cancelling and freeing a dump whose server has stopped sending in the middle of the rows:
// the worker waits inside a receive that never completes by itself, and must still end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/mysqldump.h"
#include "tests/support/fake_server.h"

namespace {

void result_set(fake_server &fs, const std::vector<std::string> &cols,
                const std::vector<std::vector<fake_cell>> &rows) {
  fs.send(fake_lenenc(cols.size()));
  for (const std::string &c : cols) fs.send(fake_coldef(c));
  fs.send(fake_eof());
  for (const auto &r : rows) fs.send(fake_row(r));
  fs.send(fake_eof());
}

// A server that logs in, answers the worker's set-up, the listing of t's triggers and the
// look-ups of table t, sends the
// first three rows of t and then goes silent without closing.
void script_stall_in_rows(fake_server &fs) {
  fs.send(fake_greeting());
  fs.expect();  // handshake response
  fs.send(fake_ok());
  fake_dump_snapshot(fs);
  fs.expect();  // the triggers of t
  result_set(fs, {"TRIGGER_NAME", "EVENT_OBJECT_TABLE"}, {});
  fs.expect();  // is t a table or a view?
  result_set(fs, {"TABLE_TYPE", "ENGINE"}, {{"BASE TABLE", "InnoDB"}});
  fs.expect();  // SHOW CREATE TABLE
  result_set(fs, {"Table", "Create Table"}, {{"t", "CREATE TABLE `t` (\n  `x` int\n)"}});
  fs.expect();  // the columns
  result_set(fs, {"COLUMN_NAME", "EXTRA", "DATA_TYPE"}, {{"x", "", "int"}});
  fs.expect();  // SELECT
  fs.send(fake_lenenc(1));
  fs.send(fake_coldef("x", 3));
  fs.send(fake_eof());
  for (const char *v : {"1", "2", "3"}) fs.send(fake_row({v}));
  fs.stall(-1);
}

std::string doc(int port) {
  return "{\"port\":" + std::to_string(port) +
         ",\"user\":\"u\",\"database\":\"d\",\"tables\":[\"t\"],\"out_path\":\"/tmp/"
         "sessions_cancel_threaded_test_" +
         std::to_string(port) + ".sql\"}";
}

int64_t rows_written(int32_t id) {
  std::string p = mdump_progress(id);
  size_t at = p.find("\"rows_written\":");
  return at == std::string::npos ? -1 : std::stoll(p.substr(at + 15));
}

// Polls until cond holds; false after 15 seconds.
template <typename Cond>
bool wait_for(Cond cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool is_final(int32_t state) {
  return state == MDUMP_DONE || state == MDUMP_CANCELLED || state == MDUMP_FAILED;
}

TEST(SessionsCancel, CancelEndsADumpWhoseServerStoppedInTheRows) {
  fake_server fs;
  script_stall_in_rows(fs);
  fs.start();
  int32_t id = mdump_start(doc(fs.port()).c_str());
  ASSERT_EQ(id, 0) << mdump_last_error();
  ASSERT_TRUE(wait_for([&] { return rows_written(id) == 3; })) << mdump_progress(id);
  EXPECT_EQ(mdump_status(id), MDUMP_RUNNING);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the silence
  EXPECT_EQ(mdump_status(id), MDUMP_RUNNING);

  mdump_cancel(id);
  ASSERT_TRUE(wait_for([&] { return is_final(mdump_status(id)); })) << mdump_progress(id);
  // The flag was seen inside the receive, so the dump failed with the cancel's text.
  EXPECT_EQ(mdump_status(id), MDUMP_FAILED);
  EXPECT_STREQ(mdump_result(id), "{\"ok\":false,\"error\":\"cancelled\"}");
  mdump_free(id);
  EXPECT_EQ(mdump_status(id), MDUMP_IDLE);
  EXPECT_EQ(fs.script_error(), "");
}

TEST(SessionsCancel, FreeAloneEndsADumpWhoseServerStoppedInTheRows) {
  fake_server fs;
  script_stall_in_rows(fs);
  fs.start();
  int32_t id = mdump_start(doc(fs.port()).c_str());
  ASSERT_EQ(id, 0) << mdump_last_error();
  ASSERT_TRUE(wait_for([&] { return rows_written(id) == 3; })) << mdump_progress(id);
  mdump_free(id);  // raises the cancel flag and joins the worker
  EXPECT_EQ(mdump_status(id), MDUMP_IDLE);
  EXPECT_STREQ(mdump_result(id), "{\"ok\":false,\"error\":\"not finished\"}");
}

}  // namespace
