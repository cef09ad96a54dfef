// A dump made by several connections that share one snapshot, written into one file in the
// order a dump on one connection writes it.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "dump/dump_writer.h"
#include "dump/table_list.h"

// True when the configuration needs more than the worker's own connection: several
// connections, or a lock for the tables without transactions.
inline bool dump_wants_group(const dump_config *config) {
  return config->threads > 1 || config->lock_nontransactional;
}

struct parallel_group;

// Logs in config->threads - 1 connections beside conn (the worker's own) and puts them all in
// one snapshot, holding a lock for the tables without transactions with lock_nontransactional,
// then reads the snapshot's binary-log position into s->snapshot. ok with *g set; ok with *g
// null when the dump is to be made on conn alone as without a group (the server refused the
// lock); otherwise the outcome as session_settle takes it (conn's failures unrecorded). The
// caller ends a group it got with parallel_end.
dump_rc parallel_begin(dump_context *s, my_conn *conn, parallel_group **g);

// Dumps the list (read inside the snapshot) over the group's connections into w, the file's
// writer: the header and every entry, not the footer. ok, or the outcome as parallel_begin.
dump_rc parallel_dump(parallel_group *g, dump_list *list, dump_writer *w);

// Closes the group's connections (releasing a lock still held) and frees it; harmless on null.
void parallel_end(parallel_group *g);
