// A byte-level scanner of MySQL/MariaDB SQL text as the command-line client splits it into
// statements: quoted strings and names, comments, executable comments, the statement
// delimiter and DELIMITER lines. It serves the dump, which checks that a definition from the
// server is one statement, and the loader, which cuts a dump file into statements.
//
// Contract:
// - The scanner is a resumable state machine over bytes: the caller feeds any chunking of the
//   text, in order, and gets the same events at the same places as for the whole text. It
//   allocates nothing, keeps no pointer into the caller's bytes, and is not thread-safe (one
//   state per reader).
// - Rules, as the client applies them: '...' and "..." strings and `...` names end at their
//   quote; a doubled quote is part of the text; a backslash escapes the next byte inside '' and
//   "" unless NO_BACKSLASH_ESCAPES is on (and inside "" when ANSI_QUOTES makes it a name, never
//   inside ``). Comments: "-- " (two dashes then a blank, a control byte or the end), "#" to the
//   end of the line, "/* ... */". An executable comment "/*!NNNNN ... */" or "/*M!NNNNNN ... */"
//   is code: quotes, line comments and the delimiter count inside it, "/*" opens nothing there,
//   and "*/" closes it. The delimiter (";" by default) ends a statement wherever it occurs in
//   code. "DELIMITER x" as the first words of a line, with no code of a statement before it,
//   changes the delimiter to x (the rest of the line is ignored).
// - Events: a statement end (the delimiter's last byte was consumed), a backslash outside
//   quotes, the word DELIMITER at a line start inside a statement (the client would not take
//   it as a command, a reader of hostile text should refuse it), a DELIMITER line, and a
//   DELIMITER line whose delimiter is unusable. A backslash inside a comment is no event (the
//   client ignores it there). Comments are not events: a caller that needs the words of a
//   statement reads its bytes again with sql_next_word.
#pragma once

#include <cstddef>
#include <cstdint>

// Where the next byte falls.
enum sql_lex_where : uint8_t {
  SQL_LEX_CODE,           // outside quotes and comments (or inside an executable comment)
  SQL_LEX_SINGLE_QUOTE,   // inside '...'
  SQL_LEX_DOUBLE_QUOTE,   // inside "..." (a string, or a name under ANSI_QUOTES)
  SQL_LEX_BACKTICK,       // inside `...`
  SQL_LEX_LINE_COMMENT,   // inside "-- ..." or "# ..." up to the end of the line
  SQL_LEX_BLOCK_COMMENT,  // inside "/* ... */"
  SQL_LEX_DELIMITER_ARG,  // reading a DELIMITER line's argument and the rest of its line
};

// The longest delimiter a DELIMITER line may choose.
constexpr size_t kSqlMaxDelimiter = 16;

// The scanner's whole state. Initialise with sql_lex_init; copy freely.
struct sql_lex_state {
  uint64_t line;                 // 1-based line of the next byte
  uint8_t where;                 // a sql_lex_where
  uint8_t pending;               // a partial token not yet decided (internal)
  uint8_t delim_len;             // bytes of delim in use
  uint8_t delim_match;           // bytes of delim matched so far in code
  uint8_t word_pos;              // progress of "DELIMITER" at a line start (internal)
  uint8_t arg_len;               // bytes of arg read so far
  bool in_exec;                  // inside an executable comment
  bool stmt_code;                // a code byte since the last statement end
  bool arg_bad;                  // the DELIMITER argument being read is unusable
  bool word_at_start;            // the "DELIMITER" being matched began a statement
  bool backslash_escapes;        // false under NO_BACKSLASH_ESCAPES
  bool ansi_quotes;              // "..." is a name (no backslash escapes inside)
  char delim[kSqlMaxDelimiter];  // the statement delimiter (not terminated)
  char arg[kSqlMaxDelimiter];    // a DELIMITER line's argument being read
};

enum sql_lex_event_kind : uint8_t {
  SQL_LEX_MORE,            // every byte was consumed with no event
  SQL_LEX_STATEMENT_END,   // the delimiter ended a statement at `offset`
  SQL_LEX_BACKSLASH,       // a backslash in code (a client command such as \g)
  SQL_LEX_DELIMITER_WORD,  // "DELIMITER" at a line start inside a statement
  SQL_LEX_DELIMITER_SET,   // a DELIMITER line (through its newline) set a new delimiter
  SQL_LEX_DELIMITER_BAD,   // a DELIMITER line whose argument is empty, too long, or holds a
                           // backslash or a quote; the delimiter is unchanged
};

struct sql_lex_event {
  uint8_t kind;   // a sql_lex_event_kind
  size_t offset;  // bytes of this call's input consumed through the event (its end)
  uint64_t line;  // line of the event's last byte
};

// A fresh state at the start of a text: code, line 1, delimiter ";".
void sql_lex_init(sql_lex_state *st, bool backslash_escapes, bool ansi_quotes);
// Sets the delimiter (1 to kSqlMaxDelimiter bytes, no blank, backslash or quote); returns
// false and leaves it unchanged otherwise.
bool sql_lex_set_delimiter(sql_lex_state *st, const char *d, size_t n);

// Consumes bytes of p[0..n) until an event or the end of the input; fills *ev and returns the
// bytes consumed (ev->offset). Call again with the rest after an event. Events of one byte
// position come once: an event is reported after the byte that completes it.
size_t sql_lex_scan(sql_lex_state *st, const char *p, size_t n, sql_lex_event *ev);

// At the end of the whole text: true when a quote, a block or executable comment or a
// DELIMITER line is still open (an unterminated text).
bool sql_lex_open(const sql_lex_state *st);
// True when the text ended on "DELIMITER" at a line start, a command once a blank follows.
bool sql_lex_at_delimiter_word(const sql_lex_state *st);

// A token of a finished statement's text, as sql_next_word reads it.
enum sql_word_kind : uint8_t {
  SQL_WORD_NONE,    // the end of the text
  SQL_WORD_BARE,    // a bare word (letters, digits, _, $, bytes >= 0x80)
  SQL_WORD_QUOTED,  // a quoted string or name, quotes included
  SQL_WORD_PUNCT,   // any other single byte
};

struct sql_word {
  uint8_t kind;  // a sql_word_kind
  size_t start;  // offset of its first byte
  size_t len;    // its bytes (quotes included)
};

// Reads the next token of text[0..n) from *pos, skipping blanks and comments (the inside of an
// executable comment is read as code; its opener with its version number and any "*/" are
// skipped). Advances *pos past the token. Quoting follows the flags as in sql_lex_init.
sql_word sql_next_word(const char *text, size_t n, size_t *pos, bool backslash_escapes,
                       bool ansi_quotes);
// True when the word is bare and equals kw ignoring ASCII case.
bool sql_word_is(const char *text, const sql_word &w, const char *kw);
