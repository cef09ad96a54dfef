/*
 * Keeps the tool's options in one table and draws the look-ups, the help text and the rewording of
 * library errors from it. A row joins an option's name, letter and help to a setter, which writes
 * the value into an options object and returns null, or returns a complaint as text. No arguments
 * or files are read here: find_option gives the row, and its setter is then run with the value.
 * Some setters share a field, so the order in which they run decides which value stands. The walks
 * over the table stop at the row with a null name, which has to stay last.
 */
#include "tools/cli_options.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/cli_dump_run.h"

namespace {

// The bounds of the integers that both the option files and the command line set.
const int MAX_PORT = 65535;
// 2147483 s is 2147483000 ms, within the 2147483647 of a 32-bit int; one second more would be
// 2147484000 and overflow.
const int MAX_CONNECT_TIMEOUT = 2147483;  // seconds whose milliseconds fit an int

// A flag set to on, or by a file's value to either side.
const char *flag(const char *value, bool *field, bool on = true) {
  // Compared without regard to case, so "ON" and "True" are taken as well.
  static const char *const YES[] = {"1", "on", "true", "yes"};
  static const char *const NO[] = {"0", "off", "false", "no"};
  // A null value means that the option was named without one, which counts as yes.
  if (!value) {
    *field = on;
    return nullptr;
  }
  for (const char *y : YES)
    if (strcasecmp(value, y) == 0) {
      *field = on;
      return nullptr;
    }
  // The no side stores the opposite of on, not plain false. For skip-add-drop-table, where on is
  // false, "1" makes add_drop_table false and "0" makes it true.
  for (const char *n : NO)
    if (strcasecmp(value, n) == 0) {
      *field = !on;
      return nullptr;
    }
  // *field is untouched here, so a value that is neither yes nor no leaves the earlier setting in
  // place.
  return "takes 1, 0, on, off, true or false";
}

// Reads value as a decimal integer from lo to hi, both included. On a complaint *out keeps what it
// had. value must not be null, as it is dereferenced without a test; the rows that call this are
// marked as requiring a value.
const char *number(const char *value, int lo, int hi, int *out, const char *complaint) {
  char *end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an error left by an earlier
  // call would otherwise be taken for one of this number.
  errno = 0;
  long v = strtol(value, &end, 10);
  // The empty text needs its own test: strtol gives 0 for it with *end at the terminator, which
  // would pass where lo is 0. *end catches a rest such as the "x" of "8x", and errno a number too
  // large for a long. The bounds are checked before the cast to int, which could otherwise turn an
  // oversized number into one within range.
  if (!*value || *end || errno || v < lo || v > hi) return complaint;
  *out = static_cast<int>(v);
  return nullptr;
}

// Takes any text, the empty one included, so it has no complaint to give. value must not be null,
// since a std::string cannot be assigned from a null pointer.
const char *text(const char *value, std::string *out) {
  *out = value;
  return nullptr;
}

// --ssl-mode's names are the library's modes in capitals (either case is taken).
const char *ssl_mode(options *o, const char *value) {
  // These spellings go into the configuration document as they stand, through connection_config,
  // so they have to be the ones the library knows.
  static const char *const MODES[] = {"disabled", "preferred", "required", "verify_ca",
                                      "verify_identity"};
  for (const char *m : MODES) {
    if (strcasecmp(value, m) == 0) {
      // Stores the table's lower-case spelling rather than the user's: "Verify_CA" is kept as
      // "verify_ca".
      o->ssl_mode = m;
      return nullptr;
    }
  }
  return "--ssl-mode takes DISABLED, PREFERRED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY";
}

// There is one action field, so a later action option replaces the choice of an earlier one.
const char *act(options *o, action what) {
  o->what = what;
  return nullptr;
}

using S = option_section;
using V = option_value;

}  // namespace

