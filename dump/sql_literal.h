// Row cells as SQL literals, rendered straight into a dump writer's buffer.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_writer.h"

// Appends one cell as an SQL literal: NULL for a null cell; numeric types bare (an empty value
// as NULL); binary strings as 0x and upper-case hex (empty as ''); everything else quoted with
// 0x00, LF, CR, 0x1A, ' and \ escaped. Rendered straight into buf, flushing as it fills, so a
// value of any size works and nothing is allocated. 0, -1 when the file refused a write, or
// DW_NOT_A_NUMBER (nothing written) for a numeric cell whose bytes are not a number
// (dw_is_number).
inline constexpr int DW_NOT_A_NUMBER = -2;
int dw_sql_value(dump_writer *w, const my_value *v, uint8_t type, uint16_t charset);

// How a column's cells are written, decided once from its type and character set: bare
// numbers, hexadecimal binary strings, or quoted text (as dw_sql_value tells them apart).
enum dw_cell : uint8_t { DW_CELL_TEXT, DW_CELL_NUMBER, DW_CELL_BINARY };
uint8_t dw_cell_kind(uint8_t type, uint16_t charset);

// Appends count cells separated by commas, cell c written as dw_sql_value writes a cell of
// kind kinds[c]: the same bytes as one call per cell with a "," between them. readable_end,
// when not null, says that every byte from a cell's data up to it may be read (the packet
// buffer that a read row's cells point into), which lets short cells be read in whole blocks.
// 0, -1 when the file refused a write, or DW_NOT_A_NUMBER with the column in *bad_column: the
// cells before it and the comma before it are written, nothing of it.
int dw_sql_row(dump_writer *w, const my_value *row, const uint8_t *kinds, int32_t count,
               const uint8_t *readable_end, int32_t *bad_column);

// Appends the bytes as upper-case hexadecimal digit pairs, rendered as dw_sql_value renders.
int dw_hex_digits(dump_writer *w, const uint8_t *data, uint64_t len);

// 1 when the bytes are a number: an optional sign, digits with at most one point, and an
// optional exponent (e or E, an optional sign, digits); nothing else. Empty is not a number.
bool dw_is_number(const uint8_t *p, uint64_t len);

// Tests only: 1 makes text literals use the path for processors without AVX2, 0 restores the
// choice by processor. Set it before any dump runs; it is not synchronised.
void dw_literal_plain_only(int on);
