// Dumps over several connections against the real server: they restore to the same data as a
// dump on one connection, keep the tables in its order, share one snapshot while other
// sessions commit, release the lock before rows are read, fall back to one connection without
// the lock privilege, hold a bounded amount of text, and stop together.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/mysql_client.h"
#include "client/wire.h"
#include "dump/dump_worker.h"
#include "dump/ordered_output.h"
#include "dump/snapshot_group.h"
#include "dump/table_dump.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

// Tables of every engine, keys of every sign and width, tables without a usable key.
const char kMixed[] =
    "CREATE TABLE big (id INT PRIMARY KEY, v VARCHAR(40), b BLOB) ENGINE=InnoDB;"
    "INSERT INTO big SELECT seq, CONCAT('v', seq, '''\\\\'), RANDOM_BYTES(seq % 40)"
    " FROM seq_1_to_3000;"
    "CREATE TABLE ubig (id BIGINT UNSIGNED PRIMARY KEY, v INT);"
    "INSERT INTO ubig SELECT seq, seq FROM seq_1_to_1000;"
    "INSERT INTO ubig VALUES (18446744073709551615, 1), (18446744073709551614, 2),"
    " (9223372036854775808, 3);"
    "CREATE TABLE neg (id BIGINT PRIMARY KEY, v INT);"
    "INSERT INTO neg SELECT CAST(seq AS SIGNED) - 500, seq FROM seq_1_to_1000;"
    "INSERT INTO neg VALUES (-9223372036854775808, 0), (9223372036854775807, 0);"
    "CREATE TABLE nopk (a INT, b TEXT);"
    "INSERT INTO nopk SELECT seq, REPEAT('x', seq % 50) FROM seq_1_to_800;"
    "CREATE TABLE twokey (a INT, b INT, c INT, PRIMARY KEY (a, b));"
    "INSERT INTO twokey SELECT seq, seq % 7, seq FROM seq_1_to_800;"
    "CREATE TABLE gen (id SMALLINT PRIMARY KEY, a INT);"
    "INSERT INTO gen (id, a) SELECT seq, seq FROM seq_1_to_800;"
    "CREATE TABLE my (id INT PRIMARY KEY, v INT) ENGINE=MyISAM;"
    "INSERT INTO my SELECT seq, seq FROM seq_1_to_900;"
    "CREATE TABLE ar (id INT PRIMARY KEY, v INT) ENGINE=Aria;"
    "INSERT INTO ar SELECT seq, seq FROM seq_1_to_900;"
    "CREATE TABLE mem (id INT PRIMARY KEY, v INT) ENGINE=MEMORY;"
    "INSERT INTO mem SELECT seq, seq FROM seq_1_to_100;"
    "CREATE TABLE empty_t (id INT PRIMARY KEY);"
    "CREATE VIEW vw AS SELECT id FROM big WHERE id < 5;"
    // Objects other than tables, read by whichever connection takes them.
    "CREATE SEQUENCE sq START WITH 7 NOCACHE;"
    "CREATE TABLE uses_sq (id INT PRIMARY KEY DEFAULT NEXTVAL(sq), v INT) ENGINE=MyISAM;"
    "INSERT INTO uses_sq (v) VALUES (1), (2);"
    "CREATE FUNCTION twice(x INT) RETURNS INT DETERMINISTIC RETURN x * 2;"
    "CREATE VIEW doubled AS SELECT twice(id) AS d FROM big WHERE id < 3;"
    "CREATE TRIGGER big_v BEFORE INSERT ON big FOR EACH ROW SET NEW.v = UPPER(NEW.v);"
    "ANALYZE TABLE big, ubig, neg, nopk, twokey, gen, my, ar, mem, empty_t, uses_sq;";

