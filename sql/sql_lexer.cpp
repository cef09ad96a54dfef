// The statement scanner: one byte step that knows every construct, and fast loops that skip
// the long stretches inside quotes and comments without stepping.
#include "sql/sql_lexer.h"

#include <emmintrin.h>

#include <cstring>
#include <initializer_list>

namespace {

// A token begun but not yet decided, or a quote's pending byte.
enum pending_kind : uint8_t {
  P_NONE,
  P_DASH1,         // code: "-"
  P_DASH2,         // code: "--", a comment if a blank or control byte follows
  P_SLASH,         // code: "/"
  P_SLASH_STAR,    // code: "/*", executable if "!" or "M!" follows
  P_SLASH_STAR_M,  // code: "/*M"
  P_STAR,          // code inside an executable comment, or a block comment: "*"
  P_QUOTE_END,     // a quote: its quote byte, the end unless another one follows
  P_ESCAPE,        // a quote: a backslash, the next byte is taken as it is
  P_ARG_REST,      // a DELIMITER line: the argument is read, the rest of the line is ignored
};

// word_pos once the line start is behind: no "DELIMITER" can begin before the next newline.
constexpr uint8_t kNoWord = 0xFF;
constexpr char kWord[] = "delimiter";
constexpr uint8_t kWordLen = 9;

bool is_blank(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\r';
}

char lower(uint8_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
}

bool delimiter_usable(const char *d, size_t n) {
  if (n == 0 || n > kSqlMaxDelimiter) return false;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = static_cast<uint8_t>(d[i]);
    if (c <= ' ' || c == '\\' || c == '\'' || c == '"' || c == '`') return false;
  }
  return true;
}

uint8_t quote_of(uint8_t where) {
  return where == SQL_LEX_SINGLE_QUOTE ? '\'' : where == SQL_LEX_DOUBLE_QUOTE ? '"' : '`';
}

bool escapes_in(const sql_lex_state *st, uint8_t where) {
  if (where == SQL_LEX_SINGLE_QUOTE) return st->backslash_escapes;
  if (where == SQL_LEX_DOUBLE_QUOTE) return st->backslash_escapes && !st->ansi_quotes;
  return false;
}

// Offset of the first byte of p[0..n) equal to a, b or c, or n.
size_t find_any(const char *p, size_t n, char a, char b, char c) {
  size_t i = 0;
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                               _mm_cmpeq_epi8(v, vc));
    int mask = _mm_movemask_epi8(hit);
    if (mask) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
  for (; i < n; i++)
    if (p[i] == a || p[i] == b || p[i] == c) return i;
  return n;
}

// Bytes of code that need the step: the starts of quotes and comments, the backslash, the
// newline (line starts), and "*" (the closer of an executable comment). The delimiter's first
// byte is compared apart.
struct code_table {
  bool special[256];
  constexpr code_table() : special() {
    for (char c : {'\'', '"', '`', '-', '/', '#', '\\', '*', '\n'})
      special[static_cast<uint8_t>(c)] = true;
  }
};
constexpr code_table kCode;

void step(sql_lex_state *st, uint8_t c, uint8_t *ev);

// Follows "DELIMITER" at a line start over one code byte. Returns true when the byte was the
// blank that made the line a DELIMITER command, which then owns the rest of the line.
bool track_word(sql_lex_state *st, uint8_t c, uint8_t *ev) {
  uint8_t w = st->word_pos;
  if (w == kNoWord) return false;
  if (w == 0 && is_blank(c)) return false;
  if (w < kWordLen && lower(c) == kWord[w]) {
    if (w == 0) st->word_at_start = !st->stmt_code && !st->in_exec;
    st->word_pos = w + 1;
    return false;
  }
  st->word_pos = kNoWord;
  if (w != kWordLen || !(is_blank(c) || c == '\n')) return false;
  if (!st->word_at_start) {
    *ev = SQL_LEX_DELIMITER_WORD;
    return false;
  }
  st->where = SQL_LEX_DELIMITER_ARG;
  st->pending = P_NONE;
  st->arg_len = 0;
  st->arg_bad = false;
  if (c == '\n') step(st, c, ev);  // "DELIMITER" alone on its line
  return true;
}

