// One point in time for several connections. A snapshot's binary-log position (the status
// values binlog_snapshot_file and binlog_snapshot_position) names the last commit it sees, so
// snapshots that report the same position see the same commits: then no lock is needed. Else
// a coordinating connection holds commits back while every connection starts its snapshot.
#include "dump/snapshot_group.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/server_version.h"
#include "client/wire.h"
#include "dump/dump_connect.h"
#include "dump/result_rows.h"
#include "dump/snapshot.h"

namespace {

// Snapshot rounds tried without a lock while commits keep falling between the snapshots.
constexpr int kAttempts = 5;

// The outcome of a step on conn that did not succeed: cancelled when a cancel stopped it,
// else the failure recorded.
dump_rc failed_on(dump_context *s, const my_conn *conn, dump_rc rc) {
  if (cancel_raised(conn) || receive_cancelled(rc, conn)) return dump_rc::cancelled;
  return session_settle(s, rc, conn);
}

// MariaDB 10.4 and later know BACKUP STAGE.
bool knows_backup_stage(const char *version) {
  return strstr(version, "MariaDB") != nullptr && server_version_number(version) >= 100400;
}

// Every connection's snapshot.
dump_rc start_all(dump_context *s, snapshot_group *g) {
  for (int32_t i = 0; i < g->count; i++) {
    dump_rc rc = snapshot_begin(g->conns[i]);
    if (rc != dump_rc::ok || cancel_raised(g->conns[i])) return failed_on(s, g->conns[i], rc);
  }
  return dump_rc::ok;
}

// One connection's login and session statements, on a thread of its own so that the logins
// of a group wait for the server together rather than one after the other.
struct login_job {
  dump_context *s;  // read only: the login's parameters
  my_conn *conn;
  int32_t *cancel;
  bool settings;  // the session statements too (not for the coordinator)
  dump_rc rc;
  pthread_t thread;
  bool started;
  void *stack;  // the thread's own stack, wiped once it is joined
};

void *login_main(void *arg) {
  login_job *j = static_cast<login_job *>(arg);
  j->rc = dump_connect(j->s, j->conn, j->cancel) == 0 ? dump_rc::ok : dump_rc::conn_failed;
  if (j->rc == dump_rc::ok && j->settings) j->rc = snapshot_settings(j->conn);
  return nullptr;
}

// A login's stack: the password and what is computed from it pass through its frames, and a
// thread's stack outlives the thread (the C library keeps it for the next one), so each login
// runs on memory of its own that is wiped after the join.
constexpr size_t kLoginStack = 1 << 20;

bool start_login(login_job *j) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  j->stack = aligned_alloc(4096, kLoginStack);
  bool ok = j->stack && pthread_attr_setstack(&attr, j->stack, kLoginStack) == 0 &&
            pthread_create(&j->thread, &attr, login_main, j) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) {
    free(j->stack);
    j->stack = nullptr;
  }
  return ok;
}

void join_login(login_job *j) {
  if (!j->started) return;
  pthread_join(j->thread, nullptr);
  explicit_bzero(j->stack, kLoginStack);
  free(j->stack);
  j->stack = nullptr;
}

// Logs in conns[1 .. count-1] (and the coordinator with coordinator) at once, and runs the
// session statements on every connection but the coordinator. ok with all of them open; else
// the first failure in connection order, as failed_on gives it, with only conns[0] open.
dump_rc log_in_all(dump_context *s, snapshot_group *g, int32_t *cancel, bool coordinator) {
  const int32_t n = g->count - 1 + (coordinator ? 1 : 0);
  login_job *jobs = static_cast<login_job *>(calloc(n ? n : 1, sizeof(login_job)));
  if (!jobs) return dump_rc::no_memory;
  for (int32_t i = 0; i < n; i++) {
    bool coord = coordinator && i == n - 1;
    jobs[i] = login_job{
        s,      coord ? &g->coordinator : g->conns[i + 1], cancel, !coord, dump_rc::ok, {}, false,
        nullptr};
    jobs[i].started = start_login(&jobs[i]);
    if (!jobs[i].started) login_main(&jobs[i]);  // no thread to spare: this one waits for it
  }
  dump_rc rc = snapshot_settings(g->conns[0]);
  if (rc != dump_rc::ok || cancel_raised(g->conns[0])) rc = failed_on(s, g->conns[0], rc);
  for (int32_t i = 0; i < n; i++) {
    login_job &j = jobs[i];
    join_login(&j);
    if (rc == dump_rc::ok && (j.rc != dump_rc::ok || cancel_raised(j.conn)))
      rc = failed_on(s, j.conn, j.rc);
  }
  for (int32_t i = 0; i < n; i++)
    if (rc != dump_rc::ok) my_close(jobs[i].conn);  // harmless on one that is not open
  free(jobs);
  if (rc != dump_rc::ok) return rc;
  g->opened = g->count;
  g->coordinator_open = coordinator ? 1 : 0;
  return rc;
}

// Whether the server keeps a binary log; a server that does not answer is taken to keep one
// (the rounds without a lock then find out).
bool keeps_binary_log(my_conn *conn) {
  bool kept = true;
  if (rows_each(conn, "SELECT @@log_bin", 1,
                [&](const my_value *row) { kept = !cell_is(row[0], "0"); }) != dump_rc::ok)
    return true;
  return kept;
}

// NO_SNAPSHOT_POSITION: a binary log, but no snapshot values to compare (MySQL).
enum round_result { SAME_POINT, POINTS_DIFFER, NO_BINARY_LOG, NO_SNAPSHOT_POSITION };

