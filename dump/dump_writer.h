// The buffered writer in front of a dump's output sink.
#pragma once

#include <cstdint>
#include <cstring>

#include "files/counter.h"
#include "files/output_sink.h"

// All calls return 0, or -1 when the sink refused a write (the sink keeps the reason) or the
// formatter failed (its errno in `error`); none records an error text. After a short write the
// accepted bytes are counted in *bytes_written and only the refused rest waits in buf.
// dw_put copies up to capacity bytes and writes larger data straight to the sink, in writes
// of at most capacity bytes. One thread
// uses a writer at a time.
//
// A writer with a handoff is a reading connection's rendering buffer in a parallel dump: it
// has no file, grows instead of flushing, and passes its text on to whoever gave it the
// handoff (the dump's ordered output) only where a statement ends (dw_statement_end), so that
// the output can place the text of several connections side by side.
struct dump_writer;

// The two calls a writer without a sink makes, supplied by the owner of its buffer: room for
// at least need more bytes (the buffer grows), and passing the buffer on. Each returns 0, or
// -1 (out of memory, or the dump is being stopped). The owner embeds this record in its own.
struct dump_handoff {
  int (*grow)(dump_writer *w, uint64_t need);
  int (*pass)(dump_writer *w);
};

struct dump_writer {
  output_sink *sink;       // where the text goes; null with a handoff
  int64_t *bytes_written;  // counter of the bytes the file accepted (a shared counter word)
  uint8_t *buf;            // bytes waiting to be written
  uint64_t capacity;       // size of buf (256 KiB in the worker)
  uint64_t fill;           // bytes waiting in buf
  int32_t error;           // errno of a failed formatting, 0 before any
  dump_handoff *handoff;   // null: a sink's writer
};

// A rendering buffer is passed on once a statement ends with at least this much text in it.
inline constexpr uint64_t DUMP_HANDOFF_SIZE = 1048576;

// Marks the end of a statement: where a rendering buffer may be passed on.
inline int dw_statement_end(dump_writer *w) {
  return w->handoff && w->fill >= DUMP_HANDOFF_SIZE ? w->handoff->pass(w) : 0;
}

// Bytes of the file so far, written or waiting in the buffer; the difference of two readings
// is the length of the text between them.
inline uint64_t dw_position(const dump_writer *w) {
  return static_cast<uint64_t>(counter_load(w->bytes_written)) + w->fill;
}

int dw_flush(dump_writer *w);
int dw_put_slow(dump_writer *w, const void *data, uint64_t len);

// Appends len bytes. Inline so that the separators written around every cell cost a store;
// what does not fit goes to dw_put_slow, which flushes first.
inline int dw_put(dump_writer *w, const void *data, uint64_t len) {
  if (len > w->capacity - w->fill) return dw_put_slow(w, data, len);
  if (len) memcpy(w->buf + w->fill, data, len);
  w->fill += len;
  return 0;
}

inline int dw_puts(dump_writer *w, const char *text) {
  return dw_put(w, text, strlen(text));
}

// Appends printf-style text, cut to 2047 characters; -1 also for a formatter error (nothing
// written).
int dw_printf(dump_writer *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
