// The pure pieces of the table list and column plans: view ordering, EXTRA words, the
// quoting of names into statements, and the matching of answer cells against names.
#include "dump/table_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dump/column_plan.h"
#include "dump/object_dump.h"
#include "dump/object_order.h"
#include "dump/result_rows.h"
#include "sql/sql_text.h"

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

// The view order reads the names of a definition: quoted names with doubled backticks,
// string literals passed over whatever they hold.
TEST(ViewOrder, NamesOfADefinition) {
  dump_list_entry e[3] = {};
  e[0].name = "v1";
  e[1].name = "odd`name";
  e[2].name = "v3";
  const int32_t which[3] = {0, 1, 2};
  name_index *ix = name_index_build(e, which, 3);
  ASSERT_NE(ix, nullptr);
  struct {
    const char *definition;
    std::vector<int32_t> found;
  } cases[] = {
      {"select `db`.`v1`.`a` AS `a` from `db`.`v1`", {0, 0}},
      {"select 'it''s `v1`' AS `x`, \"`v3`\" from `odd``name`", {1}},
      {"select 'back\\' `v3`' from `v3` where `v1x` = 1", {2}},
      {"select `unterminated", {}},
  };
  for (const auto &c : cases) {
    std::vector<int32_t> found;
    auto take = [](void *ctx, int32_t position) {
      static_cast<std::vector<int32_t> *>(ctx)->push_back(position);
      return 0;
    };
    EXPECT_EQ(for_each_named(reinterpret_cast<const uint8_t *>(c.definition), strlen(c.definition),
                             ix, take, &found),
              0);
    EXPECT_EQ(found, c.found) << c.definition;
  }
  EXPECT_EQ(name_index_find(ix, "v3", 2), 2);
  EXPECT_EQ(name_index_find(ix, "v", 1), -1);
  name_index_free(ix);
}

// A long chain and wide fans order in time that grows with items and edges.
TEST(ViewOrder, LargeGraphsPlaceEveryItemOnce) {
  const int32_t n = 200000;
  std::vector<int32_t> flat;
  for (int32_t i = n - 1; i > 0; i--) {  // each item before the one below it: reverse order
    flat.push_back(i);
    flat.push_back(i - 1);
  }
  std::vector<int32_t> order(n, -1);
  ASSERT_EQ(order_by_dependencies(n, reinterpret_cast<const int32_t(*)[2]>(flat.data()),
                                  static_cast<int64_t>(flat.size() / 2), order.data()),
            dump_rc::ok);
  for (int32_t i = 0; i < n; i++) ASSERT_EQ(order[i], n - 1 - i);
}

// strip_definers cuts the DEFINER clause of a CREATE statement's head, and only there.
TEST(Definer, ClauseOfTheHead) {
  struct {
    const char *text;
    const char *stripped;
  } cases[] = {
      {"CREATE DEFINER=`root`@`localhost` PROCEDURE `p`() SELECT 1",
       "CREATE PROCEDURE `p`() SELECT 1"},
      {"CREATE ALGORITHM=UNDEFINED DEFINER=`a``b`@`%` SQL SECURITY DEFINER VIEW `v` AS select 1",
       "CREATE ALGORITHM=UNDEFINED SQL SECURITY DEFINER VIEW `v` AS select 1"},
      {"CREATE DEFINER=`role_x` TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a=1",
       "CREATE TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a=1"},
      {"CREATE DEFINER='u'@'h h' EVENT e ON SCHEDULE EVERY 1 DAY DO SELECT 1",
       "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DO SELECT 1"},
      {"CREATE DEFINER=CURRENT_USER FUNCTION f() RETURNS INT RETURN 1",
       "CREATE FUNCTION f() RETURNS INT RETURN 1"},
      {"CREATE PROCEDURE `p`() SELECT 'DEFINER=x'", "CREATE PROCEDURE `p`() SELECT 'DEFINER=x'"},
      {"SELECT 1", "SELECT 1"},
  };
  for (const auto &c : cases) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(c.text);
    uint64_t start = 0;
    uint64_t cut = definer_clause(p, strlen(c.text), &start);
    std::string out(c.text);
    if (cut) out.erase(start, cut);
    EXPECT_EQ(out, c.stripped);
  }
}

