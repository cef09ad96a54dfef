// The buffered writer in front of a dump's output sink, and SQL literals.
#pragma once

#include <cstdint>
#include <cstring>

#include "client/mysql_client.h"
#include "dump/counter.h"
#include "dump/output_sink.h"

// All calls return 0, or -1 when the sink refused a write (the sink keeps the reason) or the
// formatter failed (its errno in `error`); none records an error text. After a short write the
// accepted bytes are counted in *bytes_written and only the refused rest waits in buf.
// dw_put copies up to capacity bytes and writes larger data straight to the sink, in writes
// of at most capacity bytes. One thread
// uses a writer at a time.
//
// A writer with a handoff is a reading connection's rendering buffer in a parallel dump: it
// has no file, grows instead of flushing, and passes its text on to the dump's ordered output
// only where a statement ends (dw_statement_end), so that the output can place the text of
// several connections side by side.
struct dump_handoff;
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

// Implemented by the parallel dump's output: room for at least need more bytes in a
// rendering buffer (it grows), and passing the buffer on. 0, or -1 (out of memory, or the
// dump is being stopped).
int handoff_grow(dump_writer *w, uint64_t need);
int handoff_pass(dump_writer *w);

// Marks the end of a statement: where a rendering buffer may be passed on.
inline int dw_statement_end(dump_writer *w) {
  return w->handoff && w->fill >= DUMP_HANDOFF_SIZE ? handoff_pass(w) : 0;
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

// Appends one cell as an SQL literal: NULL for a null cell; numeric types bare (an empty value
// as NULL); binary strings as 0x and upper-case hex (empty as ''); everything else quoted with
// 0x00, LF, CR, 0x1A, ' and \ escaped. Rendered straight into buf, flushing as it fills, so a
// value of any size works and nothing is allocated. 0, -1 when the file refused a write, or
// DW_NOT_A_NUMBER (nothing written) for a numeric cell whose bytes are not a number
// (dw_is_number).
inline constexpr int DW_NOT_A_NUMBER = -2;
int dw_sql_value(dump_writer *w, const my_value *v, uint8_t type, uint16_t charset);

// How a column's cells are written, decided once from its type and character set: bare
// numbers, hexadecimal binary strings, or quoted text (as dw_sql_value tells them apart).
enum dw_cell : uint8_t { DW_CELL_TEXT, DW_CELL_NUMBER, DW_CELL_BINARY };
uint8_t dw_cell_kind(uint8_t type, uint16_t charset);

// Appends count cells separated by commas, cell c written as dw_sql_value writes a cell of
// kind kinds[c]: the same bytes as one call per cell with a "," between them. readable_end,
// when not null, says that every byte from a cell's data up to it may be read (the packet
// buffer that a read row's cells point into), which lets short cells be read in whole blocks.
// 0, -1 when the file refused a write, or DW_NOT_A_NUMBER with the column in *bad_column: the
// cells before it and the comma before it are written, nothing of it.
int dw_sql_row(dump_writer *w, const my_value *row, const uint8_t *kinds, int32_t count,
               const uint8_t *readable_end, int32_t *bad_column);

// Appends the bytes as upper-case hexadecimal digit pairs, rendered as dw_sql_value renders.
int dw_hex_digits(dump_writer *w, const uint8_t *data, uint64_t len);

// 1 when the bytes are a number: an optional sign, digits with at most one point, and an
// optional exponent (e or E, an optional sign, digits); nothing else. Empty is not a number.
bool dw_is_number(const uint8_t *p, uint64_t len);

// Tests only: 1 makes text literals use the path for processors without AVX2, 0 restores the
// choice by processor. Set it before any dump runs; it is not synchronised.
void dw_literal_plain_only(int on);