// One row an option, in the order of the help. clang-format lays out a list of this many
// lambdas badly, so the rows keep the layout they are written in.
// clang-format off
const option_row OPTION_ROWS[] = {
    // Which option files are read: taken before they are read, so never from one.
    {"defaults-file", 0, V::required, FIRST_PASS, S::files, "FILE", "read only FILE",
     [](options *o, const char *v) { return text(v, &o->files.only); }},
    {"defaults-extra-file", 0, V::required, FIRST_PASS, S::files, "FILE",
     "read FILE after the usual files",
     [](options *o, const char *v) { return text(v, &o->files.extra); }},
    {"no-defaults", 0, V::none, FIRST_PASS, S::files, nullptr, "read no option file",
     [](options *o, const char *v) { return flag(v, &o->files.none); }},

    {"host", 'h', V::required, CLIENT_GROUPS, S::connection, "HOST",
     "server host (default 127.0.0.1)",
     [](options *o, const char *v) { return text(v, &o->host); }},
    {"port", 'P', V::required, CLIENT_GROUPS, S::connection, "PORT",
     "server TCP port (default 3306)",
     [](options *o, const char *v) {
       // Port 0 is refused, as are "3306x" and 65536; o->port then keeps its earlier value.
       return number(v, 1, MAX_PORT, &o->port, "port must be 1 to 65535");
     }},
    {"socket", 'S', V::required, CLIENT_GROUPS, S::connection, "PATH",
     "Unix socket, used when the host is absent or localhost",
     [](options *o, const char *v) { return text(v, &o->socket); }},
    {"user", 'u', V::required, CLIENT_GROUPS, S::connection, "USER",
     "login name (default: your login name)",
     [](options *o, const char *v) { return text(v, &o->user); }},
    {"password", 'p', V::optional, CLIENT_GROUPS | SECRET, S::connection, "[=SECRET]",
     "-p alone asks for it on the terminal; -pSECRET and\n"
     "--password=SECRET take it from the command line, where\n"
     "other users may see it (a warning says so). Without -p:\n"
     "MDUMP_PASSWORD, else an option file, else empty",
     [](options *o, const char *v) {
       // Both fields are set on every call, so the last password option wins as a whole: -p alone
       // after a password from a file clears that password and asks. An empty value is not a null
       // one: "--password=" gives the empty password and does not ask.
       o->ask_password = !v;
       o->password = v ? v : "";
       // The cast makes the lambda return const char *, as the other setters do; a plain nullptr
       // would give it the return type std::nullptr_t.
       return static_cast<const char *>(nullptr);
     }},
    {"connect-timeout", 0, V::required, CLIENT_GROUPS, S::connection, "SECS",
     "bound on connecting and logging in (default 30, 0 none)",
     [](options *o, const char *v) {
       // 0 is a value of its own and not "unset": connection_config leaves the timeout out of the
       // document only when it is negative.
       return number(v, 0, MAX_CONNECT_TIMEOUT, &o->connect_timeout,
                     "connect timeout must be 0 to 2147483 seconds");
     }},
    {"server-public-key", 0, V::required, TOOL_GROUP, S::connection, "FILE",
     "the server's RSA public key (PEM), so the password is\n"
     "never encrypted with a key sent over the network",
     [](options *o, const char *v) { return text(v, &o->public_key_file); }},
    {"no-public-key-retrieval", 0, V::none, TOOL_GROUP, S::connection, nullptr,
     "never ask the server for its key: a login that\n"
     "needs one and has no --server-public-key fails",
     [](options *o, const char *v) { return flag(v, &o->no_key_retrieval); }},

    {"ssl-mode", 0, V::required, CLIENT_GROUPS, S::connection, "MODE",
     "TLS: DISABLED, PREFERRED (the default: when the server\n"
     "offers it), REQUIRED, VERIFY_CA (the server's certificate\n"
     "signed by --ssl-ca) or VERIFY_IDENTITY (and naming the\n"
     "host); with --ssl-ca or --ssl-capath the default is VERIFY_CA",
     [](options *o, const char *v) { return ssl_mode(o, v); }},
    {"ssl", 0, V::none, CLIENT_GROUPS, S::connection, nullptr,
     "--ssl-mode=REQUIRED (ssl=0 in an option file: DISABLED)",
     [](options *o, const char *v) {
       // The field is a mode name and not a bool, so flag fills a local that is then translated.
       // ssl=0 gives "disabled", and a bad value leaves ssl_mode as it was.
       bool on = true;
       const char *bad = flag(v, &on);
       // A mode set here counts as chosen: connection_config picks "verify_ca" for a given CA only
       // while ssl_mode is empty.
       if (!bad) o->ssl_mode = on ? "required" : "disabled";
       return bad;
     }},
    {"skip-ssl", 0, V::none, CLIENT_GROUPS, S::connection, nullptr, "--ssl-mode=DISABLED",
     [](options *o, const char *v) {
       // The mirror image of the ssl row: skip-ssl=0 asks for "required", not for a return to the
       // default.
       bool on = true;
       const char *bad = flag(v, &on);
       // Writes the same field as --ssl and --ssl-mode, so whichever of the three is applied last
       // decides.
       if (!bad) o->ssl_mode = on ? "disabled" : "required";
       return bad;
     }},
    {"ssl-ca", 0, V::required, CLIENT_GROUPS, S::connection, "FILE",
     "PEM file of the CA that signed the server's certificate",
     [](options *o, const char *v) { return text(v, &o->ssl_ca); }},
    {"ssl-capath", 0, V::required, CLIENT_GROUPS, S::connection, "DIR",
     "folder of PEM CA files (when there is no --ssl-ca)",
     [](options *o, const char *v) { return text(v, &o->ssl_capath); }},
    {"ssl-cert", 0, V::required, CLIENT_GROUPS, S::connection, "FILE",
     "PEM client certificate, for accounts that require one",
     [](options *o, const char *v) { return text(v, &o->ssl_cert); }},
    {"ssl-key", 0, V::required, CLIENT_GROUPS, S::connection, "FILE",
     "PEM private key of --ssl-cert",
     [](options *o, const char *v) { return text(v, &o->ssl_key); }},

    {"result-file", 'r', V::required, TOOL_GROUP, S::dump, "FILE",
     "write the dump to FILE (also -o, --output); default\n"
     "and -: standard output; with --databases,\n"
     "--all-databases: a folder",
     [](options *o, const char *v) { return text(v, &o->out_path); }},
    {"output", 'o', V::required, TOOL_GROUP, S::dump, "FILE", nullptr,
     [](options *o, const char *v) { return text(v, &o->out_path); }},
    {"compress", 0, V::required, TOOL_GROUP, S::dump, "FORMAT",
     "zstd, gzip or none (default: by the file name, .zst\n"
     "zstd and .gz gzip, else none)",
     [](options *o, const char *v) {
       // The names are matched exactly, unlike those of --ssl-mode: "ZSTD" is refused.
       o->compress = v;
       bool known = o->compress == "zstd" || o->compress == "gzip" || o->compress == "none";
       return known ? nullptr : "--compress takes zstd, gzip or none";
     }},
    {"compress-level", 0, V::required, TOOL_GROUP, S::dump, "N",
     "zstd 1 to 19 (default 3), gzip 1 to 9 (default 6)",
     [](options *o, const char *v) {
       // The bounds are zstd's, because the format may not be settled yet: it can come from a
       // later option or from the output's name. 0 is refused, and dump_config reads a level of 0
       // as none given.
       return number(v, 1, 19, &o->compress_level, "compression level must be 1 to 19");
     }},
    {"no-atomic", 0, V::none, TOOL_GROUP, S::dump, nullptr,
     "write a regular file in place; by default it is written\n"
     "beside it and renamed over it once complete, so a\n"
     "failed dump leaves the earlier file as it was",
     [](options *o, const char *v) { return flag(v, &o->no_atomic); }},
    {"databases", 'B', V::none, TOOL_GROUP, S::dump, nullptr,
     "the arguments are databases, each dumped into its file",
     [](options *o, const char *v) { return flag(v, &o->many); }},
    {"all-databases", 'A', V::none, TOOL_GROUP, S::dump, nullptr,
     "every database but information_schema,\n"
     "performance_schema, sys and mysql",
     [](options *o, const char *v) { return flag(v, &o->all_databases); }},
    {"include-mysql", 0, V::none, TOOL_GROUP, S::dump, nullptr,
     "with --all-databases: the mysql database too",
     [](options *o, const char *v) { return flag(v, &o->include_mysql); }},
    {"users", 0, V::none, TOOL_GROUP, S::dump, nullptr,
     "the accounts and grants too, into DIR/@users.sql",
     [](options *o, const char *v) { return flag(v, &o->users); }},
    {"no-data", 'd', V::none, TOOL_GROUP, S::dump, nullptr, "no INSERT statements, only the schema",
     [](options *o, const char *v) { return flag(v, &o->no_data); }},
    {"no-create-info", 't', V::none, TOOL_GROUP, S::dump, nullptr,
     "no CREATE TABLE statements, only the rows",
     [](options *o, const char *v) { return flag(v, &o->no_create_info); }},
    {"add-drop-table", 0, V::none, TOOL_GROUP, S::dump, nullptr,
     "a DROP ... IF EXISTS before each CREATE (default)",
     [](options *o, const char *v) { return flag(v, &o->add_drop_table); }},
    {"skip-add-drop-table", 0, V::none, TOOL_GROUP, S::dump, nullptr, "no DROP before the CREATEs",
     [](options *o, const char *v) { return flag(v, &o->add_drop_table, false); }},
    {"skip-triggers", 0, V::none, TOOL_GROUP, S::dump, nullptr, "leave the tables' triggers out",
     [](options *o, const char *v) { return flag(v, &o->skip_triggers); },
     "include_triggers false"},
    {"skip-routines", 0, V::none, TOOL_GROUP, S::dump, nullptr,
     "leave the stored procedures, functions and packages out",
     [](options *o, const char *v) { return flag(v, &o->skip_routines); },
     "include_routines false"},
    {"skip-events", 0, V::none, TOOL_GROUP, S::dump, nullptr, "leave the events out",
     [](options *o, const char *v) { return flag(v, &o->skip_events); }, "include_events false"},
    {"history", 0, V::none, TOOL_GROUP, S::dump, nullptr,
     "the history rows of system-versioned tables too",
     [](options *o, const char *v) { return flag(v, &o->history); }},
    {"strip-definers", 0, V::none, TOOL_GROUP, S::dump, nullptr,
     "no DEFINER= clauses: a restore creates views, routines,\n"
     "triggers and events under the restoring account",
     [](options *o, const char *v) { return flag(v, &o->strip_definers); }},
    {"rows-per-insert", 0, V::required, TOOL_GROUP, S::dump, "N",
     "rows per INSERT statement, 1 to 1000 (default 100)",
     [](options *o, const char *v) {
       // dump_config sends the number only when it is above 0, so the lower bound of 1 keeps a
       // given value apart from an unset one.
       return number(v, 1, 1000, &o->rows_per_insert, "rows per insert must be 1 to 1000");
     }},
    {"threads", 'j', V::required, TOOL_GROUP, S::dump, "N",
     "read with N connections of one snapshot, 1 to 16\n"
     "(default 1); the file is the same single file; with\n"
     "--restore: load with N connections",
     [](options *o, const char *v) {
       // One field serves both dump and restore. "threads=8" stores 8, while "threads=17" is
       // refused and leaves the earlier number.
       return number(v, 1, 16, &o->threads, "threads must be 1 to 16");
     }},
    {"lock-nontransactional", 0, V::none, TOOL_GROUP, S::dump, nullptr,
     "read the tables without transactions (MyISAM, Aria,\n"
     "MEMORY, ...) while a short lock holds commits back",
     [](options *o, const char *v) { return flag(v, &o->lock_nontransactional); }},

    {"restore", 0, V::required, COMMAND_LINE, S::restore, "FILE",
     "load FILE (plain, .gz or .zst; - standard input) into\n"
     "DATABASE, created when missing (without one: the\n"
     "databases the file's USE statements name); or every\n"
     "NAME.sql of a folder written with --databases or\n"
     "--all-databases into NAME",
     [](options *o, const char *v) {
       // The source and the action are set together, since main starts run_restores on the action
       // alone.
       o->restore_from = v;
       return act(o, RESTORE);
     }},
    {"resume", 0, V::none, TOOL_GROUP, S::restore, nullptr,
     "keep a journal (FILE.journal) of the tables loaded, and\n"
     "skip those an earlier, stopped run of the same file loaded",
     [](options *o, const char *v) { return flag(v, &o->resume); }},
    {"skip-binlog", 0, V::none, TOOL_GROUP, S::restore, nullptr,
     "keep the restore out of the server's binary log\n"
     "(SET sql_log_bin=0; the account needs the privilege)",
     [](options *o, const char *v) { return flag(v, &o->skip_binlog); }},
    {"no-defer-indexes", 0, V::none, TOOL_GROUP, S::restore, nullptr,
     "create InnoDB tables with their secondary keys, instead of\n"
     "adding them in one ALTER TABLE once the rows are in",
     [](options *o, const char *v) { return flag(v, &o->no_defer_indexes); }},

    {"quiet", 'q', V::none, TOOL_GROUP, S::run, nullptr, "print nothing but errors",
     [](options *o, const char *v) { return flag(v, &o->quiet); }},
    {"progress", 0, V::none, TOOL_GROUP, S::run, nullptr,
     "the refreshing progress line even when standard error\n"
     "is not a terminal (there: a plain line every 10 s)",
     [](options *o, const char *v) { return flag(v, &o->force_progress); }},
    {"test-login", 0, V::none, COMMAND_LINE, S::run, nullptr, "log in and show the server version",
     [](options *o, const char *) { return act(o, TEST_LOGIN); }},
    {"list-databases", 0, V::none, COMMAND_LINE, S::run, nullptr, "list the databases",
     [](options *o, const char *) { return act(o, LIST_DATABASES); }},
    {"list-tables", 0, V::none, COMMAND_LINE, S::run, nullptr,
     "list the base tables of DATABASE, rows and bytes",
     [](options *o, const char *) { return act(o, LIST_TABLES); }},
    {"help", 0, V::none, FIRST_PASS, S::run, nullptr, "this text",
     [](options *o, const char *) {
       // Only records what was asked; nothing is printed from a setter. --version writes the same
       // field, so the later of the two stands.
       o->answer = options::HELP;
       return static_cast<const char *>(nullptr);
     }},
    {"version", 0, V::none, FIRST_PASS, S::run, nullptr, "the library's version",
     [](options *o, const char *) {
       o->answer = options::VERSION;
       return static_cast<const char *>(nullptr);
     }},
    {nullptr, 0, V::none, COMMAND_LINE, S::run, nullptr, nullptr, nullptr},
};
// clang-format on

