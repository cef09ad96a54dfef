// Row cells as SQL literals, rendered straight into the dump writer's buffer.
#include "dump/sql_literal.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstring>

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
    o->end = w->buf + w->capacity;  // a rendering buffer grows in place of a flush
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

// Copies n bytes with fixed-size moves that may overlap, so that the short values most cells
// hold need no call.
inline void copy_short(uint8_t *p, const uint8_t *s, size_t n) {
  if (n > 32) {
    memcpy(p, s, n);
  } else if (n >= 16) {
    memcpy(p, s, 16);
    memcpy(p + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    memcpy(p, s, 8);
    memcpy(p + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    memcpy(p, s, 4);
    memcpy(p + n - 4, s + n - 4, 4);
  } else {
    for (size_t i = 0; i < n; i++) p[i] = s[i];
  }
}

int win_copy_long(out_window *o, const uint8_t *s, uint64_t n) {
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

inline int win_copy(out_window *o, const uint8_t *s, uint64_t n) {
  if (n > win_room(o)) return win_copy_long(o, s, n);
  copy_short(o->p, s, n);
  o->p += n;
  return 0;
}

// Bytes that may need an escape: everything up to 0x1A (which covers 0x00, 0x0A, 0x0D and
// 0x1A at the price of a few false hits such as the tab), the apostrophe and the backslash.
// Three tests instead of six keep the scan of clean text cheap; the table sorts out the hits.
inline __m128i escape_candidates(__m128i v) {
  __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1A)), v);
  __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x27));
  __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x5C));
  return _mm_or_si128(low, _mm_or_si128(quote, backslash));
}

inline __m128i load16(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}
inline void store16(uint8_t *p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
}

// Escapes the first `valid` (1 to 16) bytes at src into p and returns the new end. Clean runs
// are moved with whole 16-byte stores that may run past the end by up to 16 bytes, so src
// must have 32 readable bytes and p room for 2 * valid + 16.
inline uint8_t *escape_block(const uint8_t *src, unsigned valid, uint8_t *p) {
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(escape_candidates(load16(src))));
  mask &= (1u << valid) - 1;
  unsigned pos = 0;
  while (mask) {
    unsigned i = static_cast<unsigned>(__builtin_ctz(mask));
    mask &= mask - 1;
    uint8_t e = kEscape.e[src[i]];
    if (!e) continue;  // a false hit: the byte goes out with the run around it
    store16(p, load16(src + pos));
    p += i - pos;
    p[0] = '\\';
    p[1] = e;
    p += 2;
    pos = i + 1;
  }
  store16(p, load16(src + pos));
  return p + (valid - pos);
}

int g_literal_plain;  // see dw_literal_plain_only

inline bool use_avx2() {
  return !g_literal_plain && __builtin_cpu_supports("avx2");
}

// For the shuffle expansion of eight bytes whose escapes are marked in an 8-bit mask: the
// byte positions to gather (0x80 gives a zero where a backslash goes), the backslashes to lay
// over them, and the output length.
struct expand_tables {
  uint8_t gather[256][16];
  uint8_t slashes[256][16];
  uint8_t len[256];
};
constexpr expand_tables make_expand_tables() {
  expand_tables t{};
  for (int m = 0; m < 256; m++) {
    int k = 0;
    for (int j = 0; j < 8; j++) {
      if (m >> j & 1) {
        t.gather[m][k] = 0x80;
        t.slashes[m][k++] = '\\';
      }
      t.gather[m][k++] = static_cast<uint8_t>(j);
    }
    t.len[m] = static_cast<uint8_t>(k);
    for (; k < 16; k++) t.gather[m][k] = 0x80;
  }
  return t;
}
constexpr expand_tables kExpand = make_expand_tables();

// The escape test of 32 bytes: a bit for each byte to escape (NUL, line feed, carriage
// return, ^Z, apostrophe, backslash), and in *letters each of them replaced by the letter that
// follows its backslash (the apostrophe and backslash are their own).
__attribute__((target("avx2"))) inline uint32_t escape_hits32(__m256i v, __m256i *letters) {
  __m256i c0 = _mm256_cmpeq_epi8(v, _mm256_setzero_si256());
  __m256i cn = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0A));
  __m256i cr = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0D));
  __m256i cz = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x1A));
  __m256i hit = _mm256_or_si256(_mm256_or_si256(c0, cn), _mm256_or_si256(cr, cz));
  hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x27)));
  hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x5C)));
  __m256i flip = _mm256_or_si256(_mm256_and_si256(c0, _mm256_set1_epi8(0x00 ^ '0')),
                                 _mm256_and_si256(cn, _mm256_set1_epi8(0x0A ^ 'n')));
  flip = _mm256_or_si256(flip, _mm256_and_si256(cr, _mm256_set1_epi8(0x0D ^ 'r')));
  flip = _mm256_or_si256(flip, _mm256_and_si256(cz, _mm256_set1_epi8(0x1A ^ 'Z')));
  *letters = _mm256_xor_si256(v, flip);
  return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
}

