// Column-type predicates that decide how a cell is written as an SQL literal: bare number,
// hexadecimal binary string, or quoted text.
#include "client/wire.h"

int32_t my_type_is_numeric(uint8_t type) {
  switch (type) {
    case 0:    // DECIMAL
    case 1:    // TINY
    case 2:    // SHORT
    case 3:    // LONG
    case 4:    // FLOAT
    case 5:    // DOUBLE
    case 8:    // LONGLONG
    case 9:    // INT24
    case 13:   // YEAR
    case 246:  // NEWDECIMAL
      return 1;
    default:
      return 0;
  }
}

// Only the string and blob types (and BIT) of the binary character set 63 hold raw bytes.
int32_t my_type_is_binary(uint8_t type, uint16_t charset) {
  if (charset != 63) return 0;
  switch (type) {
    case 15:   // VARCHAR
    case 16:   // BIT
    case 249:  // TINY_BLOB
    case 250:  // MEDIUM_BLOB
    case 251:  // LONG_BLOB
    case 252:  // BLOB
    case 253:  // VAR_STRING
    case 254:  // STRING
      return 1;
    default:
      return 0;
  }
}
