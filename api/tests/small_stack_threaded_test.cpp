// A host thread's stack belongs to the host: every exported call that does real work runs on a
// thread with a 64 KiB stack (a guard page below it turns an overflow into a crash).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstdio>
#include <string>

#include "api/mysqldump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"

namespace {

// Runs the exported calls one after another on a thread with a deliberately small stack, against a
// one-table database on the real server. The thread only records what it got in a calls struct;
// the test checks it after the join. The dump file is then searched for the table's rows.
constexpr size_t kHostStack = 64 * 1024;

// Lives on the test's stack and is shared with the thread, which is the only one to touch it until
// it is joined.
struct calls {
  std::string doc;  // login document with the database and the output path
  std::string replies[3];
  int32_t start = -2;
  // Stays -1 when the start is refused, so the check for MDUMP_DONE fails as well.
  int32_t final_state = -1;
};

void *run_calls(void *arg) {
  calls *c = static_cast<calls *>(arg);
  const char *d = c->doc.c_str();
  c->replies[0] = mdump_test_connection(d);
  c->replies[1] = mdump_list_databases(d);
  c->replies[2] = mdump_list_tables(d);
  c->start = mdump_start(d);
  if (c->start >= 0) {
    int32_t st;
    while ((st = mdump_status(c->start)) == MDUMP_STARTING || st == MDUMP_RUNNING) sched_yield();
    c->final_state = st;
    // The slot is freed only after its final state has been saved, since a freed slot reads as
    // idle.
    mdump_free(c->start);
  }
  return nullptr;
}

TEST(SmallStack, EveryCallRunsOnA64KiBHostStack) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("small_stack");
  fixture_create_db(db,
                    "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(20));"
                    "INSERT INTO t VALUES (1,'one'),(2,'two');");
  const std::string out = fixture_temp_path("small-stack.sql");
  calls c;
  c.doc = "{\"host\":\"" + json_body(srv->host) + "\",\"port\":" + std::to_string(srv->port) +
          ",\"user\":\"" + json_body(srv->user) + "\",\"password\":\"" + json_body(srv->password) +
          "\",\"database\":\"" + json_body(db) + "\",\"out_path\":\"" + json_body(out) + "\"}";
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size must be set before pthread_create, which reads it from the attributes.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, kHostStack), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(&t, &attr, run_calls, &c), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(c.replies[0].rfind("{\"ok\":true,\"server_version\":\"", 0), 0u) << c.replies[0];
  EXPECT_NE(c.replies[1].find("\"" + db + "\""), std::string::npos) << c.replies[1];
  EXPECT_EQ(c.replies[2].rfind("{\"ok\":true,\"tables\":[{\"name\":\"t\",\"rows\":", 0), 0u)
      << c.replies[2];
  EXPECT_EQ(c.start, 0) << mdump_last_error();
  EXPECT_EQ(c.final_state, MDUMP_DONE);
  // Both rows are expected in a single INSERT, separated by a comma and a newline.
  EXPECT_NE(fixture_read_file(out).find("(1,'one'),\n(2,'two');"), std::string::npos);
  std::remove(out.c_str());
  fixture_drop_db(db);
}

}  // namespace
