// halvorne-mysqldump-cli: dumps one database into one SQL file through the library, or several
// databases (and the accounts) into a folder, with a progress line and Ctrl-C as a clean
// cancel; also tests a login and lists databases and tables. Connection settings come from
// the option files of this ecosystem and the command line.
#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/mysqldump.h"
#include "tools/cli_dump_run.h"
#include "tools/cli_json.h"
#include "tools/cli_option_files.h"
#include "tools/cli_password.h"
#include "tools/cli_progress.h"
#include "tools/cli_terminal.h"
#include "tools/cli_users.h"

namespace {

enum action { DUMP, TEST_LOGIN, LIST_DATABASES, LIST_TABLES };

struct options {
  action what = DUMP;
  std::string host;  // empty: the library's default, 127.0.0.1
  int port = 3306;
  std::string user;
  std::string file_password;  // from an option file
  bool ask_password = false;
  int connect_timeout = -1;  // -1: the library's default
  std::string socket;
  std::string public_key_file;
  bool no_key_retrieval = false;  // --no-public-key-retrieval
  std::string database;
  std::vector<std::string> tables;
  std::vector<std::string> databases;  // --databases / --all-databases
  bool many = false;                   // --databases
  bool all_databases = false;
  bool include_mysql = false;
  bool users = false;
  std::string out_path;
  bool no_data = false;
  bool no_create_info = false;
  bool add_drop_table = false;
  bool skip_triggers = false;
  bool skip_routines = false;
  bool skip_events = false;
  bool history = false;
  bool strip_definers = false;
  int rows_per_insert = 0;  // 0: the library's default
  int threads = 0;          // 0: the library's default, one connection
  bool lock_nontransactional = false;
  std::string compress;    // "zstd", "gzip", "none"; empty: from the file name
  int compress_level = 0;  // 0: the format's default
  bool no_atomic = false;
  bool quiet = false;
  bool force_progress = false;
};

void usage(FILE *out) {
  fprintf(out,
          "usage: %s [options] DATABASE [TABLE...]     dump DATABASE (or only TABLEs)\n"
          "       %s [options] --databases DB... -r DIR  dump each DB into DIR/DB.sql\n"
          "       %s [options] --all-databases -r DIR  dump every database into DIR\n"
          "       %s [options] --users -r FILE         dump the accounts and their grants\n"
          "       %s [options] --test-login             log in and show the server version\n"
          "       %s [options] --list-databases         list the databases\n"
          "       %s [options] --list-tables DATABASE   list base tables, rows and bytes\n"
          "\n"
          "option files (first on the command line; default: [client], [client-server] and\n"
          "[halvorne-mysqldump] of /etc/mysql/my.cnf, then ~/.my.cnf):\n"
          "      --defaults-file FILE    read only FILE\n"
          "      --defaults-extra-file FILE  read FILE after the usual files\n"
          "      --no-defaults           read no option file\n"
          "connection:\n"
          "  -h, --host HOST             server host (default 127.0.0.1)\n"
          "  -P, --port PORT             server TCP port (default 3306)\n"
          "  -S, --socket PATH           Unix socket, used when the host is absent or localhost\n"
          "  -u, --user USER             login name (required)\n"
          "  -p, --password              ask for the password on the terminal; without it the\n"
          "                              password is taken from MDUMP_PASSWORD or an option\n"
          "                              file (or empty). Never accepted on the command line.\n"
          "      --connect-timeout SECS  bound on connecting and logging in (default 30, 0 none)\n"
          "      --server-public-key FILE  the server's RSA public key (PEM), so the password is\n"
          "                              never encrypted with a key sent over the network\n"
          "      --no-public-key-retrieval  never ask the server for its key: a login that\n"
          "                              needs one and has no --server-public-key fails\n"
          "dump:\n"
          "  -r, --result-file FILE      write the dump to FILE (required; also -o, --output);\n"
          "                              - for standard output; with --databases,\n"
          "                              --all-databases: a folder\n"
          "      --compress FORMAT       zstd, gzip or none (default: by the file name, .zst\n"
          "                              zstd and .gz gzip, else none)\n"
          "      --compress-level N      zstd 1 to 19 (default 3), gzip 1 to 9 (default 6)\n"
          "      --no-atomic             write a regular file in place; by default it is written\n"
          "                              beside it and renamed over it once complete, so a\n"
          "                              failed dump leaves the earlier file as it was\n"
          "  -B, --databases             the arguments are databases, each dumped into its file\n"
          "  -A, --all-databases         every database but information_schema,\n"
          "                              performance_schema, sys and mysql\n"
          "      --include-mysql         with --all-databases: the mysql database too\n"
          "      --users                 the accounts and grants too, into DIR/users.sql\n"
          "  -d, --no-data               no INSERT statements, only the schema\n"
          "  -t, --no-create-info        no CREATE TABLE statements, only the rows\n"
          "      --add-drop-table        a DROP ... IF EXISTS before each CREATE\n"
          "      --skip-triggers         leave the tables' triggers out\n"
          "      --skip-routines         leave the stored procedures, functions and packages out\n"
          "      --skip-events           leave the events out\n"
          "      --history               the history rows of system-versioned tables too\n"
          "      --strip-definers        no DEFINER= clauses: a restore creates views, routines,\n"
          "                              triggers and events under the restoring account\n"
          "      --rows-per-insert N     rows per INSERT statement, 1 to 1000 (default 100)\n"
          "  -j, --threads N             read with N connections of one snapshot, 1 to 16\n"
          "                              (default 1); the file is the same single file\n"
          "      --lock-nontransactional  read the tables without transactions (MyISAM, Aria,\n"
          "                              MEMORY, ...) while a short lock holds commits back\n"
          "  -q, --quiet                 no progress\n"
          "      --progress              the refreshing progress line even when standard error\n"
          "                              is not a terminal (there: a plain line every 10 s)\n"
          "      --help, --version\n"
          "\n"
          "Ctrl-C during a dump cancels it cleanly. Exit status: 0 success, 1 failure, 2 usage,\n"
          "130 cancelled.\n",
          PROG, PROG, PROG, PROG, PROG, PROG, PROG);
}

// The bounds of the integers that both the option files and the command line set.
const int MAX_PORT = 65535;
const int MAX_CONNECT_TIMEOUT = 2147483;  // seconds whose milliseconds fit an int

bool parse_int(const char *text, int lo, int hi, int *out) {
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// An integer option of the command line; false after saying "complaint: text".
bool int_arg(const char *text, int lo, int hi, int *out, const char *complaint) {
  if (parse_int(text, lo, hi, out)) return true;
  fprintf(stderr, "%s: %s: %s\n", PROG, complaint, terminal_safe(text).c_str());
  return false;
}

// The command line's options. Each has a value of its own: getopt takes an abbreviation of
// several names as the option they share when their values agree, and an abbreviation must
// name one option or be refused.
enum {
  OPT_TEST = 1000,
  OPT_LIST_DB,
  OPT_LIST_TABLES,
  OPT_TIMEOUT,
  OPT_KEY,
  OPT_NO_FETCH,
  OPT_DROP,
  OPT_ROWS,
  OPT_HELP,
  OPT_VERSION,
  OPT_INCLUDE_MYSQL,
  OPT_USERS,
  OPT_PROGRESS,
  OPT_LOCK_NONTRX,
  OPT_COMPRESS,
  OPT_COMPRESS_LEVEL,
  OPT_NO_ATOMIC,
  OPT_SKIP_TRIGGERS,
  OPT_SKIP_ROUTINES,
  OPT_SKIP_EVENTS,
  OPT_HISTORY,
  OPT_STRIP_DEFINERS,
  OPT_DEFAULTS_FILE,  // the option-file choice, taken by a first pass
  OPT_DEFAULTS_EXTRA,
  OPT_NO_DEFAULTS,
};
const option LONGS[] = {{"host", required_argument, nullptr, 'h'},
                        {"port", required_argument, nullptr, 'P'},
                        {"socket", required_argument, nullptr, 'S'},
                        {"user", required_argument, nullptr, 'u'},
                        {"password", no_argument, nullptr, 'p'},
                        {"connect-timeout", required_argument, nullptr, OPT_TIMEOUT},
                        {"server-public-key", required_argument, nullptr, OPT_KEY},
                        {"no-public-key-retrieval", no_argument, nullptr, OPT_NO_FETCH},
                        {"result-file", required_argument, nullptr, 'r'},
                        {"output", required_argument, nullptr, 'o'},
                        {"databases", no_argument, nullptr, 'B'},
                        {"all-databases", no_argument, nullptr, 'A'},
                        {"include-mysql", no_argument, nullptr, OPT_INCLUDE_MYSQL},
                        {"users", no_argument, nullptr, OPT_USERS},
                        {"no-data", no_argument, nullptr, 'd'},
                        {"no-create-info", no_argument, nullptr, 't'},
                        {"add-drop-table", no_argument, nullptr, OPT_DROP},
                        {"skip-triggers", no_argument, nullptr, OPT_SKIP_TRIGGERS},
                        {"skip-routines", no_argument, nullptr, OPT_SKIP_ROUTINES},
                        {"skip-events", no_argument, nullptr, OPT_SKIP_EVENTS},
                        {"history", no_argument, nullptr, OPT_HISTORY},
                        {"strip-definers", no_argument, nullptr, OPT_STRIP_DEFINERS},
                        {"rows-per-insert", required_argument, nullptr, OPT_ROWS},
                        {"threads", required_argument, nullptr, 'j'},
                        {"lock-nontransactional", no_argument, nullptr, OPT_LOCK_NONTRX},
                        {"quiet", no_argument, nullptr, 'q'},
                        {"progress", no_argument, nullptr, OPT_PROGRESS},
                        {"compress", required_argument, nullptr, OPT_COMPRESS},
                        {"compress-level", required_argument, nullptr, OPT_COMPRESS_LEVEL},
                        {"no-atomic", no_argument, nullptr, OPT_NO_ATOMIC},
                        {"test-login", no_argument, nullptr, OPT_TEST},
                        {"list-databases", no_argument, nullptr, OPT_LIST_DB},
                        {"list-tables", no_argument, nullptr, OPT_LIST_TABLES},
                        {"defaults-file", required_argument, nullptr, OPT_DEFAULTS_FILE},
                        {"defaults-extra-file", required_argument, nullptr, OPT_DEFAULTS_EXTRA},
                        {"no-defaults", no_argument, nullptr, OPT_NO_DEFAULTS},
                        {"help", no_argument, nullptr, OPT_HELP},
                        {"version", no_argument, nullptr, OPT_VERSION},
                        {nullptr, 0, nullptr, 0}};
const char SHORTS[] = ":h:P:S:u:pr:o:BAdtqj:";

// Whether arg is a long option that getopt refused for abbreviating several names.
bool ambiguous(const char *arg) {
  if (strncmp(arg, "--", 2) != 0) return false;
  size_t len = strcspn(arg + 2, "=");
  int matches = 0;
  for (const option *o = LONGS; o->name; o++) {
    if (strncmp(o->name, arg + 2, len) != 0) continue;
    if (strlen(o->name) == len) return false;  // the whole name: refused for another reason
    matches++;
  }
  return matches > 1;
}

// What the command line says before the option files are read: which files to read (they
// come first and the command line wins) and whether --help or --version was asked for. The
// same parser over the same table as parse_args, so that every spelling it takes (an
// abbreviation, "=VALUE" or the next argument, wherever it stands) means the same in both;
// what it refuses is left for parse_args to report.
struct first_pass {
  option_file_choice files;
  bool informational = false;
};

first_pass scan_first(int argc, char **argv) {
  first_pass f;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, SHORTS, LONGS, nullptr)) != -1) {
    if (c == OPT_DEFAULTS_FILE)
      f.files.only = optarg;
    else if (c == OPT_DEFAULTS_EXTRA)
      f.files.extra = optarg;
    else if (c == OPT_NO_DEFAULTS)
      f.files.none = true;
    else if (c == OPT_HELP || c == OPT_VERSION)
      f.informational = true;
  }
  optind = 0;  // the next getopt_long starts afresh, at the first argument
  if (const char *home = getenv("HOME"); home && *home) {
    f.files.home = home;
  } else if (passwd *pw = getpwuid(geteuid())) {
    f.files.home = pw->pw_dir;
  }
  return f;
}

