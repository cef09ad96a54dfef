// Growable statement texts, identifier quoting and hexadecimal literals.
#include "sql/sql_text.h"

#include <cstdlib>
#include <cstring>

namespace {

// Grows the text so that n more bytes and a terminator fit; 0, or -1 after a failed
// allocation (the text is then marked failed and keeps what it held).
int st_reserve(sql_text *t, uint64_t n) {
  if (t->failed) return -1;
  uint64_t need = t->len + n + 1;
  if (need <= t->cap) return 0;
  uint64_t cap = t->cap ? t->cap : 256;
  while (cap < need) cap *= 2;
  char *p = static_cast<char *>(realloc(t->p, cap));
  if (!p) {
    t->failed = 1;
    return -1;
  }
  t->p = p;
  t->cap = cap;
  return 0;
}

}  // namespace

void st_put(sql_text *t, const void *data, uint64_t n) {
  if (st_reserve(t, n) != 0) return;
  if (n) memcpy(t->p + t->len, data, n);
  t->len += n;
  t->p[t->len] = 0;
}

void st_puts(sql_text *t, const char *text) {
  st_put(t, text, strlen(text));
}

// Reserves the worst case (every byte a backtick) once, then copies.
void st_ident(sql_text *t, const void *name, uint64_t len) {
  if (st_reserve(t, 2 * len + 2) != 0) return;
  const char *c = static_cast<const char *>(name);
  char *o = t->p + t->len;
  *o++ = '`';
  for (uint64_t i = 0; i < len; i++) {
    *o++ = c[i];
    if (c[i] == '`') *o++ = '`';
  }
  *o++ = '`';
  t->len = static_cast<uint64_t>(o - t->p);
  t->p[t->len] = 0;
}

char *hex_digits_into(const char *name, char *out) {
  static const char hx[] = "0123456789ABCDEF";
  for (const unsigned char *c = reinterpret_cast<const unsigned char *>(name); *c; c++) {
    *out++ = hx[*c >> 4];
    *out++ = hx[*c & 15];
  }
  *out = 0;
  return out;
}

void st_hex(sql_text *t, const char *name) {
  uint64_t n = strlen(name);
  if (st_reserve(t, 3 + 2 * n) != 0) return;
  char *o = t->p + t->len;
  *o++ = 'X';
  *o++ = '\'';
  o = hex_digits_into(name, o);
  *o++ = '\'';
  t->len = static_cast<uint64_t>(o - t->p);
  t->p[t->len] = 0;
}

const char *st_str(const sql_text *t) {
  return t->p ? t->p : "";
}

void st_free(sql_text *t) {
  free(t->p);
  *t = sql_text{};
}
