// Results and failures of the dump engine. Every step returns a dump_rc; a failure that ends a
// dump is recorded in its session with a text from the one table below, each format's %s
// filled with what follows its fixed start: the cause ("cannot open output file: Permission
// denied") or the names concerned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/mysql_client.h"

// Size of a recorded failure text, its terminator included.
inline constexpr int DUMP_ERROR_SIZE = 512;

// Result of a step of the engine.
enum class dump_rc : int32_t {
  ok = 0,
  failed = -1,       // failed; the failure is recorded in the session
  cancelled = -2,    // stopped on the session's cancel flag (between tables or rows)
  no_memory = -3,    // an allocation failed; not recorded yet
  no_result = -4,    // the server answered a statement without a result set
  conn_failed = -5,  // the connection failed; its err_code and err_msg tell why; not recorded
  refused = -6       // an answer that cannot be used exactly; the step's record holds the text
};

// True when a step failed only because a receive saw the cancel flag (the connection then
// holds "cancelled"). Where a step may not fail on that (the session statements, whose results
// are not looked at), the worker's next check of the flag ends the dump as cancelled instead;
// everywhere else session_settle fails the dump with the connection's text.
inline bool receive_cancelled(dump_rc rc, const my_conn *conn) {
  return rc == dump_rc::conn_failed && conn->err_code == MY_ERR_CANCELLED;
}

#define DUMP_ERRORS(X)                                                           \
  X(NO_MEMORY, "out of memory%s")                                                \
  X(NO_TABLE_LIST, "no table list in the answer to information_schema.TABLES%s") \
  X(NO_OBJECT_LIST, "no object list in the answer to the listing of%s")          \
  X(NOT_SHOWN, "the server does not show%s")                                     \
  X(OPEN_OUTPUT, "cannot open output file%s")                                    \
  X(OUTPUT_OWNER, "out_path is owned by another user%s")                         \
  X(OUTPUT_LINK, "out_path follows another user's link in a shared folder%s")    \
  X(SCHEMA_WRITE, "write failed%s")                                              \
  X(DATA_WRITE, "write failed (disk full?)%s")                                   \
  X(FINAL_FLUSH, "final flush failed%s")                                         \
  X(NO_DEFINITION, "missing table definition%s")                                 \
  X(NO_OBJECT_DEFINITION, "missing definition of%s")                             \
  X(OBJECT_SETTINGS, "unexpected settings in the answer to SHOW CREATE%s")       \
  X(UNSAFE_DEFINITION, "unsafe definition from the server: %s")                  \
  X(OUTPUT_CLOSED, "output closed%s")                                            \
  X(COMPRESS, "compression failed: %s")                                          \
  /* names and values the server sent that cannot be used exactly */             \
  X(NULL_TABLE_NAME, "NULL table name in the table list%s")                      \
  X(TABLE_NAME_ZERO, "table name with a zero byte: %s")                          \
  X(ROUTINE_TYPE, "routine of an unknown type in the listing of routines: %s")   \
  X(TABLE_NAME_TOO_LONG, "table name too long: %s")                              \
  X(TOO_MANY_TABLES, "too many tables%s")                                        \
  X(NULL_COLUMN_NAME, "NULL column name in %s")                                  \
  X(COLUMN_NAME_ZERO, "column name with a zero byte in %s")                      \
  X(BAD_NUMBER, "bad numeric value in %s")                                       \
  X(ACCOUNT_UNREADABLE, "cannot read the account %s")                            \
  X(THREAD_CREATE, "thread create failed%s")

enum class dump_error : uint8_t {
#define DUMP_ERROR_NAME(name, format) name,
  DUMP_ERRORS(DUMP_ERROR_NAME)
#undef DUMP_ERROR_NAME
};

// The message format of a failure (one %s).
const char *dump_error_format(dump_error e);
// Writes the failure's text into out (room bytes, always terminated), detail filling the
// format's %s (null: empty). Returns out.
const char *format_failure(dump_error e, const char *detail, char *out, size_t room);
// ": " and the system's text for errnum, the cause that follows a failure's fixed start
// ("cannot open output file: Permission denied"), into out (room bytes). Returns out.
const char *errno_cause(int errnum, char *out, size_t room);
// format_failure for a name the server sent: the detail is the name's bytes, a zero byte
// written as \0 and a long name cut with "...", so that the text names it without holding it
// whole.
const char *format_name_failure(dump_error e, const uint8_t *name, uint64_t len, char *out,
                                size_t room);
