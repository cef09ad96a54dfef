// Opening a connection and logging in: name resolution and TCP connect or a Unix socket's
// connect, the protocol-10 greeting, the protocol-4.1 handshake response and the authentication
// loop with plug-in switch and caching_sha2_password fast and full authentication; TLS
// between the greeting and the handshake response when the options ask for it; and the
// farewell.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/clock.h"
#include "client/conn_state.h"
#include "client/decode.h"
#include "client/errors.h"
#include "client/tls.h"
#include "client/wire.h"

namespace {

constexpr uint32_t CLIENT_CONNECT_WITH_DB = 0x00000008;
constexpr uint32_t CLIENT_SSL = 0x00000800;
// LONG_PASSWORD, LONG_FLAG, PROTOCOL_41, TRANSACTIONS, SECURE_CONNECTION, MULTI_RESULTS,
// PLUGIN_AUTH; never DEPRECATE_EOF, since result sets are read with their EOF packets.
constexpr uint32_t kClientFlags = 0x000AA205;
constexpr uint64_t kNameMax = 256;
// A silent socket wakes the reader this often, to look at the cancel flag and the deadline.
constexpr int kRecvWakeMs = 200;

const char kSha2[] = "caching_sha2_password";
// Plug-ins that prove who the client is by the peer's operating-system account on a Unix
// socket (MariaDB's name and MySQL's): the client sends no password at all.
const char *const kPeerAccount[] = {"unix_socket", "auth_socket"};

// Working state of one login exchange.
struct login {
  uint8_t salt[20];
  char plugin[64];
  uint8_t proof[32];
  uint64_t proof_len;
  bool tls;           // the exchange after the greeting runs inside TLS
  bool tls_verified;  // and the server's certificate was checked (verify_ca and above)
  uint8_t out[1024];  // handshake response (at most 643 bytes) or encrypted password (512)
};

// Closes the socket (without a farewell) and frees the packet buffer; the error stays.
void release(my_conn *conn) {
  if (conn->sock != -1) {
    close(conn->sock);
    conn->sock = -1;
  }
  conn_state_free(conn);
}

// A failed login leaves nothing open and the error in the record.
int fail(my_conn *conn) {
  release(conn);
  return -1;
}

enum class wait_result { connected, timed_out, cancelled, failed };

// Waits for a non-blocking connect to finish, at most until the deadline; on failure *err is
// the reason.
wait_result wait_connected(const my_conn *conn, int fd, int64_t deadline, int *err) {
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return wait_result::timed_out;
    if (cancel_raised(conn)) return wait_result::cancelled;
    // Slices of the receive wake-up period, so that a cancel is seen while connecting too.
    pollfd pfd = {fd, POLLOUT, 0};
    int r = poll(&pfd, 1, static_cast<int>(left > kRecvWakeMs ? kRecvWakeMs : left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      *err = errno;
      return wait_result::failed;
    }
    if (r == 0) continue;  // the loop head decides whether time is up
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr == 0) return wait_result::connected;
    *err = soerr;
    return wait_result::failed;
  }
}

// Connects fd to the address, bounded by the deadline (0: none) and the cancel flag. The
// socket is blocking again afterwards. 0, or -1 with the failure recorded.
int connect_bounded(my_conn *conn, int fd, const sockaddr *addr, socklen_t addr_len,
                    int64_t deadline, const char *where) {
  bool bounded = deadline != 0 || conn->cancel != nullptr;
  int fl = fcntl(fd, F_GETFL);
  if (bounded) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int err = 0;
  wait_result w = wait_result::connected;
  if (connect(fd, addr, addr_len) != 0) {
    err = errno;
    // An interrupted connect goes on in the background: wait for its outcome.
    if (err == EINTR || (bounded && err == EINPROGRESS))
      w = wait_connected(conn, fd, deadline != 0 ? deadline : INT64_MAX, &err);
    else
      w = wait_result::failed;
  }
  if (bounded) fcntl(fd, F_SETFL, fl);
  switch (w) {
    case wait_result::connected:
      return 0;
    case wait_result::timed_out:
      conn_fail(conn, client_error::CONNECT_TIMEOUT);
      return -1;
    case wait_result::cancelled:
      conn_fail(conn, client_error::CANCELLED);
      return -1;
    case wait_result::failed:
      break;
  }
  conn_fail_errno(conn, client_error::CONNECT_FAILED, where, err);
  return -1;
}

