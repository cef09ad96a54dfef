// Text result sets: the column definitions and the rows, whose cells point into the
// connection's packet buffer. Every bound test compares a length with the bytes remaining,
// so an 8-byte length near 2^64 is rejected rather than wrapped around.
#include <cstdlib>
#include <cstring>

#include "client/errors.h"
#include "client/wire.h"

namespace {

constexpr uint64_t kMaxColumns = 4096;
constexpr int kDefStrings = 6;
constexpr int kNameString = 4;  // catalog, schema, table, org_table, name, org_name
constexpr uint64_t kFixedFields = 10;

// Parses the column definition in the buffer: six length-encoded strings of which only the
// name is kept, the fixed-fields length, then charset, display length, type, flags, decimals.
int parse_column(my_conn *conn, my_column *col) {
  const uint8_t *b = conn->buf;
  uint64_t len = conn->pkt_len, pos = 0, w;
  int null_mark;
  for (int i = 0; i < kDefStrings; ++i) {
    uint64_t n = lenenc_get(b + pos, len - pos, &w, &null_mark);
    if (null_mark) n = 0;
    if (w > len - pos || n > len - pos - w) {
      conn_fail(conn, client_error::BAD_COLUMN_DEF);
      return -1;
    }
    if (i == kNameString) {
      uint64_t c = n < sizeof col->name - 1 ? n : sizeof col->name - 1;
      memcpy(col->name, b + pos + w, c);
      col->name[c] = 0;
    }
    pos += w + n;
  }
  lenenc_get(b + pos, len - pos, &w, &null_mark);
  if (w > len - pos || len - pos - w < kFixedFields) {
    conn_fail(conn, client_error::BAD_COLUMN_DEF_TAIL);
    return -1;
  }
  const uint8_t *f = b + pos + w;
  col->charset = static_cast<uint16_t>(f[0] | f[1] << 8);
  col->type = f[6];
  col->flags = static_cast<uint16_t>(f[7] | f[8] << 8);
  return 0;
}

}  // namespace

void my_meta_free(my_meta *meta) {
  if (meta == nullptr) return;
  free(meta->cols);
  meta->cols = nullptr;
  meta->count = 0;
}

// The column count comes from the packet my_query left in the buffer; the metadata record is
// written only once that count has passed its test.
int32_t my_read_meta(my_conn *conn, my_meta *meta) {
  if (conn == nullptr) return -1;
  if (meta == nullptr) {
    conn_fail(conn, client_error::INVALID_ARGUMENT);
    return -1;
  }
  uint64_t w;
  int null_mark;
  uint64_t count = lenenc_get(conn->buf, conn->pkt_len, &w, &null_mark);
  if (conn->buf == nullptr || null_mark || w > conn->pkt_len || count == 0 || count > kMaxColumns) {
    conn_fail(conn, client_error::BAD_COLUMN_COUNT);
    return -1;
  }
  meta->count = static_cast<int32_t>(count);
  meta->cols = static_cast<my_column *>(calloc(count, sizeof(my_column)));
  if (meta->cols == nullptr) {
    conn_fail(conn, client_error::NO_MEMORY);
    return -1;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (pkt_read(conn) != 0 || parse_column(conn, &meta->cols[i]) != 0) {
      my_meta_free(meta);
      return -1;
    }
  }
  if (pkt_read(conn) != 0) {
    my_meta_free(meta);
    return -1;
  }
  if (conn->pkt_len == 0 || conn->pkt_len > 8 || conn->buf[0] != 0xFE) {
    conn_fail(conn, client_error::EXPECTED_EOF);
    my_meta_free(meta);
    return -1;
  }
  return 0;
}

// Cells point into the packet buffer: nothing is copied or allocated per row. An EOF that
// announces further results (a CALL) has them read and dropped here, so the next statement
// starts in step.
int32_t my_read_row(my_conn *conn, const my_meta *meta, my_value *row) {
  if (conn == nullptr) return -1;
  if (meta == nullptr || row == nullptr) {
    conn_fail(conn, client_error::INVALID_ARGUMENT);
    return -1;
  }
  if (pkt_read(conn) != 0) return -1;
  const uint8_t *b = conn->buf;
  uint64_t len = conn->pkt_len;
  if (len == 0) {
    conn_fail(conn, client_error::EMPTY_ROW_PACKET);
    return -1;
  }
  if (b[0] == 0xFF) return parse_err_packet(conn);
  if (b[0] == 0xFE && len <= 8) {
    uint16_t status = len >= 5 ? static_cast<uint16_t>(b[3] | b[4] << 8) : 0;
    if ((status & MY_SERVER_MORE_RESULTS) != 0 && drain_more_results(conn) != 0) return -1;
    return 0;
  }
  // A row is exactly count cells: one missing, or bytes after the last, is an answer to some
  // other question and never becomes data.
  uint64_t pos = 0, w;
  int null_mark;
  for (int32_t i = 0; i < meta->count; ++i) {
    if (pos == len) {
      conn_fail(conn, client_error::ROW_OVERRUN);
      return -1;
    }
    uint64_t n = lenenc_get(b + pos, len - pos, &w, &null_mark);
    if (null_mark) {
      row[i].data = nullptr;
      row[i].len = 0;
      pos += w;
      continue;
    }
    if (w > len - pos || n > len - pos - w) {
      conn_fail(conn, client_error::ROW_OVERRUN);
      return -1;
    }
    row[i].data = b + pos + w;
    row[i].len = n;
    pos += w + n;
  }
  if (pos != len) {
    conn_fail(conn, client_error::ROW_OVERRUN);
    return -1;
  }
  return 1;
}
