// The server's packets decoded from their bytes: greeting, ERR, OK and EOF status, column
// count, column definitions and text rows.
#include "client/decode.h"

#include <cstdio>
#include <cstring>

namespace {

// Both are tested on the 32-bit word that decode_greeting joins from two halves;
// CLIENT_PLUGIN_AUTH lies in the upper half, so it stays clear when a greeting stops after the
// lower one.
constexpr uint32_t CLIENT_SECURE_CONNECTION = 0x00008000;
constexpr uint32_t CLIENT_PLUGIN_AUTH = 0x00080000;
constexpr int kDefStrings = 6;
constexpr int kNameString = 4;  // catalog, schema, table, org_table, name, org_name
constexpr uint64_t kFixedFields = 10;

}  // namespace

// Never reads past avail; a prefix that announces more bytes than there are reports its
// width with value 0, so the caller's own bound test rejects the field.
uint64_t lenenc_get(const uint8_t *p, uint64_t avail, uint64_t *width, int *is_null) {
  *is_null = 0;
  if (avail == 0) {
    *width = 0;
    return 0;
  }
  uint8_t b = p[0];
  if (b <= 250) {
    *width = 1;
    return b;
  }
  if (b == 0xFB) {
    *width = 1;
    *is_null = 1;
    return 0;
  }
  // Widths count the prefix byte itself: 0xFC has 2 value bytes after it, 0xFD has 3, and what is
  // left has 8.
  uint64_t w = b == 0xFC ? 3 : b == 0xFD ? 4 : 9;
  *width = w;
  if (avail < w) return 0;
  uint64_t v = 0;
  // Little-endian, so the walk runs from the last byte down to p[1]: FC 2C 01 gives 1, then 1 << 8
  // | 0x2C = 300.
  for (uint64_t i = w - 1; i >= 1; --i) v = v << 8 | p[i];
  return v;
}

uint64_t decode_text(const uint8_t *buf, uint64_t pos, uint64_t len, char *dst, uint64_t cap) {
  const uint8_t *p = buf + pos;
  // Needs pos <= len and cap >= 1; otherwise len - pos or cap - 1 would wrap to a huge count.
  const void *z = memchr(p, 0, len - pos);
  uint64_t n = z ? static_cast<uint64_t>(static_cast<const uint8_t *>(z) - p) : len - pos;
  uint64_t c = n < cap - 1 ? n : cap - 1;
  memcpy(dst, p, c);
  dst[c] = 0;
  return n;
}

int decode_greeting(const uint8_t *b, uint64_t len, my_greeting *g, client_error *why) {
  memset(g, 0, sizeof *g);
  snprintf(g->plugin, sizeof g->plugin, "%s", "mysql_native_password");
  if (len == 0) {
    *why = client_error::EMPTY_HANDSHAKE;
    return -1;
  }
  if (b[0] != 10) {
    *why = client_error::BAD_PROTOCOL;
    return -1;
  }
  uint64_t vlen = decode_text(b, 1, len, g->version, sizeof g->version);
  uint64_t pos = 1 + vlen;
  if (pos < len) ++pos;  // the version's zero byte; a version without one ends the payload
  // The 15 bytes are 4 skipped, 8 of salt, 1 filler and 2 of lower capabilities; with them checked
  // here, the reads below need no test of their own.
  if (len - pos < 15) {
    *why = client_error::SHORT_HANDSHAKE;
    return -1;
  }
  pos += 4;
  memcpy(g->salt, b + pos, 8);
  pos += 9;
  uint32_t caps = b[pos] | b[pos + 1] << 8;
  pos += 2;
  if (len - pos >= 16) {
    caps |= static_cast<uint32_t>(b[pos + 3] | b[pos + 4] << 8) << 16;
    uint8_t auth_len = b[pos + 5];
    pos += 16;
    if (caps & CLIENT_SECURE_CONNECTION) {
      // auth_len counts the whole salt and its closing zero, so 21 leaves 21 - 9 = 12 bytes after
      // the first 8. The cap at 12 keeps the copy inside the 20-byte salt.
      uint64_t part2 = auth_len <= 8 ? 12 : auth_len - 9u;
      if (part2 > 12) part2 = 12;
      if (len - pos >= part2) {
        memcpy(g->salt + 8, b + pos, part2);
        pos += part2 + 1;
      }
    }
    // Stepping over the salt's zero can leave pos at len + 1, so pos < len must hold before
    // decode_text subtracts.
    if ((caps & CLIENT_PLUGIN_AUTH) && pos < len)
      decode_text(b, pos, len, g->plugin, sizeof g->plugin);
  }
  g->caps = caps;
  return 0;
}

