// Scripted fake MySQL server and the packet, handshake and crypto helpers of the tests.
#include "tests/support/fake_server.h"

#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/ssl.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "tests/support/real_server.h"

namespace {

// What a script step does. The kind also decides how run() reads the rest of the step: bytes may
// be a payload, raw bytes or two file paths, and arg a sequence number or a time in milliseconds.
enum { kSend, kSendSeq, kSendRaw, kExpect, kStall, kClose, kTls, kTlsRecord };

// Limits in milliseconds: for a client to connect, for a packet, record or handshake it owes, and
// for what it still sends once the script has ended.
constexpr int kAcceptMs = 10000;
constexpr int kExpectMs = 10000;
constexpr int kTailMs = 3000;

// A steady clock, so that a change of the system time cannot stretch or cut a deadline.
int64_t mono_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The server side of a TLS session over the accepted socket; its receive callback polls in
// short slices so that the destructor's stop flag ends a wait.
struct fake_server::tls_server {
  int fd = -1;
  const std::atomic<bool> *stop = nullptr;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_x509_crt cert;
  mbedtls_pk_context key;
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  // Initialises each context at once, so that the destructor can free them all even when tls_start
  // gives up half way.
  tls_server() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_x509_crt_init(&cert);
    mbedtls_pk_init(&key);
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
  }
  ~tls_server() {
    // Users go before what they use: ssl refers to conf, and conf to the certificate, the key and
    // the generator.
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_pk_free(&key);
    mbedtls_x509_crt_free(&cert);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  static int send_cb(void *ctx, const unsigned char *b, size_t n) {
    auto *t = static_cast<tls_server *>(ctx);
    // Without MSG_NOSIGNAL, writing to a socket the client has closed would raise SIGPIPE and end
    // the test process.
    ssize_t r = ::send(t->fd, b, n, MSG_NOSIGNAL);
    return r >= 0 ? static_cast<int>(r) : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
  static int recv_cb(void *ctx, unsigned char *b, size_t n) {
    auto *t = static_cast<tls_server *>(ctx);
    pollfd pfd = {t->fd, POLLIN, 0};
    // After 20 ms without data, control goes back to the loop that called Mbed TLS, which looks at
    // the stop flag and its deadline before it tries again.
    if (poll(&pfd, 1, 20) <= 0) return MBEDTLS_ERR_SSL_WANT_READ;
    ssize_t r = recv(t->fd, b, n, 0);
    // Zero, the sign that the client hung up, is passed on as it is and not turned into an error
    // here.
    return r >= 0 ? static_cast<int>(r) : MBEDTLS_ERR_SSL_INTERNAL_ERROR;
  }
};

fake_server::fake_server() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake_server: socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname reads back below, so several
  // servers can run side by side. Since the socket listens from here on, a client may connect
  // before start(): it waits in the backlog.
  a.sin_port = 0;
  socklen_t al = sizeof a;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &al) != 0)
    throw std::runtime_error("fake_server: bind/listen");
  port_ = ntohs(a.sin_port);
}

