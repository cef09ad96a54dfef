// The dump engine: one table's block and the worker thread that writes a whole dump.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_writer.h"
#include "dump/errors.h"
#include "dump/session.h"

// What a name of the object list stands for.
enum dump_kind : int32_t {
  DUMP_KIND_UNKNOWN = 0,   // not known yet: dump_one_table asks information_schema.TABLES
  DUMP_KIND_TABLE = 1,     // a table with rows (base, system-versioned, any other kind listed)
  DUMP_KIND_VIEW = 2,      // a view: its definition is dumped, never its rows
  DUMP_KIND_SEQUENCE = 3,  // a sequence: its definition and its one row of state
  DUMP_KIND_PROCEDURE = 4,
  DUMP_KIND_FUNCTION = 5,
  DUMP_KIND_PACKAGE = 6,
  DUMP_KIND_PACKAGE_BODY = 7,
  DUMP_KIND_TRIGGER = 8,
  DUMP_KIND_EVENT = 9,
};

// Flags of a table entry, from its engine and type.
enum dump_table_flag : int32_t {
  DUMP_ROWS_ELSEWHERE = 1,   // MERGE, FEDERATED, CONNECT, SPIDER: the definition, never rows
  DUMP_VERSIONED = 2,        // system-versioned: history rows exist beside the current ones
  DUMP_NO_TRANSACTIONS = 4,  // an engine without transactions: no snapshot covers its rows
};

// 1 for the kinds that count as tables in the progress and result counts (tables, views and
// sequences); routines, triggers and events do not.
inline int32_t dump_kind_is_table(dump_kind kind) {
  return kind == DUMP_KIND_UNKNOWN || kind == DUMP_KIND_TABLE || kind == DUMP_KIND_VIEW ||
         kind == DUMP_KIND_SEQUENCE;
}

// An INSERT statement is closed after the row that brings its text to this many bytes, so
// that a restore's max_allowed_packet is not exceeded by a group of large rows.
inline constexpr uint64_t DUMP_INSERT_TEXT_LIMIT = 1048576;

// Writes one table's (or view's) block. ok written; failed, recorded in the session
// (session_settle); cancelled when it stopped on the cancel flag, which the caller settles.
// A kind of DUMP_KIND_UNKNOWN is looked up on the server together with the flags
// (dump_table_flag); otherwise flags are the listing's.
dump_rc dump_one_table(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                       dump_kind kind = DUMP_KIND_UNKNOWN, int32_t flags = 0);

// The parts of dump_one_table for a table read by several connections: the block's DROP and
// definition, and the rows that where (a condition) selects, written without the blank line
// that ends a table's rows; *rows_out receives their count. Results as dump_one_table's.
dump_rc dump_table_head(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                        dump_kind kind, int32_t flags);
dump_rc dump_table_rows(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                        int32_t flags, const char *where, int64_t *rows_out);

// Thread entry: performs the whole dump of the session passed as arg. Returns null.
void *dump_worker(void *arg);
