// End-to-end benchmark: how close a dump comes to what the server can send over one
// connection, and what it costs the host. One run generates (or reuses) its fixture on a
// MariaDB server, then measures side by side, round after round:
//   drain      SELECT * of the wide table read with my_query/my_read_row and thrown away
//   mariadb    the same SELECT * by `mariadb --batch --quick` to /dev/null
//   dump       the wide table dumped to a file through mdump_start/mdump_progress/mdump_free,
//              once as the scheduler places it and once kept on one CPU
//   one/four   one dump of a small table against four dumps at once of four equal ones
//   cli rss    peak resident memory of the command-line tool on the wide and a small table
// With --compression it measures instead, side by side in each round, the wide table's dump
// uncompressed, with zstd at levels 1, 3 and 9 and with gzip at 6: wall and CPU time and the
// size of the file.
// Connection from MDUMP_TEST_HOST/PORT/USER/PASSWORD (tests/server/mariadb-test-server env).
// Exits non-zero when a measured run fails (a dump that fails or writes the wrong row count);
// a missed target is a figure, not a failure.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/mysqldump.h"
#include "client/mysql_client.h"

namespace {

struct options {
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user;
  std::string password;
  std::string db = "mdump_bench_e2e";
  long long rows = 3000000;       // rows of the wide table
  long long small_rows = 300000;  // rows of each of the four equal tables (a tenth)
  int rounds = 5;
  std::string out_dir = "/tmp";
  std::string cli;                  // command-line tool; empty: not measured
  std::string mariadb = "mariadb";  // reference client; empty: not measured
  long server_pid = 0;              // mariadbd, for its CPU time; 0: not shown
  bool reload = false;              // rebuild the fixture even when it matches
  std::string only;                 // "drain" or "dump": that one run alone, for a profiler
  bool parallel = false;            // the parallel dumps' figures instead of the usual ones
  bool keyed = false;               // the parallel dumps of tables of other keys instead
  long long chunk_rows = 0;         // chunk_rows of the parallel dumps; 0: the library's
  int threads = 1;                  // threads of the --only dump
  bool compression = false;         // the compression comparison instead of the usual runs
  bool tls = false;                 // the TLS comparison instead of the usual runs (with
                                    // --only: that dump over TLS)
};

// A failure of the benchmark itself (server gone, dump failed): report and stop.
[[noreturn]] void die(const char *what, const char *detail) {
  fprintf(stderr, "e2e_bench: %s%s%s\n", what, detail && *detail ? ": " : "", detail ? detail : "");
  exit(1);
}

double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// System seconds of this process: the kernel's share (socket receives, file writes).
double self_sys_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// User + system seconds of this process (every thread, the dump workers included).
double self_cpu_s() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// User + system seconds of another process from /proc/PID/stat; -1 when unreadable.
double proc_cpu_s(long pid) {
  if (pid <= 0) return -1;
  char path[64];
  snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char buf[2048];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  // Fields after the command name (which may hold spaces) start behind the last ')'.
  const char *p = strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long ut = 0, st = 0;
  if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
    return -1;
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

double min_of(const std::vector<double> &v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

std::string g_out_dir = "/tmp";  // for the children's message files

// ---- the library's own client, for the fixture and the drain ----

void connect_or_die(my_conn *c, const options &o, const char *db) {
  if (my_connect(c, o.host.c_str(), o.port, o.user.c_str(), o.password.c_str(), db) != 0)
    die("connect failed", c->err_msg);
}

// Runs a statement whose result, if any, is read and dropped.
void exec_or_die(my_conn *c, const char *sql) {
  int32_t rc = my_query(c, sql);
  if (rc < 0) die(sql, c->err_msg);
  if (rc == 0) return;
  my_meta m{};
  if (my_read_meta(c, &m) != 0) die(sql, c->err_msg);
  std::vector<my_value> row(m.count);
  while ((rc = my_read_row(c, &m, row.data())) == 1) {
  }
  my_meta_free(&m);
  if (rc < 0) die(sql, c->err_msg);
}

// First cell of the first row as a number (COUNT(*), MAX(...)); -1 when there is no row or
// the statement fails with a server error (a missing table).
long long query_number(my_conn *c, const char *sql) {
  int32_t rc = my_query(c, sql);
  if (rc < 0) {
    if (c->err_code > 0) return -1;
    die(sql, c->err_msg);
  }
  if (rc == 0) return -1;
  my_meta m{};
  if (my_read_meta(c, &m) != 0) die(sql, c->err_msg);
  std::vector<my_value> row(m.count);
  long long v = -1;
  bool first = true;
  while ((rc = my_read_row(c, &m, row.data())) == 1) {
    if (first && row[0].data)
      v = strtoll(std::string((const char *)row[0].data, row[0].len).c_str(), nullptr, 10);
    first = false;
  }
  my_meta_free(&m);
  if (rc < 0) die(sql, c->err_msg);
  return v;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, f);
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// The fixture's database, dropped and made anew, as the connection's current one.
void fresh_database(my_conn *c, const options &o) {
  exec_or_die(c, fmt("DROP DATABASE IF EXISTS `%s`", o.db.c_str()).c_str());
  exec_or_die(c, fmt("CREATE DATABASE `%s`", o.db.c_str()).c_str());
  exec_or_die(c, fmt("USE `%s`", o.db.c_str()).c_str());
}

// The wide table: every common kind of cell, about 520 bytes of dump text a row. Names carry
// a quote, a backslash and double quotes in one row of ten; the text a line feed; the
// binary column 100 bytes of hash output; each nullable column is NULL in one row of 13 to 29.
const char WIDE_DDL[] =
    "(id BIGINT NOT NULL PRIMARY KEY, n INT, d DOUBLE, amount DECIMAL(14,2), created DATETIME,"
    " name VARCHAR(80), body TEXT, bin VARBINARY(120)) ENGINE=InnoDB";

std::string wide_select(long long from, long long to) {
  return fmt(
      "SELECT seq,"
      " IF(seq %% 13 = 0, NULL, CAST((seq * 7919) %% 2000000000 AS SIGNED) - 1000000000),"
      " IF(seq %% 17 = 0, NULL, seq / 7e0),"
      " (seq %% 1000000) * 1.25,"
      " IF(seq %% 19 = 0, NULL, '2020-01-01 00:00:00' + INTERVAL seq SECOND),"
      " CASE WHEN seq %% 10 = 0"
      "  THEN CONCAT('O''Brien \\\\ ', seq, ' ', LEFT(MD5(seq), 28), ' \"quoted\" tail')"
      "  ELSE CONCAT('customer ', seq, ' ', MD5(seq), ' ', LEFT(MD5(seq + 1), 8)) END,"
      " IF(seq %% 23 = 0, NULL,"
      "  LEFT(CONCAT(SHA2(seq, 512), ' ', MD5(seq), ' line', CHAR(10), SHA2(seq, 256)), 200)),"
      " IF(seq %% 29 = 0, NULL,"
      "  LEFT(CONCAT(UNHEX(SHA2(seq, 512)), UNHEX(SHA2(seq + 1, 256)), UNHEX(MD5(seq))), 100))"
      " FROM seq_%lld_to_%lld",
      from, to);
}

const char *SMALL[4] = {"small_1", "small_2", "small_3", "small_4"};

// Builds the fixture unless the marker row says the same sizes are already loaded. The marker
// is written last, so an interrupted load is rebuilt by the next run.
void ensure_fixture(const options &o) {
  my_conn c{};
  connect_or_die(&c, o, nullptr);
  std::string marker =
      fmt("SELECT COUNT(*) FROM `%s`.fixture WHERE wide_rows=%lld AND small_rows=%lld",
          o.db.c_str(), o.rows, o.small_rows);
  if (!o.reload && query_number(&c, marker.c_str()) == 1) {
    printf("fixture: reusing `%s` (wide %lld rows, 4 x %lld rows)\n", o.db.c_str(), o.rows,
           o.small_rows);
    my_close(&c);
    return;
  }
  double t0 = now_s();
  fresh_database(&c, o);
  exec_or_die(&c, fmt("CREATE TABLE wide %s", WIDE_DDL).c_str());
  // Chunks keep each transaction (and its undo) moderate on a small buffer pool.
  const long long chunk = 500000;
  for (long long from = 1; from <= o.rows; from += chunk) {
    long long to = std::min(o.rows, from + chunk - 1);
    exec_or_die(&c, ("INSERT INTO wide " + wide_select(from, to)).c_str());
  }
  double t_wide = now_s() - t0;
  for (const char *t : SMALL) {
    exec_or_die(&c, fmt("CREATE TABLE %s %s", t, WIDE_DDL).c_str());
    exec_or_die(&c, fmt("INSERT INTO %s %s", t, wide_select(1, o.small_rows).c_str()).c_str());
  }
  exec_or_die(&c, "CREATE TABLE fixture (wide_rows BIGINT, small_rows BIGINT)");
  exec_or_die(&c, fmt("INSERT INTO fixture VALUES (%lld, %lld)", o.rows, o.small_rows).c_str());
  double t_all = now_s() - t0;
  printf("fixture: loaded `%s`: wide %lld rows in %.1f s, 4 x %lld rows, %.1f s in all\n",
         o.db.c_str(), o.rows, t_wide, o.small_rows, t_all);
  my_close(&c);
}

// Longest row of a table as the server sends it (sum of its cells' text lengths).
long long largest_row(const options &o, const char *table) {
  my_conn c{};
  connect_or_die(&c, o, o.db.c_str());
  long long v =
      query_number(&c, fmt("SELECT MAX(LENGTH(id) + IFNULL(LENGTH(n),0) + IFNULL(LENGTH(d),0) +"
                           " LENGTH(amount) + IFNULL(LENGTH(created),0) + IFNULL(LENGTH(name),0) +"
                           " IFNULL(LENGTH(body),0) + IFNULL(LENGTH(bin),0)) FROM %s",
                           table)
                           .c_str());
  my_close(&c);
  return v;
}

struct run {
  double wall = 0;
  double cpu = 0;  // of the process doing the work
  double sys = 0;  // its system part
  double server_cpu = -1;
  long long rows = 0;
  long long bytes = 0;       // cell bytes received (drain) or bytes written (dump)
  long long file_bytes = 0;  // size of the dump files (dump)
};

// Reads SELECT * of the table with the library's client and drops every cell: the ceiling
// for one dump over one connection.
run drain(const options &o, const char *table) {
  run r;
  double s0 = proc_cpu_s(o.server_pid);
  double c0 = self_cpu_s(), k0 = self_sys_s();
  double t0 = now_s();
  my_conn c{};
  connect_or_die(&c, o, o.db.c_str());
  std::string sql = fmt("SELECT * FROM `%s`", table);
  if (my_query(&c, sql.c_str()) != 1) die("drain query failed", c.err_msg);
  my_meta m{};
  if (my_read_meta(&c, &m) != 0) die("drain metadata failed", c.err_msg);
  std::vector<my_value> row(m.count);
  int32_t rc;
  uint64_t bytes = 0;
  while ((rc = my_read_row(&c, &m, row.data())) == 1) {
    r.rows++;
    for (int32_t i = 0; i < m.count; i++) bytes += row[i].len;
  }
  if (rc < 0) die("drain failed", c.err_msg);
  my_meta_free(&m);
  my_close(&c);
  r.wall = now_s() - t0;
  r.cpu = self_cpu_s() - c0;
  r.sys = self_sys_s() - k0;
  if (s0 >= 0) r.server_cpu = proc_cpu_s(o.server_pid) - s0;
  r.bytes = (long long)bytes;
  return r;
}

// Starts a child with stdout to out_file (or /dev/null) and the given extra environment;
// returns its exit status and fills its rusage.
int spawn(const std::vector<std::string> &argv, const char *out_file,
          const std::vector<std::string> &env, rusage *ru) {
  // The child's messages go to a file, shown only when it fails.
  std::string err_file = fmt("%s/e2e_bench_stderr_%d", g_out_dir.c_str(), (int)getpid());
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) die("fork failed", strerror(errno));
  if (pid == 0) {
    int fd = open(out_file ? out_file : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      close(fd);
    }
    fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 2);
      close(fd);
    }
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> a;
    for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    fprintf(stderr, "e2e_bench: cannot run %s: %s\n", a[0], strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (wait4(pid, &status, 0, ru) < 0) die("wait failed", strerror(errno));
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (rc != 0) {
    if (FILE *f = fopen(err_file.c_str(), "r")) {
      char line[1024];
      while (fgets(line, sizeof line, f)) fputs(line, stderr);
      fclose(f);
    }
  }
  unlink(err_file.c_str());
  return rc;
}

double ru_cpu(const rusage &ru) {
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
         ru.ru_stime.tv_usec / 1e6;
}

// The same SELECT * by the mariadb client in batch mode, rows streamed (--quick), to
// /dev/null: an independent reference for what the server sends.
run mariadb_batch(const options &o, const char *table) {
  run r;
  rusage ru{};
  double s0 = proc_cpu_s(o.server_pid);
  double t0 = now_s();
  int st = spawn({o.mariadb, "--no-defaults", "--batch", "--quick", "--skip-column-names",
                  "--protocol=TCP", "-h", o.host, "-P", std::to_string(o.port), "-u", o.user, "-e",
                  fmt("SELECT * FROM `%s`", table), o.db},
                 nullptr, {"MYSQL_PWD=" + o.password}, &ru);
  r.wall = now_s() - t0;
  if (st != 0) die("mariadb client failed", fmt("exit %d", st).c_str());
  r.cpu = ru_cpu(ru);
  r.sys = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  if (s0 >= 0) r.server_cpu = proc_cpu_s(o.server_pid) - s0;
  return r;
}

// Copies text into a JSON string literal (only quotes, backslashes and control bytes need it).
std::string json_str(const std::string &s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += (char)ch;
    } else if (ch < 0x20) {
      out += fmt("\\u%04x", ch);
    } else {
      out += (char)ch;
    }
  }
  return out + "\"";
}

