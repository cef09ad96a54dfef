// Text of character sets that utf8mb4 does not carry one to one.
#include "dump/charset_hex.h"

#include <strings.h>

#include <cstring>

namespace {

// The sets in which some valid one- or two-byte sequence, converted to utf8mb4 and back,
// gives other bytes (duplicate code points, or mappings that do not invert); the real-server
// test over every set the server offers keeps this list exact.
const char *const kHexSets[] = {"armscii8", "big5", "cp932", "eucjpms", "sjis", "tis620", "ujis"};
constexpr int32_t kHexSetCount = sizeof kHexSets / sizeof kHexSets[0];

}  // namespace

int32_t charset_needs_hex(const uint8_t *name, uint64_t len) {
  if (!name) return 0;
  for (int32_t i = 0; i < kHexSetCount; i++) {
    if (strlen(kHexSets[i]) == len &&
        strncasecmp(kHexSets[i], reinterpret_cast<const char *>(name), len) == 0)
      return i + 1;
  }
  return 0;
}

const char *charset_hex_name(int32_t id) {
  return id >= 1 && id <= kHexSetCount ? kHexSets[id - 1] : "binary";
}

int dw_text_as_hex(dump_writer *w, const my_value *v, int32_t id) {
  if (!v->data) return dw_put(w, "NULL", 4);
  if (dw_puts(w, "_") != 0 || dw_puts(w, charset_hex_name(id)) != 0 || dw_puts(w, " X'") != 0 ||
      dw_hex_digits(w, v->data, v->len) != 0)
    return -1;
  return dw_put(w, "'", 1);
}
