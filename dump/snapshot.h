// The dump connection's session settings, its consistent snapshot, and the binary-log position
// that the snapshot corresponds to.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/errors.h"

// Where the binary log stood when the snapshot began. `known` is 0 on a server without a
// binary log (or one that does not report the position), and the texts are then empty.
struct snapshot_position {
  int32_t known;    // 1 when file and pos were reported
  char file[256];   // binary-log file name
  int64_t pos;      // byte position in that file
  char gtid[4096];  // the GTID position of file and pos; empty when the server gives none
  // 1 when the server keeps a binary log but has no binlog_snapshot_* values (MySQL): the
  // position is then read while commits are held (snapshot_restart_locked).
  int32_t needs_lock;
  // Why a binary log's position could not be recorded (the server's refusal of the lock);
  // empty when it was, or when there is no binary log.
  char unrecorded[256];
};

// Sends the session statements (utf8mb4, UTC, an empty sql_mode, REPEATABLE READ) and starts a
// consistent snapshot. ok; conn_failed when the server refused one (the connection's text
// tells why); no_memory. A read stopped by the connection's cancel flag is not a failure here:
// the caller sees the cancel at its next check.
dump_rc snapshot_start(my_conn *conn);

// The two halves of snapshot_start, for connections that start their snapshots together: the
// session statements, and START TRANSACTION WITH CONSISTENT SNAPSHOT. Results as
// snapshot_start's.
dump_rc snapshot_settings(my_conn *conn);
dump_rc snapshot_begin(my_conn *conn);

// Reads the snapshot's binary-log position without any lock: the status values
// binlog_snapshot_file and binlog_snapshot_position, which a server with a binary log fixes
// when the snapshot starts, and the GTID position of that place. A server without those
// values is asked whether it keeps a binary log at all (pos->needs_lock). Call it after
// snapshot_start, before anything else is read. ok (pos->known tells whether there was one);
// conn_failed when a query failed; no_memory.
dump_rc snapshot_read_position(my_conn *conn, snapshot_position *pos);

// The binary log's position now, for a caller that holds commits back: SHOW MASTER STATUS,
// or SHOW BINARY LOG STATUS on a server that no longer knows the former, and
// @@GLOBAL.gtid_executed as the GTID set. Results as snapshot_read_position's.
dump_rc snapshot_read_locked_position(my_conn *conn, snapshot_position *pos);

// For a snapshot whose position needs a lock (pos->needs_lock), before anything is read in
// it: FLUSH TABLES WITH READ LOCK, the snapshot started again, its position read, and the lock
// released at once. A server that refuses the lock keeps the snapshot already started, and
// pos->unrecorded says why there is no position. Results as snapshot_start's.
dump_rc snapshot_restart_locked(my_conn *conn, snapshot_position *pos);

// The session statements snapshot_start sends, in order, ended by a null entry.
extern const char *const kSnapshotStatements[];
