// The loader with its spreading set by hand, for scripts/bench-restore --sweep: one restore of
// a dump file into a database with the commit size, the connections a table may have, the
// connections' unique_checks and the look-ahead as given, then the outcome and wall time.
//   restore_bench --socket PATH --user U FILE DB -j N [--unit-bytes B] [--table-cap N]
//                 [--big-table-cap N] [--unique-checks 0|1] [--no-look-ahead] [--keys-in-create]
// The password comes from MDUMP_PASSWORD. Exits 1 when the restore fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/clock.h"
#include "load/load_context.h"

int main(int argc, char **argv) {
  load_context *c = new (std::nothrow) load_context{};
  if (!c) return 1;
  load_config *cfg = &c->config;
  load_config_defaults(cfg);
  const char *socket = nullptr;
  const char *pos[2] = {nullptr, nullptr};
  int npos = 0;
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : "";
    if (strcmp(a, "--socket") == 0) {
      socket = v;
      i++;
    } else if (strcmp(a, "--user") == 0) {
      snprintf(cfg->user, sizeof cfg->user, "%s", v);
      i++;
    } else if (strcmp(a, "-j") == 0) {
      cfg->threads = atoi(v);
      i++;
    } else if (strcmp(a, "--unit-bytes") == 0) {
      cfg->unit_bytes = strtoull(v, nullptr, 10);
      i++;
    } else if (strcmp(a, "--table-cap") == 0) {
      cfg->table_cap = atoi(v);
      i++;
    } else if (strcmp(a, "--big-table-cap") == 0) {
      cfg->big_table_cap = atoi(v);
      i++;
    } else if (strcmp(a, "--unique-checks") == 0) {
      cfg->unique_checks = atoi(v);
      i++;
    } else if (strcmp(a, "--no-look-ahead") == 0) {
      cfg->look_ahead = 0;
    } else if (strcmp(a, "--keys-in-create") == 0) {
      cfg->defer_indexes = 0;
    } else if (npos < 2) {
      pos[npos++] = a;
    }
  }
  if (npos < 2) {
    fprintf(stderr, "usage: restore_bench --socket PATH --user U FILE DB -j N [...]\n");
    return 2;
  }
  snprintf(cfg->restore_from, sizeof cfg->restore_from, "%s", pos[0]);
  snprintf(cfg->database, sizeof cfg->database, "%s", pos[1]);
  const char *pw = getenv("MDUMP_PASSWORD");
  snprintf(cfg->password, sizeof cfg->password, "%s", pw ? pw : "");
  cfg->login.unix_socket = socket;
  load_set_state(c, LOAD_STARTING);
  int64_t t0 = now_ms();
  load_worker(c);
  int64_t ms = now_ms() - t0;
  bool ok = load_state_of(c) == LOAD_DONE;
  printf("%s %.2f s, %lld rows, %lld retries\n", ok ? "done" : "failed", ms / 1000.0,
         static_cast<long long>(c->rows), static_cast<long long>(c->retries));
  if (!ok) fprintf(stderr, "%s\n", c->error);
  load_release(c);
  delete c;
  return ok ? 0 : 1;
}
