// The statements of a dump file, as the mariadb client cuts them: on the delimiter outside
// quotes and comments, DELIMITER lines obeyed, backslash escapes as the file's sql_mode says.
// Each statement keeps its comments (a routine's body reaches the server whole). A client
// command is refused, never run.
#pragma once

#include <cstdint>

#include "files/input_source.h"
#include "sql/sql_lexer.h"

struct statement_reader {
  input_source *src;
  uint32_t server_version;  // executable comments of later versions are comments
  sql_lex_state lex;
  uint8_t *chunk;  // text read from the source and not yet scanned
  uint64_t chunk_len;
  uint64_t chunk_pos;
  bool at_end;    // the source has no more text
  uint8_t *stmt;  // the statement being gathered
  uint64_t stmt_len;
  uint64_t stmt_cap;
  uint64_t stmt_max;   // longest statement held
  uint64_t stmt_line;  // line of stmt[0]
  int64_t ordinal;     // statements returned so far
  uint64_t offset;     // bytes of text scanned: after a statement, the offset past its delimiter
  // sql_mode as the file sets it: the server's at the start, then every SET of it, and the
  // user variables that saved it (SET @OLD_SQL_MODE=@@SQL_MODE ... SET SQL_MODE=@OLD_SQL_MODE).
  bool initial_nbe, initial_ansi;
  struct saved_mode {
    char name[64];
    bool nbe, ansi;
  } saved[16];
  int32_t saved_count;
  char error[512];
};

// Starts reading src. The server's sql_mode gives the starting escapes: no_backslash_escapes
// and ansi_quotes as the session's. 0, or -1 when memory ran out.
int reader_init(statement_reader *r, input_source *src, uint64_t stmt_max, uint32_t server_version,
                bool no_backslash_escapes, bool ansi_quotes);

// The next statement: text and length (without its delimiter; valid until the next call) and
// the line of its first byte that is not blank. 1 a statement, 0 the end of the file, -1 a
// failure (r->error: "client command in the dump at line 12", the source's text, ...), -2 the
// source's wait was cancelled.
int reader_next(statement_reader *r, const uint8_t **text, uint64_t *len, int64_t *line);

// Where a reader stands between two statements: the offset past the last one and the
// scanner's state there (line, delimiter, escapes), enough to read on from there elsewhere.
struct reader_mark {
  uint64_t offset;
  sql_lex_state lex;
};

inline reader_mark reader_here(const statement_reader *r) {
  return reader_mark{r->offset, r->lex};
}

// Between two statements of a plain file: goes on reading at m (what lies between is left to
// another reader), counting `statements` more as returned. 0, or -1 (not a plain file).
int reader_seek(statement_reader *r, const reader_mark &m, int64_t statements);

// A fresh reader (reader_init's) starts at m of its source's text: its lines, delimiter and
// escapes are those there.
void reader_start_at(statement_reader *r, const reader_mark &m);

void reader_free(statement_reader *r);
