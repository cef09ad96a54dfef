/*
 * Opens a query's result set with one reusable row buffer, which the row loops in the header fill
 * again for each row until rows_close frees it, and compares cells with text by length and bytes.
 */
#include "dump/result_rows.h"

#include <cstdlib>
#include <cstring>

dump_rc rows_open(my_conn *conn, const char *sql, int32_t min_cells, result_rows *r) {
  *r = result_rows{};
  int32_t rc = my_query(conn, sql);
  if (rc == 0) return dump_rc::no_result;
  if (rc != 1 || my_read_meta(conn, &r->meta) != 0) return dump_rc::conn_failed;
  // With min_cells 4 and a two-column answer, 4 cells are allocated; calloc leaves the last two
  // zeroed.
  int32_t cells = r->meta.count < min_cells ? min_cells : r->meta.count;
  r->row = static_cast<my_value *>(calloc(static_cast<size_t>(cells), sizeof(my_value)));
  if (r->row == nullptr) {
    my_meta_free(&r->meta);
    return dump_rc::no_memory;
  }
  return dump_rc::ok;
}

dump_rc rows_open_built(my_conn *conn, sql_text *q, int32_t min_cells, result_rows *r) {
  *r = result_rows{};
  dump_rc rc = q->failed ? dump_rc::no_memory : rows_open(conn, q->p, min_cells, r);
  // Freed only after rows_open has returned, since the query is sent from q->p.
  st_free(q);
  return rc;
}

void rows_close(result_rows *r) {
  free(r->row);
  my_meta_free(&r->meta);
  *r = result_rows{};
}

dump_rc rows_exec(my_conn *conn, const char *sql) {
  // The callback returns void, so rows_take cannot stop early and reads to the end or a failure.
  return rows_each(conn, sql, 1, [](const my_value *) {});
}

bool cell_is(const my_value &cell, const char *text) {
  size_t n = strlen(text);
  return cell.data && cell.len == n && memcmp(cell.data, text, n) == 0;
}

bool cell_is_nocase(const my_value &cell, const char *text) {
  size_t n = strlen(text);
  if (!cell.data || cell.len != n) return false;
  // Folds only A to Z, whatever the locale; other bytes must match exactly.
  auto fold = [](uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < n; i++)
    if (fold(cell.data[i]) != fold(static_cast<uint8_t>(text[i]))) return false;
  return true;
}
