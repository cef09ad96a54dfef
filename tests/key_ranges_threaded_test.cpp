// Tables cut into key ranges whatever their storage key, against the real server: composite
// keys whose first column repeats, CHAR(36) keys of mixed case under a case-insensitive
// collation, text that the collation holds equal though its bytes differ, a unique key of NOT
// NULL columns in place of a primary key, temporal, decimal and binary key columns. Several
// connections write the rows one connection writes, in its order, and the file restores to the
// source; the tables read whole are listed with their reasons, and a dump opens no more
// connections than it has pieces of work.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/mysqldump.h"
#include "dump/dump_context.h"
#include "dump/dump_worker.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/real_server.h"

namespace {

// 3,000 rows each (more than the pieces of 100 rows the tests ask for), and the tables read
// whole, one for each reason.
const char kKeys[] =
    // A composite key whose first column takes three values.
    "CREATE TABLE comp (grp INT, seq BIGINT, v VARCHAR(40), PRIMARY KEY (grp, seq));"
    "INSERT INTO comp SELECT seq % 3, seq, CONCAT('v', seq, '''') FROM seq_1_to_3000;"
    // CHAR(36) keys in both cases: under the collation 'ABC' and 'abd' do not sort as bytes.
    "CREATE TABLE uid (id CHAR(36) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PRIMARY KEY,"
    " n INT);"
    "INSERT INTO uid SELECT IF(seq % 2, UPPER(u), u), seq FROM (SELECT seq, CONCAT_WS('-',"
    " SUBSTR(MD5(seq), 1, 8), SUBSTR(MD5(seq), 9, 4), SUBSTR(MD5(seq), 13, 4),"
    " SUBSTR(MD5(seq), 17, 4), SUBSTR(MD5(seq), 21, 12)) AS u FROM seq_1_to_3000) AS x;"
    // Names the collation holds equal ('a', 'A ', 'á', 'Ä'), so the key orders them by n.
    "CREATE TABLE names (name VARCHAR(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci,"
    " n INT, PRIMARY KEY (name, n));"
    "INSERT INTO names SELECT ELT(1 + seq % 7, 'a', 'A ', _utf8mb4 X'C3A1', _utf8mb4 X'C384',"
    " 'b', 'B  ', ''), seq FROM seq_1_to_3000;"
    // No primary key: InnoDB keeps the rows in the first unique key of NOT NULL columns, here
    // binary codes with zero bytes, quotes and backslashes among them.
    "CREATE TABLE uniq (maybe INT NULL, code VARBINARY(16) NOT NULL, v INT, UNIQUE KEY m (maybe),"
    " UNIQUE KEY c (code));"
    "INSERT INTO uniq SELECT IF(seq % 5, seq, NULL), UNHEX(MD5(seq)), seq FROM seq_1_to_3000;"
    // Temporal and decimal key columns (a TIMESTAMP read in the session's UTC whatever the
    // server's zone).
    "CREATE TABLE stamps (d DATE, at DATETIME(6), amount DECIMAL(12,3), ts TIMESTAMP(3) NOT NULL"
    " DEFAULT CURRENT_TIMESTAMP(3), PRIMARY KEY (d, ts, at, amount));"
    "INSERT INTO stamps SELECT '2020-01-01' + INTERVAL seq % 4 DAY,"
    " '2020-01-01' + INTERVAL (seq % 500) MINUTE + INTERVAL seq MICROSECOND, seq / 7 - 100,"
    " '2001-02-03 04:05:06.789' + INTERVAL seq % 2 SECOND FROM seq_1_to_3000;"
    // Read whole.
    "CREATE TABLE few (a INT, b INT, PRIMARY KEY (a, b)); INSERT INTO few VALUES (1, 1), (1, 2);"
    "CREATE TABLE heap (a INT, b CHAR(8), PRIMARY KEY (a, b)) ENGINE=Aria;"
    "INSERT INTO heap SELECT seq % 9, seq FROM seq_1_to_3000;"
    "CREATE TABLE covered (a INT, b INT, c INT, PRIMARY KEY (a, b), KEY (c));"
    "INSERT INTO covered SELECT seq % 9, seq, 5000 - seq FROM seq_1_to_3000;"
    "CREATE TABLE parts (a INT, b CHAR(8), PRIMARY KEY (a, b)) PARTITION BY HASH (a)"
    " PARTITIONS 3;"
    "INSERT INTO parts SELECT seq, seq FROM seq_1_to_3000;"
    "CREATE TABLE floaty (f DOUBLE PRIMARY KEY, v INT);"
    "INSERT INTO floaty SELECT seq / 3, seq FROM seq_1_to_3000;"
    "CREATE TABLE nokey (a INT, v VARCHAR(8)); INSERT INTO nokey SELECT seq, seq FROM "
    "seq_1_to_3000;"
    "CREATE TABLE prefixed (t VARCHAR(100), v INT, PRIMARY KEY (t(12)), UNIQUE KEY (v));"
    "INSERT INTO prefixed SELECT LPAD(seq, 12, '0'), seq FROM seq_1_to_3000;"
    "CREATE TABLE downward (a INT, b CHAR(4), PRIMARY KEY (a DESC, b));"
    "INSERT INTO downward SELECT seq, 'x' FROM seq_1_to_3000;"
    "CREATE TABLE hist (a INT, b CHAR(4), PRIMARY KEY (a, b)) WITH SYSTEM VERSIONING;"
    "INSERT INTO hist SELECT seq, 'h' FROM seq_1_to_3000;"
    "CREATE VIEW vw AS SELECT grp, seq FROM comp WHERE seq < 10;"
    "ANALYZE TABLE comp, uid, names, uniq, stamps, few, heap, covered, parts, floaty, nokey,"
    " prefixed, downward, hist;";

const std::vector<std::string> kSplit = {"comp", "names", "stamps", "uid", "uniq"};
const std::map<std::string, std::string> kWhole = {
    {"few", "few rows"},
    {"heap", "engine keeps no key order"},
    {"covered", "read through a secondary index"},
    {"parts", "partitioned"},
    {"floaty", "key column type"},
    {"nokey", "no primary or not-null unique key"},
    {"prefixed", "key on a column prefix"},
    {"downward", "descending key"},
    {"hist", "system-versioned"},
};

// The rows of a dump file in file order, one a line, without the statements around them:
// what a dump on one connection and one on several must share whatever their INSERT
// statements' lengths.
std::vector<std::string> rows_of(const std::string &text) {
  std::vector<std::string> rows;
  std::string table;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("INSERT INTO ", 0) == 0) {
      table = line.substr(12, line.find(' ', 12) - 12);
      continue;
    }
    if (line.empty() || line[0] != '(') continue;
    if (line.back() == ',' || line.back() == ';') line.pop_back();
    rows.push_back(table + " " + line);
  }
  return rows;
}

