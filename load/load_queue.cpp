// Scheduling the units of a load over its connections.
#include "load/load_queue.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "load/statement_kind.h"

namespace {

// Waits are cut into slices so that a host's cancel is seen by a thread that waits.
void wait_slice(load_queue *q) {
  // The wait takes an absolute time on the realtime clock, so the slice is added to the present
  // time. A nanosecond part of 950000000 becomes 1050000000, which is carried to one second more
  // and 50000000.
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  t.tv_nsec += 100 * 1000 * 1000;
  if (t.tv_nsec >= 1000000000) {
    t.tv_sec++;
    t.tv_nsec -= 1000000000;
  }
  // The caller holds mu, which is released during the wait. The result is ignored because callers
  // test their condition again in a loop.
  pthread_cond_timedwait(&q->cv, &q->mu, &t);
}

bool stopping(load_queue *q, load_context *c) {
  // Turns the host's cancel into halt once, and wakes the other waiters so they need not sleep out
  // their slice.
  if (load_cancelled(c) && !load_halted(c)) {
    load_halt(c);
    pthread_cond_broadcast(&q->cv);
  }
  return load_halted(c);
}

bool is_global(unit_kind k) {
  return k == unit_kind::broadcast || k == unit_kind::barrier;
}

uint32_t all_conns(int32_t threads) {
  // Four threads give 0xF. Shifting a 32-bit value by 32 is undefined, hence the separate case.
  return threads >= 32 ? 0xFFFFFFFFu : (1u << threads) - 1;
}

// Whether u may start on conn now, given the units before it.
bool may_start(const load_queue *q, const load_unit *u, int32_t conn) {
  if (u->kind == unit_kind::broadcast) return u == q->head && !(u->ran & (1u << conn));
  if (u->running) return false;
  // Units stay in the list until queue_done unlinks them, so being the head means that everything
  // before has finished, not merely started.
  if (u->kind == unit_kind::barrier || u->after_all) return u == q->head;
  const load_table *t = q->tables[u->table];
  // While a table is read ahead, tables without the ahead mark get the smaller cap.
  if (u->kind == unit_kind::rows &&
      t->rows_running >= (q->narrow > 0 && !t->ahead ? q->narrow_cap : q->wide_cap))
    return false;
  for (const load_unit *e = q->head; e != u; e = e->next) {
    if (is_global(e->kind)) return false;
    if (e->table != u->table) continue;
    if (u->kind != unit_kind::rows || e->kind != unit_kind::rows) return false;
    // With three rows units queued for a new table, the second and third wait here until
    // queue_done counts the first.
    if (t->rows_done == 0) return false;  // the table's first rows unit runs alone
  }
  return true;
}

void unlink(load_queue *q, load_unit *u) {
  load_unit **p = &q->head;
  load_unit *prev = nullptr;
  while (*p != u) {
    prev = *p;
    p = &(*p)->next;
  }
  *p = u->next;
  if (q->tail == u) q->tail = prev;
  // The lane gets its room back when a unit is done, not when it is taken, so running units still
  // count against their reader's bound.
  q->lanes[u->lane].count--;
  q->lanes[u->lane].bytes -= u->len;
}

}  // namespace

int queue_init(load_queue *q, const load_config *cfg) {
  memset(q, 0, sizeof *q);
  int32_t threads = cfg->threads;
  uint64_t unit_bytes = cfg->unit_bytes;
  q->threads = threads;
  q->wide_cap = cfg->big_table_cap;
  q->narrow_cap = cfg->table_cap;
  q->unit_bytes = unit_bytes;
  // Four threads give room for 10 units' bytes and 32 units. The other lanes have zero limits
  // until queue_look_ahead sets them.
  q->lanes[0].max_bytes = (2 * static_cast<uint64_t>(threads) + 2) * unit_bytes;
  q->lanes[0].max_count = 4 * threads + 16;
  if (pthread_mutex_init(&q->mu, nullptr) != 0) return -1;
  if (pthread_cond_init(&q->cv, nullptr) != 0) {
    pthread_mutex_destroy(&q->mu);
    return -1;
  }
  return 0;
}

void queue_destroy(load_queue *q) {
  // Units can be left here after a halt. No other thread may still use the queue.
  while (q->head) {
    load_unit *u = q->head;
    q->head = u->next;
    unit_free(u);
  }
  for (int32_t i = 0; i < q->table_count; i++) {
    free(q->tables[i]->deferred);
    free(q->tables[i]);
  }
  free(q->tables);
  pthread_cond_destroy(&q->cv);
  pthread_mutex_destroy(&q->mu);
}

int32_t queue_table(load_queue *q, const char *db, const char *name, const char *load_db) {
  pthread_mutex_lock(&q->mu);  // two readers may ask at once
  for (int32_t i = q->table_count - 1; i >= 0; i--) {
    const load_table *t = q->tables[i];
    if (strcmp(t->name, name) == 0 && strcmp(t->db, db) == 0) {
      pthread_mutex_unlock(&q->mu);
      return i;
    }
  }
  load_table *t = static_cast<load_table *>(calloc(1, sizeof(load_table)));
  if (!t) {
    pthread_mutex_unlock(&q->mu);
    return -1;
  }
  snprintf(t->db, sizeof t->db, "%s", db);
  snprintf(t->name, sizeof t->name, "%s", name);
  char qn[2 * LOAD_NAME_SIZE + 2];
  quote_name(name, qn, sizeof qn);
  if (strcmp(db, load_db) == 0) {
    snprintf(t->label, sizeof t->label, "%s", qn);
  } else {
    char qd[2 * LOAD_NAME_SIZE + 2];
    quote_name(db, qd, sizeof qd);
    snprintf(t->label, sizeof t->label, "%s.%s", qd, qn);
  }
  bool ok = true;
  if (q->table_count == q->table_cap) {
    int32_t cap = q->table_cap ? q->table_cap * 2 : 64;
    // Only the array of pointers moves when it grows; the records keep their addresses, so
    // pointers from queue_table_at stay valid.
    load_table **p = static_cast<load_table **>(realloc(q->tables, cap * sizeof *p));
    if (p) {
      q->tables = p;
      q->table_cap = cap;
    } else {
      ok = false;
    }
  }
  int32_t index = -1;
  if (ok) {
    index = q->table_count;
    q->tables[q->table_count++] = t;
  }
  pthread_mutex_unlock(&q->mu);
  if (!ok) free(t);
  return index;
}

