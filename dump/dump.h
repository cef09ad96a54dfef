// The dump engine: one table's block and the worker thread that writes a whole dump.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_writer.h"
#include "dump/session.h"

// Writes one table's (or view's) block. 0 written, -1 failed (recorded through worker_fail),
// -2 stopped on the cancel flag.
int32_t dump_one_table(mdump_session *s, my_conn *conn, dump_writer *w, const char *table);

// Thread entry: performs the whole dump of the session passed as arg. Returns null.
void *dump_worker(void *arg);