int decode_err(const uint8_t *b, uint64_t len, int32_t *code, char *msg, size_t cap) {
  if (len <= 2) return -1;
  *code = b[1] | b[2] << 8;
  const uint8_t *text = b + 3;
  uint64_t n = len - 3;
  // The marker and SQLSTATE take 6 bytes and are dropped only if message text follows them.
  if (n > 6 && text[0] == '#') {
    text += 6;
    n -= 6;
  }
  if (n > cap - 1) n = cap - 1;
  memcpy(msg, text, n);
  msg[n] = 0;
  return 0;
}

uint16_t decode_ok_status(const uint8_t *b, uint64_t len) {
  uint64_t pos = 1, w;
  int null_mark;
  for (int i = 0; i < 2; ++i) {
    if (pos >= len) return 0;
    lenenc_get(b + pos, len - pos, &w, &null_mark);
    // A truncated integer still reports its full width, so this test stops pos from passing len
    // and keeps the subtraction below from wrapping.
    if (w == 0 || w > len - pos) return 0;
    pos += w;
  }
  if (len - pos < 2) return 0;
  return static_cast<uint16_t>(b[pos] | b[pos + 1] << 8);
}

bool is_eof_packet(const uint8_t *b, uint64_t len) {
  // 0xFE also starts a 9-byte length-encoded integer, so the length limit tells an EOF from a row
  // whose first cell has such a length.
  return len > 0 && len <= 8 && b[0] == 0xFE;
}

uint16_t decode_eof_status(const uint8_t *b, uint64_t len) {
  if (len < 5) return 0;
  return static_cast<uint16_t>(b[3] | b[4] << 8);
}

int decode_column_count(const uint8_t *b, uint64_t len, uint64_t max, uint64_t *count) {
  uint64_t w;
  int null_mark;
  uint64_t n = b ? lenenc_get(b, len, &w, &null_mark) : 0;
  // The null test comes first because w and null_mark are unset when b is null.
  if (b == nullptr || null_mark || w > len || n == 0 || n > max) return -1;
  *count = n;
  return 0;
}

int decode_column(const uint8_t *b, uint64_t len, my_column *col, client_error *why) {
  uint64_t pos = 0, w;
  int null_mark;
  for (int i = 0; i < kDefStrings; ++i) {
    uint64_t n = lenenc_get(b + pos, len - pos, &w, &null_mark);
    if (null_mark) n = 0;
    // Testing w first keeps len - pos - w from wrapping, and n is compared with what remains
    // instead of being added to pos, where a huge n could overflow.
    if (w > len - pos || n > len - pos - w) {
      *why = client_error::BAD_COLUMN_DEF;
      return -1;
    }
    if (i == kNameString) {
      uint64_t c = n < sizeof col->name - 1 ? n : sizeof col->name - 1;
      if (c) memcpy(col->name, b + pos + w, c);
      col->name[c] = 0;
    }
    pos += w + n;
  }
  // Only the width of this length is used; the 10 bytes are required whatever value it announces.
  lenenc_get(b + pos, len - pos, &w, &null_mark);
  if (w > len - pos || len - pos - w < kFixedFields) {
    *why = client_error::BAD_COLUMN_DEF_TAIL;
    return -1;
  }
  const uint8_t *f = b + pos + w;
  col->charset = static_cast<uint16_t>(f[0] | f[1] << 8);
  col->type = f[6];
  col->flags = static_cast<uint16_t>(f[7] | f[8] << 8);
  return 0;
}

int decode_row(const uint8_t *b, uint64_t len, int32_t count, my_value *row) {
  uint64_t pos = 0, w;
  int null_mark;
  for (int32_t i = 0; i < count; ++i) {
    // Without this test a missing cell would pass as an empty string, since lenenc_get returns
    // width 0 and value 0 when no bytes remain.
    if (pos == len) return -1;
    uint64_t n = lenenc_get(b + pos, len - pos, &w, &null_mark);
    if (null_mark) {
      row[i].data = nullptr;
      row[i].len = 0;
      pos += w;
      continue;
    }
    if (w > len - pos || n > len - pos - w) return -1;
    // The cell borrows the payload's bytes without a terminating zero, so it is valid only while b
    // is. An empty string keeps a non-null pointer, which sets it apart from NULL.
    row[i].data = b + pos + w;
    row[i].len = n;
    pos += w + n;
  }
  return pos == len ? 0 : -1;
}