// extra: further members of the document, each after a comma (the output's keys).
std::string dump_config(const options &o, const std::vector<const char *> &tables,
                        const std::string &path, const std::string &extra, int threads) {
  std::string list;
  for (const char *t : tables) list += (list.empty() ? "" : ",") + json_str(t);
  std::string j = "{\"host\":" + json_str(o.host) + ",\"port\":" + std::to_string(o.port) +
                  ",\"user\":" + json_str(o.user) + ",\"password\":" + json_str(o.password) +
                  ",\"database\":" + json_str(o.db) + ",\"out_path\":" + json_str(path) +
                  ",\"tables\":[" + list + "]" + extra;
  if (threads > 1) j += ",\"threads\":" + std::to_string(threads);
  if (o.chunk_rows > 0) j += ",\"chunk_rows\":" + std::to_string(o.chunk_rows);
  return j + "}";
}

// Reads a 64-bit number that follows "key": in a reply.
long long reply_number(const char *reply, const char *key) {
  std::string k = fmt("\"%s\":", key);
  const char *p = strstr(reply, k.c_str());
  return p ? strtoll(p + k.size(), nullptr, 10) : -1;
}

// Dumps each table into its own file, all at once (one session each), and waits for every
// one. The wall time runs from the first mdump_start to the last mdump_free, which joins the
// worker, so every file is complete and closed. Dies unless each dump wrote expected rows.
// pin: the whole process, and so the worker threads it starts, stays on the CPU it is on,
// which shows what the dump costs without the scheduler moving its worker between CPUs.
// together: all the tables in one dump (one session, threads connections; expected is then
// the rows of them all).
run dump_tables(const options &o, const std::vector<const char *> &tables, long long expected,
                bool pin = false, const std::string &extra = "", int threads = 1,
                bool together = false) {
  run r;
  std::vector<int32_t> ids;
  std::vector<std::string> paths;
  cpu_set_t saved;
  bool pinned = false;
  if (pin && sched_getaffinity(0, sizeof saved, &saved) == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pinned = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  double s0 = proc_cpu_s(o.server_pid);
  double c0 = self_cpu_s(), k0 = self_sys_s();
  double t0 = now_s();
  std::vector<std::vector<const char *>> jobs;
  if (together)
    jobs.push_back(tables);
  else
    for (const char *t : tables) jobs.push_back({t});
  for (const std::vector<const char *> &job : jobs) {
    paths.push_back(fmt("%s/e2e_bench_%s_%d.sql", o.out_dir.c_str(), job[0], (int)getpid()));
    int32_t id = mdump_start(dump_config(o, job, paths.back(), extra, threads).c_str());
    if (id < 0) die("mdump_start failed", mdump_last_error());
    ids.push_back(id);
  }
  // Poll as a host would; progress is read too, so its cost is part of the figure.
  const timespec nap = {0, 5 * 1000 * 1000};
  for (bool busy = true; busy;) {
    busy = false;
    for (int32_t id : ids) {
      int32_t st = mdump_status(id);
      (void)mdump_progress(id);
      if (st == MDUMP_STARTING || st == MDUMP_RUNNING) busy = true;
    }
    if (busy) nanosleep(&nap, nullptr);
  }
  for (size_t i = 0; i < ids.size(); i++) {
    const char *res = mdump_result(ids[i]);
    if (mdump_status(ids[i]) != MDUMP_DONE) die("dump failed", res);
    long long rows = reply_number(res, "rows");
    if (rows != expected)
      die("dump wrote a wrong number of rows",
          fmt("%lld of %lld: %s", rows, expected, res).c_str());
    r.rows += rows;
    r.bytes += reply_number(res, "bytes");
    r.file_bytes += reply_number(res, "file_bytes");
    mdump_free(ids[i]);
  }
  r.wall = now_s() - t0;
  r.cpu = self_cpu_s() - c0;
  r.sys = self_sys_s() - k0;
  if (s0 >= 0) r.server_cpu = proc_cpu_s(o.server_pid) - s0;
  if (pinned) sched_setaffinity(0, sizeof saved, &saved);
  for (const std::string &p : paths) unlink(p.c_str());
  return r;
}

// Resident KiB of this process now (VmRSS), -1 when unreadable.
long self_rss_kib() {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  fclose(f);
  return kib;
}

// --rss-of PROGRAM ARGS...: runs PROGRAM and prints its peak resident KiB and this helper's
// own resident KiB at the fork. A child's maxrss counts the pages it had as a copy of its
// parent before exec, so the tool is started from this small, freshly started helper rather
// than from the benchmark, whose own memory would otherwise hide the tool's.
int rss_of(char **argv) {
  long floor_kib = self_rss_kib();
  pid_t pid = fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0) return 127;
  printf("%ld %ld\n", ru.ru_maxrss, floor_kib);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Peak resident memory of the command-line tool dumping one table: wait4's maxrss, the
// figure /usr/bin/time -v shows. Returns KiB; *floor_kib is the lowest figure the helper
// could report.
long cli_peak_rss_kib(const options &o, const char *table, long long *bytes, long *floor_kib) {
  std::string path = fmt("%s/e2e_bench_cli_%s_%d.sql", o.out_dir.c_str(), table, (int)getpid());
  std::string report = path + ".rss";
  rusage ru{};
  int st = spawn({"/proc/self/exe", "--rss-of", o.cli, "-q", "-h", o.host, "-P",
                  std::to_string(o.port), "-u", o.user, "-r", path, o.db, table},
                 report.c_str(), {"MDUMP_PASSWORD=" + o.password}, &ru);
  if (st != 0) die("command-line tool failed", fmt("exit %d on %s", st, table).c_str());
  long kib = -1;
  *floor_kib = -1;
  if (FILE *f = fopen(report.c_str(), "r")) {
    if (fscanf(f, "%ld %ld", &kib, floor_kib) != 2) kib = -1;
    fclose(f);
  }
  if (kib < 0) die("no memory figure from the tool's run", table);
  struct stat sb;
  *bytes = stat(path.c_str(), &sb) == 0 ? (long long)sb.st_size : -1;
  unlink(path.c_str());
  unlink(report.c_str());
  return kib;
}

void usage() {
  fprintf(stderr,
          "usage: e2e_bench [--rows N] [--small-rows N] [--rounds N] [--db NAME] [--out-dir DIR]\n"
          "                 [--cli PATH] [--mariadb PATH|''] [--server-pid PID] [--reload]\n"
          "                 [--only drain|dump] [--threads N] [--compression] [--parallel]\n"
          "                 [--keyed] [--chunk-rows N] [--tls]\n"
          "server from MDUMP_TEST_HOST, MDUMP_TEST_PORT, MDUMP_TEST_USER, MDUMP_TEST_PASSWORD\n");
  exit(2);
}

options parse(int argc, char **argv) {
  options o;
  if (const char *v = getenv("MDUMP_TEST_HOST")) o.host = v;
  if (const char *v = getenv("MDUMP_TEST_PORT")) o.port = atoi(v);
  if (const char *v = getenv("MDUMP_TEST_USER")) o.user = v;
  if (const char *v = getenv("MDUMP_TEST_PASSWORD")) o.password = v;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto val = [&]() -> const char * {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--rows")
      o.rows = atoll(val());
    else if (a == "--small-rows")
      o.small_rows = atoll(val());
    else if (a == "--rounds")
      o.rounds = atoi(val());
    else if (a == "--db")
      o.db = val();
    else if (a == "--out-dir")
      o.out_dir = val();
    else if (a == "--cli")
      o.cli = val();
    else if (a == "--mariadb")
      o.mariadb = val();
    else if (a == "--server-pid")
      o.server_pid = atol(val());
    else if (a == "--reload")
      o.reload = true;
    else if (a == "--only")
      o.only = val();
    else if (a == "--parallel")
      o.parallel = true;
    else if (a == "--keyed")
      o.keyed = true;
    else if (a == "--chunk-rows")
      o.chunk_rows = atoll(val());
    else if (a == "--threads")
      o.threads = atoi(val());
    else if (a == "--compression")
      o.compression = true;
    else if (a == "--tls")
      o.tls = true;
    else
      usage();
  }
  g_out_dir = o.out_dir;
  if (o.user.empty() || o.rows < 1 || o.small_rows < 1 || o.rounds < 1) usage();
  return o;
}

// Cores this process may run on (taskset narrows it below the cores online).
int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return (int)sysconf(_SC_NPROCESSORS_ONLN);
  return CPU_COUNT(&set);
}

