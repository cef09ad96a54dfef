// The file side: where a dump's text goes and where a restore's text comes from. Paths and
// the identity of the file they name, opening and completing output files, the sinks with
// their compressors, and the counters a worker shares with its host.
#pragma once

#include "files/compressor.h"
#include "files/counter.h"
#include "files/input_source.h"
#include "files/output_failure.h"
#include "files/output_file.h"
#include "files/output_path.h"
#include "files/output_sink.h"
