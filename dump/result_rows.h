// A result set read row by row, with a row of cells sized for the answer.
#pragma once

#include "client/mysql_client.h"
#include "dump/errors.h"
#include "dump/sql_text.h"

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

// Sends a statement whose answer is not looked at and reads away any rows it has. ok (with or
// without a result set), conn_failed (the connection's text tells why), no_memory.
dump_rc rows_exec(my_conn *conn, const char *sql);
