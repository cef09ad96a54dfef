// Fuzzes the packet decoders on bytes alone, with no connection: the first byte picks the
// decoder (greeting, ERR, OK status, EOF, column count, column definition, or a row of 1 to
// 32 cells), the rest is one payload, copied into a block of exactly its size. Whatever the
// bytes, a decoder reads only inside the payload; a decoded row's cells lie in it one after
// the other and end where it ends (fuzz_rows.h); texts are terminated within their fields.
#include <cstdlib>
#include <cstring>

#include "client/decode.h"
#include "fuzz/fuzz_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t pick = data[0];
  uint64_t len = size - 1;
  uint8_t *b = static_cast<uint8_t *>(malloc(len ? len : 1));
  if (len) memcpy(b, data + 1, len);
  client_error why;
  switch (pick % 7) {
    case 0: {
      my_greeting g;
      if (decode_greeting(b, len, &g, &why) == 0 &&
          (memchr(g.version, 0, sizeof g.version) == nullptr ||
           memchr(g.plugin, 0, sizeof g.plugin) == nullptr))
        __builtin_trap();
      break;
    }
    case 1: {
      int32_t code;
      char msg[64];
      if (decode_err(b, len, &code, msg, sizeof msg) == 0 && memchr(msg, 0, sizeof msg) == nullptr)
        __builtin_trap();
      break;
    }
    case 2:
      (void)decode_ok_status(b, len);
      break;
    case 3:
      if (is_eof_packet(b, len)) (void)decode_eof_status(b, len);
      break;
    case 4: {
      uint64_t count = 0;
      if (decode_column_count(b, len, MY_MAX_COLUMNS, &count) == 0 &&
          (count == 0 || count > MY_MAX_COLUMNS))
        __builtin_trap();
      break;
    }
    case 5: {
      my_column col{};
      if (decode_column(b, len, &col, &why) == 0 && memchr(col.name, 0, sizeof col.name) == nullptr)
        __builtin_trap();
      break;
    }
    default: {
      int32_t count = 1 + (pick >> 3) % 32;
      my_value row[32];
      if (decode_row(b, len, count, row) == 0) fuzz_check_row(b, len, row, count);
    }
  }
  free(b);
  return 0;
}
