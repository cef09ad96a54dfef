// Internal interface of the wire client: transport, packet framing, decoders, password proofs
// and the login with options. Only the library and its tests include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/decode.h"
#include "client/mysql_client.h"
#include "client/tls.h"

// Largest logical packet accepted from a peer: more than any server sends
// (max_allowed_packet is at most 1 GiB).
inline constexpr uint64_t MY_MAX_PACKET = (1ull << 30) + (16ull << 20);

// True when a chunk of n more bytes keeps a logical packet of have bytes within MY_MAX_PACKET.
inline bool pkt_fits(uint64_t have, uint64_t n, uint64_t limit = MY_MAX_PACKET) {
  return have <= limit && n <= limit - have;
}

// Options of a login beyond my_connect's arguments.
struct my_connect_options {
  int32_t timeout_ms = 0;                   // bound on connecting and logging in; 0 for none
  const char *server_public_key = nullptr;  // PEM RSA key for full authentication; null: ask
  int32_t *cancel = nullptr;          // watched from the first step of the login on and left in
                                      // conn->cancel; null: the login cannot be cancelled
  const char *unix_socket = nullptr;  // path of a Unix socket to connect to instead of
                                      // host:port; null or empty: TCP
  // Whether a full authentication without server_public_key may ask the server for its key
  // (which anyone between client and server can answer); false fails it instead.
  bool allow_public_key_retrieval = true;
  // After the login, every read on the connection must be done within this many milliseconds
  // of the login's end, or fails with "read timeout": a server that goes silent or sends rows
  // without end cannot hold the caller. 0 for no bound.
  int32_t read_timeout_ms = 0;
  // TLS after the greeting, with its certificates; disabled (my_connect's plain login) unless
  // set. The name checked under verify_identity is the host (for a Unix socket: "localhost").
  tls_params tls{};
};

// Largest packet accepted during the login (greeting, switch request, key, OK): no server
// sends one of even a kilobyte, so a larger header is refused before its payload is read.
inline constexpr uint64_t MY_MAX_LOGIN_PACKET = 1u << 20;

// my_connect with options; my_connect is this with no timeout and no key.
int32_t my_connect_opts(my_conn *conn, const char *host, int32_t port, const char *user,
                        const char *password, const char *db, const my_connect_options *opts);

// Whether the connection is encrypted; then *protocol and *cipher name what was negotiated.
bool conn_tls_info(const my_conn *conn, const char **protocol, const char **cipher);

// Whether the host has raised the connection's cancel flag. The flag is written by another
// thread; a relaxed load is enough because nothing else is published through it.
inline bool cancel_raised(const my_conn *conn) {
  return conn->cancel != nullptr && __atomic_load_n(conn->cancel, __ATOMIC_RELAXED) != 0;
}

void set_err(my_conn *conn, int32_t code, const char *fmt, const char *detail);
int io_read_full(my_conn *conn, void *dst, uint64_t n);
int io_write_full(my_conn *conn, const void *src, uint64_t n);
// Makes room for needed packet bytes at buf (the private state moves with them).
int buf_reserve(my_conn *conn, uint64_t needed);
int pkt_read(my_conn *conn);
int pkt_write(my_conn *conn, const void *payload, uint64_t n);
// Records the ERR packet in the buffer as the connection's failure (its number and text, or
// "malformed error packet"); returns -1.
int parse_err_packet(my_conn *conn);
// Reads the next packet of a reply: 0 with a packet that is not an ERR in the buffer; -1 when
// the read failed, the packet is empty (recorded as empty) or an ERR (recorded as the server's
// failure).
int reply_read(my_conn *conn, client_error empty);

// The text that reports a connection's last failure: err_msg, or "server error N" when the
// server refused with an ERR packet that carried no message (every failure of the client's
// own has a text). out holds room bytes.
const char *conn_failure_text(const my_conn *conn, char *out, uint64_t room);

void scramble_native(const char *password, const uint8_t salt[20], uint8_t out[20]);
void scramble_sha2(const char *password, const uint8_t salt[20], uint8_t out[32]);
int32_t rsa_encrypt_password(my_conn *conn, const char *password, const uint8_t salt[20],
                             const char *key, uint64_t key_len, uint8_t *out, uint64_t out_cap,
                             uint64_t *out_len);

// Status flag of OK and EOF packets: another result of the same statement follows.
inline constexpr uint16_t MY_SERVER_MORE_RESULTS = 0x0008;

// Sends one COM_QUERY whose packet the caller built: cmd[0] is the command byte 0x03, the
// statement's bytes follow (any bytes, NUL included). Reads the whole answer: an OK's
// affected rows go to *affected; a result set and every further result are read and dropped.
// 0, or -1 (a server refusal with its number; the connection then carries the next command).
int32_t my_query_command(my_conn *conn, const uint8_t *cmd, uint64_t n, uint64_t *affected);

// Reads and discards every further result of the current statement (after an OK or EOF packet
// that announced more), up to the last, so that the next command starts in step. 0, or -1
// with the failure recorded (a server ERR among them included).
int drain_more_results(my_conn *conn);
