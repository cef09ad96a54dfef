/*
 * Builds the whole line, measures it, and gives up the lowest-ranked field until the rest fits, so
 * the separators of dropped fields are counted out too.
 */
#include "tools/cli_line_fit.h"

#include "tools/cli_terminal.h"

namespace {

// A name is cut no shorter than this, with the "..." after it.
const size_t SHORTEST_NAME = 4;

std::string join(const std::vector<line_field> &fields, const std::vector<bool> &kept) {
  std::string line;
  for (size_t i = 0; i < fields.size(); i++) {
    if (!kept[i]) continue;
    if (!line.empty()) line += fields[i].attached ? " " : "  ";
    line += fields[i].text;
  }
  return line;
}

}  // namespace

size_t columns_of(const std::string &s) {
  size_t n = 0;
  // UTF-8 continuation bytes (10xxxxxx) add nothing: "é", bytes C3 A9, counts as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string fit_fields(const std::vector<line_field> &fields, size_t columns) {
  std::vector<bool> kept(fields.size(), true);
  for (;;) {
    std::string line = join(fields, kept);
    size_t width = columns_of(line);
    if (width <= columns) return line;
    size_t lowest = fields.size();
    for (size_t i = 0; i < fields.size(); i++)
      if (kept[i] && (lowest == fields.size() || fields[i].rank < fields[lowest].rank)) lowest = i;
    if (lowest == fields.size()) return "";
    const line_field &f = fields[lowest];
    size_t own = columns_of(f.text), others = width - own;
    // With columns 20, others 12 and a 15-column name, 12 + 4 + 3 = 19 fits, so the name keeps 20
    // - 12 - 3 = 5 columns before its "...".
    if (f.shortens && others + SHORTEST_NAME + 3 <= columns) {
      std::vector<line_field> cut = fields;
      cut[lowest].text = cut_to_columns(f.text, columns - others - 3) + "...";
      return join(cut, kept);
    }
    kept[lowest] = false;
  }
}
