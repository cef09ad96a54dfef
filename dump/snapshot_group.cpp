// One point in time for several connections. A snapshot's binary-log position (the status
// values binlog_snapshot_file and binlog_snapshot_position) names the last commit it sees, so
// snapshots that report the same position see the same commits: then no lock is needed. Else
// a coordinating connection holds commits back while every connection starts its snapshot.
#include "dump/snapshot_group.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// MariaDB 10.4 and later know BACKUP STAGE. The version text may carry the "5.5.5-" prefix
// that MariaDB puts before its own version for old clients.
bool knows_backup_stage(const char *version) {
  if (!strstr(version, "MariaDB")) return false;
  if (strncmp(version, "5.5.5-", 6) == 0) version += 6;
  int major = 0, minor = 0;
  if (sscanf(version, "%d.%d", &major, &minor) != 2) return false;
  return major > 10 || (major == 10 && minor >= 4);
}

// Every connection's snapshot.
dump_rc start_all(dump_context *s, snapshot_group *g) {
  for (int32_t i = 0; i < g->count; i++) {
    dump_rc rc = snapshot_begin(g->conns[i]);
    if (rc != dump_rc::ok || cancel_raised(g->conns[i])) return failed_on(s, g->conns[i], rc);
  }
  return dump_rc::ok;
}

enum round_result { SAME_POINT, POINTS_DIFFER, NO_BINARY_LOG };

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
      *out = NO_BINARY_LOG;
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
  for (int32_t i = 1; i < g->count; i++) {
    if (dump_connect(s, g->conns[i], cancel) != 0)
      return failed_on(s, g->conns[i], dump_rc::conn_failed);
    g->opened++;
  }
  for (int32_t i = 0; i < g->count; i++) {
    dump_rc rc = snapshot_settings(g->conns[i]);
    if (rc != dump_rc::ok || cancel_raised(g->conns[i])) return failed_on(s, g->conns[i], rc);
  }
  for (int attempt = 0; !hold_lock && attempt < kAttempts; attempt++) {
    round_result round;
    dump_rc rc = try_without_lock(s, g, &round);
    if (rc != dump_rc::ok) return rc;
    if (round == SAME_POINT) return dump_rc::ok;
    if (round == NO_BINARY_LOG) break;
  }
  if (dump_connect(s, &g->coordinator, cancel) != 0)
    return failed_on(s, &g->coordinator, dump_rc::conn_failed);
  g->coordinator_open = 1;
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
