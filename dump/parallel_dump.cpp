// The connections of a parallel dump: one reading thread per connection takes the pieces of
// the plan in file order and renders them; the worker's thread writes their text in order,
// keeps the progress and stops every connection on a cancel or on the first failure.
//
// Each reading thread works on a session record of its own (a copy of the configuration, its
// own cancel word, error text and counters), so every word of a record still has one writer;
// the worker's thread sums their counters into the host's record.
#include "dump/parallel_dump.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "dump/dump.h"
#include "dump/ordered_output.h"
#include "dump/snapshot_group.h"
#include "dump/work_plan.h"

namespace {

// How long the writer waits for text before it looks at the host's cancel word again.
constexpr int32_t kPollMs = 100;

struct parallel_run;

struct reader {
  parallel_run *run;
  int32_t index;
  mdump_session *shadow;  // the reading thread's own record
  my_conn *conn;
  pthread_t thread;
  int32_t started;
};

struct parallel_run {
  mdump_session *s;
  dump_list *list;
  work_info *info;
  work_plan plan;
  ordered_output out;
  reader *readers;
  int32_t count;
};

dump_rc render_piece(reader *r, const work_piece &piece, dump_writer *w, int64_t *rows) {
  parallel_run *run = r->run;
  const work_group &group = run->plan.groups[piece.group];
  const dump_list_entry &e = run->list->items[group.entry];
  if (piece.part == WORK_WHOLE) return dump_one_table(r->shadow, r->conn, w, e.name, e.kind);
  if (piece.part == WORK_SCHEMA) return dump_table_head(r->shadow, r->conn, w, e.name, e.kind);
  sql_text where{};
  work_range_where(&piece, run->info[group.entry].pk, &where);
  dump_rc rc = where.failed ? session_settle(r->shadow, dump_rc::no_memory, r->conn)
                            : dump_table_rows(r->shadow, r->conn, w, e.name, where.p, rows);
  st_free(&where);
  return rc;
}

void *reader_main(void *arg) {
  reader *r = static_cast<reader *>(arg);
  ordered_output *out = &r->run->out;
  dump_writer w{};
  w.bytes_written = &r->shadow->bytes_written;
  for (;;) {
    int32_t p = ordered_claim(out);
    if (p < 0) break;
    const work_piece &piece = r->run->plan.pieces[p];
    if (ordered_begin(out, r->index, &w, piece.group, piece.part == WORK_RANGE) != 0) {
      // Out of memory, unless the output is stopping anyway (then this is not the cause).
      worker_fail(r->shadow, dump_error::NO_MEMORY);
      ordered_stop(out, r->index);
      break;
    }
    int64_t rows = 0;
    dump_rc rc = render_piece(r, piece, &w, &rows);
    ordered_end(out, r->index, &w, rows);
    if (rc != dump_rc::ok) {
      ordered_stop(out, r->index);  // a failure that follows a stop is not its cause
      break;
    }
  }
  return nullptr;
}

// Rows of every connection into the host's record.
void publish_rows(parallel_run *run) {
  int64_t rows = 0;
  for (int32_t i = 0; i < run->count; i++)
    rows += counter_load(&run->readers[i].shadow->rows_written);
  counter_store(&run->s->rows_written, rows);
}

// The writer: every group's text in file order. ok all written; failed (recorded: the file
// refused a write, or the lock's release failed); cancelled (the host's cancel, or a stop).
dump_rc write_groups(parallel_run *run, dump_writer *w, snapshot_group *group) {
  mdump_session *s = run->s;
  for (int32_t g = 0; g < run->plan.group_count; g++) {
    session_set_table(s, run->list->items[run->plan.groups[g].entry].name);
    for (;;) {
      ordered_buffer *b = nullptr;
      int32_t rc = ordered_next(&run->out, g, &b, kPollMs);
      if (rc == 1) {
        int wr = dw_put(w, b->data, b->len);
        ordered_release(&run->out, b);
        if (wr != 0) return worker_fail_write(s, w, dump_error::DATA_WRITE);
      }
      publish_rows(run);
      if (rc == 0) break;
      if (rc == -2 || session_cancelled(s)) return dump_rc::cancelled;
    }
    // A table read in ranges ends its rows with a blank line, as one read whole does.
    if (run->plan.groups[g].body_pieces > 0 && run->out.groups[g].rows > 0 && dw_puts(w, "\n") != 0)
      return worker_fail_write(s, w, dump_error::DATA_WRITE);
    counter_store(&s->tables_done, g + 1);
    if (g + 1 == run->plan.locked_groups) {
      dump_rc rc = snapshot_group_unlock(s, group);
      if (rc != dump_rc::ok) return rc;
    }
  }
  return dump_rc::ok;
}

// Starts the reading threads, writes, stops and joins them. ok, or the outcome recorded
// (failed, or cancelled for the caller to settle).
dump_rc run_readers(parallel_run *run, dump_writer *w, snapshot_group *group) {
  mdump_session *s = run->s;
  int32_t started = 0;
  int err = 0;
  for (int32_t i = 0; i < run->count; i++) {
    reader *r = &run->readers[i];
    r->conn->cancel = &r->shadow->cancel;
    int e = pthread_create(&r->thread, nullptr, reader_main, r);
    if (e == 0) {
      r->started = 1;
      started++;
    } else {
      err = e;  // the connections that have a thread take its pieces too
    }
  }
  dump_rc rc = dump_rc::failed;
  if (started == 0)
    worker_fail_errno(s, dump_error::THREAD_CREATE, err);
  else
    rc = write_groups(run, w, group);
  if (rc != dump_rc::ok) ordered_stop(&run->out, -1);
  for (int32_t i = 0; i < run->count; i++)
    if (run->readers[i].started) pthread_join(run->readers[i].thread, nullptr);
  publish_rows(run);
  s->buffered_peak = run->out.buffered_peak;
  if (rc != dump_rc::cancelled) return rc;
  // Stopped: by the first connection that failed, else by the host's cancel.
  int32_t failed = run->out.failed_conn;
  if (failed < 0) return dump_rc::cancelled;
  worker_fail(s, run->readers[failed].shadow->error);
  return dump_rc::failed;
}

// Plans the pieces (inside the snapshot), writes the header and runs the readers.
dump_rc dump_in_group(parallel_run *run, dump_writer *w, snapshot_group *group, bool hold) {
  mdump_session *s = run->s;
  my_conn *conn = group->conns[0];
  dump_rc rc = hold ? dump_rc::ok : work_record_unlocked(s, run->list, run->info);
  if (rc == dump_rc::ok)
    rc = work_plan_build(conn, &s->config, run->list, run->info, hold, run->count > 1, &run->plan);
  if (rc != dump_rc::ok) return rc;
  int32_t *body = static_cast<int32_t *>(malloc(sizeof(int32_t) * (run->plan.group_count + 1)));
  int32_t **cancels = static_cast<int32_t **>(malloc(sizeof(int32_t *) * run->count));
  rc = body && cancels ? dump_rc::ok : dump_rc::no_memory;
  if (rc == dump_rc::ok) {
    for (int32_t g = 0; g < run->plan.group_count; g++) body[g] = run->plan.groups[g].body_pieces;
    for (int32_t i = 0; i < run->count; i++) cancels[i] = &run->readers[i].shadow->cancel;
    if (ordered_open(&run->out, run->plan.group_count, body, run->plan.piece_count, run->count,
                     cancels) != 0)
      rc = dump_rc::no_memory;
  }
  free(body);
  if (rc == dump_rc::ok) {
    session_set_state(s, DUMP_RUNNING);
    dump_write_header(w, conn, &s->config);
    rc = run_readers(run, w, group);
    ordered_close(&run->out);
  }
  free(cancels);
  return rc;
}

bool any_unsnapshotted(const dump_list *list, const work_info *info) {
  for (int32_t i = 0; i < list->count; i++)
    if (list->items[i].kind == DUMP_KIND_TABLE && !info[i].transactional) return true;
  return false;
}

}  // namespace

