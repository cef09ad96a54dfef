// The connections of a parallel dump: one reading thread per connection takes the pieces of
// the plan in file order and renders them; the worker's thread writes their text in order,
// keeps the progress and stops every connection on a cancel or on the first failure.
//
// Each reading thread works on a session record of its own (a copy of the configuration, its
// own cancel word, error text and counters), so every word of a record still has one writer;
// the worker's thread sums their counters into the host's record.
#include "dump/parallel_dump.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/database_list.h"
#include "dump/entry_dump.h"
#include "dump/file_frame.h"
#include "dump/object_dump.h"
#include "dump/ordered_output.h"
#include "dump/result_rows.h"
#include "dump/snapshot.h"
#include "dump/snapshot_group.h"
#include "dump/table_dump.h"
#include "dump/work_plan.h"

namespace {

// How long the writer waits for text before it looks at the host's cancel word again.
constexpr int32_t kPollMs = 100;
// How long a connection waits for a bound before it looks at its cancel word again.
constexpr int32_t kBoundPollMs = 20;

struct reader {
  parallel_group *run;
  int32_t index;
  dump_context *shadow;  // the reading thread's own record
  my_conn *conn;
  bool binary_results;  // the connection's results setting for stored definitions
  pthread_t thread;
  int32_t started;
  table_rows_plan kept;  // the column plan of the table whose ranges it read last
  int32_t kept_group;
};

// The bounds found along a walked key. The connection that reads range r first finds where it
// ends, the bound walk_step rows further along the key, and publishes it as range r + 1's
// start before it reads its rows; ranges are claimed in order, so the walk goes on while the
// rows of the ranges before are read.
struct walk_bounds {
  sql_text *bounds;  // bounds[r]: where range r starts (bounds[0] unused: the first is open)
  int32_t room;      // bounds allocated
  int32_t known;     // ranges whose start is known
  int32_t last;      // the range found to reach the table's end, or -1
};

}  // namespace

struct parallel_group {
  dump_context *s;
  dump_list *list;
  work_info *info;
  int32_t info_count;  // records at info
  work_plan plan;
  ordered_output out;
  reader *readers;
  my_conn **conns;
  snapshot_group group;
  int32_t count;
  bool hold;           // the lock is held for the tables without transactions
  walk_bounds *walks;  // per group: its walked key's bounds (only for WORK_WALK groups)
  int32_t walk_count;
  pthread_mutex_t walk_mu;
  pthread_cond_t walk_wake;
};

namespace {

// Publishes what the walk of range r found: the next range's start, or the table's end.
void walk_publish(parallel_group *run, walk_bounds *wb, int32_t r, sql_text *next) {
  pthread_mutex_lock(&run->walk_mu);
  if (next) {
    wb->bounds[r + 1] = *next;
    wb->known = r + 2;
  } else {
    wb->last = r;
  }
  pthread_cond_broadcast(&run->walk_wake);
  pthread_mutex_unlock(&run->walk_mu);
}

// The bounds of walked range piece.index: *lo its start (null: open), *hi its end (null: open),
// or *empty when an earlier range reached the table's end. Waits for the start, then walks
// to the end. ok, cancelled (a stop), or a failure settled on the reader's record.
dump_rc walk_range(reader *r, const work_piece &piece, const char **lo, sql_text *hi, bool *empty) {
  parallel_group *run = r->run;
  const work_group &group = run->plan.groups[piece.group];
  walk_bounds *wb = &run->walks[piece.group];
  const int32_t at = piece.index;
  *empty = false;
  pthread_mutex_lock(&run->walk_mu);
  while (wb->known <= at && (wb->last < 0 || wb->last >= at) && !counter_load(&r->shadow->cancel)) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += kBoundPollMs * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&run->walk_wake, &run->walk_mu, &until);
  }
  const bool known = wb->known > at;
  *lo = at > 0 && known ? wb->bounds[at].p : nullptr;
  pthread_mutex_unlock(&run->walk_mu);
  if (!known) {
    if (counter_load(&r->shadow->cancel)) return dump_rc::cancelled;
    *empty = true;
    return dump_rc::ok;
  }
  const table_key *key = run->info[group.entry].key;
  // The last planned range takes whatever is left.
  if (at + 1 == group.body_pieces) {
    walk_publish(run, wb, at, nullptr);
    return dump_rc::ok;
  }
  sql_text q{};
  key_walk_query(key, run->list->items[group.entry].name, *lo, group.walk_step, &q);
  bool found = false;
  dump_rc rc = rows_each_built(r->conn, &q, key->count,
                               [&](const my_value *row) { found = key_bound_read(key, row, hi); });
  if (rc != dump_rc::ok || !found) {
    st_free(hi);
    walk_publish(run, wb, at, nullptr);  // the range goes to the end; a failure stops all
    return rc == dump_rc::ok ? rc : session_settle(r->shadow, rc, r->conn);
  }
  // The range's own end stays in *hi; the next range's start is a copy the walk keeps.
  sql_text next{};
  st_put(&next, hi->p, hi->len);
  if (next.failed) {
    st_free(&next);
    walk_publish(run, wb, at, nullptr);
    return session_settle(r->shadow, dump_rc::no_memory, r->conn);
  }
  walk_publish(run, wb, at, &next);
  return dump_rc::ok;
}

