// Results and failure texts of the library's interface, in one table. Each format has one %s,
// filled with an empty text or with what follows the fixed start (the key, the cause).
#pragma once

#include <cstddef>
#include <cstdint>

// Result of an interface step; the values are those the exported calls return.
enum class api_rc : int32_t {
  ok = 0,
  failed = -1,      // failed; the text is in g_err
  no_session = -2,  // mdump_start: no session slot is free
};

#define API_ERRORS(X)                                               \
  /* reading the configuration document */                          \
  X(INVALID_CONFIG, "invalid config json%s")                        \
  X(VALUE_TOO_LONG, "value too long: %s")                           \
  X(INVALID_VALUE, "invalid value: %s")                             \
  X(TOO_MANY_TABLES, "too many tables%s")                           \
  X(DUPLICATE_TABLE, "duplicate table: %s")                         \
  X(NO_MEMORY, "out of memory%s")                                   \
  /* what a call requires */                                        \
  X(USER_REQUIRED, "user required%s")                               \
  X(DATABASE_REQUIRED, "database required%s")                       \
  X(DUMP_FIELDS_REQUIRED, "user, database and out_path required%s") \
  X(OUT_OR_RESTORE, "choose out_path or restore_from%s")            \
  X(RESTORE_FIELDS_REQUIRED, "user and restore_from required%s")     \
  X(DATABASE_OR_USERS, "choose database or users%s")                \
  /* starting a dump */                                             \
  X(OUT_PATH_IN_USE, "out_path in use%s")                           \
  X(NO_FREE_SESSIONS, "no free sessions%s")                         \
  X(THREAD_CREATE_FAILED, "thread create failed%s")                 \
  /* listings */                                                    \
  X(UNEXPECTED_COLUMNS, "unexpected result of %s columns")          \
  /* replies about a session */                                     \
  X(BAD_SESSION, "bad session%s")                                   \
  X(NOT_FINISHED, "not finished%s")                                 \
  X(CANCELLED, "cancelled%s")

enum class api_error : uint8_t {
#define API_ERROR_NAME(name, format) name,
  API_ERRORS(API_ERROR_NAME)
#undef API_ERROR_NAME
};

// Writes the failure's text into out (room bytes, always terminated); detail fills the
// format's %s (null: empty). Returns out.
const char *api_error_text(api_error e, const char *detail, char *out, size_t room);
// api_error_text with the system's text for errnum as the cause: "<start>: <cause>".
const char *api_error_errno(api_error e, int errnum, char *out, size_t room);