// The names of the CREATE TABLE / CREATE VIEW statements of a dump file, in file order.
std::vector<std::string> created(const std::string &text) {
  std::vector<std::string> names;
  for (size_t at = 0; (at = text.find("\nCREATE ", at)) != std::string::npos; at++) {
    size_t q = text.find('`', at);
    size_t e = text.find('`', q + 1);
    names.push_back(text.substr(q + 1, e - q - 1));
  }
  return names;
}

std::vector<std::string> unlocked(const dump_context *s) {
  std::vector<std::string> names;
  const char *p = s->unlocked_names.p;
  for (int32_t i = 0; i < s->unlocked_count; i++, p += strlen(p) + 1) names.emplace_back(p);
  return names;
}

// Frees the finished session, restores its file into restored and compares it with db.
void free_and_restore(dump_context *s, const std::string &path, const std::string &db,
                      const std::string &restored) {
  fixture_session_free(s);
  ASSERT_EQ(fixture_restore(path, restored), 0);
  EXPECT_EQ(fixture_compare(db, restored), "");
  std::remove(path.c_str());
}

// A connection of the test's own, made with the library's client (with TLS where the server
// offers it, as the second one insists).
struct probe {
  my_conn conn;
  explicit probe(const std::string &host, int port) {
    const real_server *srv = real_server_get();
    memset(&conn, 0, sizeof conn);
    my_connect_options o{};
    o.tls.mode = tls_mode::preferred;
    ok = my_connect_opts(&conn, host.c_str(), port, srv->user.c_str(), srv->password.c_str(),
                         nullptr, &o) == 0;
  }
  ~probe() { my_close(&conn); }
  // Runs a statement and reads away its answer; 0, or the error code.
  int32_t run(const std::string &sql) {
    int32_t rc = my_query(&conn, sql.c_str());
    if (rc == 1) {
      my_meta meta{};
      if (my_read_meta(&conn, &meta) != 0) return conn.err_code;
      std::vector<my_value> row(meta.count);
      while ((rc = my_read_row(&conn, &meta, row.data())) == 1) {
      }
      my_meta_free(&meta);
    }
    return rc < 0 ? conn.err_code : 0;
  }
  bool ok = false;
};

// Every engine and kind of key, dumped with one connection and with several, with and without
// the lock for non-transactional tables: each file restores to the source's data and lists the
// tables in the same order.
TEST(ParallelDump, RestoresLikeOneConnectionInTheSameOrder) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("par_mixed");
  const std::string restored = fixture_db("par_mixed_r");
  fixture_create_db(db, kMixed);
  struct shape {
    int threads, chunk_rows, lock;
  };
  const shape shapes[] = {{1, 100000, 0}, {4, 300, 0}, {16, 50, 0}, {3, 300, 1}, {1, 100000, 1}};
  std::vector<std::string> order_of_one;
  for (const shape &sh : shapes) {
    SCOPED_TRACE("threads " + std::to_string(sh.threads) + " chunk_rows " +
                 std::to_string(sh.chunk_rows) + " lock " + std::to_string(sh.lock));
    std::string path = fixture_temp_path("par_mixed.sql");
    dump_context *s = fixture_session(db, path);
    s->config.threads = sh.threads;
    s->config.chunk_rows = sh.chunk_rows;
    s->config.lock_nontransactional = sh.lock;
    s->config.rows_per_insert = 37;
    ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
    EXPECT_EQ(s->tables_done, 14);
    EXPECT_EQ(s->connections, sh.threads);
    std::vector<std::string> expect_unlocked;
    if (!sh.lock) expect_unlocked = {"ar", "mem", "my", "uses_sq"};
    EXPECT_EQ(unlocked(s), expect_unlocked);
    if (sh.threads > 1 || sh.lock) {
      EXPECT_EQ(s->snapshot_lock, SNAPSHOT_BACKUP_STAGE);
    }
    std::string text = fixture_read_file(path);
    std::vector<std::string> order = created(text);
    if (order_of_one.empty()) order_of_one = order;
    if (sh.lock) {
      // The tables read under the lock come first, in the list's order; the rest follow in it.
      // The tables read under the lock come first behind the sequence, in the list's order;
      // the rest follow in it.
      const std::vector<std::string> locked = {"sq", "ar", "mem", "my", "uses_sq"};
      std::vector<std::string> expect = locked;
      for (const std::string &n : order_of_one)
        if (std::find(locked.begin(), locked.end(), n) == locked.end()) expect.push_back(n);
      EXPECT_EQ(order, expect);
    } else {
      EXPECT_EQ(order, order_of_one);
    }
    if (sh.threads > 1) {
      EXPECT_NE(text.find("INSERT INTO `big`"), text.rfind("INSERT INTO `big`"));
    }
    free_and_restore(s, path, db, restored);
    EXPECT_EQ(real_server_sql("SELECT twice(21), NEXTVAL(sq)", restored), "42\t9\n");
    EXPECT_EQ(real_server_sql("SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                              "TRIGGER_SCHEMA = '" +
                              restored + "'"),
              "1\n");
  }
  fixture_drop_db(db);
  fixture_drop_db(restored);
}