// A code byte that is not part of the delimiter: the starts of tokens.
void plain(sql_lex_state *st, uint8_t c, uint8_t *ev) {
  if (track_word(st, c, ev)) return;
  switch (c) {
    case '\'':
      st->where = SQL_LEX_SINGLE_QUOTE;
      break;
    case '"':
      st->where = SQL_LEX_DOUBLE_QUOTE;
      break;
    case '`':
      st->where = SQL_LEX_BACKTICK;
      break;
    case '-':
      st->pending = P_DASH1;
      return;  // code or a comment: decided by the next bytes
    case '/':
      st->pending = P_SLASH;
      return;
    case '#':
      st->where = SQL_LEX_LINE_COMMENT;
      return;
    case '\\':
      *ev = SQL_LEX_BACKSLASH;
      break;
    case '*':
      if (st->in_exec) st->pending = P_STAR;
      break;
    case '\n':
      st->word_pos = 0;
      return;
    default:
      if (is_blank(c)) return;
  }
  st->stmt_code = true;
}

// A code byte with no pending token: the delimiter first, then the token starts.
void fresh(sql_lex_state *st, uint8_t c, uint8_t *ev) {
  uint8_t k = st->delim_match;
  if (k) {
    if (c == static_cast<uint8_t>(st->delim[k])) {
      if (++st->delim_match == st->delim_len) {
        st->delim_match = 0;
        st->stmt_code = false;
        *ev = SQL_LEX_STATEMENT_END;
      }
      return;
    }
    // Not the delimiter after all: its first byte is code, and the bytes held after it are
    // stepped again (they are the delimiter's own, so the state keeps them).
    st->delim_match = 0;
    plain(st, static_cast<uint8_t>(st->delim[0]), ev);
    for (uint8_t j = 1; j < k; j++) step(st, static_cast<uint8_t>(st->delim[j]), ev);
    step(st, c, ev);
    return;
  }
  if (c == static_cast<uint8_t>(st->delim[0])) {
    if (st->delim_len == 1) {
      st->stmt_code = false;
      *ev = SQL_LEX_STATEMENT_END;
    } else {
      st->delim_match = 1;
    }
    return;
  }
  plain(st, c, ev);
}

void code(sql_lex_state *st, uint8_t c, uint8_t *ev) {
  uint8_t p = st->pending;
  st->pending = P_NONE;
  switch (p) {
    case P_DASH1:
      if (c == '-') {
        st->pending = P_DASH2;
        return;
      }
      st->stmt_code = true;
      break;
    case P_DASH2:
      if (c <= ' ') {
        st->where = SQL_LEX_LINE_COMMENT;
        step(st, c, ev);
        return;
      }
      // "--x": the first dash is code; the second is a byte of its own again.
      st->stmt_code = true;
      fresh(st, '-', ev);
      step(st, c, ev);
      return;
    case P_SLASH:
      if (c == '*' && !st->in_exec) {
        st->pending = P_SLASH_STAR;
        return;
      }
      st->stmt_code = true;
      break;
    case P_SLASH_STAR:
      if (c == '!') {
        st->in_exec = true;
        st->stmt_code = true;
        return;
      }
      if (c == 'M') {
        st->pending = P_SLASH_STAR_M;
        return;
      }
      st->where = SQL_LEX_BLOCK_COMMENT;
      step(st, c, ev);
      return;
    case P_SLASH_STAR_M:
      st->where = SQL_LEX_BLOCK_COMMENT;
      if (c == '!') {
        st->where = SQL_LEX_CODE;
        st->in_exec = true;
        st->stmt_code = true;
        return;
      }
      step(st, c, ev);  // the "M" was comment
      return;
    case P_STAR:
      if (c == '/') {
        st->in_exec = false;
        return;
      }
      break;
    default:
      break;
  }
  fresh(st, c, ev);
}

void quoted(sql_lex_state *st, uint8_t c, uint8_t *ev) {
  uint8_t p = st->pending;
  st->pending = P_NONE;
  uint8_t q = quote_of(st->where);
  if (p == P_ESCAPE) return;
  if (p == P_QUOTE_END) {
    if (c == q) return;  // a doubled quote
    st->where = SQL_LEX_CODE;
    st->word_pos = kNoWord;
    code(st, c, ev);
    return;
  }
  if (c == q)
    st->pending = P_QUOTE_END;
  else if (c == '\\' && escapes_in(st, st->where))
    st->pending = P_ESCAPE;
}

