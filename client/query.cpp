// COM_QUERY: sends one text statement and reads the first packet of its answer. Also reads past
// the further results a CALL returns, which the client has announced it can take
// (CLIENT_MULTI_RESULTS) but which its callers never ask for.
#include <cstdlib>
#include <cstring>

#include "client/decode.h"
#include "client/errors.h"
#include "client/wire.h"

namespace {

// Affected rows of an OK packet: the length-encoded number after the marker; 0 when the
// packet is too short to hold it.
uint64_t ok_affected(const my_conn *conn) {
  uint64_t w;
  int null_mark;
  uint64_t v = lenenc_get(conn->buf + 1, conn->pkt_len - 1, &w, &null_mark);
  return w == 0 || w > conn->pkt_len - 1 ? 0 : v;
}

uint16_t ok_status(const my_conn *conn) {
  return decode_ok_status(conn->buf, conn->pkt_len);
}

bool is_eof(const my_conn *conn) {
  return is_eof_packet(conn->buf, conn->pkt_len);
}

// Skips one result set whose column-count packet is in the buffer. Sets *more when its final
// EOF announces a further result.
int skip_result_set(my_conn *conn, bool *more) {
  uint64_t count;
  if (decode_column_count(conn->buf, conn->pkt_len, MY_MAX_COLUMNS, &count) != 0) {
    conn_fail(conn, client_error::BAD_COLUMN_COUNT);
    return -1;
  }
  for (uint64_t i = 0; i < count; ++i)
    if (pkt_read(conn) != 0) return -1;
  if (pkt_read(conn) != 0) return -1;
  if (!is_eof(conn)) {
    conn_fail(conn, client_error::EXPECTED_EOF);
    return -1;
  }
  for (;;) {
    if (reply_read(conn, client_error::EMPTY_ROW_PACKET) != 0) return -1;
    if (is_eof(conn)) {
      *more = (decode_eof_status(conn->buf, conn->pkt_len) & MY_SERVER_MORE_RESULTS) != 0;
      return 0;
    }
  }
}

}  // namespace

int drain_more_results(my_conn *conn) {
  for (;;) {
    if (reply_read(conn, client_error::EMPTY_QUERY_RESPONSE) != 0) return -1;
    bool more = false;
    if (conn->buf[0] == 0x00) {
      more = (ok_status(conn) & MY_SERVER_MORE_RESULTS) != 0;
    } else if (skip_result_set(conn, &more) != 0) {
      return -1;
    }
    if (!more) return 0;
  }
}

// The statement bytes go out unchanged behind the COM_QUERY byte, from a buffer of their own
// that is freed as soon as the packet is written.
int32_t my_query(my_conn *conn, const char *sql) {
  if (conn == nullptr) return -1;
  if (sql == nullptr) {
    conn_fail(conn, client_error::INVALID_ARGUMENT);
    return -1;
  }
  uint64_t n = strlen(sql);
  uint8_t *cmd = static_cast<uint8_t *>(malloc(n + 1));
  if (cmd == nullptr) {
    conn_fail(conn, client_error::NO_MEMORY);
    return -1;
  }
  cmd[0] = 0x03;
  memcpy(cmd + 1, sql, n);
  conn->seq = 0;
  int rc = pkt_write(conn, cmd, n + 1);
  free(cmd);
  if (rc != 0 || reply_read(conn, client_error::EMPTY_QUERY_RESPONSE) != 0) return -1;
  if (conn->buf[0] == 0x00) {
    if ((ok_status(conn) & MY_SERVER_MORE_RESULTS) != 0 && drain_more_results(conn) != 0) return -1;
    return 0;
  }
  return 1;
}

int32_t my_query_command(my_conn *conn, const uint8_t *cmd, uint64_t n, uint64_t *affected) {
  *affected = 0;
  if (n == 0 || cmd[0] != 0x03) {
    conn_fail(conn, client_error::INVALID_ARGUMENT);
    return -1;
  }
  conn->seq = 0;
  if (pkt_write(conn, cmd, n) != 0 || reply_read(conn, client_error::EMPTY_QUERY_RESPONSE) != 0)
    return -1;
  bool more = false;
  if (conn->buf[0] == 0x00) {
    *affected = ok_affected(conn);
    more = (ok_status(conn) & MY_SERVER_MORE_RESULTS) != 0;
  } else if (skip_result_set(conn, &more) != 0) {
    return -1;
  }
  return more ? drain_more_results(conn) : 0;
}