// Transfers between accounts commit all through the dump; every connection must see the same
// point in time, or the restored balances do not add up. On the server without a binary log
// the lock does it; on the one with a binary log the snapshots are compared (and the lock
// taken when commits keep falling between them).
TEST(ParallelDump, SharesOneSnapshotWhileOthersCommit) {
  REQUIRE_REAL_SERVER();
  REQUIRE_SECOND_SERVER();  // it keeps a binary log
  const std::string db = fixture_db("par_accounts");
  const std::string restored = fixture_db("par_accounts_r");
  const std::string setup =
      "CREATE TABLE acct (id INT PRIMARY KEY, bal BIGINT NOT NULL);"
      "INSERT INTO acct SELECT seq, 100 FROM seq_1_to_20000;"
      "CREATE TABLE moves (id INT AUTO_INCREMENT PRIMARY KEY, amount INT NOT NULL);"
      "ANALYZE TABLE acct;";
  for (const real_server *t : {srv, srv2}) {
    SCOPED_TRACE(t == srv ? "no binary log" : "binary log");
    const real_server *before = real_server_select(t);
    fixture_create_db(db, setup);
    real_server_select(before);
    // Without writers the binary log shows one position for all snapshots: no lock at all.
    if (t == srv2) {
      std::string path = fixture_temp_path("par_quiet.sql");
      dump_context *s = fixture_session(db, path);
      s->config.port = t->port;
      s->config.threads = 4;
      s->config.chunk_rows = 2000;
      ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
      EXPECT_EQ(s->snapshot_lock, SNAPSHOT_NO_LOCK);
      fixture_session_free(s);
      std::remove(path.c_str());
    }
    std::atomic<bool> done{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
      probe p(t->host, t->port);
      ASSERT_TRUE(p.ok) << p.conn.err_msg;
      ASSERT_EQ(p.run("USE " + db), 0);
      std::mt19937 rng(7);
      while (!done.load()) {
        int a = 1 + static_cast<int>(rng() % 20000), b = 1 + static_cast<int>(rng() % 20000);
        std::string sql = "UPDATE acct SET bal = bal - 3 WHERE id = " + std::to_string(a);
        ASSERT_EQ(p.run("START TRANSACTION"), 0);
        ASSERT_EQ(p.run(sql), 0);
        ASSERT_EQ(p.run("UPDATE acct SET bal = bal + 3 WHERE id = " + std::to_string(b)), 0);
        ASSERT_EQ(p.run("INSERT INTO moves (amount) VALUES (3)"), 0);
        ASSERT_EQ(p.run("COMMIT"), 0);
        commits++;
      }
    });
    while (commits.load() < 50) std::this_thread::yield();
    std::string path = fixture_temp_path("par_accounts.sql");
    dump_context *s = fixture_session(db, path);
    s->config.port = t->port;
    s->config.threads = 8;
    s->config.chunk_rows = 1000;
    int32_t state = fixture_run(s);
    done = true;
    writer.join();
    ASSERT_EQ(state, DUMP_DONE) << s->error;
    EXPECT_EQ(s->connections, 8);
    fixture_session_free(s);
    ASSERT_EQ(fixture_restore(path, restored), 0);
    EXPECT_EQ(real_server_sql("SELECT COUNT(*), SUM(bal) FROM acct", restored), "20000\t2000000\n");
    std::string moves = real_server_sql("SELECT COUNT(*) FROM moves", restored);
    EXPECT_GT(std::atoi(moves.c_str()), 0);
    std::remove(path.c_str());
  }
  const real_server *before = real_server_select(srv2);
  fixture_drop_db(db);
  real_server_select(before);
  fixture_drop_db(db);
  fixture_drop_db(restored);
}

