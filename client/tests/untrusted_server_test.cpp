// What a broken or hostile server (or a machine in the middle) can send, as scripted cases:
// answers that are not what was asked for fail with a text of their own and never become
// data, and no wait is without an end once a bound or a cancel is asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/wire.h"
#include "tests/support/fake_server.h"

namespace {

const char kSha2[] = "caching_sha2_password";

// A header that announces a payload of n bytes (and nothing after it).
std::string header_of(uint64_t n, int seq) {
  return std::string({char(n & 0xFF), char(n >> 8 & 0xFF), char(n >> 16 & 0xFF), char(seq)});
}

// Greeting (plug-in as given), the client's response, then what follows.
void greet(fake_server &fs, const char *plugin = "mysql_native_password") {
  fake_greeting_opts o;
  o.plugin = plugin;
  fs.send(fake_greeting(o));
  fs.expect();
}

void logged_in(fake_server &fs) {
  greet(fs);
  fs.send(fake_ok());
}

// The client's query, then a result of the named columns with the given raw row payloads.
void result(fake_server &fs, const std::vector<std::string> &columns,
            const std::vector<std::string> &rows) {
  fs.expect();
  fs.send(fake_lenenc(columns.size()));
  for (const std::string &c : columns) fs.send(fake_coldef(c));
  fs.send(fake_eof());
  for (const std::string &r : rows) fs.send(r);
}

struct server_case {
  const char *what;
  std::function<void(fake_server &)> script;
  std::string expect;  // the failure text; empty: the login and the whole result succeed
  my_connect_options opts = {};
  int sent = -1;  // when not -1: the number of packets the client may have sent in all
  int cancel_after_rows = -1;
};

void run_cases(const std::vector<server_case> &cases) {
  for (const server_case &k : cases) {
    SCOPED_TRACE(k.what);
    fake_server fs;
    k.script(fs);
    fs.start();
    // Logs in, runs one query and reads its rows; got is the first failure text.
    my_conn c;
    int32_t flag = 0;
    my_connect_options o = k.opts;
    if (o.timeout_ms == 0) o.timeout_ms = 20000;
    o.cancel = &flag;
    std::string got;
    if (my_connect_opts(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr, &o) != 0) {
      got = c.err_msg;
    } else if (my_query(&c, "SELECT x") != 1) {
      got = c.err_msg;
    } else {
      my_meta m{};
      if (my_read_meta(&c, &m) != 0) {
        got = c.err_msg;
      } else {
        std::vector<my_value> row(m.count);
        int32_t r;
        int rows = 0;
        while ((r = my_read_row(&c, &m, row.data())) == 1)
          if (++rows == k.cancel_after_rows) flag = 1;
        if (r != 0) got = c.err_msg;
        my_meta_free(&m);
      }
    }
    EXPECT_EQ(k.expect, got);
    my_close(&c);
    // A script that ends in a stall is ended by the destructor; the others are waited for.
    if (k.sent >= 0) {
      fs.join();
      EXPECT_EQ(size_t(k.sent), fs.received().size());
    }
  }
}

TEST(UntrustedServer, MalformedAnswersFailAndNeverBecomeData) {
  std::string big_cell(2 << 20, 'b');
  // A greeting of exactly 1 MiB: the version text takes what the other fields leave.
  fake_greeting_opts exact;
  exact.version = "";
  exact.version = std::string((1u << 20) - fake_greeting(exact).size(), 'v');
  my_connect_options no_retrieval{};
  no_retrieval.allow_public_key_retrieval = false;
  run_cases({
      {"a row with fewer cells than columns",
       [](fake_server &fs) {
         logged_in(fs);
         result(fs, {"a", "b"}, {fake_row({"1", "2"}), fake_row({"1"}), fake_eof()});
       },
       "row overrun"},
      {"a row with bytes after its last cell",
       [](fake_server &fs) {
         logged_in(fs);
         result(fs, {"a"}, {fake_row({"1"}) + "\x01" + "2", fake_eof()});
       },
       "row overrun"},
      {"a greeting announced larger than 1 MiB is refused before it is read",
       [](fake_server &fs) {
         fs.send_raw(header_of((1u << 20) + 1, 0) + "\x0a");
         fs.stall(-1);
       },
       "packet too large"},
      {"a greeting of exactly 1 MiB is read",
       [exact](fake_server &fs) {
         fs.send(fake_greeting(exact));
         fs.expect();
         fs.send(fake_ok());
         result(fs, {"a"}, {fake_row({"1"}), fake_eof()});
       },
       ""},
      {"a switch request larger than 1 MiB",
       [](fake_server &fs) {
         greet(fs);
         fs.send_raw(header_of(4 << 20, 2) + "\xfe");
         fs.stall(-1);
       },
       "packet too large"},
      {"a public key larger than 1 MiB",
       [](fake_server &fs) {
         greet(fs, kSha2);
         fs.send("\x01\x04");
         fs.expect();  // the key request
         fs.send_raw(header_of(0xFFFFFF, 4) + "\x01");
         fs.stall(-1);
       },
       "packet too large"},
      {"rows larger than 1 MiB are read once logged in",
       [big_cell](fake_server &fs) {
         logged_in(fs);
         result(fs, {"a"}, {fake_row({big_cell}), fake_eof()});
       },
       ""},
      {"a full authentication under mysql_native_password is a downgrade: no key request",
       [](fake_server &fs) {
         greet(fs);
         fs.send("\x01\x04");
       },
       "unexpected auth packet",
       {},
       1},
      {"no key retrieval: a full authentication without a given key is refused",
       [](fake_server &fs) {
         greet(fs, kSha2);
         fs.send("\x01\x04");
       },
       "server public key required", no_retrieval, 1},
  });
}

TEST(UntrustedServer, WaitsEndWithTheirBoundOrACancel) {
  my_connect_options bounded{};
  bounded.read_timeout_ms = 300;
  run_cases({
      {"silent after the login",
       [](fake_server &fs) {
         logged_in(fs);
         fs.expect();
         fs.stall(-1);
       },
       "read timeout", bounded},
      {"silent in the middle of the rows",
       [](fake_server &fs) {
         logged_in(fs);
         result(fs, {"a"}, {fake_row({"1"}), fake_row({"2"})});
         fs.stall(-1);
       },
       "read timeout", bounded},
      {"silent in the middle of a packet",
       [](fake_server &fs) {
         logged_in(fs);
         result(fs, {"a"}, {});
         fs.send_raw(header_of(100, 5) + "\x03" + "ab");
         fs.stall(-1);
       },
       "read timeout", bounded},
      // No gap reaches the bound, but the reads as a whole do: rows without end are stopped.
      {"rows that keep coming",
       [](fake_server &fs) {
         logged_in(fs);
         result(fs, {"a"}, {});
         for (int i = 0; i < 40; ++i) {
           fs.send(fake_row({"r"}));
           fs.stall(50);
         }
         fs.send(fake_eof());
       },
       "read timeout", bounded},
      {"without a read timeout a silence is waited out",
       [](fake_server &fs) {
         logged_in(fs);
         fs.expect();
         fs.stall(500);
         fs.send(fake_lenenc(1));
         fs.send(fake_coldef("a"));
         fs.send(fake_eof());
         fs.send(fake_eof());
       },
       ""},
      // All rows arrive in one burst, so the rows after the first are in the read-ahead when
      // the flag goes up: the next read still fails.
      {"a cancel between two rows that were already received",
       [](fake_server &fs) {
         logged_in(fs);
         fs.expect();
         std::string burst = fake_frame(fake_lenenc(1), 1) + fake_frame(fake_coldef("a"), 2) +
                             fake_frame(fake_eof(), 3);
         for (int i = 0; i < 5; ++i) burst += fake_frame(fake_row({"r"}), 4 + i);
         fs.send_raw(burst + fake_frame(fake_eof(), 9));
       },
       "cancelled",
       {},
       -1,
       1},
  });
}

}  // namespace
