// The configuration reader: a table of documents and the fields they must give.
// The test tokenizes texts of its own with a private copy of jsmn.
#define JSMN_STATIC
#include <jsmn.h>

// (after jsmn.h)
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/config.h"

namespace {

// A record holding exactly the documented defaults, built without the code under test.
std::unique_ptr<lib_config> defaults() {
  // Allocated on the heap because the record is large: it holds 512 table names beside several
  // text buffers of up to 4096 bytes.
  auto c = std::make_unique<lib_config>();
  // Whatever is not set below is expected to be zero or empty: include_drop, table_count,
  // tables_overflow, the compression format and level, atomic, refused and the texts other than
  // host.
  memset(c.get(), 0, sizeof *c);
  strcpy(c->host, "127.0.0.1");
  c->port = 3306;
  // These two flags start on while include_drop starts off, so a case proves that a flag was read
  // only when it moves the flag away from its own default.
  c->include_schema = 1;
  c->include_data = 1;
  c->rows_per_insert = 100;
  c->connect_timeout = 30;
  c->allow_public_key_retrieval = 1;
  // Holds even with no compression chosen, so a case that names zstd without compress_threads
  // still expects 2.
  c->output.threads = 2;
  return c;
}

// Compares field by field instead of with memcmp, because bytes after a text's terminator and
// unused table slots may differ between two equal records. The case name goes into the trace,
// since a failure reported here would otherwise not tell which document caused it.
void expect_same(const lib_config &want, const lib_config &got, const std::string &name) {
  SCOPED_TRACE(name);
  EXPECT_STREQ(want.host, got.host);
  EXPECT_EQ(want.port, got.port);
  EXPECT_STREQ(want.user, got.user);
  EXPECT_STREQ(want.password, got.password);
  EXPECT_STREQ(want.database, got.database);
  EXPECT_STREQ(want.out_path, got.out_path);
  // A differing count ends this function, as the loop below trusts the count for both records. The
  // caller still goes on with its next case.
  ASSERT_EQ(want.table_count, got.table_count);
  // Slots from table_count on are not looked at; they may hold anything.
  for (int i = 0; i < want.table_count; i++) EXPECT_STREQ(want.tables[i], got.tables[i]) << i;
  EXPECT_EQ(want.include_schema, got.include_schema);
  EXPECT_EQ(want.include_data, got.include_data);
  EXPECT_EQ(want.include_drop, got.include_drop);
  EXPECT_EQ(want.rows_per_insert, got.rows_per_insert);
  EXPECT_EQ(want.connect_timeout, got.connect_timeout);
  EXPECT_STREQ(want.server_public_key, got.server_public_key);
  EXPECT_EQ(want.allow_public_key_retrieval, got.allow_public_key_retrieval);
  EXPECT_EQ(want.output.compress, got.output.compress);
  EXPECT_EQ(want.output.level, got.output.level);
  EXPECT_EQ(want.output.threads, got.output.threads);
  EXPECT_EQ(want.output.atomic, got.output.atomic);
  // Compared as text, so a case without a refusal demands an empty string here, and a case with
  // one demands the exact message with the key's name.
  EXPECT_STREQ(want.refused, got.refused);
  EXPECT_EQ(want.tables_overflow, got.tables_overflow);
}

// Builds the text of a JSON array of n numbered names; n = 3 with prefix t gives ["t0","t1","t2"],
// and n = 0 gives []. The prefix goes in unescaped, so it must not hold a quote or a backslash.
std::string names_array(int n, const std::string &prefix) {
  std::string s = "[";
  for (int i = 0; i < n; i++) s += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\"";
  return s + "]";
}

// One document and the changes it should make to the defaults. Since expect edits a record that
// already holds the defaults, an empty function is a real check: the document must change nothing
// that is compared.
struct doc_case {
  const char *name;
  std::string doc;
  std::function<void(lib_config &)> expect;  // applied to the defaults
};

// Declared ahead because the tables of both tests below use it before its definition.
void run_cases(const std::vector<doc_case> &cases);

TEST(ParseConfig, DocumentsGiveTheirFields) {
  const std::string a300(300, 'a');
  // The longest host or database that fits. Some cases capture this string by reference, so the
  // table has to be run before this function returns.
  const std::string a255(255, 'a');
  // Number cases follow one rule: leading space is skipped, digits count up to the first other
  // character, and text without digits gives 0. Range limits come afterwards, so rows_per_insert
  // "x" is read as 0 and then raised to 1, while 5000 is lowered to 1000. A number of 31 digits
  // saturates at the int range, but one of 32 digits is not taken and the default stays.
  const std::vector<doc_case> cases = {
      {"empty object", "{}", [](lib_config &) {}},
      {"all text keys",
       R"({"host":"db.local","user":"u","password":"p","database":"d","out_path":"/tmp/x.sql"})",
       [](lib_config &c) {
         strcpy(c.host, "db.local");
         strcpy(c.user, "u");
         strcpy(c.password, "p");
         strcpy(c.database, "d");
         strcpy(c.out_path, "/tmp/x.sql");
       }},
      {"port as quoted string", R"({"port":"3307"})", [](lib_config &c) { c.port = 3307; }},
      {"port abc", R"({"port":"abc"})", [](lib_config &c) { c.port = 0; }},
      {"port of 32 digits", R"({"port":12345678901234567890123456789012})", [](lib_config &) {}},
      {"port of 31 digits saturates", R"({"port":1234567890123456789012345678901})",
       [](lib_config &c) { c.port = INT_MAX; }},
      {"negative beyond range saturates", R"({"port":-99999999999})",
       [](lib_config &c) { c.port = INT_MIN; }},
      {"port 12abc", R"({"port":12abc})", [](lib_config &c) { c.port = 12; }},
      {"port 3306.9 and leading space", R"({"port":" 3306.9"})",
       [](lib_config &c) { c.port = 3306; }},
      {"port true", R"({"port":true})", [](lib_config &c) { c.port = 0; }},
      {"rows_per_insert 0", R"({"rows_per_insert":0})",
       [](lib_config &c) { c.rows_per_insert = 1; }},
      {"rows_per_insert -5", R"({"rows_per_insert":-5})",
       [](lib_config &c) { c.rows_per_insert = 1; }},
      {"rows_per_insert 5000", R"({"rows_per_insert":5000})",
       [](lib_config &c) { c.rows_per_insert = 1000; }},
      {"rows_per_insert x", R"({"rows_per_insert":"x"})",
       [](lib_config &c) { c.rows_per_insert = 1; }},
      {"rows_per_insert huge", R"({"rows_per_insert":99999999999999})",
       [](lib_config &c) { c.rows_per_insert = 1000; }},
      {"rows_per_insert 7", R"({"rows_per_insert":7})",
       [](lib_config &c) { c.rows_per_insert = 7; }},
      // Output: the level is the format's default unless given, then clamped to its range;
      // compress_threads is kept whatever the format (only zstd uses it).
      {"compress zstd", R"({"compress":"zstd"})",
       [](lib_config &c) { c.output.compress = 1, c.output.level = 3; }},
      {"compress gzip", R"({"compress":"gzip","compress_threads":4})",
       [](lib_config &c) { c.output.compress = 2, c.output.level = 6, c.output.threads = 4; }},
      {"compress none with a level", R"({"compress":"none","compress_level":5})",
       [](lib_config &c) { (void)c; }},
      {"level without compress", R"({"compress_level":5})", [](lib_config &c) { (void)c; }},
      {"zstd level 0", R"({"compress":"zstd","compress_level":0})",
       [](lib_config &c) { c.output.compress = 1, c.output.level = 1; }},
      {"zstd level 25", R"({"compress_level":25,"compress":"zstd"})",
       [](lib_config &c) { c.output.compress = 1, c.output.level = 19; }},
      {"gzip level 12", R"({"compress":"gzip","compress_level":12})",
       [](lib_config &c) { c.output.compress = 2, c.output.level = 9; }},
      {"zstd threads 0", R"({"compress":"zstd","compress_threads":0})",
       [](lib_config &c) { c.output.compress = 1, c.output.level = 3, c.output.threads = 0; }},
      {"zstd threads 500", R"({"compress":"zstd","compress_threads":500})",
       [](lib_config &c) { c.output.compress = 1, c.output.level = 3, c.output.threads = 64; }},
      {"unknown compress refused", R"({"compress":"bzip2"})",
       [](lib_config &c) { strcpy(c.refused, "invalid value: compress"); }},
      {"compress not a string refused", R"({"compress":1})",
       [](lib_config &c) { strcpy(c.refused, "invalid value: compress"); }},
      {"atomic", R"({"atomic":true})", [](lib_config &c) { c.output.atomic = 1; }},
      // TLS: the modes by their names (the default is preferred), the files as paths.
      {"tls verify_identity and its files",
       R"({"tls":"verify_identity","tls_ca":"/etc/ca.pem","tls_cert":"c.pem","tls_key":"k.pem"})",
       [](lib_config &c) {
         c.tls = tls_mode::verify_identity;
         strcpy(c.tls_ca, "/etc/ca.pem");
         strcpy(c.tls_cert, "c.pem");
         strcpy(c.tls_key, "k.pem");
       }},
      {"tls disabled", R"({"tls":"disabled"})", [](lib_config &c) { c.tls = tls_mode::disabled; }},
      {"unknown tls mode refused", R"({"tls":"REQUIRED"})",
       [](lib_config &c) { strcpy(c.refused, "invalid value: tls"); }},
      {"tls not a string refused", R"({"tls":true})",
       [](lib_config &c) { strcpy(c.refused, "invalid value: tls"); }},
      {"flags: 0, quoted true, null",
       R"({"include_data":0,"include_drop":"true","include_schema":null})",
       [](lib_config &c) { c.include_drop = 1; }},
      {"no public key retrieval", R"({"allow_public_key_retrieval":false})",
       [](lib_config &c) { c.allow_public_key_retrieval = 0; }},
      {"public key retrieval: 0 is no false, retrieval stays allowed",
       R"({"allow_public_key_retrieval":0})", [](lib_config &) {}},
      {"flags: false, 1", R"({"include_schema":false,"include_data":false,"include_drop":1})",
       [](lib_config &c) {
         // Only these two change: the bare 1 given for include_drop does not count as true, so
         // that flag keeps its default of 0.
         c.include_schema = 0;
         c.include_data = 0;
       }},
      {"flag default, not the value before", R"({"include_data":false,"include_data":"no"})",
       [](lib_config &) {}},
      {"host of 255 characters fits", R"({"host":")" + a255 + R"("})",
       [&](lib_config &c) { strcpy(c.host, a255.c_str()); }},
      {"escaped quote and backslash in password", R"({"password":"a\"b\\c"})",
       [](lib_config &c) { strcpy(c.password, "a\"b\\c"); }},
      {"simple escapes", R"({"password":"\n\r\t\b\f\/"})",
       [](lib_config &c) { strcpy(c.password, "\n\r\t\b\f/"); }},
      {"backslash u gives UTF-8", R"({"password":"caf\u00e9 \u20AC"})",
       [](lib_config &c) { strcpy(c.password, "caf\xc3\xa9 \xe2\x82\xac"); }},
      {"surrogate pair gives one 4-byte character", R"({"user":"\ud83d\ude00!"})",
       [](lib_config &c) { strcpy(c.user, "\xf0\x9f\x98\x80!"); }},
      {"lone surrogates and U+0000 stay as written", R"({"user":"\ud800x\udc00\u0000"})",
       [](lib_config &c) { strcpy(c.user, "\\ud800x\\udc00\\u0000"); }},
      {"host judged by decoded length", R"({"host":")" + std::string(250, 'h') + R"(\u00e9"})",
       [](lib_config &c) { strcpy(c.host, (std::string(250, 'h') + "\xc3\xa9").c_str()); }},
      {"mixed tables array", R"({"tables":["a",1,["b"],"c"]})",
       [](lib_config &c) {
         // The number and the inner array take no slot, so "c" lands directly after "a" at index
         // 1. The "b" inside the inner array is not a table name.
         strcpy(c.tables[0], "a");
         strcpy(c.tables[1], "c");
         c.table_count = 2;
       }},
      {"nested object element passed over", R"({"tables":[{"x":["y"]},"c"],"port":5})",
       [](lib_config &c) {
         // The object has to be skipped with everything in it. If only its opening token were
         // passed over, "x" or "y" would turn up as a table name.
         strcpy(c.tables[0], "c");
         c.table_count = 1;
         // Shows that reading resumes at the right token after the array, although an element had
         // nested content.
         c.port = 5;
       }},
      {"two tables keys add up", R"({"tables":["a"],"user":"u","tables":["b"]})",
       [](lib_config &c) {
         // A repeated tables key appends at the current count, unlike a repeated port, where the
         // later value replaces the earlier one.
         strcpy(c.tables[0], "a");
         strcpy(c.tables[1], "b");
         c.table_count = 2;
         strcpy(c.user, "u");
       }},
      {"tables as a single string", R"({"tables":"a"})", [](lib_config &) {}},
      {"600 names then a key", R"({"tables":)" + names_array(600, "t") + R"(,"port":1234})",
       [](lib_config &c) {
         // The list has 512 slots, so t0 to t511 are kept in order and the remaining 88 names are
         // dropped.
         for (int i = 0; i < 512; i++) strcpy(c.tables[i], ("t" + std::to_string(i)).c_str());
         c.table_count = 512;
         // The loss is reported through this flag alone: parse_config still returns 0 and refused
         // stays empty.
         c.tables_overflow = 1;
         // The dropped names must still be stepped over, or the key after the array would be
         // missed.
         c.port = 1234;
       }},
      {"512 names over two keys are not an overflow",
       R"({"tables":)" + names_array(500, "a") + R"(,"tables":)" + names_array(12, "b") + "}",
       [](lib_config &c) {
         // 500 + 12 fills the list exactly: b0 goes to slot 500 and b11 to slot 511.
         // tables_overflow stays 0, because it marks a dropped name and not a full list.
         for (int i = 0; i < 500; i++) strcpy(c.tables[i], ("a" + std::to_string(i)).c_str());
         for (int i = 0; i < 12; i++) strcpy(c.tables[500 + i], ("b" + std::to_string(i)).c_str());
         c.table_count = 512;
       }},
      {"key without value", R"({"user":"u","port"})", [](lib_config &c) { strcpy(c.user, "u"); }},
      {"capitalised key", R"({"Host":"h"})", [](lib_config &) {}},
      {"escaped key matches nothing", R"({"ho\u0073t":"h"})", [](lib_config &) {}},
      {"last value wins", R"({"port":1,"port":2})", [](lib_config &c) { c.port = 2; }},
      {"a second document after the closing brace is not read", R"({"user":"u"} {"port":5})",
       [](lib_config &c) { strcpy(c.user, "u"); }},
      {"connect_timeout", R"({"connect_timeout":5})", [](lib_config &c) { c.connect_timeout = 5; }},
      {"connect_timeout negative gives none", R"({"connect_timeout":-3})",
       [](lib_config &c) { c.connect_timeout = 0; }},
      {"connect_timeout bounded so milliseconds fit", R"({"connect_timeout":99999999999})",
       [](lib_config &c) { c.connect_timeout = CONFIG_MAX_CONNECT_TIMEOUT; }},
      {"server_public_key decodes newlines",
       R"({"server_public_key":"-----BEGIN PUBLIC KEY-----\nAB\n-----END PUBLIC KEY-----\n"})",
       [](lib_config &c) {
         // In the raw string of the document \n is a backslash and a letter, while here it is a
         // real line break, so the comparison fails unless the escapes were decoded.
         strcpy(c.server_public_key, "-----BEGIN PUBLIC KEY-----\nAB\n-----END PUBLIC KEY-----\n");
       }},
      // Names and paths are refused whole rather than cut into another name.
      {"database of 255 bytes fits", R"({"database":")" + a255 + R"("})",
       [&](lib_config &c) { strcpy(c.database, a255.c_str()); }},
      {"database of 256 bytes refused", R"({"database":")" + std::string(256, 'd') + R"("})",
       [](lib_config &c) { strcpy(c.refused, "value too long: database"); }},
      {"database judged by decoded length",
       R"({"database":")" + std::string(250, 'd') + R"(\u00e9"})",
       [](lib_config &c) { strcpy(c.database, (std::string(250, 'd') + "\xc3\xa9").c_str()); }},
      {"out_path of 4095 bytes fits", R"({"out_path":")" + std::string(4095, 'o') + R"("})",
       [](lib_config &c) { strcpy(c.out_path, std::string(4095, 'o').c_str()); }},
      {"out_path of 4096 bytes refused", R"({"out_path":")" + std::string(4096, 'o') + R"("})",
       [](lib_config &c) { strcpy(c.refused, "value too long: out_path"); }},
      {"tables element too long refused, others kept",
       R"({"tables":["a",")" + std::string(256, 't') + R"(","b"]})",
       [](lib_config &c) {
         // The refused name leaves no gap: "b" moves up to index 1 and the count is 2.
         strcpy(c.tables[0], "a");
         strcpy(c.tables[1], "b");
         c.table_count = 2;
         // The message names the key, not the element that was too long.
         strcpy(c.refused, "value too long: tables");
       }},
      {"server_public_key too long refused",
       R"({"server_public_key":")" + std::string(4096, 'k') + R"("})",
       [](lib_config &c) { strcpy(c.refused, "value too long: server_public_key"); }},
      // host, user and password are refused like names: a cut password would log in with
      // another password.
      {"host of 256 bytes refused", R"({"host":")" + std::string(256, 'h') + R"("})",
       [](lib_config &c) {
         c.host[0] = 0;  // a refused value is left empty
         strcpy(c.refused, "value too long: host");
       }},
      {"host of 300 characters refused", R"({"host":")" + a300 + R"("})",
       [](lib_config &c) {
         c.host[0] = 0;
         strcpy(c.refused, "value too long: host");
       }},
      {"user of 127 bytes fits", R"({"user":")" + std::string(127, 'u') + R"("})",
       [](lib_config &c) { strcpy(c.user, std::string(127, 'u').c_str()); }},
      {"user of 128 bytes refused", R"({"user":")" + std::string(128, 'u') + R"("})",
       [](lib_config &c) { strcpy(c.refused, "value too long: user"); }},
      {"password of 256 bytes refused", R"({"password":")" + std::string(256, 'p') + R"("})",
       [](lib_config &c) { strcpy(c.refused, "value too long: password"); }},
      {"password judged by decoded length",
       R"({"password":")" + std::string(254, 'p') + R"(\u00e9"})",
       [](lib_config &c) { strcpy(c.refused, "value too long: password"); }},
      {"first refusal is kept",
       R"({"out_path":")" + std::string(5000, 'o') + R"(","database":")" + std::string(300, 'd') +
           R"("})",
       [](lib_config &c) { strcpy(c.refused, "value too long: out_path"); }},
  };
  run_cases(cases);
}

