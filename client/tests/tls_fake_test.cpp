// TLS between the greeting and the handshake response, against the scripted fake server: the
// request packet, a real handshake with throwaway certificates, the checks of the server's
// certificate, the password inside the tunnel, and handshakes that break.
#include <gtest/gtest.h>
#include <mbedtls/version.h>

#include <cstring>
#include <string>

#include "client/wire.h"
#include "tests/support/fake_server.h"

namespace {

const char kSha2[] = "caching_sha2_password";

// Client and fake server run the same mbed TLS: the newest protocol both speak.
#if defined(MBEDTLS_SSL_PROTO_TLS1_3)
const char kProtocol[] = "TLSv1.3";
#else
const char kProtocol[] = "TLSv1.2";
#endif

std::string cert(const std::string &name) {
  return test_certs_dir() + "/" + name;
}

#define REQUIRE_CERTS() \
  if (test_certs_dir().empty()) GTEST_FAIL() << "tests/server/make-test-certs failed"

fake_greeting_opts offering_tls(const char *plugin = "mysql_native_password") {
  fake_greeting_opts g;
  g.caps |= FAKE_CLIENT_SSL;
  g.plugin = plugin;
  return g;
}

my_connect_options with_tls(tls_mode mode, const std::string &ca = "") {
  my_connect_options o{};
  o.timeout_ms = 10000;
  o.tls.mode = mode;
  static std::string ca_keep;
  ca_keep = ca;
  o.tls.ca = ca_keep.c_str();
  return o;
}

// The TLS request, then a verified handshake, the handshake response and caching_sha2's full
// authentication inside the tunnel, then a query and its rows: every packet after the request
// travels encrypted, and the password goes as it is (no RSA key is asked for).
TEST(TlsFake, LoginAndRowsInsideTheTunnel) {
  REQUIRE_CERTS();
  fake_server fs;
  fs.send(fake_greeting(offering_tls(kSha2)));
  fs.expect();
  fs.tls_accept(cert("server.pem"), cert("server-key.pem"));
  fs.expect();
  fs.send(std::string("\x01\x04", 2));
  fs.expect();
  fs.send(fake_ok());
  std::string big(100000, 'r');  // several TLS records in one row
  fake_script_result(fs, {"a", "b"}, {{"1", big}, {"2", fake_cell::null()}});
  fs.start();
  my_connect_options o = with_tls(tls_mode::verify_identity, cert("ca.pem"));
  my_conn c;
  ASSERT_EQ(0, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", "db1", &o)) << c.err_msg;
  const char *protocol = nullptr;
  const char *cipher = nullptr;
  ASSERT_TRUE(conn_tls_info(&c, &protocol, &cipher));
  EXPECT_EQ(std::string(kProtocol), protocol);
  EXPECT_EQ(0, strncmp(cipher, "TLS", 3)) << cipher;  // "TLS-..." (1.2), "TLS1-3-..." (1.3)
  ASSERT_EQ(1, my_query(&c, "SELECT a, b"));
  my_meta meta{};
  ASSERT_EQ(0, my_read_meta(&c, &meta));
  my_value row[2];
  ASSERT_EQ(1, my_read_row(&c, &meta, row));
  EXPECT_EQ(big, std::string(reinterpret_cast<const char *>(row[1].data), row[1].len));
  ASSERT_EQ(1, my_read_row(&c, &meta, row));
  EXPECT_EQ(nullptr, row[1].data);
  EXPECT_EQ(0, my_read_row(&c, &meta, row));
  my_meta_free(&meta);
  my_close(&c);
  fs.join();
  EXPECT_EQ("", fs.script_error());
  ASSERT_GE(fs.received().size(), 4u);
  // The request: the 32 fixed bytes alone, CLIENT_SSL and CONNECT_WITH_DB set, sequence 1.
  const std::string &req = fs.received(0);
  ASSERT_EQ(32u, req.size());
  EXPECT_EQ(0x000AAA0Du,
            static_cast<uint32_t>(static_cast<uint8_t>(req[0]) | static_cast<uint8_t>(req[1]) << 8 |
                                  static_cast<uint8_t>(req[2]) << 16 |
                                  static_cast<uint8_t>(req[3]) << 24));
  EXPECT_EQ(1, fs.received_seq()[0]);
  fake_handshake_response hr;
  ASSERT_TRUE(decode_handshake_response(fs.received(1), &hr));
  EXPECT_EQ(0x000AAA0Du, hr.caps);
  EXPECT_EQ(2, fs.received_seq()[1]);
  EXPECT_EQ("u", hr.user);
  EXPECT_EQ("db1", hr.db);
  EXPECT_EQ(test_sha2_proof("pw", fake_default_salt()), hr.auth);
  EXPECT_EQ(std::string("pw\0", 3), fs.received(2));
  EXPECT_EQ("\x03SELECT a, b", fs.received(3));
}

// caching_sha2_password's full authentication inside TLS: the password as it is when the
// certificate was checked, or when the caller would have let the server send its key anyway;
// a caller who gave the key, or refused its retrieval, keeps that inside an unchecked tunnel.
TEST(TlsFake, FullAuthenticationByWhatTheTunnelProves) {
  REQUIRE_CERTS();
  const fake_rsa_key &key = fake_rsa_key_get(2048);
  enum answer { clear, encrypted, refused };
  struct {
    tls_mode mode;
    bool give_key, allow_retrieval;
    answer sent;
  } cases[] = {
      {tls_mode::required, false, true, clear},
      {tls_mode::required, true, true, encrypted},
      {tls_mode::required, false, false, refused},
      {tls_mode::verify_ca, true, false, clear},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(tls_mode_name(k.mode)) + (k.give_key ? " key" : "") +
                 (k.allow_retrieval ? " retrieval" : ""));
    fake_server fs;
    fs.send(fake_greeting(offering_tls(kSha2)));
    fs.expect();
    fs.tls_accept(cert("server.pem"), cert("server-key.pem"));
    fs.expect();
    fs.send(std::string("\x01\x04", 2));
    if (k.sent != refused) {
      fs.expect();
      fs.send(fake_ok());
    }
    fs.start();
    my_connect_options o = with_tls(k.mode, cert("ca.pem"));
    o.server_public_key = k.give_key ? key.public_pem.c_str() : nullptr;
    o.allow_public_key_retrieval = k.allow_retrieval;
    my_conn c;
    int32_t r = my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o);
    my_close(&c);
    fs.join();
    if (k.sent == refused) {
      EXPECT_EQ(-1, r);
      EXPECT_STREQ("server public key required", c.err_msg);
      EXPECT_EQ(2u, fs.received().size());
      continue;
    }
    ASSERT_EQ(0, r) << c.err_msg;
    ASSERT_GE(fs.received().size(), 3u);
    if (k.sent == clear) {
      EXPECT_EQ(std::string("pw\0", 3), fs.received(2));
    } else {
      std::string plain;
      ASSERT_TRUE(key.decrypt(fs.received(2), &plain));
      EXPECT_EQ(std::string("pw\0", 3), fake_unmask(plain, fake_default_salt()));
    }
  }
}