// Escapes the first `valid` (1 to 16) bytes of v without a branch: each byte to escape is
// first replaced by its letter (the apostrophe and backslash are their own), then each half is
// spread out by a shuffle and the backslashes are laid in. p needs room for 32.
__attribute__((target("avx2"))) inline uint8_t *escape16_shuffle(__m128i v, unsigned valid,
                                                                 uint8_t *p) {
  __m256i letters32;
  unsigned mask = escape_hits32(_mm256_zextsi128_si256(v), &letters32) & ((1u << valid) - 1);
  __m128i letters = _mm256_castsi256_si128(letters32);
  unsigned lo = mask & 0xFF, hi = mask >> 8;
  // Bytes past `valid` come out after the valid ones, unescaped, and are not counted.
  unsigned lo_len = valid >= 8 ? kExpand.len[lo] : valid + kExpand.len[lo] - 8;
  __m128i out = _mm_shuffle_epi8(letters, load16(kExpand.gather[lo]));
  store16(p, _mm_or_si128(out, load16(kExpand.slashes[lo])));
  p += lo_len;
  if (valid <= 8) return p;
  out = _mm_shuffle_epi8(_mm_srli_si128(letters, 8), load16(kExpand.gather[hi]));
  store16(p, _mm_or_si128(out, load16(kExpand.slashes[hi])));
  return p + (valid - 8) + kExpand.len[hi] - 8;
}

__attribute__((target("avx2"))) inline uint8_t *escape_block_shuffle(const uint8_t *src,
                                                                     uint8_t *p) {
  return escape16_shuffle(load16(src), 16, p);
}

// Byte positions that move a vector down by k bytes when loaded from kShiftDown + k.
struct shift_table {
  uint8_t idx[32];
};
constexpr shift_table make_shift_table() {
  shift_table t{};
  for (int k = 0; k < 32; k++) t.idx[k] = k < 16 ? static_cast<uint8_t>(k) : 0x80;
  return t;
}
constexpr shift_table kShiftDown = make_shift_table();

// The last r (1 to 15) bytes before e, loaded as the end of the 16 bytes before e (which the
// value holds) and moved down, so that no padded copy is needed. p needs room for 32.
__attribute__((target("avx2"))) inline uint8_t *escape_last(const uint8_t *e, unsigned r,
                                                            uint8_t *p) {
  __m128i v = _mm_shuffle_epi8(load16(e - 16), load16(kShiftDown.idx + (16 - r)));
  return escape16_shuffle(v, r, p);
}

// Values under 16 bytes where AVX2 is used: one byte at a time from the table, without the
// vector setup.
inline uint8_t *escape_short(const uint8_t *s, unsigned n, uint8_t *p) {
  for (unsigned i = 0; i < n; i++) {
    uint8_t c = s[i], x = kEscape.e[c];
    if (x) {
      p[0] = '\\';
      p[1] = x;
      p += 2;
    } else {
      *p++ = c;
    }
  }
  return p;
}

// Whole blocks of 16 from s (blocks * 16 + 16 readable bytes) into p (room for 32 per block
// plus 16), in pairs: a clean pair is copied after one test, a pair with hits goes through
// escape_block. For processors without AVX2.
uint8_t *escape_blocks_plain(const uint8_t *s, size_t blocks, uint8_t *p) {
  const uint8_t *end = s + 16 * (blocks & ~size_t{1});
  while (s < end) {
    __m128i v0 = load16(s), v1 = load16(s + 16);
    if (_mm_movemask_epi8(_mm_or_si128(escape_candidates(v0), escape_candidates(v1))) == 0) {
      store16(p, v0);
      store16(p + 16, v1);
      p += 32;
    } else {
      p = escape_block(s, 16, p);
      p = escape_block(s + 16, 16, p);
    }
    s += 32;
  }
  if (blocks & 1) p = escape_block(s, 16, p);
  return p;
}

