// Text result sets read from the connection: the column definitions and the rows, whose cells
// point into the connection's packet buffer (the decoding is client/decode.cpp's).
#include <cstdlib>
#include <cstring>

#include "client/decode.h"
#include "client/errors.h"
#include "client/wire.h"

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
  uint64_t count;
  if (decode_column_count(conn->buf, conn->pkt_len, MY_MAX_COLUMNS, &count) != 0) {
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
    client_error why;
    bool read = pkt_read(conn) == 0;
    if (!read || decode_column(conn->buf, conn->pkt_len, &meta->cols[i], &why) != 0) {
      if (read) conn_fail(conn, why);
      my_meta_free(meta);
      return -1;
    }
  }
  if (pkt_read(conn) != 0) {
    my_meta_free(meta);
    return -1;
  }
  if (!is_eof_packet(conn->buf, conn->pkt_len)) {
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
  if (reply_read(conn, client_error::EMPTY_ROW_PACKET) != 0) return -1;
  const uint8_t *b = conn->buf;
  uint64_t len = conn->pkt_len;
  if (is_eof_packet(b, len)) {
    if ((decode_eof_status(b, len) & MY_SERVER_MORE_RESULTS) != 0 && drain_more_results(conn) != 0)
      return -1;
    return 0;
  }
  if (decode_row(b, len, meta->count, row) != 0) {
    conn_fail(conn, client_error::ROW_OVERRUN);
    return -1;
  }
  return 1;
}
