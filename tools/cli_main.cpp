// halvorne-mysqldump-cli: dumps one database into one SQL file through the library, with a
// progress line on a terminal and Ctrl-C as a clean cancel; also tests a login and lists
// databases and tables.
#include <getopt.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/mysqldump.h"
#include "tools/cli_json.h"
#include "tools/cli_password.h"
#include "tools/cli_progress.h"

namespace {

const char PROG[] = "halvorne-mysqldump-cli";

enum exit_code { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_CANCELLED = 130 };

enum action { DUMP, TEST_LOGIN, LIST_DATABASES, LIST_TABLES };

struct options {
  action what = DUMP;
  std::string host = "127.0.0.1";
  int port = 3306;
  std::string user;
  bool ask_password = false;
  int connect_timeout = -1;  // -1: the library's default
  std::string public_key_file;
  std::string database;
  std::vector<std::string> tables;
  std::string out_path;
  bool no_data = false;
  bool no_create_info = false;
  bool add_drop_table = false;
  int rows_per_insert = 0;  // 0: the library's default
  bool quiet = false;
};

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
  g_interrupted = 1;
}

void usage(FILE *out) {
  fprintf(out,
          "usage: %s [options] DATABASE [TABLE...]     dump DATABASE (or only TABLEs)\n"
          "       %s [options] --test-login             log in and show the server version\n"
          "       %s [options] --list-databases         list the databases\n"
          "       %s [options] --list-tables DATABASE   list base tables, rows and bytes\n"
          "\n"
          "connection:\n"
          "  -h, --host HOST             server host (default 127.0.0.1)\n"
          "  -P, --port PORT             server TCP port (default 3306)\n"
          "  -u, --user USER             login name (required)\n"
          "  -p, --password              ask for the password on the terminal; without it the\n"
          "                              password is taken from MDUMP_PASSWORD (or empty).\n"
          "                              It is never accepted on the command line.\n"
          "      --connect-timeout SECS  bound on connecting and logging in (default 30, 0 none)\n"
          "      --server-public-key FILE  the server's RSA public key (PEM), so the password is\n"
          "                              never encrypted with a key sent over the network\n"
          "dump:\n"
          "  -r, --result-file FILE      write the dump to FILE (required; also -o, --output)\n"
          "  -d, --no-data               no INSERT statements, only the schema\n"
          "  -t, --no-create-info        no CREATE TABLE statements, only the rows\n"
          "      --add-drop-table        a DROP TABLE IF EXISTS before each CREATE TABLE\n"
          "      --rows-per-insert N     rows per INSERT statement, 1 to 1000 (default 100)\n"
          "  -q, --quiet                 no progress line\n"
          "      --help, --version\n"
          "\n"
          "Ctrl-C during a dump cancels it cleanly. Exit status: 0 success, 1 failure, 2 usage,\n"
          "130 cancelled.\n",
          PROG, PROG, PROG, PROG);
}