// Takes the option files' values into o; returns -1 to go on, or the exit status.
int apply_option_files(const option_file_choice &choice, options *o) {
  option_file_values files;
  std::string error;
  bool ok = read_option_files(choice, &files, &error);
  for (const std::string &w : files.warnings)
    fprintf(stderr, "%s: warning: %s\n", PROG, terminal_safe(w).c_str());
  if (!ok) {
    fprintf(stderr, "%s: %s\n", PROG, terminal_safe(error).c_str());
    return EXIT_USAGE;
  }
  for (const auto &[key, e] : files.keys) {
    const char *v = e.value.c_str();
    bool good = true;
    if (key == "host")
      o->host = e.value;
    else if (key == "user")
      o->user = e.value;
    else if (key == "socket")
      o->socket = e.value;
    else if (key == "port")
      good = parse_int(v, 1, MAX_PORT, &o->port);
    else if (key == "connect-timeout")
      good = parse_int(v, 0, MAX_CONNECT_TIMEOUT, &o->connect_timeout);
    else if (key == "password" && e.bare)
      o->ask_password = true;
    else if (key == "password")
      o->file_password = e.value;
    if (!good) {
      fprintf(stderr, "%s: bad %s in %s: %s\n", PROG, key.c_str(), terminal_safe(e.file).c_str(),
              terminal_safe(e.value).c_str());
      return EXIT_USAGE;
    }
  }
  return -1;
}

bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The compression of a file: --compress, else by the file name.
std::string compress_of(const options &o, const std::string &path) {
  if (!o.compress.empty()) return o.compress;
  if (ends_with(path, ".zst")) return "zstd";
  if (ends_with(path, ".gz")) return "gzip";
  return "none";
}

// Checks the arguments left after the options against what the run does.
int check_args(const std::vector<std::string> &rest, options *o) {
  auto usage_error = [](const std::string &text) {
    fprintf(stderr, "%s: %s\n", PROG, text.c_str());
    return EXIT_USAGE;
  };
  if (o->user.empty()) return usage_error("a user is required (-u USER)");
  bool folder = o->many || o->all_databases;
  if (o->what != DUMP && (folder || o->users))
    return usage_error("--databases, --all-databases and --users make a dump");
  if (o->many && o->all_databases)
    return usage_error("--databases and --all-databases exclude each other");
  if (o->include_mysql && !o->all_databases)
    return usage_error("--include-mysql goes with --all-databases");
  if (o->many) {
    if (rest.empty()) return usage_error("--databases needs at least one database");
    o->databases = rest;
  } else if (o->all_databases || o->users) {
    if (!rest.empty()) return usage_error("unexpected argument " + terminal_safe(rest[0]));
  } else if (o->what == DUMP || o->what == LIST_TABLES) {
    if (rest.empty()) return usage_error("a database name is required (see --help)");
    o->database = rest[0];
    o->tables.assign(rest.begin() + 1, rest.end());
  }
  if (o->what == LIST_TABLES && rest.size() > 1)
    return usage_error("--list-tables takes one database");
  if ((o->what == TEST_LOGIN || o->what == LIST_DATABASES) && !rest.empty())
    return usage_error("unexpected argument " + terminal_safe(rest[0]));
  if (o->what == DUMP && o->out_path.empty())
    return usage_error(folder ? "an output folder is required (-r DIR)"
                              : "an output file is required (-r FILE)");
  if (o->what == DUMP && o->no_data && o->no_create_info)
    return usage_error("--no-data with --no-create-info leaves nothing to dump");
  if (o->out_path == "-" && (folder || o->users))
    return usage_error(
        "standard output takes one database (-r - without --databases, "
        "--all-databases, --users)");
  // The accounts' login (cli_users) asks the server for its key whenever it wants the
  // password: refuse the options that forbid that rather than drop them for that login.
  if (o->users && (o->no_key_retrieval || !o->public_key_file.empty()))
    return usage_error("--users cannot honour --no-public-key-retrieval or --server-public-key");
  // The accounts file is plain SQL: a compressed format asked for it, by --compress or by a
  // .gz or .zst name, is refused rather than written as plain text under that name.
  if (o->users && !folder && compress_of(*o, o->out_path) != "none")
    return usage_error("--users writes the accounts file as plain SQL (no --compress, no .gz or "
                       ".zst name)");
  // The level goes with the format the files are written in. A folder's files take theirs
  // from --compress alone (their names get its suffix, whatever the folder is called); the
  // accounts file is always plain SQL.
  std::string format = folder     ? compress_of(*o, "")
                       : o->users ? "none"
                                  : compress_of(*o, o->out_path);
  std::string level = "--compress-level " + std::to_string(o->compress_level);
  if (format == "none" && o->compress_level)
    return usage_error(level + " needs a compressed format" +
                       (folder     ? ": with a folder, --compress zstd or gzip"
                        : o->users ? ": the accounts file is plain SQL"
                                   : ""));
  if (o->compress_level > (format == "gzip" ? 9 : 19))
    return usage_error(level + " is out of range for " + format);
  return -1;
}

