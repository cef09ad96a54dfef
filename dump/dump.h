// The dump engine: a whole dump (dump_run) on the context it is given, which a host fills with
// the configuration and reads the progress, outcome and figures from.
#pragma once

#include "dump/dump_config.h"
#include "dump/dump_context.h"
#include "dump/dump_worker.h"
