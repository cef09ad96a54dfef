// Dumps and logins under bad luck: the server killed in the middle of a dump, the connection
// dropped during the login, an output file system that fills up, an output file that cannot
// be created. Each case ends in a failed session or reply with its text, and mdump_free
// returns.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/mysqldump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"
#include "tests/support/session_wait.h"

namespace {

std::string config_json(const std::string &host, int port, const std::string &user,
                        const std::string &password, const std::string &db,
                        const std::string &out_path) {
  return "{\"host\":" + json_quoted(host) + ",\"port\":" + std::to_string(port) +
         ",\"user\":" + json_quoted(user) + ",\"password\":" + json_quoted(password) +
         ",\"database\":" + json_quoted(db) + ",\"out_path\":" + json_quoted(out_path) +
         ",\"connect_timeout\":20}";
}

std::string real_config(const real_server *srv, const std::string &db, const std::string &out) {
  return config_json(srv->host, srv->port, srv->user, srv->password, db, out);
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A MariaDB server of the test's own, so that it can be killed without disturbing the
// others; killed by its pid and its folder removed when the test ends.
struct private_server {
  std::string dir;
  int port = 0;
  pid_t pid = -1;

  bool start(const std::string &name) {
    char tmpl[64];
    snprintf(tmpl, sizeof tmpl, "/tmp/%s-XXXXXX", name.c_str());
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    std::string cmd = test_source_dir() + "/tests/server/mariadb-test-server start " + dir + " >" +
                      dir + "/start.log 2>&1";
    if (system(cmd.c_str()) != 0) return false;
    std::ifstream env(dir + "/env");
    std::string line;
    while (std::getline(env, line)) {
      const std::string key = "export MDUMP_TEST_PORT=";
      if (line.compare(0, key.size(), key) == 0) port = atoi(line.c_str() + key.size());
    }
    std::ifstream pidf(dir + "/pid");
    pidf >> pid;
    return port > 0 && pid > 0;
  }

  // Runs SQL as root over the server's socket; the exit status of the client.
  int sql(const std::string &text) {
    std::string file = dir + "/in.sql";
    std::ofstream(file) << text;
    std::string cmd = "mariadb --no-defaults -uroot --socket=" + dir + "/sock <" + file + " >" +
                      dir + "/sql.log 2>&1";
    return system(cmd.c_str());
  }

  void kill_now() {
    if (pid > 0) kill(pid, SIGKILL);
    pid = -1;
  }

  ~private_server() {
    kill_now();
    if (!dir.empty()) {
      std::string cmd = "rm -rf " + dir;
      (void)system(cmd.c_str());
    }
  }
};

const char kHeader[] = "-- halvorne-mysqldump 1.0.0\n";
const char kFooter[] = "SET FOREIGN_KEY_CHECKS=1;";

}  // namespace

// The server dies while rows stream: the dump fails with a text, free returns, and the file
// holds the header, the complete first table and part of the second, but no footer; restored,
// it stops with the ending that names the failure.
TEST(Faults, ServerKilledMidDump) {
  REQUIRE_REAL_SERVER();
  (void)srv;
  private_server ps;
  ASSERT_TRUE(ps.start("faults-kill")) << "could not start a private server in " << ps.dir;
  ASSERT_EQ(0, ps.sql("CREATE DATABASE fk; USE fk;"
                      "CREATE TABLE a (id INT PRIMARY KEY, v VARCHAR(20));"
                      "INSERT INTO a VALUES (1,'one'),(2,'two');"
                      "CREATE TABLE b (id INT PRIMARY KEY, pad VARCHAR(255));"
                      "INSERT INTO b SELECT seq, REPEAT('x', 200) FROM seq_1_to_300000;"));
  std::string out = fixture_temp_path("faults_kill.sql");
  int32_t id =
      mdump_start(config_json("127.0.0.1", ps.port, "mdump", "mdump-secret", "fk", out).c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  // Kill as soon as rows of the second table are on their way.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool killed = false;
  while (std::chrono::steady_clock::now() < until && !session_is_final(mdump_status(id))) {
    std::string p = mdump_progress(id);
    if (p.find("\"tables_done\":1,") != std::string::npos &&
        p.find("\"rows_written\":2,") == std::string::npos) {
      ps.kill_now();
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(killed) << "the dump ended before the server could be killed: " << mdump_progress(id);
  EXPECT_EQ(MDUMP_FAILED, wait_final(id));
  std::string result = mdump_result(id);
  EXPECT_NE(std::string::npos, result.find("\"ok\":false")) << result;
  EXPECT_EQ(std::string::npos, result.find("\"error\":\"\"")) << result;
  mdump_free(id);
  EXPECT_EQ(MDUMP_IDLE, mdump_status(id));

  std::string text = fixture_read_file(out);
  EXPECT_EQ(0u, text.find(kHeader));
  EXPECT_NE(std::string::npos, text.find("CREATE TABLE `a`"));
  EXPECT_NE(std::string::npos, text.find("(2,'two')"));
  EXPECT_NE(std::string::npos, text.find("INSERT INTO `b`"));
  EXPECT_EQ(std::string::npos, text.find(kFooter));
  // Restored, the file stops with an error that names it incomplete and why, not exit 0.
  std::string error = result.substr(result.find("\"error\":\"") + 9);
  error = error.substr(0, error.rfind('"'));
  std::string restore_out;
  EXPECT_NE(0, fixture_restore(out, fixture_db("faults_kill_copy"), "", &restore_out));
  EXPECT_NE(std::string::npos, restore_out.find("incomplete dump: " + error)) << restore_out;
  fixture_drop_db(fixture_db("faults_kill_copy"));
  unlink(out.c_str());
}

// A connection that ends at each step of the login fails the call with the socket's text,
// both for a synchronous call and for a dump, which leaves its file untouched.
TEST(Faults, ConnectionDroppedDuringLogin) {
  struct step_case {
    const char *name;
    void (*script)(fake_server &);
  };
  const step_case cases[] = {
      {"before the greeting", [](fake_server &fs) { fs.close_now(); }},
      {"inside the greeting",
       [](fake_server &fs) {
         std::string g = fake_frame(fake_greeting(), 0);
         fs.send_raw(g.substr(0, g.size() / 2));
         fs.close_now();
       }},
      {"after the handshake response",
       [](fake_server &fs) {
         fs.send(fake_greeting());
         fs.expect();
         fs.close_now();
       }},
      {"after a plug-in switch",
       [](fake_server &fs) {
         fs.send(fake_greeting());
         fs.expect();
         fs.send(
             "\xfe"
             "caching_sha2_password" +
             std::string(1, '\0') + fake_default_salt() + std::string(1, '\0'));
         fs.expect();
         fs.close_now();
       }},
      {"during full authentication",
       [](fake_server &fs) {
         fake_greeting_opts o;
         o.plugin = "caching_sha2_password";
         fs.send(fake_greeting(o));
         fs.expect();
         fs.send(std::string("\x01\x04", 2));
         fs.expect();  // the key request
         fs.close_now();
       }},
  };
  for (const step_case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      fake_server fs;
      c.script(fs);
      fs.start();
      std::string reply =
          mdump_test_connection(config_json("127.0.0.1", fs.port(), "u", "pw", "", "").c_str());
      fs.join();
      EXPECT_EQ("{\"ok\":false,\"error\":\"socket read failed: server closed the connection\"}",
                reply);
    }
    {
      fake_server fs;
      c.script(fs);
      fs.start();
      std::string out = fixture_temp_path("faults_login.sql");
      int32_t id = mdump_start(config_json("127.0.0.1", fs.port(), "u", "pw", "db", out).c_str());
      ASSERT_GE(id, 0) << mdump_last_error();
      EXPECT_EQ(MDUMP_FAILED, wait_final(id, 30));
      EXPECT_EQ(
          std::string(
              "{\"ok\":false,\"error\":\"socket read failed: server closed the connection\"}"),
          mdump_result(id));
      mdump_free(id);
      fs.join();
      EXPECT_FALSE(file_exists(out));
    }
  }
}

// A file system that fills up while rows are written fails the table with the disk-full text.
// Two outputs: a small tmpfs (when the process may mount one) and /dev/full, which refuses
// every write with ENOSPC.
TEST(Faults, OutputFileSystemFull) {
  REQUIRE_REAL_SERVER();
  const std::string db = "faults_diskfull";
  // About 4 MiB of rows: more than the writer's 1 MiB buffer and the 512 KiB file system.
  fixture_create_db(db,
                    "CREATE TABLE t (id INT PRIMARY KEY, pad VARCHAR(255));"
                    "INSERT INTO t SELECT seq, REPEAT('y', 200) FROM seq_1_to_20000;");
  char tmpl[] = "/tmp/faults-tmpfs-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string mnt = tmpl;
  bool mounted = mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") == 0;
  if (!mounted) printf("tmpfs cannot be mounted here (%s): /dev/full only\n", strerror(errno));
  std::vector<std::string> outs = {"/dev/full"};
  if (mounted) outs.push_back(mnt + "/dump.sql");
  for (const std::string &out : outs) {
    SCOPED_TRACE(out);
    int32_t id = mdump_start(real_config(srv, db, out).c_str());
    ASSERT_GE(id, 0) << mdump_last_error();
    EXPECT_EQ(MDUMP_FAILED, wait_final(id));
    EXPECT_EQ("{\"ok\":false,\"error\":\"write failed (disk full?): " +
                  std::string(strerror(ENOSPC)) + "\"}",
              mdump_result(id));
    mdump_free(id);
  }
  if (mounted) {
    std::string text = fixture_read_file(mnt + "/dump.sql");
    EXPECT_EQ(0u, text.find(kHeader));  // what the file took is the dump's start
    EXPECT_GT(text.size(), 400000u);
    EXPECT_EQ(std::string::npos, text.find(kFooter));
    EXPECT_EQ(0, umount2(mnt.c_str(), MNT_DETACH));
  }
  rmdir(mnt.c_str());
  fixture_drop_db(db);
}

// Paths that cannot be opened for writing fail the dump before anything is written.
TEST(Faults, OutputFileCannotBeCreated) {
  REQUIRE_REAL_SERVER();
  const std::string db = "faults_nofile";
  fixture_create_db(db, "CREATE TABLE t (id INT); INSERT INTO t VALUES (1);");
  char dir_tmpl[] = "/tmp/faults-dir-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_tmpl));
  std::string dir = dir_tmpl;
  std::string plain_file = dir + "/plain";
  std::ofstream(plain_file) << "x";
  // The text names the path, and the folder when the folder is the cause.
  const struct {
    std::string path;
    int cause;
    std::string blame;
  } cases[] = {
      {dir + "/missing/sub/dump.sql", ENOENT,
       " (the folder " + dir + "/missing/sub does not exist)"},  // no such folder
      {dir, EISDIR, ""},                                         // a folder itself
      {plain_file + "/dump.sql", ENOTDIR, " (" + plain_file + " is not a folder)"},  // a file
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    int32_t id = mdump_start(real_config(srv, db, c.path).c_str());
    ASSERT_GE(id, 0) << mdump_last_error();
    EXPECT_EQ(MDUMP_FAILED, wait_final(id));
    EXPECT_EQ("{\"ok\":false,\"error\":\"cannot open output file " + c.path + ": " +
                  std::string(strerror(c.cause)) + c.blame + "\"}",
              mdump_result(id));
    mdump_free(id);
  }
  EXPECT_EQ("x", fixture_read_file(plain_file));
  // A read-only folder (a file system mounted read-only, which binds root too) is blamed.
  std::string read_only = dir + "/ro";
  mkdir(read_only.c_str(), 0700);
  if (mount("tmpfs", read_only.c_str(), "tmpfs", MS_RDONLY, "size=64k") == 0) {
    std::string path = read_only + "/dump.sql";
    int32_t id = mdump_start(real_config(srv, db, path).c_str());
    ASSERT_GE(id, 0) << mdump_last_error();
    EXPECT_EQ(MDUMP_FAILED, wait_final(id));
    EXPECT_EQ("{\"ok\":false,\"error\":\"cannot open output file " + path + ": " +
                  std::string(strerror(EROFS)) + " (the folder " + read_only +
                  " may not be written)\"}",
              mdump_result(id));
    mdump_free(id);
    EXPECT_EQ(0, umount2(read_only.c_str(), MNT_DETACH));
  } else {
    printf("tmpfs cannot be mounted here (%s): no read-only folder\n", strerror(errno));
  }
  rmdir(read_only.c_str());
  unlink(plain_file.c_str());
  rmdir(dir.c_str());
  fixture_drop_db(db);
}
