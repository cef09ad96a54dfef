// Fuzzes the JSON string escaper with every room size: the output must stay inside the room,
// be terminated, hold no raw control byte, quote or lone backslash, and decode to a prefix of
// the input (the whole input when the room is large enough).
//
// Input: two bytes of room (0 means the room of the worst case), then the text; a zero byte
// in the text ends it, as in C.
#include <cstdlib>
#include <cstring>

#include "api/json_reply.h"

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t n = size - 2;
  char *src = static_cast<char *>(malloc(n + 1));
  memcpy(src, data + 2, n);
  src[n] = 0;
  size_t text_len = strlen(src);
  size_t room = static_cast<size_t>(data[0] | data[1] << 8);
  if (room == 0) room = 6 * text_len + 7;
  char *dst = static_cast<char *>(malloc(room));
  json_escape(src, dst, room);
  size_t out_len = strnlen(dst, room);
  if (out_len == room) __builtin_trap();

  // Decode and compare with the input.
  size_t k = 0;
  for (size_t i = 0; i < out_len; ++i) {
    unsigned char ch = static_cast<unsigned char>(dst[i]);
    if (ch < 0x20 || ch == '"') __builtin_trap();
    int decoded = ch;
    if (ch == '\\') {
      if (i + 1 >= out_len) __builtin_trap();
      char e = dst[++i];
      if (e == '\\' || e == '"')
        decoded = e;
      else if (e == 'n')
        decoded = '\n';
      else if (e == 'r')
        decoded = '\r';
      else if (e == 't')
        decoded = '\t';
      else if (e == 'u' && i + 4 < out_len && dst[i + 1] == '0' && dst[i + 2] == '0') {
        int hi = hex_value(dst[i + 3]), lo = hex_value(dst[i + 4]);
        if (hi < 0 || lo < 0) __builtin_trap();
        decoded = hi << 4 | lo;
        i += 4;
      } else {
        __builtin_trap();
      }
    }
    if (k >= text_len || static_cast<unsigned char>(src[k]) != decoded) __builtin_trap();
    ++k;
  }
  if (room >= 6 * text_len + 7 && k != text_len) __builtin_trap();
  free(dst);
  free(src);
  return 0;
}
