// The synchronous calls against the real server: exact replies, the last-error text, the
// hexadecimal database literal, the listed table kinds and the nearly full reply buffer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "api/json_reply.h"
#include "api/mysqldump.h"
#include "client/mysql_client.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"

namespace {

// A document for the privileged account, with extra members appended.
std::string doc(const real_server *srv, const std::string &extra = "",
                const std::string &password = "") {
  std::string d = "{\"host\":\"" + json_body(srv->host) +
                  "\",\"port\":" + std::to_string(srv->port) + ",\"user\":\"" +
                  json_body(srv->user) + "\",\"password\":\"" +
                  (password.empty() ? json_body(srv->password) : password) + "\"";
  if (!extra.empty()) d += "," + extra;
  return d + "}";
}

// SQL identifier quoting with backticks.
std::string ident(const std::string &s) {
  std::string o = "`";
  for (char c : s) o += c == '`' ? std::string("``") : std::string(1, c);
  return o + "`";
}

// 0 when python3's json module accepts the text.
int json_valid(const std::string &text) {
  char path[] = "/tmp/mdump-json-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  FILE *f = fdopen(fd, "w");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  std::string cmd = std::string("python3 -c 'import json,sys; json.load(open(sys.argv[1],") +
                    "encoding=\"utf-8\",errors=\"surrogateescape\"))' " + path;
  int rc = system(cmd.c_str());
  remove(path);
  return rc;
}

std::vector<std::string> split_lines(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A database created for one test and dropped at its end.
struct fixture_db {
  std::string name;
  explicit fixture_db(const std::string &n, const std::string &setup = "") : name(n) {
    real_server_sql("DROP DATABASE IF EXISTS " + ident(name) + "; CREATE DATABASE " + ident(name) +
                    ";");
    if (!setup.empty()) real_server_sql(setup, name);
  }
  ~fixture_db() { real_server_sql("DROP DATABASE IF EXISTS " + ident(name) + ";"); }
};

// The ok reply the tables listing must give, built from the server's own view of the tables.
std::string expected_tables_reply(const std::string &db) {
  std::string out = real_server_sql(
      "SELECT TABLE_NAME, IFNULL(TABLE_ROWS,0), IFNULL(DATA_LENGTH,0) FROM "
      "information_schema.TABLES WHERE TABLE_SCHEMA=" +
      std::string("'") + db +
      "' AND TABLE_TYPE IN ('BASE TABLE','SYSTEM VERSIONED','SEQUENCE') ORDER BY TABLE_NAME;");
  std::string r = "{\"ok\":true,\"tables\":[";
  bool first = true;
  for (const std::string &line : split_lines(out)) {
    std::istringstream f(line);
    std::string name, rows, bytes;
    std::getline(f, name, '\t');
    std::getline(f, rows, '\t');
    std::getline(f, bytes, '\t');
    r += (first ? "" : ",") + std::string("{\"name\":\"") + json_body(name) +
         "\",\"rows\":" + rows + ",\"data_bytes\":" + bytes + "}";
    first = false;
  }
  return r + "]}";
}

TEST(SyncCalls, VersionIsOneConstant) {
  const char *v = mdump_version();
  EXPECT_STREQ(v, "halvorne-mysqldump 1.0.0");
  EXPECT_EQ(v, mdump_version());
}

TEST(SyncCalls, TestConnectionReplies) {
  REQUIRE_REAL_SERVER();
  std::string version = real_server_sql("SELECT VERSION();");
  version.erase(version.find_last_not_of('\n') + 1);
  std::string reply = mdump_test_connection(doc(srv).c_str());
  // MariaDB announces itself in the greeting with a 5.5.5- prefix before VERSION().
  // The first server has no TLS: the default "preferred" logs in plain.
  EXPECT_EQ(reply,
            "{\"ok\":true,\"server_version\":\"5.5.5-" + version + "\",\"encrypted\":false}");

  std::string nopw =
      "{\"port\":" + std::to_string(srv->port) + ",\"user\":\"" + json_body(srv->nopw_user) + "\"}";
  EXPECT_EQ(std::string(mdump_test_connection(nopw.c_str())).rfind("{\"ok\":true,", 0), 0u);

  std::string denied =
      "Access denied for user '" + srv->user + "'@'127.0.0.1' (using password: YES)";
  EXPECT_EQ(std::string(mdump_test_connection(doc(srv, "", "wrong").c_str())),
            "{\"ok\":false,\"error\":\"" + json_body(denied) + "\"}");
  EXPECT_EQ(std::string(mdump_last_error()), denied);

  // A failure stays the last error across later successes.
  EXPECT_EQ(std::string(mdump_test_connection(doc(srv).c_str())).rfind("{\"ok\":true,", 0), 0u);
  EXPECT_EQ(std::string(mdump_list_databases(doc(srv).c_str())).rfind("{\"ok\":true,", 0), 0u);
  EXPECT_EQ(std::string(mdump_last_error()), denied);
}

// Documents refused before any connection is tried: the port names a closed port, so an
// attempt would reply with a connection error instead.
TEST(SyncCalls, RefusedDocumentsNeverConnect) {
  const struct {
    const char *doc;
    const char *error;
  } cases[] = {
      {nullptr, "invalid config json"},
      {"{\"user\":\"u\",\"port\":1", "invalid config json"},
      {"[]", "invalid config json"},
      {"{\"port\":1}", "user required"},
      {"{\"port\":1,\"user\":\"\"}", "user required"},
      {"{\"port\":1,\"user\":\"u\",\"database\":\""
       "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
       "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"
       "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd\"}",
       "value too long: database"},
      // A refused value is reported before a missing user.
      {"{\"port\":1,\"tables\":[\""
       "tttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt"
       "tttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt"
       "tttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttttt\"]}",
       "value too long: tables"},
  };
  const char *(*calls[])(const char *) = {mdump_test_connection, mdump_list_databases,
                                          mdump_list_tables};
  for (const auto &c : cases) {
    for (auto call : calls) {
      std::string want = std::string("{\"ok\":false,\"error\":\"") + c.error + "\"}";
      EXPECT_EQ(std::string(call(c.doc)), want) << (c.doc ? c.doc : "null");
      EXPECT_STREQ(mdump_last_error(), c.error);
    }
  }
}

// A server that accepts the connection but never greets must not hold the call for ever.
TEST(SyncCalls, SilentServerEndsAtTheConnectTimeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  std::string d =
      "{\"user\":\"u\",\"port\":" + std::to_string(ntohs(a.sin_port)) + ",\"connect_timeout\":1}";
  std::string reply = mdump_test_connection(d.c_str());
  close(fd);
  EXPECT_EQ(reply.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << reply;
  EXPECT_NE(std::string(mdump_last_error()), "");
  EXPECT_NE(reply.find(mdump_last_error()), std::string::npos);
}

TEST(SyncCalls, ConnectFailureCarriesTheClientText) {
  my_conn conn;
  ASSERT_EQ(my_connect(&conn, "127.0.0.1", 1, "u", "", nullptr), -1);
  std::string text = conn.err_msg;
  EXPECT_EQ(std::string(mdump_list_databases("{\"user\":\"u\",\"port\":1}")),
            "{\"ok\":false,\"error\":\"" + json_body(text) + "\"}");
  EXPECT_EQ(std::string(mdump_last_error()), text);
}

TEST(SyncCalls, ListDatabasesShowsFixtures) {
  REQUIRE_REAL_SERVER();
  fixture_db a("sync_ldb_alpha"), b("sync_ldb_beta");
  std::string reply = mdump_list_databases(doc(srv).c_str());
  EXPECT_EQ(reply.rfind("{\"ok\":true,\"databases\":[", 0), 0u) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 2), "]}");
  EXPECT_NE(reply.find("\"sync_ldb_alpha\""), std::string::npos);
  EXPECT_NE(reply.find(",\"sync_ldb_beta\""), std::string::npos);
  EXPECT_NE(reply.find("\"information_schema\""), std::string::npos);
  EXPECT_EQ(json_valid(reply), 0) << reply;
}

TEST(SyncCalls, ListTablesGivesKindsRowsAndBytes) {
  REQUIRE_REAL_SERVER();
  fixture_db db("sync_lt_kinds",
                "CREATE TABLE a_plain (i INT PRIMARY KEY, s VARCHAR(40)) ENGINE=Aria;"
                "INSERT INTO a_plain VALUES (1,'x'),(2,'yy'),(3,'zzz');"
                "CREATE TABLE b_inno (i INT) ENGINE=InnoDB; INSERT INTO b_inno VALUES (1),(2);"
                "CREATE SEQUENCE c_seq;"
                "CREATE TABLE d_versioned (i INT) WITH SYSTEM VERSIONING;"
                "CREATE VIEW e_view AS SELECT 1 AS one;"
                "CREATE TABLE `f_ctl\x01` (i INT);");
  std::string want = expected_tables_reply(db.name);
  // Sanity of the fixture itself: the view is not listed, the other five are.
  ASSERT_EQ(want.find("e_view"), std::string::npos);
  ASSERT_NE(want.find("\"name\":\"f_ctl\\u0001\""), std::string::npos);
  ASSERT_NE(want.find("{\"name\":\"a_plain\",\"rows\":3,"), std::string::npos);
  EXPECT_EQ(std::string(mdump_list_tables(doc(srv, "\"database\":\"sync_lt_kinds\"").c_str())),
            want);
}

TEST(SyncCalls, ListTablesOfMissingOrUnnamedDatabase) {
  REQUIRE_REAL_SERVER();
  EXPECT_EQ(std::string(mdump_list_tables(doc(srv, "\"database\":\"sync_lt_nosuch\"").c_str())),
            "{\"ok\":true,\"tables\":[]}");
  mdump_test_connection("{\"port\":1}");  // leaves "user required" as the last error
  EXPECT_EQ(std::string(mdump_list_tables(doc(srv).c_str())),
            "{\"ok\":false,\"error\":\"database required\"}");
  EXPECT_STREQ(mdump_last_error(), "user required");
}

// A quote and a backslash in the name must reach the server as the exact name; the second
// database is the name the escape would be mistaken for.
TEST(SyncCalls, ListTablesOfQuotedName) {
  REQUIRE_REAL_SERVER();
  const std::string name = "sync_lt_q'\\x";
  fixture_db db(name, "CREATE TABLE inside_q (i INT);");
  fixture_db other("sync_lt_q'x", "CREATE TABLE wrong_one (i INT);");
  std::string reply =
      mdump_list_tables(doc(srv, "\"database\":\"" + json_body(name) + "\"").c_str());
  EXPECT_EQ(reply, "{\"ok\":true,\"tables\":[{\"name\":\"inside_q\",\"rows\":0,\"data_bytes\":" +
                       split_lines(real_server_sql(
                           "SELECT DATA_LENGTH FROM information_schema.TABLES WHERE "
                           "TABLE_SCHEMA='sync_lt_q''\\\\x' AND TABLE_NAME='inside_q';"))[0] +
                       "}]}");
}

// Under NO_BACKSLASH_ESCAPES a backslash-escaped quote would end the literal and let the rest
// of the name rewrite the query. The mode is set for one account only, through init_connect
// (which does not run for privileged accounts), so other tests on the server are unaffected.
TEST(SyncCalls, ListTablesUnderNoBackslashEscapes) {
  REQUIRE_REAL_SERVER();
  const std::string name = "sync_nbe_a\\' OR 1=1 -- x";
  fixture_db db(name, "CREATE TABLE only_this (i INT);");
  fixture_db decoy("sync_nbe_decoy", "CREATE TABLE decoy (i INT);");
  real_server_sql(
      "DROP USER IF EXISTS sync_nbe_user; CREATE USER sync_nbe_user IDENTIFIED BY 'nbe-pw';"
      "GRANT SELECT ON *.* TO sync_nbe_user;"
      "SET GLOBAL init_connect='SET SESSION sql_mode=IF(SUBSTRING_INDEX(USER(),\\'@\\',1)="
      "\\'sync_nbe_user\\',CONCAT(@@sql_mode,\\',NO_BACKSLASH_ESCAPES\\'),@@sql_mode)';");
  struct restore {  // also when an assertion below ends the test early
    ~restore() {
      real_server_sql("SET GLOBAL init_connect=''; DROP USER IF EXISTS sync_nbe_user;");
    }
  } restore_on_exit;
  std::string base = "{\"port\":" + std::to_string(srv->port) +
                     ",\"user\":\"sync_nbe_user\",\"password\":\"nbe-pw\"";
  // The account really runs with the mode.
  my_conn conn;
  ASSERT_EQ(my_connect(&conn, srv->host.c_str(), srv->port, "sync_nbe_user", "nbe-pw", nullptr), 0)
      << conn.err_msg;
  ASSERT_EQ(my_query(&conn, "SELECT @@sql_mode LIKE '%NO_BACKSLASH_ESCAPES%'"), 1);
  my_meta meta = {};
  ASSERT_EQ(my_read_meta(&conn, &meta), 0);
  my_value cell[1];
  ASSERT_EQ(my_read_row(&conn, &meta, cell), 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cell[0].data), cell[0].len), "1");
  while (my_read_row(&conn, &meta, cell) == 1) {
  }
  my_meta_free(&meta);
  my_close(&conn);

  std::string reply =
      mdump_list_tables((base + ",\"database\":\"" + json_body(name) + "\"}").c_str());
  EXPECT_EQ(reply.find("decoy"), std::string::npos) << reply;
  EXPECT_EQ(reply.rfind("{\"ok\":true,\"tables\":[{\"name\":\"only_this\",", 0), 0u) << reply;
  EXPECT_EQ(reply.find("},{"), std::string::npos) << reply;
}

