// Session slots: bad ids, refusals, slot choice, out_path in use, cancel and free, and replies
// that are never cut. Most dumps here never reach a server: they either fail at once (nobody
// listens on the port) or hang in the login against a listener that never greets, until their
// connect_timeout ends them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "api/mysqldump.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"

namespace {

// A TCP listener on 127.0.0.1 that accepts into its backlog and never says a word.
struct silent_listener {
  int fd = -1;
  int port = 0;
  silent_listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~silent_listener() { close(fd); }
};

// A port on 127.0.0.1 that nobody listens on, so a connect is refused at once.
int closed_port() {
  silent_listener l;
  return l.port;
}

std::string doc(int port, const std::string &out_path, int connect_timeout = 1) {
  return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
         ",\"user\":\"u\",\"database\":\"d\",\"out_path\":\"" + out_path +
         "\",\"connect_timeout\":" + std::to_string(connect_timeout) + "}";
}

bool is_final(int32_t state) {
  return state == MDUMP_DONE || state == MDUMP_CANCELLED || state == MDUMP_FAILED;
}

// Polls until the session reaches a final state; false after 15 seconds.
bool wait_final(int32_t id) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < end) {
    if (is_final(mdump_status(id))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

const char IDLE_PROGRESS[] =
    "{\"state\":0,\"table\":\"\",\"tables_done\":0,\"tables_total\":0,\"rows_written\":0,"
    "\"bytes_written\":0,\"elapsed_ms\":0,\"views_done\":0,\"views_total\":0}";
const char NOT_FINISHED[] = "{\"ok\":false,\"error\":\"not finished\"}";

void expect_all_idle() {
  for (int32_t id = 0; id < 4; id++) {
    EXPECT_EQ(mdump_status(id), MDUMP_IDLE) << "slot " << id;
    EXPECT_STREQ(mdump_progress(id), IDLE_PROGRESS) << "slot " << id;
    EXPECT_STREQ(mdump_result(id), NOT_FINISHED) << "slot " << id;
  }
}

class Sessions : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int32_t id = 0; id < 4; id++) mdump_free(id);
  }
};

