// The JSON string escaper shared by every reply, the library-wide reply texts and the reading
// of a document that every call starts with.
#include "api/json_reply.h"

#include <cstdio>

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
  int rc = text ? parse_config(text, config) : -1;
  if (rc == 0) return api_rc::ok;
  return api_fail(rc == -2 ? api_error::NO_MEMORY : api_error::INVALID_CONFIG);
}

// Stops while fewer than seven bytes of room remain, so the longest escape (six bytes) and the
// terminator always fit; the rest of src is dropped.
void json_escape(const char *src, char *dst, size_t room) {
  if (room == 0) return;
  size_t o = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p && o + 6 < room;
       p++) {
    unsigned char c = *p;
    switch (c) {
      case '\\':
        dst[o++] = '\\';
        dst[o++] = '\\';
        break;
      case '"':
        dst[o++] = '\\';
        dst[o++] = '"';
        break;
      case '\r':
        dst[o++] = '\\';
        dst[o++] = 'r';
        break;
      case '\t':
        dst[o++] = '\\';
        dst[o++] = 't';
        break;
      case '\n':
        dst[o++] = '\\';
        dst[o++] = 'n';
        break;
      default:
        if (c < 32) {
          snprintf(dst + o, 7, "\\u%04x", c);
          o += 6;
        } else {
          dst[o++] = static_cast<char>(c);
        }
    }
  }
  dst[o] = '\0';
}
