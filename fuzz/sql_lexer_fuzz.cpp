// Fuzzes the statement scanner: a text fed whole and fed in chunks of the sizes the input
// chooses must give the same events at the same offsets and end in the same state; the
// definition check must never read outside the text.
//
// Input: one byte of flags (bit 0 backslash escapes, bit 1 ANSI_QUOTES), one byte of chunk
// size (0: byte by byte), then the text.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sql/sql_check.h"
#include "sql/sql_lexer.h"

namespace {

struct event_at {
  uint8_t kind;
  size_t offset;
  uint64_t line;
};

std::vector<event_at> events(const uint8_t *p, size_t n, size_t chunk, bool esc, bool ansi,
                             sql_lex_state *st) {
  sql_lex_init(st, esc, ansi);
  std::vector<event_at> out;
  size_t at = 0;
  while (at < n) {
    size_t end = chunk ? (n - at < chunk ? n : at + chunk) : at + 1;
    while (at < end) {
      sql_lex_event ev;
      size_t used = sql_lex_scan(st, reinterpret_cast<const char *>(p) + at, end - at, &ev);
      if (used != ev.offset || used > end - at) __builtin_trap();
      at += used;
      if (ev.kind != SQL_LEX_MORE) out.push_back({ev.kind, at, ev.line});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  bool esc = data[0] & 1, ansi = data[0] & 2;
  size_t chunk = data[1];
  const uint8_t *text = data + 2;
  size_t n = size - 2;
  sql_lex_state a, b;
  std::vector<event_at> whole = events(text, n, n ? n : 1, esc, ansi, &a);
  std::vector<event_at> cut = events(text, n, chunk, esc, ansi, &b);
  if (whole.size() != cut.size()) __builtin_trap();
  for (size_t i = 0; i < whole.size(); i++)
    if (whole[i].kind != cut[i].kind || whole[i].offset != cut[i].offset ||
        whole[i].line != cut[i].line)
      __builtin_trap();
  if (memcmp(&a, &b, sizeof a) != 0) __builtin_trap();
  // The check and the word reader over the same bytes, in a buffer of exactly their size.
  char *copy = static_cast<char *>(malloc(n ? n : 1));
  memcpy(copy, text, n);
  sql_check_definition(copy, n, ";;", 2, sql_check_mode{esc, ansi}, sql_stmt_kind::procedure, "p",
                       "db");
  size_t pos = 0;
  for (int i = 0; i < 64; i++) {
    sql_word w = sql_next_word(copy, n, &pos, esc, ansi);
    if (w.kind == SQL_WORD_NONE) break;
    if (w.start + w.len > n || pos > n) __builtin_trap();
  }
  free(copy);
  return 0;
}