TEST_F(Sessions, BadIdsGiveTheConstantRepliesOnEveryCall) {
  silent_listener l;
  int32_t id = mdump_start(doc(l.port, "/tmp/sessions_test_badid.sql", 5).c_str());
  ASSERT_EQ(id, 0);
  for (int32_t bad : {-1, 4, 5, -100, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(mdump_status(bad), -1) << bad;
    EXPECT_STREQ(mdump_progress(bad), "{\"error\":\"bad session\"}") << bad;
    EXPECT_STREQ(mdump_result(bad), "{\"ok\":false,\"error\":\"bad session\"}") << bad;
    // Neither may touch a real slot: the live one keeps waiting, uncancelled.
    mdump_cancel(bad);
    mdump_free(bad);
  }
  EXPECT_EQ(mdump_status(0), MDUMP_STARTING);
  EXPECT_STREQ(mdump_result(0), NOT_FINISHED);
}

TEST_F(Sessions, NeverUsedSlotsReadIdleWithZeros) {
  expect_all_idle();
}

TEST_F(Sessions, RefusedStartsTouchNoSlot) {
  std::string long_path(5000, 'p');
  std::string many_tables = "[";
  for (int i = 0; i < 513; i++) many_tables += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
  many_tables += "]";
  const std::string base = "\"user\":\"u\",\"database\":\"d\"";
  struct {
    const char *name;
    std::string text;
    bool null_text;
    const char *err;
  } cases[] = {
      {"null", "", true, "invalid config json"},
      {"empty text", "", false, "invalid config json"},
      {"not an object", "[1,2]", false, "invalid config json"},
      {"unterminated", "{\"user\":\"u\"", false, "invalid config json"},
      {"no keys", "{}", false, "user, database and out_path required"},
      {"no out_path", "{" + base + "}", false, "user, database and out_path required"},
      {"no user", "{\"database\":\"d\",\"out_path\":\"/tmp/x\"}", false,
       "user, database and out_path required"},
      {"no database", "{\"user\":\"u\",\"out_path\":\"/tmp/x\"}", false,
       "user, database and out_path required"},
      // The required fields are checked before lengths: a missing user wins over a long path.
      {"missing before refused", "{\"database\":\"d\",\"out_path\":\"" + long_path + "\"}", false,
       "user, database and out_path required"},
      {"path too long", "{" + base + ",\"out_path\":\"" + long_path + "\"}", false,
       "value too long: out_path"},
      {"database too long",
       "{\"user\":\"u\",\"out_path\":\"/tmp/x\",\"database\":\"" + std::string(300, 'd') + "\"}",
       false, "value too long: database"},
      // A refused path reads as empty; its refusal, which names it, is what is reported.
      {"refused and no database", "{\"user\":\"u\",\"out_path\":\"" + long_path + "\"}", false,
       "value too long: out_path"},
      // A refused value is reported before an overflowing table list.
      {"refused before overflow",
       "{" + base + ",\"tables\":" + many_tables + ",\"out_path\":\"" + long_path + "\"}", false,
       "value too long: out_path"},
      {"too many tables", "{" + base + ",\"out_path\":\"/tmp/x\",\"tables\":" + many_tables + "}",
       false, "too many tables"},
      {"user too long",
       "{\"user\":\"" + std::string(128, 'u') + "\",\"database\":\"d\",\"out_path\":\"/tmp/x\"}",
       false, "value too long: user"},
      {"password too long",
       "{" + base + ",\"out_path\":\"/tmp/x\",\"password\":\"" + std::string(256, 'p') + "\"}",
       false, "value too long: password"},
      // Names are compared byte for byte: `a` and `A` are two tables on a case-sensitive server.
      {"duplicate table",
       "{" + base + ",\"out_path\":\"/tmp/x\",\"tables\":[\"a\",\"A\",\"b\",\"a\"]}", false,
       "duplicate table: a"},
      {"duplicate after an escape",
       "{" + base + ",\"out_path\":\"/tmp/x\",\"tables\":[\"\\u00e9\",\"\xc3\xa9\"]}", false,
       "duplicate table: \xc3\xa9"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(mdump_start(c.null_text ? nullptr : c.text.c_str()), -1) << c.name;
    EXPECT_STREQ(mdump_last_error(), c.err) << c.name;
    expect_all_idle();
  }
}

TEST_F(Sessions, FiveStartsTakeFourSlotsAndFreeingOneReopensIt) {
  silent_listener l;
  for (int32_t want = 0; want < 4; want++) {
    std::string path = "/tmp/sessions_test_five_" + std::to_string(want) + ".sql";
    EXPECT_EQ(mdump_start(doc(l.port, path).c_str()), want);
  }
  EXPECT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_five_x.sql").c_str()), -2);
  EXPECT_STREQ(mdump_last_error(), "no free sessions");

  // Finished dumps keep their slots, with their results, until freed.
  for (int32_t id = 0; id < 4; id++) ASSERT_TRUE(wait_final(id)) << id;
  EXPECT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_five_x.sql").c_str()), -2);
  for (int32_t id = 0; id < 4; id++) EXPECT_EQ(mdump_status(id), MDUMP_FAILED) << id;

  mdump_free(1);
  EXPECT_EQ(mdump_status(1), MDUMP_IDLE);
  EXPECT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_five_1b.sql").c_str()), 1);

  // With several free, the lowest is taken.
  mdump_free(3);
  mdump_free(0);
  EXPECT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_five_0b.sql").c_str()), 0);
  EXPECT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_five_3b.sql").c_str()), 3);
}

TEST_F(Sessions, OutPathOfARunningDumpIsRefused) {
  silent_listener l;
  const std::string path = "/tmp/sessions_test_inuse.sql";
  ASSERT_EQ(mdump_start(doc(l.port, path, 2).c_str()), 0);
  EXPECT_EQ(mdump_start(doc(l.port, path, 2).c_str()), -1);
  EXPECT_STREQ(mdump_last_error(), "out_path in use");
  EXPECT_EQ(mdump_status(1), MDUMP_IDLE);
  // Another path is fine, and takes the next slot.
  EXPECT_EQ(mdump_start(doc(l.port, path + ".other", 2).c_str()), 1);
  // Once the first dump has ended its path may be reused, even before it is freed.
  ASSERT_TRUE(wait_final(0));
  EXPECT_EQ(mdump_start(doc(l.port, path, 2).c_str()), 2);
}

TEST_F(Sessions, WhileStartingResultIsNotFinished) {
  silent_listener l;
  ASSERT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_running.sql", 10).c_str()), 0);
  EXPECT_EQ(mdump_status(0), MDUMP_STARTING);
  EXPECT_STREQ(mdump_result(0), NOT_FINISHED);
  std::string progress = mdump_progress(0);
  EXPECT_EQ(progress.rfind("{\"state\":1,\"table\":\"\",\"tables_done\":0,\"tables_total\":0,", 0),
            0u)
      << progress;
}

TEST_F(Sessions, FreeOnALiveDumpReturnsAfterItsWorkerEnded) {
  silent_listener l;
  ASSERT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_free.sql", 2).c_str()), 0);
  // The worker's connection waits in the listener's backlog.
  int conn = -1;
  for (int i = 0; i < 200 && conn < 0; i++) {
    conn = accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK);
    if (conn < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(mdump_status(0) == MDUMP_STARTING || mdump_status(0) == MDUMP_RUNNING);
  mdump_free(0);
  // Joined: the worker has closed its socket, so the peer reads end of stream at once.
  char byte;
  EXPECT_EQ(recv(conn, &byte, 1, MSG_DONTWAIT), 0);
  close(conn);
  expect_all_idle();
}

TEST_F(Sessions, LoginThatIsNeverGreetedEndsAfterConnectTimeout) {
  silent_listener l;
  ASSERT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_timeout.sql", 1).c_str()), 0);
  ASSERT_TRUE(wait_final(0));
  EXPECT_EQ(mdump_status(0), MDUMP_FAILED);
  std::string result = mdump_result(0);
  EXPECT_EQ(result.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << result;
  EXPECT_NE(result, "{\"ok\":false,\"error\":\"\"}");
  // It waited for the bound rather than failing at once.
  std::string progress = mdump_progress(0);
  size_t at = progress.find("\"elapsed_ms\":");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stoll(progress.substr(at + 13)), 900) << progress;
}

// Without any login bound, a cancel still ends a login the server never answers.
TEST_F(Sessions, CancelEndsALoginWithoutBound) {
  silent_listener l;
  ASSERT_EQ(mdump_start(doc(l.port, "/tmp/sessions_test_cancel_login.sql", 0).c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(mdump_status(0), MDUMP_STARTING);
  mdump_cancel(0);
  ASSERT_TRUE(wait_final(0));
  EXPECT_EQ(mdump_status(0), MDUMP_FAILED);
  EXPECT_STREQ(mdump_result(0), "{\"ok\":false,\"error\":\"cancelled\"}");
}

TEST_F(Sessions, CancelOnAFinishedSlotChangesNothing) {
  ASSERT_EQ(mdump_start(doc(closed_port(), "/tmp/sessions_test_cancel_done.sql").c_str()), 0);
  ASSERT_TRUE(wait_final(0));
  int32_t state = mdump_status(0);
  std::string result = mdump_result(0);
  std::string progress = mdump_progress(0);
  EXPECT_EQ(state, MDUMP_FAILED);
  EXPECT_EQ(result.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << result;
  EXPECT_NE(result, NOT_FINISHED);
  mdump_cancel(0);
  EXPECT_EQ(mdump_status(0), state);
  EXPECT_EQ(mdump_result(0), result);
  EXPECT_EQ(mdump_progress(0), progress);
}

// A path whose escaped form is far longer than it is comes back whole in the done reply.
TEST_F(Sessions, DoneReplyCarriesALongEscapedPathWhole) {
  REQUIRE_REAL_SERVER();
  real_server_sql(
      "DROP DATABASE IF EXISTS sessions_test_longpath; "
      "CREATE DATABASE sessions_test_longpath");
  std::string root = "/tmp/sessions_test_longpath_" + std::to_string(getpid());
  std::string path = root;
  mkdir(path.c_str(), 0700);
  std::vector<std::string> dirs;
  for (int i = 0; i < 8; i++) {
    path += "/" + std::string(100, '"') + std::string(100, '\\');
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    dirs.push_back(path);
  }
  path += "/" + std::string(150, '\x01') + "\t\n.sql";
  ASSERT_GT(json_body(path).size(), 4000u);
  std::string doc =
      "{\"host\":\"" + srv->host + "\",\"port\":" + std::to_string(srv->port) + ",\"user\":\"" +
      json_body(srv->user) + "\",\"password\":\"" + json_body(srv->password) +
      "\",\"database\":\"sessions_test_longpath\",\"out_path\":\"" + json_body(path) + "\"}";
  ASSERT_EQ(mdump_start(doc.c_str()), 0) << mdump_last_error();
  ASSERT_TRUE(wait_final(0));
  ASSERT_EQ(mdump_status(0), MDUMP_DONE) << mdump_result(0);
  std::string result = mdump_result(0);
  std::string head =
      "{\"ok\":true,\"out_path\":\"" + json_body(path) + "\",\"tables\":0,\"rows\":0,\"bytes\":";
  EXPECT_EQ(result.compare(0, head.size(), head), 0) << result.substr(0, 200);
  EXPECT_EQ(result.back(), '}');
  EXPECT_NE(result.find("\"elapsed_ms\":", head.size()), std::string::npos);
  mdump_free(0);
  EXPECT_EQ(unlink(path.c_str()), 0);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) rmdir(it->c_str());
  rmdir(root.c_str());
  real_server_sql("DROP DATABASE sessions_test_longpath");
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif

// A failed thread creation leaves the slot FAILED with an empty error and free for the next
// start. The address-space limit that makes pthread_create fail is set in a child process.
TEST_F(Sessions, FailedThreadCreationLeavesTheSlotFailedAndFree) {
#ifdef SANITIZED
  GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [] {
    std::string d = doc(closed_port(), "/tmp/sessions_test_nothread.sql");
    rlimit lim{};
    getrlimit(RLIMIT_AS, &lim);
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0;
    if (!f || fscanf(f, "%ld", &pages) != 1) _exit(10);
    fclose(f);
    // Room for a little heap, not for a thread stack.
    lim.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(11);
    if (mdump_start(d.c_str()) != -1) _exit(12);
    // The fixed start, then the system's reason.
    if (std::string(mdump_last_error()).rfind("thread create failed: ", 0) != 0) _exit(13);
    if (mdump_status(0) != MDUMP_FAILED) _exit(14);
    if (std::string(mdump_result(0)) != "{\"ok\":false,\"error\":\"\"}") _exit(15);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_AS, &lim);
    if (mdump_start(d.c_str()) != 0) _exit(16);
    mdump_free(0);
    _exit(0);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