// Resolves and connects to the first address only.
int open_socket(my_conn *conn, const char *host, int32_t port, int64_t deadline) {
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", port);
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int gai = getaddrinfo(host, port_text, &hints, &res);
  if (gai != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    conn_fail_cause(conn, client_error::CANNOT_RESOLVE, host,
                    gai != 0 ? gai_strerror(gai) : "no address");
    return -1;
  }
  int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    conn_fail_errno(conn, client_error::SOCKET_FAILED, nullptr, errno);
    freeaddrinfo(res);
    return -1;
  }
  // host:port, with an IPv6 address in brackets.
  char where[320];
  snprintf(where, sizeof where, strchr(host, ':') ? "[%s]:%d" : "%s:%d", host, port);
  int rc = connect_bounded(conn, fd, res->ai_addr, res->ai_addrlen, deadline, where);
  freeaddrinfo(res);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  conn->sock = fd;
  int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv = {0, kRecvWakeMs * 1000};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return 0;
}

// Connects to the Unix socket at path; the same receive wake-up as over TCP.
int open_unix(my_conn *conn, const char *path, int64_t deadline) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = strlen(path);
  if (n >= sizeof addr.sun_path) {
    conn_fail(conn, client_error::SOCKET_PATH_TOO_LONG);
    return -1;
  }
  memcpy(addr.sun_path, path, n + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    conn_fail_errno(conn, client_error::SOCKET_FAILED, nullptr, errno);
    return -1;
  }
  if (connect_bounded(conn, fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, deadline,
                      path) != 0) {
    close(fd);
    return -1;
  }
  conn->sock = fd;
  timeval tv = {0, kRecvWakeMs * 1000};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return 0;
}

// Reads the greeting (client/decode.h) into the record and the login.
int read_greeting(my_conn *conn, login *lg) {
  if (reply_read(conn, client_error::EMPTY_HANDSHAKE) != 0) return -1;
  my_greeting g;
  client_error why;
  if (decode_greeting(conn->buf, conn->pkt_len, &g, &why) != 0) {
    conn_fail(conn, why);
    return -1;
  }
  memcpy(conn->server_version, g.version, sizeof conn->server_version);
  memcpy(lg->salt, g.salt, sizeof lg->salt);
  memcpy(lg->plugin, g.plugin, sizeof lg->plugin);
  conn->server_caps = g.caps;
  return 0;
}

// The proof for the plug-in in force: SHA-256 for caching_sha2_password, nothing for the
// plug-ins that check the peer's account, the native SHA-1 proof for every other name; none
// without a password.
void make_proof(login *lg, const char *password) {
  lg->proof_len = 0;
  if (password == nullptr || password[0] == 0) return;
  for (const char *name : kPeerAccount)
    if (strcmp(lg->plugin, name) == 0) return;
  if (strcmp(lg->plugin, kSha2) == 0) {
    scramble_sha2(password, lg->salt, lg->proof);
    lg->proof_len = 32;
  } else {
    scramble_native(password, lg->salt, lg->proof);
    lg->proof_len = 20;
  }
}

// The 32 bytes that open both the TLS request and the handshake response: the flags, the
// maximum packet size, the character set and 23 zero bytes.
void put_fixed_part(uint8_t *o, bool with_db, bool tls) {
  uint32_t flags = kClientFlags | (with_db ? CLIENT_CONNECT_WITH_DB : 0) | (tls ? CLIENT_SSL : 0);
  memset(o, 0, 32);
  for (int i = 0; i < 4; ++i) o[i] = static_cast<uint8_t>(flags >> (8 * i));
  o[6] = 0x01;  // maximum packet size 65536
  o[8] = 45;    // utf8mb4_general_ci
}

