// Growable byte texts for building statements whose length depends on the data: quoted
// identifiers, hexadecimal literals and column lists.
#pragma once

#include <cstdint>

// A malloc'ed, NUL-terminated byte text. A failed allocation sets `failed` and makes every
// later append a no-op, so a caller checks once at the end. Zero-initialised is empty.
struct sql_text {
  char *p;         // the bytes, NUL-terminated once anything was appended; null when empty
  uint64_t len;    // bytes before the terminator
  uint64_t cap;    // bytes allocated at p
  int32_t failed;  // 1 once an allocation failed
};

void st_put(sql_text *t, const void *data, uint64_t n);
void st_puts(sql_text *t, const char *text);
// Appends len bytes of a name between backticks, each backtick of it doubled: the one
// quoter of identifiers.
void st_ident(sql_text *t, const void *name, uint64_t len);
inline void st_ident(sql_text *t, const char *name) {
  st_ident(t, name, __builtin_strlen(name));
}
// Appends the name as a hexadecimal string literal, X'..', which no sql_mode reinterprets.
void st_hex(sql_text *t, const char *name);
// The text, or "" when nothing was appended.
const char *st_str(const sql_text *t);
void st_free(sql_text *t);

// Writes the name's bytes as upper-case hexadecimal digit pairs into out, which holds
// 2 * strlen(name) + 1 bytes, and terminates it; returns the terminator's position.
char *hex_digits_into(const char *name, char *out);