// What the server's certificate must show in each mode; a refused one ends the login before
// the handshake response (the password proof) is sent.
TEST(TlsFake, CertificateChecksByMode) {
  REQUIRE_CERTS();
  struct {
    const char *server_cert;
    tls_mode mode;
    const char *ca;
    const char *error;  // empty: logged in
  } cases[] = {
      {"server", tls_mode::verify_identity, "ca.pem", ""},
      {"server", tls_mode::verify_ca, "", ""},  // the folder of PEM files
      {"expired", tls_mode::verify_ca, "ca.pem",
       "server certificate verify failed: The certificate validity has expired"},
      {"expired", tls_mode::required, "ca.pem", ""},
      {"expired", tls_mode::preferred, "", ""},
      {"server", tls_mode::verify_ca, "other-ca.pem",
       "server certificate verify failed: The certificate is not correctly signed by the "
       "trusted CA"},
      {"wrong-name", tls_mode::verify_identity, "ca.pem", "server name mismatch: 127.0.0.1"},
      {"wrong-name", tls_mode::verify_ca, "ca.pem", ""},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(k.server_cert) + " " + tls_mode_name(k.mode) + " " + k.ca);
    fake_server fs;
    fs.send(fake_greeting(offering_tls()));
    fs.expect();
    fs.tls_accept(cert(std::string(k.server_cert) + ".pem"),
                  cert(std::string(k.server_cert) + "-key.pem"));
    fs.expect();
    fs.send(fake_ok());
    fs.start();
    my_connect_options o = with_tls(k.mode, cert(k.ca));
    my_conn c;
    int32_t r = my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o);
    my_close(&c);
    fs.join();
    if (k.error[0] == 0) {
      EXPECT_EQ(0, r) << c.err_msg;
      EXPECT_EQ(3u, fs.received().size());  // the request, the response, COM_QUIT
    } else {
      EXPECT_EQ(-1, r);
      EXPECT_EQ(std::string(k.error), c.err_msg);
      EXPECT_EQ(MY_ERR_IO, c.err_code);
      EXPECT_EQ(1u, fs.received().size()) << "more than the TLS request was sent";
    }
  }
}