// Nothing inside a nested value is read as a key of the document; a key whose value is an
// object or array keeps its default ("tables" reads its array, and only its strings).
TEST(ParseConfig, NestedValuesAreNeverRead) {
  const std::vector<doc_case> cases = {
      {"out_path inside host", R"({"out_path":"a.sql","host":{"out_path":"/tmp/x"}})",
       [](lib_config &c) { strcpy(c.out_path, "a.sql"); }},
      {"password inside tables", R"({"tables":{"password":"x"}})", [](lib_config &) {}},
      {"host nested under an unknown key", R"({"x":{"host":"h","y":[1,{"port":1}]}})",
       [](lib_config &) {}},
      {"known key inside a known key's object value", R"({"user":{"host":"h"}})",
       [](lib_config &) {}},
      {"keys inside an array value", R"({"user":["u",{"database":"d"}],"port":7})",
       [](lib_config &c) { c.port = 7; }},
      {"number key with an object", R"({"port":{"port":1},"rows_per_insert":[5]})",
       [](lib_config &) {}},
      {"flag with an array", R"({"include_data":[false],"include_drop":{"x":true}})",
       [](lib_config &) {}},
      {"objects inside tables", R"({"tables":[{"password":"p"},["q"],"t"]})",
       [](lib_config &c) {
         // The object and the inner array are passed over, so the third element takes slot 0, and
         // the password inside the object must leave the password field empty.
         strcpy(c.tables[0], "t");
         c.table_count = 1;
       }},
      {"deep nesting then a real key", R"({"a":[[[{"out_path":"/x"}]]],"out_path":"b.sql"})",
       [](lib_config &c) { strcpy(c.out_path, "b.sql"); }},
  };
  run_cases(cases);
}