const option_row *find_option(const std::string &name) {
  // The whole name has to match: "pass" does not find password, and neither upper case nor an
  // underscore for a dash is accepted. Option file keys already have lower case and dashes from
  // key_name.
  for (const option_row *r = OPTION_ROWS; r->name; r++)
    if (name == r->name) return r;
  return nullptr;
}

// Finds the row of a short option such as the h of -h, where case matters: 'p' is the password and
// 'P' the port. Rows without a letter hold 0, so a letter of 0 must match nothing; without the
// first test it would find defaults-file.
const option_row *find_option(char letter) {
  for (const option_row *r = OPTION_ROWS; r->name; r++)
    if (letter && r->letter == letter) return r;
  return nullptr;
}

// Puts the tool's option names where a library message speaks of its own settings:
// "include_triggers false" becomes "--skip-triggers". fail_reply passes errors through this before
// printing them.
std::string in_option_words(std::string text) {
  for (const option_row *r = OPTION_ROWS; r->name; r++) {
    // Rows that give no library words have a null pointer here, which find must not be handed.
    if (!r->library_words) continue;
    std::string option = std::string("--") + r->name;
    // The search starts from the beginning after each replacement, so it ends only because no
    // option name contains the words it replaces. A new row has to keep to that.
    for (size_t at; (at = text.find(r->library_words)) != std::string::npos;)
      text.replace(at, strlen(r->library_words), option);
  }
  return text;
}

