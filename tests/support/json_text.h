// JSON string text for the documents tests write and the replies they expect, escaped here,
// independently of the library's escaper: backslash and double quote get a backslash; line
// feed, carriage return and tab their short escapes; other bytes below 0x20 "\u00xx" in lower
// case; every other byte is copied.
#pragma once

#include <cstdio>
#include <string>

// The escaped body, without the quotes.
inline std::string json_body(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The escaped body between double quotes.
inline std::string json_quoted(const std::string &s) {
  return "\"" + json_body(s) + "\"";
}
