#include "tools/cli_option_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Include directives nest at most this deep, so a file that includes itself ends.
const int MAX_INCLUDE_DEPTH = 10;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Carriage return is in the set, so files with CRLF line ends parse like those with LF.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Dashes and underscores are the same in names, and a "loose-" prefix only says that a
// program that does not know the option should not complain.
std::string key_name(std::string k, bool *loose) {
  std::replace(k.begin(), k.end(), '_', '-');
  k = lower(k);
  *loose = k.rfind("loose-", 0) == 0;
  return *loose ? k.substr(6) : k;
}

char unescape(char c) {
  switch (c) {
    case 'n':
      return '\n';
    case 't':
      return '\t';
    case 'r':
      return '\r';
    case 'b':
      return '\b';
    case 's':
      return ' ';
    default:
      return c;  // \\, \", \' and any other character stand for themselves
  }
}

// The value after "=": quoted in ' or " up to the closing quote, otherwise up to a '#' that
// starts a comment; backslash escapes decoded in both.
std::string parse_value(const std::string &raw) {
  std::string v = trim(raw), out;
  if (!v.empty() && (v[0] == '\'' || v[0] == '"')) {
    char q = v[0];
    // A backslash consumes the character after it, so an escaped quote does not end the value; a
    // backslash in last place stands for itself. The result is not trimmed, so blanks inside
    // quotes survive.
    for (size_t i = 1; i < v.size() && v[i] != q; i++)
      out += v[i] == '\\' && i + 1 < v.size() ? unescape(v[++i]) : v[i];
    return out;
  }
  // An escaped '#' is data: `ab\#c # note` gives "ab#c", the final trim dropping the blank that
  // stood before the comment.
  for (size_t i = 0; i < v.size() && v[i] != '#'; i++)
    out += v[i] == '\\' && i + 1 < v.size() ? unescape(v[++i]) : v[i];
  return trim(out);
}

// What makes an option file unusable, or null. Only a regular file is read. A file that
// someone else owns or may change could send the dump, with the password, to a server of
// theirs.
const char *unusable(const struct stat &st) {
  if (S_ISDIR(st.st_mode)) return "a folder, not a file";
  if (S_ISFIFO(st.st_mode)) return "a named pipe, not a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a file";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != geteuid() && st.st_uid != 0) return "owned by another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "others can write it";
  return nullptr;
}

class reader {
 public:
  reader(option_file_values *out, std::string *error) : out_(out), error_(error) {}

  // required: a file the user named, whose absence is an error.
  bool read_file(const std::string &path, bool required, int depth) {
    if (depth > MAX_INCLUDE_DEPTH) return fail(path + ": includes nest too deep");
    // O_NONBLOCK: a named pipe opens at once instead of waiting for a writer; nothing is read
    // before the descriptor shows a regular file of the right owner and mode.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
      if (!required && (errno == ENOENT || errno == ENOTDIR)) return true;
      return fail("cannot read option file " + path + ": " + strerror(errno));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      int err = errno;
      close(fd);
      return fail("cannot read option file " + path + ": " + strerror(err));
    }
    const char *wrong = unusable(st);
    if (wrong) {
      close(fd);
      out_->warnings.push_back("ignoring option file " + path + ": " + wrong);
      return true;
    }
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    close(fd);
    if (n < 0) return fail("cannot read option file " + path + ": " + strerror(errno));
    bool readable_by_others = st.st_mode & (S_IRGRP | S_IROTH);
    return parse(path, text, readable_by_others, depth);
  }

  bool read_dir(const std::string &dir, int depth) {
    DIR *d = opendir(dir.c_str());
    if (!d) return true;  // a folder that is not there holds no options
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      // The length test leaves out a file named just ".cnf".
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cnf") == 0) names.push_back(name);
    }
    closedir(d);
    // readdir promises no order, and since later files win, sorting makes the outcome repeatable:
    // "10-a.cnf" is read before "20-b.cnf".
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
      if (!read_file(dir + "/" + name, false, depth)) return false;
    return true;
  }

 private:
  bool fail(const std::string &text) {
    *error_ = text;
    return false;
  }

  bool parse(const std::string &path, const std::string &text, bool readable_by_others, int depth) {
    std::string group;  // lower case
    bool in_group = false, warned = false;
    size_t pos = 0;
    for (int line_no = 1; pos < text.size(); line_no++) {
      size_t nl = text.find('\n', pos);
      std::string line = trim(text.substr(pos, nl == std::string::npos ? nl : nl - pos));
      pos = nl == std::string::npos ? text.size() : nl + 1;
      std::string where = path + ":" + std::to_string(line_no);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line[0] == '!') {
        size_t sp = line.find_first_of(" \t");
        std::string directive = line.substr(0, sp);
        std::string arg = sp == std::string::npos ? "" : trim(line.substr(sp));
        if (arg.empty()) return fail(where + ": " + directive + " needs a path");
        if (directive == "!include") {
          if (!read_file(arg, false, depth + 1)) return false;
        } else if (directive == "!includedir") {
          if (!read_dir(arg, depth + 1)) return false;
        } else {
          return fail(where + ": unknown directive " + directive);
        }
        continue;
      }
      if (line[0] == '[') {
        size_t close = line.find(']');
        if (close == std::string::npos) return fail(where + ": group name without ']'");
        group = lower(trim(line.substr(1, close - 1)));
        in_group = true;
        continue;
      }
      if (!in_group) return fail(where + ": option before any [group]");
      bool tool_group = group == "halvorne-mysqldump";
      if (!tool_group && group != "client" && group != "client-server") continue;
      size_t eq = line.find('=');
      option_file_entry e;
      e.key = key_name(trim(line.substr(0, eq)), &e.loose);
      e.bare = eq == std::string::npos;
      e.value = e.bare ? "" : parse_value(line.substr(eq + 1));
      e.tool_group = tool_group;
      e.file = path;
      e.line = line_no;
      bool password = e.key == "password" && !e.bare;
      out_->entries.push_back(std::move(e));
      if (password && readable_by_others && !warned) {
        out_->warnings.push_back("option file " + path +
                                 " holds a password and others can read it");
        warned = true;
      }
    }
    return true;
  }

  option_file_values *out_;
  std::string *error_;
};

}  // namespace

std::vector<std::string> option_file_list(const option_file_choice &choice) {
  if (choice.none) return {};
  if (!choice.only.empty()) return {choice.only};
  std::vector<std::string> files{choice.system_file};
  if (!choice.home.empty()) files.push_back(choice.home + "/.my.cnf");
  if (!choice.extra.empty()) files.push_back(choice.extra);
  return files;
}

bool read_option_files(const option_file_choice &choice, option_file_values *out,
                       std::string *error) {
  reader r(out, error);
  for (const std::string &file : option_file_list(choice)) {
    // A path the user gave must exist; the system and home files may be missing.
    bool named = file == choice.only || file == choice.extra;
    // Stops at the first failure, leaving in *out what earlier files supplied.
    if (!r.read_file(file, named, 0)) return false;
  }
  return true;
}
