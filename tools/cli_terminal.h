// Names and texts that came from the server, made safe to print: the terminal belongs to the
// person running the tool, and a name with control bytes in it must not retitle, clear or
// otherwise drive it.
#pragma once

#include <string>

// s with every control byte (C0, DEL and the C1 controls U+0080..U+009F) and every byte that
// is not part of valid UTF-8 written as \xHH, and a backslash as \\, so the shown text can be
// read back to the bytes. Printable UTF-8 passes unchanged.
std::string terminal_safe(const std::string &s);

// The first columns characters of s (s already terminal_safe), never cutting a UTF-8
// sequence or an escape in two.
std::string cut_to_columns(const std::string &s, size_t columns);
