// The one JSON string escaper: the library's replies and the tool's configuration documents.
// Header-only, so that the tool, which links to the library through its public interface
// alone, escapes with the same code.
#pragma once

#include <cstddef>
#include <cstdio>

// Writes the JSON-escaped form of src into dst (room bytes), always terminated: \\, \", \r,
// \t, \n, other control bytes as \u00XX, everything else as it is. At most six bytes a byte
// of src, plus the terminator.
// Stops while fewer than seven bytes of room remain, so the longest escape (six bytes) and the
// terminator always fit; the rest of src is dropped.
inline void json_escape(const char *src, char *dst, size_t room) {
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