// Python's json.dumps writes every non-ASCII character as a backslash u escape.
TEST(SyncCalls, PasswordWrittenWithUnicodeEscapesLogsIn) {
  REQUIRE_REAL_SERVER();
  real_server_sql(
      "DROP USER IF EXISTS sync_uni_user;"
      "CREATE USER sync_uni_user IDENTIFIED BY 'p\xc3\xa4ss-\xe2\x82\xac-\xf0\x9f\x94\x91';");
  std::string d = "{\"port\":" + std::to_string(srv->port) +
                  ",\"user\":\"sync_uni_user\",\"password\":\"p\\u00e4ss-\\u20ac-\\ud83d\\udd11\"}";
  std::string reply = mdump_test_connection(d.c_str());
  real_server_sql("DROP USER sync_uni_user;");
  EXPECT_EQ(reply.rfind("{\"ok\":true,", 0), 0u) << reply;
}

// Names of 50 characters, most of them control characters that escape to six bytes, fill the
// 256 KiB reply: later elements are left out and the reply is still closed, valid JSON.
TEST(SyncCalls, ListTablesStopsAddingWhenTheReplyIsFull) {
  REQUIRE_REAL_SERVER();
  const int tables = 900;
  std::string setup;
  std::vector<std::string> names;
  for (int i = 0; i < tables; i++) {
    char head[8];
    snprintf(head, sizeof head, "t%04d", i);
    names.push_back(std::string(head) + std::string(45, '\x01'));
    setup += "CREATE TABLE " + ident(names.back()) + " (i INT) ENGINE=MyISAM;";
  }
  fixture_db db("sync_lt_full", setup);

  // Elements the rule admits: escaped name plus reply length plus 80 within 262,143, and the
  // whole element with the closing "]}" and NUL within 262,144.
  std::string want = "{\"ok\":true,\"tables\":[";
  int admitted = 0;
  for (const std::string &n : names) {
    std::string e = json_body(n);
    std::string elem =
        std::string(admitted ? "," : "") + "{\"name\":\"" + e + "\",\"rows\":0,\"data_bytes\":0}";
    if (e.size() + want.size() + 80 <= 262143 && want.size() + elem.size() + 3 <= 262144) {
      want += elem;
      admitted++;
    }
  }
  want += "]}";
  ASSERT_LT(admitted, tables);

  std::string reply = mdump_list_tables(doc(srv, "\"database\":\"sync_lt_full\"").c_str());
  EXPECT_EQ(reply.size(), want.size());
  EXPECT_TRUE(reply == want);  // (too long to print)
  EXPECT_EQ(reply.substr(reply.size() - 2), "]}");
  EXPECT_EQ(json_valid(reply), 0);
}

}  // namespace
