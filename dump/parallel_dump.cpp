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

#include "dump/file_frame.h"
#include "dump/object_dump.h"
#include "dump/ordered_output.h"
#include "dump/snapshot.h"
#include "dump/snapshot_group.h"
#include "dump/table_dump.h"
#include "dump/work_plan.h"

namespace {

// How long the writer waits for text before it looks at the host's cancel word again.
constexpr int32_t kPollMs = 100;

struct reader {
  parallel_group *run;
  int32_t index;
  dump_context *shadow;  // the reading thread's own record
  my_conn *conn;
  bool binary_results;  // the connection's results setting for stored definitions
  pthread_t thread;
  int32_t started;
};

}  // namespace

struct parallel_group {
  dump_context *s;
  dump_list *list;
  work_info *info;
  work_plan plan;
  ordered_output out;
  reader *readers;
  my_conn **conns;
  snapshot_group group;
  int32_t count;
  bool hold;  // the lock is held for the tables without transactions
};

namespace {

dump_rc render_piece(reader *r, const work_piece &piece, dump_writer *w, int64_t *rows) {
  parallel_group *run = r->run;
  const work_group &group = run->plan.groups[piece.group];
  const dump_list_entry &e = run->list->items[group.entry];
  dump_context *s = r->shadow;
  if (piece.part == WORK_RANGE) {
    sql_text where{};
    work_range_where(&piece, run->info[group.entry].pk, &where);
    dump_rc rc = where.failed ? session_settle(s, dump_rc::no_memory, r->conn)
                              : dump_table_rows(s, r->conn, w, e.name, e.flags, where.p, rows);
    st_free(&where);
    return rc;
  }
  dump_rc rc = dump_entry(s, r->conn, w, e, piece.part == WORK_SCHEMA, &r->binary_results);
  return rc == dump_rc::ok || rc == dump_rc::cancelled ? rc : session_settle(s, rc, r->conn);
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
void publish_rows(parallel_group *run) {
  int64_t rows = 0;
  for (int32_t i = 0; i < run->count; i++)
    rows += counter_load(&run->readers[i].shadow->rows_written);
  counter_store(&run->s->rows_written, rows);
}

// The writer: every group's text in file order. ok all written; failed (recorded: the file
// refused a write, or the lock's release failed); cancelled (the host's cancel, or a stop).
dump_rc write_groups(parallel_group *run, dump_writer *w, snapshot_group *group) {
  dump_context *s = run->s;
  int32_t tables = 0, views = 0;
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
      if (rc == -2 || session_cancelled(s)) return dump_rc::cancelled;
      if (rc == 0) break;
    }
    // A table read in ranges ends its rows with a blank line, as one read whole does.
    if (run->plan.groups[g].body_pieces > 0 && run->out.groups[g].rows > 0 && dw_puts(w, "\n") != 0)
      return worker_fail_write(s, w, dump_error::DATA_WRITE);
    dump_kind kind = run->list->items[run->plan.groups[g].entry].kind;
    if (kind == DUMP_KIND_VIEW) counter_store(&s->views_done, ++views);
    if (dump_kind_is_table(kind)) counter_store(&s->tables_done, ++tables);
    if (g + 1 == run->plan.locked_groups) {
      dump_rc rc = snapshot_group_unlock(s, group);
      if (rc != dump_rc::ok) return rc;
    }
  }
  return dump_rc::ok;
}