// Fills o from the option files and argv; returns -1 to go on, or the exit status.
int parse_args(int argc, char **argv, options *o) {
  // --help and --version answer without reading any file.
  first_pass first = scan_first(argc, argv);
  if (!first.informational) {
    int rc = apply_option_files(first.files, o);
    if (rc >= 0) return rc;
  }
  int c;
  opterr = 0;
  while ((c = getopt_long(argc, argv, SHORTS, LONGS, nullptr)) != -1) {
    switch (c) {
      case 'h':
        o->host = optarg;
        break;
      case 'P':
        if (!int_arg(optarg, 1, MAX_PORT, &o->port, "bad port")) return EXIT_USAGE;
        break;
      case 'S':
        o->socket = optarg;
        break;
      case 'u':
        o->user = optarg;
        break;
      case 'p':
        o->ask_password = true;
        break;
      case OPT_TIMEOUT:
        if (!int_arg(optarg, 0, MAX_CONNECT_TIMEOUT, &o->connect_timeout, "bad connect timeout"))
          return EXIT_USAGE;
        break;
      case OPT_NO_FETCH:
        o->no_key_retrieval = true;
        break;
      case OPT_KEY:
        o->public_key_file = optarg;
        break;
      case 'r':
      case 'o':
        o->out_path = optarg;
        break;
      case 'B':
        o->many = true;
        break;
      case 'A':
        o->all_databases = true;
        break;
      case OPT_INCLUDE_MYSQL:
        o->include_mysql = true;
        break;
      case OPT_USERS:
        o->users = true;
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
      case OPT_SKIP_TRIGGERS:
        o->skip_triggers = true;
        break;
      case OPT_SKIP_ROUTINES:
        o->skip_routines = true;
        break;
      case OPT_SKIP_EVENTS:
        o->skip_events = true;
        break;
      case OPT_HISTORY:
        o->history = true;
        break;
      case OPT_STRIP_DEFINERS:
        o->strip_definers = true;
        break;
      case OPT_ROWS:
        if (!int_arg(optarg, 1, 1000, &o->rows_per_insert, "rows per insert must be 1 to 1000"))
          return EXIT_USAGE;
        break;
      case 'j':
        if (!int_arg(optarg, 1, 16, &o->threads, "threads must be 1 to 16")) return EXIT_USAGE;
        break;
      case OPT_LOCK_NONTRX:
        o->lock_nontransactional = true;
        break;
      case 'q':
        o->quiet = true;
        break;
      case OPT_PROGRESS:
        o->force_progress = true;
        break;
      case OPT_COMPRESS:
        o->compress = optarg;
        if (o->compress != "zstd" && o->compress != "gzip" && o->compress != "none") {
          fprintf(stderr, "%s: --compress takes zstd, gzip or none: %s\n", PROG,
                  terminal_safe(optarg).c_str());
          return EXIT_USAGE;
        }
        break;
      case OPT_COMPRESS_LEVEL:
        if (!int_arg(optarg, 1, 19, &o->compress_level, "bad compression level")) return EXIT_USAGE;
        break;
      case OPT_NO_ATOMIC:
        o->no_atomic = true;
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
      case OPT_DEFAULTS_FILE:
      case OPT_DEFAULTS_EXTRA:
      case OPT_NO_DEFAULTS:
        break;  // taken by the first pass
      case OPT_HELP:
        usage(stdout);
        return EXIT_OK;
      case OPT_VERSION:
        printf("%s\n", mdump_version());
        return EXIT_OK;
      case ':':
        fprintf(stderr, "%s: option %s needs a value\n", PROG,
                terminal_safe(argv[optind - 1]).c_str());
        return EXIT_USAGE;
      default:
        fprintf(stderr, "%s: %s option %s (see --help)\n", PROG,
                ambiguous(argv[optind - 1]) ? "ambiguous" : "unknown",
                terminal_safe(argv[optind - 1]).c_str());
        return EXIT_USAGE;
    }
  }
  return check_args(std::vector<std::string>(argv + optind, argv + argc), o);
}