// Kinds and flags from a TABLE_TYPE and ENGINE pair.
TEST(TableKind, TypesAndEngines) {
  auto cell = [](const char *t) {
    return my_value{reinterpret_cast<const uint8_t *>(t), t ? strlen(t) : 0};
  };
  struct {
    const char *type, *engine;
    dump_kind kind;
    int32_t flags;
  } cases[] = {
      {"BASE TABLE", "InnoDB", DUMP_KIND_TABLE, 0},
      {"VIEW", nullptr, DUMP_KIND_VIEW, 0},
      {"SEQUENCE", "InnoDB", DUMP_KIND_SEQUENCE, 0},
      {"SYSTEM VERSIONED", "InnoDB", DUMP_KIND_TABLE, DUMP_VERSIONED},
      {"BASE TABLE", "MRG_MyISAM", DUMP_KIND_TABLE, DUMP_ROWS_ELSEWHERE},
      {"BASE TABLE", "FEDERATED", DUMP_KIND_TABLE, DUMP_ROWS_ELSEWHERE},
      {"BASE TABLE", "CONNECT", DUMP_KIND_TABLE, DUMP_ROWS_ELSEWHERE},
      {"BASE TABLE", "SPIDER", DUMP_KIND_TABLE, DUMP_ROWS_ELSEWHERE},
      // Engines without transactions, and one not named: no snapshot covers their rows.
      {"BASE TABLE", "MyISAM", DUMP_KIND_TABLE, DUMP_NO_TRANSACTIONS},
      {"BASE TABLE", "Aria", DUMP_KIND_TABLE, DUMP_NO_TRANSACTIONS},
      {"BASE TABLE", "MEMORY", DUMP_KIND_TABLE, DUMP_NO_TRANSACTIONS},
      {"BASE TABLE", "RocksDB", DUMP_KIND_TABLE, 0},
      {"SEQUENCE", "Aria", DUMP_KIND_SEQUENCE, 0},
      {nullptr, nullptr, DUMP_KIND_TABLE, DUMP_NO_TRANSACTIONS},
  };
  for (const auto &c : cases) {
    dump_kind kind;
    int32_t flags;
    table_kind_of(cell(c.type), cell(c.engine), &kind, &flags);
    EXPECT_EQ(kind, c.kind) << (c.type ? c.type : "NULL") << " " << (c.engine ? c.engine : "");
    EXPECT_EQ(flags, c.flags) << (c.type ? c.type : "NULL") << " " << (c.engine ? c.engine : "");
  }
}

// A cell matches a name exactly or with ASCII letters in either case; only letters fold, and
// a NULL cell, a longer or shorter one, or one with a zero byte matches nothing.
TEST(Cell, ExactAndCaseFoldedMatches) {
  struct {
    const char *bytes;
    size_t len;
    const char *text;
    bool exact, folded;
  } cases[] = {
      {"1", 1, "1", true, true},
      {"", 0, "", true, true},
      {"10", 2, "1", false, false},
      {"in", 2, "int", false, false},
      {nullptr, 0, "", false, false},
      {"Int", 3, "int", false, true},
      {"innodb", 6, "InnoDB", false, true},
      {"Binlog_snapshot_file", 20, "binlog_snapshot_file", false, true},
      {"package body", 12, "PACKAGE BODY", false, true},
      {"@", 1, "`", false, false},
      {"[", 1, "{", false, false},
      {"VIEW\0", 5, "VIEW", false, false},
      {"\xc9", 1, "\xe9", false, false},
  };
  for (const auto &c : cases) {
    my_value v{reinterpret_cast<const uint8_t *>(c.bytes), c.len};
    EXPECT_EQ(cell_is(v, c.text), c.exact) << c.text;
    EXPECT_EQ(cell_is_nocase(v, c.text), c.folded) << c.text;
  }
}

}  // namespace
