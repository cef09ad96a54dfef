#include "tools/cli_args.h"

#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/mysqldump.h"
#include "tools/cli_dump_run.h"
#include "tools/cli_output_name.h"
#include "tools/cli_terminal.h"

namespace {

// getopt's value of a long option: this plus its row's index. Each option has a value of its
// own: getopt takes an abbreviation of several names as the option they share when their
// values agree, and an abbreviation must name one option or be refused.
const int LONG_BASE = 1000;

struct getopt_tables {
  std::vector<option> longs;
  std::string shorts;
};

const getopt_tables &tables() {
  static const getopt_tables t = [] {
    getopt_tables t;
    t.shorts = ":";  // a missing value is told apart from an unknown option
    for (const option_row *r = OPTION_ROWS; r->name; r++) {
      int has = r->value == option_value::none       ? no_argument
                : r->value == option_value::required ? required_argument
                                                     : optional_argument;
      t.longs.push_back({r->name, has, nullptr, LONG_BASE + static_cast<int>(r - OPTION_ROWS)});
      if (r->letter) {
        t.shorts += r->letter;
        if (r->value != option_value::none) t.shorts += ":";
        if (r->value == option_value::optional) t.shorts += ":";
      }
    }
    t.longs.push_back({nullptr, 0, nullptr, 0});
    return t;
  }();
  return t;
}

const option_row *row_of(int c) {
  return c >= LONG_BASE ? &OPTION_ROWS[c - LONG_BASE] : find_option(static_cast<char>(c));
}

int usage_error(const std::string &text) {
  fprintf(stderr, "%s: %s\n", PROG, text.c_str());
  return EXIT_USAGE;
}

// Whether the long option name (without "--" and "=VALUE") abbreviates several names.
bool ambiguous(const std::string &name) {
  int matches = 0;
  for (const option_row *r = OPTION_ROWS; r->name; r++) {
    if (strncmp(r->name, name.c_str(), name.size()) != 0) continue;
    if (strlen(r->name) == name.size()) return false;  // the whole name: refused for another reason
    matches++;
  }
  return matches > 1;
}

// What getopt refused ('?'), named without any value that came with it: the value of an
// option written wrong may be a password.
int refused(const char *arg, int opt) {
  if (opt >= LONG_BASE)
    return usage_error(std::string("option --") + row_of(opt)->name + " takes no value");
  if (opt)
    return usage_error("unknown option -" + terminal_safe(std::string(1, opt)) + " (see --help)");
  std::string name(arg + 2, strcspn(arg + 2, "="));
  return usage_error(std::string(ambiguous(name) ? "ambiguous" : "unknown") + " option --" +
                     terminal_safe(name) + " (see --help)");
}

// The value of a secret option, overwritten where it stands in argv (the text that
// /proc/PID/cmdline and ps show), once it is taken.
void hide_in_args(char *value) {
  for (char *c = value; *c; c++) *c = 'x';
}

// One reading of the command line. first: take only the options of the first pass, which
// come before the option files, and leave every complaint for the second reading.
int read_command_line(int argc, char **argv, bool first, options *o) {
  const getopt_tables &t = tables();
  opterr = 0;
  optind = 0;  // getopt_long starts afresh, at the first argument
  int c;
  while ((c = getopt_long(argc, argv, t.shorts.c_str(), t.longs.data(), nullptr)) != -1) {
    const option_row *r = c == '?' || c == ':' ? nullptr : row_of(c);
    if (first) {
      if (r && (r->places & FIRST_PASS)) r->take(o, optarg);
      continue;
    }
    if (c == ':') {
      const option_row *missing = row_of(optopt);
      return usage_error(std::string("option ") + (optopt >= LONG_BASE ? "--" : "-") +
                         (optopt >= LONG_BASE ? missing->name : std::string(1, optopt)) +
                         " needs a value");
    }
    if (!r) return refused(argv[optind - 1], optopt);
    if (const char *complaint = r->take(o, optarg)) {
      if (r->places & SECRET) return usage_error(std::string("bad --") + r->name);
      return usage_error(std::string(complaint) + ": " + terminal_safe(optarg ? optarg : ""));
    }
    if ((r->places & SECRET) && optarg) {
      if (!o->password_from_args)
        fprintf(stderr,
                "%s: warning: a password on the command line can be seen by other users of "
                "this machine (-p alone asks for it)\n",
                PROG);
      o->password_from_args = true;
      hide_in_args(optarg);
    }
    if (o->answer != options::NO_ANSWER) return EXIT_OK;  // --help, --version: nothing more
  }
  return -1;
}

// Takes the option files' lines into o, in their order; returns -1 to go on, or the exit
// status. The tool's own group takes every option that may stand in a file, and warns of a
// key it does not know; [client] and [client-server] are shared with every other client, so
// their other keys are passed over in silence.
int apply_option_files(options *o) {
  option_file_values files;
  std::string error;
  bool ok = read_option_files(o->files, &files, &error);
  for (const std::string &w : files.warnings)
    fprintf(stderr, "%s: warning: %s\n", PROG, terminal_safe(w).c_str());
  if (!ok) return usage_error(terminal_safe(error));
  for (const option_file_entry &e : files.entries) {
    std::string where = terminal_safe(e.file) + ":" + std::to_string(e.line);
    const option_row *r = find_option(e.key);
    unsigned place = e.tool_group ? TOOL_GROUP : CLIENT_GROUP_BIT;
    if (!r || !(r->places & place)) {
      if (!e.tool_group || e.loose) continue;
      fprintf(stderr, "%s: warning: %s: %s %s in [halvorne-mysqldump], ignored\n", PROG,
              where.c_str(), r ? "command-line option" : "unknown option",
              terminal_safe(e.key).c_str());
      continue;
    }
    if (e.bare && r->value == option_value::required)
      return usage_error(where + ": " + e.key + " needs a value");
    if (const char *complaint = r->take(o, e.bare ? nullptr : e.value.c_str())) {
      std::string shown = r->places & SECRET ? "" : ": " + terminal_safe(e.value);
      return usage_error("bad " + e.key + " in " + where + shown + " (" + complaint + ")");
    }
  }
  return -1;
}

// The login name of the user running the tool; empty when the system has none.
std::string login_name() {
  if (passwd *pw = getpwuid(getuid()); pw && pw->pw_name && *pw->pw_name) return pw->pw_name;
  const char *env = getenv("LOGNAME");
  if (!env || !*env) env = getenv("USER");
  return env ? env : "";
}

std::string home_folder() {
  if (const char *home = getenv("HOME"); home && *home) return home;
  if (passwd *pw = getpwuid(geteuid())) return pw->pw_dir;
  return "";
}

// A restore: a file and its database, or a folder of NAME.sql files.
int check_restore(const std::vector<std::string> &rest, options *o) {
  if (o->many || o->all_databases || o->users)
    return usage_error("--restore takes a file and a database, or a folder");
  struct stat st;
  o->restore_folder = o->restore_from != "-" && stat(o->restore_from.c_str(), &st) == 0 &&
                      S_ISDIR(st.st_mode);
  if (o->restore_folder) {
    if (!rest.empty())
      return usage_error("--restore DIR loads each NAME.sql into NAME: no database argument");
  } else {
    // Without a database, the file's own USE statements name its databases.
    if (rest.size() > 1) return usage_error("--restore FILE takes one database");
    if (!rest.empty()) o->database = rest[0];
  }
  if (o->resume && o->restore_from == "-")
    return usage_error("--resume needs a file: standard input cannot be read again");
  return -1;
}

// What the run does with the arguments left after the options.
int check_action(const std::vector<std::string> &rest, options *o) {
  if (o->what == RESTORE) return check_restore(rest, o);
  if (o->resume || o->skip_binlog || o->no_defer_indexes)
    return usage_error("--resume, --skip-binlog and --no-defer-indexes go with --restore");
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
  if (o->what == DUMP && o->no_data && o->no_create_info)
    return usage_error("--no-data with --no-create-info leaves nothing to dump");
  // The accounts' login (cli_users) asks the server for its key whenever it wants the
  // password: refuse the options that forbid that rather than drop them for that login.
  if (o->users && (o->no_key_retrieval || !o->public_key_file.empty()))
    return usage_error("--users cannot honour --no-public-key-retrieval or --server-public-key");
  return -1;
}

// Where the dump goes, and in which format.
int check_output(options *o) {
  if (o->what != DUMP) return -1;
  bool folder = o->many || o->all_databases;
  if (o->out_path.empty() && (folder || o->users))
    return usage_error(folder ? "an output folder is required (-r DIR)"
                              : "an output file is required (-r FILE)");
  if (o->out_path.empty()) {
    if (isatty(STDOUT_FILENO)) return usage_error("standard output is a terminal; give -r FILE");
    o->out_path = "-";
  }
  if (o->out_path == "-" && (folder || o->users))
    return usage_error(
        "standard output takes one database (-r - without --databases, "
        "--all-databases, --users)");
  std::string shown = terminal_safe(o->out_path);
  struct stat st;
  bool exists = stat(o->out_path.c_str(), &st) == 0;
  if (folder && exists && !S_ISDIR(st.st_mode))
    return usage_error(shown +
                       " is not a folder (--databases and --all-databases write one file "
                       "per database into a folder)");
  if (folder && !exists && looks_like_a_file(o->out_path))
    return usage_error(shown +
                       " is the name of a file, not of a folder (--databases and "
                       "--all-databases write one file per database into a folder: "
                       "give one that exists, or a name ending in /)");
  // A name that promises a compression the file would not have is refused rather than
  // written as something else under that name.
  if (const char *format = unwritten_compression(o->out_path); format && !folder)
    return usage_error("cannot write " + shown + ": the tool writes no " + format +
                       " files (.zst for zstd, .gz for gzip, or plain SQL)");
  // The accounts file is plain SQL: a compressed format asked for it, by --compress or by a
  // .gz or .zst name, is refused rather than written as plain text under that name.
  if (o->users && !folder && compress_of(*o, o->out_path) != "none")
    return usage_error(
        "--users writes the accounts file as plain SQL (no --compress, no .gz or "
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

}  // namespace

std::string compress_of(const options &o, const std::string &path) {
  return o.compress.empty() ? compression_of_name(path) : o.compress;
}

int parse_args(int argc, char **argv, options *o) {
  read_command_line(argc, argv, true, o);
  // --help and --version answer without reading any file.
  bool informational = o->answer != options::NO_ANSWER;
  o->answer = options::NO_ANSWER;
  if (!informational) {
    o->files.home = home_folder();
    if (int rc = apply_option_files(o); rc >= 0) return rc;
  }
  if (int rc = read_command_line(argc, argv, false, o); rc >= 0) {
    if (o->answer == options::HELP) print_usage(stdout);
    if (o->answer == options::VERSION) printf("%s\n", mdump_version());
    return rc;
  }
  if (o->user.empty()) o->user = login_name();
  if (o->user.empty()) return usage_error("a user is required (-u USER)");
  std::vector<std::string> rest(argv + optind, argv + argc);
  if (int rc = check_action(rest, o); rc >= 0) return rc;
  return check_output(o);
}