// The connection part of the configuration document, without its closing brace. Every value
// is quoted as JSON, so names, paths and passwords of any bytes reach the library unchanged.
bool connection_config(const options &o, const std::string &password, std::string *out) {
  std::string j = "{\"port\":" + std::to_string(o.port) + ",\"user\":" + json_quote(o.user) +
                  ",\"password\":" + json_quote(password);
  if (!o.host.empty()) j += ",\"host\":" + json_quote(o.host);
  if (!o.socket.empty()) j += ",\"socket\":" + json_quote(o.socket);
  if (o.connect_timeout >= 0) j += ",\"connect_timeout\":" + std::to_string(o.connect_timeout);
  if (o.no_key_retrieval) j += ",\"allow_public_key_retrieval\":false";
  if (!o.public_key_file.empty()) {
    std::ifstream f(o.public_key_file, std::ios::binary);
    std::stringstream pem;
    pem << f.rdbuf();
    if (!f || pem.str().empty()) {
      fprintf(stderr, "%s: cannot read %s\n", PROG, terminal_safe(o.public_key_file).c_str());
      return false;
    }
    j += ",\"server_public_key\":" + json_quote(pem.str());
  }
  *out = j;
  return true;
}

// Atomic unless --no-atomic, for a path that is a regular file or not there yet; a pipe, a
// device or standard output is written in place.
bool atomic_for(const options &o, const std::string &path) {
  if (o.no_atomic || path == "-") return false;
  struct stat st;
  return stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// The document of a login test or a listing: the connection, and database when given.
std::string listing_config(const std::string &connection, const std::string &database) {
  std::string j = connection;
  if (!database.empty()) j += ",\"database\":" + json_quote(database);
  return j + "}";
}

// The whole document of one dump of database into out_path ("-": standard output).
std::string dump_config(const options &o, const std::string &connection,
                        const std::string &database, const std::string &out_path, bool atomic) {
  std::string file = out_path == "-" ? "/dev/stdout" : out_path;
  std::string j =
      connection + ",\"database\":" + json_quote(database) + ",\"out_path\":" + json_quote(file);
  std::string format = compress_of(o, out_path);
  if (format != "none") j += ",\"compress\":\"" + format + "\"";
  if (o.compress_level) j += ",\"compress_level\":" + std::to_string(o.compress_level);
  if (atomic) j += ",\"atomic\":true";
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
  if (o.skip_triggers) j += ",\"include_triggers\":false";
  if (o.skip_routines) j += ",\"include_routines\":false";
  if (o.skip_events) j += ",\"include_events\":false";
  if (o.history) j += ",\"include_history\":true";
  if (o.strip_definers) j += ",\"strip_definers\":true";
  if (o.rows_per_insert > 0) j += ",\"rows_per_insert\":" + std::to_string(o.rows_per_insert);
  if (o.threads > 0) j += ",\"threads\":" + std::to_string(o.threads);
  if (o.lock_nontransactional) j += ",\"lock_nontransactional\":true";
  return j + "}";
}

dump_job dump_job_of(const options &o, const std::string &connection, const std::string &database,
                     const std::string &out_path) {
  dump_job j;
  j.database = database;
  j.out_path = out_path == "-" ? "standard output" : out_path;
  j.atomic = atomic_for(o, out_path);
  j.config = dump_config(o, connection, database, out_path, j.atomic);
  return j;
}

// Prints a failed reply's error and gives the failure status.
int fail_reply(const json_reply &r, const char *raw) {
  std::string err = r.str(r.member(0, "error"), raw);
  fprintf(stderr, "%s: %s\n", PROG, terminal_safe(err).c_str());
  return EXIT_FAILED;
}

int run_sync(const options &o, const std::string &config) {
  const char *raw = o.what == TEST_LOGIN       ? mdump_test_connection(config.c_str())
                    : o.what == LIST_DATABASES ? mdump_list_databases(config.c_str())
                                               : mdump_list_tables(config.c_str());
  json_reply r;
  if (!r.parse(raw)) {
    fprintf(stderr, "%s: unreadable reply: %s\n", PROG, terminal_safe(raw).c_str());
    return EXIT_FAILED;
  }
  if (!r.truth(r.member(0, "ok"))) return fail_reply(r, raw);
  if (o.what == TEST_LOGIN) {
    printf("login ok: server %s\n", terminal_safe(r.str(r.member(0, "server_version"))).c_str());
  } else if (o.what == LIST_DATABASES) {
    for (int e : r.elements(r.member(0, "databases")))
      printf("%s\n", terminal_safe(r.str(e)).c_str());
  } else {
    for (int e : r.elements(r.member(0, "tables")))
      printf("%s\t%lld\t%lld\n", terminal_safe(r.str(r.member(e, "name"))).c_str(),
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

// The databases of --all-databases: all the server lists but its own schemas.
bool all_databases(const options &o, const std::string &connection, std::vector<std::string> *out) {
  std::string config = listing_config(connection, "");
  const char *raw = mdump_list_databases(config.c_str());
  explicit_bzero(config.data(), config.size());
  json_reply r;
  if (!r.parse(raw) || !r.truth(r.member(0, "ok"))) {
    fail_reply(r, raw);
    return false;
  }
  for (int e : r.elements(r.member(0, "databases"))) {
    std::string name = r.str(e);
    if (name == "information_schema" || name == "performance_schema" || name == "sys" ||
        (name == "mysql" && !o.include_mysql))
      continue;
    out->push_back(name);
  }
  return true;
}

// The file name of a database in the output folder: the name as it is, but for '/', '@'
// and control bytes written as @XXXX (four hexadecimal digits, as the server names its own
// folders), so that no name reaches outside the folder or makes an unreadable file name.
std::string file_name_of(const std::string &database) {
  std::string out;
  for (unsigned char c : database) {
    if (c == '/' || c == '@' || c < 0x20 || c == 0x7f) {
      char esc[8];
      snprintf(esc, sizeof esc, "@%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out == "." || out == ".." ? "@002e" + out.substr(1) : out;
}

int run_many(const options &o, const std::string &connection, const std::string &password,
             progress_mode mode) {
  bool folder = o.many || o.all_databases;
  std::vector<std::string> names = o.databases;
  bool ready = !o.all_databases || all_databases(o, connection, &names);
  if (ready && folder && mkdir(o.out_path.c_str(), 0700) != 0 && errno != EEXIST) {
    fprintf(stderr, "%s: cannot create %s: %s\n", PROG, terminal_safe(o.out_path).c_str(),
            strerror(errno));
    ready = false;
  }
  bool users_failed = false;
  if (ready && o.users) {
    server_login login{o.host, o.port, o.user, password, o.socket};
    if (o.connect_timeout >= 0) login.connect_timeout = o.connect_timeout;
    std::string path = folder ? o.out_path + "/users.sql" : o.out_path, error;
    int accounts = 0;
    if (dump_users(login, path, &accounts, &error)) {
      fprintf(stderr, "%s: wrote %s: %d accounts and roles\n", PROG, terminal_safe(path).c_str(),
              accounts);
    } else {
      fprintf(stderr, "%s: accounts failed: %s\n", PROG, terminal_safe(error).c_str());
      users_failed = true;
    }
    explicit_bzero(login.password.data(), login.password.size());
  }
  // The databases are dumped though the accounts failed; the exit status tells of both.
  int status = ready ? EXIT_OK : EXIT_FAILED;
  if (ready && folder && !names.empty()) {
    std::string format = compress_of(o, "");  // --compress alone, as check_args has it
    const char *ext = format == "zstd" ? ".sql.zst" : format == "gzip" ? ".sql.gz" : ".sql";
    std::vector<dump_job> jobs;
    for (const std::string &db : names)
      jobs.push_back(dump_job_of(o, connection, db, o.out_path + "/" + file_name_of(db) + ext));
    status = run_dumps(&jobs, false, mode, -1);
  }
  if (status == EXIT_OK && users_failed) status = EXIT_FAILED;
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  options o;
  int rc = parse_args(argc, argv, &o);
  if (rc >= 0) return rc;

  // The password: asked on the terminal, else from the environment, else from a file.
  std::string password = o.file_password;
  const char *env = getenv("MDUMP_PASSWORD");
  if (env && !o.ask_password) {
    password = env;
  } else if (o.ask_password && !read_password("Enter password: ", &password)) {
    fprintf(stderr, "%s: no terminal to ask the password on\n", PROG);
    return EXIT_USAGE;
  }
  explicit_bzero(o.file_password.data(), o.file_password.size());

  progress_mode mode = o.quiet                                     ? progress_mode::none
                       : o.force_progress || isatty(STDERR_FILENO) ? progress_mode::refresh
                                                                   : progress_mode::plain;
  std::string connection;
  if (!connection_config(o, password, &connection)) {
    rc = EXIT_USAGE;
  } else if (o.what == DUMP && (o.many || o.all_databases || o.users)) {
    rc = run_many(o, connection, password, mode);
  } else if (o.what == DUMP) {
    std::vector<dump_job> jobs{dump_job_of(o, connection, o.database, o.out_path)};
    std::string listing = listing_config(connection, o.database);
    int64_t est = mode != progress_mode::none && !o.no_data ? estimate_rows(o, listing) : -1;
    explicit_bzero(listing.data(), listing.size());
    rc = run_dumps(&jobs, true, mode, est);
  } else {
    std::string config = listing_config(connection, o.database);
    rc = run_sync(o, config);
    explicit_bzero(config.data(), config.size());
  }
  // The documents held the password: leave no copy behind in this process's memory.
  explicit_bzero(connection.data(), connection.size());
  explicit_bzero(password.data(), password.size());
  return rc;
}
