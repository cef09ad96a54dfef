// One dump session slot: everything that passes between a worker thread and the host.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "api/config.h"
#include "api/mysqldump.h"

inline constexpr int MDUMP_SESSIONS = 4;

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
  int64_t rows_written;    // data rows written, all tables
  int64_t bytes_written;   // bytes the output file accepted
  int64_t start_ms;        // now_ms when the worker began
  int64_t elapsed_ms;      // now_ms - start_ms, refreshed per row, at success and at the end
  char error[512];         // failure text; written before state becomes MDUMP_FAILED
  char progress_json[2048];   // mdump_progress reply; always fits whole
  char result_json[32768];    // mdump_result reply; always fits whole
  uint32_t table_seq;      // odd while current_table is being rewritten (sequence lock)
};

extern mdump_session g_sessions[MDUMP_SESSIONS];

// Milliseconds of the monotonic clock.
int64_t now_ms();

// Records a failure: copies text into error (cut to 511 bytes), then sets MDUMP_FAILED.
void worker_fail(mdump_session *s, const char *text);
