// The wire client's TLS layer over mbed TLS: one client-side TLS session over a connected
// socket, its certificates, the handshake and the record I/O. Builds against mbed TLS 2.28
// (TLS 1.2) and 3.6 (TLS 1.2 and 1.3); no other file of the client includes an mbed TLS
// header for TLS.
//
// Every call returns at once when the socket has nothing to give (the socket's receive timeout
// wakes it): the caller loops, looking at its cancel flag and deadline in between.
#pragma once

#include <cstddef>
#include <cstdint>

// How a connection uses TLS.
enum class tls_mode : uint8_t {
  disabled,         // never: plain text
  preferred,        // when the server offers it, without checking its certificate; else plain
  required,         // always, without checking the certificate; fails where it is not offered
  verify_ca,        // always, with a certificate signed by the CA (tls_ca)
  verify_identity,  // verify_ca, and the certificate names the host connected to
};

// The name of a mode as the configuration spells it, and back; false for an unknown name.
bool tls_mode_parse(const char *name, tls_mode *out);
const char *tls_mode_name(tls_mode mode);

// What a TLS session is built from. Paths may be null or empty.
struct tls_params {
  tls_mode mode = tls_mode::disabled;
  const char *ca = nullptr;    // PEM file or folder of PEM files; empty: the system's bundle
  const char *cert = nullptr;  // PEM client certificate, sent when the server asks for one
  const char *key = nullptr;   // its PEM private key (required with cert)
};

struct tls_session;

enum class tls_status {
  ok,
  again,   // nothing yet: the socket's receive timeout passed; call again
  closed,  // the peer closed the connection (a TCP end or a TLS close notice)
  failed,  // a failure, its text in the session's reason (tls_reason)
};

// Where tls_open failed: the configuration (a file that cannot be read) or the TLS machinery
// itself (its random generator, memory).
enum class tls_open_failure { none, ca, cert, key, setup };

// A session over fd for params (mode not disabled), not yet shaken hands. Null on failure,
// with *why and the reason (path and mbed TLS's text) in reason[0 .. room).
tls_session *tls_open(int fd, const tls_params *params, tls_open_failure *why, char *reason,
                      size_t room);
// Sends a close notice (best effort) and frees everything. Harmless on null.
void tls_close(tls_session *s, bool notify);

// One step of the handshake: ok when it is complete, again to be called again, closed or
// failed otherwise.
tls_status tls_handshake(tls_session *s);

// What the peer's certificate fails of the mode (verify_ca: a chain to the CA that holds
// today; verify_identity: also the host's name): 0 when it passes, 1 when the chain fails
// (reason: mbed TLS's text), 2 when the name fails. Call after the handshake.
int tls_check_peer(tls_session *s, tls_mode mode, const char *host);

// Up to n decrypted bytes into dst: *got > 0 with ok, or again / closed / failed.
tls_status tls_read(tls_session *s, void *dst, size_t n, size_t *got);
// Up to n bytes from src, encrypted and sent: *put > 0 with ok, or again / failed.
tls_status tls_write(tls_session *s, const void *src, size_t n, size_t *put);

// The failure text of the last failed call, or of tls_check_peer.
const char *tls_reason(const tls_session *s);
// The negotiated protocol ("TLSv1.2") and cipher suite, after the handshake.
const char *tls_protocol(const tls_session *s);
const char *tls_cipher(const tls_session *s);