namespace {

// Help text starts at this column, counted from 0, unless the option beside it is too long.
const int HELP_COLUMN = 30;

// "  -h, --host HOST" and the help beside it, its further lines under its first.
void print_row(FILE *out, const option_row &r) {
  // Both forms put eight characters before the name, so names line up with or without a letter.
  std::string head = r.letter ? std::string("  -") + r.letter + ", --" : "      --";
  head += r.name;
  // An optional value's name brings its own "[=", so no space goes before it:
  // "--password[=SECRET]" but "--host HOST".
  if (r.value_name)
    head += (r.value == option_value::optional ? "" : " ") + std::string(r.value_name);
  fputs(head.c_str(), out);
  int column = static_cast<int>(head.size());
  const char *line = r.help;
  // The line ends are written in this loop, so help must be neither null nor empty; print_section
  // passes over the rows with null help.
  while (*line) {
    const char *nl = strchr(line, '\n');
    int len = nl ? static_cast<int>(nl - line) : static_cast<int>(strlen(line));
    // At least two spaces part option and help. "  -h, --host HOST" is 17 wide and gets 13 spaces;
    // "      --server-public-key FILE" is 30 wide, so its help starts at column 32 instead.
    if (column + 2 > HELP_COLUMN) {
      fputs("  ", out);
    } else {
      fprintf(out, "%*s", HELP_COLUMN - column, "");
    }
    // The precision prints just this piece of the help, without copying it out of the literal.
    fprintf(out, "%.*s\n", len, line);
    // Further lines have no option in front of them, so they are padded by the full HELP_COLUMN.
    column = 0;
    // Without a newline this moves to the terminator, which ends the loop.
    line = nl ? nl + 1 : line + len;
  }
}

// Prints the rows of section s in table order. A row with null help, such as output, still works
// as an option but is not listed; the text of result-file names it instead.
void print_section(FILE *out, option_section s, const char *title) {
  fprintf(out, "%s\n", title);
  for (const option_row *r = OPTION_ROWS; r->name; r++)
    if (r->section == s && r->help) print_row(out, *r);
}

}  // namespace

