// Cutting a dump file into statements on the SQL lexer.
#include "load/statement_reader.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Feeds the source through the SQL lexer in chunks and gathers the scanned bytes in stmt until the
// lexer reports a delimiter, so a statement may span any number of chunks up to stmt_max.
// reader_next hands out one trimmed statement per call, as a pointer into that buffer. SET
// statements are also parsed here, because a change of sql_mode alters how the lexer must read
// quotes and backslashes in what follows. After reader_init, a reader goes on from its source's
// position or is moved to a mark, which carries the lexer state along with the offset.
constexpr uint64_t kChunk = 262144;

bool is_blank(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Adds scanned bytes to the pending statement. The limit is checked before the buffer grows, so
// capping the doubled size at stmt_max still leaves room: with 60000 bytes held in 65536, another
// 10000 double it to 131072. Growing may move the buffer, so pointers into stmt do not outlive it.
bool append(statement_reader *r, const uint8_t *p, uint64_t n) {
  if (r->stmt_len + n > r->stmt_max) return false;
  if (r->stmt_len + n > r->stmt_cap) {
    uint64_t cap = r->stmt_cap;
    while (cap < r->stmt_len + n) cap *= 2;
    if (cap > r->stmt_max) cap = r->stmt_max;
    uint8_t *q = static_cast<uint8_t *>(realloc(r->stmt, cap));
    if (!q) return false;
    r->stmt = q;
    r->stmt_cap = cap;
  }
  memcpy(r->stmt + r->stmt_len, p, n);
  r->stmt_len += n;
  return true;
}

// The line of the statement's first byte that is not blank, and where that byte is.
uint64_t first_line(const statement_reader *r, uint64_t *start) {
  uint64_t i = 0, line = r->stmt_line;
  while (i < r->stmt_len && is_blank(r->stmt[i])) {
    if (r->stmt[i] == '\n') line++;
    i++;
  }
  if (start) *start = i;
  return line;
}

// Drops the gathered bytes and lets the next statement begin at the lexer's current line.
void restart(statement_reader *r) {
  r->stmt_len = 0;
  r->stmt_line = r->lex.line;
}

// Whether the backslash ending at stmt[end] lies in an executable comment of a version the
// server does not have, which the server reads as a comment: the sandbox line's "\-" is one.
bool in_later_version(const statement_reader *r, uint64_t end) {
  const uint8_t *s = r->stmt;
  for (uint64_t i = end; i >= 3; i--) {
    uint64_t at = i - 3;
    if (s[at] == '/' && s[at + 1] == '*' && (s[at + 2] == '!' || s[at + 2] == 'M')) {
      uint64_t p = at + 2 + (s[at + 2] == 'M' ? 1 : 0);
      if (p >= end || s[p] != '!') return false;
      p++;
      uint32_t version = 0;
      int digits = 0;
      while (p < end && s[p] >= '0' && s[p] <= '9' && digits < 6) {
        version = version * 10 + (s[p++] - '0');
        digits++;
      }
      // An opener without digits is code for every server, so a backslash inside it still counts
      // as a client command.
      return digits > 0 && version > r->server_version;
    }
    if (s[at + 2] == '/' && s[at + 1] == '*') return false;  // a closer came first
  }
  return false;
}

// The sql_mode flags of a quoted mode list.
void mode_flags(const char *text, size_t len, bool *nbe, bool *ansi) {
  *nbe = *ansi = false;
  size_t i = 1;  // past the opening quote
  // The bound leaves out the closing quote. For 'ANSI,NO_BACKSLASH_ESCAPES' the entries start at 1
  // and 6 with lengths 4 and 20, and both flags are set; an empty list leaves both false.
  while (i + 1 < len) {
    size_t j = i;
    while (j + 1 < len && text[j] != ',') j++;
    size_t n = j - i;
    if (n == 20 && strncasecmp(text + i, "NO_BACKSLASH_ESCAPES", 20) == 0) *nbe = true;
    if ((n == 11 && strncasecmp(text + i, "ANSI_QUOTES", 11) == 0) ||
        (n == 4 && strncasecmp(text + i, "ANSI", 4) == 0))
      *ansi = true;
    i = j + 1;
  }
}

bool word_is(const char *t, const sql_word &w, const char *kw) {
  return sql_word_is(t, w, kw);
}

// Reads "@@[SESSION.|LOCAL.]sql_mode" or "[SESSION|LOCAL] sql_mode" at *pos; true when found.
bool take_sql_mode(const char *t, size_t n, size_t *pos, bool bse, bool aq, bool system_only) {
  // Works on a copy of the position, so a failed match leaves *pos where it was and the caller can
  // try another reading. GLOBAL fails the final name check: a global change does not touch this
  // session's mode.
  size_t p = *pos;
  sql_word w = sql_next_word(t, n, &p, bse, aq);
  bool at = false;
  if (w.kind == SQL_WORD_PUNCT && t[w.start] == '@') {
    sql_word w2 = sql_next_word(t, n, &p, bse, aq);
    if (!(w2.kind == SQL_WORD_PUNCT && t[w2.start] == '@')) return false;
    at = true;
    w = sql_next_word(t, n, &p, bse, aq);
    if (word_is(t, w, "SESSION") || word_is(t, w, "LOCAL")) {
      sql_word dot = sql_next_word(t, n, &p, bse, aq);
      if (!(dot.kind == SQL_WORD_PUNCT && t[dot.start] == '.')) return false;
      w = sql_next_word(t, n, &p, bse, aq);
    }
  } else if (!system_only && (word_is(t, w, "SESSION") || word_is(t, w, "LOCAL"))) {
    w = sql_next_word(t, n, &p, bse, aq);
  }
  if (!at && system_only) return false;
  if (!word_is(t, w, "SQL_MODE")) return false;
  *pos = p;
  return true;
}

// Follows a SET statement's assignments of sql_mode and of user variables that save it.
void track_sql_mode(statement_reader *r, const char *t, size_t n) {
  // The whole statement is split into words under the modes it began with, even after one of its
  // own assignments has changed the lexer.
  bool bse = r->lex.backslash_escapes;
  bool aq = r->lex.ansi_quotes;
  size_t pos = 0;
  sql_word w = sql_next_word(t, n, &pos, bse, aq);
  if (!word_is(t, w, "SET")) return;
  for (;;) {
    size_t start = pos;
    // SET @name = @@sql_mode
    sql_word a = sql_next_word(t, n, &pos, bse, aq);
    if (a.kind == SQL_WORD_NONE) return;
    if (a.kind == SQL_WORD_PUNCT && t[a.start] == '@') {
      size_t p = pos;
      sql_word name = sql_next_word(t, n, &p, bse, aq);
      // The name must follow the @ directly, which tells a user variable from the second @ of a
      // system variable.
      if (name.kind == SQL_WORD_BARE && !(name.len == 1 && t[name.start] == '@') &&
          name.start == a.start + 1) {
        sql_word eq = sql_next_word(t, n, &p, bse, aq);
        size_t q = p;
        if (eq.kind == SQL_WORD_PUNCT && t[eq.start] == '=' &&
            take_sql_mode(t, n, &q, bse, aq, true) && r->saved_count < 16 &&
            name.len < sizeof r->saved[0].name) {
          auto &s = r->saved[r->saved_count++];
          memcpy(s.name, t + name.start, name.len);
          s.name[name.len] = 0;
          // Saves the flags in force at this point of the list. In SET @OLD=@@sql_mode,
          // sql_mode='ANSI' the old flags are stored before the second assignment replaces them.
          s.nbe = !r->lex.backslash_escapes;
          s.ansi = r->lex.ansi_quotes;
        }
      }
    }
    // Back to the start of the assignment, to read it again as one that sets sql_mode.
    pos = start;
    if (take_sql_mode(t, n, &pos, bse, aq, false)) {
      sql_word eq = sql_next_word(t, n, &pos, bse, aq);
      sql_word v = sql_next_word(t, n, &pos, bse, aq);
      if (eq.kind == SQL_WORD_PUNCT && t[eq.start] == '=') {
        if (v.kind == SQL_WORD_QUOTED && t[v.start] == '\'') {
          bool nbe, ansi;
          mode_flags(t + v.start, v.len, &nbe, &ansi);
          // The list replaces the whole mode, so a flag it does not name is switched off.
          r->lex.backslash_escapes = !nbe;
          r->lex.ansi_quotes = ansi;
        } else if (word_is(t, v, "DEFAULT")) {
          // DEFAULT returns to the modes given to reader_init, not to those before the last
          // change.
          r->lex.backslash_escapes = !r->initial_nbe;
          r->lex.ansi_quotes = r->initial_ansi;
        } else if (v.kind == SQL_WORD_PUNCT && t[v.start] == '@') {
          sql_word name = sql_next_word(t, n, &pos, bse, aq);
          // Newest first, so a variable saved twice yields its latest value. An unknown name
          // leaves the flags alone.
          for (int32_t i = r->saved_count - 1; i >= 0; i--) {
            if (name.kind == SQL_WORD_BARE && strlen(r->saved[i].name) == name.len &&
                strncasecmp(r->saved[i].name, t + name.start, name.len) == 0) {
              r->lex.backslash_escapes = !r->saved[i].nbe;
              r->lex.ansi_quotes = r->saved[i].ansi;
              break;
            }
          }
        }
      }
    }
    // On to the next assignment: past the next comma outside parentheses.
    int depth = 0;
    // Commas within a quoted mode list are part of one word and do not split it; those in a call
    // such as f(1,2) are passed over by depth.
    for (;;) {
      sql_word x = sql_next_word(t, n, &pos, bse, aq);
      if (x.kind == SQL_WORD_NONE) return;
      if (x.kind != SQL_WORD_PUNCT) continue;
      char ch = t[x.start];
      if (ch == '(') depth++;
      if (ch == ')') depth--;
      if (ch == ',' && depth == 0) break;
    }
  }
}

}  // namespace

