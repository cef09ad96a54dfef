/*
 * Gives tests a sink that writes into a memory file and reads that file back through a descriptor
 * of its own.
 */
#include "tests/support/sink_fixture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

mem_sink::mem_sink() {
  memfd = memfd_create("mem_sink", MFD_CLOEXEC);
  EXPECT_GE(memfd, 0);
  open_sink(&sink, "/proc/self/fd/" + std::to_string(memfd), output_options{});
}

mem_sink::~mem_sink() {
  sink_abort(&sink);
  if (memfd >= 0) close(memfd);
}

std::string mem_sink::contents() const {
  std::string out;
  char b[65536];
  off_t at = 0;
  ssize_t n;
  // pread takes an explicit offset, so the descriptor's own position never moves and contents()
  // can be repeated.
  while ((n = pread(memfd, b, sizeof b, at)) > 0) {
    out.append(b, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

void open_sink(output_sink *sink, const std::string &path, const output_options &options) {
  ASSERT_EQ(sink_open(sink, path.c_str(), &options, nullptr), 0) << path << ": " << sink->error;
}
