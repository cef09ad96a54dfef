// Output sinks for tests: over a memory file that the test reads back, or over a path.
#pragma once

#include <cstdint>
#include <string>

#include "files/output_sink.h"

// An uncompressed sink over a fresh memory file (memfd), opened through its /proc path as
// the worker opens any path. contents() reads back everything the file holds.
struct mem_sink {
  int memfd = -1;
  output_sink sink{};
  mem_sink();
  ~mem_sink();
  std::string contents() const;
};

// Opens a sink on path with the given options and no cancel flag; fails the test if it
// cannot.
void open_sink(output_sink *sink, const std::string &path, const output_options &options);
