// Packet layer of the MySQL client/server protocol: 4-byte headers, sequence ids, payloads
// continued over 16 MiB chunks, and the reading of a reply packet and its ERR.
#include <cstdio>
#include <cstring>

#include "client/conn_state.h"
#include "client/decode.h"
#include "client/errors.h"
#include "client/wire.h"

namespace {

constexpr uint64_t kChunkMax = 0xFFFFFF;

// Header of one chunk: 3-byte little-endian length and the sequence id, which then advances.
int write_chunk(my_conn *conn, const uint8_t *p, uint64_t n) {
  uint8_t hdr[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n >> 16), conn->seq};
  conn->seq = static_cast<uint8_t>(conn->seq + 1);
  if (io_write_full(conn, hdr, 4) != 0) return -1;
  return io_write_full(conn, p, n);
}

// Takes n bytes from the read-ahead when it holds them all: the common case in a stream of
// small packets, served without a call into the socket layer.
inline bool take_ahead(my_conn *conn, void *dst, uint64_t n) {
  if (conn->buf == nullptr) return false;
  conn_state *st = conn_state_of(conn);
  if (st->rd_len - st->rd_pos < n) return false;
  memcpy(dst, st->rd_buf + st->rd_pos, n);
  st->rd_pos += static_cast<uint32_t>(n);
  return true;
}

int read_bytes(my_conn *conn, void *dst, uint64_t n) {
  return take_ahead(conn, dst, n) ? 0 : io_read_full(conn, dst, n);
}

}  // namespace

// Chunks are received in place at their final offset; the received sequence id is not
// checked, the next packet written simply follows it. A logical packet larger than any server
// can send (than any login packet, during the login) is refused before the buffer grows, so a
// hostile peer cannot exhaust memory. The cancel flag is looked at before every packet, also
// one that the read-ahead already holds.
int pkt_read(my_conn *conn) {
  conn->pkt_len = 0;
  if (cancel_raised(conn)) {
    conn_fail(conn, client_error::CANCELLED);
    return -1;
  }
  const conn_state *st = conn_state_of(conn);
  uint64_t limit = st != nullptr && st->max_packet != 0 ? st->max_packet : MY_MAX_PACKET;
  for (;;) {
    uint8_t hdr[4];
    if (read_bytes(conn, hdr, 4) != 0) return -1;
    uint64_t n = static_cast<uint64_t>(hdr[0]) | static_cast<uint64_t>(hdr[1]) << 8 |
                 static_cast<uint64_t>(hdr[2]) << 16;
    conn->seq = static_cast<uint8_t>(hdr[3] + 1);
    if (!pkt_fits(conn->pkt_len, n, limit)) {
      conn_fail(conn, client_error::PACKET_TOO_LARGE);
      return -1;
    }
    uint64_t need = conn->pkt_len + n + 1;
    if ((conn->buf == nullptr || conn->buf_cap < need) && buf_reserve(conn, need) != 0) return -1;
    if (n != 0 && read_bytes(conn, conn->buf + conn->pkt_len, n) != 0) return -1;
    conn->pkt_len += n;
    if (n != kChunkMax) break;
  }
  conn->buf[conn->pkt_len] = 0;
  return 0;
}

// Header and payload go out as two sends, the payload straight from the caller's memory.
// A payload of 16 MiB - 1 bytes or more is split into full chunks ended by a shorter (maybe
// empty) one, as the protocol continues packets.
int pkt_write(my_conn *conn, const void *payload, uint64_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(payload);
  for (;;) {
    uint64_t chunk = n < kChunkMax ? n : kChunkMax;
    if (write_chunk(conn, p, chunk) != 0) return -1;
    if (chunk != kChunkMax) return 0;
    p += chunk;
    n -= chunk;
  }
}

// ERR payload: 0xFF, error number, optional "#" and SQLSTATE, message. Returns -1 so that a
// caller can hand its result back as its own failure.
int parse_err_packet(my_conn *conn) {
  int32_t code;
  char msg[sizeof conn->err_msg];
  if (decode_err(conn->buf, conn->pkt_len, &code, msg, sizeof msg) != 0) {
    conn_fail(conn, client_error::BAD_ERR_PACKET);
    return -1;
  }
  conn->err_code = code;
  memcpy(conn->err_msg, msg, sizeof msg);
  return -1;
}

int reply_read(my_conn *conn, client_error empty) {
  if (pkt_read(conn) != 0) return -1;
  if (conn->pkt_len == 0) {
    conn_fail(conn, empty);
    return -1;
  }
  if (conn->buf[0] == 0xFF) return parse_err_packet(conn);
  return 0;
}

// A reply must never say "failed" without a reason: a bare ERR packet still has its number.
const char *conn_failure_text(const my_conn *conn, char *out, uint64_t room) {
  if (conn->err_msg[0] != '\0') {
    snprintf(out, room, "%s", conn->err_msg);
  } else {
    snprintf(out, room, "server error %d", conn->err_code);
  }
  return out;
}
