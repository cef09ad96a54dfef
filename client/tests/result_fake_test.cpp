// Queries and text result sets against the scripted fake server: column counts, column
// definitions, row cells, the EOF forms and the further results of a CALL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/wire.h"
#include "tests/support/fake_server.h"

namespace {

// Greeting, response, OK: the connection is logged in when the script reaches its query.
void script_login(fake_server &fs) {
  // The steps are laid out before fs.start(), in the order the client will meet them; expect()
  // stands for one packet from the client.
  fs.send(fake_greeting());
  fs.expect();
  fs.send(fake_ok());
}

// Sends each packet of the answer as the reply to one query (sequence ids 1, 2, ...).
void script_answer(fake_server &fs, const std::vector<std::string> &packets) {
  // The query has to be taken in first, because the answer's sequence ids continue from it.
  fs.expect();
  for (const std::string &p : packets) fs.send(p);
}

std::string describe_err(const my_conn &c) {
  return std::string("(").append(std::to_string(c.err_code)).append(" ").append(c.err_msg) + ")";
}

// Keeps NULL and empty apart: NULL prints as ~ and an empty string as ''. A null pointer with a
// nonzero length prints as ~? so that it cannot match an expected NULL, and cells over 24 bytes
// shrink to their length, such as <300>.
std::string describe_cell(const my_value &v) {
  if (v.data == nullptr) return v.len == 0 ? "~" : "~?";
  if (v.len > 24) return "<" + std::to_string(v.len) + ">";
  return "'" + std::string(reinterpret_cast<const char *>(v.data), v.len) + "'";
}

// Runs one statement and reads everything it returns, as a compact transcript:
//   q<result> m<result> n=<count> [name:type:charset:flags ...] r1 ['a' ~ ''] ... r0
std::string transcript(my_conn *c, const char *sql, bool show_cols = false) {
  std::string t;
  int32_t q = my_query(c, sql);
  t += "q" + std::to_string(q);
  // A result of 0 means the statement returned no rows, so there is no metadata to read; a
  // negative one adds the error to the transcript.
  if (q != 1) return q < 0 ? t + describe_err(*c) : t;
  my_meta m{};
  m.count = 777;  // left as it is when the count is refused
  int32_t r = my_read_meta(c, &m);
  t += " m" + std::to_string(r);
  if (r != 0) {
    t += describe_err(*c);
    // Tells two failures apart: a refused column count leaves 777 and prints nothing, while a
    // failure in a later definition has reset the count and prints count=0.
    if (m.count != 777) t += " count=" + std::to_string(m.count);
    // A failed my_read_meta must leave no column array, since this path returns without calling
    // my_meta_free; a leftover pointer makes the transcript differ.
    if (m.cols != nullptr) t += " cols!";
    return t;
  }
  t += " n=" + std::to_string(m.count);
  if (show_cols) {
    for (int i = 0; i < m.count; ++i) {
      const my_column &col = m.cols[i];
      t += " " + std::string(col.name) + ":" + std::to_string(col.type) + ":" +
           std::to_string(col.charset) + ":" + std::to_string(col.flags);
    }
  }
  std::vector<my_value> row(m.count);
  for (;;) {
    // Refilled before every read so that a cell my_read_row fails to set shows up as <99> instead
    // of repeating the previous row's value.
    for (auto &v : row) v = {reinterpret_cast<const uint8_t *>("?"), 99};
    r = my_read_row(c, &m, row.data());
    t += " r" + std::to_string(r);
    if (r != 1) break;
    t += " [";
    for (int i = 0; i < m.count; ++i) {
      if (i) t += " ";
      // The cells are turned into text before the next read, because they point into the packet
      // buffer that the read reuses.
      t += describe_cell(row[i]);
    }
    t += "]";
  }
  if (r < 0) t += describe_err(*c);
  my_meta_free(&m);
  return t;
}

struct answer_case {
  const char *what;
  std::vector<std::string> packets;
  std::string expect;
  bool show_cols = false;
};

// Every case gets its own server and login, so a malformed answer cannot disturb the case after
// it. The whole exchange is compared as one string, which also fixes the point at which an error
// appears.
void run_cases(const std::vector<answer_case> &cases) {
  for (const answer_case &k : cases) {
    SCOPED_TRACE(k.what);
    fake_server fs;
    script_login(fs);
    script_answer(fs, k.packets);
    fs.start();
    my_conn c;
    ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr)) << c.err_msg;
    EXPECT_EQ(k.expect, transcript(&c, "SELECT x", k.show_cols));
    my_close(&c);
    fs.join();
  }
}