// The rows of a range piece: where selects them, in the key's order.
dump_rc range_rows(reader *r, const work_piece &piece, const sql_text &where, const char *order,
                   dump_writer *w, int64_t *rows) {
  parallel_group *run = r->run;
  const dump_list_entry &e = run->list->items[run->plan.groups[piece.group].entry];
  if (where.failed) return session_settle(r->shadow, dump_rc::no_memory, r->conn);
  if (r->kept_group != piece.group) {
    table_rows_plan_free(&r->kept);
    r->kept_group = piece.group;
  }
  return dump_table_rows(r->shadow, r->conn, w, e.name, e.flags, where.p ? where.p : "", order,
                         &r->kept, rows);
}

dump_rc render_piece(reader *r, const work_piece &piece, const char *lo, const sql_text *hi,
                     dump_writer *w, int64_t *rows) {
  parallel_group *run = r->run;
  const work_group &group = run->plan.groups[piece.group];
  const dump_list_entry &e = run->list->items[group.entry];
  const work_info &info = run->info[group.entry];
  dump_context *s = r->shadow;
  if (piece.part == WORK_RANGE || piece.part == WORK_WALK) {
    sql_text where{}, order{};
    if (piece.part == WORK_RANGE) {
      work_range_where(&piece, info.pk, &where);
      st_ident(&order, info.pk);
    } else {
      key_range_where(info.key, lo, hi->p, &where);
      key_order_list(info.key, &order);
    }
    dump_rc rc = order.failed ? session_settle(s, dump_rc::no_memory, r->conn)
                              : range_rows(r, piece, where, order.p, w, rows);
    st_free(&where);
    st_free(&order);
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
  r->kept_group = -1;
  for (;;) {
    int32_t p = ordered_claim(out);
    if (p < 0) break;
    const work_piece &piece = r->run->plan.pieces[p];
    // A walked range's bounds first: the next connection waits for its start, and no buffer
    // is held meanwhile.
    const char *lo = nullptr;
    sql_text hi{};
    bool empty = false;
    dump_rc rc = piece.part == WORK_WALK ? walk_range(r, piece, &lo, &hi, &empty) : dump_rc::ok;
    if (rc == dump_rc::ok && ordered_begin(out, r->index, &w, p) != 0) {
      // Out of memory, unless the output is stopping anyway (then this is not the cause).
      st_free(&hi);
      worker_fail(r->shadow, dump_error::NO_MEMORY);
      ordered_stop(out, r->index);
      break;
    }
    int64_t rows = 0;
    if (rc == dump_rc::ok) {
      if (!empty) rc = render_piece(r, piece, lo, &hi, &w, &rows);
      ordered_end(out, r->index, &w, rows);
    }
    st_free(&hi);
    if (rc != dump_rc::ok) {
      ordered_stop(out, r->index);  // a failure that follows a stop is not its cause
      break;
    }
  }
  table_rows_plan_free(&r->kept);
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
  int32_t tables = counter_load(&s->tables_done);  // those of the databases before
  int32_t views = counter_load(&s->views_done);
  for (int32_t g = 0; g < run->plan.group_count; g++) {
    const work_group &grp = run->plan.groups[g];
    session_set_table(s, run->list->items[grp.entry].name);
    int64_t range_rows = 0;
    for (int32_t p = grp.first_piece; p <= grp.first_piece + grp.body_pieces; p++) {
      for (;;) {
        ordered_buffer *b = nullptr;
        int32_t rc = ordered_next(&run->out, p, &b, kPollMs);
        if (rc == 1) {
          int wr = dw_put(w, b->data, b->len);
          ordered_release(&run->out, b);
          if (wr != 0) return worker_fail_write(s, w, dump_error::DATA_WRITE);
        }
        publish_rows(run);
        if (rc == -2 || session_cancelled(s)) return dump_rc::cancelled;
        if (rc == 0) break;
      }
      if (p > grp.first_piece) range_rows += run->out.pieces[p].rows;
    }
    // A table read in ranges ends its rows with a blank line, as one read whole does.
    if (grp.body_pieces > 0 && range_rows > 0 && dw_puts(w, "\n") != 0)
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

// Makes db the default database of every connection of the group.
dump_rc use_database(parallel_group *run, const char *db) {
  for (int32_t i = 0; i < run->count; i++) {
    dump_rc rc = database_use(run->conns[i], db);
    if (rc != dump_rc::ok) return session_settle(run->s, rc, run->conns[i]);
  }
  return dump_rc::ok;
}

void walks_close(parallel_group *run) {
  for (int32_t g = 0; run->walks && g < run->walk_count; g++) {
    walk_bounds *wb = &run->walks[g];
    for (int32_t i = 0; i < wb->room; i++) st_free(&wb->bounds[i]);
    free(wb->bounds);
  }
  free(run->walks);
  run->walk_count = 0;
  run->walks = nullptr;
}

// The bounds' room of every walked group.
dump_rc walks_open(parallel_group *run) {
  walks_close(run);
  run->walks = static_cast<walk_bounds *>(
      calloc(run->plan.group_count ? run->plan.group_count : 1, sizeof(walk_bounds)));
  if (!run->walks) return dump_rc::no_memory;
  run->walk_count = run->plan.group_count;
  for (int32_t g = 0; g < run->plan.group_count; g++) {
    const work_group &grp = run->plan.groups[g];
    walk_bounds *wb = &run->walks[g];
    wb->known = 1;
    wb->last = -1;
    if (grp.walk_step <= 0 || grp.body_pieces == 0) continue;
    wb->bounds = static_cast<sql_text *>(calloc(grp.body_pieces + 1, sizeof(sql_text)));
    if (!wb->bounds) return dump_rc::no_memory;
    wb->room = grp.body_pieces + 1;
  }
  return dump_rc::ok;
}

// Notes in the result which tables are read in ranges and which whole, with the reason.
dump_rc record_cuts(parallel_group *run) {
  dump_context *s = run->s;
  for (int32_t g = 0; g < run->plan.group_count; g++) {
    const work_group &grp = run->plan.groups[g];
    const dump_list_entry &e = run->list->items[grp.entry];
    const char *why = run->info[grp.entry].whole;
    bool ok = true;
    if (grp.body_pieces > 0)
      ok = session_note_cut(s, e.name, nullptr);
    else if (why)
      ok = session_note_cut(s, e.name, why);
    if (!ok) return dump_rc::no_memory;
  }
  return dump_rc::ok;
}

// Plans the pieces of one database (inside the snapshot) and runs the readers.
dump_rc dump_in_group(parallel_group *run, dump_writer *w) {
  dump_context *s = run->s;
  my_conn *conn = run->conns[0];
  // Tables are cut into key ranges only when rows are dumped by several connections; only
  // then are their primary keys looked up.
  const bool split = run->count > 1 && s->config.include_data;
  dump_rc rc = work_info_load(conn, s->db->name, &s->config, run->list, run->info, split);
  if (rc == dump_rc::ok && !run->hold) rc = work_record_unlocked(s, run->list);
  if (rc == dump_rc::ok)
    rc = work_plan_build(conn, &s->config, run->list, run->info, run->hold, split, &run->plan);
  if (rc == dump_rc::refused) {
    worker_fail(s, run->plan.refused);
    return dump_rc::failed;
  }
  if (rc == dump_rc::ok && split) rc = record_cuts(run);
  // Held for tables without transactions, the lock goes at once when there are none.
  if (rc == dump_rc::ok && run->hold && run->plan.locked_groups == 0)
    rc = snapshot_group_unlock(s, &run->group);
  if (rc == dump_rc::ok) rc = walks_open(run);
  if (rc != dump_rc::ok) return rc;
  int32_t **cancels = static_cast<int32_t **>(malloc(sizeof(int32_t *) * run->count));
  rc = cancels ? dump_rc::ok : dump_rc::no_memory;
  if (rc == dump_rc::ok) {
    for (int32_t i = 0; i < run->count; i++) cancels[i] = &run->readers[i].shadow->cancel;
    if (ordered_open(&run->out, run->plan.piece_count, run->count, cancels, &s->cancel) != 0)
      rc = dump_rc::no_memory;
  }
  if (rc == dump_rc::ok) {
    rc = run_readers(run, w, &run->group);
    ordered_close(&run->out);
  }
  free(cancels);
  // The lock went after this database's tables without transactions: those of a database
  // after it are read outside it.
  run->hold = false;
  return rc;
}

// Why the dump reads with fewer connections than asked, for the result.
void note_few_pieces(dump_context *s, int32_t pieces) {
  snprintf(s->connections_note, sizeof s->connections_note,
           "only %d piece%s of work: %d table%s or view%s, none large enough to read in ranges",
           pieces, pieces == 1 ? "" : "s", pieces, pieces == 1 ? "" : "s", pieces == 1 ? "" : "s");
}

void note_refusal(dump_context *s, const snapshot_group *g) {
  const char *why = "";
  switch (g->refusal) {
    case SNAPSHOT_REFUSED_NO_BINARY_LOG:
      why =
          "one snapshot could not be shared: the server keeps no binary log to compare the "
          "connections' snapshots by and refused the lock that starts them together";
      break;
    case SNAPSHOT_REFUSED_NO_SNAPSHOT_POSITION:
      why =
          "one snapshot could not be shared: the server reports no snapshot positions to compare "
          "the connections' snapshots by and refused the lock that starts them together";
      break;
    case SNAPSHOT_REFUSED_BUSY:
      why =
          "one snapshot could not be shared: commits kept falling between the connections' "
          "snapshots and the server refused the lock that starts them together";
      break;
    case SNAPSHOT_REFUSED_LOCK_ASKED:
    case SNAPSHOT_REFUSED_NONE:
      why = "the server refused the lock for the tables without transactions";
      break;
  }
  snprintf(s->connections_note, sizeof s->connections_note, "%s (%.400s)", why, g->refused_text);
}

}  // namespace

dump_rc parallel_begin(dump_context *s, my_conn *conn, parallel_group **out) {
  *out = nullptr;
  const dump_config *config = &s->config;
  const int32_t asked = config->threads > 1 ? config->threads : 1;
  int32_t n = asked;
  // Several databases are planned one after the other once the snapshot stands: they keep
  // as many connections as asked.
  if (asked > 1 && !dump_many_databases(config)) {
    dump_rc rc = work_useful_connections(conn, config->database, config, &n);
    if (rc != dump_rc::ok) return rc;
    if (n < asked) note_few_pieces(s, n);
    // One connection and no lock: the dump is made as without a group.
    if (n == 1 && !config->lock_nontransactional) return dump_rc::ok;
  }
  parallel_group *g = static_cast<parallel_group *>(calloc(1, sizeof(parallel_group)));
  if (!g) return dump_rc::no_memory;
  g->s = s;
  g->count = n;
  pthread_mutex_init(&g->walk_mu, nullptr);
  pthread_cond_init(&g->walk_wake, nullptr);
  g->hold = config->lock_nontransactional != 0;
  g->readers = static_cast<reader *>(calloc(n, sizeof(reader)));
  g->conns = static_cast<my_conn **>(calloc(n, sizeof(my_conn *)));
  dump_rc rc = g->readers && g->conns ? dump_rc::ok : dump_rc::no_memory;
  for (int32_t i = 0; rc == dump_rc::ok && i < n; i++) {
    g->conns[i] = i == 0 ? conn : static_cast<my_conn *>(calloc(1, sizeof(my_conn)));
    dump_context *shadow = static_cast<dump_context *>(calloc(1, sizeof(dump_context)));
    g->readers[i] = reader{g, i, shadow, g->conns[i], false, {}, 0, {}, -1};
    if (!g->conns[i] || !shadow) {
      rc = dump_rc::no_memory;
      break;
    }
    shadow->config = *config;
    // The logins are made with the dump's own record: a reader's copy needs no password.
    explicit_bzero(shadow->config.password, sizeof shadow->config.password);
    shadow->before_rows = s->before_rows;
    shadow->before_rows_arg = s->before_rows_arg;
  }
  g->group.conns = g->conns;
  g->group.count = n;
  bool refused = false;
  if (rc == dump_rc::ok) rc = snapshot_group_open(s, &g->group, &s->cancel, g->hold, &refused);
  if (rc == dump_rc::ok && refused && asked > 1) note_refusal(s, &g->group);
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

dump_rc parallel_dump(parallel_group *g, dump_list *list, dump_writer *w, bool use) {
  dump_context *s = g->s;
  if (use) {
    dump_rc rc = use_database(g, s->db->name);
    if (rc != dump_rc::ok) return rc;
  }
  for (int32_t i = 0; i < g->count; i++) g->readers[i].shadow->db = s->db;
  // What the database before left: its plan, and its facts (their keys are the info's own).
  work_plan_free(&g->plan);
  g->plan = work_plan{};
  work_info_free(g->info, g->info_count);
  free(g->info);
  g->list = list;
  g->info = static_cast<work_info *>(calloc(list->count ? list->count : 1, sizeof(work_info)));
  g->info_count = g->info ? list->count : 0;
  if (!g->info) return dump_rc::no_memory;
  return dump_in_group(g, w);
}

void parallel_end(parallel_group *g) {
  if (!g) return;
  snapshot_group_close(&g->group);
  for (int32_t i = 0; g->readers && i < g->count; i++) {
    if (i > 0) free(g->conns[i]);
    if (g->readers[i].shadow)
      explicit_bzero(g->readers[i].shadow->config.password,
                     sizeof g->readers[i].shadow->config.password);
    free(g->readers[i].shadow);
  }
  if (g->conns && g->conns[0]) g->conns[0]->cancel = &g->s->cancel;
  free(g->conns);
  free(g->readers);
  work_info_free(g->info, g->info_count);
  free(g->info);
  walks_close(g);
  pthread_mutex_destroy(&g->walk_mu);
  pthread_cond_destroy(&g->walk_wake);
  work_plan_free(&g->plan);
  free(g);
}
