// A server that answers in ways a real one seldom does must still leave a failure that says
// what failed: an empty text in a failed session or an error reply tells the host nothing.
// The fuzz regression cases under fuzz/regressions/dump/ are the same two.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/mysqldump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"

namespace {

std::string config_for(int port, const std::string &out) {
  return "{\"port\":" + std::to_string(port) +
         ",\"user\":\"u\",\"password\":\"p\",\"database\":\"d\",\"out_path\":\"" + out +
         "\",\"connect_timeout\":10}";
}

// The session's final state and result reply.
int32_t run_to_end(int32_t id, std::string *result) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int32_t st = mdump_status(id);
  while ((st == MDUMP_STARTING || st == MDUMP_RUNNING) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    st = mdump_status(id);
  }
  *result = mdump_result(id);
  return st;
}

}  // namespace

// A login refused by an ERR packet whose message is empty (none at all, or one that starts
// with a zero byte), for a synchronous call and for a dump: the reply still names the refusal
// by its error number.
TEST(HostilePeer, LoginRefusedWithoutMessageStillGivesAText) {
  struct refusal {
    std::string err;
    const char *reply;
  };
  const refusal cases[] = {
      {std::string("\xff\x15\x04", 3), "{\"ok\":false,\"error\":\"server error 1045\"}"},
      {std::string("\xff\x00\x00\x00nm", 6), "{\"ok\":false,\"error\":\"server error 0\"}"},
  };
  for (const refusal &c : cases) {
    for (bool dump : {false, true}) {
      SCOPED_TRACE(dump ? "dump" : "synchronous call");
      fake_server fs;
      fs.send(fake_greeting());
      fs.expect();
      fs.send(c.err);
      fs.start();
      std::string out = fixture_temp_path("hostile_peer_login.sql");
      std::string reply;
      if (!dump) {
        reply = mdump_test_connection(config_for(fs.port(), out).c_str());
      } else {
        int32_t id = mdump_start(config_for(fs.port(), out).c_str());
        ASSERT_GE(id, 0) << mdump_last_error();
        EXPECT_EQ(MDUMP_FAILED, run_to_end(id, &reply));
        mdump_free(id);
      }
      fs.join();
      EXPECT_EQ(c.reply, reply);
    }
  }
}

// The table listing answered with an OK packet instead of a result set: the dump fails with
// a text of its own, since the connection recorded no failure.
TEST(HostilePeer, TableListAnsweredWithOkFailsWithAText) {
  fake_server fs;
  fs.send(fake_greeting());
  fs.expect();
  fs.send(fake_ok());
  fake_dump_snapshot(fs);
  fs.expect();  // the table listing
  fs.send(fake_ok());
  fs.start();
  std::string out = fixture_temp_path("hostile_peer_list.sql");
  int32_t id = mdump_start(config_for(fs.port(), out).c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  std::string reply;
  EXPECT_EQ(MDUMP_FAILED, run_to_end(id, &reply));
  mdump_free(id);
  fs.join();
  EXPECT_EQ("{\"ok\":false,\"error\":\"no table list in the answer to information_schema.TABLES\"}",
            reply);
  ASSERT_GE(fs.received().size(), 9u);
  EXPECT_EQ(0u, fs.received(8).find("\x03SELECT TABLE_NAME,TABLE_TYPE,ENGINE FROM "
                                    "information_schema.TABLES"));
}

// The listing of routines or triggers answered with an OK packet: the text names the kind.
// Without a table list the tables come first (none here), then the routines; with one, the
// triggers of its tables.
TEST(HostilePeer, ObjectListAnsweredWithOkNamesTheKind) {
  struct listing {
    const char *tables;  // added to the configuration
    const char *error;
  };
  const listing cases[] = {
      {"", "no object list in the answer to the listing of routines"},
      {",\"tables\":[\"t\"]", "no object list in the answer to the listing of triggers"},
  };
  for (const listing &c : cases) {
    SCOPED_TRACE(c.error);
    fake_server fs;
    fs.send(fake_greeting());
    fs.expect();
    fs.send(fake_ok());
    fake_dump_snapshot(fs);
    if (!c.tables[0]) fake_script_result(fs, {"TABLE_NAME", "TABLE_TYPE", "ENGINE"}, {});
    fs.expect();  // the listing that fails
    fs.send(fake_ok());
    fs.start();
    std::string config = config_for(fs.port(), fixture_temp_path("hostile_peer_kinds.sql"));
    config.insert(config.size() - 1, c.tables);
    int32_t id = mdump_start(config.c_str());
    ASSERT_GE(id, 0) << mdump_last_error();
    std::string reply;
    EXPECT_EQ(MDUMP_FAILED, run_to_end(id, &reply));
    mdump_free(id);
    fs.join();
    EXPECT_EQ(std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}", reply);
  }
}