// Shakes hands, bounded by the login's deadline and the cancel flag.
int handshake(my_conn *conn, tls_session *ts) {
  for (;;) {
    switch (tls_handshake(ts)) {
      case tls_status::ok:
        return 0;
      case tls_status::again:
        break;
      case tls_status::closed:
        conn_fail(conn, client_error::TLS_HANDSHAKE_FAILED, MY_CAUSE_PEER_CLOSED);
        return -1;
      case tls_status::failed:
        conn_fail(conn, client_error::TLS_HANDSHAKE_FAILED, tls_reason(ts));
        return -1;
    }
    if (cancel_raised(conn)) {
      conn_fail(conn, client_error::CANCELLED);
      return -1;
    }
    const conn_state *st = conn_state_of(conn);
    if (st->deadline_ms != 0 && now_ms() >= st->deadline_ms) {
      conn_fail(conn, client_error::LOGIN_TIMEOUT);
      return -1;
    }
  }
}

// After the greeting: TLS as the mode asks (the TLS request packet, the handshake, the check
// of the server's certificate), or plain where the mode allows it. Under "preferred" a set-up
// that fails on this side before anything was sent leaves the login plain; once the request
// is sent, every failure ends the login, since a handshake broken half-way is an attack or a
// fault. On a Unix socket "preferred" stays plain: the socket is local, as the server too
// treats it. 0, or -1 with the failure recorded.
int start_tls(my_conn *conn, login *lg, const tls_params *tp, const char *host, bool local,
              bool with_db) {
  lg->tls = false;
  lg->tls_verified = false;
  if (tp->mode == tls_mode::disabled || (local && tp->mode == tls_mode::preferred)) return 0;
  if ((conn->server_caps & CLIENT_SSL) == 0) {
    if (tp->mode == tls_mode::preferred) return 0;
    conn_fail(conn, client_error::TLS_NOT_OFFERED);
    return -1;
  }
  conn_state *st = conn_state_of(conn);
  // Bytes already behind the greeting were sent before any TLS and could be read as if from
  // inside it: a server does not send them, someone in between may.
  if (st->rd_pos != st->rd_len) {
    conn_fail(conn, client_error::TLS_HANDSHAKE_FAILED, "unexpected bytes before the handshake");
    return -1;
  }
  tls_open_failure why = tls_open_failure::none;
  char reason[sizeof conn->err_msg];
  tls_session *ts = tls_open(conn->sock, tp, &why, reason, sizeof reason);
  if (ts == nullptr) {
    switch (why) {
      case tls_open_failure::ca:
        conn_fail(conn, client_error::TLS_CA_UNREADABLE, reason);
        return -1;
      case tls_open_failure::cert:
        conn_fail(conn, client_error::TLS_CERT_UNREADABLE, reason);
        return -1;
      case tls_open_failure::key:
        conn_fail(conn, client_error::TLS_KEY_UNREADABLE, reason);
        return -1;
      case tls_open_failure::none:
      case tls_open_failure::setup:
        break;
    }
    if (tp->mode == tls_mode::preferred) return 0;
    conn_fail(conn, client_error::TLS_SETUP_FAILED, reason);
    return -1;
  }
  uint8_t request[32];
  put_fixed_part(request, with_db, true);
  if (pkt_write(conn, request, sizeof request) != 0) {
    tls_close(ts, false);
    return -1;
  }
  // From here on every byte goes through the session, which the state owns and releases with
  // itself on any failure.
  conn_state_of(conn)->tls = ts;
  if (handshake(conn, ts) != 0) return -1;
  switch (tls_check_peer(ts, tp->mode, host)) {
    case 0:
      break;
    case 1:
      conn_fail(conn, client_error::TLS_VERIFY_FAILED, tls_reason(ts));
      return -1;
    default:
      conn_fail(conn, client_error::TLS_NAME_MISMATCH, host);
      return -1;
  }
  lg->tls = true;
  lg->tls_verified = tp->mode == tls_mode::verify_ca || tp->mode == tls_mode::verify_identity;
  return 0;
}

int send_response(my_conn *conn, login *lg, const char *user, const char *password,
                  const char *db) {
  uint64_t ulen = strlen(user);
  if (ulen > kNameMax) {
    conn_fail(conn, client_error::USER_TOO_LONG);
    return -1;
  }
  bool with_db = db != nullptr && db[0] != 0;
  uint64_t dlen = with_db ? strlen(db) : 0;
  if (dlen > kNameMax) {
    conn_fail(conn, client_error::DB_TOO_LONG);
    return -1;
  }
  make_proof(lg, password);
  uint8_t *o = lg->out;
  put_fixed_part(o, with_db, lg->tls);
  uint64_t n = 32;
  memcpy(o + n, user, ulen + 1);
  n += ulen + 1;
  o[n++] = static_cast<uint8_t>(lg->proof_len);
  memcpy(o + n, lg->proof, lg->proof_len);
  n += lg->proof_len;
  if (with_db) {
    memcpy(o + n, db, dlen + 1);
    n += dlen + 1;
  }
  uint64_t plen = strlen(lg->plugin);
  memcpy(o + n, lg->plugin, plen + 1);
  n += plen + 1;
  return pkt_write(conn, o, n);
}

