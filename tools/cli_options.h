// The tool's options: what a run was asked to do, and the one table of options that both the
// command line and the option files are read through. An option is one row of the table
// (cli_options.cpp): its names, its value, where it may be given, its help text and the
// handler that takes it into `options`; what the option changes in a dump is then read from
// `options` where the configuration document is made.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "tools/cli_option_files.h"

enum action { DUMP, TEST_LOGIN, LIST_DATABASES, LIST_TABLES, RESTORE };

struct options {
  action what = DUMP;
  enum { NO_ANSWER, HELP, VERSION } answer = NO_ANSWER;  // --help, --version
  option_file_choice files;                              // --defaults-file, ...
  std::string host;                                      // empty: the library's default, 127.0.0.1
  int port = 3306;
  std::string user;  // empty: the login name of the user running the tool
  std::string password;
  bool ask_password = false;        // -p without a value, or a bare password line
  bool password_from_args = false;  // the password came with -pSECRET or --password=SECRET
  int connect_timeout = -1;         // -1: the library's default
  std::string socket;
  std::string public_key_file;
  bool no_key_retrieval = false;  // --no-public-key-retrieval
  std::string ssl_mode;           // the library's TLS mode ("required"); empty: its default
  std::string ssl_ca;             // PEM CA file
  std::string ssl_capath;         // folder of PEM CA files, used when ssl_ca is empty
  std::string ssl_cert;           // PEM client certificate
  std::string ssl_key;            // its key
  std::string database;
  std::vector<std::string> tables;
  std::vector<std::string> databases;  // --databases / --all-databases
  bool many = false;                   // --databases
  bool all_databases = false;
  bool include_mysql = false;
  bool users = false;
  std::string out_path;  // empty: standard output ("-"), or for a folder run: none given
  bool no_data = false;
  bool no_create_info = false;
  bool add_drop_table = true;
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
  std::string restore_from;       // --restore FILE or DIR ("-": standard input)
  bool restore_folder = false;    // restore_from is a folder of NAME.sql files
  bool resume = false;            // --resume: keep a journal and skip what an earlier run loaded
  bool skip_binlog = false;       // --skip-binlog
  bool no_defer_indexes = false;  // --no-defer-indexes
};

enum class option_value {
  none,      // a flag: --quiet; in an option file "quiet", or "quiet=0" to turn it off again
  required,  // --port 3306, --port=3306, -P3306, -P 3306
  optional,  // only attached: -pSECRET, --password=SECRET; -p and --password alone
};

// Where an option may be given. Every option is taken on the command line.
enum option_place : unsigned {
  COMMAND_LINE = 0,
  TOOL_GROUP = 1,  // also in the tool's own group, [halvorne-mysqldump]
  CLIENT_GROUP_BIT = 2,
  CLIENT_GROUPS = TOOL_GROUP | CLIENT_GROUP_BIT,  // also in [client] and [client-server]
  FIRST_PASS = 4,  // also taken before the option files are read (which files, --help)
  SECRET = 8,      // the value is a secret: hidden in the process's arguments, never shown
};

// The part of the help an option is listed in.
enum class option_section { files, connection, dump, restore, run };

struct option_row {
  const char *name;  // the long name, also the key of the option files
  char letter;       // the short option, or 0
  option_value value;
  unsigned places;  // option_place bits
  option_section section;
  const char *value_name;  // the value in the help ("HOST"), or nullptr
  const char *help;        // lines joined by '\n'; nullptr: left out of the help (an alias)
  // Takes the value (nullptr: none given) into *o; returns nullptr, or what is wrong with
  // the value ("threads must be 1 to 16").
  const char *(*take)(options *o, const char *value);
  // How the library's texts name what the option sets ("include_routines false"): a message
  // of the library is shown with the option in its place.
  const char *library_words = nullptr;
};

// The table, in the order of the help; ends with a row whose name is nullptr.
extern const option_row OPTION_ROWS[];

// The row of a long name, or of a short letter; nullptr when there is none.
const option_row *find_option(const std::string &name);
const option_row *find_option(char letter);

void print_usage(FILE *out);

// A text of the library with its names of settings replaced by the options that set them.
std::string in_option_words(std::string text);
