// The defaults of a restore's parameters.
#include "load/load_config.h"

#include <cstdio>
#include <cstring>

void load_config_defaults(load_config *c) {
  *c = load_config{};
  snprintf(c->host, sizeof c->host, "127.0.0.1");
  c->port = 3306;
  c->threads = 1;
  c->defer_indexes = 1;
  c->unit_bytes = LOAD_DEFAULT_UNIT_BYTES;
  c->retries = 5;
}
