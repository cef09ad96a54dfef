// Session statements, the consistent snapshot and its binary-log position.
#include "dump/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/wire.h"
#include "dump/result_rows.h"
#include "sql/sql_text.h"

// utf8mb4 text, TIMESTAMP values in UTC (the dump file sets the same zone for the restore),
// backtick quoting in SHOW CREATE whatever the global sql_mode holds, and the snapshot.
const char *const kSnapshotStatements[] = {
    "SET NAMES utf8mb4",
    "SET time_zone='+00:00'",
    "SET SESSION sql_mode=''",
    "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ",
    "START TRANSACTION WITH CONSISTENT SNAPSHOT",
    nullptr,
};

namespace {

// The server's error number for a statement it cannot parse.
constexpr int32_t kParseError = 1064;

void copy_cell(const my_value &v, char *out, size_t cap) {
  size_t n = v.data ? (v.len < cap - 1 ? v.len : cap - 1) : 0;
  if (n) memcpy(out, v.data, n);
  out[n] = 0;
}

// The GTID position of the snapshot's place in the binary log; an empty answer (a server
// without GTIDs, or none written yet) leaves it empty.
dump_rc read_gtid(my_conn *conn, snapshot_position *pos) {
  sql_text q{};
  st_puts(&q, "SELECT BINLOG_GTID_POS(");
  st_hex(&q, pos->file);
  char num[32];
  snprintf(num, sizeof num, ",%lld)", static_cast<long long>(pos->pos));
  st_puts(&q, num);
  return rows_each_built(
      conn, &q, 1, [pos](const my_value *row) { copy_cell(row[0], pos->gtid, sizeof pos->gtid); });
}

// A binary-log position: decimal digits only, at most INT64_MAX.
bool parse_position(const my_value &v, int64_t *out) {
  if (v.len == 0 || v.len > 19) return false;
  uint64_t n = 0;
  for (uint64_t i = 0; i < v.len; i++) {
    if (v.data[i] < '0' || v.data[i] > '9') return false;
    n = n * 10 + (v.data[i] - '0');  // 19 digits fit in 64 bits
  }
  if (n > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = static_cast<int64_t>(n);
  return true;
}

// Sends kSnapshotStatements[from] up to (not including) [to] or the end.
dump_rc send_statements(my_conn *conn, int from, int to) {
  for (int i = from; i != to && kSnapshotStatements[i]; i++) {
    dump_rc rc = rows_exec(conn, kSnapshotStatements[i]);
    if (rc != dump_rc::ok && !receive_cancelled(rc, conn)) return rc;
  }
  return dump_rc::ok;
}

// The index of START TRANSACTION, the last statement.
int begin_index() {
  int n = 0;
  while (kSnapshotStatements[n]) n++;
  return n - 1;
}

}  // namespace

dump_rc snapshot_start(my_conn *conn) {
  return send_statements(conn, 0, -1);
}

dump_rc snapshot_settings(my_conn *conn) {
  return send_statements(conn, 0, begin_index());
}

dump_rc snapshot_begin(my_conn *conn) {
  return send_statements(conn, begin_index(), -1);
}

dump_rc snapshot_read_position(my_conn *conn, snapshot_position *pos) {
  *pos = snapshot_position{};
  bool seen = false, has_pos = false, bad = false;
  dump_rc rc = rows_each(
      conn, "SHOW STATUS LIKE 'binlog\\_snapshot\\_%'", 2,
      [pos, &seen, &has_pos, &bad](const my_value *row) {
        if (cell_is_nocase(row[0], "binlog_snapshot_file")) {
          seen = true;
          // A name the record cannot hold whole would compare equal to another cut the same.
          if (row[1].data && row[1].len < sizeof pos->file && !memchr(row[1].data, 0, row[1].len))
            copy_cell(row[1], pos->file, sizeof pos->file);
          else
            bad = true;
        } else if (cell_is_nocase(row[0], "binlog_snapshot_position") && row[1].data) {
          seen = true;
          has_pos = parse_position(row[1], &pos->pos);
          bad = bad || !has_pos;
        }
      });
  if (rc != dump_rc::ok) return rc;
  if (!seen) {
    // No such values (MySQL): whether there is a binary log decides if a lock is worth it.
    *pos = snapshot_position{};
    return rows_each(conn, "SELECT @@GLOBAL.log_bin", 1, [pos](const my_value *row) {
      pos->needs_lock = cell_is_nocase(row[0], "1") || cell_is_nocase(row[0], "ON");
    });
  }
  // A server without a binary log reports an empty file name (and position 0). A name or
  // position that does not parse is taken for none: it never counts as the same point as
  // another connection's, so a parallel dump takes its lock.
  if (!pos->file[0] || !has_pos || bad) {
    *pos = snapshot_position{};
    return dump_rc::ok;
  }
  pos->known = 1;
  return read_gtid(conn, pos);
}

dump_rc snapshot_read_locked_position(my_conn *conn, snapshot_position *pos) {
  *pos = snapshot_position{};
  bool has_pos = false;
  // A file name the record cannot hold whole, or a position that does not parse, is none.
  auto take = [pos, &has_pos](const my_value *row) {
    has_pos = row[0].data && row[0].len > 0 && row[0].len < sizeof pos->file &&
              !memchr(row[0].data, 0, row[0].len) && parse_position(row[1], &pos->pos);
    if (has_pos) copy_cell(row[0], pos->file, sizeof pos->file);
  };
  dump_rc rc = rows_each(conn, "SHOW MASTER STATUS", 2, take);
  // MySQL 8.4 dropped the statement (a syntax error) for its new name.
  if (rc == dump_rc::conn_failed && conn->err_code == kParseError)
    rc = rows_each(conn, "SHOW BINARY LOG STATUS", 2, take);
  if (rc != dump_rc::ok || !has_pos) {
    *pos = snapshot_position{};
    return rc;
  }
  pos->known = 1;
  return rows_each(conn, "SELECT @@GLOBAL.gtid_executed", 1,
                   [pos](const my_value *row) { copy_cell(row[0], pos->gtid, sizeof pos->gtid); });
}

dump_rc snapshot_restart_locked(my_conn *conn, snapshot_position *pos) {
  dump_rc rc = rows_exec(conn, "FLUSH TABLES WITH READ LOCK");
  if (rc == dump_rc::conn_failed && conn->err_code > 0) {
    // Refused (no RELOAD privilege): the snapshot already started stays, without a position.
    *pos = snapshot_position{};
    char text[sizeof conn->err_msg];
    snprintf(pos->unrecorded, sizeof pos->unrecorded, "%s",
             conn_failure_text(conn, text, sizeof text));
    return dump_rc::ok;
  }
  if (rc != dump_rc::ok) return rc;
  // The flush ended the earlier snapshot; this one starts while no commit can happen, so the
  // position read next is its own.
  rc = snapshot_begin(conn);
  if (rc == dump_rc::ok) rc = snapshot_read_locked_position(conn, pos);
  dump_rc unlock = rows_exec(conn, "UNLOCK TABLES");
  return rc != dump_rc::ok ? rc : unlock;
}
