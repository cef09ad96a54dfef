// Row cells rendered as SQL literals, through writers of several sizes and fill levels.
#include "dump/sql_literal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dump/charset_hex.h"
#include "tests/support/sink_fixture.h"

namespace {

constexpr uint8_t kLong = 3, kNewDecimal = 246, kTimestamp = 7, kBlob = 252, kVarString = 253,
                  kString = 254;
constexpr uint16_t kBinary = 63, kUtf8mb4 = 45;

// The literal rules, one byte at a time: the independent reference the writer must match.
std::string reference(const std::string *v, uint8_t type, uint16_t charset) {
  if (!v) return "NULL";
  bool numeric = type <= 5 || type == 8 || type == 9 || type == 13 || type == 246;
  bool binary = charset == 63 && (type == 15 || type == 16 || (type >= 249 && type <= 254));
  if (numeric) return v->empty() ? "NULL" : *v;
  if (binary) {
    if (v->empty()) return "''";
    std::string out = "0x";
    for (unsigned char c : *v) {
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
    return out;
  }
  std::string out = "'";
  for (char c : *v) {
    switch (c) {
      case 0:
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1A:
        out += "\\Z";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "'";
}

// A writer over a memory file, so every byte handed to the file can be compared.
struct mem_writer {
  int64_t bytes_written = 0;
  mem_sink mem;
  std::vector<uint8_t> storage;
  dump_writer w{};
  explicit mem_writer(uint64_t capacity) : storage(capacity) {
    w.sink = &mem.sink;
    w.bytes_written = &bytes_written;
    w.buf = storage.data();
    w.capacity = capacity;
  }
  std::string written() {
    EXPECT_EQ(dw_flush(&w), 0);
    std::string out = mem.contents();
    EXPECT_EQ(static_cast<size_t>(bytes_written), out.size());
    return out;
  }
};

int render(dump_writer *w, const std::string *v, uint8_t type, uint16_t charset) {
  my_value cell{v ? reinterpret_cast<const uint8_t *>(v->data()) : nullptr, v ? v->size() : 0};
  // An empty string still has a non-null data pointer.
  if (v && v->empty()) cell.data = reinterpret_cast<const uint8_t *>("");
  return dw_sql_value(w, &cell, type, charset);
}

// Writers the rendering must not depend on: the worker's 1 MiB buffer, one nearly full so the
// value crosses a flush, and buffers below and just above the size the value is built in place.
struct writer_shape {
  const char *name;
  uint64_t capacity;
  uint64_t prefill;
};
const writer_shape kShapes[] = {
    {"1MiB", 1 << 20, 0},         {"8KiB-nearly-full", 8192, 8192 - 7}, {"tiny", 16, 5},
    {"below-direct", 4095, 4000}, {"smallest-direct", 4096, 4090},
};

void expect_rendered(const std::string *v, uint8_t type, uint16_t charset, const char *what) {
  std::string want = reference(v, type, charset);
  // Both text paths: the one this processor picks and the one for processors without AVX2.
  for (int plain : {0, 1}) {
    dw_literal_plain_only(plain);
    for (const writer_shape &shape : kShapes) {
      mem_writer mw(shape.capacity);
      std::string pre(shape.prefill, '#');
      ASSERT_EQ(dw_put(&mw.w, pre.data(), pre.size()), 0);
      ASSERT_EQ(render(&mw.w, v, type, charset), 0) << what << " / " << shape.name;
      ASSERT_EQ(dw_puts(&mw.w, ";"), 0);
      std::string got = mw.written();
      EXPECT_TRUE(got == pre + want + ";")
          << what << " / " << shape.name << (plain ? " / plain" : "") << ": got " << got.size()
          << " bytes, want " << pre.size() + want.size() + 1;
    }
  }
  dw_literal_plain_only(0);
}

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

std::string with_every_tenth_escaped(size_t n) {
  std::string s(n, 'x');
  const char esc[] = {0, '\n', '\r', 0x1A, '\'', '\\'};
  for (size_t i = 0; i < n; i += 10) s[i] = esc[(i / 10) % 6];
  return s;
}

TEST(SqlLiteral, TableOfCases) {
  std::string all_bytes;
  for (int b = 0; b < 256; b++) all_bytes += static_cast<char>(b);
  std::string high;
  for (int b = 0x80; b <= 0xFF; b++) high += static_cast<char>(b);
  std::string bin511(511, 0), bin512(512, 0), bin_big(3 << 20, 0);
  for (size_t i = 0; i < bin_big.size(); i++) bin_big[i] = static_cast<char>(i * 131 + 7);
  bin511 = bin_big.substr(0, 511);
  bin512 = bin_big.substr(0, 512);
  std::string text_big = with_every_tenth_escaped(3 << 20);
  std::string all_escapes(1 << 20, '\'');
  std::string empty, zero = "0", dec = "-12.50";
  std::string three = bytes({0x00, 0xAB, 0xFF});
  std::string escapes = bytes({'a', '\'', 'b', '\\', 0, '\n', '\r', 0x1A, '"', '\t', 'z'});

  struct literal_case {
    const char *what;
    const std::string *value;
    uint8_t type;
    uint16_t charset;
    const char *exact;  // the literal spelled out, where it is short
  } cases[] = {
      {"NULL numeric", nullptr, kLong, kUtf8mb4, "NULL"},
      {"NULL binary", nullptr, kBlob, kBinary, "NULL"},
      {"NULL text", nullptr, kVarString, kUtf8mb4, "NULL"},
      {"empty numeric", &empty, kNewDecimal, kBinary, "NULL"},
      {"numeric as sent", &dec, kNewDecimal, kBinary, "-12.50"},
      {"zero", &zero, kLong, kBinary, "0"},
      {"empty binary", &empty, kBlob, kBinary, "''"},
      {"empty text", &empty, kVarString, kUtf8mb4, "''"},
      {"escapes", &escapes, kVarString, kUtf8mb4, "'a\\'b\\\\\\0\\n\\r\\Z\"\tz'"},
      {"timestamp is text", &dec, kTimestamp, kBinary, "'-12.50'"},
      {"blob in utf8mb4 is text", &escapes, kBlob, kUtf8mb4, nullptr},
      {"00 AB FF", &three, kString, kBinary, "0x00ABFF"},
      {"high bytes pass through", &high, kVarString, kUtf8mb4, nullptr},
      {"every byte as text", &all_bytes, kString, kUtf8mb4, nullptr},
      {"every byte as binary", &all_bytes, kString, kBinary, nullptr},
      {"binary 511", &bin511, kBlob, kBinary, nullptr},
      {"binary 512", &bin512, kBlob, kBinary, nullptr},
      {"binary 3 MiB", &bin_big, kBlob, kBinary, nullptr},
      {"text 3 MiB, one in ten escaped", &text_big, kBlob, kUtf8mb4, nullptr},
      {"text 1 MiB, all escaped", &all_escapes, kVarString, kUtf8mb4, nullptr},
  };
  for (const literal_case &c : cases) {
    if (c.exact) {
      ASSERT_EQ(reference(c.value, c.type, c.charset), c.exact) << c.what;
    }
    expect_rendered(c.value, c.type, c.charset, c.what);
  }
}

// Text of a set that utf8mb4 does not carry is its introducer and the bytes as a hexadecimal
// literal, through every writer shape and across a flush.
TEST(SqlLiteral, TextOfAHexSetIsItsIntroducerAndHexDigits) {
  const int32_t cp932 = charset_needs_hex(reinterpret_cast<const uint8_t *>("cp932"), 5);
  ASSERT_GT(cp932, 0);
  std::string empty, two = bytes({0x87, 0x90}), big(70000, 0);
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + 7);
  const std::string *values[] = {nullptr, &empty, &two, &big};
  for (const std::string *v : values) {
    std::string want = "NULL";
    if (v) {
      want = "_cp932 X'";
      for (unsigned char c : *v) {
        want += "0123456789ABCDEF"[c >> 4];
        want += "0123456789ABCDEF"[c & 15];
      }
      want += "'";
    }
    if (v == &two) {
      ASSERT_EQ(want, "_cp932 X'8790'");
    }
    for (const writer_shape &shape : kShapes) {
      mem_writer mw(shape.capacity);
      std::string pre(shape.prefill, '#');
      ASSERT_EQ(dw_put(&mw.w, pre.data(), pre.size()), 0);
      my_value cell{v ? reinterpret_cast<const uint8_t *>(v->data()) : nullptr, v ? v->size() : 0};
      ASSERT_EQ(dw_text_as_hex(&mw.w, &cell, cp932), 0) << shape.name;
      EXPECT_TRUE(mw.written() == pre + want) << shape.name << ", " << (v ? v->size() : 0);
    }
  }
}

// Lengths around every copy, block and tail boundary, with escapes at random places and
// densities.
TEST(SqlLiteral, RandomValuesMatchTheRules) {
  std::mt19937 rng(12345);
  const char pool[] = {0, '\n', '\r', 0x1A, '\'', '\\', 'a', '"', '\t', static_cast<char>(0xC3)};
  for (int round = 0; round < 300; round++) {
    size_t len = round < 100 ? round : rng() % 700;
    static const unsigned kOneIn[] = {0, 16, 4, 1};  // none, few, many, all escaped
    unsigned density = rng() % 4;
    std::string v(len, 0);
    for (char &c : v) {
      bool esc = density && rng() % kOneIn[density] == 0;
      c = esc ? pool[rng() % 6]
              : static_cast<char>(rng() % 2 ? pool[6 + rng() % 4] : 32 + rng() % 90);
    }
    expect_rendered(&v, kVarString, kUtf8mb4, "random text");
    expect_rendered(&v, kBlob, kBinary, "random binary");
    std::string digits;  // a numeric cell holds a number (see NumericCellsMustBeNumbers)
    for (char c : v) digits += static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
    expect_rendered(&digits, kLong, kBinary, "random numeric");
  }
}

// Numbers of every form the rule allows, of lengths on both sides of 16 and 32 bytes.
const char *const kNumbers[] = {"0",
                                "-12",
                                "+7",
                                "3.25",
                                ".5",
                                "5.",
                                "-0.0",
                                "1e10",
                                "2.5E-3",
                                "6e+07",
                                "1234567890123456",
                                "12345678901234567",
                                "428571.4285714286",
                                "18446744073709551615",
                                "-1234567890123456789012345678.90",
                                "12345678901234567890123456789.012",
                                "-1.7976931348623157e308"};

// A numeric cell is written bare only when its bytes are a number: an optional sign, digits
// with at most one point, an optional exponent with its own optional sign. Anything else is
// refused with nothing written, so no byte of it reaches the file.
TEST(SqlLiteral, NumericCellsMustBeNumbers) {
  const char *not_numbers[] = {".",     "-",   "+",    "1e",   "1e+",    "e5",  "1.2.3",
                               "--1",   " 1",  "1 ",   "0x1F", "inf",    "NaN", "1,5",
                               "1e5.5", "1);", "1)\n", "1'",   "1e-5e2", "١٢"};
  for (const char *n : kNumbers) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(dw_is_number(reinterpret_cast<const uint8_t *>(n), strlen(n)));
    std::string v = n;
    expect_rendered(&v, kNewDecimal, kBinary, n);
  }
  for (const char *n : not_numbers) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(dw_is_number(reinterpret_cast<const uint8_t *>(n), strlen(n)));
    for (uint8_t type : {kLong, kNewDecimal}) {
      mem_writer mw(1 << 20);
      std::string v = n;
      EXPECT_EQ(render(&mw.w, &v, type, kBinary), DW_NOT_A_NUMBER);
      EXPECT_EQ(mw.written(), "");
    }
  }
  // Every length and every position, so that each word size and the overlapping last word
  // are crossed: digits alone and digits with one point are numbers; a stray byte, or a
  // second point, anywhere is not.
  auto is_number = [](const std::string &t) {
    return dw_is_number(reinterpret_cast<const uint8_t *>(t.data()), t.size());
  };
  for (size_t n = 1; n <= 24; n++) {
    std::string digits(n, '7');
    EXPECT_TRUE(is_number(digits)) << digits;
    EXPECT_TRUE(is_number("-" + digits)) << digits;
    for (size_t at = 0; at < n; at++) {
      std::string t = digits;
      for (char stray : {'x', '/', ':', '\0', static_cast<char>(0xB7), ' ', static_cast<char>(0xFA),
                         static_cast<char>(0xFF)}) {
        t[at] = stray;
        EXPECT_FALSE(is_number(t)) << n << " " << at;
      }
      t[at] = '.';
      EXPECT_EQ(is_number(t), n > 1) << t;  // "." alone has no digit
      if (at + 1 < n) {
        t[at + 1] = '.';
        EXPECT_FALSE(is_number(t)) << t;
      }
    }
  }
  // Text columns carry any bytes, quoted.
  std::string sql = "1); DROP TABLE t; --";
  expect_rendered(&sql, kVarString, kUtf8mb4, "text");
}

// A row laid out as a row packet: every cell behind a length byte, so that the cells before
// the last are followed by more of the packet, which dw_sql_row may read past them.
struct packet_row {
  std::string packet;
  std::vector<my_value> cells;
  std::vector<uint8_t> kinds;
  std::string want;  // the cells by the rules, comma-separated
  void add(const std::string *v, uint8_t type, uint16_t charset) {
    packet += static_cast<char>(v ? 0 : 0xFB);
    offsets.push_back(v ? packet.size() : std::string::npos);
    if (v) packet += *v;
    lengths.push_back(v ? v->size() : 0);
    kinds.push_back(dw_cell_kind(type, charset));
    want += (kinds.size() > 1 ? "," : "") + reference(v, type, charset);
  }
  // The cells point into the packet once it is complete.
  void seal() {
    const uint8_t *base = reinterpret_cast<const uint8_t *>(packet.data());
    for (size_t i = 0; i < offsets.size(); i++) {
      bool null = offsets[i] == std::string::npos;
      // An empty value at the packet's end still points at a byte: its terminator.
      cells.push_back(my_value{null ? nullptr : base + offsets[i], lengths[i]});
    }
  }
  const uint8_t *end() const {
    return reinterpret_cast<const uint8_t *>(packet.data()) + packet.size();
  }
  std::vector<size_t> offsets, lengths;
};

// Rows of every kind of cell, short and long, near the packet's end and far from it: the same
// bytes as the cells written one by one, with and without bytes to read past a cell, through
// every writer shape and both text paths.
TEST(SqlLiteral, RowsMatchTheCellsOneByOne) {
  std::mt19937 rng(777);
  const char pool[] = {0, '\n', '\r', 0x1A, '\'', '\\', 'a', '"', '\t', static_cast<char>(0xC3)};
  for (int round = 0; round < 120; round++) {
    packet_row r;
    std::vector<std::string> values(1 + rng() % 10);
    for (std::string &v : values) {
      unsigned pick = rng() % 8;
      size_t len = pick == 7 ? 100 + rng() % 600 : rng() % 70;
      if (pick < 3) {
        v = kNumbers[rng() % (sizeof kNumbers / sizeof kNumbers[0])];
      } else {
        v.assign(len, 0);
        for (char &c : v)
          c = rng() % 12 == 0 ? pool[rng() % 6] : static_cast<char>(32 + rng() % 90);
      }
      bool null = rng() % 9 == 0;
      if (pick < 3)
        r.add(null ? nullptr : &v, kNewDecimal, kBinary);
      else if (pick < 5)
        r.add(null ? nullptr : &v, kBlob, kBinary);
      else
        r.add(null ? nullptr : &v, kVarString, kUtf8mb4);
    }
    r.seal();
    for (int plain : {0, 1}) {
      dw_literal_plain_only(plain);
      for (const writer_shape &shape : kShapes) {
        for (const uint8_t *readable : {r.end(), static_cast<const uint8_t *>(nullptr)}) {
          mem_writer mw(shape.capacity);
          std::string pre(shape.prefill, '#');
          ASSERT_EQ(dw_put(&mw.w, pre.data(), pre.size()), 0);
          int32_t bad = -1;
          ASSERT_EQ(dw_sql_row(&mw.w, r.cells.data(), r.kinds.data(),
                               static_cast<int32_t>(r.cells.size()), readable, &bad),
                    0);
          EXPECT_EQ(bad, -1);
          ASSERT_TRUE(mw.written() == pre + r.want)
              << "round " << round << " / " << shape.name << (plain ? " / plain" : "")
              << (readable ? " / padded" : "");
        }
      }
    }
  }
  dw_literal_plain_only(0);
}

// A numeric cell that is not a number stops the row at its column: the cells before it and
// the comma before it are written, nothing of it, whether bytes follow it or not.
TEST(SqlLiteral, RowStopsAtACellThatIsNotANumber) {
  std::string text = "it's", one = "1", tail(40, 't');  // bytes enough to read past the cell
  for (std::string bad :
       {")1", "1);", "1-2", "1.2.3", ".", "-", "+.", "1e", "x", "0x1F", "123456789012345678x",
        "1234567890123456789012345678901x", "1234567890123456789012345678901234x"}) {
    packet_row r;
    r.add(&text, kVarString, kUtf8mb4);
    r.add(&one, kLong, kBinary);
    r.add(&bad, kNewDecimal, kBinary);
    r.add(&tail, kVarString, kUtf8mb4);
    r.seal();
    for (const uint8_t *readable : {r.end(), static_cast<const uint8_t *>(nullptr)}) {
      mem_writer mw(1 << 20);
      int32_t bad_column = -1;
      EXPECT_EQ(dw_sql_row(&mw.w, r.cells.data(), r.kinds.data(), 4, readable, &bad_column),
                DW_NOT_A_NUMBER)
          << bad;
      EXPECT_EQ(bad_column, 2) << bad;
      EXPECT_EQ(mw.written(), "'it\\'s',1,") << bad;
    }
  }
}

TEST(SqlLiteral, FullDiskFailsTheValue) {
  for (const writer_shape &shape : kShapes) {
    output_sink full;
    open_sink(&full, "/dev/full", output_options{});
    int64_t bytes_written = 0;
    std::vector<uint8_t> storage(shape.capacity);
    dump_writer w{&full, &bytes_written, storage.data(), shape.capacity, 0, 0, nullptr};
    std::string big = with_every_tenth_escaped(2 << 20);
    EXPECT_EQ(render(&w, &big, kVarString, kUtf8mb4), -1) << shape.name;
    EXPECT_EQ(render(&w, &big, kBlob, kBinary), -1) << shape.name;
    EXPECT_EQ(bytes_written, 0);
    EXPECT_LE(w.fill, w.capacity);
    sink_abort(&full);
  }
}

}  // namespace
