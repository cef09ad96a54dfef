// Where a dump's text goes: the output file, through a compressor when one is chosen. Four
// calls: open, write bytes, finish (the dump is complete) and abort (it is not). The sink
// counts what it was given (the SQL text) and what the file took (its size on disk).
// One thread uses a sink at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/compressor.h"
#include "files/output_file.h"

// How the file is written: part of a dump's parameters.
struct output_options {
  int32_t compress;  // output_compress
  int32_t level;     // compression level of that format
  int32_t threads;   // zstd worker threads; 0: compress on the writing thread
  int32_t atomic;    // 1: write a temporary file, renamed over the path only once complete
};

// Why the last call failed.
enum sink_failure : int32_t {
  SINK_FAILURE_NONE = 0,
  SINK_FAILURE_OPEN,       // the path could not be opened; text is the system's reason
  SINK_FAILURE_WRITE,      // the file refused a write; text is the system's reason
  SINK_FAILURE_CLOSED,     // the reader of a pipe went away; text is "output closed"
  SINK_FAILURE_COMPRESS,   // the compressor failed; text says why
  SINK_FAILURE_CANCELLED,  // the cancel flag ended a wait for the file
};

inline constexpr size_t SINK_ERROR_SIZE = 256;

struct output_sink {
  output_file file;
  compressor *codec;    // null without compression
  uint64_t text_bytes;  // bytes given to sink_write and accepted
  int32_t failure;      // sink_failure of the first failure; later calls then fail too
  char error[SINK_ERROR_SIZE];
};

// Opens path as options say; cancel is the flag that ends every wait. 0, or -1 with failure
// and error set (SINK_FAILURE_CANCELLED: the wait for a pipe's reader was cancelled).
int32_t sink_open(output_sink *s, const char *path, const output_options *options,
                  const int32_t *cancel);

// Takes len bytes; returns how many were accepted (len unless the sink failed). Compressed
// data is accepted whole or not at all.
uint64_t sink_write(output_sink *s, const void *data, uint64_t len);

// The dump is complete: ends the compressed stream, completes and closes the file (for an
// atomic one, fsync and rename). 0, or -1 with the failure recorded; the sink is closed
// either way, and a failed atomic file leaves the path as it was.
int32_t sink_finish(output_sink *s);

// The dump is incomplete: ends the compressed stream so that what was written reads back,
// then closes. An atomic file's temporary file is removed instead. Never fails.
void sink_abort(output_sink *s);

// Bytes in the file (after compression).
inline uint64_t sink_file_bytes(const output_sink *s) {
  return s->file.bytes;
}
