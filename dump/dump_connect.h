// Logging in with a dump session's parameters, for the worker and every reading connection.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "client/wire.h"
#include "dump/dump_config.h"
#include "dump/dump_context.h"

// The login options a configuration gives: its connect timeout, server key, key retrieval,
// socket and TLS; no cancel and no bound on the reads after the login.
my_connect_options dump_login_options(const dump_config *config);

// Logs in with the session's parameters; the connection's reads watch *cancel. 0, or -1
// (the connection's text tells why; nothing is left open).
int32_t dump_connect(dump_context *s, my_conn *conn, int32_t *cancel);
