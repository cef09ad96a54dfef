// Character sets whose text does not survive the trip through utf8mb4 and back, and the
// hexadecimal literals their values are written as instead.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/sql_literal.h"

// For a character set name (information_schema's CHARACTER_SET_NAME; not terminated): an id
// above 0 when two of the set's characters map to one utf8mb4 character (or a character maps
// to one that converts back to other bytes), so that its text must be read and written as
// bytes; 0 for every other set and for a NULL name.
int32_t charset_needs_hex(const uint8_t *name, uint64_t len);

// The set's name for an id of charset_needs_hex.
const char *charset_hex_name(int32_t id);

// Writes a cell read as bytes (CAST AS BINARY) as the set's text: NULL, or the introducer and
// a hexadecimal literal, as in _cp932 X'8790'. 0, or -1 when the file refused a write.
int dw_text_as_hex(dump_writer *w, const my_value *v, int32_t id);
