// Session statements, the consistent snapshot and its binary-log position.
#include "dump/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/result_rows.h"
#include "dump/sql_text.h"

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

// Reads a whole answer away; 0 at its end, -1 on a failed read.
int32_t drain(my_conn *conn, result_rows *r) {
  int32_t rc;
  while ((rc = rows_next(conn, r)) == 1) {
  }
  return rc;
}

void copy_cell(const my_value &v, char *out, size_t cap) {
  size_t n = v.data ? (v.len < cap - 1 ? v.len : cap - 1) : 0;
  if (n) memcpy(out, v.data, n);
  out[n] = 0;
}

bool cell_equals(const my_value &v, const char *text) {
  size_t n = strlen(text);
  if (!v.data || v.len != n) return false;
  for (size_t i = 0; i < n; i++) {
    char c = static_cast<char>(v.data[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != text[i]) return false;
  }
  return true;
}

// The GTID position of the snapshot's place in the binary log; an empty answer (a server
// without GTIDs, or none written yet) leaves it empty.
int32_t read_gtid(my_conn *conn, snapshot_position *pos) {
  sql_text q{};
  st_puts(&q, "SELECT BINLOG_GTID_POS(");
  st_hex(&q, pos->file);
  char num[32];
  snprintf(num, sizeof num, ",%lld)", static_cast<long long>(pos->pos));
  st_puts(&q, num);
  if (q.failed) {
    st_free(&q);
    return -3;
  }
  result_rows r;
  int32_t rc = rows_open(conn, q.p, 1, &r);
  st_free(&q);
  if (rc == 0) return 0;
  if (rc != 1) return rc;
  while ((rc = rows_next(conn, &r)) == 1) copy_cell(r.row[0], pos->gtid, sizeof pos->gtid);
  rows_close(&r);
  return rc < 0 ? -1 : 0;
}

}  // namespace

int32_t snapshot_start(my_conn *conn) {
  for (int i = 0; kSnapshotStatements[i]; i++) {
    result_rows r;
    int32_t rc = rows_open(conn, kSnapshotStatements[i], 1, &r);
    if (rc == 1) {  // not expected of these statements: read it away
      rc = drain(conn, &r);
      rows_close(&r);
    }
    if (rc == -3) return -3;
    if (rc < 0 && conn->err_code != MY_ERR_CANCELLED) return -1;
  }
  return 0;
}

int32_t snapshot_read_position(my_conn *conn, snapshot_position *pos) {
  *pos = snapshot_position{};
  result_rows r;
  int32_t rc = rows_open(conn, "SHOW STATUS LIKE 'binlog\\_snapshot\\_%'", 2, &r);
  if (rc == 0) return 0;
  if (rc != 1) return rc;
  bool has_pos = false;
  while ((rc = rows_next(conn, &r)) == 1) {
    if (cell_equals(r.row[0], "binlog_snapshot_file")) {
      copy_cell(r.row[1], pos->file, sizeof pos->file);
    } else if (cell_equals(r.row[0], "binlog_snapshot_position") && r.row[1].data) {
      char num[32];
      copy_cell(r.row[1], num, sizeof num);
      pos->pos = strtoll(num, nullptr, 10);
      has_pos = true;
    }
  }
  rows_close(&r);
  if (rc < 0) return -1;
  // A server without a binary log reports an empty file name (and position 0).
  if (!pos->file[0] || !has_pos) {
    *pos = snapshot_position{};
    return 0;
  }
  pos->known = 1;
  return read_gtid(conn, pos);
}
