// Key ranges of any key: the columns' literals, the range conditions and the walk along the
// key that finds the bounds.
#include "dump/key_range.h"

#include <cstdio>
#include <cstring>

#include "dump/result_rows.h"

namespace {

bool type_in(const my_value &cell, const char *const *types, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (cell_is_nocase(cell, types[i])) return true;
  return false;
}

// A character set name as the server gives it: letters, digits and underscores.
bool plain_word(const my_value &cell, size_t cap) {
  if (!cell.data || cell.len == 0 || cell.len >= cap) return false;
  for (uint64_t i = 0; i < cell.len; i++) {
    uint8_t c = cell.data[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

// The cell's bytes all of the given set, and at most max of them.
bool cell_made_of(const my_value &cell, const char *set, uint64_t max) {
  if (!cell.data || cell.len == 0 || cell.len > max) return false;
  for (uint64_t i = 0; i < cell.len; i++)
    if (!strchr(set, cell.data[i]) || cell.data[i] == 0) return false;
  return true;
}

// A number as the server writes an integer or DECIMAL value: an optional minus, digits, and
// at most one point between digits.
bool is_number(const my_value &cell) {
  if (!cell_made_of(cell, "-0123456789.", 80)) return false;
  uint64_t i = cell.data[0] == '-' ? 1 : 0;
  bool digits = false, point = false;
  for (; i < cell.len; i++) {
    if (cell.data[i] == '.') {
      if (point || !digits || i + 1 == cell.len) return false;
      point = true;
    } else if (cell.data[i] == '-') {
      return false;
    } else {
      digits = true;
    }
  }
  return digits;
}

void put_column(sql_text *out, const key_column &c) {
  st_ident(out, c.name);
}

// Appends "col OP literal".
void put_compare(sql_text *out, const key_column &c, const char *op, const char *literal) {
  put_column(out, c);
  st_puts(out, op);
  st_puts(out, literal);
}

// The literals of a bound, one after the other.
const char *next_literal(const char *literal) {
  return literal + strlen(literal) + 1;
}

// Appends the lexicographic comparison "key OP bound" for columns from..count-1: the first
// column strictly (op_strict), then equal and the rest, the last column with op_last:
// (a > x OR (a = x AND (b > y OR (b = y AND c >= z)))).
void put_lexicographic(sql_text *out, const table_key *key, int32_t from, const char *bound,
                       const char *op_strict, const char *op_last) {
  const key_column &c = key->cols[from];
  if (from + 1 == key->count) {
    put_compare(out, c, op_last, bound);
    return;
  }
  st_puts(out, "(");
  put_compare(out, c, op_strict, bound);
  st_puts(out, " OR (");
  put_compare(out, c, "=", bound);
  st_puts(out, " AND ");
  put_lexicographic(out, key, from + 1, next_literal(bound), op_strict, op_last);
  st_puts(out, "))");
}

}  // namespace

bool key_kind_of(const my_value &data_type, const my_value &charset, key_column *col) {
  static const char *const kNumbers[] = {"tinyint", "smallint", "mediumint", "int",
                                         "bigint",  "decimal",  "year"};
  static const char *const kTemporal[] = {"date", "datetime", "timestamp", "time"};
  static const char *const kText[] = {"char", "varchar"};
  static const char *const kBinary[] = {"binary", "varbinary"};
  col->charset[0] = 0;
  if (type_in(data_type, kNumbers, 7)) {
    col->kind = KEY_NUMBER;
  } else if (type_in(data_type, kTemporal, 4)) {
    col->kind = KEY_TEMPORAL;
  } else if (type_in(data_type, kBinary, 2)) {
    col->kind = KEY_BINARY;
  } else if (type_in(data_type, kText, 2)) {
    if (!plain_word(charset, sizeof col->charset)) return false;
    col->kind = KEY_TEXT;
    memcpy(col->charset, charset.data, charset.len);
    col->charset[charset.len] = 0;
  } else {
    return false;
  }
  return true;
}

void key_range_where(const table_key *key, const char *lo, const char *hi, sql_text *out) {
  if (lo) put_lexicographic(out, key, 0, lo, ">", ">=");
  if (lo && hi) st_puts(out, " AND ");
  if (hi) put_lexicographic(out, key, 0, hi, "<", "<");
}

void key_order_list(const table_key *key, sql_text *out) {
  for (int32_t i = 0; i < key->count; i++) {
    if (i) st_puts(out, ",");
    put_column(out, key->cols[i]);
  }
}

void key_walk_query(const table_key *key, const char *table, const char *lo, int64_t step,
                    sql_text *out) {
  st_puts(out, "SELECT ");
  for (int32_t i = 0; i < key->count; i++) {
    const key_column &c = key->cols[i];
    if (i) st_puts(out, ",");
    // Text is read as its stored bytes: no conversion to the connection's set can change it.
    bool bytes = c.kind == KEY_TEXT || c.kind == KEY_BINARY;
    if (bytes) st_puts(out, "HEX(");
    put_column(out, c);
    if (bytes) st_puts(out, ")");
  }
  st_puts(out, " FROM ");
  st_ident(out, table);
  if (lo) {
    st_puts(out, " WHERE ");
    key_range_where(key, lo, nullptr, out);
  }
  st_puts(out, " ORDER BY ");
  key_order_list(key, out);
  char tail[48];
  snprintf(tail, sizeof tail, " LIMIT 1 OFFSET %lld", static_cast<long long>(step));
  st_puts(out, tail);
}

bool key_bound_read(const table_key *key, const my_value *row, sql_text *out) {
  for (int32_t i = 0; i < key->count; i++) {
    const key_column &c = key->cols[i];
    const my_value &cell = row[i];
    switch (c.kind) {
      case KEY_NUMBER:
        if (!is_number(cell)) return false;
        st_put(out, cell.data, cell.len);
        break;
      case KEY_TEMPORAL:
        if (!cell_made_of(cell, "0123456789-:. ", 40)) return false;
        st_puts(out, "'");
        st_put(out, cell.data, cell.len);
        st_puts(out, "'");
        break;
      case KEY_TEXT:
      case KEY_BINARY:
        if (!cell.data || (cell.len > 0 && !cell_made_of(cell, "0123456789ABCDEF", UINT64_MAX)))
          return false;
        if (c.kind == KEY_TEXT) {
          st_puts(out, "_");
          st_puts(out, c.charset);
          st_puts(out, " ");
        }
        st_puts(out, "X'");
        st_put(out, cell.data, cell.len);
        st_puts(out, "'");
        break;
      case KEY_UNKNOWN:
      case KEY_DESCENDING:
        return false;
    }
    st_put(out, "", 1);  // the literal's terminator
  }
  return !out->failed;
}
