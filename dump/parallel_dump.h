// A dump made by several connections that share one snapshot, written into one file in the
// order a dump on one connection writes it.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_writer.h"
#include "dump/session.h"
#include "dump/table_list.h"

// True when the configuration needs more than the worker's own connection: several
// connections, or a lock for the tables without transactions.
inline bool dump_wants_group(const dump_config *config) {
  return config->threads > 1 || config->lock_nontransactional;
}

// Dumps the list over config->threads connections of one snapshot: conn is the worker's own,
// logged in; w the file's writer. Writes the header and every entry, not the footer. ok when
// every entry was written, or, with *one set, when the dump is to be made on conn alone as
// without a group (nothing was written: the server refused the lock, or nothing needs one).
// Otherwise the outcome as session_settle takes it (conn's failures unrecorded).
dump_rc parallel_dump(mdump_session *s, my_conn *conn, dump_list *list, dump_writer *w, bool *one);
