// Numbers a hostile server gives the work plan: row estimates past any table and key bounds
// past any integer key. An estimate that is no number reads the table whole; a key bound that
// is none fails the dump naming the key. (The sanitizer build stops on any overflow.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/wire.h"
#include "dump/dump_config.h"
#include "dump/work_plan.h"
#include "tests/support/fake_server.h"

namespace {

void answer(fake_server &fs, const std::vector<std::string> &cols,
            const std::vector<std::vector<fake_cell>> &rows) {
  fs.expect();
  fs.send(fake_lenenc(cols.size()));
  for (const std::string &c : cols) fs.send(fake_coldef(c));
  fs.send(fake_eof());
  for (const auto &r : rows) fs.send(fake_row(r));
  fs.send(fake_eof());
}

struct plan_run {
  dump_rc rc;
  int64_t rows;         // the estimate work_info_load read
  int32_t pieces;       // pieces of the plan
  std::string refused;  // plan.refused
};

// Loads the facts of one table `t` with an integer key `id` and plans it for 1000-row ranges;
// min and max are the answer to the MIN/MAX query, asked only when the estimate calls for
// ranges.
plan_run plan_with(const std::string &table_rows, const fake_cell &min, const fake_cell &max,
                   bool ranged) {
  fake_server fs;
  fs.send(fake_greeting());
  fs.expect();
  fs.send(fake_ok());
  answer(fs,
         {"TABLE_NAME", "TABLE_TYPE", "ENGINE", "TABLE_ROWS", "AVG_ROW_LENGTH", "CREATE_OPTIONS"},
         {{"t", "BASE TABLE", "InnoDB", table_rows, "100", ""}});
  if (ranged) {
    // The key, its column's type, the plain SELECT's plan, then the key's bounds.
    answer(fs,
           {"TABLE_NAME", "INDEX_NAME", "COLUMN_NAME", "NON_UNIQUE", "NULLABLE", "SUB_PART",
            "COLLATION", "INDEX_TYPE"},
           {{"t", "PRIMARY", "id", "0", "", fake_cell::null(), "A", "BTREE"}});
    answer(fs, {"TABLE_NAME", "COLUMN_NAME", "DATA_TYPE", "CHARACTER_SET_NAME"},
           {{"t", "id", "bigint", fake_cell::null()}});
    answer(fs, {"id", "select_type", "table", "type", "possible_keys", "key"},
           {{"1", "SIMPLE", "t", "ALL", fake_cell::null(), fake_cell::null()}});
    answer(fs, {"MIN", "MAX"}, {{min, max}});
  }
  fs.start();
  my_conn conn{};
  plan_run out{dump_rc::failed, 0, 0, ""};
  EXPECT_EQ(0, my_connect(&conn, "127.0.0.1", fs.port(), "u", "pw", nullptr)) << conn.err_msg;
  dump_list list{};
  EXPECT_EQ(list_add(&list, reinterpret_cast<const uint8_t *>("t"), 1, DUMP_KIND_UNKNOWN, 0),
            dump_rc::ok);
  work_info info{};
  dump_config config;
  dump_config_defaults(&config);
  config.chunk_rows = 1000;
  config.include_data = 1;
  out.rc = work_info_load(&conn, "db", &config, &list, &info, true);
  out.rows = info.rows;
  if (out.rc == dump_rc::ok) {
    work_plan plan;
    out.rc = work_plan_build(&conn, &config, &list, &info, false, true, &plan);
    out.pieces = plan.piece_count;
    out.refused = plan.refused;
    work_plan_free(&plan);
  }
  work_info_free(&info, 1);
  my_close(&conn);
  fs.join();
  dump_list_free(&list);
  return out;
}

TEST(WorkPlanNumbers, AnEstimatePastAnyTableReadsItWhole) {
  for (const char *rows : {"18446744073709551616", "9223372036854775807", "4611686018427387905",
                           "123456789012345678901234567890123456789012345", "12e3", ""}) {
    plan_run r = plan_with(rows, "", "", false);
    EXPECT_EQ(r.rc, dump_rc::ok) << rows;
    EXPECT_EQ(r.rows, -1) << rows;
    EXPECT_EQ(r.pieces, 1) << rows;
  }
  plan_run r = plan_with("4611686018427387904", "1", "4611686018427387904", true);
  EXPECT_EQ(r.rc, dump_rc::ok);
  EXPECT_EQ(r.rows, int64_t{1} << 62);
  EXPECT_EQ(r.pieces, 65537) << "the largest estimate still cut, into the most ranges";
}

TEST(WorkPlanNumbers, KeyBoundsOutsideAnyIntegerKeyFailNamingIt) {
  struct {
    fake_cell min, max;
    bool ok;
  } cases[] = {
      {"-9223372036854775808", "18446744073709551615", true},
      {"1", "123456789012345678901234567890123456789012345", false},
      {"-123456789012345678901234567890123456789012345", "1", false},
      {"1", "18446744073709551616", false},
      {"-9223372036854775809", "1", false},
      {"1", "abc", false},
      {"-", "5", false},
      {"1.5", "5", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.min.text + " " + c.max.text);
    plan_run r = plan_with("5000", c.min, c.max, true);
    if (c.ok) {
      EXPECT_EQ(r.rc, dump_rc::ok);
      EXPECT_EQ(r.pieces, 6);  // the definition and five ranges
    } else {
      EXPECT_EQ(r.rc, dump_rc::refused);
      EXPECT_EQ(r.refused, "bad numeric value in `t`.`id`");
    }
  }
  // An empty table answers NULL: it is read whole.
  plan_run r = plan_with("5000", fake_cell::null(), fake_cell::null(), true);
  EXPECT_EQ(r.rc, dump_rc::ok);
  EXPECT_EQ(r.pieces, 1);
}

}  // namespace