// Runs each document against its own freshly built expectation. A refused value is not an error
// here: those documents must also return 0 and report through the refused field.
void run_cases(const std::vector<doc_case> &cases) {
  // One record serves all cases, so anything parse_config failed to reset would carry over from
  // one document to the next.
  auto got = std::make_unique<lib_config>();
  for (const doc_case &tc : cases) {
    auto want = defaults();
    tc.expect(*want);
    memset(got.get(), 0x5a, sizeof *got);  // stale bytes must not survive the reset
    // A wrong return value ends the whole table, whereas a wrong field is reported by expect_same
    // and the loop continues.
    ASSERT_EQ(parse_config(tc.doc.c_str(), got.get()), 0) << tc.name;
    expect_same(*want, *got, tc.name);
  }
}

// A document that fails to parse must have no effect at all, even where a complete pair precedes
// the error: in the unterminated object "host":"h" is readable, yet host has to stay 127.0.0.1.
TEST(ParseConfig, InvalidDocumentsLeaveTheDefaults) {
  // The 1600 numbers together with the object, the key and the array make 1603 tokens, just over
  // the limit. The text is valid JSON, so only its token count can cause the failure.
  std::string many = "{\"tables\":[";
  for (int i = 0; i < 1600; i++) many += i ? ",1" : "1";
  many += "]}";
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"empty text", ""},
      {"only white space", "  \n"},
      {"top-level array", R"(["host","h"])"},
      {"top-level string", R"("host")"},
      {"top-level number", "42"},
      {"unterminated object", R"({"host":"h")"},
      {"unterminated string", R"({"host":"h)"},
      {"bad escape", R"({"host":"\q"})"},
      {"mismatched bracket", R"({"tables":["a"}})"},
      {"more than 1600 tokens", many},
  };
  auto got = std::make_unique<lib_config>();
  // Built once, since nothing changes it and every document here has the same expected result.
  auto want = defaults();
  for (const auto &[name, doc] : cases) {
    // Without this fill the record would still hold the defaults from the previous document, and a
    // parse_config that returned -1 without writing anything would pass.
    memset(got.get(), 0x5a, sizeof *got);
    // Does not stop the loop, so the fields are compared even when the return value is wrong.
    EXPECT_EQ(parse_config(doc.c_str(), got.get()), -1) << name;
    expect_same(*want, *got, name);
  }
}