void print_usage(FILE *out) {
  // Nine usage lines take nine PROG arguments. A line added here needs one more, since a %s
  // without its argument is undefined behavior.
  fprintf(out,
          "usage: %s [options] DATABASE [TABLE...]     dump DATABASE (or only TABLEs)\n"
          "       %s [options] --databases DB... -r DIR  dump each DB into DIR/DB.sql\n"
          "       %s [options] --all-databases -r DIR  dump every database into DIR\n"
          "       %s [options] --users -r FILE         dump the accounts and their grants\n"
          "       %s [options] --test-login             log in and show the server version\n"
          "       %s [options] --list-databases         list the databases\n"
          "       %s [options] --list-tables DATABASE   list base tables, rows and bytes\n"
          "       %s [options] --restore FILE [DATABASE]  load a dump file (into DATABASE)\n"
          "       %s [options] --restore DIR            load each DIR/NAME.sql into NAME\n"
          "\n",
          PROG, PROG, PROG, PROG, PROG, PROG, PROG, PROG, PROG);
  // A section is listed only through a call here, so the rows of a new one would stay out of the
  // help until it gets its own.
  print_section(out, option_section::files,
                "option files (first on the command line; default: [client], [client-server] "
                "and\n[halvorne-mysqldump] of /etc/mysql/my.cnf, then ~/.my.cnf; the last group "
                "takes\nevery option of the connection and the dump under its long name, as "
                "threads=8):");
  print_section(out, option_section::connection, "connection:");
  print_section(out, option_section::dump, "dump:");
  print_section(out, option_section::restore, "restore (with -j N for N connections):");
  print_section(out, option_section::run, "run:");
  // The exit numbers are typed into the text and not taken from the EXIT_ constants, so the two
  // have to be changed together.
  fprintf(out,
          "\n"
          "Ctrl-C during a dump cancels it cleanly. Exit status: 0 success, 1 failure, 2 usage,\n"
          "130 cancelled.\n");
}