const char *verdict(bool ok) {
  return ok ? "met" : "MISSED";
}

std::vector<double> walls(const std::vector<run> &v) {
  std::vector<double> w;
  for (const run &r : v) w.push_back(r.wall);
  return w;
}

void print_run(const char *name, const std::vector<run> &v) {
  std::vector<double> wall, cpu, sys, scpu;
  for (const run &r : v) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
    sys.push_back(r.sys);
    if (r.server_cpu >= 0) scpu.push_back(r.server_cpu);
  }
  double w = median(wall);
  printf("  %-24s wall %7.3f s (min %7.3f)  cpu %7.3f s (%5.1f%% of wall, sys %6.3f s)", name, w,
         min_of(wall), median(cpu), w > 0 ? 100 * median(cpu) / w : 0, median(sys));
  if (!scpu.empty()) printf("  server cpu %7.3f s", median(scpu));
  printf("\n");
}

// ---- the parallel dumps ----

// A narrow table of rows * an integer key, an integer and two short texts (about 190 bytes of
// dump text a row), and sixteen equal tables of small_rows rows of the same shape; in the
// fixture's database, marked by their own row.
const char NARROW_DDL[] =
    "(id BIGINT NOT NULL PRIMARY KEY, n INT, a VARCHAR(100), b VARCHAR(100)) ENGINE=InnoDB";