// Bytes of v that may need an escape (as escape_candidates, 32 at a time).
__attribute__((target("avx2"))) inline uint32_t candidates32(__m256i v) {
  __m256i maybe = _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1A)), v);
  maybe = _mm256_or_si256(maybe, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x27)));
  maybe = _mm256_or_si256(maybe, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x5C)));
  return static_cast<uint32_t>(_mm256_movemask_epi8(maybe));
}

// Escapes the 32 bytes of v into p (room for 64), taking escapes only where `keep` has a bit:
// the tests and letters for 32 bytes at once, then the four 8-byte quarters spread out by two
// in-lane shuffles. Returns the count of escapes written; the output is 32 bytes longer.
__attribute__((target("avx2"))) inline unsigned escape32(__m256i v, uint32_t keep, uint8_t *p) {
  __m256i letters;
  uint32_t mask = escape_hits32(v, &letters) & keep;
  unsigned m0 = mask & 0xFF, m1 = mask >> 8 & 0xFF, m2 = mask >> 16 & 0xFF, m3 = mask >> 24;
  // Lanes hold quarters 0 and 2 as they are, and 1 and 3 after a shift by eight bytes.
  __m256i even_idx = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(kExpand.gather[m0])),
                                             load16(kExpand.gather[m2]), 1);
  __m256i odd_idx = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(kExpand.gather[m1])),
                                            load16(kExpand.gather[m3]), 1);
  __m256i even_sl = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(kExpand.slashes[m0])),
                                            load16(kExpand.slashes[m2]), 1);
  __m256i odd_sl = _mm256_inserti128_si256(_mm256_castsi128_si256(load16(kExpand.slashes[m1])),
                                           load16(kExpand.slashes[m3]), 1);
  __m256i even = _mm256_or_si256(_mm256_shuffle_epi8(letters, even_idx), even_sl);
  __m256i odd =
      _mm256_or_si256(_mm256_shuffle_epi8(_mm256_srli_si256(letters, 8), odd_idx), odd_sl);
  store16(p, _mm256_castsi256_si128(even));
  p += kExpand.len[m0];
  store16(p, _mm256_castsi256_si128(odd));
  p += kExpand.len[m1];
  store16(p, _mm256_extracti128_si256(even, 1));
  p += kExpand.len[m2];
  store16(p, _mm256_extracti128_si256(odd, 1));
  return static_cast<unsigned>(__builtin_popcount(mask));
}

// The same walk as escape_blocks_plain 32 bytes at a time with AVX2. Reads exactly
// blocks * 16 bytes and writes at most 32 per block.
__attribute__((target("avx2"))) uint8_t *escape_blocks_avx2(const uint8_t *s, size_t blocks,
                                                            uint8_t *p) {
  const uint8_t *end = s + 16 * (blocks & ~size_t{1});
  for (; s < end; s += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    unsigned escapes = candidates32(v) == 0 ? 0 : escape32(v, ~0u, p);  // clean: v as stored
    p += 32 + escapes;
  }
  if (blocks & 1) p = escape_block_shuffle(s, p);
  return p;
}

// AVX2 path for values of 16 bytes or more: whole blocks read exactly their 16 bytes, and the
// last 1 to 15 bytes are read back from the end of the value.
__attribute__((target("avx2"))) int put_text_avx2(out_window *o, const uint8_t *s,
                                                  const uint8_t *e) {
  while (e - s >= 16) {
    if (win_room(o) < 48 && win_drain(o) != 0) return -1;
    size_t blocks = static_cast<size_t>(e - s) / 16;
    size_t fit = (win_room(o) - 16) / 32;
    if (fit < blocks) blocks = fit;
    o->p = escape_blocks_avx2(s, blocks, o->p);
    s += 16 * blocks;
  }
  if (s < e) {
    if (win_need(o, 32) != 0) return -1;
    o->p = escape_last(e, static_cast<unsigned>(e - s), o->p);
  }
  return 0;
}

