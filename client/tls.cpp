// mbed TLS's TLS layer behind the client's own calls, in the forms of both 2.28 and 3.x (the
// key parser's random generator, the protocol bounds, PSA's start for TLS 1.3). The socket
// callbacks are the client's own, so that a silent peer wakes the caller with "again" at each
// receive timeout and a peer that has gone away is never a SIGPIPE.
#include "client/tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <mbedtls/asn1.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
#include <psa/crypto.h>
#endif

struct tls_session {
  int fd;
  int sys_errno;  // errno of the socket call that failed
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt ca;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  char reason[320];
};

namespace {

constexpr unsigned char kPers[7] = {'m', 'y', 'c', 'l', 'i', 't', 's'};
// Debian's bundle of the system's trusted CAs, for a verifying mode without tls_ca.
constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";

struct mode_name {
  tls_mode mode;
  const char *name;
};
constexpr mode_name kModes[] = {{tls_mode::disabled, "disabled"},
                                {tls_mode::preferred, "preferred"},
                                {tls_mode::required, "required"},
                                {tls_mode::verify_ca, "verify_ca"},
                                {tls_mode::verify_identity, "verify_identity"}};

int bio_send(void *ctx, const unsigned char *buf, size_t len) {
  tls_session *s = static_cast<tls_session *>(ctx);
  if (len > INT_MAX) len = INT_MAX;
  for (;;) {
    ssize_t r = send(s->fd, buf, len, MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_WRITE;
    s->sys_errno = errno;
    return MBEDTLS_ERR_NET_SEND_FAILED;
  }
}

// The socket's receive timeout (and a signal) come back as "want read": the caller's loop
// looks at its cancel flag and deadline before it calls again.
int bio_recv(void *ctx, unsigned char *buf, size_t len) {
  tls_session *s = static_cast<tls_session *>(ctx);
  if (len > INT_MAX) len = INT_MAX;
  ssize_t r = recv(s->fd, buf, len, 0);
  if (r >= 0) return static_cast<int>(r);  // 0: the peer closed, which mbed TLS reports
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return MBEDTLS_ERR_SSL_WANT_READ;
  s->sys_errno = errno;
  return MBEDTLS_ERR_NET_RECV_FAILED;
}

// mbed TLS's text for rc after the given start, or the system's text for a socket failure.
void set_reason(tls_session *s, int rc) {
  char text[200];
  if (rc == MBEDTLS_ERR_NET_SEND_FAILED || rc == MBEDTLS_ERR_NET_RECV_FAILED) {
    snprintf(s->reason, sizeof s->reason, "%s", strerror_r(s->sys_errno, text, sizeof text));
    return;
  }
  mbedtls_strerror(rc, text, sizeof text);
  snprintf(s->reason, sizeof s->reason, "%s", text);
}

tls_status status_of(tls_session *s, int rc) {
  switch (rc) {
    case MBEDTLS_ERR_SSL_WANT_READ:
    case MBEDTLS_ERR_SSL_WANT_WRITE:
#if defined(MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET)
    case MBEDTLS_ERR_SSL_RECEIVED_NEW_SESSION_TICKET:  // TLS 1.3: a ticket, not data
#endif
      return tls_status::again;
    case MBEDTLS_ERR_SSL_CONN_EOF:
    case MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY:
      return tls_status::closed;
    default:
      set_reason(s, rc);
      return tls_status::failed;
  }
}

// "PATH: reason" for a file that did not load: the system's text when it cannot be opened at
// all, else mbed TLS's.
void file_reason(char *reason, size_t room, const char *path, int rc) {
  char text[200];
  struct stat sb;
  if (stat(path, &sb) != 0) {
    int err = errno;
    snprintf(reason, room, "%s: %s", path, strerror_r(err, text, sizeof text));
    return;
  }
  mbedtls_strerror(rc, text, sizeof text);
  snprintf(reason, room, "%s: %s", path, text);
}

// "WHAT: reason" for a step of the set-up that failed.
void setup_reason(char *reason, size_t room, const char *what, int rc) {
  char text[200];
  mbedtls_strerror(rc, text, sizeof text);
  snprintf(reason, room, "%s: %s", what, text);
}

// mbed TLS's own suites, ChaCha20-Poly1305 first, then AES-GCM (AES-128 ahead of AES-256),
// then the rest in mbed TLS's order. mbed TLS 2.28 encrypts GCM one block at a time through
// calls into its AES-NI code: on this project's machines its ChaCha20-Poly1305 decrypts about
// three times as fast as its AES-128-GCM (300 against 90 MB/s on a loaded core), and the
// decryption is what a TLS dump adds to the client's work. Made once.
const int *suites() {
  static const int *list = [] {
    static int ordered[256];
    const int *all = mbedtls_ssl_list_ciphersuites();
    size_t n = 0;
    auto add_if = [&](auto pick) {
      for (const int *id = all; *id != 0 && n < 255; ++id) {
        const char *name = mbedtls_ssl_get_ciphersuite_name(*id);
        if (pick(name)) ordered[n++] = *id;
      }
    };
    auto chacha = [](const char *name) { return strstr(name, "CHACHA20-POLY1305") != nullptr; };
    auto aes128 = [](const char *name) { return strstr(name, "AES-128-GCM") != nullptr; };
    auto aes256 = [](const char *name) { return strstr(name, "AES-256-GCM") != nullptr; };
    add_if(chacha);
    add_if(aes128);
    add_if(aes256);
    add_if([&](const char *name) { return !chacha(name) && !aes128(name) && !aes256(name); });
    ordered[n] = 0;
    return ordered;
  }();
  return list;
}

#if MBEDTLS_VERSION_NUMBER < 0x03000000
// mbed TLS's curves, X25519 and P-256 first, then the rest in mbed TLS's order. The order of
// 2.28 puts the largest first, and a server that takes the client's preference (MariaDB does)
// then runs the key exchange on P-521: 6.9 ms a login against 3.2 ms with X25519. (3.x puts
// X25519 first itself.) Made once.
const mbedtls_ecp_group_id *curves() {
  static const mbedtls_ecp_group_id *list = [] {
    static mbedtls_ecp_group_id ordered[64];
    const mbedtls_ecp_group_id first[] = {MBEDTLS_ECP_DP_CURVE25519, MBEDTLS_ECP_DP_SECP256R1,
                                          MBEDTLS_ECP_DP_SECP384R1};
    const mbedtls_ecp_group_id *all = mbedtls_ecp_grp_id_list();
    size_t n = 0;
    for (mbedtls_ecp_group_id id : first)
      for (const mbedtls_ecp_group_id *g = all; *g != MBEDTLS_ECP_DP_NONE; ++g)
        if (*g == id) ordered[n++] = id;
    for (const mbedtls_ecp_group_id *g = all; *g != MBEDTLS_ECP_DP_NONE && n < 63; ++g) {
      bool taken = false;
      for (mbedtls_ecp_group_id id : first) taken = taken || *g == id;
      if (!taken) ordered[n++] = *g;
    }
    ordered[n] = MBEDTLS_ECP_DP_NONE;
    return ordered;
  }();
  return list;
}
#endif

int load_ca(mbedtls_x509_crt *ca, const char *path) {
  struct stat sb;
  if (stat(path, &sb) == 0 && S_ISDIR(sb.st_mode)) {
    // A folder: whatever parses of its files counts; none at all is a failure.
    int rc = mbedtls_x509_crt_parse_path(ca, path);
    if (rc < 0) return rc;
    return ca->version != 0 ? 0 : MBEDTLS_ERR_X509_FILE_IO_ERROR;
  }
  return mbedtls_x509_crt_parse_file(ca, path);
}

bool set_up(tls_session *s, const tls_params *p, tls_open_failure *why, char *reason, size_t room) {
  *why = tls_open_failure::setup;
  int rc = mbedtls_ctr_drbg_seed(&s->drbg, mbedtls_entropy_func, &s->entropy, kPers, sizeof kPers);
  if (rc != 0) {
    setup_reason(reason, room, "random generator", rc);
    return false;
  }
  bool verify = p->mode == tls_mode::verify_ca || p->mode == tls_mode::verify_identity;
  if (verify) {
    const char *ca = p->ca != nullptr && p->ca[0] != 0 ? p->ca : kSystemBundle;
    rc = load_ca(&s->ca, ca);
    if (rc != 0) {
      *why = tls_open_failure::ca;
      file_reason(reason, room, ca, rc);
      return false;
    }
  }
  bool with_cert = p->cert != nullptr && p->cert[0] != 0;
  if (with_cert) {
    rc = mbedtls_x509_crt_parse_file(&s->cert, p->cert);
    if (rc != 0) {
      *why = tls_open_failure::cert;
      file_reason(reason, room, p->cert, rc);
      return false;
    }
    const char *key = p->key != nullptr && p->key[0] != 0 ? p->key : p->cert;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    rc = mbedtls_pk_parse_keyfile(&s->key, key, nullptr, mbedtls_ctr_drbg_random, &s->drbg);
#else
    rc = mbedtls_pk_parse_keyfile(&s->key, key, nullptr);
#endif
    if (rc != 0) {
      *why = tls_open_failure::key;
      file_reason(reason, room, key, rc);
      return false;
    }
  }
#if MBEDTLS_VERSION_NUMBER >= 0x03000000 && defined(MBEDTLS_PSA_CRYPTO_C)
  if (psa_crypto_init() != PSA_SUCCESS) {
    snprintf(reason, room, "PSA crypto start failed");
    return false;
  }
#endif
  rc = mbedtls_ssl_config_defaults(&s->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                   MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc != 0) {
    setup_reason(reason, room, "configuration", rc);
    return false;
  }
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_ssl_conf_min_tls_version(&s->conf, MBEDTLS_SSL_VERSION_TLS1_2);
#else
  mbedtls_ssl_conf_min_version(&s->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
#endif
  mbedtls_ssl_conf_rng(&s->conf, mbedtls_ctr_drbg_random, &s->drbg);
  mbedtls_ssl_conf_ciphersuites(&s->conf, suites());
#if MBEDTLS_VERSION_NUMBER < 0x03000000
  mbedtls_ssl_conf_curves(&s->conf, curves());
#endif
  // The chain is checked during the handshake but judged afterwards (tls_check_peer), so that
  // each kind of failure gets its own text.
  mbedtls_ssl_conf_authmode(&s->conf,
                            verify ? MBEDTLS_SSL_VERIFY_OPTIONAL : MBEDTLS_SSL_VERIFY_NONE);
  if (verify) mbedtls_ssl_conf_ca_chain(&s->conf, &s->ca, nullptr);
  if (with_cert) {
    rc = mbedtls_ssl_conf_own_cert(&s->conf, &s->cert, &s->key);
    if (rc != 0) {
      *why = tls_open_failure::key;
      file_reason(reason, room, p->cert, rc);
      return false;
    }
  }
  rc = mbedtls_ssl_setup(&s->ssl, &s->conf);
  if (rc != 0) {
    setup_reason(reason, room, "session", rc);
    return false;
  }
  // The name is checked here, not by mbed TLS (which would not match an IP address in 2.28):
  // no name is given to it, said explicitly, as 3.6 requires for a verifying client.
  (void)mbedtls_ssl_set_hostname(&s->ssl, nullptr);
  mbedtls_ssl_set_bio(&s->ssl, s, bio_send, bio_recv, nullptr);
  *why = tls_open_failure::none;
  return true;
}

// ---- The certificate's names --------------------------------------------------------------

bool ascii_ieq(const unsigned char *a, size_t n, const char *b, size_t m) {
  if (n != m) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = a[i], y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A DNS name of the certificate against the host: exact (without case), or a wildcard "*."
// that stands for exactly the host's first label.
bool dns_matches(const unsigned char *name, size_t n, const char *host) {
  size_t hl = strlen(host);
  if (ascii_ieq(name, n, host, hl)) return true;
  if (n < 3 || name[0] != '*' || name[1] != '.') return false;
  const char *dot = strchr(host, '.');
  if (dot == nullptr || dot == host) return false;
  return ascii_ieq(name + 1, n - 1, dot, strlen(dot));
}

// Calls f(tag, bytes, length) for each entry of the subjectAltName extension; false when the
// certificate has none. Walks the extensions' DER itself: mbed TLS 2.28 keeps only the DNS
// names of the extension, not the IP addresses.
template <typename F>
bool each_alt_name(const mbedtls_x509_crt *crt, F f) {
  static const unsigned char kSanOid[] = {0x55, 0x1D, 0x11};
  unsigned char *p = crt->v3_ext.p;
  if (p == nullptr || crt->v3_ext.len == 0) return false;
  const unsigned char *end = p + crt->v3_ext.len;
  size_t len = 0;
  if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
    return false;
  end = p + len;
  bool found = false;
  while (p < end) {
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0)
      break;
    const unsigned char *ext_end = p + len;
    if (mbedtls_asn1_get_tag(&p, ext_end, &len, MBEDTLS_ASN1_OID) != 0) break;
    bool is_san = len == sizeof kSanOid && memcmp(p, kSanOid, len) == 0;
    p += len;
    int critical = 0;
    if (p < ext_end && *p == MBEDTLS_ASN1_BOOLEAN &&
        mbedtls_asn1_get_bool(&p, ext_end, &critical) != 0)
      break;
    if (mbedtls_asn1_get_tag(&p, ext_end, &len, MBEDTLS_ASN1_OCTET_STRING) != 0) break;
    if (is_san) {
      unsigned char *q = p;
      const unsigned char *val_end = p + len;
      size_t seq = 0;
      if (mbedtls_asn1_get_tag(&q, val_end, &seq,
                               MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) == 0) {
        found = true;
        const unsigned char *seq_end = q + seq;
        while (q < seq_end) {
          unsigned char tag = *q++;
          size_t n = 0;
          if (mbedtls_asn1_get_len(&q, seq_end, &n) != 0) break;
          f(tag, q, n);
          q += n;
        }
      }
    }
    p = const_cast<unsigned char *>(ext_end);
  }
  return found;
}

// The host against the certificate: an IP address against its iPAddress names, a host name
// against its dNSName names; the subject's common name only when it has no alternative names.
bool name_matches(const mbedtls_x509_crt *crt, const char *host) {
  unsigned char ip[16];
  size_t ip_len = 0;
  if (inet_pton(AF_INET, host, ip) == 1)
    ip_len = 4;
  else if (inet_pton(AF_INET6, host, ip) == 1)
    ip_len = 16;
  bool matched = false;
  bool has_alt = each_alt_name(crt, [&](unsigned char tag, const unsigned char *v, size_t n) {
    if (ip_len != 0 && tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 7))
      matched = matched || (n == ip_len && memcmp(v, ip, n) == 0);
    else if (ip_len == 0 && tag == (MBEDTLS_ASN1_CONTEXT_SPECIFIC | 2))
      matched = matched || dns_matches(v, n, host);
  });
  if (has_alt) return matched;
  static const unsigned char kCnOid[] = {0x55, 0x04, 0x03};
  for (const mbedtls_x509_name *n = &crt->subject; n != nullptr; n = n->next) {
    if (n->oid.len == sizeof kCnOid && memcmp(n->oid.p, kCnOid, sizeof kCnOid) == 0 &&
        ascii_ieq(n->val.p, n->val.len, host, strlen(host)))
      return true;
  }
  return false;
}

}  // namespace

bool tls_mode_parse(const char *name, tls_mode *out) {
  for (const mode_name &m : kModes) {
    if (strcmp(m.name, name) == 0) {
      *out = m.mode;
      return true;
    }
  }
  return false;
}

const char *tls_mode_name(tls_mode mode) {
  for (const mode_name &m : kModes)
    if (m.mode == mode) return m.name;
  return "disabled";
}

tls_session *tls_open(int fd, const tls_params *params, tls_open_failure *why, char *reason,
                      size_t room) {
  tls_session *s = static_cast<tls_session *>(calloc(1, sizeof(tls_session)));
  if (s == nullptr) {
    *why = tls_open_failure::setup;
    snprintf(reason, room, "out of memory");
    return nullptr;
  }
  s->fd = fd;
  mbedtls_entropy_init(&s->entropy);
  mbedtls_ctr_drbg_init(&s->drbg);
  mbedtls_x509_crt_init(&s->ca);
  mbedtls_x509_crt_init(&s->cert);
  mbedtls_pk_init(&s->key);
  mbedtls_ssl_config_init(&s->conf);
  mbedtls_ssl_init(&s->ssl);
  if (!set_up(s, params, why, reason, room)) {
    tls_close(s, false);
    return nullptr;
  }
  return s;
}

void tls_close(tls_session *s, bool notify) {
  if (s == nullptr) return;
  if (notify) (void)mbedtls_ssl_close_notify(&s->ssl);
  mbedtls_ssl_free(&s->ssl);
  mbedtls_ssl_config_free(&s->conf);
  mbedtls_pk_free(&s->key);
  mbedtls_x509_crt_free(&s->cert);
  mbedtls_x509_crt_free(&s->ca);
  mbedtls_ctr_drbg_free(&s->drbg);
  mbedtls_entropy_free(&s->entropy);
  free(s);
}

tls_status tls_handshake(tls_session *s) {
  int rc = mbedtls_ssl_handshake(&s->ssl);
  return rc == 0 ? tls_status::ok : status_of(s, rc);
}

int tls_check_peer(tls_session *s, tls_mode mode, const char *host) {
  if (mode != tls_mode::verify_ca && mode != tls_mode::verify_identity) return 0;
  uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
  const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&s->ssl);
  if (peer == nullptr && flags == 0) flags = MBEDTLS_X509_BADCERT_MISSING;
  if (flags != 0) {
    // mbed TLS's lines, one per reason, joined into one text.
    char info[256];
    int n = mbedtls_x509_crt_verify_info(info, sizeof info, "", flags);
    size_t len = n > 0 ? strlen(info) : 0;
    while (len > 0 && info[len - 1] == '\n') info[--len] = 0;
    for (size_t i = 0; i < len; ++i)
      if (info[i] == '\n') info[i] = ';';
    snprintf(s->reason, sizeof s->reason, "%s", len > 0 ? info : "unknown reason");
    return 1;
  }
  if (mode == tls_mode::verify_identity && !name_matches(peer, host)) return 2;
  return 0;
}

