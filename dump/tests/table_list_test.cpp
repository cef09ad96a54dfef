// The pure pieces of the table list and column plans: view ordering, EXTRA words, and the
// quoting of names into statements.
#include "dump/table_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dump/column_plan.h"
#include "dump/sql_text.h"

namespace {

TEST(ViewOrder, DependenciesFirstServerOrderAmongEquals) {
  struct {
    const char *what;
    int32_t n;
    std::vector<std::vector<int32_t>> edges;  // {before, after}
    std::vector<int32_t> order;
  } cases[] = {
      {"no dependencies", 3, {}, {0, 1, 2}},
      {"chain against server order", 3, {{2, 1}, {1, 0}}, {2, 1, 0}},
      {"two readers of one view", 4, {{3, 0}, {3, 1}}, {2, 3, 0, 1}},
      {"repeated edge", 2, {{1, 0}, {1, 0}}, {1, 0}},
      {"cycle keeps server order", 3, {{0, 1}, {1, 0}}, {2, 0, 1}},
      {"one view", 1, {}, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> flat;
    for (const auto &e : c.edges) flat.insert(flat.end(), e.begin(), e.end());
    std::vector<int32_t> order(c.n, -1);
    ASSERT_EQ(order_by_dependencies(c.n, reinterpret_cast<const int32_t(*)[2]>(flat.data()),
                                    static_cast<int64_t>(c.edges.size()), order.data()),
              dump_rc::ok);
    EXPECT_EQ(order, c.order);
  }
}

TEST(ColumnExtra, GeneratedAndInvisibleWords) {
  struct {
    const char *extra;
    int generated, invisible;
  } cases[] = {
      {"VIRTUAL GENERATED", 1, 0},
      {"STORED GENERATED", 1, 0},
      {"DEFAULT_GENERATED", 0, 0},
      {"DEFAULT_GENERATED on update CURRENT_TIMESTAMP", 0, 0},
      {"auto_increment", 0, 0},
      {"INVISIBLE", 0, 1},
      {"auto_increment INVISIBLE", 0, 1},
      {"VIRTUAL GENERATED INVISIBLE", 1, 1},
      {"on update current_timestamp()", 0, 0},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c.extra);
    EXPECT_EQ(extra_is_generated(p, strlen(c.extra)), c.generated) << c.extra;
    EXPECT_EQ(extra_is_invisible(p, strlen(c.extra)), c.invisible) << c.extra;
  }
  EXPECT_EQ(extra_is_generated(nullptr, 0), 0);  // a NULL cell
}

TEST(SqlText, IdentifiersAndHexLiterals) {
  sql_text t{};
  st_ident(&t, "a`b``");
  st_puts(&t, "=");
  st_hex(&t, "a`'\n\xff");
  st_puts(&t, ",");
  st_hex(&t, "");
  EXPECT_FALSE(t.failed);
  EXPECT_EQ(std::string(st_str(&t), t.len), "`a``b`````=X'6160270AFF',X''");
  st_free(&t);
  EXPECT_STREQ(st_str(&t), "");

  // A name given with its length: a cell, which has no terminator and may hold any byte.
  const char cell[] = {'x', '`', 0, 'y'};
  st_ident(&t, cell, sizeof cell);
  EXPECT_EQ(std::string(st_str(&t), t.len), std::string("`x``\0y`", 7));
  st_free(&t);
}

}  // namespace
