// Column look-up for a table's data part: generated, invisible and FLOAT columns.
#include "dump/column_plan.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "dump/charset_hex.h"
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
  free(plan->hex_charset);
  st_free(&plan->names);
  *plan = column_plan{};
}

const char *column_plan_name(const column_plan *plan, int32_t index) {
  if (index < 0 || index >= plan->count) return nullptr;
  const char *p = st_str(&plan->names);
  for (int32_t i = 0; i < index; i++) p += strlen(p) + 1;
  return p;
}

namespace {

// The two lists a plan is built from while the COLUMNS rows are read: the select list (with
// the casts) and the insert list, and what the columns seen so far call for.
struct plan_lists {
  sql_text cols;   // select list
  sql_text names;  // insert list
  int32_t selected;
  bool named;         // the INSERT must name its columns (generated or invisible ones)
  bool special;       // the SELECT must name its columns (and cast some)
  bool period_named;  // a row start or end column the definition names
  bool failed;        // memory ran out
};

void add_column(plan_lists *l, column_plan *plan, const uint8_t *name, uint64_t len, bool is_float,
                int32_t hex) {
  if (l->selected++) {
    st_put(&l->cols, ",", 1);
    st_put(&l->names, ",", 1);
  }
  if (is_float || hex) st_puts(&l->cols, "CAST(");
  st_ident(&l->cols, name, len);
  if (is_float) st_puts(&l->cols, " AS DOUBLE)");
  if (hex) st_puts(&l->cols, " AS BINARY)");
  st_ident(&l->names, name, len);
  st_put(&plan->names, name, len);
  st_put(&plan->names, "", 1);
  int32_t *h = static_cast<int32_t *>(
      realloc(plan->hex_charset, static_cast<size_t>(l->selected) * sizeof(int32_t)));
  if (!h) {
    l->failed = true;
    return;
  }
  plan->hex_charset = h;
  plan->hex_charset[l->selected - 1] = hex;
  plan->count = l->selected;
}

// One COLUMNS row. A column left out of the lists would silently leave the dump, and a zero
// byte would end the statement text early: either fails the dump.
dump_rc take_column(dump_context *s, const char *table, bool history, const my_value *row,
                    plan_lists *l, column_plan *plan) {
  if (!row[0].data || memchr(row[0].data, 0, row[0].len)) {
    sql_text quoted{};
    st_ident(&quoted, table);
    worker_fail(s, row[0].data ? dump_error::COLUMN_NAME_ZERO : dump_error::NULL_COLUMN_NAME,
                st_str(&quoted));
    st_free(&quoted);
    return dump_rc::failed;
  }
  bool generated = extra_is_generated(row[1].data, row[1].len);
  bool invisible = extra_is_invisible(row[1].data, row[1].len);
  bool is_float = cell_is_nocase(row[2], "float");
  bool period = cell_is_nocase(row[3], "ROW START") || cell_is_nocase(row[3], "ROW END");
  int32_t hex = charset_needs_hex(row[4].data, row[4].len);
  if (generated || invisible) l->named = l->special = true;
  if (is_float || hex) l->special = true;
  if (history && period) {
    l->period_named = true;  // taken in
  } else if (generated) {
    return dump_rc::ok;
  }
  add_column(l, plan, row[0].data, row[0].len, is_float, hex);
  return dump_rc::ok;
}

// The plan's SELECT and INSERT heads from the lists, where they must name the columns; the
// plain texts for the rest.
dump_rc write_texts(plan_lists *l, column_plan *plan, const char *table, bool history) {
  if (history) {
    if (!l->period_named) {  // the implicit period columns, which information_schema leaves out
      add_column(l, plan, reinterpret_cast<const uint8_t *>("ROW_START"), 9, false, 0);
      add_column(l, plan, reinterpret_cast<const uint8_t *>("ROW_END"), 7, false, 0);
    }
    l->named = l->special = true;
  }
  if (l->special) {
    st_puts(&plan->select, "SELECT ");
    st_put(&plan->select, st_str(&l->cols), l->cols.len);
    st_puts(&plan->select, " FROM ");
    st_ident(&plan->select, table);
    if (history) st_puts(&plan->select, " FOR SYSTEM_TIME ALL");
  }
  if (l->named) {
    st_puts(&plan->insert_head, "INSERT INTO ");
    st_ident(&plan->insert_head, table);
    st_puts(&plan->insert_head, " (");
    st_put(&plan->insert_head, st_str(&l->names), l->names.len);
    st_puts(&plan->insert_head, ") VALUES\n(");
  }
  plan->no_columns = l->special && l->selected == 0;
  return l->failed || l->cols.failed || l->names.failed || plan->names.failed
             ? dump_rc::no_memory
             : plain_texts(plan, table);
}

}  // namespace

// One pass over the COLUMNS rows builds both lists; the plain texts replace them at the end
// when no column needs naming.
dump_rc column_plan_load(dump_context *s, my_conn *conn, const char *db, const char *table,
                         bool history, column_plan *plan) {
  *plan = column_plan{};
  sql_text q{};
  st_puts(&q,
          "SELECT COLUMN_NAME,EXTRA,DATA_TYPE,GENERATION_EXPRESSION,CHARACTER_SET_NAME FROM "
          "information_schema.COLUMNS WHERE TABLE_SCHEMA=");
  st_hex(&q, db);
  st_puts(&q, " AND TABLE_NAME=");
  st_hex(&q, table);
  st_puts(&q, " ORDER BY ORDINAL_POSITION");
  // Cells of the columns asked for that an answer lacks read as NULL.
  result_rows r;
  dump_rc opened = rows_open_built(conn, &q, 5, &r);
  if (opened == dump_rc::no_result) return plain_texts(plan, table);  // no answer: plain texts
  plan_lists l{};
  dump_rc rc = rows_take(conn, opened, &r, [&](const my_value *row) {
    return take_column(s, table, history, row, &l, plan);
  });
  if (rc == dump_rc::ok) rc = write_texts(&l, plan, table, history);
  st_free(&l.cols);
  st_free(&l.names);
  return rc;
}
