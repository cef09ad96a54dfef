#include "dump/result_rows.h"

#include <cstdlib>

dump_rc rows_open(my_conn *conn, const char *sql, int32_t min_cells, result_rows *r) {
  *r = result_rows{};
  int32_t rc = my_query(conn, sql);
  if (rc == 0) return dump_rc::no_result;
  if (rc != 1 || my_read_meta(conn, &r->meta) != 0) return dump_rc::conn_failed;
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
  st_free(q);
  return rc;
}

void rows_close(result_rows *r) {
  free(r->row);
  my_meta_free(&r->meta);
  *r = result_rows{};
}

dump_rc rows_exec(my_conn *conn, const char *sql) {
  result_rows r;
  dump_rc rc = rows_open(conn, sql, 1, &r);
  if (rc == dump_rc::no_result) return dump_rc::ok;
  if (rc != dump_rc::ok) return rc;
  int32_t more;
  while ((more = rows_next(conn, &r)) == 1) {
  }
  rows_close(&r);
  return more < 0 ? dump_rc::conn_failed : dump_rc::ok;
}
