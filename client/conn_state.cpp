// One allocation per connection: the private state, then the packet bytes that buf points at.
// The packet bytes grow by doubling from 64 KiB; the state moves with them and keeps its
// contents (the read-ahead bytes included).
#include "client/conn_state.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "client/errors.h"
#include "client/tls.h"
#include "client/wire.h"

namespace {

constexpr uint64_t kFirstCap = 0x10000;
// No packet comes near this (pkt_read refuses anything above MY_MAX_PACKET).
constexpr uint64_t kMaxCap = 1ull << 40;

// Reallocates the block to hold cap packet bytes; the state and the bytes keep their contents.
bool resize(my_conn *conn, uint64_t cap) {
  void *p = realloc(conn_state_of(conn), sizeof(conn_state) + cap);
  if (p == nullptr) return false;
  conn->buf = reinterpret_cast<uint8_t *>(static_cast<conn_state *>(p) + 1);
  conn->buf_cap = cap;
  return true;
}

}  // namespace

conn_state *conn_state_get(my_conn *conn) {
  if (conn->buf != nullptr) return conn_state_of(conn);
  if (!resize(conn, kFirstCap)) {
    conn_fail(conn, client_error::NO_MEMORY);
    return nullptr;
  }
  conn_state *st = conn_state_of(conn);
  memset(st, 0, sizeof *st);
  return st;
}

// The buffer never shrinks while the connection lives.
int buf_reserve(my_conn *conn, uint64_t needed) {
  if (conn_state_get(conn) == nullptr) return -1;
  if (conn->buf_cap >= needed) return 0;
  uint64_t cap = conn->buf_cap;
  while (cap < needed && cap <= kMaxCap / 2) cap *= 2;
  if (cap < needed || !resize(conn, cap)) {
    conn_fail(conn, client_error::NO_MEMORY);
    return -1;
  }
  return 0;
}

void conn_state_free(my_conn *conn) {
  conn_state *st = conn_state_of(conn);
  if (st != nullptr) tls_close(st->tls, false);
  free(st);
  conn->buf = nullptr;
  conn->buf_cap = 0;
  conn->pkt_len = 0;
}

// The record is exactly the declared ten fields, at the offsets a host's own copy of the
// declaration gives them on x86-64; nothing may be added after cancel.
static_assert(offsetof(my_conn, sock) == 0);
static_assert(offsetof(my_conn, seq) == 4);
static_assert(offsetof(my_conn, server_version) == 5);
static_assert(offsetof(my_conn, server_caps) == 72);
static_assert(offsetof(my_conn, err_msg) == 76);
static_assert(offsetof(my_conn, err_code) == 588);
static_assert(offsetof(my_conn, buf) == 592);
static_assert(offsetof(my_conn, buf_cap) == 600);
static_assert(offsetof(my_conn, pkt_len) == 608);
static_assert(offsetof(my_conn, cancel) == 616);
static_assert(sizeof(my_conn) == 624);
