// The decoders of the server's packets: each takes one payload's bytes and fills a record, so
// that tests and fuzzers feed them bytes; the connection's reading calls them on the packet it
// holds. Every bound test compares a length with the bytes remaining, so no field is read past
// the payload whatever lengths the server claims, and an 8-byte length near 2^64 is refused
// rather than wrapped around.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/errors.h"
#include "client/mysql_client.h"

// A length-encoded integer at p (avail bytes): its value and, in *width, the bytes it takes;
// 0xFB is NULL (*is_null). Never reads past avail: a prefix that announces more bytes than
// there are reports its width with value 0, so the caller's own bound test refuses the field.
uint64_t lenenc_get(const uint8_t *p, uint64_t avail, uint64_t *width, int *is_null);

// Copies the text at buf[pos..len) up to its first zero byte (or the end), cut to cap - 1
// bytes and terminated; returns the full length of the text (before the cut).
uint64_t decode_text(const uint8_t *buf, uint64_t pos, uint64_t len, char *dst, uint64_t cap);

// What the greeting (protocol 10) tells: the server's version text, the salt of the password
// proof, its capabilities and the authentication plug-in it starts with.
struct my_greeting {
  char version[sizeof my_conn::server_version];
  uint8_t salt[20];
  char plugin[64];  // mysql_native_password when the greeting names none
  uint32_t caps;
};

// Decodes a greeting that is not an ERR packet (the caller tells those apart first). 0, or -1
// with *why EMPTY_HANDSHAKE, BAD_PROTOCOL or SHORT_HANDSHAKE.
int decode_greeting(const uint8_t *b, uint64_t len, my_greeting *g, client_error *why);

// An ERR payload: 0xFF, the error number, an optional "#" and SQLSTATE, the message (cut to
// cap - 1 bytes, terminated). 0, or -1 when it is too short to hold a number.
int decode_err(const uint8_t *b, uint64_t len, int32_t *code, char *msg, size_t cap);

// The status flags of an OK packet (after the marker, affected rows and last insert id, both
// length-encoded, then 2 bytes); 0 for a packet too short to hold them.
uint16_t decode_ok_status(const uint8_t *b, uint64_t len);
// An EOF packet: the marker 0xFE in a payload of at most 8 bytes; its status flags (after 2
// bytes of warnings), 0 when it is too short to hold them.
bool is_eof_packet(const uint8_t *b, uint64_t len);
uint16_t decode_eof_status(const uint8_t *b, uint64_t len);

// Most columns a result set may have: more than any table holds.
inline constexpr uint64_t MY_MAX_COLUMNS = 4096;

// The column count that heads a result set: 1 to max. 0, or -1 (BAD_COLUMN_COUNT).
int decode_column_count(const uint8_t *b, uint64_t len, uint64_t max, uint64_t *count);

// A column definition: six length-encoded strings of which only the name is kept (cut to fit),
// the fixed-fields length, then charset, display length, type, flags, decimals. 0, or -1 with
// *why BAD_COLUMN_DEF or BAD_COLUMN_DEF_TAIL.
int decode_column(const uint8_t *b, uint64_t len, my_column *col, client_error *why);

// A text row of exactly count cells, each pointing into b (NULL: data null, len 0); one missing
// or bytes after the last is no row. 0, or -1 (ROW_OVERRUN).
int decode_row(const uint8_t *b, uint64_t len, int32_t count, my_value *row);
