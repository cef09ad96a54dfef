// The library-wide reply texts and the reading of a document that every call starts with.
#include "api/json_reply.h"

#include <cstdio>
#include <cstring>

char g_err[ERR_SIZE];
char g_sync_buf[SYNC_BUF_SIZE];

api_rc api_fail(api_error e, const char *detail) {
  api_error_text(e, detail, g_err, sizeof g_err);
  return api_rc::failed;
}

api_rc api_fail_text(const char *text) {
  snprintf(g_err, sizeof g_err, "%s", text);
  return api_rc::failed;
}

api_rc read_config(const char *text, lib_config *config) {
  // A null text skips parse_config and leaves config untouched, without the reset to defaults.
  int rc = text ? parse_config(text, config) : -1;
  if (rc == 0) return api_rc::ok;
  return api_fail(rc == -2 ? api_error::NO_MEMORY : api_error::INVALID_CONFIG);
}

char *failure_reply(const char *text, char *out, size_t cap) {
  static const char kStart[] = "{\"ok\":false,\"error\":\"";
  size_t n = snprintf(out, cap, "%s", kStart);
  if (n + 3 >= cap) return out;
  // Two bytes are held back for the closing quote and brace: with cap 64 and the 21-byte start,
  // the escaper gets 41, writes at most 40 plus a terminator, and the ending still fits.
  json_escape(text, out + n, cap - n - 2);
  n += strlen(out + n);
  snprintf(out + n, cap - n, "\"}");
  return out;
}