fake_server::~fake_server() {
  // The flag has to go up before the join, because the waiting loops of the thread end on it. The
  // TLS state and the listening socket are released only after the join, as the thread uses both.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  delete tls_;
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

// Like the calls below, this only records a step; run() plays the list later in its own thread.
// steps_ has no lock, so the script has to be complete before start().
void fake_server::send(const std::string &payload) {
  steps_.push_back({kSend, payload, 0});
}
// Sends under a number of the test's choosing, and the count goes on from there: after 7 the next
// plain send carries 8.
void fake_server::send_seq(const std::string &payload, int seq) {
  steps_.push_back({kSendSeq, payload, seq});
}
void fake_server::send_raw(const std::string &bytes) {
  // The bytes go out without a packet header, and the running sequence number stays as it was.
  steps_.push_back({kSendRaw, bytes, 0});
}
void fake_server::expect() {
  steps_.push_back({kExpect, "", 0});
}
void fake_server::stall(int ms) {
  // A negative time stalls until the destructor stops the thread.
  steps_.push_back({kStall, "", ms});
}
void fake_server::close_now() {
  // Ends the script at this point; run() then closes the socket without waiting for more from the
  // client.
  steps_.push_back({kClose, "", 0});
}
void fake_server::tls_accept(const std::string &cert_file, const std::string &key_file) {
  // Both paths share one string, which tls_start splits at the first newline, so the certificate's
  // path must not contain one.
  steps_.push_back({kTls, cert_file + '\n' + key_file, 0});
}
void fake_server::read_tls_record() {
  steps_.push_back({kTlsRecord, "", 0});
}

// Loads certificate and key, then shakes hands on the socket already accepted. Once tls_ is set,
// read_exact and write_all go through it, so this step belongs exactly where the client changes
// from plain text to TLS.
bool fake_server::tls_start(int fd, const step &s) {
  size_t nl = s.bytes.find('\n');
  std::string cert = s.bytes.substr(0, nl), key = s.bytes.substr(nl + 1);
  tls_ = new tls_server;
  tls_->fd = fd;
  tls_->stop = &stop_;
  static const unsigned char pers[] = "fake-tls";
  int rc =
      mbedtls_ctr_drbg_seed(&tls_->drbg, mbedtls_entropy_func, &tls_->entropy, pers, sizeof pers);
  // Each set-up call runs only while rc is still 0, so the code reported below is that of the
  // first failure.
  if (rc == 0) rc = mbedtls_x509_crt_parse_file(&tls_->cert, cert.c_str());
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  // Mbed TLS 3 takes a random source when it parses a private key; the older interface in the
  // other branch has no such parameters.
  if (rc == 0)
    rc = mbedtls_pk_parse_keyfile(&tls_->key, key.c_str(), nullptr, mbedtls_ctr_drbg_random,
                                  &tls_->drbg);
#else
  if (rc == 0) rc = mbedtls_pk_parse_keyfile(&tls_->key, key.c_str(), nullptr);
#endif
  if (rc == 0)
    rc = mbedtls_ssl_config_defaults(&tls_->conf, MBEDTLS_SSL_IS_SERVER,
                                     MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
  if (rc == 0) {
    mbedtls_ssl_conf_rng(&tls_->conf, mbedtls_ctr_drbg_random, &tls_->drbg);
    rc = mbedtls_ssl_conf_own_cert(&tls_->conf, &tls_->cert, &tls_->key);
  }
  if (rc == 0) rc = mbedtls_ssl_setup(&tls_->ssl, &tls_->conf);
  if (rc != 0) {
    error_ = "tls set-up failed: " + std::to_string(rc);
    return false;
  }
  // The last argument, a receive call with a timeout, stays null because recv_cb limits its own
  // wait.
  mbedtls_ssl_set_bio(&tls_->ssl, tls_, tls_server::send_cb, tls_server::recv_cb, nullptr);
  int64_t end = mono_ms() + kExpectMs;
  // The WANT codes mean the handshake is only waiting for the network. It goes round until it
  // succeeds, fails for good, is stopped or has used up kExpectMs. After a timeout rc still holds
  // the WANT code, and that is the text error_ gets.
  for (;;) {
    rc = mbedtls_ssl_handshake(&tls_->ssl);
    if (rc == 0) return true;
    if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) break;
    if (stop_ || mono_ms() > end) break;
  }
  char text[160];
  mbedtls_strerror(rc, text, sizeof text);
  error_ = std::string("tls handshake failed: ") + text;
  return false;
}

// Chooses the second way of working: with connections above 0, run() leaves the scripted steps
// aside and answer supplies the reply to each command. Has to be called before start().
void fake_server::serve(int connections, const std::string &greeting, responder answer) {
  serve_count_ = connections;
  serve_greeting_ = greeting;
  answer_ = std::move(answer);
}

void fake_server::start() {
  // From here on the thread fills the received packets and error_ without a lock, so a test should
  // read them after join().
  thread_ = std::thread([this] { run(); });
}
void fake_server::join() {
  // The check allows repeated calls, and the destructor's own join after this one.
  if (thread_.joinable()) thread_.join();
}

// Polls in short slices so that the destructor's stop flag ends any wait.
bool fake_server::read_exact(int fd, void *dst, size_t n, int timeout_ms) {
  char *p = static_cast<char *>(dst);
  // One deadline covers all n bytes, so data trickling in does not extend it.
  int64_t end = mono_ms() + timeout_ms;
  size_t got = 0;
  // With TLS this loop either returns or ends with all n bytes read, which leaves the plain loop
  // below nothing to do.
  while (tls_ != nullptr && got < n) {
    if (stop_ || mono_ms() > end) return false;
    int r = mbedtls_ssl_read(&tls_->ssl, reinterpret_cast<unsigned char *>(p + got), n - got);
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (r <= 0) {
      client_closed_ = true;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  while (got < n) {
    if (stop_ || mono_ms() > end) return false;
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 20) <= 0) continue;
    ssize_t r = recv(fd, p + got, n - got, 0);
    // recv gives 0 once the client has hung up. client_closed_ lets run() tell this from a
    // timeout, and only the latter is put into error_.
    if (r <= 0) {
      client_closed_ = true;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

bool fake_server::write_all(int fd, const std::string &s) {
  size_t sent = 0;
  while (tls_ != nullptr && sent < s.size()) {
    int r = mbedtls_ssl_write(&tls_->ssl, reinterpret_cast<const unsigned char *>(s.data() + sent),
                              s.size() - sent);
    if (r == MBEDTLS_ERR_SSL_WANT_READ || r == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  // send may take only part of the data, hence the loop. A false result ends the script in run()
  // without setting error_.
  while (sent < s.size()) {
    ssize_t r = ::send(fd, s.data() + sent, s.size() - sent, MSG_NOSIGNAL);
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

// One logical client packet, continuation chunks joined.
bool fake_server::read_packet(int fd, std::string *payload, int *seq, int timeout_ms) {
  payload->clear();
  for (;;) {
    unsigned char h[4];
    // The limit applies to each read separately: header, body and continuation chunks may each
    // take that long.
    if (!read_exact(fd, h, 4, timeout_ms)) return false;
    // The length is three bytes, low byte first: the header 05 01 00 03 announces 0x105 = 261
    // bytes under sequence number 3.
    size_t n = h[0] | h[1] << 8 | h[2] << 16;
    *seq = h[3];
    size_t at = payload->size();
    payload->resize(at + n);
    if (n && !read_exact(fd, &(*payload)[at], n, timeout_ms)) return false;
    // A full chunk of 0xFFFFFF bytes means that more follows. A payload of exactly that size is
    // therefore ended by an empty packet. The caller gets the sequence number of the last chunk.
    if (n != 0xFFFFFF) return true;
  }
}

// Talks to one client: greeting, login answer, an OK whatever the credentials, then commands until
// COM_QUIT, a hang-up or kExpectMs of silence. The sequence number is a local variable because
// several of these run at once.
void fake_server::serve_one(int fd, int index) {
  int seq = 0;
  auto put = [&](const std::string &payload) {
    bool ok = write_all(fd, fake_frame(payload, seq));
    seq = (seq + 1) & 0xFF;
    return ok;
  };
  std::string p;
  int sq = 0;
  bool ok = put(serve_greeting_) && read_packet(fd, &p, &sq, kExpectMs);
  if (ok) {
    // A reply carries the number after the request's: a login answer numbered 1 gets its OK as 2.
    // The mask wraps the one-byte number from 255 to 0.
    seq = (sq + 1) & 0xFF;
    ok = put(fake_ok());
  }
  while (ok && read_packet(fd, &p, &sq, kExpectMs)) {
    if (p == std::string(1, '\x01')) break;  // COM_QUIT
    seq = (sq + 1) & 0xFF;
    std::vector<std::string> out;
    {
      // One lock for all connections, so answer_ may use the test's variables without its own. The
      // replies are sent after it is released, so a slow client does not hold up the others.
      std::lock_guard<std::mutex> hold(answer_mu_);
      out = answer_(index, p);
    }
    // After a failed write the remaining replies are skipped, and the outer loop ends as well.
    for (const std::string &o : out) ok = ok && put(o);
  }
  ::close(fd);
}

void fake_server::run_serve() {
  int64_t end = mono_ms() + kAcceptMs;
  // The number of threads doubles as the number of clients accepted so far, and gives each its
  // index from 0 in order of arrival.
  while (static_cast<int>(serve_threads_.size()) < serve_count_) {
    if (stop_ || mono_ms() > end) {
      error_ = std::to_string(serve_threads_.size()) + " of " + std::to_string(serve_count_) +
               " clients connected";
      break;
    }
    pollfd pfd = {listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, 20) <= 0) continue;
    // Close-on-exec keeps the socket out of programs the test starts, where a second descriptor
    // would hold the connection open after our close.
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int index = static_cast<int>(serve_threads_.size());
    serve_threads_.emplace_back([this, fd, index] { serve_one(fd, index); });
    // Each arrival renews the deadline, so the limit is for the gap between two clients, not for
    // all of them.
    end = mono_ms() + kAcceptMs;
  }
  // Done after a timeout as well, so that no connection thread outlives run().
  for (std::thread &t : serve_threads_) t.join();
}

void fake_server::run() {
  if (serve_count_ > 0) {
    run_serve();
    return;
  }
  int fd = -1;
  int64_t end = mono_ms() + kAcceptMs;
  while (fd < 0) {
    if (stop_ || mono_ms() > end) {
      error_ = "no client connected";
      return;
    }
    pollfd pfd = {listen_fd_, POLLIN, 0};
    if (poll(&pfd, 1, 20) > 0) fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  bool closed = false;
  for (const step &s : steps_) {
    if (stop_) break;
    bool ok = true;
    switch (s.kind) {
      case kSend:
        ok = write_all(fd, fake_frame(s.bytes, seq_));
        seq_ = (seq_ + 1) & 0xFF;
        break;
      case kSendSeq:
        ok = write_all(fd, fake_frame(s.bytes, s.arg));
        seq_ = (s.arg + 1) & 0xFF;
        break;
      case kSendRaw:
        ok = write_all(fd, s.bytes);
        break;
      case kExpect: {
        std::string p;
        int sq = 0;
        ok = read_packet(fd, &p, &sq, kExpectMs);
        if (ok) {
          received_.push_back(p);
          received_seq_.push_back(sq);
          // The next plain send goes on from the number the client used, which is why an expect()
          // belongs between a request and its reply.
          seq_ = (sq + 1) & 0xFF;
        } else if (!client_closed_) {
          error_ = "timed out waiting for a client packet";
        }
        break;
      }
      case kStall: {
        // With INT64_MAX as the limit, only the stop flag ends the wait.
        int64_t until = s.arg < 0 ? INT64_MAX : mono_ms() + s.arg;
        while (!stop_ && mono_ms() < until) usleep(5000);
        break;
      }
      case kClose:
        closed = true;
        break;
      case kTls:
        ok = tls_start(fd, s);
        break;
      case kTlsRecord: {
        // Takes one record as it comes, undecrypted: a type byte, two version bytes and a length
        // with the high byte first, so 02 00 means 512. It has to stand before tls_accept in the
        // script, since read_exact decrypts after that.
        unsigned char h[5];
        ok = read_exact(fd, h, 5, kExpectMs);
        std::string rec(reinterpret_cast<char *>(h), 5);
        size_t n = static_cast<size_t>(h[3]) << 8 | h[4];
        if (ok) {
          rec.resize(5 + n);
          ok = read_exact(fd, &rec[5], n, kExpectMs);
        }
        if (ok) {
          received_.push_back(rec);
          // A TLS record has no packet number; the -1 keeps this list in step with received_.
          received_seq_.push_back(-1);
        } else if (!client_closed_) {
          error_ = "timed out waiting for a TLS record";
        }
        break;
      }
    }
    if (!ok || closed) break;
  }
  // Shutting down only the sending side shows the client the end of the stream while its last
  // packets can still be read. Closing at once could lose them.
  if (!closed && !client_closed_) {
    // Record what the client still sends (its COM_QUIT) until it hangs up.
    shutdown(fd, SHUT_WR);
    int64_t tail = mono_ms() + kTailMs;
    while (!stop_ && mono_ms() < tail) {
      std::string p;
      int sq = 0;
      // Each read gets what is left of the tail time, which bounds the time spent on a client that
      // stays connected.
      if (!read_packet(fd, &p, &sq, static_cast<int>(tail - mono_ms()))) break;
      received_.push_back(p);
      received_seq_.push_back(sq);
    }
  }
  ::close(fd);
}

// ---- builders ----------------------------------------------------------------------------

std::string fake_u16(uint16_t v) {
  // Low byte first, as in the rest of the protocol: 0x0102 becomes 02 01.
  return std::string{char(v & 0xFF), char(v >> 8)};
}
std::string fake_u32(uint32_t v) {
  return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

std::string fake_lenenc(uint64_t v) {
  std::string s;
  int w;
  // Values up to 250 are their own single byte; larger ones get a marker byte and then 2, 3 or 8
  // bytes, low byte first. 300 becomes FC 2C 01. 251 cannot stand for itself because FB marks NULL
  // in a row.
  if (v < 251) return std::string(1, char(v));
  if (v < 0x10000) {
    s = "\xFC";
    w = 2;
  } else if (v < 0x1000000) {
    s = "\xFD";
    w = 3;
  } else {
    s = "\xFE";
    w = 8;
  }
  for (int i = 0; i < w; ++i) s += char((v >> (8 * i)) & 0xFF);
  return s;
}

std::string fake_lenenc_str(const std::string &s) {
  return fake_lenenc(s.size()) + s;
}

std::string fake_default_salt() {
  std::string s;
  // Holds the bytes 1 to 20 and no zero, so a client that reads the salt up to its terminator gets
  // all of it.
  for (int i = 1; i <= 20; ++i) s += char(i);
  return s;
}

std::string fake_greeting(const fake_greeting_opts &o) {
  std::string p = "\x0a" + o.version + std::string(1, '\0');
  p += fake_u32(42);
  // The layout splits two values: the salt into 8 and 12 bytes, and the capability flags into a
  // low and a high half. The fields carry no tags, so their order is the format. substr throws if
  // the salt is shorter than 8 bytes.
  p += o.salt.substr(0, 8);
  p += '\0';
  p += fake_u16(o.caps & 0xFFFF);
  p += char(45);
  p += fake_u16(0x0002);
  p += fake_u16(o.caps >> 16);
  // Taken from the options and not worked out from the salt, so a test can announce a different
  // length.
  p += char(o.auth_len);
  p += std::string(10, '\0');
  p += o.salt.substr(8, 12);
  p += '\0';
  p += o.plugin + std::string(1, '\0');
  return p;
}

std::string fake_ok(uint16_t status) {
  // The explicit length is needed because a literal made of zero bytes would otherwise count as
  // empty. Behind the marker come two zero counts, the status and the warnings.
  return std::string("\x00\x00\x00", 3) + fake_u16(status) + fake_u16(0);
}

std::string fake_err(uint16_t code, const std::string &sqlstate, const std::string &msg) {
  // Appended piece by piece: GCC 12 at -O3 takes "literal" + std::string for an overlapping
  // copy (-Wrestrict) where there is none.
  std::string p(1, '\xFF');
  p += fake_u16(code);
  // The marker and the state go together: without a state, the message follows the code directly.
  if (!sqlstate.empty()) {
    p += '#';
    p += sqlstate;
  }
  p += msg;
  return p;
}

std::string fake_eof(uint16_t status) {
  std::string p(1, '\xFE');
  // Warnings come before the status here, the other way round from an OK packet.
  p += fake_u16(0);
  p += fake_u16(status);
  return p;
}

std::string fake_coldef(const std::string &name, uint8_t type, uint16_t charset, uint16_t flags) {
  std::string p = fake_lenenc_str("def") + fake_lenenc_str("fake_db") + fake_lenenc_str("t") +
                  fake_lenenc_str("t") + fake_lenenc_str(name) + fake_lenenc_str(name);
  // Counts the fixed bytes that follow: 2 for the charset, 4 for the length, 1 for the type, 2 for
  // the flags, 1 for the decimals and 2 of filler make 12.
  p += char(0x0C);
  p += fake_u16(charset);
  p += fake_u32(255);
  p += char(type);
  p += fake_u16(flags);
  p += char(0);
  p += std::string(2, '\0');
  return p;
}

std::string fake_row(const std::vector<fake_cell> &cells) {
  std::string p;
  // A lone FB byte means NULL, while an empty text is a length byte of 0, so the client can tell
  // them apart.
  for (const fake_cell &c : cells) p += c.is_null ? std::string("\xFB") : fake_lenenc_str(c.text);
  return p;
}

std::string fake_frame(const std::string &payload, int seq) {
  size_t n = payload.size();
  // Five bytes under number 1 get the header 05 00 00 01. Nothing is split here, so the payload
  // has to stay below 0xFFFFFF bytes.
  std::string h{char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(seq)};
  return h + payload;
}

// ---- script shortcuts ----------------------------------------------------------------------

void fake_script_login(fake_server &fs) {
  fs.send(fake_greeting());
  fs.expect();
  fs.send(fake_ok());
}

void fake_script_full_auth(fake_server &fs) {
  fake_greeting_opts go;
  go.plugin = "caching_sha2_password";
  fs.send(fake_greeting(go));
  fs.expect();
  // The reply of caching_sha2_password that asks for full authentication. The script stops here,
  // and the test adds what the client and server exchange next.
  fs.send("\x01\x04");
}

void fake_script_result(fake_server &fs, const std::vector<std::string> &columns,
                        const std::vector<std::vector<fake_cell>> &rows) {
  fs.expect();
  // The classic order: column count, one definition per column, EOF, the rows, EOF. With no rows
  // the two EOF packets follow each other.
  fs.send(fake_lenenc(columns.size()));
  for (const std::string &name : columns) fs.send(fake_coldef(name));
  fs.send(fake_eof());
  for (const auto &r : rows) fs.send(fake_row(r));
  fs.send(fake_eof());
}

// ---- handshake response ------------------------------------------------------------------

bool decode_handshake_response(const std::string &p, fake_handshake_response *out) {
  auto u32 = [&](size_t at) {
    // The cast to uint8_t comes before the widening; a signed char of 0xFF would otherwise set all
    // the upper bits.
    return uint32_t(uint8_t(p[at])) | uint32_t(uint8_t(p[at + 1])) << 8 |
           uint32_t(uint8_t(p[at + 2])) << 16 | uint32_t(uint8_t(p[at + 3])) << 24;
  };
  auto cstr = [&](size_t *at, std::string *s) {
    // Reads up to the next zero byte and moves the position past it; a text without a terminator
    // makes the whole decoding fail.
    size_t z = p.find('\0', *at);
    if (z == std::string::npos) return false;
    *s = p.substr(*at, z - *at);
    *at = z + 1;
    return true;
  };
  // The fixed part: 4 bytes of flags, 4 of packet size, 1 of charset and 23 reserved ones, which
  // are skipped unread.
  if (p.size() < 32) return false;
  *out = fake_handshake_response();
  out->caps = u32(0);
  out->max_packet = u32(4);
  out->charset = uint8_t(p[8]);
  size_t at = 32;
  if (!cstr(&at, &out->user) || at >= p.size()) return false;
  size_t alen = uint8_t(p[at++]);
  // The length byte comes from the client, so it is checked against what is left before the proof
  // is cut out.
  if (at + alen > p.size()) return false;
  out->auth = p.substr(at, alen);
  at += alen;
  // The flags decide which fields follow. has_db keeps an empty database name apart from none at
  // all.
  if (out->caps & 0x8) {
    out->has_db = true;
    if (!cstr(&at, &out->db)) return false;
  }
  if (out->caps & 0x80000) {
    if (!cstr(&at, &out->plugin)) return false;
  }
  // Bytes left over count as a failure, which catches a field sent without its flag.
  return at == p.size();
}

// ---- crypto ------------------------------------------------------------------------------

std::string test_sha1(const std::string &d) {
  unsigned char o[20];
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_sha1(reinterpret_cast<const unsigned char *>(d.data()), d.size(), o);
#else
  mbedtls_sha1_ret(reinterpret_cast<const unsigned char *>(d.data()), d.size(), o);
#endif
  // The length is given because a digest may contain zero bytes.
  return std::string(reinterpret_cast<char *>(o), 20);
}

std::string test_sha256(const std::string &d) {
  unsigned char o[32];
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  mbedtls_sha256(reinterpret_cast<const unsigned char *>(d.data()), d.size(), o, 0);
#else
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(d.data()), d.size(), o, 0);
#endif
  return std::string(reinterpret_cast<char *>(o), 32);
}

namespace {

// b has to be at least as long as a; the callers pass digests of equal length.
std::string xor_bytes(const std::string &a, const std::string &b) {
  std::string o = a;
  for (size_t i = 0; i < o.size(); ++i) o[i] = char(a[i] ^ b[i]);
  return o;
}

}  // namespace

std::string test_native_proof(const std::string &pw, const std::string &salt) {
  std::string s1 = test_sha1(pw);
  // SHA1(pw) xor SHA1(salt + SHA1(SHA1(pw))). A server that keeps only the double hash can undo
  // the xor and check the result.
  return xor_bytes(s1, test_sha1(salt + test_sha1(s1)));
}

std::string test_sha2_proof(const std::string &pw, const std::string &salt) {
  std::string s1 = test_sha256(pw);
  // Unlike the native proof, the salt comes after the double hash; swapped, the digest would be a
  // different one.
  return xor_bytes(s1, test_sha256(test_sha256(s1) + salt));
}

std::string fake_unmask(const std::string &plain, const std::string &salt) {
  std::string s = plain;
  // Xor undoes itself, so the same call masks and unmasks. The salt repeats after 20 bytes: byte
  // 20 uses salt[0] again.
  for (size_t i = 0; i < s.size(); ++i) s[i] = char(s[i] ^ salt[i % 20]);
  return s;
}

namespace {

// One random generator for the test process's key work.
struct test_rng {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  test_rng() {
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    const unsigned char pers[] = "fake-server";
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, pers, sizeof pers - 1) != 0)
      throw std::runtime_error("drbg seed");
  }
  ~test_rng() {
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
};

// Held around each use of rng(), as the generator's state changes with every draw. It is not
// recursive, so pem_of and the rsa_pair constructor, which run with it held, must not take it.
std::mutex g_crypto_mu;

test_rng &rng() {
  static test_rng r;
  return r;
}

std::string pem_of(mbedtls_pk_context *pk) {
  unsigned char buf[4096];
  if (mbedtls_pk_write_pubkey_pem(pk, buf, sizeof buf) != 0) throw std::runtime_error("pem");
  return std::string(reinterpret_cast<char *>(buf));
}

struct rsa_pair : fake_rsa_key {
  mutable mbedtls_pk_context pk;
  explicit rsa_pair(int bits) {
    mbedtls_pk_init(&pk);
    if (mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
        mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &rng().drbg,
                            static_cast<unsigned>(bits), 65537) != 0)
      throw std::runtime_error("rsa gen");
    public_pem = pem_of(&pk);
  }
  ~rsa_pair() override { mbedtls_pk_free(&pk); }
  bool decrypt(const std::string &ct, std::string *plain) const override {
    std::lock_guard<std::mutex> lk(g_crypto_mu);
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
    // OAEP with SHA-1 is the padding MySQL clients use when they send a password under the
    // server's public key.
    mbedtls_rsa_set_padding(rsa, MBEDTLS_RSA_PKCS_V21, MBEDTLS_MD_SHA1);
    // An RSA ciphertext is as long as the key: 256 bytes for 2048 bits.
    if (ct.size() != mbedtls_rsa_get_len(rsa)) return false;
    unsigned char out[1024];
    size_t olen = 0;
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
    int r = mbedtls_rsa_rsaes_oaep_decrypt(
        rsa, mbedtls_ctr_drbg_random, &rng().drbg, nullptr, 0, &olen,
        reinterpret_cast<const unsigned char *>(ct.data()), out, sizeof out);
#else
    int r = mbedtls_rsa_rsaes_oaep_decrypt(
        rsa, mbedtls_ctr_drbg_random, &rng().drbg, MBEDTLS_RSA_PRIVATE, nullptr, 0, &olen,
        reinterpret_cast<const unsigned char *>(ct.data()), out, sizeof out);
#endif
    if (r != 0) return false;
    plain->assign(reinterpret_cast<char *>(out), olen);
    return true;
  }
};

}  // namespace

const fake_rsa_key &fake_rsa_key_get(int bits) {
  // Generating a key is slow, so each size is made once and kept. Entries are not removed, so a
  // returned reference stays valid while the map grows.
  static std::map<int, std::unique_ptr<rsa_pair>> keys;
  std::lock_guard<std::mutex> lk(g_crypto_mu);
  auto &k = keys[bits];
  if (!k) k = std::make_unique<rsa_pair>(bits);
  return *k;
}

const std::string &fake_ec_public_pem() {
  // The lambda runs on the first call only, and the language makes other threads wait until the
  // static is ready.
  static std::string pem = [] {
    std::lock_guard<std::mutex> lk(g_crypto_mu);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    if (mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)) != 0 ||
        mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random,
                            &rng().drbg) != 0)
      throw std::runtime_error("ec gen");
    std::string s = pem_of(&pk);
    mbedtls_pk_free(&pk);
    return s;
  }();
  return pem;
}

const std::string &test_certs_dir() {
  static const std::string dir = [] {
    const char *second = std::getenv("MDUMP_TEST2_TLS_DIR");
    // A directory named by the environment is used as it is, and is not removed at exit.
    if (second != nullptr && second[0] != 0) return std::string(second);
    const std::string src = test_source_dir();
    char tmpl[] = "/tmp/mdump-certs.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return std::string();
    // Static because the exit handler, which captures nothing, reads it long after this lambda has
    // returned. It is built before the handler is registered, so it is destroyed only after the
    // handler has run.
    static std::string made = tmpl;
    std::atexit([] { (void)std::system(("rm -rf " + made).c_str()); });
    std::string cmd = src + "/tests/server/make-test-certs " + made + " >/dev/null 2>&1";
    // A failure gives an empty path, and that too is remembered: later calls do not try again.
    return std::system(cmd.c_str()) == 0 ? made : std::string();
  }();
  return dir;
}

void fake_dump_snapshot(fake_server &fs) {
  // names, time zone, sql_mode, isolation, snapshot, position, whether there is a binary log,
  // the database's defaults
  for (int i = 0; i < 8; i++) {
    // Each of the eight statements gets a bare OK, even one that asks for rows. The number of
    // rounds has to match what the dump sends, or the later steps of the script answer the wrong
    // statement.
    fs.expect();
    fs.send(fake_ok());
  }
}
