// A name shared between one writer at a time and a reader that never blocks it: the text is
// kept in whole 64-bit words under a sequence counter (odd while the words are rewritten).
// The words and the counter are plain fields of the caller's record, so it can still be
// cleared and copied as bytes while no thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest name the words may hold, terminator included.
inline constexpr size_t SHARED_NAME_MAX = 512;

// Replaces the name held in words (size bytes: a multiple of 8 up to SHARED_NAME_MAX, 8-byte
// aligned) with name, cut to size - 1 bytes (null: empty). Lock-free; a concurrent shared_name_read
// sees the old or the new name whole.
void shared_name_write(char *words, size_t size, uint32_t *seq, const char *name);

// Copies a consistent name into out (size bytes, terminated), retrying while a write overlaps.
void shared_name_read(const char *words, size_t size, const uint32_t *seq, char *out);