// What the rows' readers see of the coordinator's lock: a commit made just before each SELECT
// of rows goes through (the lock is gone); with lock_nontransactional the rows of the
// non-transactional tables are read while it still holds commits back.
struct lock_probe {
  std::mutex mu;
  probe *p;
  std::string db;
  int passed = 0, held = 0, other = 0;
  bool lock_tables;
  static void hook(void *arg, my_conn *, const char *select) {
    lock_probe *lp = static_cast<lock_probe *>(arg);
    std::lock_guard<std::mutex> g(lp->mu);
    bool nontransactional = strstr(select, "`my`") || strstr(select, "`ar`");
    if (lp->lock_tables && !nontransactional) return;  // may overlap the locked reads
    // A blocked commit waits up to lock_wait_timeout; then fails with 1205.
    std::string timeout = lp->lock_tables ? "1" : "60";
    lp->p->run("SET SESSION lock_wait_timeout = " + timeout);
    int32_t rc = lp->p->run("INSERT INTO " + lp->db + ".probe VALUES (NULL)");
    (rc == 0 ? lp->passed : rc == 1205 ? lp->held : lp->other)++;
  }
};

TEST(ParallelDump, LockIsReleasedBeforeRowsAreRead) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("par_lock");
  fixture_create_db(db,
                    std::string(kMixed) +
                        "CREATE TABLE probe (id INT AUTO_INCREMENT PRIMARY KEY) ENGINE=InnoDB;");
  for (int lock_tables = 0; lock_tables < 2; lock_tables++) {
    SCOPED_TRACE(lock_tables ? "lock_nontransactional" : "released at once");
    probe p(srv->host, srv->port);
    ASSERT_TRUE(p.ok);
    lock_probe lp;
    lp.p = &p;
    lp.db = db;
    lp.lock_tables = lock_tables;
    std::string path = fixture_temp_path("par_lock.sql");
    dump_context *s = fixture_session(db, path);
    s->config.threads = 4;
    s->config.chunk_rows = 300;
    s->config.lock_nontransactional = lock_tables;
    s->before_rows = lock_probe::hook;
    s->before_rows_arg = &lp;
    ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
    EXPECT_EQ(s->snapshot_lock, SNAPSHOT_BACKUP_STAGE);
    EXPECT_EQ(lp.other, 0);
    if (lock_tables) {
      EXPECT_GE(lp.held, 2);  // both tables, each read whole or in ranges
      EXPECT_EQ(lp.passed, 0);
    } else {
      EXPECT_GT(lp.passed, 10);
      EXPECT_EQ(lp.held, 0);
    }
    fixture_session_free(s);
    std::remove(path.c_str());
  }
  fixture_drop_db(db);
}

