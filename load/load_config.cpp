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
  c->look_ahead = 1;
}

void load_config_settle(load_config *c) {
  if (c->threads < 1) c->threads = 1;
  if (c->threads > LOAD_MAX_THREADS) c->threads = LOAD_MAX_THREADS;
  if (c->unit_bytes == 0) c->unit_bytes = LOAD_DEFAULT_UNIT_BYTES;
  // Half the threads, but at least 3: 16 threads give 8, while 4 give 3.
  if (c->big_table_cap <= 0) c->big_table_cap = c->threads / 2 > 3 ? c->threads / 2 : 3;
  if (c->table_cap <= 0) c->table_cap = 3;
  // Threads were clamped above, and table_cap is checked last against the final big_table_cap, so
  // table_cap <= big_table_cap <= threads holds; one thread brings both to 1.
  if (c->big_table_cap > c->threads) c->big_table_cap = c->threads;
  if (c->table_cap > c->big_table_cap) c->table_cap = c->big_table_cap;
}
