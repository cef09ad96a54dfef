// A whole dump on the calling thread: connection, snapshot, object list, header, objects,
// footer, and the outcome recorded in the context.
#pragma once

#include "dump/dump_context.h"

// Performs the whole dump of ctx, whose configuration is set and whose state is DUMP_STARTING;
// returns once its state is final (DUMP_DONE, DUMP_CANCELLED or DUMP_FAILED). start_ms, when
// zero, is set at the start. The password is wiped once no further login is made.
void dump_run(dump_context *ctx);
