// Every failure the wire client records, in one table: its name, the code kept in err_code and
// the message format. Each format has one %s, filled with an empty text or with what follows
// the fixed start (the host, the cause): "socket read failed: Connection reset by peer".
#pragma once

#include <cstdint>

#include "client/mysql_client.h"

#define MY_CLIENT_ERRORS(X)                                                        \
  /* socket layer and packet framing */                                            \
  X(CANCELLED, MY_ERR_CANCELLED, "cancelled%s")                                    \
  X(READ_FAILED, MY_ERR_IO, "socket read failed%s")                                \
  X(WRITE_FAILED, MY_ERR_IO, "socket write failed%s")                              \
  X(NO_MEMORY, MY_ERR_NOMEM, "out of memory%s")                                    \
  X(PACKET_TOO_LARGE, MY_ERR_IO, "packet too large%s")                             \
  X(BAD_ERR_PACKET, MY_ERR_IO, "malformed error packet%s")                         \
  X(INVALID_ARGUMENT, MY_ERR_IO, "invalid argument%s")                             \
  /* connecting */                                                                 \
  X(CANNOT_RESOLVE, MY_ERR_IO, "cannot resolve host: %s")                          \
  X(INVALID_PORT, MY_ERR_IO, "invalid port%s")                                     \
  X(SOCKET_FAILED, MY_ERR_IO, "socket() failed%s")                                 \
  X(CONNECT_FAILED, MY_ERR_IO, "connect failed to %s")                             \
  X(SOCKET_PATH_TOO_LONG, MY_ERR_IO, "socket path too long%s")                     \
  X(CONNECT_TIMEOUT, MY_ERR_IO, "connect timeout%s")                               \
  X(LOGIN_TIMEOUT, MY_ERR_IO, "login timeout%s")                                   \
  X(READ_TIMEOUT, MY_ERR_IO, "read timeout%s")                                     \
  /* the login exchange */                                                         \
  X(EMPTY_HANDSHAKE, MY_ERR_IO, "empty handshake%s")                               \
  X(BAD_PROTOCOL, MY_ERR_IO, "unsupported protocol version%s")                     \
  X(SHORT_HANDSHAKE, MY_ERR_IO, "short handshake%s")                               \
  X(USER_TOO_LONG, MY_ERR_IO, "username too long%s")                               \
  X(DB_TOO_LONG, MY_ERR_IO, "db name too long%s")                                  \
  X(EMPTY_AUTH_PACKET, MY_ERR_IO, "empty auth packet%s")                           \
  X(UNEXPECTED_AUTH_PACKET, MY_ERR_IO, "unexpected auth packet%s")                 \
  X(BAD_PUBKEY_RESPONSE, MY_ERR_IO, "pubkey response invalid%s")                   \
  X(PUBKEY_REQUIRED, MY_ERR_IO, "server public key required%s")                    \
  /* TLS */                                                                        \
  X(TLS_NOT_OFFERED, MY_ERR_IO, "TLS required but the server does not offer it%s") \
  X(TLS_VERIFY_FAILED, MY_ERR_IO, "server certificate verify failed: %s")          \
  X(TLS_NAME_MISMATCH, MY_ERR_IO, "server name mismatch: %s")                      \
  X(TLS_HANDSHAKE_FAILED, MY_ERR_IO, "TLS handshake failed: %s")                   \
  X(TLS_SETUP_FAILED, MY_ERR_IO, "TLS set-up failed: %s")                          \
  X(TLS_CA_UNREADABLE, MY_ERR_IO, "cannot read TLS CA %s")                         \
  X(TLS_CERT_UNREADABLE, MY_ERR_IO, "cannot read TLS certificate %s")              \
  X(TLS_KEY_UNREADABLE, MY_ERR_IO, "cannot read TLS key %s")                       \
  /* password encryption */                                                        \
  X(PASSWORD_TOO_LONG, MY_ERR_CRYPTO, "password too long%s")                       \
  X(DRBG_SEED_FAILED, MY_ERR_CRYPTO, "drbg seed failed%s")                         \
  X(PUBKEY_PARSE_FAILED, MY_ERR_CRYPTO, "server pubkey parse failed%s")            \
  X(KEY_NOT_RSA, MY_ERR_CRYPTO, "server key not RSA%s")                            \
  X(RSA_OUT_TOO_SMALL, MY_ERR_CRYPTO, "rsa out too small%s")                       \
  X(RSA_ENCRYPT_FAILED, MY_ERR_CRYPTO, "rsa encrypt failed%s")                     \
  /* queries and result sets */                                                    \
  X(EMPTY_QUERY_RESPONSE, MY_ERR_IO, "empty query response%s")                     \
  X(BAD_COLUMN_COUNT, MY_ERR_IO, "bad column count%s")                             \
  X(BAD_COLUMN_DEF, MY_ERR_IO, "bad column def%s")                                 \
  X(BAD_COLUMN_DEF_TAIL, MY_ERR_IO, "bad column def tail%s")                       \
  X(EXPECTED_EOF, MY_ERR_IO, "expected EOF after columns%s")                       \
  X(EMPTY_ROW_PACKET, MY_ERR_IO, "empty row packet%s")                             \
  X(ROW_OVERRUN, MY_ERR_IO, "row overrun%s")

enum class client_error : uint8_t {
#define MY_CLIENT_ERROR_NAME(name, code, format) name,
  MY_CLIENT_ERRORS(MY_CLIENT_ERROR_NAME)
#undef MY_CLIENT_ERROR_NAME
};

// The cause of a read that ended because the peer closed its end.
inline constexpr const char MY_CAUSE_PEER_CLOSED[] = "server closed the connection";

// Records the failure with its code and text; detail fills the format's %s (null: empty).
void conn_fail(my_conn *conn, client_error e, const char *detail = nullptr);
// Records the failure with a cause after its fixed start: "<start> <subject>: <cause>" for the
// formats that name a subject (the host), "<start>: <cause>" for the others (subject null).
void conn_fail_cause(my_conn *conn, client_error e, const char *subject, const char *cause);
// conn_fail_cause with the system's text for errnum as the cause.
void conn_fail_errno(my_conn *conn, client_error e, const char *subject, int errnum);
