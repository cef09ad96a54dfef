// Hostile input to the exported interface: null pointers, invalid and enormous documents,
// deep nesting, names built to break out of their quoting, and a password that must never
// appear in anything the library hands back or writes.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/mysqldump.h"
#include "api/sessions.h"
#include "client/mysql_client.h"
#include "tests/support/dump_fixture.h"
#include "tests/support/fake_server.h"
#include "tests/support/json_text.h"
#include "tests/support/real_server.h"
#include "tests/support/session_wait.h"

namespace {

// The library's reply escaping, computed independently: short forms for the backslash, the
// double quote, CR, tab and LF, \u00XX for the other control bytes.
std::string reply_str(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

const std::string kInvalid = "{\"ok\":false,\"error\":\"invalid config json\"}";

std::string server_config(const real_server *srv, const std::string &extra) {
  return "{\"host\":" + json_quoted(srv->host) + ",\"port\":" + std::to_string(srv->port) +
         ",\"user\":" + json_quoted(srv->user) + ",\"password\":" + json_quoted(srv->password) +
         extra + "}";
}

}  // namespace

// Every exported dump call given a null document or a bad id answers with its error reply.
TEST(Hostile, NullDocumentsAndBadIds) {
  EXPECT_STREQ("halvorne-mysqldump 1.0.0", mdump_version());
  EXPECT_EQ(kInvalid, mdump_test_connection(nullptr));
  EXPECT_EQ(kInvalid, mdump_list_databases(nullptr));
  EXPECT_EQ(kInvalid, mdump_list_tables(nullptr));
  EXPECT_EQ(-1, mdump_start(nullptr));
  EXPECT_STREQ("invalid config json", mdump_last_error());
  for (int32_t id : {-1, 4, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(-1, mdump_status(id));
    EXPECT_NE(nullptr, mdump_progress(id));
    EXPECT_NE(nullptr, mdump_result(id));
    mdump_cancel(id);
    mdump_free(id);
  }
}

namespace {

struct null_case {
  const char *name;
  void (*call)();
};

// A closed port: nothing answers, so a call that gets as far as connecting fails there.
int closed_port() {
  static int port = [] {
    fake_server fs;  // takes an ephemeral port and gives it back when destroyed
    return fs.port();
  }();
  return port;
}

// Each call runs in a child process so that one crash does not hide the others.
void expect_no_crash(const null_case *cases, size_t n) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EXIT(
        {
          cases[i].call();
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

// The wire client's calls with null texts or arrays fail instead of crashing.
TEST(Hostile, ClientCallsWithNullPointers) {
  const null_case cases[] = {
      {"my_connect null host",
       [] {
         my_conn c;
         if (my_connect(&c, nullptr, closed_port(), "u", "p", nullptr) != -1) _exit(2);
       }},
      {"my_read_meta null metadata",
       [] {
         my_conn c;
         memset(&c, 0, sizeof c);
         c.sock = -1;
         if (my_read_meta(&c, nullptr) != -1) _exit(2);
       }},
      {"my_read_row null arrays",
       [] {
         my_conn c;
         memset(&c, 0, sizeof c);
         c.sock = -1;
         if (my_read_row(&c, nullptr, nullptr) != -1) _exit(2);
       }},
  };
  expect_no_crash(cases, sizeof cases / sizeof cases[0]);
}

// Null records and texts, as an FFI host may pass them, fail or do nothing instead of crashing.
TEST(Hostile, ClientCallsWithNullRecordsAndTexts) {
  const null_case cases[] = {
      {"my_connect null user",
       [] {
         fake_server fs;
         fs.send(fake_greeting());
         fs.expect();
         fs.send(fake_ok());
         fs.start();
         my_conn c;
         int rc = my_connect(&c, "127.0.0.1", fs.port(), nullptr, nullptr, nullptr);
         my_close(&c);
         fs.join();
         if (rc != 0) _exit(2);  // logged in under the empty name
       }},
      {"my_connect null record",
       [] {
         if (my_connect(nullptr, "127.0.0.1", closed_port(), "u", "p", "d") != -1) _exit(2);
       }},
      {"my_query null statement",
       [] {
         my_conn c;
         memset(&c, 0, sizeof c);
         c.sock = -1;
         if (my_query(&c, nullptr) != -1) _exit(2);
       }},
      {"my_query null record",
       [] {
         if (my_query(nullptr, "SELECT 1") != -1) _exit(2);
       }},
      {"my_meta_free null", [] { my_meta_free(nullptr); }},
      {"my_close null", [] { my_close(nullptr); }},
  };
  expect_no_crash(cases, sizeof cases / sizeof cases[0]);
}

// Documents that are not JSON objects, or not JSON at all, are refused by every call.
TEST(Hostile, InvalidDocuments) {
  const std::string docs[] = {
      "",
      "{",
      "[]",
      "\"user\"",
      "{\"user\":",
      "{\"user\":\"u",
      "}{",
      std::string("{\"user\":\"u\x01\""),
      "\xff\xfe\x00",
      std::string(2000, '['),
      "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"user\":\"u\"}",
  };
  for (const std::string &d : docs) {
    SCOPED_TRACE(d.substr(0, 40));
    EXPECT_EQ(kInvalid, mdump_test_connection(d.c_str()));
    EXPECT_EQ(kInvalid, mdump_list_databases(d.c_str()));
    EXPECT_EQ(kInvalid, mdump_list_tables(d.c_str()));
    EXPECT_EQ(-1, mdump_start(d.c_str()));
    EXPECT_STREQ("invalid config json", mdump_last_error());
  }
}

// Documents of 10 MB: a huge unknown value is passed over, a huge password is cut (and the
// login then refused), a huge path is refused, ten million tokens are refused; deep nesting
// that stays within the token limit is walked without harm.
TEST(Hostile, EnormousAndDeepDocuments) {
  REQUIRE_REAL_SERVER();
  const std::string big(10 * 1000 * 1000, 'q');
  std::string reply =
      mdump_test_connection(server_config(srv, ",\"junk\":\"" + big + "\"").c_str());
  EXPECT_EQ(0u, reply.find("{\"ok\":true,\"server_version\":")) << reply.substr(0, 200);

  std::string doc = "{\"host\":" + json_quoted(srv->host) +
                    ",\"port\":" + std::to_string(srv->port) +
                    ",\"user\":" + json_quoted(srv->user) + ",\"password\":\"" + big + "\"}";
  reply = mdump_test_connection(doc.c_str());
  EXPECT_EQ(0u, reply.find("{\"ok\":false,\"error\":")) << reply.substr(0, 200);
  EXPECT_EQ(std::string::npos, reply.find("qqqq")) << reply.substr(0, 200);

  std::string start_doc =
      server_config(srv, ",\"database\":\"d\",\"out_path\":\"/tmp/" + big + "\"");
  EXPECT_EQ(-1, mdump_start(start_doc.c_str()));
  EXPECT_STREQ("value too long: out_path", mdump_last_error());

  std::string tokens = "{\"user\":\"u\",\"x\":[";
  tokens.reserve(10 * 1000 * 1000 + 100);
  while (tokens.size() < 10 * 1000 * 1000) tokens += "1,";
  tokens += "1]}";
  EXPECT_EQ(kInvalid, mdump_list_databases(tokens.c_str()));

  // 1500 nested arrays are 1500 tokens: valid, and the keys around them are read.
  std::string deep =
      server_config(srv, ",\"x\":" + std::string(1500, '[') + std::string(1500, ']') +
                             ",\"port\":" + std::to_string(srv->port));
  reply = mdump_list_databases(deep.c_str());
  EXPECT_EQ(0u, reply.find("{\"ok\":true,\"databases\":[")) << reply.substr(0, 200);
}

// Names full of backticks, quotes, backslashes and control characters, and a name built to
// end its quoting and drop another table, are dumped as names: the restored database equals
// the original, table y survives both the dump and the restore, and the listing reply holds
// every name escaped.
TEST(Hostile, NamesThatTryToBreakOutOfTheirQuoting) {
  REQUIRE_REAL_SERVER();
  const std::string db = "hostile_names`'\"\\\x01\n-- x";
  const std::string restored = "hostile_names_restored";
  const std::vector<std::string> names = {
      "x`; DROP TABLE y; --",
      "x`; DROP TABLE y; -- z",
      "back``tick`",
      "quote'single''",
      "dq\"dq",
      "back\\slash\\",
      "ctl\x01\x02\x1b\x7f\tx\ry\nz",
      "pct%s%n%d",
      "semi;colon */ /*",
      "y",
  };
  std::string sql;
  for (const std::string &n : names) {
    sql += "CREATE TABLE " + sql_ident(n) + " (id INT PRIMARY KEY, name VARCHAR(64));\n";
    sql += "INSERT INTO " + sql_ident(n) + " VALUES (1, " + sql_string(n) + ");\n";
  }
  sql += "CREATE VIEW " + sql_ident("v`; DROP TABLE y; --") + " AS SELECT * FROM " +
         sql_ident("back``tick`") + ";\n";
  fixture_create_db(db, sql);

  std::string reply =
      mdump_list_tables(server_config(srv, ",\"database\":" + json_quoted(db)).c_str());
  EXPECT_EQ(0u, reply.find("{\"ok\":true,\"tables\":[")) << reply;
  for (const std::string &n : names)
    EXPECT_NE(std::string::npos, reply.find("\"name\":" + reply_str(n) + ",")) << reply_str(n);

  for (const char *drop : {"false", "true"}) {
    SCOPED_TRACE(std::string("include_drop ") + drop);
    std::string out = fixture_temp_path("hostile_names.sql");
    int32_t id = mdump_start(server_config(srv, ",\"database\":" + json_quoted(db) +
                                                    ",\"out_path\":" + json_quoted(out) +
                                                    ",\"include_drop\":" + drop)
                                 .c_str());
    ASSERT_GE(id, 0) << mdump_last_error();
    // Every progress reply names the current table escaped, whole: one of the names or none.
    std::vector<std::string> allowed = {"\"\""};
    for (const std::string &n : names) allowed.push_back(reply_str(n));
    allowed.push_back(reply_str("v`; DROP TABLE y; --"));
    while (!session_is_final(mdump_status(id))) {
      std::string p = mdump_progress(id);
      size_t at = p.find("\"table\":"), end = p.find(",\"tables_done\":");
      ASSERT_TRUE(at != std::string::npos && end != std::string::npos) << p;
      std::string value = p.substr(at + 8, end - at - 8);
      EXPECT_NE(allowed.end(), std::find(allowed.begin(), allowed.end(), value)) << p;
    }
    EXPECT_EQ(MDUMP_DONE, wait_final(id)) << mdump_result(id);
    mdump_free(id);
    EXPECT_EQ("1", real_server_sql("SELECT COUNT(*) FROM `y`", db).substr(0, 1));
    std::string client_out;
    ASSERT_EQ(0, fixture_restore(out, restored, "", &client_out)) << client_out;
    EXPECT_EQ("", fixture_compare(db, restored));
    EXPECT_EQ("y\n", real_server_sql("SELECT name FROM `y`", restored));
    unlink(out.c_str());
  }
  fixture_drop_db(restored);
  fixture_drop_db(db);
}

// The password never appears in a reply, an error text, a progress reply or the dump file, on
// success or failure; and a freed session keeps no copy of it.
TEST(Hostile, PasswordNeverShown) {
  REQUIRE_REAL_SERVER();
  const std::string pw = "Pw-7\"q\\z'9x";
  const std::string user = "hostile_pw_user";
  const std::string db = "hostile_pw";
  real_server_sql("DROP USER IF EXISTS '" + user + "'@'%';\nCREATE USER '" + user +
                  "'@'%' IDENTIFIED BY " + sql_string(pw) + ";\nGRANT ALL ON *.* TO '" + user +
                  "'@'%';");
  // The table holds text close to the password, never the password itself.
  fixture_create_db(db, "CREATE TABLE t (id INT, v VARCHAR(20)); INSERT INTO t VALUES (1,'Pw-7');");
  std::vector<std::string> seen;
  auto cfg = [&](const std::string &password, const std::string &extra) {
    return "{\"host\":" + json_quoted(srv->host) + ",\"port\":" + std::to_string(srv->port) +
           ",\"user\":" + json_quoted(user) + ",\"password\":" + json_quoted(password) + extra +
           "}";
  };
  const std::string wrong = pw + "-wrong";
  for (const std::string &p : {pw, wrong}) {
    seen.push_back(mdump_test_connection(cfg(p, "").c_str()));
    seen.push_back(mdump_last_error());
    seen.push_back(mdump_list_databases(cfg(p, "").c_str()));
    seen.push_back(mdump_list_tables(cfg(p, ",\"database\":\"" + db + "\"").c_str()));
    seen.push_back(mdump_list_tables(cfg(p, ",\"database\":\"no_such_db_hostile\"").c_str()));
    seen.push_back(mdump_last_error());
    for (const std::string &out :
         {fixture_temp_path("hostile_pw.sql"), std::string("/nonexistent-dir/hostile_pw.sql")}) {
      int32_t id = mdump_start(
          cfg(p, ",\"database\":\"" + db + "\",\"out_path\":" + json_quoted(out)).c_str());
      ASSERT_GE(id, 0) << mdump_last_error();
      while (!session_is_final(mdump_status(id))) seen.push_back(mdump_progress(id));
      seen.push_back(mdump_progress(id));
      seen.push_back(mdump_result(id));
      seen.push_back(mdump_last_error());
      mdump_free(id);
      EXPECT_EQ(nullptr, memmem(g_slots, sizeof g_slots, pw.data(), pw.size()));
      if (out[1] == 't') {
        seen.push_back(fixture_read_file(out));
        unlink(out.c_str());
      }
    }
  }
  EXPECT_EQ(0u, seen[0].find("{\"ok\":true")) << seen[0];  // the right password did log in
  // Neither the password nor its escaped form, nor its distinctive tail.
  const std::string forms[] = {pw, reply_str(pw), json_quoted(pw), "q\\z'9x", "7\\\"q"};
  for (const std::string &s : seen)
    for (const std::string &f : forms) EXPECT_EQ(std::string::npos, s.find(f)) << s.substr(0, 300);
  real_server_sql("DROP USER '" + user + "'@'%';");
  fixture_drop_db(db);
}