std::string col(const std::string &name) {
  return fake_coldef(name);
}

TEST(ResultFake, ColumnCounts) {
  // 0xFC announces a two-byte little-endian integer: 00 10 is 0x1000 = 4096, the largest count
  // accepted, and 01 10 is 4097, the first one refused.
  std::vector<std::string> c4096 = {std::string("\xFC\x00\x10", 3)};
  for (int i = 0; i < 4096; ++i) c4096.push_back(col(std::string("c").append(std::to_string(i))));
  // The first EOF closes the column definitions and the second closes a result set without rows.
  c4096.push_back(fake_eof());
  c4096.push_back(fake_eof());
  run_cases({
      {"4096 columns", c4096, "q1 m0 n=4096 r0"},
      {"4097 columns", {std::string("\xFC\x01\x10", 3)}, "q1 m-1(-1 bad column count)"},
      {"0 in three bytes", {std::string("\xFC\x00\x00", 3)}, "q1 m-1(-1 bad column count)"},
      {"local-infile request 0xFB", {"\xFB/tmp/x"}, "q1 m-1(-1 bad column count)"},
      {"count prefix cut short", {"\xFD\x01"}, "q1 m-1(-1 bad column count)"},
  });
}

TEST(ResultFake, ColumnDefinitions) {
  std::string n200(200, 'N');
  // The four strings that precede the column name in a definition: catalog, schema, table and
  // original table.
  std::string lenc =
      fake_lenenc_str("def") + fake_lenenc_str("db") + fake_lenenc_str("t") + fake_lenenc_str("t");
  // name NULL-marked, then the fixed fields with exactly 10 bytes after their length prefix
  std::string null_name = lenc + "\xFB" + fake_lenenc_str("o") + "\x0C" + fake_u16(63) +
                          fake_u32(10) + "\xFC" + fake_u16(0x1234) + std::string(1, '\0');
  // The fixed part here is 2 + 4 + 1 + 2 = 9 bytes: charset, length, type and flags, without the
  // decimals byte. Its length prefix says 12, as it does in null_name, where 10 bytes are
  // accepted; so it is the bytes present that decide, not the announced length.
  std::string tail9 = lenc + fake_lenenc_str("a") + fake_lenenc_str("a") + "\x0C" + fake_u16(45) +
                      fake_u32(10) + "\x03" + fake_u16(0);
  // Sent as the second column after a good one, so the failure must also discard the definition
  // already read and report a count of 0.
  std::string past_end = lenc +
                         "\x20"
                         "abc";                            // name length 32, only 3 bytes there
  std::string strings_only = lenc + fake_lenenc_str("x");  // ends before the fixed fields
  // An EOF is a packet that starts with 0xFE and is shorter than 9 bytes, which is why the 9-byte
  // one is refused. Flags print in decimal: 0x4203 becomes 16899 and 0x1234 becomes 4660.
  run_cases({
      {"types, charsets and flags",
       {"\x02", fake_coldef("id", 3, 63, 0x4203), fake_coldef("txt", 252, 45, 0x0010), fake_eof(),
        fake_eof()},
       "q1 m0 n=2 id:3:63:16899 txt:252:45:16 r0",
       true},
      {"200-byte name cut to 127",
       {"\x01", col(n200), fake_eof(), fake_eof()},
       "q1 m0 n=1 " + n200.substr(0, 127) + ":253:45:0 r0",
       true},
      {"NULL name, 10 fixed bytes",
       {"\x01", null_name, fake_eof(), fake_eof()},
       "q1 m0 n=1 :252:63:4660 r0",
       true},
      {"9 fixed bytes", {"\x01", tail9}, "q1 m-1(-1 bad column def tail) count=0"},
      {"strings only", {"\x01", strings_only}, "q1 m-1(-1 bad column def tail) count=0"},
      {"name past the end", {"\x02", col("a"), past_end}, "q1 m-1(-1 bad column def) count=0"},
      {"9-byte packet with 0xFE after the columns",
       {"\x01", col("a"), "\xFE" + std::string(8, '\0')},
       "q1 m-1(-1 expected EOF after columns) count=0"},
      {"empty packet after the columns",
       {"\x01", col("a"), ""},
       "q1 m-1(-1 expected EOF after columns) count=0"},
      {"a row where the EOF belongs",
       {"\x01", col("a"), fake_row({"x"})},
       "q1 m-1(-1 expected EOF after columns) count=0"},
  });
}