// SSE2 path: blocks while 32 source bytes remain readable (the run copies read ahead), then
// the last 0 to 31 bytes from a padded copy.
int put_text_plain(out_window *o, const uint8_t *s, const uint8_t *e) {
  while (e - s >= 32) {
    if (win_room(o) < 48 && win_drain(o) != 0) return -1;
    size_t blocks = static_cast<size_t>(e - s - 16) / 16;
    size_t fit = (win_room(o) - 16) / 32;
    if (fit < blocks) blocks = fit;
    o->p = escape_blocks_plain(s, blocks, o->p);
    s += 16 * blocks;
  }
  if (s < e) {
    alignas(16) uint8_t tail[64] = {};
    unsigned left = static_cast<unsigned>(e - s);
    copy_short(tail, s, left);
    if (win_need(o, 2 * 32 + 16) != 0) return -1;
    uint8_t *p = o->p;
    for (unsigned at = 0; at < left; at += 16) {
      p = escape_block(tail + at, left - at < 16 ? left - at : 16, p);
    }
    o->p = p;
  }
  return 0;
}

int put_text(out_window *o, const uint8_t *s, uint64_t n) {
  if (win_need(o, 1) != 0) return -1;
  *o->p++ = '\'';
  if (n < 16 && use_avx2()) {
    if (win_need(o, 32) != 0) return -1;
    o->p = escape_short(s, static_cast<unsigned>(n), o->p);
  } else if (n && (use_avx2() ? put_text_avx2(o, s, s + n) : put_text_plain(o, s, s + n)) != 0) {
    return -1;
  }
  if (win_need(o, 1) != 0) return -1;
  *o->p++ = '\'';
  return 0;
}

// Sixteen bytes as 32 hex digits: each nibble n becomes '0' + n, plus 7 more from 10 up, which
// lands on 'A' to 'F'.
inline void hex_block(const uint8_t *src, uint8_t *p) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
  __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
  __m128i lo = _mm_and_si128(v, low4);
  __m128i a = _mm_unpacklo_epi8(hi, lo);  // digits of bytes 0 to 7, high half first
  __m128i b = _mm_unpackhi_epi8(hi, lo);  // digits of bytes 8 to 15
  const __m128i nine = _mm_set1_epi8(9), zero = _mm_set1_epi8('0'), gap = _mm_set1_epi8(7);
  a = _mm_add_epi8(_mm_add_epi8(a, zero), _mm_and_si128(_mm_cmpgt_epi8(a, nine), gap));
  b = _mm_add_epi8(_mm_add_epi8(b, zero), _mm_and_si128(_mm_cmpgt_epi8(b, nine), gap));
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p), a);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), b);
}

// The bytes as upper-case hex digit pairs.
int put_hex_digits(out_window *o, const uint8_t *s, uint64_t n) {
  while (n) {
    if (win_room(o) < 2 && win_drain(o) != 0) return -1;
    size_t k = win_room(o) / 2;
    if (k > n) k = n;
    uint8_t *p = o->p;
    size_t i = 0;
    for (; i + 16 <= k; i += 16, p += 32) hex_block(s + i, p);
    for (; i < k; i++, p += 2) memcpy(p, kHexPairs.d + 2 * s[i], 2);
    o->p = p;
    s += k;
    n -= k;
  }
  return 0;
}

int put_hex(out_window *o, const uint8_t *s, uint64_t n) {
  if (win_need(o, 2) != 0) return -1;
  *o->p++ = '0';
  *o->p++ = 'x';
  return put_hex_digits(o, s, n);
}

// Cells with bytes to spare after them. In a row read from the server the cells lie one after
// the other in the packet, so all but the last few are followed by more of its bytes: a cell's
// last block can then be read whole, and only its valid bytes used, instead of being taken
// apart in smaller pieces. The bytes read past a cell never reach the output.
constexpr uint64_t kPad = 32;  // readable bytes a padded cell needs after its end

// Text of n bytes (s + n + 32 readable) into p (room for 2n + 64), 32 bytes at a time as
// escape_blocks_avx2 does; the last block's bytes past the value are cut from the escape mask,
// so the count it adds is its valid bytes and their escapes.
__attribute__((target("avx2"))) uint8_t *escape_padded_avx2(const uint8_t *s, uint64_t n,
                                                            uint8_t *p) {
  for (const uint8_t *e = s + n; s < e;) {
    uint64_t left = static_cast<uint64_t>(e - s);
    unsigned valid = left < 32 ? static_cast<unsigned>(left) : 32;
    uint32_t keep = valid == 32 ? ~0u : (1u << valid) - 1;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    unsigned escapes = (candidates32(v) & keep) == 0 ? 0 : escape32(v, keep, p);
    p += valid + escapes;
    s += valid;
  }
  return p;
}

