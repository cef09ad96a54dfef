// A status line made of fields, fitted to the terminal's width: whole fields are dropped,
// the least important first, so that no number or unit is ever cut in two; a name may be
// shortened instead.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct line_field {
  std::string text;       // terminal_safe already
  int rank = 0;           // the field with the lowest rank goes first
  bool attached = false;  // follows the field before it after one space, not two
  bool shortens = false;  // a name: cut, with "...", before it is dropped
};

// The fields that fit in columns, in their order; empty when not even the one of the
// highest rank fits.
std::string fit_fields(const std::vector<line_field> &fields, size_t columns);

// The columns that s (terminal_safe) takes: one for each character.
size_t columns_of(const std::string &s);