std::string narrow_select(long long from, long long to) {
  return fmt(
      "SELECT seq, CAST((seq * 7919) %% 2000000000 AS SIGNED) - 1000000000,"
      " CONCAT('item ', seq, ' ', MD5(seq), ' ', LEFT(MD5(seq + 2), 20)),"
      " CONCAT(IF(seq %% 10 = 0, 'it''s ', 'note '), SHA1(seq), ' ', LEFT(MD5(seq + 1), 30))"
      " FROM seq_%lld_to_%lld",
      from, to);
}

std::vector<std::string> sixteen_names() {
  std::vector<std::string> v;
  for (int i = 1; i <= 16; i++) v.push_back(fmt("sixteen_%d", i));
  return v;
}

void ensure_parallel_fixture(const options &o) {
  my_conn c{};
  connect_or_die(&c, o, o.db.c_str());
  std::string marker =
      fmt("SELECT COUNT(*) FROM fixture_parallel WHERE narrow_rows=%lld AND sixteen_rows=%lld",
          o.rows, o.small_rows);
  if (!o.reload && query_number(&c, marker.c_str()) == 1) {
    printf("fixture: reusing narrow %lld rows, 16 x %lld rows\n", o.rows, o.small_rows);
    my_close(&c);
    return;
  }
  double t0 = now_s();
  exec_or_die(&c, "DROP TABLE IF EXISTS fixture_parallel, narrow");
  exec_or_die(&c, fmt("CREATE TABLE narrow %s", NARROW_DDL).c_str());
  for (long long from = 1; from <= o.rows; from += 500000) {
    long long to = std::min(o.rows, from + 500000 - 1);
    exec_or_die(&c, ("INSERT INTO narrow " + narrow_select(from, to)).c_str());
  }
  for (const std::string &t : sixteen_names()) {
    exec_or_die(&c, fmt("DROP TABLE IF EXISTS %s", t.c_str()).c_str());
    exec_or_die(&c, fmt("CREATE TABLE %s %s", t.c_str(), NARROW_DDL).c_str());
    exec_or_die(&c,
                fmt("INSERT INTO %s SELECT * FROM narrow WHERE id <= %lld", t.c_str(), o.small_rows)
                    .c_str());
  }
  // Fresh row estimates: the work is cut by them.
  exec_or_die(&c, "ANALYZE TABLE wide, narrow");
  exec_or_die(&c, "CREATE TABLE fixture_parallel (narrow_rows BIGINT, sixteen_rows BIGINT)");
  exec_or_die(
      &c, fmt("INSERT INTO fixture_parallel VALUES (%lld, %lld)", o.rows, o.small_rows).c_str());
  printf("fixture: loaded narrow %lld rows and 16 x %lld rows in %.1f s\n", o.rows, o.small_rows,
         now_s() - t0);
  my_close(&c);
}

