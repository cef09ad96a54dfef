// The text of several reading connections put into one file in the order of its blocks.
//
// Each connection renders a piece of the dump (a whole block, a table's definition, or one
// key range of its rows) into rendering buffers of its own and passes each one on where a
// statement ends. The writer takes the pieces in file order, each piece's buffers in the order
// they were written, so the file holds the rows in the order one connection reads them. A
// connection holds at most ORDERED_BUFFERS_PER_CONN buffers; when the writer is behind, it
// waits for one to come back, so the text held at once is bounded whatever the size of the
// tables. Pieces are claimed in file order, so the piece the writer waits for is always being
// rendered by a connection whose other buffers are already written: nothing waits in a circle.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "dump/dump_writer.h"

inline constexpr int32_t ORDERED_BUFFERS_PER_CONN = 4;
// A rendering buffer's first size; it grows for a statement that does not fit (a large row)
// and is brought back to this size when it returns to its connection.
inline constexpr uint64_t ORDERED_BUFFER_SIZE = DUMP_HANDOFF_SIZE + DUMP_HANDOFF_SIZE / 4;

struct ordered_output;

struct ordered_buffer {
  uint8_t *data;
  uint64_t len;
  uint64_t cap;
  int32_t owner;  // the connection it returns to
  ordered_buffer *next;
};

// One connection's side: its free buffers and the piece it is rendering. The dump_writer of
// the connection points at its handoff, whose calls find the record around it.
struct ordered_conn {
  dump_handoff handoff;  // first: a writer's handoff is this record's address
  ordered_output *out;
  int32_t index;
  int32_t piece;  // the piece being rendered
  ordered_buffer *current;
  ordered_buffer *free_list;
  int32_t allocated;  // buffers of this connection in existence
};

struct ordered_piece {
  ordered_buffer *first, *last;  // its text, in order
  int32_t done;                  // 1 once the piece is complete
  int64_t rows;                  // rows of a range piece
};

struct ordered_output {
  pthread_mutex_t mu;
  pthread_cond_t writer_wake;  // a buffer or a finished piece for the writer, or a stop
  pthread_cond_t reader_wake;  // a buffer back, or a stop
  ordered_piece *pieces;
  int32_t piece_count;
  ordered_conn *conns;
  int32_t conn_count;
  int32_t next_piece;          // pieces are claimed in file order
  int32_t stop;                // 1: every connection ends what it does and takes no more pieces
  int32_t failed_conn;         // first connection whose piece failed, or -1
  int32_t *const *cancels;     // each connection's cancel word, raised by a stop
  const int32_t *host_cancel;  // the host's cancel word: seen, it stops the output
  int64_t buffered;            // bytes of buffers in existence
  int64_t buffered_peak;
};

// 0, or -3 when memory ran out. A connection that sees *host_cancel raised when it takes a
// piece or passes on a buffer stops the output, so that a cancel reaches every connection
// without waiting for the writer.
int32_t ordered_open(ordered_output *out, int32_t pieces, int32_t conns, int32_t *const *cancels,
                     const int32_t *host_cancel);
void ordered_close(ordered_output *out);

// The next piece in file order for a connection, or -1 when none is left or the output stops.
int32_t ordered_claim(ordered_output *out);

// Points w (the connection's writer) at a fresh buffer for the piece. 0, or -1 when the
// output stops (or memory ran out: the output then stops with the connection failed).
int32_t ordered_begin(ordered_output *out, int32_t conn, dump_writer *w, int32_t piece);
// Passes on what w holds and marks the piece complete (rows: of a range piece).
void ordered_end(ordered_output *out, int32_t conn, dump_writer *w, int64_t rows);

// Stops every connection: cancel words raised, waits woken. failed_conn: the connection whose
// failure is the cause, or -1 (a cancel, or the writer's own failure).
void ordered_stop(ordered_output *out, int32_t failed_conn);

// Writer: the next buffer of the piece into *buf (1), the piece complete (0), stopped (-2), or
// nothing within wait_ms (2, to let the caller look at the host's cancel).
int32_t ordered_next(ordered_output *out, int32_t piece, ordered_buffer **buf, int32_t wait_ms);
// Writer: gives a written buffer back to its connection.
void ordered_release(ordered_output *out, ordered_buffer *buf);