// The token helpers on hand-made tokens over one text.
TEST(TokHelpers, RulesOnRawText) {
  const char *text = R"({"k":[1,{"a":[2]},3],"n":4})";
  jsmn_parser p;
  jsmntok_t toks[32];
  jsmn_init(&p);
  int n = jsmn_parse(&p, text, strlen(text), toks, 32);
  // The checks below use fixed token indices, so they mean nothing unless the text splits into
  // exactly these 11 tokens.
  ASSERT_EQ(n, 11);
  // tokens: 0 {} 1 "k" 2 [] 3 1 4 {} 5 "a" 6 [] 7 2 8 3 9 "n" 10 4
  EXPECT_EQ(tok_skip(toks, n, 2), 9);  // the whole array
  // The object covers tokens 4 to 7, its key and inner array included, so the next sibling is
  // token 8, the number 3.
  EXPECT_EQ(tok_skip(toks, n, 4), 8);  // the nested object
  EXPECT_EQ(tok_skip(toks, n, 3), 4);  // a primitive
  // With nothing after the top object the result is n, one past the last token, which lets a loop
  // over tokens use it as its end.
  EXPECT_EQ(tok_skip(toks, n, 0), n);  // the top object holds everything
  // An index already at the end comes back unchanged. Entry n of the array was not filled by the
  // parser, so its contents must not matter.
  EXPECT_EQ(tok_skip(toks, n, n), n);
  EXPECT_EQ(tok_eq(text, &toks[1], "k"), 1);
  // A token is a range inside the text without a terminator, so the lengths must agree as well;
  // "k" is only a prefix of "kk".
  EXPECT_EQ(tok_eq(text, &toks[1], "kk"), 0);
  // The characters are equal, but the token is a bare number, and keys are matched against strings
  // only.
  EXPECT_EQ(tok_eq(text, &toks[3], "1"), 0);  // not a string
  char small[4];
  // The token is an array, and its 15 characters would not fit in 4 bytes either.
  EXPECT_EQ(tok_copy_whole(text, &toks[2], small, sizeof small), -1);
  // The buffer started uninitialised, so an empty string here shows that the helper writes a
  // terminator even when it fails.
  EXPECT_STREQ(small, "");
}

}  // namespace
