// Several connections in one snapshot: without any lock where the server's binary log shows
// that no commit fell between their snapshots, else under a short lock that holds commits back.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "dump/errors.h"
#include "dump/snapshot.h"

enum snapshot_lock : int32_t {
  SNAPSHOT_NO_LOCK = 0,
  SNAPSHOT_BACKUP_STAGE = 1,  // MariaDB 10.4 and later: BACKUP STAGE START, BLOCK_COMMIT
  SNAPSHOT_READ_LOCK = 2,     // FLUSH TABLES WITH READ LOCK
};

// Why a group fell back to one connection.
enum snapshot_refusal : int32_t {
  SNAPSHOT_REFUSED_NONE = 0,
  SNAPSHOT_REFUSED_NO_BINARY_LOG = 1,  // no binary log to compare snapshots by, lock refused
  SNAPSHOT_REFUSED_BUSY = 2,           // commits kept falling between the snapshots, lock refused
  SNAPSHOT_REFUSED_LOCK_ASKED = 3,     // the lock for tables without transactions refused
  SNAPSHOT_REFUSED_NO_SNAPSHOT_POSITION = 4,  // a binary log but no snapshot values (MySQL)
};

struct snapshot_group {
  my_conn **conns;  // count dumping connections; conns[0] is the worker's own, logged in
  int32_t count;
  int32_t opened;       // connections of conns that are open, from conns[0] on
  my_conn coordinator;  // holds the lock while coordinator_open
  int32_t coordinator_open;
  snapshot_lock lock;          // the lock taken (or held, while coordinator_open)
  snapshot_position position;  // the snapshots' binary-log position, once open
  snapshot_refusal refusal;    // with *refused: why
  char refused_text[512];      // with *refused: the server's text
};

// Logs in conns[1 .. count-1] at once (and the coordinator with hold_lock), runs the session
// statements on every connection and starts their snapshots at one point in time; every
// connection it opens, and the coordinator, watch *cancel. With hold_lock the lock is always
// taken and stays held until snapshot_group_unlock (rows read meanwhile are read under it);
// otherwise a server with a binary log is tried without a lock first, and a lock that had to
// be taken is released before returning.
// The snapshots' binary-log position is in g->position (read under the lock when the server
// has no snapshot values of its own).
// ok: every connection is in the snapshot, or, with *refused set, the server refused the lock
// (no privilege): every connection but conns[0] is closed again, and the dump is to be made on
// that one. failed (recorded with worker_fail), cancelled, no_memory.
dump_rc snapshot_group_open(dump_context *s, snapshot_group *g, int32_t *cancel, bool hold_lock,
                            bool *refused);

// Releases a held lock and closes the coordinator. ok, or failed (recorded on s) when the
// server did not confirm the release; the lock then ends with the closed connection.
dump_rc snapshot_group_unlock(dump_context *s, snapshot_group *g);

// Closes every connection the group opened (not conns[0]) and the coordinator.
void snapshot_group_close(snapshot_group *g);