void delimiter_arg(sql_lex_state *st, uint8_t c, uint8_t *ev) {
  if (c == '\n') {
    bool ok = !st->arg_bad && delimiter_usable(st->arg, st->arg_len);
    if (ok) {
      memcpy(st->delim, st->arg, st->arg_len);
      st->delim_len = st->arg_len;
    }
    *ev = ok ? SQL_LEX_DELIMITER_SET : SQL_LEX_DELIMITER_BAD;
    st->where = SQL_LEX_CODE;
    st->pending = P_NONE;
    st->delim_match = 0;
    st->stmt_code = false;
    st->word_pos = 0;
    return;
  }
  if (st->pending == P_ARG_REST) return;
  if (is_blank(c)) {
    if (st->arg_len) st->pending = P_ARG_REST;
    return;
  }
  if (st->arg_len == kSqlMaxDelimiter || c == '\\' || c == '\'' || c == '"' || c == '`') {
    st->arg_bad = true;
    return;
  }
  st->arg[st->arg_len++] = static_cast<char>(c);
}

void step(sql_lex_state *st, uint8_t c, uint8_t *ev) {
  switch (st->where) {
    case SQL_LEX_CODE:
      code(st, c, ev);
      return;
    case SQL_LEX_LINE_COMMENT:
      if (c == '\n') {
        st->where = SQL_LEX_CODE;
        st->word_pos = 0;
      }
      return;
    case SQL_LEX_BLOCK_COMMENT:
      if (st->pending == P_STAR && c == '/') {
        st->where = SQL_LEX_CODE;
        st->word_pos = kNoWord;
        st->pending = P_NONE;
        return;
      }
      st->pending = c == '*' ? P_STAR : P_NONE;
      return;
    case SQL_LEX_DELIMITER_ARG:
      delimiter_arg(st, c, ev);
      return;
    default:
      quoted(st, c, ev);
  }
}

// Bytes from p[i] on that the step can skip, in the state as it is.
size_t skippable(sql_lex_state *st, const char *p, size_t i, size_t n) {
  if (st->pending != P_NONE) return i;
  switch (st->where) {
    case SQL_LEX_SINGLE_QUOTE:
    case SQL_LEX_DOUBLE_QUOTE:
    case SQL_LEX_BACKTICK: {
      char q = static_cast<char>(quote_of(st->where));
      char b = escapes_in(st, st->where) ? '\\' : q;
      return i + find_any(p + i, n - i, q, b, '\n');
    }
    case SQL_LEX_LINE_COMMENT: {
      const void *nl = memchr(p + i, '\n', n - i);
      return nl ? static_cast<size_t>(static_cast<const char *>(nl) - p) : n;
    }
    case SQL_LEX_BLOCK_COMMENT:
      return i + find_any(p + i, n - i, '*', '\n', '\n');
    case SQL_LEX_CODE: {
      if (st->delim_match || st->word_pos != kNoWord) return i;
      char d0 = st->delim[0];
      bool code = false;
      while (i < n) {
        uint8_t c = static_cast<uint8_t>(p[i]);
        if (kCode.special[c] || p[i] == d0) break;
        code |= c > ' ';
        i++;
      }
      if (code) st->stmt_code = true;
      return i;
    }
    default:
      return i;
  }
}

}  // namespace

void sql_lex_init(sql_lex_state *st, bool backslash_escapes, bool ansi_quotes) {
  memset(st, 0, sizeof *st);
  st->line = 1;
  st->where = SQL_LEX_CODE;
  st->delim[0] = ';';
  st->delim_len = 1;
  st->word_pos = 0;
  st->backslash_escapes = backslash_escapes;
  st->ansi_quotes = ansi_quotes;
}

bool sql_lex_set_delimiter(sql_lex_state *st, const char *d, size_t n) {
  if (!delimiter_usable(d, n)) return false;
  memcpy(st->delim, d, n);
  st->delim_len = static_cast<uint8_t>(n);
  st->delim_match = 0;
  return true;
}

