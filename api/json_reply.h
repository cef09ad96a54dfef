// JSON replies: the library-wide last error and the synchronous reply buffer.
#pragma once

#include <cstddef>

#include "api/config.h"
#include "api/errors.h"
#include "api/json_escape.h"
#include "client/mysql_client.h"

inline constexpr size_t ERR_SIZE = 512;
inline constexpr size_t SYNC_BUF_SIZE = 262144;

extern char g_err[ERR_SIZE];
extern char g_sync_buf[SYNC_BUF_SIZE];

// Writes the reply of a failed call, {"ok":false,"error":"<text>"} with the text escaped,
// into out (cap bytes; a text too long for it is cut). Returns out.
char *failure_reply(const char *text, char *out, size_t cap);

// Records a failure of a connecting call or of mdump_start: its text into g_err (cut to fit).
// Returns api_rc::failed.
api_rc api_fail(api_error e, const char *detail = nullptr);
api_rc api_fail_text(const char *text);

// Reads the document into config: ok, or failed with g_err set for a null or invalid document
// ("invalid config json") or memory that ran out.
api_rc read_config(const char *text, lib_config *config);

// Reads the document and logs in without a database. ok, or failed with g_err set and nothing
// open. Checks in order: null or invalid document ("invalid config json"), a value refused for
// its length (config->refused), an empty user ("user required"), then the login itself
// (bounded by connect_timeout, with server_public_key when one is given).
api_rc sync_connect(const char *text, my_conn *conn, lib_config *config);