// 0xFE: switch to the named plug-in, with a new salt when the request carries one.
int answer_switch(my_conn *conn, login *lg, const char *password) {
  uint64_t nlen = decode_text(conn->buf, 1, conn->pkt_len, lg->plugin, sizeof lg->plugin);
  if (conn->pkt_len >= nlen + 22) memcpy(lg->salt, conn->buf + nlen + 2, 20);
  make_proof(lg, password);
  return pkt_write(conn, lg->proof, lg->proof_len);
}

// Encrypts the password with key[0..key_len) (the length counts the terminating zero) and
// sends the ciphertext.
int send_encrypted(my_conn *conn, login *lg, const char *password, const char *key,
                   uint64_t key_len) {
  uint64_t n = 0;
  if (rsa_encrypt_password(conn, password ? password : "", lg->salt, key, key_len, lg->out, 512,
                           &n) != 0)
    return -1;
  return pkt_write(conn, lg->out, n);
}

// 0x01 0x04: the server wants the password itself. Inside TLS it goes as it is, with its
// terminating zero, as the tunnel protects it: always when the server's certificate was
// checked, and in a tunnel to an unchecked server when the caller would also have let that
// server send its key (either way whoever is in between could read it). A caller who gave the
// key, or refused its retrieval, keeps that protection inside an unchecked tunnel. Else a key
// given by the caller is used as it is and no key request is made (a key fetched over plain
// TCP could come from anyone in between); without one the key is asked for only where the
// caller allows it.
int full_auth(my_conn *conn, login *lg, const char *password, const my_connect_options *opts) {
  bool has_key =
      opts != nullptr && opts->server_public_key != nullptr && opts->server_public_key[0] != 0;
  bool may_fetch = opts == nullptr || opts->allow_public_key_retrieval;
  if (lg->tls && (lg->tls_verified || (!has_key && may_fetch))) {
    const char *pw = password != nullptr ? password : "";
    return pkt_write(conn, pw, strlen(pw) + 1);
  }
  if (has_key) {
    const char *key = opts->server_public_key;
    return send_encrypted(conn, lg, password, key, strlen(key) + 1);
  }
  if (opts != nullptr && !opts->allow_public_key_retrieval) {
    conn_fail(conn, client_error::PUBKEY_REQUIRED);
    return -1;
  }
  const uint8_t req = 0x02;
  if (pkt_write(conn, &req, 1) != 0) return -1;
  if (pkt_read(conn) != 0) return -1;
  if (conn->pkt_len > 1 && conn->buf[0] == 0x01)
    return send_encrypted(conn, lg, password, reinterpret_cast<const char *>(conn->buf + 1),
                          conn->pkt_len);
  if (conn->pkt_len > 0 && conn->buf[0] == 0xFF) return parse_err_packet(conn);
  conn_fail(conn, client_error::BAD_PUBKEY_RESPONSE);
  return -1;
}

// One handler per kind of reply, until the server accepts (0) or refuses (-1).
int auth_loop(my_conn *conn, login *lg, const char *password, const my_connect_options *opts) {
  for (;;) {
    if (reply_read(conn, client_error::EMPTY_AUTH_PACKET) != 0) return -1;
    const uint8_t *b = conn->buf;
    uint64_t len = conn->pkt_len;
    if (b[0] == 0x00) return 0;
    int rc;
    if (b[0] == 0xFE) {
      rc = answer_switch(conn, lg, password);
    } else if (b[0] == 0x01 && len > 1 && b[1] == 0x03) {
      rc = 0;
    } else if (b[0] == 0x01 && len > 1 && b[1] == 0x04 && strcmp(lg->plugin, kSha2) == 0) {
      // Only caching_sha2_password has a full authentication: under any other plug-in the
      // request would be a downgrade that hands the password to whoever sends a key.
      rc = full_auth(conn, lg, password, opts);
    } else {
      conn_fail(conn, client_error::UNEXPECTED_AUTH_PACKET);
      rc = -1;
    }
    if (rc != 0) return -1;
  }
}

}  // namespace

