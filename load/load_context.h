// The loader's context: a restore's parameters, its cancel word, its counters, its failure
// text and outcome, and what the result reports (the tables completely loaded). The loader
// works on nothing else; the host's session slot holds one, with the thread around it.
//
// Threads: the load's own threads (the reader and its connections) and one host thread touch a
// context. Every shared integer word is touched only through the accessors of files/counter.h
// or below; a counter that several load threads advance is advanced under the load's lock, so
// it keeps a single writer at a time. current_table is rewritten under a sequence counter and
// read by the host with load_read_table, which never returns a half-replaced name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "files/counter.h"
#include "load/load_config.h"

inline constexpr int LOAD_ERROR_SIZE = 512;

// States of a restore, numbered as the library's interface reports them (mdump_state).
enum load_state : int32_t {
  LOAD_IDLE = 0,
  LOAD_STARTING = 1,   // opening the file, checking its end, logging in
  LOAD_RUNNING = 2,    // statements being loaded
  LOAD_DONE = 3,       // every statement of the file loaded and committed
  LOAD_CANCELLED = 4,  // stopped on a cancel request
  LOAD_FAILED = 5      // stopped on an error; error holds its text
};

// Names one after the other, each terminated; grown by the load, freed by load_release.
struct load_names {
  char *p;
  size_t len;
  size_t cap;
  int32_t count;
};

struct load_context {
  int32_t state;        // load_state
  int32_t cancel;       // 0 none, 1 requested; set by the host
  int32_t halt;         // 1 once the load stops (cancel or failure); every connection watches it
  load_config config;   // the session's own copy of the parameters
  int32_t tables_done;  // tables whose rows are all committed
  int32_t connections;  // connections logged in
  alignas(8) char current_table[LOAD_NAME_SIZE];  // table being loaded; see table_seq
  int64_t rows;                                   // rows the server reported inserted
  int64_t bytes_read;  // bytes of the file consumed (compressed bytes for a compressed file)
  int64_t file_bytes;  // size of the file; -1 while unknown (standard input, a pipe)
  int64_t statements;  // statements sent and answered
  int64_t retries;     // statements retried after a deadlock or lock-wait timeout
  int64_t skipped;     // tables the journal showed loaded, left alone
  int64_t start_ms;    // now_ms when the load was started
  int64_t elapsed_ms;  // now_ms - start_ms, stored at success and at the end
  char error[LOAD_ERROR_SIZE];  // failure text; written before LOAD_FAILED
  int32_t fail_claim;           // 1 once a thread took the right to write error
  uint32_t table_seq;           // odd while current_table is being rewritten
  load_names done;              // tables completely loaded, as `db`.`t`
};

// Frees what a finished load left in the context.
void load_release(load_context *c);

// Records the first failure of a load (later ones are dropped), raises halt, and sets
// LOAD_FAILED once the load has ended (load_settle). text is cut to 511 bytes.
void load_fail(load_context *c, const char *text);
// load_fail with a printf format.
void load_failf(load_context *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// True once a failure was recorded.
bool load_failed(const load_context *c);

// Raises halt: every connection's next read fails, every thread of the load stops.
void load_halt(load_context *c);
inline bool load_halted(const load_context *c) {
  return counter_load(&c->halt) != 0;
}

// Ends a load: LOAD_DONE when nothing failed or was cancelled, else LOAD_FAILED or
// LOAD_CANCELLED; stores elapsed_ms.
void load_settle(load_context *c, bool complete);

// Adds a table to the completely loaded ones. false when memory ran out.
bool load_note_done(load_context *c, const char *name);
// The table name (as load_note_done took it) is not completely loaded after all: the file goes
// on with its statements.
void load_note_undone(load_context *c, const char *name);

// Load threads only: replaces current_table with name (cut to 255 bytes), under the load's
// lock so that the sequence counter has one writer at a time.
void load_set_table(load_context *c, const char *name);
// Host: copies a consistent current_table into out (LOAD_NAME_SIZE bytes, terminated).
void load_read_table(const load_context *c, char *out);

inline int32_t load_state_of(const load_context *c) {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(c->state)).load(std::memory_order_acquire);
}
inline void load_set_state(load_context *c, int32_t state) {
  std::atomic_ref<int32_t>(c->state).store(state, std::memory_order_release);
}
inline bool load_cancelled(const load_context *c) {
  return counter_load(&c->cancel) != 0;
}
inline void load_request_cancel(load_context *c) {
  counter_store(&c->cancel, 1);
}

// The load's thread: reads the file and loads it as c->config says. Its argument is the
// context; c->state is LOAD_STARTING when it starts and final when it returns.
void *load_worker(void *arg);
