// One connection of a load: its login with the load's own session settings, and the running of
// units with their commits and retries.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "load/load_context.h"
#include "load/load_queue.h"

// Logs in (reads watch c->halt) and sets the loader's session: autocommit off (each unit of
// rows is one commit), unique checks off, and with skip_binlog the binary log off. Records a
// failure in c and returns -1, else 0.
int32_t load_connect(load_context *c, my_conn *conn);

// Runs one unit on conn: its statements in order, a commit after rows (and after a barrier,
// which may change data), retried whole after a deadlock or a lock-wait timeout. Rows the
// server reports inserted are added to c->rows once committed. 0, or -1 with the failure
// recorded ("line 1234, table `t`: <server text>"); a read that halt ended records nothing.
int32_t load_run_unit(load_context *c, load_queue *q, my_conn *conn, const load_unit *u);

// Runs one statement of the loader's own on conn; 0 or -1 (the connection's text tells why).
int32_t load_exec(my_conn *conn, const char *sql);
