// Scripted fake MySQL server for tests: a thread on 127.0.0.1 (ephemeral port) that accepts
// one connection and plays a script of steps, recording every packet the client sends.
//
//   fake_server fs;                        // listening at once; fs.port() is known
//   fs.send(fake_greeting());              // framed with the next sequence id
//   fs.expect();                           // reads one client packet and records it
//   fs.send(fake_ok());
//   fs.start();                            // plays the script on a thread
//   my_connect(&c, "127.0.0.1", fs.port(), ...);
//   fs.join();                             // waits for the end of the script
//   decode_handshake_response(fs.received(0), &hr);
//
// Sequence ids follow the protocol by default: a packet sent carries the id after the last one
// received (or sent), so scripts seldom name them. send_raw() writes bytes as they are, for
// split or broken framing. After the last step the fake server stops sending, goes on
// recording what the client sends (a COM_QUIT, say) until the client closes or 3 s pass, and
// then closes; so close the client before join(). An expect waits at most 10 s. The destructor
// stops a script that is still running (a stall ends at once) and joins the thread.
//
// A listener that never greets: a script of a single stall(-1). A server that stops in the
// middle of rows: send the rows it should, then stall(-1).
//
// Several connections at once (a parallel dump's): serve() instead of a script. Each
// connection is greeted and let in, and every later packet goes to one responder, called for
// one packet at a time across all connections in the order the packets arrived, so that it
// sees the order in which the server would have run the statements.
//
// TLS: after the greeting (with CLIENT_SSL in its caps) and an expect() for the client's TLS
// request, tls_accept() shakes hands as a TLS server with the given certificate, and every
// later step reads and writes inside the tunnel. read_tls_record() instead takes one raw TLS
// record (the client's hello), for scripts that then break the handshake with raw bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class fake_server {
 public:
  fake_server();
  ~fake_server();
  fake_server(const fake_server &) = delete;
  fake_server &operator=(const fake_server &) = delete;

  int port() const { return port_; }

  // Script steps, played in the order added.
  void send(const std::string &payload);               // one packet, next sequence id
  void send_seq(const std::string &payload, int seq);  // one packet with this sequence id
  void send_raw(const std::string &bytes);             // bytes as they are (headers included)
  void expect();                                       // read and record one client packet
  void stall(int ms);  // wait ms milliseconds; -1 waits until the fake server is destroyed
  void close_now();    // close the connection here at once (later steps are dropped)
  // A TLS server handshake with this PEM certificate and key (files); a failed one ends the
  // script with script_error() saying why.
  void tls_accept(const std::string &cert_file, const std::string &key_file);
  void read_tls_record();  // read one TLS record as raw bytes (recorded in received())

  // Instead of the steps: up to `connections` connections, each sent the greeting and, after
  // the client's handshake response, an OK. Every later packet but a COM_QUIT is handed to
  // answer with the connection's number (0 for the first accepted) and its payload; the
  // payloads answer returns are sent back on that connection, each with the next sequence id.
  // A connection ends when its client closes it or goes silent for 10 s.
  using responder = std::function<std::vector<std::string>(int conn, const std::string &payload)>;
  void serve(int connections, const std::string &greeting, responder answer);

  void start();  // begin playing on the fake server's thread
  void join();   // wait until the script has ended

  // What the client sent, after join(): the payloads in order (one per expect, then those
  // that came after the last step), and whether the client closed the connection.
  const std::vector<std::string> &received() const { return received_; }
  const std::string &received(size_t i) const { return received_.at(i); }
  bool client_closed() const { return client_closed_; }
  // The sequence ids of the recorded packets (the last chunk's id for split packets).
  const std::vector<int> &received_seq() const { return received_seq_; }
  // Nonempty when a step failed (accept timed out, the client sent a broken header, ...).
  const std::string &script_error() const { return error_; }

 private:
  struct step {
    int kind;
    std::string bytes;
    int arg;
  };
  void run();
  void run_serve();
  void serve_one(int fd, int index);
  bool read_exact(int fd, void *dst, size_t n, int timeout_ms);
  bool write_all(int fd, const std::string &s);
  bool read_packet(int fd, std::string *payload, int *seq, int timeout_ms);
  bool tls_start(int fd, const step &s);
  struct tls_server;
  tls_server *tls_ = nullptr;

  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<step> steps_;
  std::vector<std::string> received_;
  std::vector<int> received_seq_;
  std::atomic<bool> client_closed_{false};
  std::string error_;
  // serve(): the connections wanted, the greeting, the responder and the lock it runs under.
  int serve_count_ = 0;
  std::string serve_greeting_;
  responder answer_;
  std::mutex answer_mu_;
  std::vector<std::thread> serve_threads_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int seq_ = 0;
};

// ---- Packet payload builders ------------------------------------------------------------

std::string fake_lenenc(uint64_t v);                // length-encoded integer
std::string fake_lenenc_str(const std::string &s);  // length-encoded string
std::string fake_u16(uint16_t v);                   // little-endian
std::string fake_u32(uint32_t v);

