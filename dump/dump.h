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

// Records a refused write: the sink's own reason when the output closed or the compressor
// failed, else text followed by the system's reason. A write whose wait was cancelled ends
// the dump as cancelled instead.
void worker_fail_write(mdump_session *s, const dump_writer *w, const char *text);

// Records the connection's last failure as the session's (worker_fail), never with an empty
// text.
void worker_fail_conn(mdump_session *s, const my_conn *conn);

// Thread entry: performs the whole dump of the session passed as arg. Returns null.
void *dump_worker(void *arg);