int reader_init(statement_reader *r, input_source *src, uint64_t stmt_max, uint32_t server_version,
                bool no_backslash_escapes, bool ansi_quotes) {
  // Clearing first makes both pointers null, so reader_free can run even when an allocation fails.
  // The source stays the caller's to close.
  memset(r, 0, sizeof *r);
  r->src = src;
  r->server_version = server_version;
  r->stmt_max = stmt_max;
  r->initial_nbe = no_backslash_escapes;
  r->initial_ansi = ansi_quotes;
  sql_lex_init(&r->lex, !no_backslash_escapes, ansi_quotes);
  r->chunk = static_cast<uint8_t *>(malloc(kChunk));
  r->stmt_cap = stmt_max < 65536 ? stmt_max : 65536;
  r->stmt = static_cast<uint8_t *>(malloc(r->stmt_cap));
  r->stmt_line = 1;
  if (!r->chunk || !r->stmt) {
    reader_free(r);
    return -1;
  }
  return 0;
}

// Moves the source as well as the reader. The count of statements passed over is added to the
// ordinal, so numbering continues as if they had been read.
int reader_seek(statement_reader *r, const reader_mark &m, int64_t statements) {
  if (source_seek(r->src, static_cast<int64_t>(m.offset)) != 0) return -1;
  reader_start_at(r, m);
  r->ordinal += statements;
  return 0;
}

