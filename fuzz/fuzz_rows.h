// The check of a decoded row that the fuzz targets share: every cell lies inside the payload
// b[0..len), after the cell before it, and a row is exactly count cells: the last one ends
// where the payload ends (a NULL cell is its one 0xFB byte). A short row or one with bytes
// left over is a failure, never a row.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"

inline void fuzz_check_row(const uint8_t *b, uint64_t len, const my_value *row, int32_t count) {
  const uint8_t *lo = b, *hi = b + len;
  const my_value &last = row[count - 1];
  if (last.data != nullptr ? last.data + last.len != hi : len == 0 || hi[-1] != 0xFB)
    __builtin_trap();
  for (int32_t i = 0; i < count; ++i) {
    if (row[i].data == nullptr) {
      if (row[i].len != 0) __builtin_trap();
      continue;
    }
    if (row[i].data < lo || row[i].data > hi ||
        row[i].len > static_cast<uint64_t>(hi - row[i].data))
      __builtin_trap();
    lo = row[i].data + row[i].len;
    volatile uint8_t sum = 0;  // touch every byte so the sanitizer sees any stray one
    for (uint64_t k = 0; k < row[i].len; ++k) sum = static_cast<uint8_t>(sum + row[i].data[k]);
  }
}
