// The dump engine's context: a dump's parameters, its cancel word, its counters, its failure
// text and outcome, and what the result reports (snapshot, connections, unlocked tables). The
// engine works on nothing else; the host's session slot holds one, with the thread around it.
//
// Threads: while a dump runs, exactly two threads touch a context, the dump's and one host
// thread. Every shared integer word has a single writer and is touched only through the
// accessors below; current_table is rewritten by the worker under a sequence counter and read
// by the host with session_read_table, which never returns a half-replaced name.
#pragma once

#include <atomic>
#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_config.h"
#include "dump/errors.h"
#include "dump/snapshot.h"
#include "files/counter.h"
#include "files/output_path.h"
#include "sql/sql_text.h"

inline constexpr int DUMP_NOTE_SIZE = 768;

// States of a session, in the numbering the library's interface reports (mdump_state).
enum dump_state : int32_t {
  DUMP_IDLE = 0,       // slot free
  DUMP_STARTING = 1,   // worker connecting, listing tables, opening the file
  DUMP_RUNNING = 2,    // header and tables being written
  DUMP_DONE = 3,       // complete file written and closed
  DUMP_CANCELLED = 4,  // stopped on a cancel request seen between tables or rows
  DUMP_FAILED = 5      // stopped on an error; error holds its text
};

// Shared integer fields are plain words accessed only through std::atomic_ref: `state` stored
// with release and loaded with acquire ordering, `cancel` and the counters relaxed. Keeping
// them plain lets a context be cleared and copied as bytes while no dump runs on it.
struct dump_context {
  int32_t state;         // dump_state
  int32_t cancel;        // 0 none, 1 requested; set by the host, read by the worker
  dump_config config;    // the session's own copy of the dump's parameters
  int32_t tables_total;  // tables this dump writes, once the list is final
  int32_t tables_done;   // tables completely dumped
  int32_t views_total;   // of tables_total, the views
  int32_t views_done;    // of tables_done, the views
  alignas(8) char current_table[DUMP_NAME_SIZE];  // table being dumped; see table_seq
  int64_t rows_written;                           // data rows written, all tables
  int64_t bytes_written;                          // bytes of SQL text the output accepted
  int64_t file_bytes;                             // size of the file, set before DUMP_DONE
  int64_t start_ms;             // now_ms when the dump was started (set before the worker runs)
  int64_t elapsed_ms;           // now_ms - start_ms, stored at success and at the end
  char error[DUMP_ERROR_SIZE];  // failure text; written before DUMP_FAILED
  snapshot_position snapshot;   // the snapshot's binary-log position; written before RUNNING
  uint32_t table_seq;           // odd while current_table is being rewritten (sequence lock)
  // The file the dump writes: resolved before the worker starts; dev and ino are those of the
  // file at out_path then, replaced by the worker's once it opened the file in place (see
  // session_set_output_file).
  output_identity out_id;
  int32_t connections;    // connections that read rows, once the snapshot is set up
  int32_t snapshot_lock;  // snapshot_lock that put several connections in one snapshot
  // Non-transactional tables whose rows were read without a lock, so outside the snapshot:
  // names one after the other, each terminated (unlocked_names.p, null when none), grown by
  // the worker, freed by session_release.
  sql_text unlocked_names;
  int32_t unlocked_count;
  // A dump on several connections: the tables whose rows were read in key ranges
  // (split_names, each name terminated) and those read whole by one connection (whole_names:
  // each name followed by its reason, both terminated), in file order; freed by
  // session_release.
  sql_text split_names;
  int32_t split_count;
  sql_text whole_names;
  int32_t whole_count;
  // Why fewer connections read rows than threads asked for ("": as many as asked).
  char connections_note[DUMP_NOTE_SIZE];
  int64_t buffered_peak;  // largest text held in rendering buffers at once (parallel dumps)
  // Tests only: called on a reading thread just before it sends each SELECT of rows (null:
  // nothing is called).
  void (*before_rows)(void *arg, my_conn *conn, const char *select);
  void *before_rows_arg;
};

// Frees what a finished dump left behind in the context (the unlocked table names).
void session_release(dump_context *s);

// Worker: adds a table to the unlocked names. false when memory ran out.
bool session_note_unlocked(dump_context *s, const char *name);
// Worker: adds a table to the ones read in ranges (whole_reason null) or whole (with the
// reason). false when memory ran out.
bool session_note_cut(dump_context *s, const char *name, const char *whole_reason);

// Records a failure: copies text into error (cut to 511 bytes), then sets DUMP_FAILED.
void worker_fail(dump_context *s, const char *text);
// worker_fail with the table's text for e, its %s filled with detail (null: empty).
void worker_fail(dump_context *s, dump_error e, const char *detail = nullptr);
// worker_fail with the system's text for errnum as the cause: "<start>: <cause>".
void worker_fail_errno(dump_context *s, dump_error e, int errnum);
// Records the connection's last failure as the session's, never with an empty text.
void worker_fail_conn(dump_context *s, const my_conn *conn);

struct dump_writer;
// Records a refused write of the part named by e and returns failed: "output closed" when the
// reader of a pipe went away, the compressor's text when it failed, else e's text with the
// system's reason. A write whose wait the cancel flag ended returns cancelled, unrecorded. A
// reading connection's buffer of a parallel dump (no sink) is refused on a stop, which is a
// cancel, or when it cannot grow: "out of memory".
dump_rc worker_fail_write(dump_context *s, const dump_writer *w, dump_error e);
struct output_sink;
// The same for a sink that refused to open or to take bytes (its failure set): cancelled,
// "output closed", the compressor's text, or e's text with the system's reason.
dump_rc worker_fail_sink(dump_context *s, const output_sink *sink, dump_error e);

// The one place where a step's result becomes the session's outcome. cancelled (the flag was
// seen between tables or rows) sets DUMP_CANCELLED. A cancel that a receive saw first failed
// that receive with the connection's text "cancelled": as conn_failed it fails the dump with
// that text, like any other failed receive. no_memory is recorded as "out of memory"; failed
// is recorded already. Returns ok for ok, cancelled for cancelled, failed for the rest.
dump_rc session_settle(dump_context *s, dump_rc rc, const my_conn *conn);

// Worker only: replaces current_table with name (cut to 255 bytes). Lock-free; a concurrent
// session_read_table sees either the old or the new name whole.
void session_set_table(dump_context *s, const char *name);

// Host: copies a consistent current_table into out (DUMP_NAME_SIZE bytes, terminated).
// Retries while the worker is rewriting the name.
void session_read_table(const dump_context *s, char *out);

// Worker: publishes the device and inode of the file it opened in place; a temporary file
// (atomic) is not the file at out_path, which keeps the identity found at the start.
void session_set_output_file(dump_context *s, uint64_t dev, uint64_t ino, int atomic);

// Host: the output identity of a session, consistent while its worker publishes.
void session_read_output(const dump_context *s, output_identity *out);

// Accessors for the shared words. The const_casts only let a reader take an atomic_ref; a
// load never writes.
inline int32_t session_state(const dump_context *s) {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(s->state)).load(std::memory_order_acquire);
}

// Publishes a state; every write the caller made before (error, elapsed_ms) is visible to a
// host that loads this state.
inline void session_set_state(dump_context *s, int32_t state) {
  std::atomic_ref<int32_t>(s->state).store(state, std::memory_order_release);
}

inline int32_t session_cancelled(const dump_context *s) {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(s->cancel)).load(std::memory_order_relaxed);
}

inline void session_request_cancel(dump_context *s) {
  std::atomic_ref<int32_t>(s->cancel).store(1, std::memory_order_relaxed);
}
