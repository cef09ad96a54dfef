// One table's (or view's, or sequence's) block of the dump file: DROP, CREATE as the server
// states it, and the rows as INSERT statements.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/column_plan.h"
#include "dump/dump_context.h"
#include "dump/dump_kind.h"
#include "dump/dump_writer.h"
#include "dump/errors.h"

// An INSERT statement is closed after the row that brings its text to this many bytes, so
// that a restore's max_allowed_packet is not exceeded by a group of large rows.
inline constexpr uint64_t DUMP_INSERT_TEXT_LIMIT = 1048576;

// Writes one table's (or view's) block. ok written; failed, recorded in the session
// (session_settle); cancelled when it stopped on the cancel flag, which the caller settles.
// A kind of DUMP_KIND_UNKNOWN is looked up on the server together with the flags
// (dump_table_flag); otherwise flags are the listing's.
dump_rc dump_one_table(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                       dump_kind kind = DUMP_KIND_UNKNOWN, int32_t flags = 0);

// A table's column plan, kept by a connection between the range pieces it reads of the table.
struct table_rows_plan {
  int32_t loaded;
  column_plan plan;
};
void table_rows_plan_free(table_rows_plan *plan);

// The parts of dump_one_table for a table read by several connections: the block's DROP and
// definition, and the rows that where (a condition) selects in the order of order_by (a
// column list; null: the server's), written without the blank line that ends a table's rows,
// with the column plan kept in plan (loaded when it holds none); *rows_out receives their
// count. Results as dump_one_table's.
dump_rc dump_table_head(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                        dump_kind kind, int32_t flags);
dump_rc dump_table_rows(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                        int32_t flags, const char *where, const char *order_by,
                        table_rows_plan *plan, int64_t *rows_out);