TEST(ResultFake, RowCells) {
  std::string c300(300, 'c');
  // The announced length is 2^64 - 1. Added to the 9 bytes already passed it would wrap to 8 and
  // seem to lie inside the 12-byte row, so the check must compare against the bytes that remain.
  std::string near_2_64 = "\xFE" + std::string(8, '\xFF') + "abc";
  // Here 0xFE is the prefix of an eight-byte length with the value 3, giving a row of 1 + 8 + 3 =
  // 12 bytes. The first byte alone would make it an EOF; only the packet size tells them apart.
  std::string fe_row = "\xFE" + std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8) + "abc";
  std::vector<std::string> head1 = {"\x01", col("a"), fake_eof()};
  std::vector<std::string> head3 = {"\x03", col("a"), col("b"), col("c"), fake_eof()};
  // Takes its arguments by value, so head1 and head3 stay unchanged for the next case.
  auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  run_cases({
      {"NULL, empty and text", with(head3, {fake_row({fake_cell::null(), "", "xyz"}), fake_eof()}),
       "q1 m0 n=3 r1 [~ '' 'xyz'] r0"},
      {"300-byte cell with a 3-byte prefix", with(head1, {"\xFC\x2C\x01" + c300, fake_eof()}),
       "q1 m0 n=1 r1 [<300>] r0"},
      {"12-byte row starting with 0xFE", with(head1, {fe_row, fake_eof()}),
       "q1 m0 n=1 r1 ['abc'] r0"},
      {"short row: a missing cell is no empty cell", with(head3, {fake_row({"x", ""})}),
       "q1 m0 n=3 r-1(-1 row overrun)"},
      {"a byte after the last cell", with(head1, {fake_row({"x"}) + "y"}),
       "q1 m0 n=1 r-1(-1 row overrun)"},
      {"cell past the end",
       with(head1, {"\x05"
                    "ab"}),
       "q1 m0 n=1 r-1(-1 row overrun)"},
      {"cell length near 2^64", with(head1, {near_2_64}), "q1 m0 n=1 r-1(-1 row overrun)"},
      {"3-byte prefix cut short", with(head1, {"\xFC\x2C"}), "q1 m0 n=1 r-1(-1 row overrun)"},
      {"empty row packet", with(head1, {""}), "q1 m0 n=1 r-1(-1 empty row packet)"},
      {"ERR in place of a row",
       with(head1, {fake_row({"1"}), fake_err(1317, "70100", "Query execution was interrupted")}),
       "q1 m0 n=1 r1 ['1'] r-1(1317 Query execution was interrupted)"},
      {"EOF with 8 bytes still ends", with(head1, {"\xFE" + std::string(7, '\0')}), "q1 m0 n=1 r0"},
  });
}

// Pins down that cells are not copied: the packet is one length byte and three text bytes, so the
// cell starts at buf + 1. Callers may therefore use a cell only until the next read on the
// connection.
TEST(ResultFake, CellsPointIntoThePacketBuffer) {
  fake_server fs;
  script_login(fs);
  script_answer(fs, {"\x01", col("a"), fake_eof(),
                     "\x03"
                     "abc",
                     fake_eof()});
  fs.start();
  my_conn c;
  ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr));
  ASSERT_EQ(1, my_query(&c, "SELECT a"));
  my_meta m{};
  ASSERT_EQ(0, my_read_meta(&c, &m));
  my_value v[1];
  ASSERT_EQ(1, my_read_row(&c, &m, v));
  EXPECT_EQ(4u, c.pkt_len);
  EXPECT_EQ(c.buf + 1, v[0].data);
  EXPECT_EQ(3u, v[0].len);
  EXPECT_EQ(0, my_read_row(&c, &m, v));
  my_meta_free(&m);
  my_close(&c);
  fs.join();
}

TEST(ResultFake, QueryAnswersAndCommandBytes) {
  struct {
    const char *sql;
    std::string answer;
    std::string expect;
  } cases[] = {
      {"", fake_ok(), "q0"},
      {"SET @a = 1", fake_ok(), "q0"},
      {"BAD", fake_err(1064, "42000", "You have an error"), "q-1(1064 You have an error)"},
      {"X", "", "q-1(-1 empty query response)"},
  };
  for (auto &k : cases) {
    fake_server fs;
    script_login(fs);
    script_answer(fs, {k.answer});
    fs.start();
    my_conn c;
    ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr));
    EXPECT_EQ(k.expect, transcript(&c, k.sql));
    my_close(&c);
    fs.join();
    ASSERT_GE(fs.received().size(), 2u);
    // received(0) is the login response, so the query is at index 1: the command byte 0x03 and
    // then the bare text, with no terminator. An empty statement still sends that one byte.
    EXPECT_EQ(std::string("\x03").append(k.sql), fs.received(1));
    // Each command starts a new exchange, so its sequence id goes back to 0 after the login
    // packets.
    EXPECT_EQ(0, fs.received_seq()[1]);
  }
}