load_table *queue_table_at(load_queue *q, int32_t index) {
  // The lock is needed even for this read, as another reader adding a table may move the array.
  pthread_mutex_lock(&q->mu);
  load_table *t = q->tables[index];
  pthread_mutex_unlock(&q->mu);
  return t;
}

void queue_look_ahead(load_queue *q, int32_t table, int32_t lane, bool largest, bool on) {
  pthread_mutex_lock(&q->mu);
  if (on) q->tables[table]->ahead = largest;  // kept to its end
  // Counts the tables being read ahead, so each call with on needs one matching call without it.
  q->narrow += on ? 1 : -1;
  if (on) {
    // A cap of 8 gives room for 10 units' bytes and at most 40 units.
    int32_t units = (largest ? q->wide_cap : q->narrow_cap) + 2;
    q->lanes[lane].max_bytes = static_cast<uint64_t>(units) * q->unit_bytes;
    q->lanes[lane].max_count = 4 * units;
  }
  pthread_cond_broadcast(&q->cv);
  pthread_mutex_unlock(&q->mu);
}

bool queue_push(load_queue *q, load_context *c, load_unit *u) {
  pthread_mutex_lock(&q->mu);
  auto &lane = q->lanes[u->lane];
  // An empty lane accepts a unit of any size; otherwise one larger than max_bytes would wait
  // forever.
  while (!stopping(q, c) && lane.count > 0 &&
         (lane.bytes + u->len > lane.max_bytes || lane.count >= lane.max_count))
    wait_slice(q);
  bool ok = !load_halted(c);
  if (ok) {
    u->next = nullptr;
    if (q->tail)
      q->tail->next = u;
    else
      q->head = u;
    q->tail = u;
    lane.count++;
    lane.bytes += u->len;
    pthread_cond_broadcast(&q->cv);
  }
  pthread_mutex_unlock(&q->mu);
  // The queue owns u from the call on, so the caller must not use or free it after either result.
  if (!ok) unit_free(u);
  return ok;
}

void queue_finish(load_queue *q) {
  pthread_mutex_lock(&q->mu);
  // Without this flag an empty queue only means that the reader is behind, and connections go on
  // waiting.
  q->reader_done = true;
  pthread_cond_broadcast(&q->cv);
  pthread_mutex_unlock(&q->mu);
}

void queue_wake(load_queue *q) {
  pthread_mutex_lock(&q->mu);
  pthread_cond_broadcast(&q->cv);
  pthread_mutex_unlock(&q->mu);
}

load_unit *queue_take(load_queue *q, load_context *c, int32_t conn) {
  pthread_mutex_lock(&q->mu);
  load_unit *found = nullptr;
  for (;;) {
    if (stopping(q, c)) break;
    // The largest table's units first (its rows and its keys take longest), then file order.
    for (int pass = q->narrow > 0 ? 0 : 1; pass < 2 && !found; pass++) {
      for (load_unit *u = q->head; u; u = u->next) {
        // The first pass considers only tables marked ahead, and is left out when none is being
        // read ahead. A negative table index marks a unit without a table.
        if ((pass == 1 || (u->table >= 0 && q->tables[u->table]->ahead)) && may_start(q, u, conn)) {
          found = u;
          break;
        }
        if (is_global(u->kind)) break;  // nothing after it starts first
      }
    }
    if (found) break;
    // While units remain, even if all are running, the connection waits, since finishing one may
    // let another start.
    if (q->reader_done && !q->head) break;
    wait_slice(q);
  }
  if (found) {
    // Marked under the same lock as the may_start test, so two connections cannot both take a unit
    // meant for one.
    if (found->kind == unit_kind::broadcast)
      found->ran |= 1u << conn;
    else
      found->running = true;
    if (found->kind == unit_kind::rows) q->tables[found->table]->rows_running++;
  }
  pthread_mutex_unlock(&q->mu);
  return found;
}

void queue_done(load_queue *q, load_unit *u, int32_t conn) {
  pthread_mutex_lock(&q->mu);
  bool finished = true;
  if (u->kind == unit_kind::broadcast) {
    // Every connection runs it; the last one to finish frees it. Connections that ran it and
    // are done are counted in the high bits.
    u->ran |= 1u << (conn + 16);
    uint32_t all = all_conns(q->threads);
    // The low bits say who took the unit, the high bits who finished it. With four threads it is
    // finished when ran is 0xF000F.
    finished = (u->ran & all) == all && (u->ran >> 16) == all;
  }
  if (finished) {
    if (u->kind == unit_kind::rows) {
      // The first count here lets the table's other rows units run side by side.
      q->tables[u->table]->rows_done++;
      q->tables[u->table]->rows_running--;
    }
    unlink(q, u);
  }
  pthread_cond_broadcast(&q->cv);
  pthread_mutex_unlock(&q->mu);
  // Tests the local flag, not u: once the lock is released, another connection may finish a
  // broadcast unit and free it. An unlinked unit can no longer be found, so it is freed outside
  // the lock.
  if (finished) unit_free(u);
}
