// The connection's private state. It lives in the same allocation as the packet bytes, just
// before them: buf points at the packet bytes and buf_cap counts only those, so my_conn stays
// the ten fields a host declares and the library never writes past them.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"

struct tls_session;

// Bytes received ahead of the packet being read, so that a stream of small packets costs one
// receive per many packets instead of two per packet.
inline constexpr uint32_t CONN_READ_AHEAD = 16384;

struct alignas(16) conn_state {
  int64_t deadline_ms;  // monotonic deadline of the login, or of the reads after it; 0: none
  uint64_t max_packet;  // largest logical packet accepted; 0 for MY_MAX_PACKET
  tls_session *tls;     // the TLS session every byte goes through once it is up; null: plain
  int32_t logged_in;    // 1 once the login has succeeded
  uint32_t rd_pos;      // next unread byte in rd_buf
  uint32_t rd_len;      // bytes held in rd_buf
  uint8_t rd_buf[CONN_READ_AHEAD];
};
static_assert(sizeof(conn_state) % 16 == 0, "the packet bytes after the state stay aligned");

// The state of a connection that has its buffer; null before the first allocation.
inline conn_state *conn_state_of(const my_conn *conn) {
  return conn->buf != nullptr ? reinterpret_cast<conn_state *>(conn->buf) - 1 : nullptr;
}

// The state, allocating the first 64 KiB of packet bytes with it when the record has none yet.
// Null, with "out of memory" recorded, when that allocation fails.
conn_state *conn_state_get(my_conn *conn);

// Frees the TLS session (without a close notice), state and packet bytes together; buf null,
// buf_cap and pkt_len 0. Harmless twice.
void conn_state_free(my_conn *conn);