std::vector<std::string> names_of(const sql_text &names, int32_t count, int32_t stride) {
  std::vector<std::string> out;
  const char *p = names.p;
  for (int32_t i = 0; i < count * stride; i++, p += strlen(p) + 1) out.emplace_back(p);
  return out;
}

struct dumped {
  std::string text;
  int32_t connections;
  std::vector<std::string> split;
  std::map<std::string, std::string> whole;
  std::string note;
};

dumped dump_with(const real_server *server, const std::string &db, int threads, int chunk_rows) {
  std::string path = fixture_temp_path("key_ranges.sql");
  dump_context *s = fixture_session(db, path);
  strcpy(s->config.host, server->host.c_str());
  s->config.port = server->port;
  s->config.threads = threads;
  s->config.chunk_rows = chunk_rows;
  s->config.rows_per_insert = 37;
  dumped d;
  EXPECT_EQ(fixture_run(s), DUMP_DONE) << s->error;
  d.text = fixture_read_file(path);
  d.connections = s->connections;
  d.split = names_of(s->split_names, s->split_count, 1);
  std::vector<std::string> whole = names_of(s->whole_names, s->whole_count, 2);
  for (size_t i = 0; i + 1 < whole.size(); i += 2) d.whole[whole[i]] = whole[i + 1];
  d.note = s->connections_note;
  fixture_session_free(s);
  std::remove(path.c_str());
  return d;
}

