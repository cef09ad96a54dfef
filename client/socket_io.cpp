// Socket layer of the wire client: exact-count receive and send on the connection's socket,
// through its TLS session once that is up, with the cancel test before every receive.
#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "client/clock.h"
#include "client/conn_state.h"
#include "client/errors.h"
#include "client/tls.h"
#include "client/wire.h"

namespace {

// One receive of at most n bytes, from the socket or through TLS: the count (> 0), 0 when
// the peer closed, -1 when nothing came before the socket's receive timeout (errno EAGAIN) or
// a signal, -2 on failure (recorded).
ssize_t receive(my_conn *conn, conn_state *st, void *dst, uint64_t n) {
  if (st->tls == nullptr) {
    ssize_t r = recv(conn->sock, dst, n, 0);
    if (r >= 0) return r;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    conn_fail_errno(conn, client_error::READ_FAILED, nullptr, errno);
    return -2;
  }
  size_t got = 0;
  switch (tls_read(st->tls, dst, n, &got)) {
    case tls_status::ok:
      return static_cast<ssize_t>(got);
    case tls_status::again:
      return -1;
    case tls_status::closed:
      return 0;
    case tls_status::failed:
      break;
  }
  conn_fail_cause(conn, client_error::READ_FAILED, nullptr, tls_reason(st->tls));
  return -2;
}

}  // namespace

// Bytes come first from what an earlier receive read ahead; a request that the read-ahead
// cannot hold is received straight into place (large payloads are not staged). The socket
// carries a short receive timeout (set at connect), so a silent peer makes recv return EAGAIN
// every few hundred milliseconds: that is where a raised cancel flag or an expired deadline
// (of the login, or of the reads after it) is noticed without a poll call per receive.
int io_read_full(my_conn *conn, void *dst, uint64_t n) {
  uint8_t *p = static_cast<uint8_t *>(dst);
  uint64_t got = 0;
  if (n == 0) return 0;
  conn_state *st = conn_state_get(conn);
  if (st == nullptr) return -1;
  while (got < n) {
    if (st->rd_pos < st->rd_len) {
      uint64_t have = st->rd_len - st->rd_pos;
      uint64_t c = have < n - got ? have : n - got;
      memcpy(p + got, st->rd_buf + st->rd_pos, c);
      st->rd_pos += static_cast<uint32_t>(c);
      got += c;
      continue;
    }
    if (cancel_raised(conn)) {
      conn_fail(conn, client_error::CANCELLED);
      return -1;
    }
    if (st->deadline_ms != 0 && now_ms() >= st->deadline_ms) {
      conn_fail(conn, st->logged_in ? client_error::READ_TIMEOUT : client_error::LOGIN_TIMEOUT);
      return -1;
    }
    bool direct = n - got >= sizeof st->rd_buf;
    ssize_t r = direct ? receive(conn, st, p + got, n - got)
                       : receive(conn, st, st->rd_buf, sizeof st->rd_buf);
    if (r > 0) {
      if (direct) {
        got += static_cast<uint64_t>(r);
      } else {
        st->rd_pos = 0;
        st->rd_len = static_cast<uint32_t>(r);
      }
      continue;
    }
    if (r == -1) continue;
    if (r == 0) conn_fail_cause(conn, client_error::READ_FAILED, nullptr, MY_CAUSE_PEER_CLOSED);
    return -1;
  }
  return 0;
}

// MSG_NOSIGNAL: a peer that has gone away is an ordinary failure, never a SIGPIPE that would
// end the host process.
int io_write_full(my_conn *conn, const void *src, uint64_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(src);
  uint64_t sent = 0;
  conn_state *st = conn_state_of(conn);
  if (st != nullptr && st->tls != nullptr) {
    while (sent < n) {
      size_t put = 0;
      tls_status ts = tls_write(st->tls, p + sent, n - sent, &put);
      if (ts == tls_status::ok) {
        sent += put;
        continue;
      }
      if (ts == tls_status::again) continue;
      conn_fail_cause(conn, client_error::WRITE_FAILED, nullptr, tls_reason(st->tls));
      return -1;
    }
    return 0;
  }
  while (sent < n) {
    ssize_t r = send(conn->sock, p + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<uint64_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    conn_fail_errno(conn, client_error::WRITE_FAILED, nullptr, r < 0 ? errno : EPIPE);
    return -1;
  }
  return 0;
}
