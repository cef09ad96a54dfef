// Which columns a table's rows are read and inserted with, from information_schema.COLUMNS.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/errors.h"
#include "dump/sql_text.h"

// The two statement texts of a table's data part. A table without generated, invisible or
// FLOAT columns reads with "SELECT * FROM `t`" and inserts with "INSERT INTO `t` VALUES\n(".
// Otherwise the columns are selected by name in ordinal order: generated columns are left
// out (a restore refuses values for them), invisible ones taken in (SELECT * omits them), and
// FLOAT columns read as doubles (the text protocol rounds FLOAT to six digits). When a
// generated or invisible column exists, the INSERT head names the columns.
struct column_plan {
  sql_text select;       // statement that reads the rows
  sql_text insert_head;  // text that opens every INSERT statement, up to the first "("
  int32_t no_columns;    // 1 when every column is generated: there is nothing to insert
};

// Fills plan for table of database db. ok; conn_failed when the look-up query or its reading
// failed (the connection's err_code and err_msg tell why); no_memory. The plan owns its texts
// until column_plan_free, whatever the result.
dump_rc column_plan_load(my_conn *conn, const char *db, const char *table, column_plan *plan);
void column_plan_free(column_plan *plan);

// 1 when an information_schema EXTRA text marks a generated column ("VIRTUAL GENERATED",
// "STORED GENERATED"; MySQL's "DEFAULT_GENERATED" marks an expression default, not one).
int32_t extra_is_generated(const uint8_t *extra, uint64_t len);
// 1 when an EXTRA text marks an INVISIBLE column.
int32_t extra_is_invisible(const uint8_t *extra, uint64_t len);
