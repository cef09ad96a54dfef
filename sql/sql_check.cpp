// The check of a definition: the scanner run over the text as it will stand in the file, then
// its leading words against the statement asked for.
#include "sql/sql_check.h"

#include <cstring>

#include "sql/sql_lexer.h"

namespace {

bool same_nocase(const char *a, size_t n, const char *b) {
  if (strlen(b) != n) return false;
  for (size_t i = 0; i < n; i++) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Feeds bytes that must raise no event; false on any.
bool feed_quiet(sql_lex_state *st, const char *p, size_t n) {
  sql_lex_event ev;
  sql_lex_scan(st, p, n, &ev);
  return ev.kind == SQL_LEX_MORE;
}

// The words of the text, read with the file's quoting.
struct word_reader {
  const char *text;
  size_t len;
  sql_check_mode mode;
  size_t pos = 0;

  sql_word next() {
    return sql_next_word(text, len, &pos, mode.backslash_escapes, mode.ansi_quotes);
  }
  sql_word peek() const {
    size_t p = pos;
    return sql_next_word(text, len, &p, mode.backslash_escapes, mode.ansi_quotes);
  }
  bool is(const sql_word &w, const char *kw) const { return sql_word_is(text, w, kw); }
  bool punct(const sql_word &w, char c) const {
    return w.kind == SQL_WORD_PUNCT && text[w.start] == c;
  }
  bool next_is(const char *kw) { return is(next(), kw); }
  bool next_punct(char c) { return punct(next(), c); }

  // A name token equal to `name`: bare, or quoted with ` (or " under ANSI_QUOTES), a doubled
  // quote standing for one.
  bool names(const sql_word &w, const char *name) const {
    const char *p = text + w.start;
    if (w.kind == SQL_WORD_BARE) return same_nocase(p, w.len, name);
    if (w.kind != SQL_WORD_QUOTED || w.len < 2 || p[w.len - 1] != p[0]) return false;
    if (p[0] != '`' && !(p[0] == '"' && mode.ansi_quotes)) return false;
    size_t k = 0, n = strlen(name);
    for (size_t i = 1; i + 1 < w.len; i++, k++) {
      if (p[i] == p[0]) i++;  // the second of a doubled quote ends at w.len - 1 at most
      if (k == n) return false;
      char x = p[i], y = name[k];
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
      if (x != y) return false;
    }
    return k == n;
  }

  // DEFINER's value: CURRENT_USER[()] or user[@host], each part one token.
  bool account() {
    sql_word w = next();
    if (w.kind != SQL_WORD_BARE && w.kind != SQL_WORD_QUOTED) return false;
    if (is(w, "CURRENT_USER")) {
      if (punct(peek(), '(')) return next_punct('(') && next_punct(')');
      return true;
    }
    if (!punct(peek(), '@')) return true;
    next();
    sql_word host = next();
    return host.kind != SQL_WORD_NONE;
  }
};

// The words a CREATE statement of that kind starts with, up to its object's name.
bool kind_word(word_reader &r, const sql_word &w, sql_stmt_kind kind) {
  switch (kind) {
    case sql_stmt_kind::table:
      return r.is(w, "TABLE") || r.is(w, "VIEW") || r.is(w, "SEQUENCE");
    case sql_stmt_kind::procedure:
      return r.is(w, "PROCEDURE");
    case sql_stmt_kind::function:
      return r.is(w, "FUNCTION");
    case sql_stmt_kind::package:
      return r.is(w, "PACKAGE") && !r.is(r.peek(), "BODY");
    case sql_stmt_kind::package_body:
      return r.is(w, "PACKAGE") && r.next_is("BODY");
    case sql_stmt_kind::trigger:
      return r.is(w, "TRIGGER");
    case sql_stmt_kind::event:
      return r.is(w, "EVENT");
    default:
      return false;
  }
}

bool begins_as(word_reader &r, sql_stmt_kind kind, const char *name, const char *schema) {
  sql_word w = r.next();
  if (kind == sql_stmt_kind::grant) return r.is(w, "GRANT");
  if (kind == sql_stmt_kind::set_default_role)
    return r.is(w, "SET") && r.next_is("DEFAULT") && r.next_is("ROLE");
  if (!r.is(w, "CREATE")) return false;
  if (kind == sql_stmt_kind::create_user) {
    w = r.next();
    return r.is(w, "USER") || r.is(w, "ROLE");
  }
  // The clauses a server puts between CREATE and the kind.
  for (int clauses = 0;; clauses++) {
    w = r.next();
    if (kind_word(r, w, kind)) break;
    if (clauses == 8) return false;
    bool ok = false;
    if (r.is(w, "OR"))
      ok = r.next_is("REPLACE");
    else if (r.is(w, "ALGORITHM"))
      ok = r.next_punct('=') && r.next().kind == SQL_WORD_BARE;
    else if (r.is(w, "DEFINER"))
      ok = r.next_punct('=') && r.account();
    else if (r.is(w, "SQL"))
      ok = r.next_is("SECURITY") && r.next().kind == SQL_WORD_BARE;
    else if (r.is(w, "AGGREGATE"))
      ok = kind == sql_stmt_kind::function;
    if (!ok) return false;
  }
  if (r.is(r.peek(), "IF")) {
    r.next();
    if (!r.next_is("NOT") || !r.next_is("EXISTS")) return false;
  }
  if (!name) return true;
  sql_word first = r.next();
  if (!r.punct(r.peek(), '.')) return r.names(first, name);
  r.next();
  return schema && r.names(first, schema) && r.names(r.next(), name);
}

}  // namespace

sql_check_mode sql_mode_quoting(const char *mode, size_t len) {
  sql_check_mode m{true, false};
  size_t i = 0;
  while (i < len) {
    size_t j = i;
    while (j < len && mode[j] != ',') j++;
    size_t a = i, b = j;
    while (a < b && mode[a] == ' ') a++;
    while (b > a && mode[b - 1] == ' ') b--;
    if (same_nocase(mode + a, b - a, "NO_BACKSLASH_ESCAPES")) m.backslash_escapes = false;
    if (same_nocase(mode + a, b - a, "ANSI_QUOTES") || same_nocase(mode + a, b - a, "ANSI"))
      m.ansi_quotes = true;
    i = j + 1;
  }
  return m;
}

sql_check_verdict sql_check_definition(const char *text, size_t len, const char *delim,
                                       size_t delim_len, sql_check_mode mode, sql_stmt_kind kind,
                                       const char *name, const char *schema) {
  sql_check_verdict v{false, false};
  sql_lex_state st;
  sql_lex_init(&st, mode.backslash_escapes, mode.ansi_quotes);
  if (!sql_lex_set_delimiter(&st, delim, delim_len) || !feed_quiet(&st, text, len)) return v;
  if (sql_lex_at_delimiter_word(&st)) return v;
  if (st.where == SQL_LEX_LINE_COMMENT) {
    v.newline_first = true;
    if (!feed_quiet(&st, "\n", 1)) return v;
  }
  // The delimiter must end the statement with its own last byte, and leave nothing open.
  sql_lex_event ev;
  size_t used = sql_lex_scan(&st, delim, delim_len, &ev);
  if (ev.kind != SQL_LEX_STATEMENT_END || used != delim_len || sql_lex_open(&st)) return v;
  word_reader r{text, len, mode};
  v.safe = begins_as(r, kind, name, schema);
  return v;
}