size_t sql_lex_scan(sql_lex_state *st, const char *p, size_t n, sql_lex_event *ev) {
  size_t i = 0;
  uint8_t kind = SQL_LEX_MORE;
  while (i < n) {
    i = skippable(st, p, i, n);
    if (i == n) break;
    uint8_t c = static_cast<uint8_t>(p[i++]);
    if (c == '\n') st->line++;
    step(st, c, &kind);
    if (kind != SQL_LEX_MORE) break;
  }
  ev->kind = kind;
  ev->offset = i;
  ev->line = kind != SQL_LEX_MORE && i > 0 && p[i - 1] == '\n' ? st->line - 1 : st->line;
  return i;
}

bool sql_lex_open(const sql_lex_state *st) {
  switch (st->where) {
    case SQL_LEX_SINGLE_QUOTE:
    case SQL_LEX_DOUBLE_QUOTE:
    case SQL_LEX_BACKTICK:
      return st->pending != P_QUOTE_END;
    case SQL_LEX_BLOCK_COMMENT:
    case SQL_LEX_DELIMITER_ARG:
      return true;
    case SQL_LEX_CODE:
      return st->in_exec || st->pending == P_SLASH_STAR || st->pending == P_SLASH_STAR_M;
    default:
      return false;
  }
}

bool sql_lex_at_delimiter_word(const sql_lex_state *st) {
  return st->where == SQL_LEX_CODE && st->word_pos == kWordLen;
}

namespace {

bool word_byte(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// The end of the quote that opens at text[i].
size_t quote_end(const char *text, size_t n, size_t i, bool escapes) {
  char q = text[i++];
  while (i < n) {
    char c = text[i++];
    if (c == '\\' && escapes) {
      i++;
    } else if (c == q) {
      if (i < n && text[i] == q)
        i++;
      else
        return i;
    }
  }
  return n;
}

}  // namespace

sql_word sql_next_word(const char *text, size_t n, size_t *pos, bool backslash_escapes,
                       bool ansi_quotes) {
  size_t i = *pos;
  while (i < n) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c <= ' ') {
      i++;
    } else if (c == '#' || (c == '-' && i + 1 < n && text[i + 1] == '-' &&
                            (i + 2 == n || static_cast<uint8_t>(text[i + 2]) <= ' '))) {
      const void *nl = memchr(text + i, '\n', n - i);
      i = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) + 1 : n;
    } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      size_t j = i + 2;
      if (j < n && text[j] == 'M' && j + 1 < n && text[j + 1] == '!') j++;
      if (j < n && text[j] == '!') {
        j++;
        while (j < n && text[j] >= '0' && text[j] <= '9') j++;
        i = j;  // an executable comment: its inside is code
        continue;
      }
      const char *end = static_cast<const char *>(memmem(text + i + 2, n - i - 2, "*/", 2));
      i = end ? static_cast<size_t>(end - text) + 2 : n;
    } else if (c == '*' && i + 1 < n && text[i + 1] == '/') {
      i += 2;
    } else {
      break;
    }
  }
  sql_word w{SQL_WORD_NONE, i, 0};
  if (i < n) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    size_t end = i + 1;
    if (c == '\'' || c == '"' || c == '`') {
      bool escapes = c == '\'' ? backslash_escapes : c == '"' && backslash_escapes && !ansi_quotes;
      end = quote_end(text, n, i, escapes);
      w.kind = SQL_WORD_QUOTED;
    } else if (word_byte(c)) {
      while (end < n && word_byte(static_cast<uint8_t>(text[end]))) end++;
      w.kind = SQL_WORD_BARE;
    } else {
      w.kind = SQL_WORD_PUNCT;
    }
    w.len = end - i;
    i = end;
  }
  *pos = i;
  return w;
}

bool sql_word_is(const char *text, const sql_word &w, const char *kw) {
  if (w.kind != SQL_WORD_BARE || strlen(kw) != w.len) return false;
  for (size_t k = 0; k < w.len; k++)
    if (lower(static_cast<uint8_t>(text[w.start + k])) != lower(static_cast<uint8_t>(kw[k])))
      return false;
  return true;
}
