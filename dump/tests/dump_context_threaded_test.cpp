// A host thread reading progress while the worker thread rewrites it (also run under
// ThreadSanitizer).
#include <emmintrin.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "dump/dump_context.h"

namespace {

// Names the reader can check on their own: one repeated letter, whose length the letter
// decides, from 1 to 255 bytes, so a mix of two names shows as a wrong letter or length.
std::string name_for(int k) {
  char c = static_cast<char>('a' + k % 26);
  size_t len = 1 + (static_cast<size_t>(c - 'a') * 97) % 255;
  return std::string(len, c);
}

TEST(SessionThreaded, ReaderNeverSeesATornTableName) {
  auto s = std::make_unique<dump_context>();
  session_set_table(s.get(), name_for(0).c_str());
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    int k = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      session_set_table(s.get(), name_for(++k).c_str());
      counter_add(&s->rows_written, 1);
      counter_add(&s->bytes_written, 10);
      for (int spin = 0; spin < 16; spin++) _mm_pause();  // room for whole copies between renames
    }
  });

  int torn = 0;
  int64_t last_rows = 0;
  std::string first_bad;
  int changes = 0;
  char last_letter = 'a';
  // Read until the worker has renamed the table many times and the reader has seen many of the
  // renames, so that copies and renames overlap however the threads are scheduled.
  while (counter_load(&s->rows_written) < 50000 || changes < 2000) {
    char got[DUMP_NAME_SIZE];
    session_read_table(s.get(), got);
    size_t len = strnlen(got, DUMP_NAME_SIZE);
    if (len == 0 || len == DUMP_NAME_SIZE || name_for(got[0] - 'a') != got) {
      if (!torn++) first_bad.assign(got, len);
    }
    if (got[0] != last_letter) changes++;
    last_letter = got[0];
    int64_t rows = counter_load(&s->rows_written);
    EXPECT_GE(rows, last_rows);
    last_rows = rows;
  }
  stop = true;
  worker.join();
  EXPECT_EQ(torn, 0) << "first torn name: " << first_bad;
  EXPECT_EQ(counter_load(&s->bytes_written), 10 * counter_load(&s->rows_written));
}

// The failure text is complete for a host that has seen DUMP_FAILED.
TEST(SessionThreaded, FailedStatePublishesItsText) {
  for (int round = 0; round < 200; round++) {
    auto s = std::make_unique<dump_context>();
    session_set_state(s.get(), DUMP_RUNNING);
    std::string text(300 + round, static_cast<char>('A' + round % 26));
    std::thread worker([&] {
      counter_store(&s->elapsed_ms, 42);
      worker_fail(s.get(), text.c_str());
    });
    while (session_state(s.get()) != DUMP_FAILED) std::this_thread::yield();
    EXPECT_EQ(std::string(s->error), text);
    EXPECT_EQ(counter_load(&s->elapsed_ms), 42);
    worker.join();
  }
}

}  // namespace