bool parse_int(const char *text, int lo, int hi, int *out) {
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// Fills o from argv; returns -1 to go on, or the exit status to end with.
int parse_args(int argc, char **argv, options *o) {
  enum {
    OPT_TEST = 1000,
    OPT_LIST_DB,
    OPT_LIST_TABLES,
    OPT_TIMEOUT,
    OPT_KEY,
    OPT_DROP,
    OPT_ROWS,
    OPT_HELP,
    OPT_VERSION
  };
  static const option longs[] = {{"host", required_argument, nullptr, 'h'},
                                 {"port", required_argument, nullptr, 'P'},
                                 {"user", required_argument, nullptr, 'u'},
                                 {"password", no_argument, nullptr, 'p'},
                                 {"connect-timeout", required_argument, nullptr, OPT_TIMEOUT},
                                 {"server-public-key", required_argument, nullptr, OPT_KEY},
                                 {"result-file", required_argument, nullptr, 'r'},
                                 {"output", required_argument, nullptr, 'o'},
                                 {"no-data", no_argument, nullptr, 'd'},
                                 {"no-create-info", no_argument, nullptr, 't'},
                                 {"add-drop-table", no_argument, nullptr, OPT_DROP},
                                 {"rows-per-insert", required_argument, nullptr, OPT_ROWS},
                                 {"quiet", no_argument, nullptr, 'q'},
                                 {"test-login", no_argument, nullptr, OPT_TEST},
                                 {"list-databases", no_argument, nullptr, OPT_LIST_DB},
                                 {"list-tables", no_argument, nullptr, OPT_LIST_TABLES},
                                 {"help", no_argument, nullptr, OPT_HELP},
                                 {"version", no_argument, nullptr, OPT_VERSION},
                                 {nullptr, 0, nullptr, 0}};
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, ":h:P:u:pr:o:dtq", longs, nullptr)) != -1) {
    switch (c) {
      case 'h':
        o->host = optarg;
        break;
      case 'P':
        if (!parse_int(optarg, 1, 65535, &o->port)) {
          fprintf(stderr, "%s: bad port: %s\n", PROG, optarg);
          return EXIT_USAGE;
        }
        break;
      case 'u':
        o->user = optarg;
        break;
      case 'p':
        o->ask_password = true;
        break;
      case OPT_TIMEOUT:
        if (!parse_int(optarg, 0, 2147483, &o->connect_timeout)) {
          fprintf(stderr, "%s: bad connect timeout: %s\n", PROG, optarg);
          return EXIT_USAGE;
        }
        break;
      case OPT_KEY:
        o->public_key_file = optarg;
        break;
      case 'r':
      case 'o':
        o->out_path = optarg;
        break;
      case 'd':
        o->no_data = true;
        break;
      case 't':
        o->no_create_info = true;
        break;
      case OPT_DROP:
        o->add_drop_table = true;
        break;
      case OPT_ROWS:
        if (!parse_int(optarg, 1, 1000, &o->rows_per_insert)) {
          fprintf(stderr, "%s: rows per insert must be 1 to 1000: %s\n", PROG, optarg);
          return EXIT_USAGE;
        }
        break;
      case 'q':
        o->quiet = true;
        break;
      case OPT_TEST:
        o->what = TEST_LOGIN;
        break;
      case OPT_LIST_DB:
        o->what = LIST_DATABASES;
        break;
      case OPT_LIST_TABLES:
        o->what = LIST_TABLES;
        break;
      case OPT_HELP:
        usage(stdout);
        return EXIT_OK;
      case OPT_VERSION:
        printf("%s\n", mdump_version());
        return EXIT_OK;
      case ':':
        fprintf(stderr, "%s: option %s needs a value\n", PROG, argv[optind - 1]);
        return EXIT_USAGE;
      default:
        fprintf(stderr, "%s: unknown option %s (see --help)\n", PROG, argv[optind - 1]);
        return EXIT_USAGE;
    }
  }
  std::vector<std::string> rest(argv + optind, argv + argc);
  if (o->user.empty()) {
    fprintf(stderr, "%s: a user is required (-u USER)\n", PROG);
    return EXIT_USAGE;
  }
  if (o->what == DUMP || o->what == LIST_TABLES) {
    if (rest.empty()) {
      fprintf(stderr, "%s: a database name is required (see --help)\n", PROG);
      return EXIT_USAGE;
    }
    o->database = rest[0];
    o->tables.assign(rest.begin() + 1, rest.end());
  }
  if (o->what == LIST_TABLES && rest.size() > 1) {
    fprintf(stderr, "%s: --list-tables takes one database\n", PROG);
    return EXIT_USAGE;
  }
  if ((o->what == TEST_LOGIN || o->what == LIST_DATABASES) && !rest.empty()) {
    fprintf(stderr, "%s: unexpected argument %s\n", PROG, rest[0].c_str());
    return EXIT_USAGE;
  }
  if (o->what == DUMP && o->out_path.empty()) {
    fprintf(stderr, "%s: an output file is required (-r FILE)\n", PROG);
    return EXIT_USAGE;
  }
  if (o->what == DUMP && o->no_data && o->no_create_info) {
    fprintf(stderr, "%s: --no-data with --no-create-info leaves nothing to dump\n", PROG);
    return EXIT_USAGE;
  }
  return -1;
}

