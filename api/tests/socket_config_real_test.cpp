// The "socket" key against the real server: the socket is used when "host" is absent or
// "localhost", and a host that names an address (127.0.0.1 included) means TCP; the peer
// account of the operating-system user logs in through it; a dump runs over it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "api/mysqldump.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"

namespace {

std::string q(const std::string &s) {
  return "\"" + json_body(s) + "\"";
}

TEST(SocketConfigReal, SocketOnlyWithoutAHostOrForLocalhost) {
  REQUIRE_REAL_SERVER();
  const std::string port = std::to_string(srv->port), missing = "/tmp/mdump-no-such.sock";
  const std::string login =
      "\"port\":" + port + ",\"user\":" + q(srv->user) + ",\"password\":" + q(srv->password);
  const std::string refused = "connect failed to " + missing + ": No such file or directory";
  struct {
    std::string extra;  // members beside the login
    std::string error;  // empty: logs in
  } cases[] = {
      {"\"socket\":" + q(srv->socket), ""},
      {"\"socket\":" + q(srv->socket) + ",\"host\":\"localhost\"", ""},
      {"\"socket\":" + q(missing), refused},
      {"\"socket\":" + q(missing) + ",\"host\":\"localhost\"", refused},
      // An address or a machine's name means TCP, whatever the socket says.
      {"\"socket\":" + q(missing) + ",\"host\":\"127.0.0.1\"", ""},
      {"\"socket\":" + q(missing) + ",\"host\":" + q(srv->host), ""},
      {"\"socket\":" + q("/tmp/" + std::string(120, 's')), "value too long: socket"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.extra);
    std::string reply = mdump_test_connection(("{" + login + "," + k.extra + "}").c_str());
    if (k.error.empty())
      EXPECT_EQ(0u, reply.rfind("{\"ok\":true,", 0)) << reply;
    else
      EXPECT_EQ("{\"ok\":false,\"error\":" + q(k.error) + "}", reply);
  }
}

TEST(SocketConfigReal, PeerAccountDumpsOverTheSocket) {
  REQUIRE_REAL_SERVER();
  passwd *pw = getpwuid(geteuid());
  ASSERT_NE(nullptr, pw);
  const std::string me = pw->pw_name, account = "'" + me + "'@'localhost'";
  real_server_sql("CREATE USER IF NOT EXISTS " + account + " IDENTIFIED VIA unix_socket;" +
                  "ALTER USER " + account + " IDENTIFIED VIA unix_socket;" +
                  "GRANT ALL PRIVILEGES ON *.* TO " + account + ";" +
                  "DROP DATABASE IF EXISTS socket_config_src; CREATE DATABASE socket_config_src;"
                  "CREATE TABLE socket_config_src.t (k INT PRIMARY KEY);");
  real_server_sql("INSERT INTO t SELECT seq FROM seq_1_to_300", "socket_config_src");
  const std::string out = "/tmp/socket_config_real_" + std::to_string(getpid()) + ".sql";
  const std::string doc = "{\"user\":" + q(me) + ",\"socket\":" + q(srv->socket) +
                          ",\"database\":\"socket_config_src\",\"out_path\":" + q(out) + "}";
  EXPECT_EQ(0u, std::string(mdump_test_connection(doc.c_str())).rfind("{\"ok\":true,", 0));
  int32_t id = mdump_start(doc.c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  while (mdump_status(id) == MDUMP_STARTING || mdump_status(id) == MDUMP_RUNNING) {
    timespec pause{0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  std::string result = mdump_result(id);
  mdump_free(id);
  EXPECT_EQ(0u, result.find("{\"ok\":true,")) << result;
  EXPECT_NE(std::string::npos, result.find("\"rows\":300,")) << result;
  real_server_sql("DROP DATABASE socket_config_src");
  remove(out.c_str());
}

}  // namespace
