// The check of a caller's condition on rows, over the SQL lexer.
#include "dump/row_condition.h"

#include <cstdio>
#include <cstring>

#include "sql/sql_lexer.h"

namespace {

bool refuse(char *why, size_t cap, const char *what) {
  snprintf(why, cap, "%s", what);
  return false;
}

}  // namespace

// The dump's session reads the SELECT with backslash escapes and without ANSI_QUOTES (its
// sql_mode is empty), so the condition is read that way too.
bool row_condition_safe(const char *cond, char *why, size_t cap) {
  sql_lex_state st;
  sql_lex_init(&st, true, false);
  const size_t n = strlen(cond);
  long depth = 0;
  for (size_t i = 0; i < n; i++) {
    if (st.where == SQL_LEX_CODE && !st.in_exec) {
      if (cond[i] == '(') depth++;
      if (cond[i] == ')' && --depth < 0)
        return refuse(why, cap, "a ')' that closes more than the condition opened");
    }
    sql_lex_event ev;
    sql_lex_scan(&st, cond + i, 1, &ev);
    switch (ev.kind) {
      case SQL_LEX_STATEMENT_END:
        return refuse(why, cap, "a statement end (;) outside quotes");
      case SQL_LEX_BACKSLASH:
        return refuse(why, cap, "a backslash outside quotes");
      case SQL_LEX_DELIMITER_WORD:
      case SQL_LEX_DELIMITER_SET:
      case SQL_LEX_DELIMITER_BAD:
        return refuse(why, cap, "a DELIMITER line");
      default:
        break;
    }
    if (st.in_exec || st.where == SQL_LEX_LINE_COMMENT || st.where == SQL_LEX_BLOCK_COMMENT)
      return refuse(why, cap, "a comment");
  }
  if (sql_lex_open(&st)) return refuse(why, cap, "a quote left open");
  if (depth > 0) return refuse(why, cap, "a '(' left open");
  return true;
}
