// The buffered writer over memory files, /dev/full and a pipe that holds a set number of
// bytes.
#include "dump/dump_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "tests/support/sink_fixture.h"

namespace {

struct test_writer {
  int64_t bytes_written = 0;
  std::vector<uint8_t> storage;
  dump_writer w{};
  test_writer(output_sink *sink, uint64_t capacity) : storage(capacity) {
    w.sink = sink;
    w.bytes_written = &bytes_written;
    w.buf = storage.data();
    w.capacity = capacity;
  }
};

std::string pattern(size_t n, int seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

TEST(DumpWriter, PutOfExactlyTheFreeRoomWaitsForTheNextPut) {
  mem_sink t;
  test_writer tw(&t.sink, 64);
  std::string a = pattern(24, 1), b = pattern(40, 2), c = pattern(5, 3);
  ASSERT_EQ(dw_put(&tw.w, a.data(), a.size()), 0);
  ASSERT_EQ(dw_put(&tw.w, b.data(), b.size()), 0);
  EXPECT_EQ(tw.w.fill, 64u);
  EXPECT_EQ(tw.bytes_written, 0);
  EXPECT_EQ(t.contents(), "");  // nothing handed to the sink yet
  ASSERT_EQ(dw_put(&tw.w, c.data(), c.size()), 0);
  EXPECT_EQ(tw.bytes_written, 64);
  EXPECT_EQ(tw.w.fill, 5u);
  ASSERT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(tw.bytes_written, 69);
  EXPECT_EQ(t.contents(), a + b + c);
}

TEST(DumpWriter, OversizedPutFlushesThenWritesDirectly) {
  mem_sink t;
  test_writer tw(&t.sink, 64);
  std::string a = pattern(10, 4), big = pattern(200, 5), after = pattern(3, 6);
  ASSERT_EQ(dw_put(&tw.w, a.data(), a.size()), 0);
  ASSERT_EQ(dw_put(&tw.w, big.data(), big.size()), 0);
  EXPECT_EQ(tw.bytes_written, 210);
  EXPECT_EQ(tw.w.fill, 0u);
  ASSERT_EQ(dw_puts(&tw.w, after.c_str()), 0);
  ASSERT_EQ(dw_flush(&tw.w), 0);
  EXPECT_TRUE(t.contents() == a + big + after);
}

// /dev/full refuses every write with "No space left on device".
void open_full(output_sink *sink) {
  open_sink(sink, "/dev/full", output_options{});
}

TEST(DumpWriter, FlushOfAnEmptyBufferDoesNotTouchTheFile) {
  // /dev/full refuses every write, so a flush that wrote would fail.
  output_sink full;
  open_full(&full);
  test_writer tw(&full, 64);
  EXPECT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(dw_put(&tw.w, "", 0), 0);
  EXPECT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(tw.bytes_written, 0);
  EXPECT_EQ(full.failure, SINK_FAILURE_NONE);
  sink_abort(&full);
}

TEST(DumpWriter, FullDiskKeepsTheWaitingBytesAndTheReason) {
  output_sink full;
  open_full(&full);
  test_writer tw(&full, 1 << 16);
  std::string a = pattern(1 << 16, 7);
  ASSERT_EQ(dw_put(&tw.w, a.data(), a.size()), 0);
  EXPECT_EQ(dw_flush(&tw.w), -1);
  EXPECT_EQ(tw.bytes_written, 0);
  EXPECT_EQ(tw.w.fill, a.size());
  EXPECT_EQ(full.failure, SINK_FAILURE_WRITE);
  EXPECT_STREQ(full.error, "No space left on device");
  // A put that needs a flush fails without writing any of its data.
  EXPECT_EQ(dw_put(&tw.w, "xyz", 3), -1);
  EXPECT_EQ(tw.w.fill, a.size());
  sink_abort(&full);

  // The kept bytes all reach the next sink.
  mem_sink t;
  tw.w.sink = &t.sink;
  ASSERT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(tw.bytes_written, static_cast<int64_t>(a.size()));
  EXPECT_TRUE(t.contents() == a);
}

TEST(DumpWriter, OversizedPutToAFullDiskCountsNothing) {
  output_sink full;
  open_full(&full);
  test_writer tw(&full, 16);
  std::string big = pattern(1 << 16, 8);
  EXPECT_EQ(dw_put(&tw.w, big.data(), big.size()), -1);
  EXPECT_EQ(tw.bytes_written, 0);
  sink_abort(&full);
}

// A pipe that holds one page and is never read: a write beyond that waits for room, and the
// set cancel flag ends the wait, so the sink accepts exactly what the pipe holds.
struct full_pipe {
  int fds[2];
  int32_t cancel = 1;
  output_sink sink;
  size_t room;
  full_pipe() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    room = static_cast<size_t>(fcntl(fds[1], F_SETPIPE_SZ, 4096));
    output_options plain{};
    std::string path = "/proc/self/fd/" + std::to_string(fds[1]);
    EXPECT_EQ(sink_open(&sink, path.c_str(), &plain, &cancel), 0);
  }
  ~full_pipe() {
    sink_abort(&sink);
    close(fds[0]);
    close(fds[1]);
  }
  std::string drain() {
    std::string out(room, 0);
    ssize_t n = read(fds[0], out.data(), room);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
};

TEST(DumpWriter, ShortWriteCountsTheAcceptedBytesAndKeepsTheRest) {
  full_pipe p;
  test_writer tw(&p.sink, 2 * p.room);
  std::string a = pattern(p.room + 100, 9);
  ASSERT_EQ(dw_put(&tw.w, a.data(), a.size()), 0);
  EXPECT_EQ(dw_flush(&tw.w), -1);
  EXPECT_EQ(p.sink.failure, SINK_FAILURE_CANCELLED);
  EXPECT_EQ(tw.bytes_written, static_cast<int64_t>(p.room));
  EXPECT_EQ(tw.w.fill, 100u);
  EXPECT_TRUE(memcmp(tw.w.buf, a.data() + p.room, 100) == 0);
  EXPECT_TRUE(p.drain() == a.substr(0, p.room));
  // The first failure ends the sink: nothing more is written, nothing more counted.
  EXPECT_EQ(dw_flush(&tw.w), -1);
  EXPECT_EQ(tw.bytes_written, static_cast<int64_t>(p.room));
}

TEST(DumpWriter, ShortDirectWriteCountsWhatWentThrough) {
  full_pipe p;
  test_writer tw(&p.sink, 16);
  std::string big = pattern(p.room + 300, 10);
  EXPECT_EQ(dw_put(&tw.w, big.data(), big.size()), -1);
  EXPECT_EQ(tw.bytes_written, static_cast<int64_t>(p.room));
}

TEST(DumpWriter, PrintfFormatsAndCutsAt2047) {
  mem_sink t;
  test_writer tw(&t.sink, 1 << 20);
  std::string longtext = pattern(3000, 11);
  ASSERT_EQ(dw_printf(&tw.w, "%d-%s-%lld;", -5, "x", 1234567890123LL), 0);
  ASSERT_EQ(dw_printf(&tw.w, "[%s]", longtext.c_str()), 0);
  std::string expected = "-5-x-1234567890123;" + ("[" + longtext + "]").substr(0, 2047);
  EXPECT_EQ(tw.w.fill, expected.size());
  // A wide character the C locale cannot convert is a formatter error: nothing is written.
  EXPECT_EQ(dw_printf(&tw.w, "abc%lc", static_cast<wint_t>(0x263A)), -1);
  EXPECT_EQ(tw.w.fill, expected.size());
  ASSERT_EQ(dw_flush(&tw.w), 0);
  EXPECT_TRUE(t.contents() == expected);
}

}  // namespace
