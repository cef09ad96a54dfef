// Row cells as SQL literals, rendered straight into the dump writer's buffer.
#include <emmintrin.h>

#include <cstring>

#include "dump/dump_writer.h"

namespace {

constexpr char kHx[] = "0123456789ABCDEF";

// Two upper-case hex digits for every byte value, high half first.
struct hex_pairs {
  char d[512];
};
constexpr hex_pairs make_hex_pairs() {
  hex_pairs t{};
  for (int b = 0; b < 256; b++) {
    t.d[2 * b] = kHx[b >> 4];
    t.d[2 * b + 1] = kHx[b & 15];
  }
  return t;
}
constexpr hex_pairs kHexPairs = make_hex_pairs();

// For each byte, the character written after a backslash, or 0 when the byte is copied.
struct escape_table {
  uint8_t e[256];
};
constexpr escape_table make_escape_table() {
  escape_table t{};
  t.e[0x00] = '0';
  t.e[0x0A] = 'n';
  t.e[0x0D] = 'r';
  t.e[0x1A] = 'Z';
  t.e[0x27] = '\'';
  t.e[0x5C] = '\\';
  return t;
}
constexpr escape_table kEscape = make_escape_table();

// Where rendered bytes go: the writer's own free room, which is handed to the file whenever it
// fills, or, for a writer too small to lend its buffer, a stack chunk passed on with dw_put.
// Either way nothing is allocated per value and the bytes reach the file in the same order.
constexpr uint64_t kMinDirect = 4096;
constexpr size_t kChunk = 2048;

struct out_window {
  dump_writer *w;
  uint8_t *p;      // next byte to write
  uint8_t *end;    // end of the room
  uint8_t *chunk;  // the stack chunk, or null when writing into the writer's buffer
};

void win_open(out_window *o, dump_writer *w, uint8_t *chunk) {
  o->w = w;
  if (w->capacity >= kMinDirect) {
    o->chunk = nullptr;
    o->p = w->buf + w->fill;
    o->end = w->buf + w->capacity;
  } else {
    o->chunk = chunk;
    o->p = chunk;
    o->end = chunk + kChunk;
  }
}

// Passes on what the window holds so that its whole room is free again.
int win_drain(out_window *o) {
  dump_writer *w = o->w;
  if (!o->chunk) {
    w->fill = static_cast<uint64_t>(o->p - w->buf);
    if (dw_flush(w) != 0) return -1;
    o->p = w->buf + w->fill;
    return 0;
  }
  int r = dw_put(w, o->chunk, static_cast<uint64_t>(o->p - o->chunk));
  o->p = o->chunk;
  return r;
}

// Makes sure n bytes (at most the chunk size) can be written at o->p.
inline int win_need(out_window *o, size_t n) {
  if (static_cast<size_t>(o->end - o->p) >= n) return 0;
  return win_drain(o);
}

inline size_t win_room(const out_window *o) {
  return static_cast<size_t>(o->end - o->p);
}

int win_close(out_window *o) {
  if (!o->chunk) {
    o->w->fill = static_cast<uint64_t>(o->p - o->w->buf);
    return 0;
  }
  if (o->p == o->chunk) return 0;
  return dw_put(o->w, o->chunk, static_cast<uint64_t>(o->p - o->chunk));
}

int win_copy(out_window *o, const uint8_t *s, uint64_t n) {
  while (n) {
    if (win_room(o) == 0 && win_drain(o) != 0) return -1;
    size_t k = win_room(o) < n ? win_room(o) : n;
    memcpy(o->p, s, k);
    o->p += k;
    s += k;
    n -= k;
  }
  return 0;
}

// Bit i set when byte i of v is one of the six escaped bytes.
inline unsigned escape_mask(__m128i v) {
  __m128i m = _mm_cmpeq_epi8(v, _mm_setzero_si128());
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0A)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x0D)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x1A)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x27)));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// Escapes the first `valid` (1 to 16) bytes at src into p and returns the new end. Clean runs
// are moved with whole 16-byte stores that may run past the end by up to 16 bytes, so src
// must have 32 readable bytes and p room for 2 * valid + 16.
inline uint8_t *escape_block(const uint8_t *src, unsigned valid, uint8_t *p) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
  unsigned mask = escape_mask(v) & ((1u << valid) - 1);
  if (!mask) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
    return p + valid;
  }
  unsigned pos = 0;
  do {
    unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p),
                     _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + pos)));
    p += i - pos;
    p[0] = '\\';
    p[1] = kEscape.e[src[i]];
    p += 2;
    pos = i + 1;
    mask &= mask - 1;
  } while (mask);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p),
                   _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + pos)));
  return p + (valid - pos);
}

int put_text(out_window *o, const uint8_t *s, uint64_t n) {
  if (win_need(o, 1) != 0) return -1;
  *o->p++ = '\'';
  const uint8_t *e = s + n;
  // Whole blocks while 32 source bytes remain readable, as many as the room allows at once.
  while (e - s >= 32) {
    if (win_room(o) < 48 && win_drain(o) != 0) return -1;
    size_t blocks = static_cast<size_t>(e - s - 16) / 16;
    size_t fit = (win_room(o) - 16) / 32;
    if (fit < blocks) blocks = fit;
    uint8_t *p = o->p;
    for (size_t b = 0; b < blocks; b++, s += 16) p = escape_block(s, 16, p);
    o->p = p;
  }
  // The last 0 to 31 bytes, from a padded copy so that the block loads stay in bounds.
  if (s < e) {
    alignas(16) uint8_t tail[64] = {};
    unsigned left = static_cast<unsigned>(e - s);
    memcpy(tail, s, left);
    if (win_need(o, 2 * 32 + 16) != 0) return -1;
    uint8_t *p = o->p;
    for (unsigned at = 0; at < left; at += 16)
      p = escape_block(tail + at, left - at < 16 ? left - at : 16, p);
    o->p = p;
  }
  if (win_need(o, 1) != 0) return -1;
  *o->p++ = '\'';
  return 0;
}

int put_hex(out_window *o, const uint8_t *s, uint64_t n) {
  if (win_need(o, 2) != 0) return -1;
  *o->p++ = '0';
  *o->p++ = 'x';
  while (n) {
    if (win_room(o) < 2 && win_drain(o) != 0) return -1;
    size_t k = win_room(o) / 2;
    if (k > n) k = n;
    uint8_t *p = o->p;
    for (size_t i = 0; i < k; i++, p += 2) memcpy(p, kHexPairs.d + 2 * s[i], 2);
    o->p = p;
    s += k;
    n -= k;
  }
  return 0;
}

}  // namespace

int dw_sql_value(dump_writer *w, const my_value *v, uint8_t type, uint16_t charset) {
  static const uint8_t kNull[] = {'N', 'U', 'L', 'L'};
  static const uint8_t kEmpty[] = {'\'', '\''};
  uint8_t chunk[kChunk];
  out_window o;
  win_open(&o, w, chunk);
  int r;
  if (!v->data) {
    r = win_copy(&o, kNull, sizeof kNull);
  } else if (my_type_is_numeric(type)) {
    r = v->len ? win_copy(&o, v->data, v->len) : win_copy(&o, kNull, sizeof kNull);
  } else if (my_type_is_binary(type, charset)) {
    r = v->len ? put_hex(&o, v->data, v->len) : win_copy(&o, kEmpty, sizeof kEmpty);
  } else {
    r = put_text(&o, v->data, v->len);
  }
  if (r != 0) return -1;
  return win_close(&o);
}
