// Column look-up for a table's data part: generated, invisible and FLOAT columns.
#include "dump/column_plan.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "dump/result_rows.h"

namespace {

// True when word appears in the cell as a whole word: not touching a letter, digit or
// underscore on either side, so "DEFAULT_GENERATED" does not count as "GENERATED".
bool has_word(const uint8_t *s, uint64_t len, const char *word) {
  uint64_t n = strlen(word);
  auto part_of_word = [](uint8_t c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  if (!s) return false;
  for (uint64_t i = 0; i + n <= len; i++) {
    if (strncasecmp(reinterpret_cast<const char *>(s) + i, word, n) != 0) continue;
    if (i > 0 && part_of_word(s[i - 1])) continue;
    if (i + n < len && part_of_word(s[i + n])) continue;
    return true;
  }
  return false;
}

bool cell_is(const my_value &v, const char *text) {
  uint64_t n = strlen(text);
  return v.data && v.len == n && strncasecmp(reinterpret_cast<const char *>(v.data), text, n) == 0;
}

// Fills the texts the look-up left empty with the plain forms; ok or no_memory.
dump_rc plain_texts(column_plan *plan, const char *table) {
  if (!plan->select.len) {
    st_puts(&plan->select, "SELECT * FROM ");
    st_ident(&plan->select, table);
  }
  if (!plan->insert_head.len) {
    st_puts(&plan->insert_head, "INSERT INTO ");
    st_ident(&plan->insert_head, table);
    st_puts(&plan->insert_head, " VALUES\n(");
  }
  return plan->select.failed || plan->insert_head.failed ? dump_rc::no_memory : dump_rc::ok;
}

}  // namespace

int32_t extra_is_generated(const uint8_t *extra, uint64_t len) {
  return has_word(extra, len, "GENERATED") ? 1 : 0;
}

int32_t extra_is_invisible(const uint8_t *extra, uint64_t len) {
  return has_word(extra, len, "INVISIBLE") ? 1 : 0;
}

void column_plan_free(column_plan *plan) {
  st_free(&plan->select);
  st_free(&plan->insert_head);
  plan->no_columns = 0;
}

// One pass over the COLUMNS rows builds both lists; the plain texts replace them at the end
// when no column needs naming.
dump_rc column_plan_load(my_conn *conn, const char *db, const char *table, column_plan *plan) {
  *plan = column_plan{};
  sql_text q{};
  st_puts(&q,
          "SELECT COLUMN_NAME,EXTRA,DATA_TYPE FROM information_schema.COLUMNS WHERE "
          "TABLE_SCHEMA=");
  st_hex(&q, db);
  st_puts(&q, " AND TABLE_NAME=");
  st_hex(&q, table);
  st_puts(&q, " ORDER BY ORDINAL_POSITION");
  if (q.failed) {
    st_free(&q);
    return dump_rc::no_memory;
  }
  // Cells of the three columns asked for that an answer lacks read as NULL.
  result_rows r;
  dump_rc opened = rows_open(conn, q.p, 3, &r);
  st_free(&q);
  if (opened == dump_rc::no_result) return plain_texts(plan, table);  // no answer: plain texts
  if (opened != dump_rc::ok) return opened;
  const my_value *row = r.row;
  sql_text cols{};   // select list
  sql_text names{};  // insert list
  int32_t selected = 0;
  bool named = false, special = false;
  int32_t rc;
  for (;;) {
    rc = rows_next(conn, &r);
    if (rc != 1) break;
    if (!row[0].data) continue;
    bool generated = extra_is_generated(row[1].data, row[1].len);
    bool invisible = extra_is_invisible(row[1].data, row[1].len);
    bool is_float = cell_is(row[2], "float");
    if (generated || invisible) named = special = true;
    if (is_float) special = true;
    if (generated) continue;
    if (selected++) {
      st_put(&cols, ",", 1);
      st_put(&names, ",", 1);
    }
    if (is_float) st_puts(&cols, "CAST(");
    st_ident(&cols, row[0].data, row[0].len);
    if (is_float) st_puts(&cols, " AS DOUBLE)");
    st_ident(&names, row[0].data, row[0].len);
  }
  rows_close(&r);
  if (rc < 0) {
    st_free(&cols);
    st_free(&names);
    return dump_rc::conn_failed;
  }
  if (special) {
    st_puts(&plan->select, "SELECT ");
    st_put(&plan->select, st_str(&cols), cols.len);
    st_puts(&plan->select, " FROM ");
    st_ident(&plan->select, table);
  }
  if (named) {
    st_puts(&plan->insert_head, "INSERT INTO ");
    st_ident(&plan->insert_head, table);
    st_puts(&plan->insert_head, " (");
    st_put(&plan->insert_head, st_str(&names), names.len);
    st_puts(&plan->insert_head, ") VALUES\n(");
  }
  plan->no_columns = special && selected == 0;
  dump_rc result = cols.failed || names.failed ? dump_rc::no_memory : plain_texts(plan, table);
  st_free(&cols);
  st_free(&names);
  return result;
}
