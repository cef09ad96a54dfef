// Results and failures of the dump engine. Every step returns a dump_rc; a failure that ends a
// dump is recorded in its session with a text from the one table below, each format's %s
// filled with what follows its fixed start: the cause ("cannot open output file: Permission
// denied") or the names concerned.
#pragma once

#include <cstdint>

// Result of a step of the engine.
enum class dump_rc : int32_t {
  ok = 0,
  failed = -1,      // failed; the failure is recorded in the session
  cancelled = -2,   // stopped on the session's cancel flag (between tables or rows)
  no_memory = -3,   // an allocation failed; not recorded yet
  no_result = -4,   // the server answered a statement without a result set
  conn_failed = -5  // the connection failed; its err_code and err_msg tell why; not recorded
};

#define DUMP_ERRORS(X)                                                  \
  X(NO_MEMORY, "out of memory%s")                                       \
  X(NO_TABLE_LIST, "no table list in the answer to SHOW FULL TABLES%s") \
  X(OPEN_OUTPUT, "cannot open output file%s")                           \
  X(SCHEMA_WRITE, "write failed%s")                                     \
  X(DATA_WRITE, "write failed (disk full?)%s")                          \
  X(FINAL_FLUSH, "final flush failed%s")                                \
  X(NO_DEFINITION, "missing table definition%s")

enum class dump_error : uint8_t {
#define DUMP_ERROR_NAME(name, format) name,
  DUMP_ERRORS(DUMP_ERROR_NAME)
#undef DUMP_ERROR_NAME
};

// The message format of a failure (one %s).
const char *dump_error_format(dump_error e);
