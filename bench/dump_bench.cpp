// End-to-end dump speed against a real server (MDUMP_TEST_* variables, as the tests use):
// rows per second and bytes per second of one large table, and the cost per table of a
// database of many small tables. Prints one line per case.
//   MDUMP_BENCH_ROWS   rows of the large table (default 1000000)
//   MDUMP_BENCH_TABLES small tables (default 600)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/mysql_client.h"
#include "dump/dump.h"

namespace {

// An empty variable counts as unset, so MDUMP_TEST_PORT="" gives the default 3306 rather than
// atoi("") = 0.
const char *env_or(const char *name, const char *dflt) {
  const char *v = getenv(name);
  return v && *v ? v : dflt;
}

// Returns true once the statement is done. my_query gives 1 when a result set follows, 0 when
// there is none and a negative value on failure.
bool run(my_conn *c, const std::string &sql) {
  int32_t rc = my_query(c, sql.c_str());
  if (rc == 1) {
    my_meta m{};
    if (my_read_meta(c, &m) != 0) return false;
    my_value cells[64];
    // The rows are read to the end and dropped, because the connection can't take the next
    // statement while a result is still pending.
    while (my_read_row(c, &m, cells) == 1) {
    }
    my_meta_free(&m);
    return true;
  }
  // Only the first 80 characters of the statement are printed, which keeps the long INSERT from
  // burying the server's message.
  if (rc < 0) fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), c->err_msg);
  return rc == 0;
}

// Dumps db to a file under /tmp and prints the figures.
void dump_case(const char *what, const char *db, int tables) {
  // Zeroed memory leaves each setting not assigned below at 0 or an empty string.
  dump_context *s = static_cast<dump_context *>(calloc(1, sizeof(dump_context)));
  dump_config *cfg = &s->config;
  snprintf(cfg->host, sizeof cfg->host, "%s", env_or("MDUMP_TEST_HOST", "127.0.0.1"));
  cfg->port = atoi(env_or("MDUMP_TEST_PORT", "3306"));
  snprintf(cfg->user, sizeof cfg->user, "%s", env_or("MDUMP_TEST_USER", "root"));
  snprintf(cfg->password, sizeof cfg->password, "%s", env_or("MDUMP_TEST_PASSWORD", ""));
  snprintf(cfg->database, sizeof cfg->database, "%s", db);
  // The process id keeps the output files of simultaneous runs apart.
  snprintf(cfg->out_path, sizeof cfg->out_path, "/tmp/mdump-bench-%d.sql", getpid());
  cfg->include_schema = cfg->include_data = 1;
  cfg->rows_per_insert = 1000;
  cfg->connect_timeout = 30;
  s->state = DUMP_STARTING;
  dump_run(s);
  double sec = static_cast<double>(s->elapsed_ms) / 1000.0;
  // The last figure spreads the whole dump over the tables: 1200 ms for 600 tables prints 2.00
  // ms/table.
  printf("%-12s state %d  %.2f s  %lld rows (%.0f rows/s)  %.1f MB (%.1f MB/s)  %.2f ms/table\n",
         what, s->state, sec, static_cast<long long>(s->rows_written),
         static_cast<double>(s->rows_written) / sec, static_cast<double>(s->bytes_written) / 1e6,
         static_cast<double>(s->bytes_written) / 1e6 / sec, s->elapsed_ms / double(tables));
  // out_path lives inside the context, so the file has to be removed before the context is freed.
  remove(cfg->out_path);
  free(s);
}

}  // namespace

int main() {
  long rows = atol(env_or("MDUMP_BENCH_ROWS", "1000000"));
  int tables = atoi(env_or("MDUMP_BENCH_TABLES", "600"));
  my_conn c;
  if (my_connect(&c, env_or("MDUMP_TEST_HOST", "127.0.0.1"),
                 atoi(env_or("MDUMP_TEST_PORT", "3306")), env_or("MDUMP_TEST_USER", "root"),
                 env_or("MDUMP_TEST_PASSWORD", ""), nullptr) != 0) {
    fprintf(stderr, "connect: %s\n", c.err_msg);
    return 1;
  }
  // The && chain stops at the first failing statement. The big database must exist before the
  // INSERT, which reads MariaDB's sequence table through that database's name; 1000000 rows read
  // seq_1_to_1000000.
  bool ok =
      run(&c, "DROP DATABASE IF EXISTS bench_dump_big") &&
      run(&c, "CREATE DATABASE bench_dump_big") &&
      run(&c,
          "CREATE TABLE bench_dump_big.t (id BIGINT PRIMARY KEY, n INT, d DOUBLE,"
          " s VARCHAR(64), b VARBINARY(32), ts DATETIME)") &&
      run(&c,
          "INSERT INTO bench_dump_big.t SELECT seq, seq % 1000, seq / 7,"
          " CONCAT('name ''', seq, '''\\n'), UNHEX(MD5(seq)), '2024-01-01' + INTERVAL seq SECOND"
          " FROM bench_dump_big.seq_1_to_" +
              std::to_string(rows)) &&
      run(&c, "DROP DATABASE IF EXISTS bench_dump_many") &&
      run(&c, "CREATE DATABASE bench_dump_many");
  // Two rows per table keep the row work tiny, so the time shows the cost per table. The default
  // 600 makes t0 to t599, 1200 rows in all.
  for (int i = 0; ok && i < tables; i++) {
    std::string t = "bench_dump_many.t" + std::to_string(i);
    ok = run(&c, "CREATE TABLE " + t + " (a INT, f FLOAT) ENGINE=MyISAM") &&
         run(&c, "INSERT INTO " + t + " VALUES (1, 1.5), (2, 2.5)");
  }
  // Databases left behind by a stopped run are cleared by the DROP IF EXISTS statements of the
  // next one.
  if (!ok) return 1;
  dump_case("large table", "bench_dump_big", 1);
  dump_case("many tables", "bench_dump_many", tables);
  run(&c, "DROP DATABASE bench_dump_big");
  run(&c, "DROP DATABASE bench_dump_many");
  my_close(&c);
  return 0;
}
