// Socket layer of the wire client: exact-count receive and send on the connection's TCP
// socket, with the cancel test before every receive.
#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "client/clock.h"
#include "client/conn_state.h"
#include "client/errors.h"
#include "client/wire.h"

// Nothing to set up on POSIX; kept as the hook a socket library would need elsewhere.
int sock_init() {
  return 0;
}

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
    ssize_t r = direct ? recv(conn->sock, p + got, n - got, 0)
                       : recv(conn->sock, st->rd_buf, sizeof st->rd_buf, 0);
    if (r > 0) {
      if (direct) {
        got += static_cast<uint64_t>(r);
      } else {
        st->rd_pos = 0;
        st->rd_len = static_cast<uint32_t>(r);
      }
      continue;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r == 0)
      conn_fail_cause(conn, client_error::READ_FAILED, nullptr, MY_CAUSE_PEER_CLOSED);
    else
      conn_fail_errno(conn, client_error::READ_FAILED, nullptr, errno);
    return -1;
  }
  return 0;
}

// MSG_NOSIGNAL: a peer that has gone away is an ordinary failure, never a SIGPIPE that would
// end the host process.
int io_write_full(my_conn *conn, const void *src, uint64_t n) {
  const uint8_t *p = static_cast<const uint8_t *>(src);
  uint64_t sent = 0;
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
