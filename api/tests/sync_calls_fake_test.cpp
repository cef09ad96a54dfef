// The synchronous calls against the scripted fake server: replies to results a real server
// does not send (long names, odd numbers, wide results, broken streams).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/json_reply.h"
#include "api/mysqldump.h"
#include "tests/support/fake_server.h"
#include "tests/support/json_text.h"

namespace {

using call_fn = const char *(*)(const char *);

// Plays login, then the query's answer from answer(), against one call; returns its reply.
// The script checks that exactly one query came and that it was the expected kind.
std::string run_call(call_fn call, const std::string &extra,
                     const std::function<void(fake_server &)> &answer, std::string *query = nullptr,
                     bool server_closes = false) {
  fake_server fs;
  fs.send(fake_greeting());
  fs.expect();
  fs.send(fake_ok());
  fs.expect();  // COM_QUERY
  answer(fs);
  fs.start();
  std::string doc = "{\"user\":\"u\",\"port\":" + std::to_string(fs.port()) + extra + "}";
  std::string reply = call(doc.c_str());
  fs.join();
  EXPECT_EQ(fs.script_error(), "");
  EXPECT_GE(fs.received().size(), 2u);
  if (fs.received().size() >= 2 && query) *query = fs.received(1);
  if (!server_closes) {
    EXPECT_TRUE(fs.client_closed());
  }
  return reply;
}

// A result set of the given column names and rows.
std::function<void(fake_server &)> result(const std::vector<std::string> &cols,
                                          const std::vector<std::vector<fake_cell>> &rows) {
  return [=](fake_server &fs) {
    fs.send(fake_lenenc(cols.size()));
    for (const std::string &c : cols) fs.send(fake_coldef(c));
    fs.send(fake_eof());
    for (const auto &r : rows) fs.send(fake_row(r));
    fs.send(fake_eof());
  };
}

const std::vector<std::string> kTableCols = {"TABLE_NAME", "IFNULL(TABLE_ROWS,0)",
                                             "IFNULL(DATA_LENGTH,0)"};

TEST(SyncCallsFake, ListTablesQueryUsesAHexLiteral) {
  std::string query;
  std::string reply =
      run_call(mdump_list_tables, ",\"database\":\"a'b\\\\c\"", result(kTableCols, {}), &query);
  EXPECT_EQ(reply, "{\"ok\":true,\"tables\":[]}");
  EXPECT_EQ(query,
            std::string(1, '\x03') +
                "SELECT TABLE_NAME, IFNULL(TABLE_ROWS,0), IFNULL(DATA_LENGTH,0) FROM "
                "information_schema.TABLES WHERE TABLE_SCHEMA=_utf8mb4 X'6127625C63' AND "
                "TABLE_TYPE IN ('BASE TABLE','SYSTEM VERSIONED','SEQUENCE') ORDER BY TABLE_NAME");
}

TEST(SyncCallsFake, ListTablesCellsToElements) {
  const std::string n300(300, 'n');
  const std::string d30(30, '9');
  std::string reply =
      run_call(mdump_list_tables, ",\"database\":\"d\"",
               result(kTableCols, {
                                      {"plain", "12", "16384"},
                                      {fake_cell::null(), "1", "1"},  // no name: passed over
                                      {n300, "1", "2"},
                                      {"ctl\x01\"q", "12abc", "-5"},
                                      {"nulls", fake_cell::null(), fake_cell::null()},
                                      {"long", d30, d30 + "9"},
                                      {"empty", "", " 7"},
                                  }));
  EXPECT_EQ(reply,
            "{\"ok\":true,\"tables\":["
            "{\"name\":\"plain\",\"rows\":12,\"data_bytes\":16384},"
            "{\"name\":\"" +
                std::string(255, 'n') +
                "\",\"rows\":1,\"data_bytes\":2},"
                "{\"name\":\"ctl\\u0001\\\"q\",\"rows\":0,\"data_bytes\":0},"
                "{\"name\":\"nulls\",\"rows\":0,\"data_bytes\":0},"
                "{\"name\":\"long\",\"rows\":" +
                d30 +
                ",\"data_bytes\":0},"
                "{\"name\":\"empty\",\"rows\":0,\"data_bytes\":0}]}");
}

TEST(SyncCallsFake, ResultWidthsAreHandled) {
  // Fewer columns than asked for: the missing ones count as NULL.
  EXPECT_EQ(run_call(mdump_list_tables, ",\"database\":\"d\"", result({"TABLE_NAME"}, {{"only"}})),
            "{\"ok\":true,\"tables\":[{\"name\":\"only\",\"rows\":0,\"data_bytes\":0}]}");
  // More columns than the row cells: refused before a row is read.
  std::vector<std::string> nine(9, "c");
  std::vector<fake_cell> row(9, fake_cell("x"));
  EXPECT_EQ(run_call(mdump_list_databases, "", result(nine, {row})),
            "{\"ok\":false,\"error\":\"unexpected result of 9 columns\"}");
  std::vector<std::string> eight(8, "c");
  std::vector<fake_cell> row8(8, fake_cell("x"));
  EXPECT_EQ(run_call(mdump_list_databases, "", result(eight, {row8})),
            "{\"ok\":true,\"databases\":[\"x\"]}");
}

TEST(SyncCallsFake, ListDatabasesCells) {
  EXPECT_EQ(run_call(mdump_list_databases, "",
                     result({"Database"},
                            {{"a"}, {fake_cell::null()}, {std::string(300, 'b')}, {"tab\there"}})),
            "{\"ok\":true,\"databases\":[\"a\",\"" + std::string(255, 'b') + "\",\"tab\\there\"]}");
  // A statement that gives no result set lists nothing.
  EXPECT_EQ(run_call(mdump_list_databases, "", [](fake_server &fs) { fs.send(fake_ok()); }),
            "{\"ok\":true,\"databases\":[]}");
}

// Failures once the query was sent: the error reply with the connection's text, g_err kept.
TEST(SyncCallsFake, FailuresAfterTheQueryGiveTheErrorReply) {
  mdump_test_connection(nullptr);  // last error: "invalid config json"
  const char *what = "Query execution was interrupted";
  const std::string err_reply = std::string("{\"ok\":false,\"error\":\"") + what + "\"}";
  call_fn calls[] = {mdump_list_databases, mdump_list_tables};
  for (call_fn call : calls) {
    const std::string extra = call == mdump_list_tables ? ",\"database\":\"d\"" : "";
    // The query refused.
    EXPECT_EQ(
        run_call(call, extra, [&](fake_server &fs) { fs.send(fake_err(1317, "70100", what)); }),
        err_reply);
    // A row stream ended by an error: no partial list passes as complete.
    EXPECT_EQ(run_call(call, extra,
                       [&](fake_server &fs) {
                         fs.send(fake_lenenc(1));
                         fs.send(fake_coldef("c"));
                         fs.send(fake_eof());
                         fs.send(fake_row({"first"}));
                         fs.send(fake_err(1317, "70100", what));
                       }),
              err_reply);
    // The connection lost among the column descriptions, and among the rows.
    std::string lost_meta = run_call(
        call, extra,
        [](fake_server &fs) {
          fs.send(fake_lenenc(3));
          fs.send(fake_coldef("c"));
          fs.close_now();
        },
        nullptr, true);
    EXPECT_EQ(lost_meta.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << lost_meta;
    EXPECT_GT(lost_meta.size(), err_reply.size() - strlen(what)) << "empty error text";
    std::string lost_rows = run_call(
        call, extra,
        [](fake_server &fs) {
          fs.send(fake_lenenc(1));
          fs.send(fake_coldef("c"));
          fs.send(fake_eof());
          fs.send(fake_row({"first"}));
          fs.close_now();
        },
        nullptr, true);
    EXPECT_EQ(lost_rows.rfind("{\"ok\":false,\"error\":\"", 0), 0u) << lost_rows;
    EXPECT_EQ(lost_rows.find("first"), std::string::npos) << lost_rows;
  }
  EXPECT_STREQ(mdump_last_error(), "invalid config json");
}

// Elements that no longer fit are left out, a later shorter one still goes in, and the reply
// is closed; the expected list follows the room rule computed here.
TEST(SyncCallsFake, ListDatabasesNearlyFullBuffer) {
  std::vector<std::vector<fake_cell>> rows;
  std::vector<std::string> names;
  for (int i = 0; i < 1100; i++) {
    std::string n = std::to_string(100000 + i) + std::string(249, 'x');
    names.push_back(n);
    rows.push_back({n});
  }
  names.push_back("short");
  rows.push_back({"short"});
  std::string want = "{\"ok\":true,\"databases\":[";
  int listed = 0;
  for (const std::string &n : names) {
    if (n.size() + want.size() + 8 > 262143) continue;
    want += (listed++ ? ",\"" : "\"") + n + "\"";
  }
  want += "]}";
  ASSERT_LT(listed, 1101);
  ASSERT_NE(want.find("\"short\"]}"), std::string::npos);
  std::string reply = run_call(mdump_list_databases, "", result({"Database"}, rows));
  EXPECT_EQ(reply.size(), want.size());
  EXPECT_TRUE(reply == want);
  EXPECT_LT(reply.size(), 262144u);
}

TEST(SyncCallsFake, ServerVersionIsEscapedIntoItsRoom) {
  fake_server fs;
  fake_greeting_opts g;
  g.version = "8.0 \"q\" \x01";
  fs.send(fake_greeting(g));
  fs.expect();
  fs.send(fake_ok());
  fs.start();
  std::string doc = "{\"user\":\"u\",\"port\":" + std::to_string(fs.port()) + "}";
  std::string reply = mdump_test_connection(doc.c_str());
  fs.join();
  EXPECT_EQ(reply,
            "{\"ok\":true,\"server_version\":\"8.0 \\\"q\\\" \\u0001\",\"encrypted\":false}");
  EXPECT_TRUE(fs.client_closed());
}

}  // namespace

namespace {

// A "server_public_key" in the document reaches the login: the password is encrypted with
// it and no key is asked of the server.
TEST(SyncCallsFake, ServerPublicKeyFromTheDocumentIsUsed) {
  const fake_rsa_key &key = fake_rsa_key_get(2048);
  fake_greeting_opts go;
  go.plugin = "caching_sha2_password";
  fake_server fs;
  fs.send(fake_greeting(go));
  fs.expect();
  fs.send("\x01\x04");  // full authentication
  fs.expect();
  fs.send(fake_ok());
  fs.start();
  std::string doc =
      "{\"user\":\"u\",\"password\":\"k\\u00e9y\",\"port\":" + std::to_string(fs.port()) +
      ",\"server_public_key\":\"" + json_body(key.public_pem) + "\"}";
  std::string reply = mdump_test_connection(doc.c_str());
  fs.join();
  EXPECT_EQ(reply.rfind("{\"ok\":true,", 0), 0u) << reply;
  ASSERT_GE(fs.received().size(), 2u);
  std::string plain;
  ASSERT_TRUE(key.decrypt(fs.received(1), &plain));
  EXPECT_EQ(fake_unmask(plain, fake_default_salt()), std::string("k\xc3\xa9y") + '\0');
}

// "allow_public_key_retrieval": false, and no key in the document: a full authentication is
// refused, and the server is never asked for a key to encrypt the password with.
TEST(SyncCallsFake, NoPublicKeyRetrievalRefusesAFullAuthenticationWithoutAKey) {
  fake_server fs;
  fake_script_full_auth(fs);
  fs.start();
  std::string doc = "{\"user\":\"u\",\"password\":\"pw\",\"port\":" + std::to_string(fs.port()) +
                    ",\"allow_public_key_retrieval\":false}";
  EXPECT_EQ(std::string(mdump_test_connection(doc.c_str())),
            "{\"ok\":false,\"error\":\"server public key required\"}");
  fs.join();
  EXPECT_EQ(fs.received().size(), 1u);  // the handshake response alone
}

// After the login the listing's whole exchange is bounded by connect_timeout too: a server
// that goes silent, or keeps sending rows (no gap as long as the bound), ends the call.
TEST(SyncCallsFake, ListingsEndWithinConnectTimeout) {
  const std::string timed_out = "{\"ok\":false,\"error\":\"read timeout\"}";
  auto silent = [](fake_server &fs) { fs.stall(3000); };
  auto endless = [](fake_server &fs) {
    fs.send(fake_lenenc(3));
    fs.send(fake_coldef("TABLE_NAME"));
    fs.send(fake_coldef("r"));
    fs.send(fake_coldef("d"));
    fs.send(fake_eof());
    for (int i = 0; i < 30; ++i) {
      fs.send(fake_row({std::string("t").append(std::to_string(i)), "1", "1"}));
      fs.stall(100);
    }
    fs.send(fake_eof());
  };
  const std::string one_second = ",\"connect_timeout\":1";
  EXPECT_EQ(run_call(mdump_list_databases, one_second, silent), timed_out);
  EXPECT_EQ(run_call(mdump_list_tables, one_second + ",\"database\":\"d\"", silent), timed_out);
  EXPECT_EQ(run_call(mdump_list_tables, one_second + ",\"database\":\"d\"", endless), timed_out);
}

}  // namespace
