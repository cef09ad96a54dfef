// A result set read row by row, with a row of cells sized for the answer.
#pragma once

#include <type_traits>

#include "client/mysql_client.h"
#include "dump/errors.h"
#include "sql/sql_text.h"

struct result_rows {
  my_meta meta;
  my_value *row;  // at least meta.count cells, and at least the cells the caller asked for
};

// Sends sql and opens its result set. The row has room for every column of the answer, so an
// answer wider than asked for is read whole, and for at least min_cells, so cells that a
// narrower answer lacks read as NULL. ok: rows follow; no_result: the server answered without
// a result set (nothing to close); conn_failed: the query or the column descriptions failed
// (the connection's text tells why; nothing to close); no_memory: the result stays unread, so
// the connection is given up.
dump_rc rows_open(my_conn *conn, const char *sql, int32_t min_cells, result_rows *r);

// rows_open for a statement built in q: no_memory when building it ran out of memory. Frees q
// whatever the result.
dump_rc rows_open_built(my_conn *conn, sql_text *q, int32_t min_cells, result_rows *r);

// The next row into r->row: 1 a row, 0 the end, -1 a failure (the connection's text).
inline int32_t rows_next(my_conn *conn, result_rows *r) {
  return my_read_row(conn, &r->meta, r->row);
}

// Frees the row and the metadata; harmless after any result of rows_open.
void rows_close(result_rows *r);

// What opened returned for r, then every row handed to take (called with the row) and r
// closed. An answer without a result set has no rows. A take that returns a dump_rc stops the
// rows with anything but ok, which is then the result; the rows left unread leave the
// connection unusable. ok, conn_failed (the connection's text) or no_memory.
template <typename Take>
dump_rc rows_take(my_conn *conn, dump_rc opened, result_rows *r, Take take) {
  if (opened == dump_rc::no_result) return dump_rc::ok;
  if (opened != dump_rc::ok) return opened;
  dump_rc result = dump_rc::ok;
  int32_t rc;
  while ((rc = rows_next(conn, r)) == 1) {
    const my_value *row = r->row;
    if constexpr (std::is_void_v<decltype(take(row))>)
      take(row);
    else if ((result = take(row)) != dump_rc::ok)
      break;
  }
  rows_close(r);
  if (result != dump_rc::ok) return result;
  return rc < 0 ? dump_rc::conn_failed : dump_rc::ok;
}

// Sends sql and hands every row of its answer to take, as rows_take does.
template <typename Take>
dump_rc rows_each(my_conn *conn, const char *sql, int32_t min_cells, Take take) {
  result_rows r;
  dump_rc opened = rows_open(conn, sql, min_cells, &r);
  return rows_take(conn, opened, &r, take);
}

// rows_each for a statement built in q, which is freed whatever the result.
template <typename Take>
dump_rc rows_each_built(my_conn *conn, sql_text *q, int32_t min_cells, Take take) {
  result_rows r;
  dump_rc opened = rows_open_built(conn, q, min_cells, &r);
  return rows_take(conn, opened, &r, take);
}

// Whether the cell holds exactly the bytes of text; a NULL cell holds none.
bool cell_is(const my_value &cell, const char *text);
// cell_is with ASCII letters matched in either case, as the server's keywords and names of
// engines, types and status values may come.
bool cell_is_nocase(const my_value &cell, const char *text);

// Sends a statement whose answer is not looked at and reads away any rows it has. ok (with or
// without a result set), conn_failed (the connection's text tells why), no_memory.
dump_rc rows_exec(my_conn *conn, const char *sql);
