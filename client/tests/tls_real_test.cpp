// TLS against the real MariaDB test servers: the second one takes only TLS over TCP
// (require_secure_transport) with throwaway certificates for localhost and 127.0.0.1; the
// first one offers no TLS at all.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "client/wire.h"
#include "tests/support/real_server.h"

namespace {

struct tls_login {
  tls_login(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
  std::string user, password, host;
  tls_mode mode = tls_mode::preferred;
  std::string ca, cert, key;
};

int32_t connect_with(my_conn *c, const real_server *s, const tls_login &l) {
  my_connect_options o{};
  o.timeout_ms = 10000;
  o.tls.mode = l.mode;
  o.tls.ca = l.ca.c_str();
  o.tls.cert = l.cert.c_str();
  o.tls.key = l.key.c_str();
  const std::string &host = l.host.empty() ? s->host : l.host;
  return my_connect_opts(c, host.c_str(), s->port, l.user.c_str(), l.password.c_str(), nullptr, &o);
}

// The one value of a single-row, single-column (or name/value) answer.
std::string query_value(my_conn *c, const char *sql, int column) {
  if (my_query(c, sql) != 1) return std::string("query failed: ") + c->err_msg;
  my_meta m{};
  if (my_read_meta(c, &m) != 0) return "meta failed";
  my_value v[2];
  std::string out;
  if (my_read_row(c, &m, v) == 1 && v[column].data != nullptr)
    out.assign(reinterpret_cast<const char *>(v[column].data), v[column].len);
  while (my_read_row(c, &m, v) == 1) {
  }
  my_meta_free(&m);
  return out;
}

// Every mode that can pass does, with the certificate's CA as a file or as a folder and the
// server named by its address or its name; the server sees the protocol the client reports.
// Large values cross in both directions (many TLS records each).
TEST(TlsReal, ModesThatPass) {
  REQUIRE_SECOND_SERVER();
  const std::string ca = srv2->tls_dir + "/ca.pem";
  tls_login base{srv2->user, srv2->password};
  struct {
    tls_mode mode;
    std::string ca, host;
  } cases[] = {{tls_mode::preferred, "", ""},
               {tls_mode::required, "", ""},
               {tls_mode::verify_ca, ca, ""},
               {tls_mode::verify_ca, srv2->tls_dir, ""},
               {tls_mode::verify_identity, ca, "127.0.0.1"},
               {tls_mode::verify_identity, ca, "localhost"}};
  for (const auto &k : cases) {
    SCOPED_TRACE(std::string(tls_mode_name(k.mode)) + " " + k.ca + " " + k.host);
    tls_login l = base;
    l.mode = k.mode;
    l.ca = k.ca;
    l.host = k.host;
    my_conn c;
    ASSERT_EQ(0, connect_with(&c, srv2, l)) << c.err_msg;
    const char *protocol = nullptr;
    const char *cipher = nullptr;
    ASSERT_TRUE(conn_tls_info(&c, &protocol, &cipher));
    EXPECT_EQ(std::string(protocol), query_value(&c, "SHOW SESSION STATUS LIKE 'Ssl_version'", 1));
    // ChaCha20-Poly1305 is offered first.
    EXPECT_NE(nullptr, strstr(cipher, "-CHACHA20-POLY1305-")) << cipher;
    std::string big = "SELECT LENGTH('" + std::string(3 << 20, 'x') + "'), REPEAT('y', 2000000)";
    EXPECT_EQ("3145728", query_value(&c, big.c_str(), 0));
    my_close(&c);
  }
}

TEST(TlsReal, FailuresNameTheirCause) {
  REQUIRE_SECOND_SERVER();
  tls_login l{srv2->user, srv2->password};
  my_conn c;
  // Plain text is refused by the server itself, and the declared my_connect stays plain.
  l.mode = tls_mode::disabled;
  EXPECT_EQ(-1, connect_with(&c, srv2, l));
  EXPECT_EQ(1045, c.err_code) << c.err_msg;
  EXPECT_EQ(-1, my_connect(&c, srv2->host.c_str(), srv2->port, srv2->user.c_str(),
                           srv2->password.c_str(), nullptr));
  EXPECT_EQ(1045, c.err_code) << c.err_msg;
  // A CA that signed nothing of the server's.
  l.mode = tls_mode::verify_ca;
  l.ca = srv2->tls_dir + "/other-ca.pem";
  EXPECT_EQ(-1, connect_with(&c, srv2, l));
  EXPECT_STREQ(
      "server certificate verify failed: The certificate is not correctly signed by the trusted "
      "CA",
      c.err_msg);
  // "127.1" reaches 127.0.0.1 but is not a name the certificate holds.
  l.mode = tls_mode::verify_identity;
  l.ca = srv2->tls_dir + "/ca.pem";
  l.host = "127.1";
  EXPECT_EQ(-1, connect_with(&c, srv2, l));
  EXPECT_STREQ("server name mismatch: 127.1", c.err_msg);
  l.host = "";
  l.ca = "/no/such/folder/ca.pem";
  EXPECT_EQ(-1, connect_with(&c, srv2, l));
  EXPECT_STREQ("cannot read TLS CA /no/such/folder/ca.pem: No such file or directory", c.err_msg);
}

// An account that REQUIRE X509: refused without a client certificate, let in with one (and no
// password at all).
TEST(TlsReal, AccountThatRequiresAClientCertificate) {
  REQUIRE_SECOND_SERVER();
  tls_login l{"mdump_x509", ""};
  my_conn c;
  EXPECT_EQ(-1, connect_with(&c, srv2, l));
  EXPECT_EQ(1045, c.err_code) << c.err_msg;
  l.cert = srv2->tls_dir + "/client.pem";
  l.key = srv2->tls_dir + "/client-key.pem";
  l.mode = tls_mode::verify_identity;
  l.ca = srv2->tls_dir + "/ca.pem";
  ASSERT_EQ(0, connect_with(&c, srv2, l)) << c.err_msg;
  EXPECT_EQ("mdump_x509@%", query_value(&c, "SELECT CURRENT_USER()", 0));
  my_close(&c);
}

// The first server offers no TLS: "preferred" logs in plain, "required" and above refuse.
TEST(TlsReal, ServerWithoutTls) {
  REQUIRE_REAL_SERVER();
  tls_login l{srv->user, srv->password};
  my_conn c;
  ASSERT_EQ(0, connect_with(&c, srv, l)) << c.err_msg;
  const char *protocol = nullptr;
  const char *cipher = nullptr;
  EXPECT_FALSE(conn_tls_info(&c, &protocol, &cipher));
  EXPECT_EQ("", query_value(&c, "SHOW SESSION STATUS LIKE 'Ssl_version'", 1));
  my_close(&c);
  for (tls_mode mode : {tls_mode::required, tls_mode::verify_ca, tls_mode::verify_identity}) {
    l.mode = mode;
    EXPECT_EQ(-1, connect_with(&c, srv, l));
    EXPECT_STREQ("TLS required but the server does not offer it", c.err_msg);
  }
}

}  // namespace