int32_t my_connect_opts(my_conn *conn, const char *host, int32_t port, const char *user,
                        const char *password, const char *db, const my_connect_options *opts) {
  if (conn == nullptr) return -1;
  memset(conn, 0, sizeof *conn);
  conn->sock = -1;
  // A host application may pass null through an FFI: no host is no address, and no user is
  // the empty name.
  if (host == nullptr) {
    conn_fail(conn, client_error::CANNOT_RESOLVE, "no host given");
    return -1;
  }
  if (user == nullptr) user = "";
  // A Unix socket: the one of the options, or a host given as an absolute path.
  const char *unix_path =
      opts != nullptr && opts->unix_socket != nullptr && opts->unix_socket[0] != 0
          ? opts->unix_socket
      : host[0] == '/' ? host
                       : nullptr;
  // getaddrinfo would take 70000 as port 4464: refuse what is not a TCP port.
  if (unix_path == nullptr && (port < 1 || port > 65535)) {
    conn_fail(conn, client_error::INVALID_PORT);
    return -1;
  }
  int64_t deadline = opts != nullptr && opts->timeout_ms > 0 ? now_ms() + opts->timeout_ms : 0;
  if (opts != nullptr) conn->cancel = opts->cancel;
  if ((unix_path ? open_unix(conn, unix_path, deadline)
                 : open_socket(conn, host, port, deadline)) != 0)
    return fail(conn);
  conn_state *st = conn_state_get(conn);
  if (st == nullptr) return fail(conn);
  st->deadline_ms = deadline;
  st->max_packet = MY_MAX_LOGIN_PACKET;
  login lg;
  lg.tls = false;
  lg.tls_verified = false;
  tls_params plain;
  const tls_params *tp = opts != nullptr ? &opts->tls : &plain;
  const char *name = unix_path != nullptr && host[0] == '/' ? "localhost" : host;
  bool with_db = db != nullptr && db[0] != 0;
  bool ok = read_greeting(conn, &lg) == 0 &&
            start_tls(conn, &lg, tp, name, unix_path != nullptr, with_db) == 0 &&
            send_response(conn, &lg, user, password, db) == 0 &&
            auth_loop(conn, &lg, password, opts) == 0;
  // The proofs and the encrypted password: gone on every path, and not by a memset that the
  // compiler may drop because nothing reads the bytes afterwards.
  explicit_bzero(&lg, sizeof lg);
  if (!ok) return fail(conn);
  st = conn_state_of(conn);  // the buffer may have moved
  st->logged_in = 1;
  st->max_packet = 0;
  st->deadline_ms =
      opts != nullptr && opts->read_timeout_ms > 0 ? now_ms() + opts->read_timeout_ms : 0;
  return 0;
}

int32_t my_connect(my_conn *conn, const char *host, int32_t port, const char *user,
                   const char *password, const char *db) {
  return my_connect_opts(conn, host, port, user, password, db, nullptr);
}

// COM_QUIT is sent without waiting for a reply; its failure changes nothing.
void my_close(my_conn *conn) {
  if (conn == nullptr) return;
  if (conn->sock != -1) {
    conn->seq = 0;
    const uint8_t quit = 0x01;
    int32_t code = conn->err_code;
    char msg[sizeof conn->err_msg];
    memcpy(msg, conn->err_msg, sizeof msg);
    (void)pkt_write(conn, &quit, 1);
    conn_state *st = conn_state_of(conn);
    if (st != nullptr && st->tls != nullptr) {
      tls_close(st->tls, true);
      st->tls = nullptr;
    }
    conn->err_code = code;  // a failed farewell leaves the last error as it was
    memcpy(conn->err_msg, msg, sizeof msg);
  }
  release(conn);
}

bool conn_tls_info(const my_conn *conn, const char **protocol, const char **cipher) {
  const conn_state *st = conn_state_of(conn);
  if (st == nullptr || st->tls == nullptr) return false;
  *protocol = tls_protocol(st->tls);
  *cipher = tls_cipher(st->tls);
  return true;
}
