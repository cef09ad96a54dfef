// The load's thread: the file, its end, the connections, the reader feeding them, the outcome.
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "client/clock.h"
#include "client/server_version.h"
#include "client/wire.h"
#include "files/input_source.h"
#include "load/deferred_keys.h"
#include "load/load_connection.h"
#include "load/load_context.h"
#include "load/load_journal.h"
#include "load/load_queue.h"
#include "load/section_index.h"
#include "load/statement_kind.h"
#include "load/statement_reader.h"

namespace {

// How a dump of databases by this library starts (its accounts file starts otherwise and has
// no footer), and the last line of a complete one.
const char kOwnHead[] = "-- halvorne-mysqldump 1.0.0\n";
const char kOwnLastStatement[] = "SET TIME_ZONE=@OLD_TIME_ZONE";
const char kOwnFooterEnd[] = "SET TIME_ZONE=@OLD_TIME_ZONE;\n";
// The statement an incomplete dump of this library ends with.
const char kIncomplete[] = "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='incomplete dump: ";
// A table's run of statements is read ahead when it holds at least this many commits.
constexpr uint64_t kSectionUnits = 8;

struct look_ahead;

struct load_run {
  load_context *c;
  load_queue q;
  input_source *src;  // the file
  uint32_t nbe_ansi;  // the server's NO_BACKSLASH_ESCAPES (1) and ANSI_QUOTES (2)
  uint64_t stmt_max;
  // The first pass over a plain file, on a thread of its own, and what it found.
  pthread_t scan_thread;
  bool scanning;
  int32_t scan_stop;
  // Under ahead_mu: the sections, where the file's reader stands, the ones read ahead.
  pthread_mutex_t ahead_mu;
  bool index_ready;
  section_index index;
  uint8_t *section_state;  // by section: kWaiting, kAhead (read by its own reader), kPassed
  int32_t next_section;    // the first section the file's reader has not passed
  uint64_t at;             // the file's reader: the offset past its last statement
  int64_t at_epoch;        // and the statements outside tables it met
  look_ahead *ahead[LOAD_MAX_AHEAD];  // readers of sections (slot i queues on lane i + 1)
  int32_t ahead_max;                  // readers running at once
  bool reader_done;                   // the file's reader stopped: nothing more is started
  load_journal journal;
  my_conn conns[LOAD_MAX_THREADS];
  bool logged_in[LOAD_MAX_THREADS];
  pthread_t threads[LOAD_MAX_THREADS];
  bool started[LOAD_MAX_THREADS];
  uint32_t server_version;
  int32_t logins_pending;  // connections still to log in (under q.mu); the last wipes the password
};

// A login was made or failed: once none is left, the password is wiped.
void login_settled(load_run *run) {
  pthread_mutex_lock(&run->q.mu);
  if (--run->logins_pending == 0)
    explicit_bzero(run->c->config.password, sizeof run->c->config.password);
  pthread_mutex_unlock(&run->q.mu);
}

struct conn_arg {
  load_run *run;
  int32_t index;
};

// The reason of an incomplete-dump ending: the text between the fixed start and the quote.
void incomplete_reason(const uint8_t *p, uint64_t n, char *out, size_t cap) {
  size_t o = 0;
  for (uint64_t i = 0; i < n && o + 1 < cap; i++) {
    if (p[i] == '\'') {
      if (i + 1 < n && p[i + 1] == '\'') {
        out[o++] = '\'';
        i++;
        continue;
      }
      break;
    }
    out[o++] = static_cast<char>(p[i]);
  }
  out[o] = 0;
}

// A plain file's end is read before anything is loaded: a dump of this library that did not
// complete is refused.
bool check_end(load_context *c, const input_source *src) {
  uint8_t head[64];
  int64_t hn = source_head(src, head, sizeof head);
  if (hn < 0) return true;  // read as it comes (compressed, a pipe)
  bool own = static_cast<size_t>(hn) >= sizeof kOwnHead - 1 &&
             memcmp(head, kOwnHead, sizeof kOwnHead - 1) == 0;
  uint8_t tail[1024];
  int64_t tn = source_tail(src, tail, sizeof tail);
  if (tn < 0) return true;
  const uint8_t *at = static_cast<const uint8_t *>(
      memmem(tail, static_cast<size_t>(tn), kIncomplete, sizeof kIncomplete - 1));
  if (at) {
    char reason[256];
    const uint8_t *r = at + sizeof kIncomplete - 1;
    incomplete_reason(r, static_cast<uint64_t>(tail + tn - r), reason, sizeof reason);
    load_failf(c, "incomplete dump: %s", reason);
    return false;
  }
  size_t fl = sizeof kOwnFooterEnd - 1;
  if (own && (static_cast<size_t>(tn) < fl || memcmp(tail + tn - fl, kOwnFooterEnd, fl) != 0)) {
    load_fail(c, "incomplete dump: the file ends before the dump's footer");
    return false;
  }
  return true;
}

// `db`.`t` of table t, as the list of loaded tables names it.
void done_label(const load_table *t, char *out, size_t cap) {
  char qd[2 * LOAD_NAME_SIZE + 2], qn[2 * LOAD_NAME_SIZE + 2];
  quote_name(t->db, qd, sizeof qd);
  quote_name(t->name, qn, sizeof qn);
  snprintf(out, cap, "%s.%s", qd, qn);
}

// A table's statements are all in: the result and the journal count it as loaded.
void note_loaded(load_run *run, int32_t table) {
  load_context *c = run->c;
  load_table *t = queue_table_at(&run->q, table);
  char label[sizeof t->label];
  done_label(t, label, sizeof label);
  pthread_mutex_lock(&run->q.mu);
  bool ok = load_note_done(c, label);
  t->counted = ok;
  counter_add(&c->tables_done, 1);
  int jr = journal_add_table(&run->journal, t->db, t->name);
  pthread_mutex_unlock(&run->q.mu);
  if (!ok) load_fail(c, "out of memory");
  if (jr != 0) load_failf(c, "cannot write the journal: %s", strerror(errno));
}

// Before the first unit of a table that its file goes on with after its close: the table is
// not completely loaded any more, neither for the result nor for a later run's journal.
bool reopen_table(load_run *run, int32_t table) {
  load_context *c = run->c;
  load_table *t = queue_table_at(&run->q, table);
  char label[sizeof t->label];
  done_label(t, label, sizeof label);
  pthread_mutex_lock(&run->q.mu);
  if (t->counted) {  // not when its earlier parts were loaded by an earlier run
    load_note_undone(c, label);
    counter_add(&c->tables_done, -1);
    t->counted = false;
  }
  int jr = journal_add_reopen(&run->journal, t->db, t->name);
  pthread_mutex_unlock(&run->q.mu);
  if (jr != 0) load_failf(c, "cannot write the journal: %s", strerror(errno));
  return jr == 0;
}

// One connection's loop: units until the queue is done or the load halts.
void *conn_main(void *arg) {
  conn_arg *a = static_cast<conn_arg *>(arg);
  load_run *run = a->run;
  load_context *c = run->c;
  int32_t me = a->index;
  free(a);
  my_conn *conn = &run->conns[me];
  if (!run->logged_in[me]) {
    int32_t rc = load_connect(c, conn);
    login_settled(run);
    if (rc != 0) {
      queue_wake(&run->q);
      return nullptr;
    }
    run->logged_in[me] = true;
    pthread_mutex_lock(&run->q.mu);
    counter_add(&c->connections, 1);
    pthread_mutex_unlock(&run->q.mu);
  }
  for (;;) {
    load_unit *u = queue_take(&run->q, c, me);
    if (!u) break;
    if (u->reopen && !reopen_table(run, u->table)) {
      queue_wake(&run->q);
      break;
    }
    if (load_run_unit(c, &run->q, conn, u) != 0) {
      queue_wake(&run->q);
      break;
    }
    // A closed table counts as loaded before its next unit may start: a reopen comes after.
    if (u->kind == unit_kind::close) note_loaded(run, u->table);
    int64_t ordinal = u->kind == unit_kind::barrier ? u->ordinal : 0;
    queue_done(&run->q, u, me);
    if (ordinal > 0) {
      pthread_mutex_lock(&run->q.mu);
      int jr = journal_add_statement(&run->journal, ordinal);
      pthread_mutex_unlock(&run->q.mu);
      if (jr != 0) load_failf(c, "cannot write the journal: %s", strerror(errno));
    }
  }
  return nullptr;
}

// A reader's state between statements.
struct feed {
  load_run *run;
  statement_reader reader;
  char db[LOAD_NAME_SIZE];  // the database statements without one go into
  int32_t open_table;       // the table whose statements come now, -1 none
  load_unit *rows;          // INSERTs of open_table gathered for one commit
  bool own;                 // the file is a dump of this library
  bool footer_seen;         // the last statement was the footer's last
  uint8_t lane;             // the queue's lane of this reader's units
  bool by_offset;           // progress is the text scanned (a plain file), not bytes read
  uint64_t skipped;         // bytes of the file another reader read in its place
  uint64_t reported;        // progress added to the context's bytes_read so far
  int64_t epoch;            // statements that are no one table's met so far
};

// A section of the file read by a reader of its own.
struct look_ahead {
  const load_section *s;
  int32_t table;
  feed f;
  input_source src;
  pthread_t thread;
  bool ok;
  bool finished;  // under ahead_mu: all of the section is queued (or the load stopped)
};

enum : uint8_t { kWaiting = 0, kAhead = 1, kPassed = 2 };

bool push(feed *f, load_unit *u) {
  u->lane = f->lane;
  if (u->table >= 0) {
    load_table *t = queue_table_at(&f->run->q, u->table);
    u->reopen = t->reopened;
    t->reopened = false;
  }
  return queue_push(&f->run->q, f->run->c, u);
}

// Adds what this reader consumed since last time to the bytes read: several readers add to the
// one counter, each its own share, so that it only grows and ends at the file's size.
void report_progress(feed *f) {
  uint64_t now = f->by_offset ? f->reader.offset - f->skipped
                              : static_cast<uint64_t>(counter_load(&f->reader.src->consumed));
  if (now == f->reported) return;
  pthread_mutex_lock(&f->run->q.mu);
  counter_add(&f->run->c->bytes_read, static_cast<int64_t>(now - f->reported));
  pthread_mutex_unlock(&f->run->q.mu);
  f->reported = now;
}

bool flush_rows(feed *f) {
  if (!f->rows) return true;
  load_unit *u = f->rows;
  f->rows = nullptr;
  return push(f, u);
}

bool no_memory(load_context *c) {
  load_fail(c, "out of memory");
  return false;
}

// The open table's statements end: its deferred keys, then it counts as loaded.
bool close_table(feed *f) {
  if (!flush_rows(f)) return false;
  if (f->open_table < 0) return true;
  int32_t t = f->open_table;
  f->open_table = -1;
  load_table *tab = queue_table_at(&f->run->q, t);
  if (tab->closed) return true;
  tab->closed = true;
  if (tab->skipped) return true;
  load_unit *u = unit_new(unit_kind::close, t);
  if (!u) return no_memory(f->run->c);
  if (tab->deferred) {  // the keys are added once, whatever follows
    bool ok =
        unit_add(u, reinterpret_cast<const uint8_t *>(tab->deferred), strlen(tab->deferred), 0);
    free(tab->deferred);
    tab->deferred = nullptr;
    if (!ok) {
      unit_free(u);
      return no_memory(f->run->c);
    }
  }
  return push(f, u);
}

// A statement of one table.
bool feed_table(feed *f, const stmt_info &info, const uint8_t *text, uint64_t len, int64_t line) {
  load_context *c = f->run->c;
  const char *db = info.has_db ? info.db : f->db;
  int32_t t = queue_table(&f->run->q, db, info.table, c->config.database);
  if (t < 0) return no_memory(c);
  if (t != f->open_table) {
    if (!close_table(f)) return false;
    f->open_table = t;
    load_table *tab = queue_table_at(&f->run->q, t);
    // A part of the file with this table's statements (its CREATE may be in one, its rows in
    // another): an earlier run's journal tells how many of its parts are all in.
    bool reopens = tab->closed;
    tab->closed = false;
    tab->skipped = f->run->journal.resumed &&
                   tab->parts < journal_table_parts(&f->run->journal, db, info.table);
    if (tab->skipped && tab->parts == 0) counter_add(&c->skipped, int64_t{1});
    tab->parts++;
    // Open again after it counted as loaded: the next unit says that it no longer does.
    if (reopens && !tab->skipped) tab->reopened = true;
  }
  load_table *tab = queue_table_at(&f->run->q, t);
  if (tab->skipped) return true;
  if (info.kind == stmt_kind::insert) {
    if (f->rows && f->rows->len + len + 32 > c->config.unit_bytes && !flush_rows(f)) return false;
    if (!f->rows && !(f->rows = unit_new(unit_kind::rows, t))) return no_memory(c);
    if (!unit_add(f->rows, text, len, line)) return no_memory(c);
    return true;
  }
  if (!flush_rows(f)) return false;
  load_unit *u = unit_new(unit_kind::table, t);
  if (!u) return no_memory(c);
  u->after_all = info.references;
  bool ok = true;
  if (info.create_table && f->run->journal.resumed && !tab->dropped) {
    // A table an earlier run left half-loaded starts again from its CREATE.
    char drop[4 * LOAD_NAME_SIZE + 64];
    char qd[2 * LOAD_NAME_SIZE + 2], qn[2 * LOAD_NAME_SIZE + 2];
    quote_name(db, qd, sizeof qd);
    quote_name(info.table, qn, sizeof qn);
    snprintf(drop, sizeof drop, "DROP TABLE IF EXISTS %s.%s", qd, qn);
    ok = unit_add(u, reinterpret_cast<const uint8_t *>(drop), strlen(drop), 0);
  }
  if (info.drop_table) tab->dropped = true;
  if (ok && info.create_table && c->config.defer_indexes) {
    deferred_create dc;
    if (defer_keys(text, len, db, info.table, &dc) == 0 && dc.alter) {
      ok = unit_add(u, reinterpret_cast<const uint8_t *>(dc.create), dc.create_len, line);
      free(tab->deferred);
      tab->deferred = dc.alter;
      free(dc.create);
      if (!ok) return no_memory(c);
      return push(f, u);
    }
  }
  if (ok) ok = unit_add(u, text, len, line);
  if (!ok) {
    unit_free(u);
    return no_memory(c);
  }
  return push(f, u);
}

bool feed_global(feed *f, unit_kind kind, const uint8_t *text, uint64_t len, int64_t line) {
  load_context *c = f->run->c;
  if (!flush_rows(f)) return false;
  int64_t ordinal = f->reader.ordinal;
  if (kind == unit_kind::barrier) {
    if (!close_table(f)) return false;
    if (ordinal <= f->run->journal.statements_done) return true;  // ran in an earlier run
  }
  load_unit *u = unit_new(kind, -1);
  if (!u) return no_memory(c);
  u->ordinal = kind == unit_kind::barrier ? ordinal : 0;
  if (!unit_add(u, text, len, line)) {
    unit_free(u);
    return no_memory(c);
  }
  return push(f, u);
}

bool try_look_ahead(load_run *run, bool by_reader);

// A look-ahead reader's loop: the statements of its section, all of its table (or nothing to
// the server), then the table's close; then another section may start in its place.
void *ahead_main(void *arg) {
  look_ahead *la = static_cast<look_ahead *>(arg);
  feed *f = &la->f;
  load_run *run = f->run;
  load_context *c = run->c;
  bool ok = true;
  for (;;) {
    const uint8_t *text;
    uint64_t len;
    int64_t line;
    int rc = reader_next(&f->reader, &text, &len, &line);
    report_progress(f);
    if (rc == -2 || load_halted(c)) {
      ok = false;
      break;
    }
    if (rc < 0) {
      load_fail(c, f->reader.error);
      ok = false;
      break;
    }
    if (rc == 0) break;
    stmt_info info;
    classify_statement(text, len, run->server_version, &info);
    section_role role = role_of(info);
    if (role == section_role::neutral) continue;
    const char *db = info.has_db ? info.db : f->db;
    if (role != section_role::table || strcmp(info.table, la->s->table) != 0 ||
        strcmp(db, la->s->db) != 0) {
      load_failf(c, "line %lld: the file changed while it was being read",
                 static_cast<long long>(line));
      ok = false;
      break;
    }
    if (!feed_table(f, info, text, len, line)) {
      ok = false;
      break;
    }
  }
  if (ok) ok = close_table(f);
  if (f->rows) unit_free(f->rows);
  f->rows = nullptr;
  // Its rows are all queued: the other tables may have as many connections again.
  queue_look_ahead(&run->q, la->table, f->lane, la->s->largest, false);
  pthread_mutex_lock(&run->ahead_mu);
  la->ok = ok;
  la->finished = true;
  pthread_mutex_unlock(&run->ahead_mu);
  return nullptr;
}

// Starts a reader of its own in slot on section i, which the file's reader has not reached
// (under ahead_mu). The section holds its table's first statements in the file: the file's
// reader has nothing of that table open or queued.
bool start_look_ahead(load_run *run, int32_t slot, int32_t i) {
  load_context *c = run->c;
  const load_section *s = &run->index.items[i];
  int32_t t = queue_table(&run->q, s->db, s->table, c->config.database);
  if (t < 0) return no_memory(c);
  look_ahead *la = static_cast<look_ahead *>(calloc(1, sizeof(look_ahead)));
  if (!la) return no_memory(c);
  la->s = s;
  la->table = t;
  la->f.run = run;
  la->f.lane = static_cast<uint8_t>(slot + 1);
  la->f.open_table = -1;
  la->f.by_offset = true;
  la->f.reported = s->start.offset;
  snprintf(la->f.db, sizeof la->f.db, "%s", s->use_db);
  if (source_open_range(&la->src, run->src, static_cast<int64_t>(s->start.offset),
                        static_cast<int64_t>(s->end.offset), &c->halt) != 0 ||
      reader_init(&la->f.reader, &la->src, run->stmt_max, run->server_version,
                  (run->nbe_ansi & 1) != 0, (run->nbe_ansi & 2) != 0) != 0) {
    source_close(&la->src);
    free(la);
    return no_memory(c);
  }
  reader_start_at(&la->f.reader, s->start);
  queue_look_ahead(&run->q, t, la->f.lane, s->largest, true);
  if (pthread_create(&la->thread, nullptr, ahead_main, la) != 0) {
    queue_look_ahead(&run->q, t, la->f.lane, s->largest, false);
    reader_free(&la->f.reader);
    source_close(&la->src);
    free(la);
    load_fail(c, "thread create failed");
    return false;
  }
  run->ahead[slot] = la;
  run->section_state[i] = kAhead;
  return true;
}

// Under ahead_mu: starts readers on sections of the epoch the file's reader is in, ahead of it,
// while slots are free: the epoch's largest first, then the nearest. The file's reader itself
// may start one it stands at; another thread only one it is short of (the file's reader may
// be reading the statement at its offset).
bool try_look_ahead(load_run *run, bool by_reader) {
  if (!run->index_ready || run->reader_done || load_halted(run->c)) return true;
  for (;;) {
    int32_t slot = -1, running = 0;
    for (int32_t k = 0; k < LOAD_MAX_AHEAD; k++) {
      if (!run->ahead[k]) {
        if (slot < 0) slot = k;
      } else if (!run->ahead[k]->finished) {
        running++;
      }
    }
    if (slot < 0 || running >= run->ahead_max) return true;
    int32_t pick = -1;
    for (int32_t i = run->next_section; i < run->index.count; i++) {
      const load_section *s = &run->index.items[i];
      if (s->epoch != run->at_epoch) break;
      if (run->section_state[i] != kWaiting || s->start.offset < run->at ||
          (!by_reader && s->start.offset == run->at))
        continue;
      if (s->largest) {
        pick = i;
        break;
      }
      if (pick < 0) pick = i;
    }
    if (pick < 0) return true;
    if (!start_look_ahead(run, slot, pick)) return false;
  }
}

// Under ahead_mu: frees the readers that finished (all of them with all: the file's reader met
// the end of the epoch). false when one failed.
bool reap_look_ahead(load_run *run, bool all) {
  bool ok = true;
  for (int32_t k = 0; k < LOAD_MAX_AHEAD; k++) {
    look_ahead *la = run->ahead[k];
    if (!la || !(la->finished || all)) continue;
    if (!la->finished) {
      pthread_mutex_unlock(&run->ahead_mu);  // it may wait for room in the queue
      pthread_join(la->thread, nullptr);
      pthread_mutex_lock(&run->ahead_mu);
    } else {
      pthread_join(la->thread, nullptr);
    }
    if (!la->ok) ok = false;
    reader_free(&la->f.reader);
    source_close(&la->src);
    free(la);
    run->ahead[k] = nullptr;
  }
  return ok;
}

// The file's reader meets a statement outside tables, or the file's end: nothing read ahead
// may come after it, so every reader of a section must have queued all of it.
bool join_look_ahead(load_run *run) {
  if (!run->scanning) return true;
  pthread_mutex_lock(&run->ahead_mu);
  bool ok = reap_look_ahead(run, true);
  // Every section read ahead must have been stepped over.
  for (int32_t i = run->next_section; ok && i < run->index.count; i++) {
    if (run->section_state[i] == kAhead) {
      load_fail(run->c, "the file changed while it was being read");
      ok = false;
    }
  }
  pthread_mutex_unlock(&run->ahead_mu);
  return ok;
}

// Before each statement of the file's reader: tells where it stands, frees finished readers,
// starts sections it may, and steps over the sections read ahead that start where it is.
bool look_ahead_step(feed *f) {
  load_run *run = f->run;
  if (!run->scanning) return true;
  pthread_mutex_lock(&run->ahead_mu);
  bool ok = reap_look_ahead(run, false);
  for (;;) {
    run->at = f->reader.offset;
    run->at_epoch = f->epoch;
    if (ok) ok = try_look_ahead(run, true);
    const load_section *over = nullptr;
    while (ok && run->index_ready && run->next_section < run->index.count) {
      int32_t i = run->next_section;
      const load_section *s = &run->index.items[i];
      if (s->epoch > run->at_epoch || (s->epoch == run->at_epoch && s->start.offset > run->at))
        break;
      if (run->section_state[i] == kAhead && s->start.offset == run->at &&
          s->epoch == run->at_epoch) {
        over = s;
      } else if (run->section_state[i] == kAhead) {
        load_fail(run->c, "the file changed while it was being read");
        ok = false;
      }
      run->section_state[i] = kPassed;
      run->next_section++;
      if (over) break;
    }
    if (!ok || !over) break;
    if (reader_seek(&f->reader, over->end, over->statements) != 0) {
      ok = no_memory(run->c);
      break;
    }
    f->skipped += over->end.offset - over->start.offset;
  }
  pthread_mutex_unlock(&run->ahead_mu);
  return ok;
}

bool starts_with(const uint8_t *text, uint64_t len, const char *s) {
  size_t n = strlen(s);
  return len >= n && memcmp(text, s, n) == 0;
}

// The reader's loop: every statement of the file to the queue. true when the file was read to
// its end.
bool feed_all(feed *f) {
  load_context *c = f->run->c;
  bool first = true;
  for (;;) {
    if (!look_ahead_step(f)) return false;
    const uint8_t *text;
    uint64_t len;
    int64_t line;
    int rc = reader_next(&f->reader, &text, &len, &line);
    report_progress(f);
    if (rc == -2) return false;
    if (rc < 0) {
      load_fail(c, f->reader.error);
      return false;
    }
    if (rc == 0) break;
    if (load_halted(c)) return false;
    if (first) f->own = starts_with(text, len, kOwnHead);
    first = false;
    f->footer_seen =
        f->own && len == sizeof kOwnLastStatement - 1 && memcmp(text, kOwnLastStatement, len) == 0;
    stmt_info info;
    classify_statement(text, len, f->run->server_version, &info);
    if (role_of(info) == section_role::global) {
      // Nothing read ahead may come after it.
      if (!join_look_ahead(f->run)) return false;
      f->epoch++;
    }
    bool ok = true;
    switch (info.kind) {
      case stmt_kind::client:
        load_failf(c, "client command in the dump at line %lld", static_cast<long long>(line));
        return false;
      case stmt_kind::empty:
      case stmt_kind::lock:
        break;
      case stmt_kind::insert:
      case stmt_kind::table:
        ok = feed_table(f, info, text, len, line);
        break;
      case stmt_kind::use:
        snprintf(f->db, sizeof f->db, "%s", info.db);
        ok = feed_global(f, unit_kind::broadcast, text, len, line);
        break;
      case stmt_kind::session:
        ok = feed_global(f, unit_kind::broadcast, text, len, line);
        break;
      case stmt_kind::other:
        if (f->own && memmem(text, len, kIncomplete, sizeof kIncomplete - 1)) {
          const uint8_t *at =
              static_cast<const uint8_t *>(memmem(text, len, kIncomplete, sizeof kIncomplete - 1));
          const uint8_t *r = at + sizeof kIncomplete - 1;
          char reason[256];
          incomplete_reason(r, static_cast<uint64_t>(text + len - r), reason, sizeof reason);
          load_failf(c, "incomplete dump: %s", reason);
          return false;
        }
        ok = feed_global(f, unit_kind::barrier, text, len, line);
        break;
    }
    if (!ok) return false;
  }
  if (!join_look_ahead(f->run)) return false;
  if (!close_table(f)) return false;
  if (f->own && !f->footer_seen) {
    load_fail(c, "incomplete dump: the file ends before the dump's footer");
    return false;
  }
  return true;
}

// Reads the settings of the server that shape how the file is read.
int32_t server_settings(my_conn *conn, uint64_t *max_packet, bool *nbe, bool *ansi) {
  if (my_query(conn, "SELECT @@max_allowed_packet, @@sql_mode") != 1) return -1;
  my_meta meta;
  if (my_read_meta(conn, &meta) != 0) return -1;
  my_value row[2];
  int32_t rc = -1;
  if (meta.count == 2 && my_read_row(conn, &meta, row) == 1) {
    char num[32] = {0};
    if (row[0].data && row[0].len < sizeof num) memcpy(num, row[0].data, row[0].len);
    *max_packet = strtoull(num, nullptr, 10);
    const char *mode = reinterpret_cast<const char *>(row[1].data);
    uint64_t n = row[1].data ? row[1].len : 0;
    *nbe = memmem(mode, n, "NO_BACKSLASH_ESCAPES", 20) != nullptr;
    *ansi = memmem(mode, n, "ANSI_QUOTES", 11) != nullptr;
    while (my_read_row(conn, &meta, row) == 1) {
    }
    rc = 0;
  }
  my_meta_free(&meta);
  return rc;
}

void *scan_main(void *arg) {
  load_run *run = static_cast<load_run *>(arg);
  section_scan how{};
  how.stmt_max = run->stmt_max;
  how.server_version = run->server_version;
  how.no_backslash_escapes = (run->nbe_ansi & 1) != 0;
  how.ansi_quotes = (run->nbe_ansi & 2) != 0;
  how.database = run->c->config.database;
  how.min_bytes = kSectionUnits * run->c->config.unit_bytes;
  how.stop = &run->scan_stop;
  section_index x;
  if (index_sections(run->src, how, &x) != 0) return nullptr;
  uint8_t *state = static_cast<uint8_t *>(calloc(x.count > 0 ? x.count : 1, 1));
  if (!state) {
    section_index_free(&x);
    return nullptr;
  }
  pthread_mutex_lock(&run->ahead_mu);
  run->index = x;
  run->section_state = state;
  run->index_ready = true;
  try_look_ahead(run, false);  // the file's reader may be waiting for room in the queue
  pthread_mutex_unlock(&run->ahead_mu);
  return nullptr;
}

// The first pass runs beside the load: the sections it finds are read ahead once it is done.
void start_scan(load_run *run) {
  int32_t n = run->c->config.threads / 4;
  run->ahead_max = n < 1 ? 1 : n > LOAD_MAX_AHEAD ? LOAD_MAX_AHEAD : n;
  if (pthread_mutex_init(&run->ahead_mu, nullptr) != 0) return;
  run->scanning = pthread_create(&run->scan_thread, nullptr, scan_main, run) == 0;
  if (!run->scanning) pthread_mutex_destroy(&run->ahead_mu);
}

void stop_scan(load_run *run) {
  if (!run->scanning) return;
  pthread_mutex_lock(&run->ahead_mu);
  run->reader_done = true;
  pthread_mutex_unlock(&run->ahead_mu);
  counter_store(&run->scan_stop, 1);
  pthread_join(run->scan_thread, nullptr);
  pthread_mutex_lock(&run->ahead_mu);
  reap_look_ahead(run, true);  // those started after a failure: they stop at the halt
  pthread_mutex_unlock(&run->ahead_mu);
  run->scanning = false;
  section_index_free(&run->index);
  free(run->section_state);
  pthread_mutex_destroy(&run->ahead_mu);
}

bool start_connections(load_run *run) {
  load_context *c = run->c;
  run->logins_pending = c->config.threads - 1;
  if (run->logins_pending == 0) explicit_bzero(c->config.password, sizeof c->config.password);
  for (int32_t i = 0; i < c->config.threads; i++) {
    conn_arg *a = static_cast<conn_arg *>(malloc(sizeof(conn_arg)));
    if (!a) return no_memory(c);
    a->run = run;
    a->index = i;
    if (pthread_create(&run->threads[i], nullptr, conn_main, a) != 0) {
      free(a);
      load_fail(c, "thread create failed");
      for (int32_t j = i; j < c->config.threads; j++)
        if (j > 0) login_settled(run);
      return false;
    }
    run->started[i] = true;
  }
  return true;
}

// Everything after the file was opened and its end checked.
bool run_load(load_run *run, input_source *src) {
  load_context *c = run->c;
  const load_config *cfg = &c->config;
  // The first connection logs in here: the server's version and settings shape the reading.
  if (load_connect(c, &run->conns[0]) != 0) return false;
  run->logged_in[0] = true;
  counter_store(&c->connections, 1);
  my_conn *conn = &run->conns[0];
  run->server_version = server_version_number(conn->server_version);
  uint64_t max_packet = 0;
  bool nbe = false, ansi = false;
  if (server_settings(conn, &max_packet, &nbe, &ansi) != 0) {
    char why[LOAD_ERROR_SIZE];
    load_fail(c, conn_failure_text(conn, why, sizeof why));
    return false;
  }
  if (cfg->database[0]) {
    char q[2 * LOAD_NAME_SIZE + 2], sql[2 * LOAD_NAME_SIZE + 64];
    quote_name(cfg->database, q, sizeof q);
    snprintf(sql, sizeof sql, "CREATE DATABASE IF NOT EXISTS %s", q);
    if (load_exec(conn, sql) != 0) {
      char why[LOAD_ERROR_SIZE];
      load_failf(c, "cannot create database %s: %s", q, conn_failure_text(conn, why, sizeof why));
      return false;
    }
  }
  uint64_t stmt_max = cfg->statement_max ? cfg->statement_max : max_packet;
  if (stmt_max == 0) stmt_max = LOAD_DEFAULT_STATEMENT_MAX;
  run->src = src;
  run->stmt_max = stmt_max;
  run->nbe_ansi = (nbe ? 1u : 0u) | (ansi ? 2u : 0u);
  feed f{};
  f.run = run;
  f.open_table = -1;
  f.by_offset = src->regular && src->kind == input_kind::plain;
  snprintf(f.db, sizeof f.db, "%s", cfg->database);
  if (reader_init(&f.reader, src, stmt_max, run->server_version, nbe, ansi) != 0)
    return no_memory(c);
  if (f.by_offset && src->own_fd && cfg->look_ahead && cfg->threads > 1) start_scan(run);
  bool ok = start_connections(run);
  if (ok && cfg->database[0]) {
    char q[2 * LOAD_NAME_SIZE + 2], sql[2 * LOAD_NAME_SIZE + 16];
    quote_name(cfg->database, q, sizeof q);
    snprintf(sql, sizeof sql, "USE %s", q);
    load_unit *u = unit_new(unit_kind::broadcast, -1);
    ok = u && unit_add(u, reinterpret_cast<const uint8_t *>(sql), strlen(sql), 0);
    if (!ok) {
      unit_free(u);
      no_memory(c);
    } else {
      ok = queue_push(&run->q, c, u);
    }
  }
  load_set_state(c, LOAD_RUNNING);
  if (ok) ok = feed_all(&f);
  stop_scan(run);  // with a section still read ahead after a failure: it stops at the halt
  if (f.rows) unit_free(f.rows);
  queue_finish(&run->q);
  reader_free(&f.reader);
  return ok;
}

}  // namespace

