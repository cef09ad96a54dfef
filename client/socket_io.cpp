// Socket layer of the wire client: exact-count receive and send on the connection's TCP
// socket, the cancel test before every receive, and the one error setter of the record.
#include <errno.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdio>
#include <cstring>

#include "client/clock.h"
#include "client/wire.h"

namespace {

// The cancel flag is written by another thread; a relaxed load is enough because nothing
// else is published through it.
bool cancel_raised(const my_conn *conn) {
  return conn->cancel != nullptr && __atomic_load_n(conn->cancel, __ATOMIC_RELAXED) != 0;
}

}  // namespace

// Nothing to set up on POSIX; kept as the hook a socket library would need elsewhere.
int sock_init() {
  return 0;
}

// Every failure text passes through here so that it is cut at the record's 511 bytes.
void set_err(my_conn *conn, int32_t code, const char *fmt, const char *detail) {
  conn->err_code = code;
  snprintf(conn->err_msg, sizeof conn->err_msg, fmt, detail ? detail : "");
}

// Bytes come first from what an earlier receive read ahead; a request that the read-ahead
// cannot hold is received straight into place (large payloads are not staged). The socket
// carries a short receive timeout (set at connect), so a silent peer makes recv return EAGAIN
// every few hundred milliseconds: that is where a raised cancel flag or an expired login
// deadline is noticed without a poll call per receive.
int io_read_full(my_conn *conn, void *dst, uint64_t n) {
  uint8_t *p = static_cast<uint8_t *>(dst);
  uint64_t got = 0;
  while (got < n) {
    if (conn->rd_pos < conn->rd_len) {
      uint64_t have = conn->rd_len - conn->rd_pos;
      uint64_t c = have < n - got ? have : n - got;
      memcpy(p + got, conn->rd_buf + conn->rd_pos, c);
      conn->rd_pos += static_cast<uint32_t>(c);
      got += c;
      continue;
    }
    if (cancel_raised(conn)) {
      set_err(conn, MY_ERR_CANCELLED, "cancelled%s", nullptr);
      return -1;
    }
    if (conn->deadline_ms != 0 && now_ms() >= conn->deadline_ms) {
      set_err(conn, MY_ERR_IO, "login timeout%s", nullptr);
      return -1;
    }
    bool direct = n - got >= sizeof conn->rd_buf;
    ssize_t r = direct ? recv(conn->sock, p + got, n - got, 0)
                       : recv(conn->sock, conn->rd_buf, sizeof conn->rd_buf, 0);
    if (r > 0) {
      if (direct) {
        got += static_cast<uint64_t>(r);
      } else {
        conn->rd_pos = 0;
        conn->rd_len = static_cast<uint32_t>(r);
      }
      continue;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    set_err(conn, MY_ERR_IO, "socket read failed%s", nullptr);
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
    set_err(conn, MY_ERR_IO, "socket write failed%s", nullptr);
    return -1;
  }
  return 0;
}