// The floor's second part: writing bytes to a file in 1 MiB writes, as a dump's writer does.
run write_floor(const options &o, long long bytes) {
  run r;
  std::string path = fmt("%s/e2e_bench_floor_%d", o.out_dir.c_str(), (int)getpid());
  std::vector<char> chunk(1048576, 'x');
  double c0 = self_cpu_s(), t0 = now_s();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) die("cannot open the floor's file", strerror(errno));
  for (long long left = bytes; left > 0;) {
    size_t n = (size_t)std::min<long long>(left, (long long)chunk.size());
    if (write(fd, chunk.data(), n) != (ssize_t)n) die("floor write failed", strerror(errno));
    left -= (long long)n;
  }
  close(fd);
  r.wall = now_s() - t0;
  r.cpu = self_cpu_s() - c0;
  r.bytes = bytes;
  unlink(path.c_str());
  return r;
}

int parallel_figures(const options &o) {
  ensure_parallel_fixture(o);
  const int counts[] = {1, 2, 4, 8, 16};
  const char *tables[] = {"wide", "narrow"};
  std::vector<std::string> names = sixteen_names();
  std::vector<const char *> sixteen;
  for (const std::string &n : names) sixteen.push_back(n.c_str());
  // [table][count index] per round; drains and floors per table.
  std::vector<run> dumps[2][5], drains[2], floors[2], six1, six8;
  for (int round = 1; round <= o.rounds; round++) {
    for (int t = 0; t < 2; t++) {
      drains[t].push_back(drain(o, tables[t]));
      for (int k = 0; k < 5; k++)
        dumps[t][k].push_back(dump_tables(o, {tables[t]}, o.rows, false, "", counts[k]));
      floors[t].push_back(write_floor(o, dumps[t][0].back().bytes));
    }
    six1.push_back(dump_tables(o, sixteen, 16 * o.small_rows, false, "", 1, true));
    six8.push_back(dump_tables(o, sixteen, 16 * o.small_rows, false, "", 8, true));
    printf(
        "round %d/%d: wide %.2f/%.2f/%.2f/%.2f/%.2f s, narrow %.2f/%.2f/%.2f/%.2f/%.2f s,"
        " sixteen %.2f/%.2f s\n",
        round, o.rounds, dumps[0][0].back().wall, dumps[0][1].back().wall, dumps[0][2].back().wall,
        dumps[0][3].back().wall, dumps[0][4].back().wall, dumps[1][0].back().wall,
        dumps[1][1].back().wall, dumps[1][2].back().wall, dumps[1][3].back().wall,
        dumps[1][4].back().wall, six1.back().wall, six8.back().wall);
    fflush(stdout);
  }
  printf("\nmedians of %d rounds (ratios: median of the per-round ratios)\n", o.rounds);
  for (int t = 0; t < 2; t++) {
    printf("\n%s: %lld rows, %.1f MB of dump text\n", tables[t], o.rows,
           dumps[t][0].back().bytes / 1e6);
    printf("  %-9s %8s %10s %9s %9s %9s %8s\n", "threads", "wall", "rows/s", "cpu", "sys", "server",
           "ratio");
    print_run("drain", drains[t]);
    for (int k = 0; k < 5; k++) {
      std::vector<double> ratio, cpu, sys, server;
      for (int i = 0; i < o.rounds; i++) {
        ratio.push_back(dumps[t][k][i].wall / dumps[t][0][i].wall);
        cpu.push_back(dumps[t][k][i].cpu);
        sys.push_back(dumps[t][k][i].sys);
        server.push_back(dumps[t][k][i].server_cpu);
      }
      double wall = median(walls(dumps[t][k]));
      printf("  %-9d %7.3fs %10.0f %8.2fs %8.2fs %8.2fs %8.3f\n", counts[k], wall, o.rows / wall,
             median(cpu), median(sys), median(server), median(ratio));
    }
    std::vector<double> floor_ratio, drain_ratio;
    for (int i = 0; i < o.rounds; i++) {
      floor_ratio.push_back(dumps[t][0][i].cpu / (drains[t][i].cpu + floors[t][i].cpu));
      drain_ratio.push_back(dumps[t][0][i].wall / drains[t][i].wall);
    }
    double f = median(floor_ratio), d = median(drain_ratio);
    double r4 = 0, r8 = 0;
    {
      std::vector<double> a, b;
      for (int i = 0; i < o.rounds; i++) {
        a.push_back(dumps[t][2][i].wall / dumps[t][0][i].wall);
        b.push_back(dumps[t][3][i].wall / dumps[t][0][i].wall);
      }
      r4 = median(a);
      r8 = median(b);
    }
    std::vector<double> dcpu, fcpu;
    for (int i = 0; i < o.rounds; i++) {
      dcpu.push_back(drains[t][i].cpu);
      fcpu.push_back(floors[t][i].cpu);
    }
    printf("  floor: drain cpu %.2f s + writing the text in 1 MiB writes %.2f s\n", median(dcpu),
           median(fcpu));
    printf("  threads 1 cpu / floor           %6.3f   target <= 1.25   %s\n", f,
           verdict(f <= 1.25));
    printf("  threads 1 wall / drain wall     %6.3f   target <= 1.03   %s\n", d,
           verdict(d <= 1.03));
    printf("  threads 4 wall / threads 1      %6.3f   target <= 0.33   %s\n", r4,
           verdict(r4 <= 0.33));
    printf("  threads 8 wall / threads 1      %6.3f   target <= 0.20   %s\n", r8,
           verdict(r8 <= 0.20));
    if (t == 1) {
      double rate = o.rows / median(walls(dumps[t][3]));
      printf("  threads 8 rows/s                %6.2fM  target > 4.3M    %s\n", rate / 1e6,
             verdict(rate > 4.3e6));
    }
  }
  std::vector<double> six_ratio;
  for (int i = 0; i < o.rounds; i++) six_ratio.push_back(six8[i].wall / six1[i].wall);
  printf("\nsixteen tables of %lld rows in one dump\n", o.small_rows);
  print_run("threads 1", six1);
  print_run("threads 8", six8);
  printf("  threads 8 / threads 1           %6.3f\n", median(six_ratio));
  return 0;
}

