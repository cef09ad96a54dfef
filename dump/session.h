// One dump session slot: everything that passes between a worker thread and the host.
//
// Threads: while a worker lives, exactly two threads touch a slot, the worker and one host
// thread. Every shared integer word has a single writer and is touched only through the
// accessors below; current_table is rewritten by the worker under a sequence counter and read
// by the host with session_read_table, which never returns a half-replaced name.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "api/config.h"
#include "api/mysqldump.h"
#include "dump/snapshot.h"

inline constexpr int MDUMP_SESSIONS = 4;
inline constexpr int MDUMP_ERROR_SIZE = 512;
// Sizes that hold the replies whole (JSON escaping makes at most 6 characters of a byte): a
// progress reply is 99 fixed characters, 6 * 255 of name and 93 of numbers (1722); a done
// reply 66 fixed, 6 * 4095 of path and 71 of numbers (24707), and with a binary-log position
// 41 fixed, 6 * 255 of file, 6 * 4095 of GTID and 20 of number (26161); a failure reply 23
// fixed and 6 * 511 of error (3089).
inline constexpr int MDUMP_PROGRESS_SIZE = 2048;
inline constexpr int MDUMP_RESULT_SIZE = 65536;

// Shared integer fields are plain words accessed only through std::atomic_ref: `state` stored
// with release and loaded with acquire ordering, `cancel` and the counters relaxed. Keeping
// them plain lets a slot be cleared and copied as bytes while no worker runs on it.
struct mdump_session {
  int32_t state;           // mdump_state
  int32_t cancel;          // 0 none, 1 requested; set by the host, read by the worker
  mdump_config config;     // the session's own copy of the configuration
  pthread_t thread;        // the worker thread
  int32_t thread_started;  // 1 from just before the thread is created until it is joined
  int32_t tables_total;    // tables this dump writes, once the list is final
  int32_t tables_done;     // tables completely dumped
  alignas(8) char current_table[MDUMP_NAME_SIZE];  // table being dumped; see table_seq
  int64_t rows_written;                            // data rows written, all tables
  int64_t bytes_written;                           // bytes the output file accepted
  int64_t start_ms;                                // now_ms when the worker began
  int64_t elapsed_ms;            // now_ms - start_ms, refreshed per row, at success and at the end
  char error[MDUMP_ERROR_SIZE];  // failure text; written before MDUMP_FAILED
  snapshot_position snapshot;    // the snapshot's binary-log position; written before RUNNING
  char progress_json[MDUMP_PROGRESS_SIZE];  // mdump_progress reply; always fits whole
  char result_json[MDUMP_RESULT_SIZE];      // mdump_result reply; always fits whole
  uint32_t table_seq;  // odd while current_table is being rewritten (sequence lock)
};

extern mdump_session g_sessions[MDUMP_SESSIONS];

// Milliseconds of the monotonic clock.
int64_t now_ms();

// Records a failure: copies text into error (cut to 511 bytes), then sets MDUMP_FAILED.
void worker_fail(mdump_session *s, const char *text);

// Worker only: replaces current_table with name (cut to 255 bytes). Lock-free; a concurrent
// session_read_table sees either the old or the new name whole.
void session_set_table(mdump_session *s, const char *name);

// Host: copies a consistent current_table into out (MDUMP_NAME_SIZE bytes, terminated).
// Retries while the worker is rewriting the name.
void session_read_table(const mdump_session *s, char *out);

// Accessors for the shared words. The const_casts only let a reader take an atomic_ref; a
// load never writes.
inline int32_t session_state(const mdump_session *s) {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(s->state)).load(std::memory_order_acquire);
}

// Publishes a state; every write the caller made before (error, elapsed_ms) is visible to a
// host that loads this state.
inline void session_set_state(mdump_session *s, int32_t state) {
  std::atomic_ref<int32_t>(s->state).store(state, std::memory_order_release);
}

inline int32_t session_cancelled(const mdump_session *s) {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(s->cancel)).load(std::memory_order_relaxed);
}

inline void session_request_cancel(mdump_session *s) {
  std::atomic_ref<int32_t>(s->cancel).store(1, std::memory_order_relaxed);
}

// Counters (tables_total, tables_done, rows_written, bytes_written, start_ms, elapsed_ms) and
// thread_started: read and written whole. counter_add is a load and a store, not a
// read-modify-write, because each counter has a single writer.
inline int32_t counter_load(const int32_t *p) {
  return std::atomic_ref<int32_t>(*const_cast<int32_t *>(p)).load(std::memory_order_relaxed);
}
inline int64_t counter_load(const int64_t *p) {
  return std::atomic_ref<int64_t>(*const_cast<int64_t *>(p)).load(std::memory_order_relaxed);
}
inline void counter_store(int32_t *p, int32_t v) {
  std::atomic_ref<int32_t>(*p).store(v, std::memory_order_relaxed);
}
inline void counter_store(int64_t *p, int64_t v) {
  std::atomic_ref<int64_t>(*p).store(v, std::memory_order_relaxed);
}
inline void counter_add(int32_t *p, int32_t v) {
  counter_store(p, counter_load(p) + v);
}
inline void counter_add(int64_t *p, int64_t v) {
  counter_store(p, counter_load(p) + v);
}