// One round without a lock: whether every snapshot reports the same position (then in
// g->position).
dump_rc try_without_lock(dump_context *s, snapshot_group *g, round_result *out) {
  dump_rc rc = start_all(s, g);
  if (rc != dump_rc::ok) return rc;
  snapshot_position &first = g->position;
  snapshot_position other;
  *out = SAME_POINT;
  for (int32_t i = 0; i < g->count; i++) {
    snapshot_position *p = i == 0 ? &first : &other;
    rc = snapshot_read_position(g->conns[i], p);
    if (rc != dump_rc::ok) return failed_on(s, g->conns[i], rc);
    if (!p->known) {
      *out = p->needs_lock ? NO_SNAPSHOT_POSITION : NO_BINARY_LOG;
      return dump_rc::ok;
    }
    if (i > 0 && (strcmp(first.file, other.file) != 0 || first.pos != other.pos)) {
      *out = POINTS_DIFFER;
      return dump_rc::ok;
    }
  }
  return dump_rc::ok;
}

}  // namespace

dump_rc snapshot_group_open(dump_context *s, snapshot_group *g, int32_t *cancel, bool hold_lock,
                            bool *refused) {
  *refused = false;
  g->opened = 1;
  g->coordinator_open = 0;
  g->lock = SNAPSHOT_NO_LOCK;
  g->position = snapshot_position{};
  g->refusal = SNAPSHOT_REFUSED_NONE;
  g->refused_text[0] = 0;
  // The lock is certain with hold_lock, and on a server without a binary log (no positions to
  // compare): then its connection logs in with the others.
  dump_rc logged = log_in_all(s, g, cancel, hold_lock || !keeps_binary_log(g->conns[0]));
  if (logged != dump_rc::ok) return logged;
  round_result round = NO_BINARY_LOG;
  for (int attempt = 0; !hold_lock && attempt < kAttempts; attempt++) {
    dump_rc rc = try_without_lock(s, g, &round);
    if (rc != dump_rc::ok) return rc;
    if (round == SAME_POINT) {
      if (g->coordinator_open) my_close(&g->coordinator);  // logged in for a lock not needed
      g->coordinator_open = 0;
      return dump_rc::ok;
    }
    if (round == NO_BINARY_LOG || round == NO_SNAPSHOT_POSITION) break;
  }
  if (!g->coordinator_open) {
    if (dump_connect(s, &g->coordinator, cancel) != 0)
      return failed_on(s, &g->coordinator, dump_rc::conn_failed);
    g->coordinator_open = 1;
  }
  const bool stage = knows_backup_stage(g->coordinator.server_version);
  static const char *const kStage[] = {"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"};
  static const char *const kReadLock[] = {"FLUSH TABLES WITH READ LOCK"};
  const char *const *steps = stage ? kStage : kReadLock;
  const int n_steps = stage ? 2 : 1;
  g->lock = stage ? SNAPSHOT_BACKUP_STAGE : SNAPSHOT_READ_LOCK;
  for (int i = 0; i < n_steps; i++) {
    dump_rc rc = rows_exec(&g->coordinator, steps[i]);
    if (rc == dump_rc::ok) continue;
    if (rc == dump_rc::conn_failed && g->coordinator.err_code > 0) {
      // Refused (no RELOAD or backup privilege, or a server without the statement): one
      // connection needs no lock.
      g->refusal = hold_lock                       ? SNAPSHOT_REFUSED_LOCK_ASKED
                   : round == NO_BINARY_LOG        ? SNAPSHOT_REFUSED_NO_BINARY_LOG
                   : round == NO_SNAPSHOT_POSITION ? SNAPSHOT_REFUSED_NO_SNAPSHOT_POSITION
                                                   : SNAPSHOT_REFUSED_BUSY;
      snprintf(g->refused_text, sizeof g->refused_text, "%s", g->coordinator.err_msg);
      snapshot_group_close(g);
      g->lock = SNAPSHOT_NO_LOCK;
      *refused = true;
      return dump_rc::ok;
    }
    return failed_on(s, &g->coordinator, rc);
  }
  dump_rc rc = start_all(s, g);
  // While commits are held: the snapshots' position, from the server's own status where it
  // keeps the snapshot's, else from the binary log itself.
  if (rc == dump_rc::ok) rc = snapshot_read_position(g->conns[0], &g->position);
  if (rc == dump_rc::ok && g->position.needs_lock)
    rc = snapshot_read_locked_position(g->conns[0], &g->position);
  if (rc != dump_rc::ok) return failed_on(s, g->conns[0], rc);
  if (!hold_lock) rc = snapshot_group_unlock(s, g);
  return rc;
}

dump_rc snapshot_group_unlock(dump_context *s, snapshot_group *g) {
  if (!g->coordinator_open) return dump_rc::ok;
  const char *release = g->lock == SNAPSHOT_BACKUP_STAGE ? "BACKUP STAGE END" : "UNLOCK TABLES";
  dump_rc rc = rows_exec(&g->coordinator, release);
  if (rc != dump_rc::ok) rc = failed_on(s, &g->coordinator, rc);
  my_close(&g->coordinator);
  g->coordinator_open = 0;
  return rc;
}

void snapshot_group_close(snapshot_group *g) {
  if (g->coordinator_open) my_close(&g->coordinator);
  g->coordinator_open = 0;
  for (int32_t i = 1; i < g->opened; i++) my_close(g->conns[i]);
  g->opened = 1;
}