// The configuration document for the library. Every value is quoted as JSON, so names, paths
// and passwords of any bytes reach the library unchanged.
bool build_config(const options &o, const std::string &password, std::string *out) {
  std::string j = "{\"host\":" + json_quote(o.host) + ",\"port\":" + std::to_string(o.port) +
                  ",\"user\":" + json_quote(o.user) + ",\"password\":" + json_quote(password);
  if (!o.database.empty()) j += ",\"database\":" + json_quote(o.database);
  if (o.connect_timeout >= 0) j += ",\"connect_timeout\":" + std::to_string(o.connect_timeout);
  if (!o.public_key_file.empty()) {
    std::ifstream f(o.public_key_file, std::ios::binary);
    std::stringstream pem;
    pem << f.rdbuf();
    if (!f || pem.str().empty()) {
      fprintf(stderr, "%s: cannot read %s\n", PROG, o.public_key_file.c_str());
      return false;
    }
    j += ",\"server_public_key\":" + json_quote(pem.str());
  }
  if (o.what == DUMP) {
    j += ",\"out_path\":" + json_quote(o.out_path);
    if (!o.tables.empty()) {
      j += ",\"tables\":[";
      for (size_t i = 0; i < o.tables.size(); i++) {
        if (i) j += ",";
        j += json_quote(o.tables[i]);
      }
      j += "]";
    }
    j += std::string(",\"include_data\":") + (o.no_data ? "false" : "true");
    j += std::string(",\"include_schema\":") + (o.no_create_info ? "false" : "true");
    j += std::string(",\"include_drop\":") + (o.add_drop_table ? "true" : "false");
    if (o.rows_per_insert > 0) j += ",\"rows_per_insert\":" + std::to_string(o.rows_per_insert);
  }
  *out = j + "}";
  return true;
}

// Prints a failed reply's error and gives the failure status.
int fail_reply(const json_reply &r, const char *raw) {
  std::string err = r.str(r.member(0, "error"), raw);
  fprintf(stderr, "%s: %s\n", PROG, err.c_str());
  return EXIT_FAILED;
}

int run_sync(const options &o, const std::string &config) {
  const char *raw = o.what == TEST_LOGIN       ? mdump_test_connection(config.c_str())
                    : o.what == LIST_DATABASES ? mdump_list_databases(config.c_str())
                                               : mdump_list_tables(config.c_str());
  json_reply r;
  if (!r.parse(raw)) {
    fprintf(stderr, "%s: unreadable reply: %s\n", PROG, raw);
    return EXIT_FAILED;
  }
  if (!r.truth(r.member(0, "ok"))) return fail_reply(r, raw);
  if (o.what == TEST_LOGIN) {
    printf("login ok: server %s\n", r.str(r.member(0, "server_version")).c_str());
  } else if (o.what == LIST_DATABASES) {
    for (int e : r.elements(r.member(0, "databases"))) printf("%s\n", r.str(e).c_str());
  } else {
    for (int e : r.elements(r.member(0, "tables")))
      printf("%s\t%lld\t%lld\n", r.str(r.member(e, "name")).c_str(),
             static_cast<long long>(r.num(r.member(e, "rows"))),
             static_cast<long long>(r.num(r.member(e, "data_bytes"))));
  }
  return EXIT_OK;
}

