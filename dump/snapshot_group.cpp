// One point in time for several connections. A snapshot's binary-log position (the status
// values binlog_snapshot_file and binlog_snapshot_position) names the last commit it sees, so
// snapshots that report the same position see the same commits: then no lock is needed. Else
// a coordinating connection holds commits back while every connection starts its snapshot.
#include "dump/snapshot_group.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/wire.h"
#include "dump/dump.h"
#include "dump/result_rows.h"

namespace {

// Snapshot rounds tried without a lock while commits keep falling between the snapshots.
constexpr int kAttempts = 5;

bool stopped(const my_conn *conn) {
  return conn->cancel && __atomic_load_n(conn->cancel, __ATOMIC_RELAXED) != 0;
}

// The result for a failed step on conn: -2 when a cancel stopped it, else -1 recorded.
int32_t failed_on(mdump_session *s, const my_conn *conn) {
  if (stopped(conn) || conn->err_code == MY_ERR_CANCELLED) return -2;
  if (session_state(s) != MDUMP_FAILED) worker_fail_conn(s, conn);
  return -1;
}

// Sends sql and reads away any answer. 0, -1 (the connection's text), -3 (memory).
int32_t exec(my_conn *conn, const char *sql) {
  result_rows r;
  int32_t rc = rows_open(conn, sql, 1, &r);
  while (rc == 1) rc = rows_next(conn, &r);
  rows_close(&r);
  return rc;
}

struct binlog_point {
  char file[256];
  char pos[32];
};

void copy_cell(const my_value *cell, char *out, size_t cap) {
  size_t n = cell->data ? (cell->len < cap - 1 ? cell->len : cap - 1) : 0;
  if (n) memcpy(out, cell->data, n);
  out[n] = 0;
}

// The binary-log position of conn's snapshot; an empty file when the server keeps no binary
// log (or does not report the position). 0, -1, -3.
int32_t read_point(my_conn *conn, binlog_point *p) {
  memset(p, 0, sizeof *p);
  result_rows r;
  int32_t rc = rows_open(conn, "SHOW STATUS LIKE 'binlog_snapshot_%'", 2, &r);
  if (rc != 1) return rc;
  while ((rc = rows_next(conn, &r)) == 1) {
    const my_value &name = r.row[0];
    if (name.data && name.len == 20 &&
        strncasecmp((const char *)name.data, "binlog_snapshot_file", 20) == 0)
      copy_cell(&r.row[1], p->file, sizeof p->file);
    else if (name.data && name.len == 24 &&
             strncasecmp((const char *)name.data, "binlog_snapshot_position", 24) == 0)
      copy_cell(&r.row[1], p->pos, sizeof p->pos);
  }
  rows_close(&r);
  return rc;
}

// MariaDB 10.4 and later know BACKUP STAGE. The version text may carry the "5.5.5-" prefix
// that MariaDB puts before its own version for old clients.
bool knows_backup_stage(const char *version) {
  if (!strstr(version, "MariaDB")) return false;
  if (strncmp(version, "5.5.5-", 6) == 0) version += 6;
  int major = 0, minor = 0;
  if (sscanf(version, "%d.%d", &major, &minor) != 2) return false;
  return major > 10 || (major == 10 && minor >= 4);
}

// Every connection's snapshot; 0, -1, -2.
int32_t start_all(mdump_session *s, snapshot_group *g) {
  for (int32_t i = 0; i < g->count; i++) {
    if (dump_start_snapshot(s, g->conns[i]) != 0) return -1;
    if (stopped(g->conns[i])) return -2;
  }
  return 0;
}

// One round without a lock. 1 when every snapshot reports the same position, 0 when they
// differ, 2 when the server has no binary log; -1, -2.
int32_t try_without_lock(mdump_session *s, snapshot_group *g) {
  int32_t rc = start_all(s, g);
  if (rc != 0) return rc;
  binlog_point first, other;
  for (int32_t i = 0; i < g->count; i++) {
    binlog_point *p = i == 0 ? &first : &other;
    rc = read_point(g->conns[i], p);
    if (rc == -3) {
      worker_fail(s, "out of memory");
      return -1;
    }
    if (rc != 0) return failed_on(s, g->conns[i]);
    if (!p->file[0] || !p->pos[0]) return 2;
    if (i > 0 && (strcmp(first.file, other.file) != 0 || strcmp(first.pos, other.pos) != 0))
      return 0;
  }
  return 1;
}

}  // namespace

int32_t snapshot_group_open(mdump_session *s, snapshot_group *g, int32_t *cancel, bool hold_lock) {
  g->opened = 1;
  g->coordinator_open = 0;
  g->lock = SNAPSHOT_NO_LOCK;
  g->attempts = 0;
  for (int32_t i = 1; i < g->count; i++) {
    if (dump_connect(s, g->conns[i], cancel) != 0) return failed_on(s, g->conns[i]);
    g->opened++;
  }
  for (int32_t i = 0; i < g->count; i++) {
    if (dump_session_setup(s, g->conns[i]) != 0) return -1;
    if (stopped(g->conns[i])) return -2;
  }
  if (!hold_lock) {
    for (int attempt = 0; attempt < kAttempts; attempt++) {
      g->attempts++;
      int32_t rc = try_without_lock(s, g);
      if (rc == 1) return 0;
      if (rc < 0) return rc;
      if (rc == 2) break;
    }
  }
  if (dump_connect(s, &g->coordinator, cancel) != 0) return failed_on(s, &g->coordinator);
  g->coordinator_open = 1;
  const bool stage = knows_backup_stage(g->coordinator.server_version);
  static const char *const kStage[] = {"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"};
  static const char *const kReadLock[] = {"FLUSH TABLES WITH READ LOCK"};
  const char *const *steps = stage ? kStage : kReadLock;
  const int n_steps = stage ? 2 : 1;
  g->lock = stage ? SNAPSHOT_BACKUP_STAGE : SNAPSHOT_READ_LOCK;
  for (int i = 0; i < n_steps; i++) {
    int32_t rc = exec(&g->coordinator, steps[i]);
    if (rc == -3) {
      worker_fail(s, "out of memory");
      return -1;
    }
    if (rc == 0) continue;
    if (g->coordinator.err_code > 0) {
      // Refused (no RELOAD or backup privilege, or a server without the statement): one
      // connection needs no lock.
      snapshot_group_close(g);
      g->lock = SNAPSHOT_NO_LOCK;
      return 1;
    }
    return failed_on(s, &g->coordinator);
  }
  int32_t rc = start_all(s, g);
  if (rc != 0) return rc;
  if (!hold_lock && snapshot_group_unlock(s, g) != 0) return -1;
  return 0;
}

int32_t snapshot_group_unlock(mdump_session *s, snapshot_group *g) {
  if (!g->coordinator_open) return 0;
  const char *release = g->lock == SNAPSHOT_BACKUP_STAGE ? "BACKUP STAGE END" : "UNLOCK TABLES";
  int32_t rc = exec(&g->coordinator, release);
  if (rc != 0 && session_state(s) != MDUMP_FAILED && !stopped(&g->coordinator)) {
    if (rc == -3)
      worker_fail(s, "out of memory");
    else
      worker_fail_conn(s, &g->coordinator);
  }
  my_close(&g->coordinator);
  g->coordinator_open = 0;
  return rc == 0 ? 0 : -1;
}

void snapshot_group_close(snapshot_group *g) {
  if (g->coordinator_open) my_close(&g->coordinator);
  g->coordinator_open = 0;
  for (int32_t i = 1; i < g->opened; i++) my_close(g->conns[i]);
  g->opened = 1;
}
