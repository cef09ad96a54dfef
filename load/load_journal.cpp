// Reading and appending the journal of a restore.
#include "load/load_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps an append-only text file of finished work and replays it when a restore is run again.
// journal_open comes first: it resets the struct, checks the header against this restore and
// condenses the earlier table lines into one string, which journal_table_parts then scans. The add
// functions append one line each and sync it, without touching that string, so lookups answer for
// earlier runs only.
const char kHead[] = "halvorne-mysqldump restore journal ";

// Writes two digits a byte, so "t1" becomes "7431". Nothing checks the size of out: the 520-byte
// buffers used here take names of up to 259 bytes.
void hex(const char *s, char *out) {
  static const char digits[] = "0123456789abcdef";
  size_t o = 0;
  for (; *s; s++) {
    unsigned char c = static_cast<unsigned char>(*s);
    out[o++] = digits[c >> 4];
    out[o++] = digits[c & 15];
  }
  if (o == 0) out[o++] = '-';  // an empty name still takes a field
  out[o] = 0;
}

int write_line(load_journal *j, const char *line) {
  size_t n = strlen(line);
  // write may take only part of the line, so the loop goes on from where it stopped.
  while (n > 0) {
    ssize_t w = write(j->fd, line, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    line += w;
    n -= static_cast<size_t>(w);
  }
  // An entry counts as recorded only once it is on the disk; a failed sync is reported like a
  // failed write.
  return fdatasync(j->fd);
}

// Writes "<what> dbhex tablehex".
int add_named(load_journal *j, const char *what, const char *db, const char *table) {
  // Without an open journal, recording does nothing and succeeds, so callers need not ask whether
  // there is one.
  if (j->fd < 0) return 0;
  char line[1100];
  char a[520], b[520];
  hex(db, a);
  hex(table, b);
  snprintf(line, sizeof line, "%s %s %s\n", what, a, b);
  return write_line(j, line);
}

}  // namespace

int journal_open(load_journal *j, const char *path, int64_t file_bytes, const char *database,
                 char *error, uint64_t cap) {
  *j = load_journal{};
  char dbhex[520];
  hex(database, dbhex);
  char head[640];
  snprintf(head, sizeof head, "%s%lld %s\n", kHead, static_cast<long long>(file_bytes), dbhex);
  // O_APPEND sends each write to the end of the file, whatever was read before.
  j->fd = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (j->fd < 0) {
    snprintf(error, cap, "cannot open journal %s: %s", path, strerror(errno));
    return -1;
  }
  // Read what an earlier run wrote.
  uint64_t len = 0, capb = 0;
  char *text = nullptr;
  for (;;) {
    // Keeps at least 64 KiB free for each read: after a first read of 100 bytes, 65636 exceeds
    // 65536 and the buffer doubles to 131072. The extra byte allocated is for the terminator.
    if (len + 65536 > capb) {
      capb = capb ? capb * 2 : 65536;
      char *p = static_cast<char *>(realloc(text, capb + 1));
      if (!p) {
        free(text);
        snprintf(error, cap, "out of memory");
        return -1;
      }
      text = p;
    }
    ssize_t n = pread(j->fd, text + len, capb - len, static_cast<off_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(text);
      snprintf(error, cap, "cannot read journal %s: %s", path, strerror(errno));
      return -1;
    }
    if (n == 0) break;
    len += static_cast<uint64_t>(n);
  }
  if (len == 0) {
    free(text);
    if (write_line(j, head) != 0) {
      snprintf(error, cap, "cannot write journal %s: %s", path, strerror(errno));
      return -1;
    }
    return 0;
  }
  text[len] = 0;
  size_t head_len = strlen(head);
  // The header is compared with its newline, so the file size and the whole database name must
  // match.
  if (len < head_len || memcmp(text, head, head_len) != 0) {
    free(text);
    snprintf(error, cap, "journal %s belongs to another restore (another file or database)", path);
    return -1;
  }
  // Keep the table lines; a last line cut by a crash is dropped.
  j->tables = static_cast<char *>(malloc(len + 1));
  if (!j->tables) {
    free(text);
    snprintf(error, cap, "out of memory");
    return -1;
  }
  for (char *line = text + head_len; *line;) {
    char *end = strchr(line, '\n');
    if (!end) break;
    bool reopen = strncmp(line, "reopen ", 7) == 0;
    if (reopen || strncmp(line, "table ", 6) == 0) {
      const char *names = line + (reopen ? 7 : 6);
      size_t n = static_cast<size_t>(end - names) + 1;
      // The one-letter tag is shorter than the word it replaces, so the condensed text fits in len
      // + 1 bytes.
      j->tables[j->tables_len++] = reopen ? 'R' : 'T';
      j->tables[j->tables_len++] = ' ';
      memcpy(j->tables + j->tables_len, names, n);
      j->tables_len += n;
    } else if (strncmp(line, "statement ", 10) == 0) {
      long long v = atoll(line + 10);
      // The highest ordinal wins, whatever the order of the lines.
      if (v > j->statements_done) j->statements_done = v;
    }
    line = end + 1;
  }
  j->tables[j->tables_len] = 0;
  j->resumed = true;
  free(text);
  return 0;
}

// Replays the entries of one table in order. T T gives 2, T R gives 0 because the table was left
// open, and T R T gives 2.
int32_t journal_table_parts(const load_journal *j, const char *db, const char *table) {
  if (!j->tables_len) return 0;
  char names[1100];
  char a[520], b[520];
  hex(db, a);
  hex(table, b);
  // The closing newline makes the compare below cover the whole entry, so a table name cannot
  // match a longer one.
  snprintf(names, sizeof names, "%s %s\n", a, b);
  size_t n = strlen(names);
  int32_t parts = 0;
  bool open = false;
  for (const char *p = j->tables; p && *p;) {
    if (strncmp(p + 2, names, n) == 0) {
      open = *p == 'R';
      if (!open) parts++;
    }
    p = strchr(p, '\n');
    if (p) p++;
  }
  return open ? 0 : parts;
}

int journal_add_table(load_journal *j, const char *db, const char *table) {
  return add_named(j, "table", db, table);
}

int journal_add_reopen(load_journal *j, const char *db, const char *table) {
  return add_named(j, "reopen", db, table);
}

int journal_add_statement(load_journal *j, int64_t ordinal) {
  if (j->fd < 0) return 0;
  char line[64];
  snprintf(line, sizeof line, "statement %lld\n", static_cast<long long>(ordinal));
  return write_line(j, line);
}

void journal_close(load_journal *j, const char *path, bool remove) {
  if (j->fd >= 0) close(j->fd);
  // Later add calls see no journal and do nothing.
  j->fd = -1;
  if (remove && path && path[0]) unlink(path);
  free(j->tables);
  j->tables = nullptr;
}
