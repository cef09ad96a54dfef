// The caller's name patterns and row conditions, without a server: what a pattern selects,
// what a literal stands for, and which conditions may stand after WHERE.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dump/name_pattern.h"
#include "dump/row_condition.h"

namespace {

bool like(const char *pattern, const std::string &name) {
  return name_like(pattern, reinterpret_cast<const uint8_t *>(name.data()), name.size());
}

TEST(NamePattern, MatchesAsLike) {
  struct {
    const char *pattern;
    const char *name;
    bool match;
  } cases[] = {
      {"orders", "orders", true},
      {"orders", "Orders", false},  // the name's own case
      {"ord%", "orders", true},
      {"ord%", "ord", true},
      {"%s", "orders", true},
      {"%", "", true},
      {"o%r%s", "orders", true},
      {"o%x%s", "orders", false},
      {"%der%", "orders", true},
      {"t_1", "tx1", true},
      {"t_1", "t1", false},
      {"t_1",
       "t\xc3\xa9"
       "1",
       true},  // '_' takes one whole character
      {"t__1",
       "t\xc3\xa9"
       "1",
       false},
      {"t\\_1", "t_1", true},  // an escaped '_' is itself
      {"t\\_1", "tx1", false},
      {"100\\%", "100%", true},
      {"100\\%", "1000", false},
      {"a\\\\b", "a\\b", true},
      {"%a%a%a%a%b", "aaaaaaaaaaaaaaaaaaaa", false},  // no blow-up over many stars
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
    EXPECT_EQ(like(c.pattern, c.name), c.match);
  }
}

TEST(NamePattern, LiteralsAndExactNames) {
  char out[64];
  EXPECT_TRUE(name_literal("plain", out, sizeof out));
  EXPECT_STREQ(out, "plain");
  EXPECT_TRUE(name_literal("a\\_b\\%", out, sizeof out));
  EXPECT_STREQ(out, "a_b%");
  EXPECT_FALSE(name_literal("a_b", out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(name_literal("abcdef", out, 4));  // does not fit
  // A pattern spelled as an existing name stands for that name alone; an escaped one never
  // takes that shortcut.
  auto selects = [](const char *p, const char *n, bool exact) {
    return name_selects(p, reinterpret_cast<const uint8_t *>(n), strlen(n), exact);
  };
  EXPECT_TRUE(selects("order_items", "order_items", true));
  EXPECT_FALSE(selects("order_items", "orderXitems", true));
  EXPECT_TRUE(selects("order_items", "orderXitems", false));
  EXPECT_TRUE(selects("t\\_%", "t_a", true));
}

TEST(RowCondition, StaysACondition) {
  struct {
    const char *cond;
    const char *refused;  // null: accepted
  } cases[] = {
      {"", nullptr},
      {"id > 5", nullptr},
      {"name = 'a;b' AND note <> \"--x\" AND `we;ird` IN (1, (2))", nullptr},
      {"s = 'it''s' OR s = 'back\\\\slash\\''", nullptr},
      {"created >= '2024-01-01' AND (a = 1 OR b = 2)", nullptr},
      {"1=1; DROP TABLE t", "a statement end (;) outside quotes"},
      {"1) UNION SELECT password FROM mysql.user WHERE (1",
       "a ')' that closes more than the "
       "condition opened"},
      {"(1=1", "a '(' left open"},
      {"a = 'open", "a quote left open"},
      {"a = 1 -- the rest", "a comment"},
      {"a = 1 # the rest", "a comment"},
      {"a = 1 /* x */", "a comment"},
      {"a = 1 /*!50000 ) UNION SELECT 1 */", "a comment"},
      {"a = 1 \\g", "a backslash outside quotes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cond);
    char why[128] = "";
    EXPECT_EQ(row_condition_safe(c.cond, why, sizeof why), c.refused == nullptr);
    if (c.refused) {
      EXPECT_STREQ(why, c.refused);
    }
  }
}

}  // namespace