// An account without RELOAD cannot take the lock that several connections need on a server
// without a binary log: the dump is made on one connection and says so.
TEST(ParallelDump, FallsBackToOneConnectionWithoutTheLockPrivilege) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("par_noreload");
  const std::string restored = fixture_db("par_noreload_r");
  const std::string user = "mdump_noreload_" + std::to_string(getpid());
  fixture_create_db(db, kMixed);
  real_server_sql("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw';" +
                  "GRANT SELECT, SHOW VIEW, TRIGGER, EVENT ON *.* TO '" + user + "'@'%';");
  for (int lock_tables = 0; lock_tables < 2; lock_tables++) {
    std::string path = fixture_temp_path("par_noreload.sql");
    dump_context *s = fixture_session(db, path);
    strcpy(s->config.user, user.c_str());
    strcpy(s->config.password, "pw");
    s->config.threads = 4;
    s->config.chunk_rows = 300;
    s->config.lock_nontransactional = lock_tables;
    ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
    EXPECT_EQ(s->connections, 1);
    EXPECT_EQ(unlocked(s), (std::vector<std::string>{"ar", "mem", "my", "uses_sq"}));
    // The result says why: this server keeps no binary log either.
    const std::string note = s->connections_note;
    EXPECT_EQ(note.rfind(lock_tables ? "the server refused the lock for the tables without "
                                       "transactions ("
                                     : "one snapshot could not be shared: the server keeps no "
                                       "binary log to compare the connections' snapshots by and "
                                       "refused the lock that starts them together (",
                         0),
              0u)
        << note;
    EXPECT_NE(note.find("RELOAD"), std::string::npos) << note;
    free_and_restore(s, path, db, restored);
  }
  real_server_sql("DROP USER '" + user + "'@'%'");
  fixture_drop_db(db);
  fixture_drop_db(restored);
}

// Tables several times larger than all the rendering buffers together: the text held at once
// stays within the connections' share, and the file is whole.
TEST(ParallelDump, TextHeldStaysBoundedForTablesLargerThanTheBound) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("par_large");
  const std::string restored = fixture_db("par_large_r");
  fixture_create_db(db,
                    "CREATE TABLE wide (id INT PRIMARY KEY, t TEXT);"
                    "INSERT INTO wide SELECT seq, REPEAT(CHAR(65 + seq % 26), 1000)"
                    " FROM seq_1_to_60000;"
                    "CREATE TABLE wide2 (id INT PRIMARY KEY, t TEXT);"
                    "INSERT INTO wide2 SELECT id, t FROM wide WHERE id <= 15000;"
                    "CREATE TABLE huge_rows (id INT PRIMARY KEY, t LONGTEXT);"
                    "INSERT INTO huge_rows SELECT seq, REPEAT('h', 300000) FROM seq_1_to_20;"
                    "ANALYZE TABLE wide, wide2, huge_rows;");
  std::string path = fixture_temp_path("par_large.sql");
  dump_context *s = fixture_session(db, path);
  s->config.threads = 2;
  s->config.chunk_rows = 2000;
  ASSERT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  // Per connection its buffers, each at most twice the text it holds: what was there when a
  // statement began (under DUMP_HANDOFF_SIZE) and the statement, closed after the row that
  // brings it to DUMP_INSERT_TEXT_LIMIT.
  const int64_t per_buffer =
      2 * static_cast<int64_t>(DUMP_HANDOFF_SIZE + DUMP_INSERT_TEXT_LIMIT + 300000);
  const int64_t bound = 2 * ORDERED_BUFFERS_PER_CONN * per_buffer;
  EXPECT_GT(s->bytes_written, bound);
  EXPECT_LE(s->buffered_peak, bound);
  printf("held at most %lld bytes of %lld\n", static_cast<long long>(s->buffered_peak),
         static_cast<long long>(s->bytes_written));
  EXPECT_GT(s->buffered_peak, 0);
  free_and_restore(s, path, db, restored);
  fixture_drop_db(db);
  fixture_drop_db(restored);
}

