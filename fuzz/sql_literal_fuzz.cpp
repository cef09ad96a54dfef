// Fuzzes the rendering of one cell as an SQL literal through a writer with a small buffer,
// then reads the literal back: a quoted text must un-escape to the cell's bytes with no bare
// quote inside, a hex literal must decode to them, a number must be the bytes themselves.
//
// Input: type byte, two charset bytes, a byte whose bit 0 makes the cell NULL and whose other
// bits pick the writer's capacity, then the cell's bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/dump_writer.h"

namespace {

int64_t g_bytes_written;

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads a quoted text literal back into its bytes; false when it is not one.
bool unquote(const char *s, size_t n, char *out, size_t *out_len) {
  if (n < 2 || s[0] != '\'' || s[n - 1] != '\'') return false;
  size_t k = 0;
  for (size_t i = 1; i + 1 < n; ++i) {
    char ch = s[i];
    if (ch == '\'') return false;  // a bare quote would end the literal early
    if (ch != '\\') {
      out[k++] = ch;
      continue;
    }
    if (i + 2 >= n) return false;  // a backslash that would escape the closing quote
    switch (s[++i]) {
      case '0':
        out[k++] = 0;
        break;
      case 'n':
        out[k++] = '\n';
        break;
      case 'r':
        out[k++] = '\r';
        break;
      case 'Z':
        out[k++] = 0x1A;
        break;
      case '\'':
        out[k++] = '\'';
        break;
      case '\\':
        out[k++] = '\\';
        break;
      default:
        return false;
    }
  }
  *out_len = k;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  uint8_t type = data[0];
  uint16_t charset = static_cast<uint16_t>(data[1] | data[2] << 8);
  bool is_null = data[3] & 1;
  uint64_t capacity = 1 + (data[3] >> 1) * 37u;  // 1 to 4718 bytes
  const uint8_t *cell = data + 4;
  size_t len = size - 4;

  char *out = nullptr;
  size_t out_len = 0;
  FILE *f = open_memstream(&out, &out_len);
  dump_writer w = {};
  w.file = f;
  w.bytes_written = &g_bytes_written;
  w.capacity = capacity;
  w.buf = static_cast<uint8_t *>(malloc(capacity));
  // A copy of exactly len bytes, so that any read past the cell is caught.
  uint8_t *copy = static_cast<uint8_t *>(malloc(len ? len : 1));
  memcpy(copy, cell, len);
  my_value v = {is_null ? nullptr : copy, is_null ? 0 : static_cast<uint64_t>(len)};
  if (dw_sql_value(&w, &v, type, charset) != 0 || dw_flush(&w) != 0) __builtin_trap();
  fclose(f);
  if (w.fill != 0) __builtin_trap();

  if (is_null || (len == 0 && my_type_is_numeric(type))) {
    if (out_len != 4 || memcmp(out, "NULL", 4) != 0) __builtin_trap();
  } else if (my_type_is_numeric(type)) {
    if (out_len != len || memcmp(out, cell, len) != 0) __builtin_trap();
  } else if (my_type_is_binary(type, charset)) {
    if (len == 0) {
      if (out_len != 2 || memcmp(out, "''", 2) != 0) __builtin_trap();
    } else {
      if (out_len != 2 + 2 * len || memcmp(out, "0x", 2) != 0) __builtin_trap();
      for (size_t i = 0; i < len; ++i) {
        int hi = hex_digit(out[2 + 2 * i]), lo = hex_digit(out[3 + 2 * i]);
        if (hi < 0 || lo < 0 || (hi << 4 | lo) != cell[i]) __builtin_trap();
      }
    }
  } else {
    char *back = static_cast<char *>(malloc(out_len + 1));
    size_t back_len = 0;
    if (!unquote(out, out_len, back, &back_len) || back_len != len || memcmp(back, cell, len) != 0)
      __builtin_trap();
    free(back);
  }
  free(copy);
  free(w.buf);
  free(out);
  return 0;
}
