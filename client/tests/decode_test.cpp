// The packet decoders fed bytes: well-formed packets give their fields, every shortened one
// is refused or decoded without a byte read past its end (each input lies in a buffer of
// exactly its size, so the sanitizer build sees any stray read).
#include "client/decode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/server_version.h"
#include "tests/support/fake_server.h"

namespace {

// The bytes in a heap block of exactly their size.
struct exact {
  explicit exact(const std::string &s) : bytes(s.begin(), s.end()) {}
  const uint8_t *data() const { return bytes.empty() ? nullptr : bytes.data(); }
  uint64_t size() const { return bytes.size(); }
  std::vector<uint8_t> bytes;
};

TEST(DecodeGreeting, FieldsOfAFullGreeting) {
  fake_greeting_opts o;
  o.version = "10.11.9-MariaDB";
  o.plugin = "caching_sha2_password";
  exact b(fake_greeting(o));
  my_greeting g;
  client_error why;
  ASSERT_EQ(decode_greeting(b.data(), b.size(), &g, &why), 0);
  EXPECT_STREQ(g.version, "10.11.9-MariaDB");
  EXPECT_STREQ(g.plugin, "caching_sha2_password");
  EXPECT_EQ(g.caps, o.caps);
  for (int i = 0; i < 20; i++) EXPECT_EQ(g.salt[i], i + 1);
}

TEST(DecodeGreeting, RefusalsAndEveryShortenedGreeting) {
  client_error why;
  my_greeting g;
  struct refusal {
    std::string bytes;
    client_error why;
  } refusals[] = {
      {"", client_error::EMPTY_HANDSHAKE},
      {std::string("\x09") + "5.0" + std::string(20, '\0'), client_error::BAD_PROTOCOL},
      {std::string("\x0a") + "8.0", client_error::SHORT_HANDSHAKE},
      {std::string("\x0a") + "8.0" + std::string(14, '\0'), client_error::SHORT_HANDSHAKE},
  };
  for (const refusal &r : refusals) {
    exact b(r.bytes);
    EXPECT_EQ(decode_greeting(b.data(), b.size(), &g, &why), -1);
    EXPECT_EQ(why, r.why);
  }
  // Cut anywhere: refused, or read with what is there (a greeting without its plug-in name
  // starts with the native one).
  std::string full = fake_greeting();
  for (size_t n = 0; n < full.size(); n++) {
    exact b(full.substr(0, n));
    if (decode_greeting(b.data(), b.size(), &g, &why) == 0) {
      EXPECT_NE(g.plugin[0], 0);
    }
  }
}

TEST(DecodeErr, NumberStateAndMessage) {
  int32_t code = 0;
  char msg[16];
  exact with_state(fake_err(1146, "42S02", "no such table"));
  ASSERT_EQ(decode_err(with_state.data(), with_state.size(), &code, msg, sizeof msg), 0);
  EXPECT_EQ(code, 1146);
  EXPECT_STREQ(msg, "no such table");
  exact bare(fake_err(2013, "", "lost"));
  ASSERT_EQ(decode_err(bare.data(), bare.size(), &code, msg, sizeof msg), 0);
  EXPECT_EQ(code, 2013);
  EXPECT_STREQ(msg, "lost");
  exact longer(fake_err(1, "", std::string(100, 'x')));
  ASSERT_EQ(decode_err(longer.data(), longer.size(), &code, msg, sizeof msg), 0);
  EXPECT_EQ(std::string(msg), std::string(15, 'x'));  // cut to fit, terminated
  for (const char *shortened : {"", "\xFF", "\xFF\x01"}) {
    exact b(shortened);
    EXPECT_EQ(decode_err(b.data(), b.size(), &code, msg, sizeof msg), -1);
  }
}

TEST(DecodeStatus, OkAndEofFlags) {
  exact ok(fake_ok(0x000A));
  EXPECT_EQ(decode_ok_status(ok.data(), ok.size()), 0x000A);
  // Affected rows of 3 bytes, a last insert id of 9.
  exact wide(std::string("\x00\xFC\x10\x27\xFE", 5) + std::string(8, '\x01') +
             std::string("\x08\x00", 2));
  EXPECT_EQ(decode_ok_status(wide.data(), wide.size()), 0x0008);
  std::string full = fake_ok(0x0008);  // marker, two one-byte numbers, status, warnings
  for (size_t n = 0; n < 5; n++) {
    exact b(full.substr(0, n));
    EXPECT_EQ(decode_ok_status(b.data(), b.size()), 0) << n;
  }
  exact eof(fake_eof(0x0008));
  EXPECT_TRUE(is_eof_packet(eof.data(), eof.size()));
  EXPECT_EQ(decode_eof_status(eof.data(), eof.size()), 0x0008);
  exact row_of_fe(std::string("\xFE") + std::string(8, 'a'));  // a 9-byte row starting 0xFE
  EXPECT_FALSE(is_eof_packet(row_of_fe.data(), row_of_fe.size()));
  EXPECT_FALSE(is_eof_packet(nullptr, 0));
}

TEST(DecodeColumns, CountDefinitionAndEveryShortenedDefinition) {
  uint64_t count = 0;
  exact three("\x03");
  ASSERT_EQ(decode_column_count(three.data(), three.size(), MY_MAX_COLUMNS, &count), 0);
  EXPECT_EQ(count, 3u);
  for (const std::string &bad :
       {std::string(""), std::string("\x00", 1), std::string("\xFB"), std::string("\xFC\x01"),
        std::string("\xFC\x01\x10")}) {  // 0, NULL, a cut width, 4097 columns
    exact b(bad);
    EXPECT_EQ(decode_column_count(b.data(), b.size(), MY_MAX_COLUMNS, &count), -1);
  }

  std::string def = fake_coldef("price", 246, 63, 0x1001);
  exact b(def);
  my_column col{};
  client_error why;
  ASSERT_EQ(decode_column(b.data(), b.size(), &col, &why), 0);
  EXPECT_STREQ(col.name, "price");
  EXPECT_EQ(col.type, 246);
  EXPECT_EQ(col.charset, 63);
  EXPECT_EQ(col.flags, 0x1001);
  for (size_t n = 0; n + 2 < def.size(); n++) {  // its last two bytes are past the fixed fields
    exact cut(def.substr(0, n));
    EXPECT_EQ(decode_column(cut.data(), cut.size(), &col, &why), -1) << n;
    EXPECT_TRUE(why == client_error::BAD_COLUMN_DEF || why == client_error::BAD_COLUMN_DEF_TAIL);
  }
  // A name length near 2^64 is refused, not wrapped around.
  exact huge(std::string("\xFE") + std::string(8, '\xFF') + def);
  EXPECT_EQ(decode_column(huge.data(), huge.size(), &col, &why), -1);
}

TEST(DecodeRow, CellsNullsAndRowsOfAnotherShape) {
  std::string row = fake_row({"1", fake_cell::null(), std::string(300, 'v'), ""});
  exact b(row);
  my_value cells[4];
  ASSERT_EQ(decode_row(b.data(), b.size(), 4, cells), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(cells[0].data), cells[0].len), "1");
  EXPECT_EQ(cells[1].data, nullptr);
  EXPECT_EQ(cells[1].len, 0u);
  EXPECT_EQ(cells[2].len, 300u);
  EXPECT_EQ(cells[2].data, b.data() + 2 + 1 + 3);  // inside the payload, not copied
  EXPECT_NE(cells[3].data, nullptr);
  EXPECT_EQ(cells[3].len, 0u);
  EXPECT_EQ(decode_row(b.data(), b.size(), 3, cells), -1);  // bytes after the last cell
  EXPECT_EQ(decode_row(b.data(), b.size(), 5, cells), -1);  // a cell missing
  for (size_t n = 0; n < row.size(); n++) {
    exact cut(row.substr(0, n));
    EXPECT_EQ(decode_row(cut.data(), cut.size(), 4, cells), -1) << n;
  }
  exact huge(std::string("\xFE") + std::string(8, '\xFF') + "x");
  EXPECT_EQ(decode_row(huge.data(), huge.size(), 1, cells), -1);
}

// The greeting's version: MariaDB's "5.5.5-" is no part of it, another server's 5.5.5 is.
TEST(DecodeGreeting, ServerVersionTextAndNumber) {
  const struct {
    const char *greeting;
    const char *text;
    uint32_t number;
  } cases[] = {
      {"5.5.5-10.11.19-MariaDB-0+deb12u1", "10.11.19-MariaDB-0+deb12u1", 101119},
      {"8.0.36", "8.0.36", 80036},
      {"5.5.5-log", "5.5.5-log", 50505},
      {"10.4", "10.4", 100400},
      {"", "", 0},
      {"99999999999999999999.1", "99999999999999999999.1", 99990100},  // four digits a part
  };
  for (const auto &c : cases) {
    EXPECT_STREQ(server_version_text(c.greeting), c.text) << c.greeting;
    EXPECT_EQ(server_version_number(c.greeting), c.number) << c.greeting;
  }
}

}  // namespace