void *load_worker(void *arg) {
  load_context *c = static_cast<load_context *>(arg);
  load_config *cfg = &c->config;
  if (counter_load(&c->start_ms) == 0) counter_store(&c->start_ms, now_ms());
  counter_store(&c->file_bytes, int64_t{-1});
  load_config_settle(cfg);
  load_run *run = static_cast<load_run *>(calloc(1, sizeof(load_run)));
  input_source src;
  bool complete = false;
  if (!run) {
    load_fail(c, "out of memory");
  } else if (queue_init(&run->q, cfg) != 0) {
    load_fail(c, "out of memory");
    free(run);
    run = nullptr;
  }
  if (run) {
    run->c = c;
    run->journal = load_journal{};
    int orc = source_open(&src, cfg->restore_from, &c->cancel);
    if (orc == 0) {
      src.cancel = &c->halt;  // from now on a cancel raises halt, and so does a failure
      counter_store(&c->file_bytes, src.file_bytes);
      char jerr[LOAD_ERROR_SIZE];
      if (!check_end(c, &src)) {
      } else if (cfg->journal[0] && journal_open(&run->journal, cfg->journal, src.file_bytes,
                                                 cfg->database, jerr, sizeof jerr) != 0) {
        load_fail(c, jerr);
      } else {
        complete = run_load(run, &src);
      }
      source_close(&src);
    } else if (orc == -1) {
      load_fail(c, src.error);
    }
    for (int32_t i = 0; i < LOAD_MAX_THREADS; i++)
      if (run->started[i]) pthread_join(run->threads[i], nullptr);
    explicit_bzero(cfg->password, sizeof cfg->password);
    if (load_failed(c) || load_cancelled(c)) complete = false;
    for (int32_t i = 0; i < LOAD_MAX_THREADS; i++)
      if (run->logged_in[i]) my_close(&run->conns[i]);
    journal_close(&run->journal, cfg->journal, complete);
    queue_destroy(&run->q);
    free(run);
  }
  load_settle(c, complete);
  return nullptr;
}
