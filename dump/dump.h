// The dump engine: one table's block and the worker thread that writes a whole dump.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_writer.h"
#include "dump/session.h"

// What a name of the table list stands for.
enum dump_kind : int32_t {
  DUMP_KIND_UNKNOWN = 0,  // not known yet: dump_one_table asks information_schema.TABLES
  DUMP_KIND_TABLE = 1,    // any kind the server lists other than a view (base, sequence, ...)
  DUMP_KIND_VIEW = 2,     // a view: its definition is dumped, never its rows
};

// An INSERT statement is closed after the row that brings its text to this many bytes, so
// that a restore's max_allowed_packet is not exceeded by a group of large rows.
inline constexpr uint64_t DUMP_INSERT_TEXT_LIMIT = 1048576;

// Writes one table's (or view's) block. 0 written, -1 failed (recorded through worker_fail),
// -2 stopped on the cancel flag. The kind is looked up on the server.
int32_t dump_one_table(mdump_session *s, my_conn *conn, dump_writer *w, const char *table);

// dump_one_table for a name whose kind the caller already knows (DUMP_KIND_UNKNOWN: look it
// up).
int32_t dump_one_object(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                        dump_kind kind);

// The parts of dump_one_object, for a table read by several connections: the block's DROP
// and definition (looking the kind up when unknown), and the rows of the table's SELECT,
// limited by where (a condition; null for every row). trailer adds the blank line that ends
// a table's rows; rows_out (may be null) receives the count of rows written. Results as
// dump_one_table's.
int32_t dump_object_schema(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                           dump_kind *kind);
int32_t dump_table_rows(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                        const char *where, bool trailer, int64_t *rows_out);

// Records the connection's last failure as the session's (worker_fail), never with an empty
// text.
void worker_fail_conn(mdump_session *s, const my_conn *conn);

// Logs in with the session's configuration; the connection's reads watch *cancel. 0, or -1
// (the connection's text tells why; nothing is left open).
int32_t dump_connect(mdump_session *s, my_conn *conn, int32_t *cancel);

// The statements every dumping connection starts with (text, time zone, sql_mode, isolation),
// and the start of its snapshot. 0, or -1 recorded through worker_fail; a cancelled read is
// left for the caller to see.
int32_t dump_session_setup(mdump_session *s, my_conn *conn);
int32_t dump_start_snapshot(mdump_session *s, my_conn *conn);

// The file's opening comments and session settings.
void dump_write_header(dump_writer *w, const my_conn *conn, const mdump_config *config);

// Thread entry: performs the whole dump of the session passed as arg. Returns null.
void *dump_worker(void *arg);