// Masks of the digits and of the points among 16 bytes.
inline void digits_and_points(const uint8_t *p, unsigned *digits, unsigned *points) {
  __m128i v = load16(p);
  __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  *digits = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
  *points = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('.'))));
}

// A numeric cell of 1 to 32 bytes with 32 readable at p, when it is an integer or a plain
// decimal: 1 a number, 0 not, -1 undecided (an exponent, or bytes dw_is_number must read).
inline int short_number(const uint8_t *p, unsigned n) {
  unsigned d0, p0, d1, p1;
  digits_and_points(p, &d0, &p0);
  digits_and_points(p + 16, &d1, &p1);
  uint32_t valid = n == 32 ? ~0u : (1u << n) - 1;
  uint32_t digits = (d0 | d1 << 16) & valid, points = (p0 | p1 << 16) & valid;
  uint32_t rest = valid & ~digits & ~points;
  if (p[0] == '-' || p[0] == '+') rest &= ~1u;
  if (rest != 0 || (points & (points - 1)) != 0) return -1;
  return digits != 0;
}

// A cell whose bytes are followed by kPad readable ones, when the window has the room the
// padded paths need; 1 when written, 0 when the cell is left to put_cell.
inline int put_padded(out_window *o, const my_value *v, uint8_t kind, int *r) {
  uint64_t n = v->len;
  if (kind == DW_CELL_NUMBER) {
    if (n == 0 || n > 32 || win_room(o) < 32) return 0;
    int number = short_number(v->data, static_cast<unsigned>(n));
    if (number < 0) return 0;
    if (!number) {
      *r = DW_NOT_A_NUMBER;
      return 1;
    }
    store16(o->p, load16(v->data));
    store16(o->p + 16, load16(v->data + 16));
    o->p += n;
    *r = 0;
    return 1;
  }
  if (kind == DW_CELL_TEXT && use_avx2() && win_room(o) >= 2 * n + 66) {
    *o->p++ = '\'';
    o->p = escape_padded_avx2(v->data, n, o->p);
    *o->p++ = '\'';
    *r = 0;
    return 1;
  }
  return 0;
}

}  // namespace

void dw_literal_plain_only(int on) {
  g_literal_plain = on;
}

namespace {

template <typename W>
inline W load_word(const uint8_t *p) {
  W x;
  memcpy(&x, p, sizeof x);
  return x;
}

// The high bit of every byte of the word that is not an ASCII digit: a digit has the high
// nibble 3 and still has it after adding 6, which carries 0x3A to 0x3F out of it. A byte of
// 0xFA or more carries into the next byte's sum and may mark that one too; only bytes after a
// marked byte can be so marked, so the first mark is always a byte that is not a digit.
template <typename W>
inline W non_digits(W x) {
  constexpr W kHigh = static_cast<W>(0xF0F0F0F0F0F0F0F0ull);
  constexpr W k30 = static_cast<W>(0x3030303030303030ull);
  constexpr W k06 = static_cast<W>(0x0606060606060606ull);
  constexpr W k7F = static_cast<W>(0x7F7F7F7F7F7F7F7Full);
  constexpr W k80 = static_cast<W>(0x8080808080808080ull);
  W y = static_cast<W>(((x & kHigh) ^ k30) | ((static_cast<W>(x + k06) & kHigh) ^ k30));
  return static_cast<W>((static_cast<W>((y & k7F) + k7F) | y) & k80);  // bytes that are not 0
}

// Leading digits of the n bytes (n at least the word size), a word at a time. The last word
// overlaps the one before instead of reading past the bytes; the bytes read twice are digits
// already, so shifting them out leaves the marks of the new bytes only.
template <typename W>
inline uint64_t leading_digits_by(const uint8_t *p, uint64_t n) {
  constexpr uint64_t kSize = sizeof(W);
  uint64_t i = 0;
  for (; i + kSize <= n; i += kSize) {
    W m = non_digits(load_word<W>(p + i));
    if (m) return i + static_cast<uint64_t>(__builtin_ctzll(m)) / 8;
  }
  if (i == n) return n;
  W m = static_cast<W>(non_digits(load_word<W>(p + n - kSize)) >> (8 * (kSize - (n - i))));
  return m ? i + static_cast<uint64_t>(__builtin_ctzll(m)) / 8 : n;
}

// How many of the n bytes at p, from the first, are ASCII digits. Every load stays inside the
// bytes.
inline uint64_t leading_digits(const uint8_t *p, uint64_t n) {
  if (n >= 8) return leading_digits_by<uint64_t>(p, n);
  if (n >= 4) return leading_digits_by<uint32_t>(p, n);
  if (n >= 2) return leading_digits_by<uint16_t>(p, n);
  return n == 1 && static_cast<uint8_t>(p[0] - '0') < 10 ? 1 : 0;
}

}  // namespace