// Starts the reading threads, writes, stops and joins them. ok, or the outcome recorded
// (failed, or cancelled for the caller to settle).
dump_rc run_readers(parallel_group *run, dump_writer *w, snapshot_group *group) {
  dump_context *s = run->s;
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
dump_rc dump_in_group(parallel_group *run, dump_writer *w) {
  dump_context *s = run->s;
  my_conn *conn = run->conns[0];
  // Tables are cut into key ranges only when rows are dumped by several connections; only
  // then are their primary keys looked up.
  const bool split = run->count > 1 && s->config.include_data;
  dump_rc rc = work_info_load(conn, s->config.database, run->list, run->info, split);
  if (rc == dump_rc::ok && !run->hold) rc = work_record_unlocked(s, run->list);
  if (rc == dump_rc::ok)
    rc = work_plan_build(conn, &s->config, run->list, run->info, run->hold, split, &run->plan);
  if (rc == dump_rc::refused) {
    worker_fail(s, run->plan.refused);
    return dump_rc::failed;
  }
  // Held for tables without transactions, the lock goes at once when there are none.
  if (rc == dump_rc::ok && run->hold && run->plan.locked_groups == 0)
    rc = snapshot_group_unlock(s, &run->group);
  if (rc != dump_rc::ok) return rc;
  int32_t *body = static_cast<int32_t *>(malloc(sizeof(int32_t) * (run->plan.group_count + 1)));
  int32_t **cancels = static_cast<int32_t **>(malloc(sizeof(int32_t *) * run->count));
  rc = body && cancels ? dump_rc::ok : dump_rc::no_memory;
  if (rc == dump_rc::ok) {
    for (int32_t g = 0; g < run->plan.group_count; g++) body[g] = run->plan.groups[g].body_pieces;
    for (int32_t i = 0; i < run->count; i++) cancels[i] = &run->readers[i].shadow->cancel;
    if (ordered_open(&run->out, run->plan.group_count, body, run->plan.piece_count, run->count,
                     cancels, &s->cancel) != 0)
      rc = dump_rc::no_memory;
  }
  free(body);
  if (rc == dump_rc::ok) {
    session_set_state(s, DUMP_RUNNING);
    dump_write_header(w, conn, &s->config, &s->snapshot);
    rc = run_readers(run, w, &run->group);
    ordered_close(&run->out);
  }
  free(cancels);
  return rc;
}

}  // namespace

dump_rc parallel_begin(dump_context *s, my_conn *conn, parallel_group **out) {
  *out = nullptr;
  const dump_config *config = &s->config;
  const int32_t n = config->threads > 1 ? config->threads : 1;
  parallel_group *g = static_cast<parallel_group *>(calloc(1, sizeof(parallel_group)));
  if (!g) return dump_rc::no_memory;
  g->s = s;
  g->count = n;
  g->hold = config->lock_nontransactional != 0;
  g->readers = static_cast<reader *>(calloc(n, sizeof(reader)));
  g->conns = static_cast<my_conn **>(calloc(n, sizeof(my_conn *)));
  dump_rc rc = g->readers && g->conns ? dump_rc::ok : dump_rc::no_memory;
  for (int32_t i = 0; rc == dump_rc::ok && i < n; i++) {
    g->conns[i] = i == 0 ? conn : static_cast<my_conn *>(calloc(1, sizeof(my_conn)));
    dump_context *shadow = static_cast<dump_context *>(calloc(1, sizeof(dump_context)));
    g->readers[i] = reader{g, i, shadow, g->conns[i], false, {}, 0};
    if (!g->conns[i] || !shadow) {
      rc = dump_rc::no_memory;
      break;
    }
    shadow->config = *config;
    shadow->before_rows = s->before_rows;
    shadow->before_rows_arg = s->before_rows_arg;
  }
  g->group.conns = g->conns;
  g->group.count = n;
  bool refused = false;
  if (rc == dump_rc::ok) rc = snapshot_group_open(s, &g->group, &s->cancel, g->hold, &refused);
  if (rc == dump_rc::ok && !refused) s->snapshot = g->group.position;
  if (rc == dump_rc::ok && !refused) {
    counter_store(&s->connections, n);
    s->snapshot_lock = g->group.lock;
    *out = g;
    return rc;
  }
  parallel_end(g);
  return rc;
}

dump_rc parallel_dump(parallel_group *g, dump_list *list, dump_writer *w) {
  g->list = list;
  g->info = static_cast<work_info *>(calloc(list->count ? list->count : 1, sizeof(work_info)));
  if (!g->info) return dump_rc::no_memory;
  return dump_in_group(g, w);
}

void parallel_end(parallel_group *g) {
  if (!g) return;
  snapshot_group_close(&g->group);
  for (int32_t i = 0; g->readers && i < g->count; i++) {
    if (i > 0) free(g->conns[i]);
    free(g->readers[i].shadow);
  }
  if (g->conns && g->conns[0]) g->conns[0]->cancel = &g->s->cancel;
  free(g->conns);
  free(g->readers);
  free(g->info);
  work_plan_free(&g->plan);
  free(g);
}