// ---- tables of other keys ----

// The wide table's rows under a composite key whose first column takes sixteen values, and
// under a CHAR(36) key of hash text in a random order to the rows' (the keys of a table of
// UUIDs); in a database of their own, marked by their own row.
const char PAIR_DDL[] =
    "(grp INT NOT NULL, seq BIGINT NOT NULL, n INT, d DOUBLE, amount DECIMAL(14,2),"
    " created DATETIME, name VARCHAR(80), body TEXT, bin VARBINARY(120),"
    " PRIMARY KEY (grp, seq)) ENGINE=InnoDB";
const char UUID_DDL[] =
    "(id CHAR(36) NOT NULL PRIMARY KEY, seq BIGINT NOT NULL, n INT, d DOUBLE,"
    " amount DECIMAL(14,2), created DATETIME, name VARCHAR(80), body TEXT, bin VARBINARY(120))"
    " ENGINE=InnoDB";

void ensure_keyed_fixture(const options &o) {
  my_conn c{};
  connect_or_die(&c, o, nullptr);
  std::string marker =
      fmt("SELECT COUNT(*) FROM `%s`.fixture_keyed WHERE rows_each=%lld", o.db.c_str(), o.rows);
  if (!o.reload && query_number(&c, marker.c_str()) == 1) {
    printf("fixture: reusing `%s` (wide_pair, wide_uuid: %lld rows each)\n", o.db.c_str(), o.rows);
    my_close(&c);
    return;
  }
  double t0 = now_s();
  fresh_database(&c, o);
  exec_or_die(&c, fmt("CREATE TABLE wide_pair %s", PAIR_DDL).c_str());
  exec_or_die(&c, fmt("CREATE TABLE wide_uuid %s", UUID_DDL).c_str());
  const long long chunk = 500000;
  for (long long from = 1; from <= o.rows; from += chunk) {
    long long to = std::min(o.rows, from + chunk - 1);
    std::string rows = wide_select(from, to);
    exec_or_die(&c,
                ("INSERT INTO wide_pair SELECT t.seq % 16, t.* FROM (" + rows + ") AS t").c_str());
    exec_or_die(&c, ("INSERT INTO wide_uuid SELECT CONCAT_WS('-', SUBSTR(MD5(t.seq), 1, 8),"
                     " SUBSTR(MD5(t.seq), 9, 4), SUBSTR(MD5(t.seq), 13, 4),"
                     " SUBSTR(MD5(t.seq), 17, 4), SUBSTR(MD5(t.seq), 21, 12)), t.* FROM (" +
                     rows + ") AS t")
                        .c_str());
  }
  exec_or_die(&c, "ANALYZE TABLE wide_pair, wide_uuid");
  exec_or_die(&c, "CREATE TABLE fixture_keyed (rows_each BIGINT)");
  exec_or_die(&c, fmt("INSERT INTO fixture_keyed VALUES (%lld)", o.rows).c_str());
  printf("fixture: loaded `%s` (wide_pair, wide_uuid: %lld rows each) in %.1f s\n", o.db.c_str(),
         o.rows, now_s() - t0);
  my_close(&c);
}

