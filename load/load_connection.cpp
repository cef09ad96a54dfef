// A connection of the load: login, session settings, units.
#include "load/load_connection.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/wire.h"

namespace {

constexpr int32_t kDeadlock = 1213;
constexpr int32_t kLockWaitTimeout = 1205;

void pause_ms(int64_t ms) {
  // Splits into whole seconds and the rest in nanoseconds: 1250 ms becomes 1 s and 250000000 ns.
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Records the failure of a statement of the file: its line and table, and the server's text.
void fail_statement(load_context *c, const my_conn *conn, const load_table *t, int64_t line) {
  // Both conditions count: a cancelled call while the load is not halted is still reported.
  if (conn->err_code == MY_ERR_CANCELLED && load_halted(c)) return;  // stopped, not failed
  char why[LOAD_ERROR_SIZE];
  conn_failure_text(conn, why, sizeof why);
  if (line > 0 && t)
    load_failf(c, "line %lld, table %s: %s", static_cast<long long>(line), t->label, why);
  else if (line > 0)
    load_failf(c, "line %lld: %s", static_cast<long long>(line), why);
  else if (t)
    load_failf(c, "table %s: %s", t->label, why);
  else
    load_fail(c, why);
}

bool retryable(const my_conn *conn) {
  return conn->err_code == kDeadlock || conn->err_code == kLockWaitTimeout;
}

}  // namespace

int32_t load_exec(my_conn *conn, const char *sql) {
  size_t n = strlen(sql);
  uint8_t stack[512];
  // The packet is one command byte plus the text, so statements of up to 511 bytes need no
  // allocation.
  uint8_t *cmd = n + 1 <= sizeof stack ? stack : static_cast<uint8_t *>(malloc(n + 1));
  if (!cmd) return -1;
  cmd[0] = 0x03;
  memcpy(cmd + 1, sql, n);
  uint64_t affected;
  int32_t rc = my_query_command(conn, cmd, n + 1, &affected);
  if (cmd != stack) free(cmd);
  return rc;
}

// Returns 0 with a connection ready for load_run_unit, or -1 with the failure recorded unless the
// load was halted. A failed login leaves nothing open, but a refused SET comes after it, so those
// paths call my_close.
int32_t load_connect(load_context *c, my_conn *conn) {
  const load_config *cfg = &c->config;
  my_connect_options opts = cfg->login;
  // Set on a local copy, so the shared config stays unchanged; a halt can then cancel calls on
  // this connection.
  opts.cancel = &c->halt;
  memset(conn, 0, sizeof *conn);
  if (my_connect_opts(conn, cfg->host, cfg->port, cfg->user, cfg->password, nullptr, &opts) != 0) {
    if (!(conn->err_code == MY_ERR_CANCELLED && load_halted(c))) {
      char why[LOAD_ERROR_SIZE];
      load_fail(c, conn_failure_text(conn, why, sizeof why));
    }
    return -1;
  }
  // With autocommit off, a unit's rows stay in one transaction until load_run_unit sends COMMIT,
  // which is what lets it roll back and run the unit again.
  if (load_exec(conn, cfg->unique_checks ? "SET SESSION autocommit=0, unique_checks=1"
                                         : "SET SESSION autocommit=0, unique_checks=0") != 0) {
    fail_statement(c, conn, nullptr, 0);
    my_close(conn);
    return -1;
  }
  if (cfg->skip_binlog && load_exec(conn, "SET SESSION sql_log_bin=0") != 0) {
    if (!(conn->err_code == MY_ERR_CANCELLED && load_halted(c))) {
      char why[LOAD_ERROR_SIZE];
      load_failf(c, "skip_binlog: the server refused SET sql_log_bin=0: %s",
                 conn_failure_text(conn, why, sizeof why));
    }
    my_close(conn);
    return -1;
  }
  return 0;
}

int32_t load_run_unit(load_context *c, load_queue *q, my_conn *conn, const load_unit *u) {
  load_table *t = u->table >= 0 ? queue_table_at(q, u->table) : nullptr;
  if (t) {
    pthread_mutex_lock(&q->mu);  // one writer of the name at a time
    load_set_table(c, t->name);
    pthread_mutex_unlock(&q->mu);
  }
  bool commit = u->kind == unit_kind::rows || u->kind == unit_kind::barrier;
  int32_t retries = c->config.retries;
  for (int32_t attempt = 0;; attempt++) {
    // Counts and position start afresh on each attempt, so a rerun sends the unit from its first
    // statement and counts nothing twice.
    int64_t rows = 0;
    uint64_t at = 0;
    unit_statement st;
    const uint8_t *packet;
    bool failed = false;
    int64_t line = 0;
    int64_t sent = 0;
    while (unit_next(u, &at, &st, &packet)) {
      // Leaves without COMMIT and without touching the counters.
      if (load_halted(c)) return -1;
      uint64_t affected = 0;
      line = st.line;
      if (my_query_command(conn, packet, st.len, &affected) != 0) {
        failed = true;
        break;
      }
      if (u->kind != unit_kind::close) sent++;  // the file's statements, not the deferred keys
      if (u->kind == unit_kind::rows) rows += static_cast<int64_t>(affected);
    }
    // A failed COMMIT takes the same retry path as a failed statement; line then still names the
    // last statement sent.
    if (!failed && commit && load_exec(conn, "COMMIT") != 0) failed = true;
    if (!failed) {
      pthread_mutex_lock(&q->mu);  // several connections add to the same counters
      counter_add(&c->rows, rows);
      counter_add(&c->statements, sent);
      pthread_mutex_unlock(&q->mu);
      return 0;
    }
    // With retries at 5, attempts 0 to 4 may be repeated, so a unit runs at most six times, after
    // pauses of 50, 100, 150, 200 and 250 ms. The explicit ROLLBACK matters for a lock-wait
    // timeout, where InnoDB by default undoes only the failed statement and keeps the earlier
    // ones.
    if (u->kind != unit_kind::broadcast && retryable(conn) && attempt < retries &&
        !load_halted(c)) {
      // The server rolled the transaction back; the whole unit runs again.
      load_exec(conn, "ROLLBACK");
      pthread_mutex_lock(&q->mu);
      counter_add(&c->retries, int64_t{1});
      pthread_mutex_unlock(&q->mu);
      pause_ms(50 * (attempt + 1));
      continue;
    }
    fail_statement(c, conn, t, line);
    return -1;
  }
}
