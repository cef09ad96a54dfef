/*
 * Reads the test servers' settings from environment variables and runs the mariadb command-line
 * client against one of them through the shell. SQL text goes into a temporary file that becomes
 * the client's standard input, and the output comes back through a pipe. Which server is used
 * depends on one process-wide pointer, so a selection stays in force for later calls until it is
 * changed.
 */
#include "tests/support/real_server.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace {

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// Closes the quotes around each single quote, so it's becomes 'it'\''s' and the shell sees one
// word.
std::string shell_quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// client_tls stays unquoted because the shell must split it into separate arguments.
std::string client_base(const real_server &s) {
  return "mariadb --no-defaults --batch --skip-column-names --default-character-set=utf8mb4 -h" +
         s.host + " -P" + std::to_string(s.port) + " -u" + shell_quote(s.user) + " -p" +
         shell_quote(s.password) + (s.client_tls.empty() ? "" : " " + s.client_tls);
}

// The server that real_server_client and real_server_sql talk to; null: the first one.
const real_server *g_current = nullptr;

// Reads the MDUMP_TEST<prefix>_* variables into s; false when they are not set.
bool read_server(const std::string &prefix, real_server *s) {
  // Prefix "2" with "PORT" reads MDUMP_TEST2_PORT; an empty prefix reads MDUMP_TEST_PORT.
  auto var = [&prefix](const char *name) {
    return env(("MDUMP_TEST" + prefix + "_" + name).c_str());
  };
  if (var("PORT").empty()) return false;
  s->host = var("HOST").empty() ? "127.0.0.1" : var("HOST");
  s->port = std::atoi(var("PORT").c_str());
  s->user = var("USER");
  s->password = var("PASSWORD");
  s->nopw_user = var("NOPW_USER");
  s->socket = var("SOCKET");
  s->client_tls = var("CLIENT_TLS");
  s->tls_dir = var("TLS_DIR");
  return true;
}

}  // namespace

const real_server *real_server_second() {
  static real_server s;
  static bool ready = read_server("2", &s);
  return ready ? &s : nullptr;
}

const real_server *real_server_select(const real_server *s) {
  const real_server *before = g_current ? g_current : real_server_get();
  g_current = s;
  return before;
}

std::string test_source_dir() {
  const char *d = std::getenv("MDUMP_SOURCE_DIR");
  return d != nullptr && d[0] != 0 ? d : MDUMP_TEST_SOURCE_DIR;
}

bool real_server_required() {
  return env("MDUMP_TEST_REQUIRE_SERVER") == "1";
}

const real_server *real_server_get() {
  // The environment is read once, at the first call; the pointer stays valid afterwards.
  static real_server s;
  static bool ready = read_server("", &s);
  return ready ? &s : nullptr;
}

int real_server_client(const std::string &args, const std::string &stdin_file, std::string *out) {
  const real_server *s = g_current ? g_current : real_server_get();
  if (!s) return -1;
  std::string cmd = client_base(*s) + " " + args;
  if (!stdin_file.empty()) cmd += " < " + shell_quote(stdin_file);
  // Error messages join the output, so a failed statement's text reaches the caller.
  cmd += " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) text.append(chunk, n);
  int status = pclose(p);
  if (out) *out = text;
  // A client killed by a signal gives -1, as does a missing server.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string real_server_sql(const std::string &sql, const std::string &database) {
  char path[] = "/tmp/mdump-sql-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  fwrite(sql.data(), 1, sql.size(), f);
  // Closing flushes the SQL to disk before the client opens the path.
  fclose(f);
  std::string out;
  std::string args = database.empty() ? "" : shell_quote(database);
  int rc = real_server_client(args, path, &out);
  std::remove(path);
  EXPECT_EQ(rc, 0) << "SQL failed: " << sql.substr(0, 500) << "\n" << out;
  return out;
}
