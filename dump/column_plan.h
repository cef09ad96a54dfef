// Which columns a table's rows are read and inserted with, from information_schema.COLUMNS.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "dump/errors.h"
#include "sql/sql_text.h"

// The two statement texts of a table's data part. A table without generated, invisible or
// FLOAT columns reads with "SELECT * FROM `t`" and inserts with "INSERT INTO `t` VALUES\n(".
// Otherwise the columns are selected by name in ordinal order: generated columns are left
// out (a restore refuses values for them), invisible ones taken in (SELECT * omits them), and
// FLOAT columns read as doubles (the text protocol rounds FLOAT to six digits). When a
// generated or invisible column exists, the INSERT head names the columns.
//
// Text columns in a character set whose text does not survive the trip through utf8mb4
// (charset_needs_hex) are read as bytes and written as hexadecimal literals with their
// character set's introducer; hex_charset holds, per selected column, that set's id or 0.
//
// With history, a system-versioned table is read FOR SYSTEM_TIME ALL with its row start and
// end columns (named in the definition, or the implicit ROW_START and ROW_END), so that a
// restore with system_versioning_insert_history gives back its whole history.
struct column_plan {
  sql_text select;       // statement that reads the rows
  sql_text insert_head;  // text that opens every INSERT statement, up to the first "("
  int32_t no_columns;    // 1 when every column is generated: there is nothing to insert
  int32_t count;         // selected columns; 0 when the server listed no columns
  int32_t *hex_charset;  // per selected column: charset_needs_hex id, 0 plain; null: all plain
  sql_text names;        // the selected columns' whole names, each terminated, in select order
};

// Fills plan for table of database db (with history: see above). ok; failed, recorded in the
// session, for a column name that cannot be used exactly (NULL, or holding a zero byte);
// conn_failed when the look-up query or its reading failed (the connection's err_code and
// err_msg tell why); no_memory. The plan owns its texts until column_plan_free, whatever the
// result.
dump_rc column_plan_load(dump_context *s, my_conn *conn, const char *db, const char *table,
                         bool history, column_plan *plan);
void column_plan_free(column_plan *plan);

// The whole name of the index-th selected column, or null when the plan holds no such name.
const char *column_plan_name(const column_plan *plan, int32_t index);

// 1 when an information_schema EXTRA text marks a generated column ("VIRTUAL GENERATED",
// "STORED GENERATED"; MySQL's "DEFAULT_GENERATED" marks an expression default, not one).
int32_t extra_is_generated(const uint8_t *extra, uint64_t len);
// 1 when an EXTRA text marks an INVISIBLE column.
int32_t extra_is_invisible(const uint8_t *extra, uint64_t len);
