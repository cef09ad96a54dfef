#include "tools/cli_terminal.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when it is not one.
size_t utf8_length(const std::string &s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
  unsigned char c1 = byte(i + 1);
  // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
  if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
      (c == 0xf4 && c1 >= 0x90))
    return 0;
  return n;
}

}  // namespace

std::string terminal_safe(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : utf8_length(s, i);
    bool c1_control = n == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || n == 0 || c1_control) {
      // An escape per byte: an invalid or control sequence is shown byte by byte.
      size_t bytes = n == 0 ? 1 : n;
      for (size_t k = 0; k < bytes; k++) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(s[i + k]));
        out += esc;
      }
      i += bytes;
      continue;
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

std::string cut_to_columns(const std::string &s, size_t columns) {
  size_t i = 0, shown = 0;
  while (i < s.size() && shown < columns) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c == '\\' ? (s.compare(i, 2, "\\x") == 0 ? 4 : 2) : c < 0x80 ? 1 : utf8_length(s, i);
    if (n == 0) n = 1;
    // An escape is several columns wide; it is shown whole or not at all.
    size_t width = c == '\\' ? n : 1;
    if (shown + width > columns) break;
    i += n;
    shown += width;
  }
  return s.substr(0, i);
}
