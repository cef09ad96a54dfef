// Matching of names against the caller's LIKE-style patterns.
#include "dump/name_pattern.h"

#include <cstring>

namespace {

// Bytes of the UTF-8 character that starts at p (at least 1, never past end).
uint64_t char_bytes(const uint8_t *p, const uint8_t *end) {
  uint64_t n = 1;
  if (*p >= 0xC0)
    while (p + n < end && (p[n] & 0xC0) == 0x80 && n < 4) n++;
  return n;
}

}  // namespace

bool name_has_wildcard(const char *pattern) {
  for (const char *p = pattern; *p; p++) {
    if (*p == '\\') {
      if (!p[1]) break;
      p++;
    } else if (*p == '%' || *p == '_') {
      return true;
    }
  }
  return false;
}

bool name_literal(const char *pattern, char *out, size_t cap) {
  out[0] = 0;
  if (name_has_wildcard(pattern)) return false;
  size_t o = 0;
  for (const char *p = pattern; *p; p++) {
    if (*p == '\\' && p[1]) p++;
    if (o + 1 >= cap) {
      out[0] = 0;
      return false;
    }
    out[o++] = *p;
  }
  out[o] = 0;
  return true;
}

// The usual walk with one point to come back to: the last '%' seen and where in the name its
// run would end next. A later '%' replaces it, since whatever it could take the earlier one
// could too, so the walk never goes back further and takes time in proportion to the lengths'
// product at worst.
bool name_like(const char *pattern, const uint8_t *name, uint64_t len) {
  const uint8_t *pat = reinterpret_cast<const uint8_t *>(pattern);
  const uint8_t *pend = pat + strlen(pattern);
  const uint8_t *n = name, *nend = name + len;
  const uint8_t *star = nullptr, *star_name = nullptr;
  while (n < nend) {
    if (pat < pend && *pat == '%') {
      star = ++pat;
      star_name = n;
      continue;
    }
    if (pat < pend && *pat == '_') {
      pat++;
      n += char_bytes(n, nend);
      continue;
    }
    if (pat < pend) {
      const uint8_t *lit = pat;
      if (*lit == '\\' && lit + 1 < pend) lit++;
      if (*lit == *n) {
        pat = lit + 1;
        n++;
        continue;
      }
    }
    if (!star) return false;
    star_name += char_bytes(star_name, nend);
    n = star_name;
    pat = star;
  }
  while (pat < pend && *pat == '%') pat++;
  return pat == pend;
}

bool name_selects(const char *pattern, const uint8_t *name, uint64_t len, bool exact_exists) {
  bool exact = strlen(pattern) == len && memcmp(pattern, name, len) == 0;
  if (exact_exists && !strchr(pattern, '\\')) return exact;
  return name_like(pattern, name, len);
}
