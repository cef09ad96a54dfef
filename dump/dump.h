// The dump engine: one table's block and the worker thread that writes a whole dump.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_writer.h"
#include "dump/errors.h"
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

// Writes one table's (or view's) block. ok written; failed, recorded in the session
// (session_settle); cancelled when it stopped on the cancel flag, which the caller settles.
// A kind of DUMP_KIND_UNKNOWN is looked up on the server.
dump_rc dump_one_table(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                       dump_kind kind = DUMP_KIND_UNKNOWN);

// Records a refused write of the part named by e and returns failed: "output closed" when the
// reader of a pipe went away, the compressor's text when it failed, else e's text with the
// system's reason. A write whose wait the cancel flag ended returns cancelled, unrecorded.
dump_rc worker_fail_write(mdump_session *s, const dump_writer *w, dump_error e);

// The parts of dump_one_table for a table read by several connections: the block's DROP and
// definition, and the rows that where (a condition) selects, written without the blank line
// that ends a table's rows; *rows_out receives their count. Results as dump_one_table's.
dump_rc dump_table_head(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                        dump_kind kind);
dump_rc dump_table_rows(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                        const char *where, int64_t *rows_out);

// Logs in with the session's parameters; the connection's reads watch *cancel. 0, or -1
// (the connection's text tells why; nothing is left open).
int32_t dump_connect(mdump_session *s, my_conn *conn, int32_t *cancel);

// The statements every dumping connection starts with (text, time zone, sql_mode, isolation),
// and the start of its snapshot. A read stopped by the cancel flag is left for the caller to
// see; other failures are returned unrecorded.
dump_rc dump_session_setup(my_conn *conn);
dump_rc dump_start_snapshot(my_conn *conn);

// The file's opening comments and session settings.
void dump_write_header(dump_writer *w, const my_conn *conn, const dump_config *config);

// Thread entry: performs the whole dump of the session passed as arg. Returns null.
void *dump_worker(void *arg);