// Each round dumps each table with threads 1, 4 and 8 in turn; the ratios are taken within the
// round.
int keyed_figures(options o) {
  o.db += "_keyed";
  ensure_keyed_fixture(o);
  const char *tables[] = {"wide_pair", "wide_uuid"};
  const int counts[] = {1, 4, 8};
  std::vector<run> dumps[2][3];
  for (int round = 1; round <= o.rounds; round++) {
    for (int t = 0; t < 2; t++)
      for (int k = 0; k < 3; k++)
        dumps[t][k].push_back(dump_tables(o, {tables[t]}, o.rows, false, "", counts[k]));
    printf("round %d/%d: wide_pair %.2f/%.2f/%.2f s, wide_uuid %.2f/%.2f/%.2f s\n", round, o.rounds,
           dumps[0][0].back().wall, dumps[0][1].back().wall, dumps[0][2].back().wall,
           dumps[1][0].back().wall, dumps[1][1].back().wall, dumps[1][2].back().wall);
    fflush(stdout);
  }
  printf("\nmedians of %d rounds (ratios: median of the per-round ratios)\n", o.rounds);
  for (int t = 0; t < 2; t++) {
    printf("\n%s: %lld rows, %.1f MB of dump text\n", tables[t], o.rows,
           dumps[t][0].back().bytes / 1e6);
    printf("  %-9s %8s %10s %9s %9s %9s %8s\n", "threads", "wall", "rows/s", "cpu", "sys", "server",
           "ratio");
    std::vector<double> r8;
    for (int k = 0; k < 3; k++) {
      std::vector<double> ratio, cpu, sys, server;
      for (int i = 0; i < o.rounds; i++) {
        ratio.push_back(dumps[t][k][i].wall / dumps[t][0][i].wall);
        cpu.push_back(dumps[t][k][i].cpu);
        sys.push_back(dumps[t][k][i].sys);
        server.push_back(dumps[t][k][i].server_cpu);
      }
      if (k == 2) r8 = ratio;
      double wall = median(walls(dumps[t][k]));
      printf("  %-9d %7.3fs %10.0f %8.2fs %8.2fs %8.2fs %8.3f\n", counts[k], wall, o.rows / wall,
             median(cpu), median(sys), median(server), median(ratio));
    }
    double r = median(r8);
    printf("  threads 8 wall / threads 1      %6.3f   target <= 0.40   %s (rounds %.3f to %.3f)\n",
           r, verdict(r <= 0.40), *std::min_element(r8.begin(), r8.end()),
           *std::max_element(r8.begin(), r8.end()));
  }
  return 0;
}

// The wide table dumped with each compression in turn, round after round; the figures are
// medians over the rounds, each ratio taken within a round.
int compare_compression(const options &o) {
  struct kind {
    const char *name;
    const char *extra;
    std::vector<run> runs;
  } kinds[] = {
      {"none", "", {}},
      {"zstd 1", ",\"compress\":\"zstd\",\"compress_level\":1", {}},
      {"zstd 3", ",\"compress\":\"zstd\",\"compress_level\":3", {}},
      {"zstd 9", ",\"compress\":\"zstd\",\"compress_level\":9", {}},
      {"gzip 6", ",\"compress\":\"gzip\",\"compress_level\":6", {}},
      // What bounds zstd 3: the same level with more of zstd's threads.
      {"zstd 3 t3", ",\"compress\":\"zstd\",\"compress_level\":3,\"compress_threads\":3", {}},
      {"zstd 3 t4", ",\"compress\":\"zstd\",\"compress_level\":3,\"compress_threads\":4", {}},
  };
  for (int round = 1; round <= o.rounds; round++) {
    printf("round %d/%d:", round, o.rounds);
    for (kind &k : kinds) {
      k.runs.push_back(dump_tables(o, {"wide"}, o.rows, false, k.extra));
      printf(" %s %.3f s", k.name, k.runs.back().wall);
      fflush(stdout);
    }
    printf("\n");
  }
  const std::vector<run> &plain = kinds[0].runs;
  printf(
      "\nwide table: %lld rows, %.1f MB of dump text; medians of %d rounds (zstd with its "
      "default 2 threads, N with tN)\n",
      o.rows, plain.back().bytes / 1e6, o.rounds);
  printf("  %-9s %9s %9s %8s %12s %7s %10s\n", "compress", "wall s", "cpu s", "wall/none",
         "file MB", "ratio", "MB/s text");
  for (kind &k : kinds) {
    std::vector<double> wall, cpu, rel;
    for (int i = 0; i < o.rounds; i++) {
      wall.push_back(k.runs[i].wall);
      cpu.push_back(k.runs[i].cpu);
      rel.push_back(k.runs[i].wall / plain[i].wall);
    }
    const run &last = k.runs.back();
    printf("  %-9s %9.3f %9.3f %8.3f %12.1f %7.2f %10.1f\n", k.name, median(wall), median(cpu),
           median(rel), last.file_bytes / 1e6, (double)last.bytes / (double)last.file_bytes,
           last.bytes / 1e6 / median(wall));
  }
  std::vector<double> rel3;
  for (int i = 0; i < o.rounds; i++) rel3.push_back(kinds[2].runs[i].wall / plain[i].wall);
  double r3 = median(rel3);
  printf("\ntarget: zstd 3 wall / uncompressed wall %6.3f   target <= 1.10   %s\n", r3,
         verdict(r3 <= 1.10));
  return 0;
}