// The 20-byte salt that fake_greeting uses unless told otherwise: bytes 1 to 20.
std::string fake_default_salt();

struct fake_greeting_opts {
  std::string version = "8.0.99-fake";
  std::string salt = fake_default_salt();  // 20 bytes: 8 in the first part, 12 in the second
  uint32_t caps = 0x810FF7FF;  // includes PROTOCOL_41, SECURE_CONNECTION and PLUGIN_AUTH
  int auth_len = 21;           // auth-data length byte
  std::string plugin = "mysql_native_password";
};
// Protocol-10 greeting: version, connection id, salt parts, flags, charset, status, plug-in.
std::string fake_greeting(const fake_greeting_opts &o = fake_greeting_opts());

std::string fake_ok(uint16_t status = 0x0002);
std::string fake_err(uint16_t code, const std::string &sqlstate, const std::string &msg);
std::string fake_eof(uint16_t status = 0x0002);  // 5 bytes: FE, warnings, status
// Column definition (protocol 4.1) with the given name, type, charset and flags.
std::string fake_coldef(const std::string &name, uint8_t type = 253, uint16_t charset = 45,
                        uint16_t flags = 0);
// A text row; a null entry (use fake_null()) is sent as 0xFB.
struct fake_cell {
  bool is_null;
  std::string text;
  fake_cell(const char *s) : is_null(false), text(s) {}
  fake_cell(const std::string &s) : is_null(false), text(s) {}
  static fake_cell null() {
    fake_cell c("");
    c.is_null = true;
    return c;
  }
};
std::string fake_row(const std::vector<fake_cell> &cells);
// Frames a payload as one packet (no splitting): 3-byte length, sequence id, payload.
std::string fake_frame(const std::string &payload, int seq);

// ---- Script shortcuts ----------------------------------------------------------------------

// Greeting (mysql_native_password), the client's handshake response, OK: any user and
// password are let in.
void fake_script_login(fake_server &fs);
// Greeting (caching_sha2_password), the client's handshake response, then the request for
// full authentication (0x01 0x04): the client next sends a key request or the encrypted
// password.
void fake_script_full_auth(fake_server &fs);
// The client's COM_QUERY, then a text result set: a column-count packet, one VAR_STRING
// utf8mb4 column definition per name, EOF, the rows, EOF.
void fake_script_result(fake_server &fs, const std::vector<std::string> &columns,
                        const std::vector<std::vector<fake_cell>> &rows);

// ---- Handshake response decoder ---------------------------------------------------------

struct fake_handshake_response {
  uint32_t caps = 0;
  uint32_t max_packet = 0;
  uint8_t charset = 0;
  std::string user;
  std::string auth;  // the proof bytes
  bool has_db = false;
  std::string db;
  std::string plugin;
};
// Decodes a protocol-4.1 handshake response; false when it is malformed.
bool decode_handshake_response(const std::string &payload, fake_handshake_response *out);

// ---- Independent crypto for checking the client ------------------------------------------

std::string test_sha1(const std::string &data);
std::string test_sha256(const std::string &data);

// The published proofs, from the two hashes above:
// mysql_native_password: SHA1(pw) XOR SHA1(salt + SHA1(SHA1(pw)))
std::string test_native_proof(const std::string &pw, const std::string &salt);
// caching_sha2_password: SHA256(pw) XOR SHA256(SHA256(SHA256(pw)) + salt)
std::string test_sha2_proof(const std::string &pw, const std::string &salt);

// An RSA key pair made once per test process (2048 or 4096 bits; generating one takes a
// while, so each size is made at first use and kept).
struct fake_rsa_key {
  std::string public_pem;  // PEM text without a terminating zero
  // RSAES-OAEP (SHA-1, no label) decryption of a ciphertext made with the public key; false
  // when it does not decrypt.
  virtual bool decrypt(const std::string &ciphertext, std::string *plain) const = 0;
  virtual ~fake_rsa_key() = default;
};
const fake_rsa_key &fake_rsa_key_get(int bits);

// XORs plain with the salt repeated every 20 bytes: the client's masking undone. The result
// still ends with the password's terminating zero.
std::string fake_unmask(const std::string &plain, const std::string &salt);

// PEM text of an elliptic-curve (P-256) public key, for the "not RSA" case.
const std::string &fake_ec_public_pem();

// ---- TLS ------------------------------------------------------------------------------

// The greeting's capability flag that offers TLS.
inline constexpr uint32_t FAKE_CLIENT_SSL = 0x00000800;

// A folder of throwaway certificates (tests/server/make-test-certs: ca.pem, server.pem,
// server-key.pem, client.pem, other-ca.pem, expired.pem, wrong-name.pem and their keys):
// the second test server's when it has one, else made once for this process. Empty when they
// cannot be made.
const std::string &test_certs_dir();

// ---- Conversations of the dump worker ---------------------------------------------------

// The answers a dump gets before its object list: an OK to each session statement, to the
// snapshot's binary-log position query and to the question whether there is a binary log (a
// server that reports none). Seven expects.
void fake_dump_snapshot(fake_server &fs);
