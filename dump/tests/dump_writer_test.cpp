// The buffered writer over real files, /dev/full and a stream that accepts a set number of
// bytes.
#include "dump/dump_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

// A temporary file the test writes through a stream and reads back after closing it.
struct temp_file {
  std::string path;
  FILE *f = nullptr;
  temp_file() {
    char name[] = "/tmp/dump_writer_test.XXXXXX";
    int fd = mkstemp(name);
    path = name;
    f = fdopen(fd, "wb");
  }
  ~temp_file() {
    if (f) fclose(f);
    unlink(path.c_str());
  }
  std::string contents() {
    fclose(f);
    f = nullptr;
    FILE *r = fopen(path.c_str(), "rb");
    std::string out;
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, r)) > 0) out.append(b, n);
    fclose(r);
    return out;
  }
};

struct test_writer {
  int64_t bytes_written = 0;
  std::vector<uint8_t> storage;
  dump_writer w{};
  test_writer(FILE *f, uint64_t capacity) : storage(capacity) {
    w.file = f;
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
  temp_file t;
  test_writer tw(t.f, 64);
  std::string a = pattern(24, 1), b = pattern(40, 2), c = pattern(5, 3);
  ASSERT_EQ(dw_put(&tw.w, a.data(), a.size()), 0);
  ASSERT_EQ(dw_put(&tw.w, b.data(), b.size()), 0);
  EXPECT_EQ(tw.w.fill, 64u);
  EXPECT_EQ(tw.bytes_written, 0);
  EXPECT_EQ(ftell(t.f), 0);  // nothing handed to the stream yet
  ASSERT_EQ(dw_put(&tw.w, c.data(), c.size()), 0);
  EXPECT_EQ(tw.bytes_written, 64);
  EXPECT_EQ(tw.w.fill, 5u);
  ASSERT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(tw.bytes_written, 69);
  EXPECT_EQ(t.contents(), a + b + c);
}

TEST(DumpWriter, OversizedPutFlushesThenWritesDirectly) {
  temp_file t;
  test_writer tw(t.f, 64);
  std::string a = pattern(10, 4), big = pattern(200, 5), after = pattern(3, 6);
  ASSERT_EQ(dw_put(&tw.w, a.data(), a.size()), 0);
  ASSERT_EQ(dw_put(&tw.w, big.data(), big.size()), 0);
  EXPECT_EQ(tw.bytes_written, 210);
  EXPECT_EQ(tw.w.fill, 0u);
  ASSERT_EQ(dw_puts(&tw.w, after.c_str()), 0);
  ASSERT_EQ(dw_flush(&tw.w), 0);
  EXPECT_TRUE(t.contents() == a + big + after);
}

TEST(DumpWriter, FlushOfAnEmptyBufferDoesNotTouchTheFile) {
  // A read-only stream refuses every write, so a flush that wrote would fail.
  FILE *ro = fopen("/dev/null", "rb");
  ASSERT_NE(ro, nullptr);
  test_writer tw(ro, 64);
  EXPECT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(dw_put(&tw.w, "", 0), 0);
  EXPECT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(tw.bytes_written, 0);
  fclose(ro);
}

TEST(DumpWriter, FullDiskKeepsTheWaitingBytes) {
  // Unbuffered, as the worker opens its file: the writer is the only buffer, so what the stream
  // reports as accepted is what reached the file.
  FILE *full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  setvbuf(full, nullptr, _IONBF, 0);
  test_writer tw(full, 1 << 16);
  std::string a = pattern(1 << 16, 7);
  ASSERT_EQ(dw_put(&tw.w, a.data(), a.size()), 0);
  EXPECT_EQ(dw_flush(&tw.w), -1);
  EXPECT_EQ(tw.bytes_written, 0);
  EXPECT_EQ(tw.w.fill, a.size());
  // A put that needs a flush fails without writing any of its data.
  EXPECT_EQ(dw_put(&tw.w, "xyz", 3), -1);
  EXPECT_EQ(tw.w.fill, a.size());
  fclose(full);

  // The kept bytes all reach the next file.
  temp_file t;
  tw.w.file = t.f;
  ASSERT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(tw.bytes_written, static_cast<int64_t>(a.size()));
  EXPECT_TRUE(t.contents() == a);
}

TEST(DumpWriter, OversizedPutToAFullDiskCountsNothing) {
  FILE *full = fopen("/dev/full", "wb");
  setvbuf(full, nullptr, _IONBF, 0);
  test_writer tw(full, 16);
  std::string big = pattern(1 << 16, 8);
  EXPECT_EQ(dw_put(&tw.w, big.data(), big.size()), -1);
  EXPECT_EQ(tw.bytes_written, 0);
  fclose(full);
}

// An unbuffered stream over memory that accepts `budget` bytes and then refuses.
struct limited_sink {
  std::string data;
  size_t budget;
};
ssize_t limited_write(void *cookie, const char *b, size_t n) {
  auto *s = static_cast<limited_sink *>(cookie);
  if (s->budget == 0) return -1;
  size_t k = n < s->budget ? n : s->budget;
  s->data.append(b, k);
  s->budget -= k;
  return static_cast<ssize_t>(k);
}
FILE *open_limited(limited_sink *s) {
  cookie_io_functions_t io{};
  io.write = limited_write;
  FILE *f = fopencookie(s, "w", io);
  setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

TEST(DumpWriter, ShortWriteCountsTheAcceptedBytesAndWritesNoByteTwice) {
  limited_sink sink{"", 30};
  FILE *f = open_limited(&sink);
  test_writer tw(f, 128);
  std::string a = pattern(100, 9);
  ASSERT_EQ(dw_put(&tw.w, a.data(), a.size()), 0);
  EXPECT_EQ(dw_flush(&tw.w), -1);
  EXPECT_EQ(tw.bytes_written, 30);
  EXPECT_EQ(tw.w.fill, 70u);
  sink.budget = 1000;
  clearerr(f);
  ASSERT_EQ(dw_flush(&tw.w), 0);
  EXPECT_EQ(tw.bytes_written, 100);
  EXPECT_EQ(sink.data, a);

  // A direct write that stops early counts what went through.
  sink.budget = 50;
  std::string big = pattern(300, 10);
  EXPECT_EQ(dw_put(&tw.w, big.data(), big.size()), -1);
  EXPECT_EQ(tw.bytes_written, 150);
  fclose(f);
}

TEST(DumpWriter, PrintfFormatsAndCutsAt2047) {
  temp_file t;
  test_writer tw(t.f, 1 << 20);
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