// Does not move the source, which must already stand at m.offset. Buffered input is dropped
// because it belongs to the old position, and the mark's lexer brings back its delimiter, quoting
// modes and line. The ordinal is left as it is.
void reader_start_at(statement_reader *r, const reader_mark &m) {
  r->chunk_len = r->chunk_pos = 0;
  r->at_end = false;
  r->lex = m.lex;
  r->offset = m.offset;
  r->stmt_len = 0;
  r->stmt_line = m.lex.line;
}

void reader_free(statement_reader *r) {
  free(r->chunk);
  free(r->stmt);
  r->chunk = r->stmt = nullptr;
}

// Returns 1 with a statement, 0 at the end, -1 with a message in r->error, or the source's -2
// without one. The text has no terminating zero and holds until the next call, which overwrites
// the buffer.
int reader_next(statement_reader *r, const uint8_t **text, uint64_t *len, int64_t *line) {
  for (;;) {
    bool ended = false;
    if (r->chunk_pos == r->chunk_len) {
      if (!r->at_end) {
        int64_t n = source_read(r->src, r->chunk, kChunk);
        if (n == -2) return -2;
        if (n < 0) {
          snprintf(r->error, sizeof r->error, "%s", r->src->error);
          return -1;
        }
        // The empty read only records the end; the next turn of the loop deals with what is still
        // gathered.
        if (n == 0) r->at_end = true;
        r->chunk_len = static_cast<uint64_t>(n);
        r->chunk_pos = 0;
        continue;
      }
      if (sql_lex_open(&r->lex)) {
        snprintf(r->error, sizeof r->error,
                 "the file ends inside a quoted text or a comment (statement at line %llu)",
                 static_cast<unsigned long long>(first_line(r, nullptr)));
        return -1;
      }
      if (r->stmt_len == 0) return 0;
      ended = true;  // a last statement without a delimiter runs as the client runs it
    }
    uint64_t cut = 0;  // bytes of delimiter at the end of stmt
    if (!ended) {
      sql_lex_event ev;
      const uint8_t *p = r->chunk + r->chunk_pos;
      size_t used = sql_lex_scan(&r->lex, reinterpret_cast<const char *>(p),
                                 r->chunk_len - r->chunk_pos, &ev);
      r->chunk_pos += used;
      // Counts bytes the lexer has consumed, not those read ahead into the chunk, so a mark points
      // exactly past the last statement.
      r->offset += used;
      if (!append(r, p, used)) {
        uint64_t start, line = first_line(r, &start);
        for (size_t i = 0; start == r->stmt_len && i < used && is_blank(p[i]); i++)
          line += p[i] == '\n';
        snprintf(r->error, sizeof r->error,
                 "line %llu: statement longer than %llu bytes (the server's max_allowed_packet)",
                 static_cast<unsigned long long>(line),
                 static_cast<unsigned long long>(r->stmt_max));
        return -1;
      }
      switch (ev.kind) {
        case SQL_LEX_STATEMENT_END:
          cut = r->lex.delim_len;
          break;
        case SQL_LEX_BACKSLASH:
          if (in_later_version(r, r->stmt_len)) continue;
          snprintf(r->error, sizeof r->error, "client command in the dump at line %llu",
                   static_cast<unsigned long long>(ev.line));
          return -1;
        case SQL_LEX_DELIMITER_WORD:
          snprintf(r->error, sizeof r->error, "DELIMITER inside a statement at line %llu",
                   static_cast<unsigned long long>(ev.line));
          return -1;
        case SQL_LEX_DELIMITER_BAD:
          snprintf(r->error, sizeof r->error, "unusable DELIMITER at line %llu",
                   static_cast<unsigned long long>(ev.line));
          return -1;
        case SQL_LEX_DELIMITER_SET:
          // A DELIMITER line is for the client; its text is dropped and the lexer goes on with the
          // new delimiter.
          restart(r);
          continue;
        default:
          continue;
      }
    }
    // One statement in stmt: its blanks before and its delimiter cut off.
    uint64_t n = r->stmt_len >= cut ? r->stmt_len - cut : 0;
    uint64_t start = 0;
    // Counted before the buffer is reset, since both the line and the start come from its leading
    // blanks.
    uint64_t line_of_first = first_line(r, &start);
    // Keeps the unsigned n - start from wrapping around.
    if (start > n) start = n;
    while (n > start && is_blank(r->stmt[n - 1])) n--;
    const char *t = reinterpret_cast<const char *>(r->stmt + start);
    size_t pos = 0;
    sql_word first =
        sql_next_word(t, n - start, &pos, r->lex.backslash_escapes, r->lex.ansi_quotes);
    uint64_t stmt_len = n - start;
    // Only the length is reset; the bytes stay in place for the caller. At the end of the file
    // this also makes the next call return 0.
    r->stmt_len = 0;
    r->stmt_line = r->lex.line;
    if (ended) r->stmt_len = 0;
    // Left out of the ordinal as well, so ordinals count only statements that are handed out.
    if (first.kind == SQL_WORD_NONE) {
      if (ended) return 0;
      continue;  // only comments: nothing to send
    }
    // Must happen before any further scanning: the new modes apply from the first byte past this
    // statement.
    if (word_is(t, first, "SET")) track_sql_mode(r, t, stmt_len);
    r->ordinal++;
    *text = r->stmt + start;
    *len = stmt_len;
    *line = static_cast<int64_t>(line_of_first);
    return 1;
  }
}