// A server that does not offer TLS: "required" and above send nothing at all, "preferred"
// logs in plain (and a full authentication then keeps the RSA path).
TEST(TlsFake, ServerWithoutTls) {
  for (tls_mode mode : {tls_mode::required, tls_mode::verify_ca, tls_mode::verify_identity}) {
    SCOPED_TRACE(tls_mode_name(mode));
    fake_server fs;
    fs.send(fake_greeting());
    fs.expect();
    fs.start();
    my_connect_options o = with_tls(mode);
    my_conn c;
    EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o));
    EXPECT_STREQ("TLS required but the server does not offer it", c.err_msg);
    fs.join();
    EXPECT_TRUE(fs.received().empty());
  }
  const fake_rsa_key &key = fake_rsa_key_get(2048);
  fake_greeting_opts g;
  g.plugin = kSha2;
  fake_server fs;
  fs.send(fake_greeting(g));
  fs.expect();
  fs.send(std::string("\x01\x04", 2));
  fs.expect();
  fs.send(fake_ok());
  fs.start();
  my_connect_options o = with_tls(tls_mode::preferred);
  o.server_public_key = key.public_pem.c_str();
  my_conn c;
  ASSERT_EQ(0, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o)) << c.err_msg;
  const char *protocol = nullptr;
  const char *cipher = nullptr;
  EXPECT_FALSE(conn_tls_info(&c, &protocol, &cipher));
  my_close(&c);
  fs.join();
  fake_handshake_response hr;
  ASSERT_TRUE(decode_handshake_response(fs.received(0), &hr));
  EXPECT_EQ(0u, hr.caps & FAKE_CLIENT_SSL);
  std::string plain;
  ASSERT_TRUE(key.decrypt(fs.received(1), &plain));
  EXPECT_EQ(std::string("pw\0", 3), fake_unmask(plain, fake_default_salt()));
}

