// Session statements, the consistent snapshot and its binary-log position.
#include "dump/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  bool has_pos = false;
  dump_rc rc = rows_each(
      conn, "SHOW STATUS LIKE 'binlog\\_snapshot\\_%'", 2, [pos, &has_pos](const my_value *row) {
        if (cell_is_nocase(row[0], "binlog_snapshot_file")) {
          copy_cell(row[1], pos->file, sizeof pos->file);
        } else if (cell_is_nocase(row[0], "binlog_snapshot_position") && row[1].data) {
          char num[32];
          copy_cell(row[1], num, sizeof num);
          pos->pos = strtoll(num, nullptr, 10);
          has_pos = true;
        }
      });
  if (rc != dump_rc::ok) return rc;
  // A server without a binary log reports an empty file name (and position 0).
  if (!pos->file[0] || !has_pos) {
    *pos = snapshot_position{};
    return dump_rc::ok;
  }
  pos->known = 1;
  return read_gtid(conn, pos);
}