// Sum of the server's row estimates over the tables this dump writes; -1 when unknown.
int64_t estimate_rows(const options &o, const std::string &config) {
  json_reply r;
  if (!r.parse(mdump_list_tables(config.c_str())) || !r.truth(r.member(0, "ok"))) return -1;
  int64_t total = 0;
  for (int e : r.elements(r.member(0, "tables"))) {
    std::string name = r.str(r.member(e, "name"));
    bool wanted = o.tables.empty();
    for (const std::string &t : o.tables) wanted = wanted || t == name;
    if (wanted) total += r.num(r.member(e, "rows"));
  }
  return total;
}

int terminal_width() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
  return 80;
}

// Rewrites the progress line in place, cut to the terminal so it never wraps.
void show_line(const std::string &line) {
  size_t width = static_cast<size_t>(terminal_width()) - 1;
  std::string shown = line.size() > width ? line.substr(0, width) : line;
  fprintf(stderr, "\r%s\033[K", shown.c_str());
  fflush(stderr);
}

void clear_line() {
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
}

bool is_final(int32_t state) {
  return state == MDUMP_DONE || state == MDUMP_CANCELLED || state == MDUMP_FAILED;
}

int run_dump(const options &o, const std::string &config) {
  bool show = !o.quiet && isatty(STDERR_FILENO);
  int64_t est = show && !o.no_data ? estimate_rows(o, config) : -1;

  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  int32_t id = mdump_start(config.c_str());
  if (id < 0) {
    fprintf(stderr, "%s: %s\n", PROG, mdump_last_error());
    return EXIT_FAILED;
  }
  bool cancelled = false;
  int32_t state;
  while (!is_final(state = mdump_status(id))) {
    if (g_interrupted && !cancelled) {
      mdump_cancel(id);
      cancelled = true;
      if (show) clear_line();
      fprintf(stderr, "%s: interrupted, cancelling the dump\n", PROG);
    }
    if (show && !cancelled) {
      dump_progress p;
      if (parse_progress(mdump_progress(id), &p)) show_line(progress_line(p, est));
    }
    timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  json_reply r;
  std::string result = mdump_result(id);
  r.parse(result.c_str());
  // The file is complete and closed only once the worker has been joined.
  mdump_free(id);
  if (show && !cancelled) clear_line();

  if (state == MDUMP_DONE) {
    fprintf(stderr, "%s: wrote %s: %lld tables, %lld rows, %s in %.1f s\n", PROG,
            o.out_path.c_str(), static_cast<long long>(r.num(r.member(0, "tables"))),
            static_cast<long long>(r.num(r.member(0, "rows"))),
            human_bytes(static_cast<double>(r.num(r.member(0, "bytes")))).c_str(),
            static_cast<double>(r.num(r.member(0, "elapsed_ms"))) / 1000.0);
    return EXIT_OK;
  }
  std::string err = r.str(r.member(0, "error"), result);
  if (cancelled && (state == MDUMP_CANCELLED || err == "cancelled")) {
    fprintf(stderr, "%s: dump cancelled; %s is incomplete\n", PROG, o.out_path.c_str());
    return EXIT_CANCELLED;
  }
  fprintf(stderr, "%s: dump failed: %s\n", PROG, err.c_str());
  return EXIT_FAILED;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  int rc = parse_args(argc, argv, &o);
  if (rc >= 0) return rc;

  std::string password;
  if (o.ask_password) {
    if (!read_password("Enter password: ", &password)) {
      fprintf(stderr, "%s: no terminal to ask the password on\n", PROG);
      return EXIT_USAGE;
    }
  } else if (const char *env = getenv("MDUMP_PASSWORD")) {
    password = env;
  }
  std::string config;
  if (!build_config(o, password, &config)) return EXIT_USAGE;
  rc = o.what == DUMP ? run_dump(o, config) : run_sync(o, config);
  // The document held the password: leave no copy behind in this process's memory.
  explicit_bzero(config.data(), config.size());
  explicit_bzero(password.data(), password.size());
  return rc;
}