// A CALL answers with further results behind the first (status flag 0x0008); they are read
// and dropped, so the next statement reads its own answer.
TEST(ResultFake, FurtherResultsAreDrainedToTheLast) {
  const uint16_t more = 0x000A;  // autocommit + more results
  // Only the EOF after the rows is given the flag; that is the one that announces another result.
  std::vector<std::string> rs_more = {"\x01", col("a"), fake_eof(), fake_row({"1"}),
                                      fake_eof(more)};
  std::vector<std::string> rs_last = {"\x01",          col("b"),        fake_eof(),
                                      fake_row({"2"}), fake_row({"3"}), fake_eof()};
  auto cat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  std::vector<std::string> next = {"\x01", col("n"), fake_eof(), fake_row({"next"}), fake_eof()};
  // The further results are read inside the call that finishes the first one. After a result set
  // that is the my_read_row which would return 0, so an ERR among them turns r0 into r-1; after an
  // OK it is my_query itself. An ERR also ends the chain, and nothing more is awaited.
  struct {
    const char *what;
    std::vector<std::string> first;
    std::string expect;
  } cases[] = {
      {"two result sets and the final OK", cat({rs_more, {rs_more}, {fake_ok()}}),
       "q1 m0 n=1 r1 ['1'] r0"},
      {"OK with more, then a result set, then OK", cat({{fake_ok(more)}, rs_more, {fake_ok()}}),
       "q0"},
      {"a result set that ends the chain", cat({{fake_ok(more)}, rs_last}), "q0"},
      {"ERR among the further results", cat({rs_more, {fake_err(1146, "42S02", "no table")}}),
       "q1 m0 n=1 r1 ['1'] r-1(1146 no table)"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    fake_server fs;
    script_login(fs);
    script_answer(fs, k.first);
    script_answer(fs, next);
    fs.start();
    my_conn c;
    ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr));
    EXPECT_EQ(k.expect, transcript(&c, "CALL p()"));
    // Uses the same connection: any packet left over from the CALL would be taken as the answer to
    // this statement and change the transcript.
    EXPECT_EQ("q1 m0 n=1 r1 ['next'] r0", transcript(&c, "SELECT n"));
    my_close(&c);
    fs.join();
  }
}

// The shortcuts other tests script with, and a server that hangs up: the read fails, and the
// farewell in my_close (sent into a closed connection) keeps that error.
TEST(ResultFake, ScriptShortcutsAndHangUp) {
  fake_server fs;
  fake_script_login(fs);
  fake_script_result(fs, {"k", "v"}, {{"1", fake_cell::null()}, {"2", "two"}});
  // The second query is taken in and then the connection is closed without a reply, so the client
  // fails while waiting for the answer.
  fs.expect();
  fs.close_now();
  fs.start();
  my_conn c;
  ASSERT_EQ(0, my_connect(&c, "127.0.0.1", fs.port(), "u", "pw", nullptr));
  EXPECT_EQ("q1 m0 n=2 k:253:45:0 v:253:45:0 r1 ['1' ~] r1 ['2' 'two'] r0",
            transcript(&c, "SELECT k, v", true));
  EXPECT_EQ("q-1(-1 socket read failed: server closed the connection)", transcript(&c, "SELECT 1"));
  // Joined before my_close, so the server has run its script to the end and the farewell meets a
  // connection that is already closed.
  fs.join();
  my_close(&c);
  EXPECT_EQ(MY_ERR_IO, c.err_code);
  EXPECT_STREQ("socket read failed: server closed the connection", c.err_msg);
  EXPECT_EQ(-1, c.sock);
}

TEST(ResultFake, MetaFreeTwiceIsHarmless) {
  my_meta m{};
  m.cols = static_cast<my_column *>(calloc(2, sizeof(my_column)));
  m.count = 2;
  my_meta_free(&m);
  // The first call must reset both fields, so that the second finds no array to release.
  EXPECT_EQ(nullptr, m.cols);
  EXPECT_EQ(0, m.count);
  my_meta_free(&m);
}

}  // namespace