// One pass: the integer digits, a point and the fraction's digits, then an exponent, each
// run of digits measured a word at a time.
bool dw_is_number(const uint8_t *p, uint64_t len) {
  uint64_t i = len && (p[0] == '+' || p[0] == '-') ? 1 : 0;
  if (i == len) return false;
  uint64_t point = i + leading_digits(p + i, len - i);  // end of the integer digits
  uint64_t end = point;                                 // end of the mantissa
  if (point < len && p[point] == '.')
    end = point + 1 + leading_digits(p + point + 1, len - point - 1);
  uint64_t digits = end - i - (end > point ? 1 : 0);
  if (digits == 0) return false;
  if (end == len) return true;
  if (p[end] != 'e' && p[end] != 'E') return false;
  uint64_t x = end + 1;
  if (x < len && (p[x] == '+' || p[x] == '-')) x++;
  return x < len && x + leading_digits(p + x, len - x) == len;
}

int dw_hex_digits(dump_writer *w, const uint8_t *data, uint64_t len) {
  uint8_t chunk[kChunk];
  out_window o;
  win_open(&o, w, chunk);
  if (put_hex_digits(&o, data, len) != 0) return -1;
  return win_close(&o);
}

namespace {

// One cell into the window, as dw_sql_value describes; readable_end as dw_sql_row's. A
// numeric cell that is not a number is refused before anything of it is written.
inline int put_cell(out_window *o, const my_value *v, uint8_t kind, const uint8_t *readable_end) {
  static const uint8_t kNull[] = {'N', 'U', 'L', 'L'};
  static const uint8_t kEmpty[] = {'\'', '\''};
  if (!v->data) return win_copy(o, kNull, sizeof kNull);
  int r;
  if (readable_end && readable_end - v->data >= static_cast<ptrdiff_t>(v->len + kPad) &&
      put_padded(o, v, kind, &r))
    return r;
  if (kind == DW_CELL_NUMBER) {
    // A bare number is written as the server sent it, so its bytes must be a number and
    // nothing else: anything more would run on restore as SQL.
    if (!v->len) return win_copy(o, kNull, sizeof kNull);
    if (!dw_is_number(v->data, v->len)) return DW_NOT_A_NUMBER;
    return win_copy(o, v->data, v->len);
  }
  if (kind == DW_CELL_BINARY)
    return v->len ? put_hex(o, v->data, v->len) : win_copy(o, kEmpty, sizeof kEmpty);
  return put_text(o, v->data, v->len);
}

}  // namespace

uint8_t dw_cell_kind(uint8_t type, uint16_t charset) {
  if (my_type_is_numeric(type)) return DW_CELL_NUMBER;
  return my_type_is_binary(type, charset) ? DW_CELL_BINARY : DW_CELL_TEXT;
}

int dw_sql_value(dump_writer *w, const my_value *v, uint8_t type, uint16_t charset) {
  uint8_t chunk[kChunk];
  out_window o;
  win_open(&o, w, chunk);
  int r = put_cell(&o, v, dw_cell_kind(type, charset), nullptr);
  if (r == DW_NOT_A_NUMBER) return r;  // nothing is in the window yet
  if (r != 0) return -1;
  return win_close(&o);
}

// The whole row goes through one window: the writer's fill is read once and stored once, and
// the per-column decision was made before the first row.
int dw_sql_row(dump_writer *w, const my_value *row, const uint8_t *kinds, int32_t count,
               const uint8_t *readable_end, int32_t *bad_column) {
  uint8_t chunk[kChunk];
  out_window o;
  win_open(&o, w, chunk);
  for (int32_t c = 0; c < count; c++) {
    if (c > 0) {
      if (win_need(&o, 1) != 0) return -1;
      *o.p++ = ',';
    }
    int r = put_cell(&o, &row[c], kinds[c], readable_end);
    if (r == DW_NOT_A_NUMBER) {
      *bad_column = c;
      return win_close(&o) == 0 ? r : -1;  // the cells before it stay, as written one by one
    }
    if (r != 0) return -1;
  }
  return win_close(&o);
}
