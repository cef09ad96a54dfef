// Whether a text from the server may go into a dump file: exactly one statement of the kind
// asked for, as the command-line client that restores the file will read it. A hostile server
// (or a path between) could otherwise end the statement early, or put a client command in it,
// and run what it likes on restore.
#pragma once

#include <cstddef>
#include <cstdint>

// The statement a text must be.
enum class sql_stmt_kind : uint8_t {
  table,             // CREATE [clauses] TABLE|VIEW|SEQUENCE name (a SHOW CREATE TABLE answer)
  procedure,         // CREATE [clauses] PROCEDURE name
  function,          // CREATE [clauses] [AGGREGATE] FUNCTION name
  package,           // CREATE [clauses] PACKAGE name
  package_body,      // CREATE [clauses] PACKAGE BODY name
  trigger,           // CREATE [clauses] TRIGGER name
  event,             // CREATE [clauses] EVENT name
  create_user,       // CREATE USER (or ROLE) ...
  grant,             // GRANT ...
  set_default_role,  // SET DEFAULT ROLE ...
};

// How the client reads quotes where the text is restored.
struct sql_check_mode {
  bool backslash_escapes;  // false under NO_BACKSLASH_ESCAPES
  bool ansi_quotes;        // "..." is a name
};

// The quoting rules of a sql_mode value (a comma-separated list of mode names, any case).
sql_check_mode sql_mode_quoting(const char *mode, size_t len);

struct sql_check_verdict {
  bool safe;           // the text may be written
  bool newline_first;  // it ends inside a line comment: write a newline before the delimiter
};

// Checks text[0..len) as it will stand in the file: followed (after a newline when
// newline_first) by the delimiter delim[0..delim_len), which the client reads with the
// quoting of `mode`. Safe when, so read, the delimiter ends the one statement and nothing else
// does, no backslash stands outside quotes and comments, no line begins with DELIMITER, no
// quote or comment is left open, and the statement begins as `kind` does. With name not null
// the statement must create that object: its name bare or quoted (compared without regard
// to ASCII case), and a schema before it, if any, equal to `schema`.
sql_check_verdict sql_check_definition(const char *text, size_t len, const char *delim,
                                       size_t delim_len, sql_check_mode mode, sql_stmt_kind kind,
                                       const char *name, const char *schema);
