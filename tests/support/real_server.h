// Access to the real MariaDB test server started by tests/server/mariadb-test-server.
#pragma once

#include <string>

struct real_server {
  std::string host;
  int port = 0;
  std::string user;  // account with a password and all privileges
  std::string password;
  std::string nopw_user;  // account without a password
  std::string socket;     // the server's Unix socket, for the mariadb client
  // The mariadb client's TLS arguments for this server over TCP ("--ssl --ssl-ca=..."), empty
  // for a server without TLS; and the folder of its throwaway certificates (make-test-certs),
  // empty likewise.
  std::string client_tls;
  std::string tls_dir;
};

// The server named by the MDUMP_TEST_* variables, or null when they are not set. Tests call
// REQUIRE_REAL_SERVER(), which skips when there is none, and fails instead when
// MDUMP_TEST_REQUIRE_SERVER=1 (as in CI, where a skip would hide a missing server).
const real_server *real_server_get();

// The second test server, named by the MDUMP_TEST2_* variables (scripts/test starts it): it
// keeps a binary log, takes only TLS connections over TCP (require_secure_transport), runs in the
// time zone +05:00 with a strict sql_mode that includes ANSI_QUOTES, so that dumps restore into a
// server that differs from the first. Null when those variables are not set; tests call
// REQUIRE_SECOND_SERVER().
const real_server *real_server_second();

// Makes real_server_client and real_server_sql talk to s (null: the first server) until the
// next call; returns the server they talked to before.
const real_server *real_server_select(const real_server *s);

// Runs SQL through the mariadb command-line client as the privileged account; returns its
// standard output (tab-separated, no column names). Fails the current test on a non-zero exit.
std::string real_server_sql(const std::string &sql, const std::string &database = "");

// Runs the mariadb client with extra arguments, feeding stdin_file (may be empty) as input.
// Returns the exit status; output goes to out when given.
int real_server_client(const std::string &args, const std::string &stdin_file,
                       std::string *out = nullptr);

#define REQUIRE_REAL_SERVER()                                                 \
  const real_server *srv = real_server_get();                                 \
  do {                                                                        \
    if (!srv) {                                                               \
      if (real_server_required()) FAIL() << "MDUMP_TEST_* variables not set"; \
      GTEST_SKIP() << "no test server: run tests/server/mariadb-test-server"; \
    }                                                                         \
  } while (0)

#define REQUIRE_SECOND_SERVER()                                                \
  const real_server *srv2 = real_server_second();                              \
  do {                                                                         \
    if (!srv2) {                                                               \
      if (real_server_required()) FAIL() << "MDUMP_TEST2_* variables not set"; \
      GTEST_SKIP() << "no second test server: scripts/test starts one";        \
    }                                                                          \
  } while (0)

bool real_server_required();

// The project's source tree: MDUMP_SOURCE_DIR, else the one these tests were built from.
std::string test_source_dir();
