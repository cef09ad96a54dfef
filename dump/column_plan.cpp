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
  if (opened != dump_rc::ok) return opened;
  const my_value *row = r.row;
  sql_text cols{};   // select list
  sql_text names{};  // insert list
  int32_t selected = 0;
  bool named = false, special = false, period_named = false, failed = false;
  auto add_column = [&](const uint8_t *name, uint64_t len, bool is_float, int32_t hex) {
    if (selected++) {
      st_put(&cols, ",", 1);
      st_put(&names, ",", 1);
    }
    if (is_float || hex) st_puts(&cols, "CAST(");
    st_ident(&cols, name, len);
    if (is_float) st_puts(&cols, " AS DOUBLE)");
    if (hex) st_puts(&cols, " AS BINARY)");
    st_ident(&names, name, len);
    st_put(&plan->names, name, len);
    st_put(&plan->names, "", 1);
    int32_t *h = static_cast<int32_t *>(
        realloc(plan->hex_charset, static_cast<size_t>(selected) * sizeof(int32_t)));
    if (!h) {
      failed = true;
      return;
    }
    plan->hex_charset = h;
    plan->hex_charset[selected - 1] = hex;
    plan->count = selected;
  };
  int32_t rc;
  dump_rc refused = dump_rc::ok;
  for (;;) {
    rc = rows_next(conn, &r);
    if (rc != 1) break;
    // A column left out of the lists would silently leave the dump; a zero byte would end the
    // statement text early.
    if (!row[0].data || memchr(row[0].data, 0, row[0].len)) {
      sql_text quoted{};
      st_ident(&quoted, table);
      worker_fail(s, row[0].data ? dump_error::COLUMN_NAME_ZERO : dump_error::NULL_COLUMN_NAME,
                  st_str(&quoted));
      st_free(&quoted);
      refused = dump_rc::failed;
      break;
    }
    bool generated = extra_is_generated(row[1].data, row[1].len);
    bool invisible = extra_is_invisible(row[1].data, row[1].len);
    bool is_float = cell_is_nocase(row[2], "float");
    bool period = cell_is_nocase(row[3], "ROW START") || cell_is_nocase(row[3], "ROW END");
    int32_t hex = charset_needs_hex(row[4].data, row[4].len);
    if (generated || invisible) named = special = true;
    if (is_float || hex) special = true;
    if (history && period) {
      period_named = true;  // a row start or end column the definition names: taken in
    } else if (generated) {
      continue;
    }
    add_column(row[0].data, row[0].len, is_float, hex);
  }
  rows_close(&r);
  if (refused != dump_rc::ok || rc < 0) {
    st_free(&cols);
    st_free(&names);
    return refused != dump_rc::ok ? refused : dump_rc::conn_failed;
  }
  if (history) {
    if (!period_named) {  // the implicit period columns, which information_schema leaves out
      add_column(reinterpret_cast<const uint8_t *>("ROW_START"), 9, false, 0);
      add_column(reinterpret_cast<const uint8_t *>("ROW_END"), 7, false, 0);
    }
    named = special = true;
  }
  if (special) {
    st_puts(&plan->select, "SELECT ");
    st_put(&plan->select, st_str(&cols), cols.len);
    st_puts(&plan->select, " FROM ");
    st_ident(&plan->select, table);
    if (history) st_puts(&plan->select, " FOR SYSTEM_TIME ALL");
  }
  if (named) {
    st_puts(&plan->insert_head, "INSERT INTO ");
    st_ident(&plan->insert_head, table);
    st_puts(&plan->insert_head, " (");
    st_put(&plan->insert_head, st_str(&names), names.len);
    st_puts(&plan->insert_head, ") VALUES\n(");
  }
  plan->no_columns = special && selected == 0;
  dump_rc result = failed || cols.failed || names.failed || plan->names.failed
                       ? dump_rc::no_memory
                       : plain_texts(plan, table);
  st_free(&cols);
  st_free(&names);
  return result;
}
