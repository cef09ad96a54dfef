// worker_fail, now_ms and the current-table setter on one thread.
#include "dump/dump_context.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <string>

#include "client/clock.h"

namespace {

TEST(Session, WorkerFailCutsTheTextAt511AndSetsFailed) {
  auto s = std::make_unique<dump_context>();
  session_set_state(s.get(), DUMP_RUNNING);
  std::string text(600, 'e');
  // Index 510 holds the last character kept, so a cut one character short would lose the 'L' and
  // fail the comparison below.
  text[510] = 'L';
  worker_fail(s.get(), text.c_str());
  EXPECT_EQ(session_state(s.get()), DUMP_FAILED);
  EXPECT_EQ(strlen(s->error), 511u);
  EXPECT_EQ(std::string(s->error), text.substr(0, 511));

  // A second failure replaces the first text, and its terminator has to hide the 511 characters
  // already there.
  worker_fail(s.get(), "cancelled");
  EXPECT_STREQ(s->error, "cancelled");
}

TEST(Session, NowMsFollowsTheMonotonicClock) {
  auto ms = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening before the multiplication keeps it in 64 bits; the division drops part
    // milliseconds, so 2 s and 1999999 ns give 2001.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  int64_t before = ms();
  int64_t got = now_ms();
  int64_t after = ms();
  EXPECT_LE(before, got);
  EXPECT_LE(got, after);
}

TEST(Session, TableNameIsReplacedWholeAndCutAt255) {
  auto s = std::make_unique<dump_context>();
  char name[DUMP_NAME_SIZE];
  std::string long_name(300, 't');
  session_set_table(s.get(), long_name.c_str());
  session_read_table(s.get(), name);
  EXPECT_EQ(std::string(name), long_name.substr(0, 255));
  EXPECT_EQ(s->current_table[DUMP_NAME_SIZE - 1], 0);

  // A shorter name leaves nothing of the longer one behind.
  session_set_table(s.get(), "t1");
  session_read_table(s.get(), name);
  EXPECT_STREQ(name, "t1");
  // "t1" and its terminator fill indexes 0 to 2. Here and at 200 the long name had left a 't',
  // which the string comparison cannot see.
  EXPECT_EQ(s->current_table[3], 0);
  EXPECT_EQ(s->current_table[200], 0);

  session_set_table(s.get(), "");
  session_read_table(s.get(), name);
  EXPECT_STREQ(name, "");
}

TEST(Session, CountersAndCancel) {
  // The sums below rely on make_unique value-initializing the context, as no counter is set before
  // its first add.
  auto s = std::make_unique<dump_context>();
  counter_add(&s->rows_written, 5);
  // 2^40 does not fit in 32 bits, so a narrower counter would lose it.
  counter_add(&s->rows_written, int64_t{1} << 40);
  counter_store(&s->tables_total, 7);
  counter_add(&s->tables_done, 1);
  EXPECT_EQ(counter_load(&s->rows_written), (int64_t{1} << 40) + 5);
  EXPECT_EQ(counter_load(&s->tables_total), 7);
  EXPECT_EQ(counter_load(&s->tables_done), 1);
  EXPECT_EQ(session_cancelled(s.get()), 0);
  session_request_cancel(s.get());
  EXPECT_EQ(session_cancelled(s.get()), 1);
}

}  // namespace
