// The defaults of a dump's parameters, shared by the configuration reader and the tests.
#include "dump/dump_config.h"

#include <cstring>

#include "files/compressor.h"

void dump_config_defaults(dump_config *c) {
  memset(c, 0, sizeof *c);
  memcpy(c->host, "127.0.0.1", sizeof "127.0.0.1");
  c->port = 3306;
  c->include_schema = 1;
  c->include_data = 1;
  c->rows_per_insert = 100;
  c->connect_timeout = 30;
  c->allow_public_key_retrieval = 1;
  c->tls = tls_mode::preferred;
  c->threads = 1;
  c->chunk_rows = DUMP_DEFAULT_CHUNK_ROWS;
  c->include_triggers = 1;
  c->include_routines = 1;
  c->include_events = 1;
  c->output.threads = ZSTD_THREADS_DEFAULT;
}
