/*
 * Reads the version in place, without copying: the number is computed from the text that remains
 * after the prefix test.
 */
#include "client/server_version.h"

#include <cstring>

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

const char *server_version_text(const char *greeting_version) {
  const char prefix[] = "5.5.5-";
  const uint64_t n = sizeof prefix - 1;
  // The digit test keeps a genuine "5.5.5-log" whole.
  const bool prefixed = strncmp(greeting_version, prefix, n) == 0 && is_digit(greeting_version[n]);
  return prefixed ? greeting_version + n : greeting_version;
}

uint32_t server_version_number(const char *greeting_version) {
  const char *v = server_version_text(greeting_version);
  uint32_t part[3] = {0, 0, 0};
  for (int i = 0; i < 3 && is_digit(*v); i++) {
    for (; is_digit(*v); v++) {
      // Digits past the fourth are consumed but dropped, so the sum below cannot overflow.
      if (part[i] < 1000) part[i] = part[i] * 10 + static_cast<uint32_t>(*v - '0');
    }
    if (*v == '.') v++;
  }
  return part[0] * 10000 + part[1] * 100 + part[2];
}
