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

// Thread entry: performs the whole dump of the session passed as arg. Returns null.
void *dump_worker(void *arg);
