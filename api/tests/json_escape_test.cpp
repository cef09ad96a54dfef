// The JSON string escaper: what each byte becomes, and where the room runs out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "api/json_reply.h"

namespace {

std::string escape(const std::string &src, size_t room) {
  std::string dst(room + 8, '#');
  json_escape(src.c_str(), dst.data(), room);
  EXPECT_EQ(dst[room], '#') << "wrote past the room";
  return std::string(dst.c_str());
}

TEST(JsonEscape, EachByteClass) {
  const struct {
    std::string src, want;
  } cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\r\t\n", "\\r\\t\\n"},
      {"\x01\x08\x0c\x1b\x1f", "\\u0001\\u0008\\u000c\\u001b\\u001f"},
      {" /\x7f", " /\x7f"},
      {"caf\xc3\xa9 \xff\x80", "caf\xc3\xa9 \xff\x80"},
      {"", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(escape(c.src, 1024), c.want) << c.src;
}

TEST(JsonEscape, StopsWhileFewerThanSevenBytesRemain) {
  EXPECT_EQ(escape("abcdefgh", 7), "a");
  EXPECT_EQ(escape("abcdefgh", 10), "abcd");
  EXPECT_EQ(escape("abcdefgh", 6), "");
  EXPECT_EQ(escape("abcdefgh", 1), "");
  // An escape taken at the last allowed position fills the room exactly.
  std::string full = escape("a\x01zz", 8);
  EXPECT_EQ(full, "a\\u0001");
  EXPECT_EQ(full.size(), 7u);
  EXPECT_EQ(escape("ab\"cd", 9), "ab\\\"");
  // Room zero writes nothing at all.
  char one = '#';
  json_escape("x", &one, 0);
  EXPECT_EQ(one, '#');
}

}  // namespace