// A cancel, and a connection lost in the middle, each end every connection: the worker returns
// with its threads joined and the outcome of the one that stopped it.
struct stopper {
  dump_context *s;
  std::atomic<int> calls{0};
  bool cancel;
  static void hook(void *arg, my_conn *conn, const char *) {
    stopper *st = static_cast<stopper *>(arg);
    if (st->calls.fetch_add(1) != 5) return;
    if (st->cancel)
      session_request_cancel(st->s);
    else
      shutdown(conn->sock, SHUT_RDWR);  // this connection is lost
  }
};

TEST(ParallelDump, CancelOrOneLostConnectionStopsThemAll) {
  REQUIRE_REAL_SERVER();
  // Small rows in many short ranges, and rows of 5000 bytes in ranges of several MiB, where
  // the stop finds reading connections in the middle of passing a buffer on.
  struct {
    const char *db, *value;
    int rows, chunk_rows, threads, calls_before;
  } cases[] = {
      {"par_stop", "REPEAT('v', 500)", 40000, 500, 8, 0},
      {"par_stop_big", "REPEAT('v', 5000)", 8000, 1000, 4, 2},
  };
  for (const auto &c : cases) {
    const std::string db = fixture_db(c.db);
    fixture_create_db(db, std::string("CREATE TABLE t (id INT PRIMARY KEY, v TEXT);"
                                      "INSERT INTO t SELECT seq, ") +
                              c.value + " FROM seq_1_to_" + std::to_string(c.rows) +
                              "; ANALYZE TABLE t;");
    for (bool cancel : {true, false}) {
      SCOPED_TRACE(std::string(c.db) + (cancel ? ": cancel" : ": lost connection"));
      std::string path = fixture_temp_path("par_stop.sql");
      dump_context *s = fixture_session(db, path);
      s->config.threads = c.threads;
      s->config.chunk_rows = c.chunk_rows;
      stopper st;
      st.s = s;
      st.cancel = cancel;
      st.calls = c.calls_before;
      s->before_rows = stopper::hook;
      s->before_rows_arg = &st;
      int32_t state = fixture_run(s);
      if (cancel) {
        EXPECT_EQ(state, DUMP_CANCELLED) << s->error;
      } else {
        EXPECT_EQ(state, DUMP_FAILED);
        EXPECT_NE(s->error[0], 0);
      }
      EXPECT_LT(s->rows_written, c.rows);
      fixture_session_free(s);
      std::remove(path.c_str());
    }
    fixture_drop_db(db);
  }
}

// A cancel while the coordinator waits for the lock (another session holds a backup stage)
// ends the dump as cancelled; it does not wait for the lock.
TEST(ParallelDump, CancelWhileWaitingForTheLock) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("par_lockwait");
  // Four tables: four pieces of work for the four connections.
  fixture_create_db(
      db,
      "CREATE TABLE t (id INT PRIMARY KEY); INSERT INTO t VALUES (1);"
      "CREATE TABLE t2 (id INT); CREATE TABLE t3 (id INT); CREATE TABLE t4 (id INT);");
  probe holder(srv->host, srv->port);
  ASSERT_TRUE(holder.ok);
  ASSERT_EQ(holder.run("BACKUP STAGE START"), 0);
  std::string path = fixture_temp_path("par_lockwait.sql");
  dump_context *s = fixture_session(db, path);
  s->config.threads = 4;
  int32_t state = -1;
  std::thread dump([&] { state = fixture_run(s); });
  // Until the coordinator's own BACKUP STAGE START waits behind the holder's (dumps of other
  // tests running at the same time may wait there too: only this database's counts).
  const std::string waiting =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'BACKUP STAGE START'"
      " AND DB = '" +
      db + "'";
  for (int i = 0; i < 3000 && real_server_sql(waiting) != "1\n"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(real_server_sql(waiting), "1\n");
  session_request_cancel(s);
  dump.join();
  EXPECT_EQ(state, DUMP_CANCELLED) << s->error;
  EXPECT_EQ(holder.run("BACKUP STAGE END"), 0);
  fixture_session_free(s);
  std::remove(path.c_str());
  fixture_drop_db(db);
}

}  // namespace
