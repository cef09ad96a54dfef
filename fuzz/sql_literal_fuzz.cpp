// Fuzzes the rendering of one cell as an SQL literal through a writer with a small buffer,
// alone and as a row's cell with bytes after it that may be read, then reads the literal back: a
// quoted text must un-escape to the cell's bytes with no bare quote inside, a hex literal must
// decode to them, a number must be the bytes themselves, and a numeric cell that is not a number
// must be refused with nothing written.
//
// Input: type byte, two charset bytes, a byte whose bit 0 makes the cell NULL and whose other
// bits pick the writer's capacity, then the cell's bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dump/sql_literal.h"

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

// The rule for a bare number, written independently of the library's: the text splits at its
// first e or E into a mantissa (optional sign, digits with at most one point, one digit at
// least) and an exponent (optional sign, one digit at least).
static bool is_number(const uint8_t *p, size_t len) {
  std::string t(reinterpret_cast<const char *>(p), len);
  size_t e = t.find_first_of("eE");
  std::string mant = t.substr(0, e);
  auto unsigned_part = [](std::string x) {
    if (!x.empty() && (x[0] == '+' || x[0] == '-')) x.erase(0, 1);
    return x;
  };
  std::string m = unsigned_part(mant);
  if (m.find_first_not_of("0123456789.") != std::string::npos) return false;
  if (std::count(m.begin(), m.end(), '.') > 1 || m.find_first_of("0123456789") == std::string::npos)
    return false;
  if (e == std::string::npos) return true;
  std::string x = unsigned_part(t.substr(e + 1));
  return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos;
}

// Renders through a writer of the given capacity over a memory file and returns the bytes
// the file received; *rc is what render returned.
template <typename F>
std::string rendered(uint64_t capacity, int *rc, F render) {
  static int memfd = memfd_create("sql_literal_fuzz", MFD_CLOEXEC);
  static const std::string memfd_path = "/proc/self/fd/" + std::to_string(memfd);
  output_sink sink;
  output_options plain{};
  if (sink_open(&sink, memfd_path.c_str(), &plain, nullptr) != 0) __builtin_trap();
  dump_writer w = {};
  w.sink = &sink;
  w.bytes_written = &g_bytes_written;
  w.capacity = capacity;
  w.buf = static_cast<uint8_t *>(malloc(capacity));
  *rc = render(&w);
  if (dw_flush(&w) != 0) __builtin_trap();
  sink_abort(&sink);
  if (w.fill != 0) __builtin_trap();
  std::string out(static_cast<size_t>(sink_file_bytes(&sink)), '\0');
  if (pread(memfd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) __builtin_trap();
  free(w.buf);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  uint8_t type = data[0];
  uint16_t charset = static_cast<uint16_t>(data[1] | data[2] << 8);
  bool is_null = data[3] & 1;
  uint64_t capacity = 1 + (data[3] >> 1) * 37u;  // 1 to 4718 bytes
  const uint8_t *cell = data + 4;
  size_t len = size - 4;

  // A copy of exactly len bytes, so that any read past the cell is caught.
  uint8_t *copy = static_cast<uint8_t *>(malloc(len ? len : 1));
  memcpy(copy, cell, len);
  my_value v = {is_null ? nullptr : copy, is_null ? 0 : static_cast<uint64_t>(len)};
  int rc;
  std::string got =
      rendered(capacity, &rc, [&](dump_writer *w) { return dw_sql_value(w, &v, type, charset); });
  bool not_a_number = !is_null && len > 0 && my_type_is_numeric(type) && !is_number(cell, len);
  if (rc != (not_a_number ? DW_NOT_A_NUMBER : 0)) __builtin_trap();

  // The same cell as a row's only cell, followed by bytes that may be read past it (bytes that
  // would be escaped, or would end a number, were they taken in): the same result.
  uint8_t *padded = static_cast<uint8_t *>(malloc(len + 64));
  memcpy(padded, cell, len);
  for (size_t i = 0; i < 64; i++) padded[len + i] = "'\\\n\0x.9"[i % 7];
  my_value pv = {is_null ? nullptr : padded, v.len};
  uint8_t kind = dw_cell_kind(type, charset);
  int row_rc;
  int32_t bad = -1;
  std::string row = rendered(capacity, &row_rc, [&](dump_writer *w) {
    return dw_sql_row(w, &pv, &kind, 1, padded + len + 64, &bad);
  });
  if (row_rc != rc || row != got || bad != (not_a_number ? 0 : -1)) __builtin_trap();
  free(padded);

  const char *out = got.data();
  size_t out_len = got.size();
  if (not_a_number) {
    if (out_len != 0) __builtin_trap();
  } else if (is_null || (len == 0 && my_type_is_numeric(type))) {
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
  return 0;
}
