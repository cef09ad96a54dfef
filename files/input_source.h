// The reading side of a dump file: plain text, a zstd frame or a gzip stream, known by its
// first bytes whatever the file's name, decompressed piece by piece into the caller's buffer.
// Memory: one 256 KiB read buffer and the decompressor's state (zstd's window is capped at
// 128 MiB, which no frame the library writes comes near: its levels use 8 MiB at most).
#pragma once

#include <cstddef>
#include <cstdint>

enum class input_kind : int32_t { plain = 0, zstd = 1, gzip = 2 };

struct input_source {
  int fd = -1;
  bool own_fd = false;   // false for standard input, which is not closed
  bool regular = false;  // a regular file: its size is known and its end can be read first
  input_kind kind = input_kind::plain;
  int64_t file_bytes = -1;          // size of the file; -1 for a pipe or a terminal
  int64_t consumed = 0;             // bytes taken from the file so far (read by the host: counter)
  const int32_t *cancel = nullptr;  // a raised word ends a wait for a pipe's bytes
  char error[256] = {};             // text of the failure
  struct state;
  state *st = nullptr;  // buffers and decompressor
};

// Opens path ("-": standard input) and looks at its first bytes. 0, or -1 with the text in
// src->error ("cannot open /x.sql: No such file or directory"). cancel may be null.
int source_open(input_source *src, const char *path, const int32_t *cancel);

// Reads up to cap bytes of the text. Returns the count (> 0), 0 at the end of the text, -1 on
// failure (src->error: "truncated compressed file", "corrupt zstd data: ...", "read failed:
// ..."), -2 when the cancel word ended a wait.
int64_t source_read(input_source *src, uint8_t *buf, uint64_t cap);

// For a plain regular file: reads its last bytes (up to cap) into buf without moving the
// reading position. Returns the count, or -1 when the end cannot be read first (a compressed
// file, a pipe).
int64_t source_tail(const input_source *src, uint8_t *buf, uint64_t cap);

// For a plain regular file: reads its first bytes (up to cap) into buf without moving the
// reading position. Returns the count, or -1 as source_tail.
int64_t source_head(const input_source *src, uint8_t *buf, uint64_t cap);

// For a plain regular file: the next text comes from byte offset (what was read ahead is
// dropped). 0, or -1 when the file is not one.
int source_seek(input_source *src, int64_t offset);

// For a plain regular file: a second source over bytes [start, end) of file's, read from its
// own position while file reads on (the file stays open as long as this source is used).
// 0, or -1 (out of memory, not a plain regular file).
int source_open_range(input_source *src, const input_source *file, int64_t start, int64_t end,
                      const int32_t *cancel);

// Closes the file and frees the decompressor; harmless twice.
void source_close(input_source *src);