tls_status tls_read(tls_session *s, void *dst, size_t n, size_t *got) {
  int rc = mbedtls_ssl_read(&s->ssl, static_cast<unsigned char *>(dst), n);
  if (rc > 0) {
    *got = static_cast<size_t>(rc);
    return tls_status::ok;
  }
  if (rc == 0) return tls_status::closed;
  return status_of(s, rc);
}

tls_status tls_write(tls_session *s, const void *src, size_t n, size_t *put) {
  int rc = mbedtls_ssl_write(&s->ssl, static_cast<const unsigned char *>(src), n);
  if (rc > 0) {
    *put = static_cast<size_t>(rc);
    return tls_status::ok;
  }
  // A closed peer while writing is a write failure like any other.
  if (rc == 0 || rc == MBEDTLS_ERR_SSL_CONN_EOF || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
    char text[64];
    snprintf(s->reason, sizeof s->reason, "%s", strerror_r(EPIPE, text, sizeof text));
    return tls_status::failed;
  }
  return status_of(s, rc);
}

const char *tls_reason(const tls_session *s) {
  return s->reason;
}

const char *tls_protocol(const tls_session *s) {
  return mbedtls_ssl_get_version(&s->ssl);
}

const char *tls_cipher(const tls_session *s) {
  return mbedtls_ssl_get_ciphersuite(&s->ssl);
}