// Once the request is sent, a broken handshake fails the login in every mode, "preferred"
// included: no fall-back to plain text that someone in between could force.
TEST(TlsFake, BrokenHandshakesFailEvenWhenPreferred) {
  struct {
    const char *name;
    std::string after_hello;  // raw bytes after the client's hello; then the server closes
    bool close;
    const char *error_start;
  } cases[] = {
      // A record header that announces 64 bytes, then 10 of them and the end.
      {"cut short", std::string("\x16\x03\x03\x00\x40", 5) + std::string(10, '\x02'), true,
       "TLS handshake failed: server closed the connection"},
      {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n", false, "TLS handshake failed: SSL - "},
  };
  for (const auto &k : cases) {
    for (tls_mode mode : {tls_mode::preferred, tls_mode::required}) {
      SCOPED_TRACE(std::string(k.name) + " " + tls_mode_name(mode));
      fake_server fs;
      fs.send(fake_greeting(offering_tls()));
      fs.expect();
      fs.read_tls_record();
      fs.send_raw(k.after_hello);
      if (k.close)
        fs.close_now();
      else
        fs.stall(1000);
      fs.start();
      my_connect_options o = with_tls(mode);
      my_conn c;
      EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o));
      EXPECT_EQ(0u, std::string(c.err_msg).rfind(k.error_start, 0)) << c.err_msg;
      EXPECT_EQ(-1, c.sock);
      fs.join();
      ASSERT_EQ(2u, fs.received().size());
      EXPECT_EQ(0x16, static_cast<uint8_t>(fs.received(1)[0])) << "a TLS handshake record";
    }
  }
}

// A handshake that never gets its answer is bounded by the login's timeout; bytes that came
// behind the greeting, before any TLS, are refused rather than read as the server's.
TEST(TlsFake, SilentHandshakeTimesOutAndEarlyBytesAreRefused) {
  {
    fake_server fs;
    fs.send(fake_greeting(offering_tls()));
    fs.expect();
    fs.stall(-1);
    fs.start();
    my_connect_options o = with_tls(tls_mode::required);
    o.timeout_ms = 500;
    my_conn c;
    EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o));
    EXPECT_STREQ("login timeout", c.err_msg);
  }
  fake_server fs;
  fs.send_raw(fake_frame(fake_greeting(offering_tls()), 0) + "\x16\x03\x03\x00\x02\x02\x28");
  fs.stall(2000);
  fs.start();
  my_connect_options o = with_tls(tls_mode::preferred);
  my_conn c;
  EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o));
  EXPECT_STREQ("TLS handshake failed: unexpected bytes before the handshake", c.err_msg);
  fs.join();
  EXPECT_TRUE(fs.received().empty());
}

// Files that cannot be read fail the login by name before anything is sent; my_connect keeps
// its plain login whatever the server offers.
TEST(TlsFake, UnreadableFilesAndThePlainDeclaredConnect) {
  REQUIRE_CERTS();
  struct {
    tls_mode mode;
    std::string ca, cert_file, key;
    std::string error;
  } cases[] = {
      {tls_mode::verify_ca, "/no/such/ca.pem", "", "",
       "cannot read TLS CA /no/such/ca.pem: No such file or directory"},
      {tls_mode::preferred, "", cert("client.pem"), "/no/such/key.pem",
       "cannot read TLS key /no/such/key.pem: No such file or directory"},
      {tls_mode::required, "", cert("ca-key.pem"), "", ""},  // not a certificate
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.error);
    fake_server fs;
    fs.send(fake_greeting(offering_tls()));
    fs.expect();
    fs.start();
    my_connect_options o = with_tls(k.mode, k.ca);
    o.tls.cert = k.cert_file.c_str();
    o.tls.key = k.key.c_str();
    my_conn c;
    EXPECT_EQ(-1, my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o));
    if (k.error.empty())
      EXPECT_EQ(
          0u, std::string(c.err_msg).rfind("cannot read TLS certificate " + k.cert_file + ": ", 0))
          << c.err_msg;
    else
      EXPECT_EQ(k.error, c.err_msg);
    fs.join();
    EXPECT_TRUE(fs.received().empty());
  }
  fake_server fs;
  fs.send(fake_greeting(offering_tls()));
  fs.expect();
  fs.send(fake_ok());
  fs.start();
  my_conn c;
  ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr)) << c.err_msg;
  my_close(&c);
  fs.join();
  fake_handshake_response hr;
  ASSERT_TRUE(decode_handshake_response(fs.received(0), &hr));
  EXPECT_EQ(0u, hr.caps & FAKE_CLIENT_SSL);
}

}  // namespace
