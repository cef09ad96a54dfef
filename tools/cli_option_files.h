// Option files as the MySQL and MariaDB command-line tools read them: the groups [client],
// [client-server] and [halvorne-mysqldump] of the system file, then ~/.my.cnf, then an extra
// file; or one given file only; or none.
#pragma once

#include <string>
#include <vector>

// Which files a run reads, from --defaults-file, --defaults-extra-file and --no-defaults.
struct option_file_choice {
  bool none = false;  // --no-defaults
  std::string only;   // --defaults-file FILE: this file and nothing else
  std::string extra;  // --defaults-extra-file FILE: read after the usual files
  std::string system_file = "/etc/mysql/my.cnf";
  std::string home;  // folder of ~/.my.cnf; empty: no such file
};

// One option line of the groups this tool reads, in the order the files give them.
struct option_file_entry {
  std::string key;  // dashes for underscores, lower case, without a "loose-" prefix
  std::string value;
  bool bare = false;        // the line named the key without "="
  bool loose = false;       // "loose-KEY": a program that does not know KEY passes over it
  bool tool_group = false;  // [halvorne-mysqldump]; else [client] or [client-server]
  std::string file;         // the file of that line, and its number
  int line = 0;
};

struct option_file_values {
  std::vector<option_file_entry> entries;
  std::vector<std::string> warnings;
};

// Reads the files of choice in order, the lines of the three groups into out->entries. Missing
// usual files are skipped; a missing --defaults-file or --defaults-extra-file, or a line that is
// not an option, group or directive, fails with *error. Files that anyone but their owner (the user
// running the tool or root) may write are ignored with a warning; a password in a file that others
// may read is used with a warning.
bool read_option_files(const option_file_choice &choice, option_file_values *out,
                       std::string *error);

// The files read_option_files starts from, in order (includes not followed).
std::vector<std::string> option_file_list(const option_file_choice &choice);