// Every kind of storage key, dumped with one connection and with several (more connections
// than some tables have pieces, too): the same rows in the same order, the tables read in
// ranges and whole as their keys allow, and a file that restores to the source.
TEST(KeyRanges, EveryStorageKeyIsReadInRangesInTheOrderOfOneConnection) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("kr_keys");
  const std::string restored = fixture_db("kr_keys_r");
  // The second server, where there is one: another time zone, ANSI_QUOTES, a strict mode.
  std::vector<const real_server *> servers = {srv};
  if (real_server_second()) servers.push_back(real_server_second());
  for (const real_server *t : servers) {
    SCOPED_TRACE(t == srv ? "first server" : "second server");
    const real_server *before = real_server_select(t);
    fixture_create_db(db, kKeys);
    const dumped one = dump_with(t, db, 1, 100);
    const std::vector<std::string> rows = rows_of(one.text);
    ASSERT_EQ(rows.size(), 14u * 3000 - 2998) << "every table's rows, few's two";
    EXPECT_TRUE(one.split.empty());
    EXPECT_TRUE(one.whole.empty());
    for (int threads : {16, 4}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const dumped many = dump_with(t, db, threads, 100);
      EXPECT_EQ(many.connections, threads);
      EXPECT_EQ(many.note, "");
      std::vector<std::string> split = many.split;
      std::sort(split.begin(), split.end());
      EXPECT_EQ(split, kSplit);
      EXPECT_EQ(many.whole, kWhole);
      // The ranges really cut the tables: each range begins an INSERT of its own.
      size_t inserts = 0;
      for (size_t at = 0; (at = many.text.find("INSERT INTO `uid`", at)) != std::string::npos; at++)
        inserts++;
      EXPECT_GE(inserts, 30u);
      EXPECT_TRUE(rows_of(many.text) == rows) << "the rows differ from one connection's";
      if (threads == 4) {
        std::string path = fixture_temp_path("key_ranges_restore.sql");
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(many.text.data(), 1, many.text.size(), f);
        fclose(f);
        // Restored on the first server and compared with the source where it is.
        // The history table restores with new row start times (no history is dumped): the
        // rest is compared.
        real_server_sql("DROP TABLE hist", db);
        real_server_select(before);
        ASSERT_EQ(fixture_restore(path, restored), 0);
        real_server_sql("DROP TABLE hist", restored);
        EXPECT_EQ(fixture_compare(restored, db, t == srv ? nullptr : t), "");
        fixture_drop_db(restored);
        real_server_select(t);
        std::remove(path.c_str());
      }
    }
    fixture_drop_db(db);
    real_server_select(before);
  }
}

// A small database opens no more connections than it has pieces of work, and says so; the
// result reply carries the note and both lists.
TEST(KeyRanges, NoMoreConnectionsThanPiecesOfWork) {
  REQUIRE_REAL_SERVER();
  const std::string db = fixture_db("kr_small");
  fixture_create_db(db,
                    "CREATE TABLE a (id INT PRIMARY KEY); INSERT INTO a VALUES (1), (2);"
                    "CREATE TABLE b (id INT); CREATE VIEW v AS SELECT id FROM a;");
  const dumped three = dump_with(srv, db, 16, 100);
  EXPECT_EQ(three.connections, 3);
  EXPECT_EQ(three.note,
            "only 3 pieces of work: 3 tables or views, none large enough to read in "
            "ranges");
  EXPECT_EQ(three.whole,
            (std::map<std::string, std::string>{{"a", "few rows"}, {"b", "few rows"}}));
  fixture_drop_db(db);
  fixture_create_db(db,
                    "CREATE TABLE only_one (id INT PRIMARY KEY); INSERT INTO only_one VALUES (7);");
  const dumped one = dump_with(srv, db, 8, 100);
  EXPECT_EQ(one.connections, 1);
  EXPECT_EQ(one.note, "only 1 piece of work: 1 table or view, none large enough to read in ranges");

  // Through the interface: the reply's keys.
  const real_server *server = real_server_get();
  std::string path = fixture_temp_path("key_ranges_api.sql");
  std::string doc = "{\"host\":\"" + server->host + "\",\"port\":" + std::to_string(server->port) +
                    ",\"user\":\"" + server->user + "\",\"password\":\"" + server->password +
                    "\",\"database\":\"" + db + "\",\"out_path\":\"" + path + "\",\"threads\":4}";
  int32_t id = mdump_start(doc.c_str());
  ASSERT_GE(id, 0) << mdump_last_error();
  while (mdump_status(id) == MDUMP_STARTING || mdump_status(id) == MDUMP_RUNNING) usleep(2000);
  std::string reply = mdump_result(id);
  mdump_free(id);
  EXPECT_NE(reply.find("\"connections\":1,"), std::string::npos) << reply;
  EXPECT_NE(reply.find(",\"connections_reason\":\"only 1 piece of work: 1 table or view, none "
                       "large enough to read in ranges\",\"split_tables\":[],\"whole_tables\":[]}"),
            std::string::npos)
      << reply;
  std::remove(path.c_str());
  fixture_drop_db(db);
}

}  // namespace