// The wide table dumped plain and over TLS, with one connection and with eight, in pairs
// whose order alternates from round to round so that a drift of the machine falls on both;
// each ratio is taken within its pair.
int compare_tls(const options &o) {
  const char *plain = ",\"tls\":\"disabled\"";
  const char *tls = ",\"tls\":\"required\"";
  std::string login = "{\"host\":" + json_str(o.host) + ",\"port\":" + std::to_string(o.port) +
                      ",\"user\":" + json_str(o.user) + ",\"password\":" + json_str(o.password) +
                      tls + "}";
  const char *reply = mdump_test_connection(login.c_str());
  printf("TLS login: %s\n", reply);
  if (!strstr(reply, "\"encrypted\":true")) die("the server does not take TLS", reply);
  const int counts[] = {1, 8};
  std::vector<run> runs[2][2];  // [count][plain, tls]
  for (int round = 1; round <= o.rounds; round++) {
    printf("round %d/%d:", round, o.rounds);
    for (int k = 0; k < 2; k++) {
      for (int j = 0; j < 2; j++) {
        int side = round % 2 == 1 ? j : 1 - j;
        runs[k][side].push_back(
            dump_tables(o, {"wide"}, o.rows, false, side ? tls : plain, counts[k]));
      }
      printf(" threads %d plain %.3f s, TLS %.3f s;", counts[k], runs[k][0].back().wall,
             runs[k][1].back().wall);
      fflush(stdout);
    }
    printf("\n");
  }
  printf("\nwide table: %lld rows, %.1f MB of dump text; medians of %d rounds\n", o.rows,
         runs[0][0].back().bytes / 1e6, o.rounds);
  for (int k = 0; k < 2; k++) {
    printf("  threads %d\n", counts[k]);
    print_run("plain", runs[k][0]);
    print_run("TLS", runs[k][1]);
  }
  printf("\ntargets (median of the per-pair ratios):\n");
  for (int k = 0; k < 2; k++) {
    std::vector<double> ratio;
    for (int i = 0; i < o.rounds; i++) ratio.push_back(runs[k][1][i].wall / runs[k][0][i].wall);
    double r = median(ratio);
    printf("  threads %d: TLS wall / plain wall   %6.3f   target <= 1.15   %s\n", counts[k], r,
           verdict(r <= 1.15));
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 2 && strcmp(argv[1], "--rss-of") == 0) return rss_of(argv + 2);
  signal(SIGPIPE, SIG_IGN);
  options o = parse(argc, argv);
  printf("e2e_bench: %s on %s:%d, %d cores usable (%ld online)\n", mdump_version(), o.host.c_str(),
         o.port, usable_cores(), sysconf(_SC_NPROCESSORS_ONLN));
  if (o.keyed) return keyed_figures(o);
  ensure_fixture(o);
  if (o.parallel) return parallel_figures(o);
  if (o.compression) return compare_compression(o);
  if (o.tls && o.only.empty()) return compare_tls(o);
  if (!o.only.empty()) {
    // One run alone, so that a profiler attached to this process sees only it.
    run r;
    if (o.only == "drain")
      r = drain(o, "wide");
    else if (o.only == "dump")
      r = dump_tables(o, {"wide"}, o.rows, false,
                      o.tls ? ",\"tls\":\"required\"" : ",\"tls\":\"disabled\"", o.threads);
    else
      usage();
    printf("%s: wall %.3f s, cpu %.3f s (sys %.3f s), %lld rows, %lld bytes\n", o.only.c_str(),
           r.wall, r.cpu, r.sys, r.rows, r.bytes);
    return 0;
  }

  std::vector<run> drains, batches, dumps, pinned, ones, fours;
  for (int round = 1; round <= o.rounds; round++) {
    // Each round measures every figure once, so slow phases of a noisy machine fall on all.
    drains.push_back(drain(o, "wide"));
    if (!o.mariadb.empty()) batches.push_back(mariadb_batch(o, "wide"));
    dumps.push_back(dump_tables(o, {"wide"}, o.rows));
    pinned.push_back(dump_tables(o, {"wide"}, o.rows, true));
    ones.push_back(dump_tables(o, {SMALL[0]}, o.small_rows));
    fours.push_back(dump_tables(o, {SMALL[0], SMALL[1], SMALL[2], SMALL[3]}, o.small_rows));
    printf(
        "round %d/%d: drain %.3f s, dump %.3f s (%.3f, cpu %.3f; on one CPU %.3f), one %.3f s,"
        " four %.3f s\n",
        round, o.rounds, drains.back().wall, dumps.back().wall,
        dumps.back().wall / drains.back().wall, dumps.back().cpu / dumps.back().wall,
        pinned.back().cpu / pinned.back().wall, ones.back().wall, fours.back().wall);
    fflush(stdout);
  }

  long long dump_bytes = dumps.back().bytes;
  printf("\nwide table: %lld rows, %.1f MB of cells sent, %.1f MB of dump text\n", o.rows,
         drains.back().bytes / 1e6, dump_bytes / 1e6);
  printf("medians of %d rounds:\n", o.rounds);
  print_run("drain (my_read_row)", drains);
  if (!batches.empty()) print_run("mariadb --batch --quick", batches);
  print_run("dump (mdump_start)", dumps);
  print_run("dump, on one CPU", pinned);
  print_run("one small-table dump", ones);
  print_run("four dumps at once", fours);

  std::vector<double> ratio, cpu_share, pin_share, conc;
  for (int i = 0; i < o.rounds; i++) {
    ratio.push_back(dumps[i].wall / drains[i].wall);
    cpu_share.push_back(dumps[i].cpu / dumps[i].wall);
    pin_share.push_back(pinned[i].cpu / pinned[i].wall);
    conc.push_back(fours[i].wall / ones[i].wall);
  }
  double dw = median(ratio), cs = median(cpu_share), ps = median(pin_share), cc = median(conc);
  printf("\ntargets (median of per-round ratios):\n");
  printf("  dump wall / drain wall          %6.3f   target <= 1.10   %s\n", dw,
         verdict(dw <= 1.10));
  printf("  dump cpu / dump wall            %6.3f   target <= 0.333  %s\n", cs,
         verdict(cs <= 1.0 / 3));
  printf("  same, dump on one CPU           %6.3f   target <= 0.333  %s\n", ps,
         verdict(ps <= 1.0 / 3));
  printf("  four at once / one alone        %6.3f   target <= 1.50   %s%s\n", cc,
         verdict(cc <= 1.5), usable_cores() < 4 ? " (fewer than 4 cores: not applicable)" : "");
  printf("  dump throughput                 %6.1f MB/s of dump text, drain %.1f MB/s of cells\n",
         dump_bytes / 1e6 / median(walls(dumps)),
         drains.back().bytes / 1e6 / median(walls(drains)));

  if (!o.cli.empty()) {
    long long big_bytes = 0, small_bytes = 0;
    long floor_big = 0, floor_small = 0;
    long big = cli_peak_rss_kib(o, "wide", &big_bytes, &floor_big);
    long small = cli_peak_rss_kib(o, SMALL[0], &small_bytes, &floor_small);
    long long row_max = std::max(largest_row(o, "wide"), largest_row(o, SMALL[0]));
    double limit_mib = 16.0 + 2.0 * row_max / 1048576.0;
    double diff_mib = (big - small) / 1024.0;
    printf("  cli peak rss, wide (%.0f MB)     %6.2f MiB\n", big_bytes / 1e6, big / 1024.0);
    printf("  cli peak rss, small (%.0f MB)    %6.2f MiB\n", small_bytes / 1e6, small / 1024.0);
    printf("  (lowest measurable: %.2f MiB, the helper that starts the tool)\n",
           std::max(floor_big, floor_small) / 1024.0);
    printf("  rss difference                  %6.2f MiB target < 2 MiB   %s\n", diff_mib,
           verdict(diff_mib < 2 && diff_mib > -2));
    printf("  rss bound (16 MiB + 2 x %lld B) %6.2f MiB target above both %s\n", row_max, limit_mib,
           verdict(big / 1024.0 < limit_mib && small / 1024.0 < limit_mib));
  }
  return 0;
}