dump_rc parallel_dump(mdump_session *s, my_conn *conn, dump_list *list, dump_writer *w, bool *one) {
  *one = false;
  const dump_config *config = &s->config;
  const int32_t n = config->threads > 1 ? config->threads : 1;
  parallel_run run{};
  run.s = s;
  run.list = list;
  run.count = n;
  run.info = static_cast<work_info *>(calloc(list->count ? list->count : 1, sizeof(work_info)));
  run.readers = static_cast<reader *>(calloc(n, sizeof(reader)));
  my_conn **conns = static_cast<my_conn **>(calloc(n, sizeof(my_conn *)));
  dump_rc rc = run.info && run.readers && conns ? dump_rc::ok : dump_rc::no_memory;
  for (int32_t i = 0; rc == dump_rc::ok && i < n; i++) {
    conns[i] = i == 0 ? conn : static_cast<my_conn *>(calloc(1, sizeof(my_conn)));
    mdump_session *shadow = static_cast<mdump_session *>(calloc(1, sizeof(mdump_session)));
    run.readers[i] = reader{&run, i, shadow, conns[i], {}, 0};
    if (!conns[i] || !shadow) {
      rc = dump_rc::no_memory;
      break;
    }
    shadow->config = *config;
    shadow->start_ms = counter_load(&s->start_ms);
    shadow->before_rows = s->before_rows;
    shadow->before_rows_arg = s->before_rows_arg;
  }
  if (rc == dump_rc::ok) rc = work_info_load(conn, config->database, list, run.info, n > 1);
  bool hold = false;
  if (rc == dump_rc::ok) {
    hold = config->lock_nontransactional && any_unsnapshotted(list, run.info);
    *one = n == 1 && !hold;  // one connection and nothing to lock: the plain dump
  }
  snapshot_group group{};
  group.conns = conns;
  group.count = n;
  group.opened = 1;
  if (rc == dump_rc::ok && !*one) {
    rc = snapshot_group_open(s, &group, &s->cancel, hold, one);
    for (int32_t i = 0; i < n; i++)
      explicit_bzero(run.readers[i].shadow->config.password, sizeof config->password);
    if (rc == dump_rc::ok && !*one) {
      counter_store(&s->connections, n);
      s->snapshot_lock = group.lock;
      rc = dump_in_group(&run, w, &group, hold);
    }
  }
  snapshot_group_close(&group);
  conn->cancel = &s->cancel;
  for (int32_t i = 0; run.readers && i < n; i++) {
    if (i > 0) free(conns[i]);
    free(run.readers[i].shadow);
  }
  free(conns);
  free(run.readers);
  free(run.info);
  work_plan_free(&run.plan);
  return rc;
}
