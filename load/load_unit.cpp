// The statements of one unit of work.
#include "load/load_unit.h"

#include <cstdlib>
#include <cstring>

// Packs a unit's statements back to back in one growing buffer, which unit_next walks by the
// stored lengths; a failed append leaves the unit unchanged.
bool unit_add(load_unit *u, const uint8_t *text, uint64_t len, int64_t line) {
  uint64_t need = u->len + sizeof(unit_statement) + 1 + len;
  if (need > u->cap) {
    uint64_t cap = u->cap ? u->cap : 4096;
    while (cap < need) cap *= 2;
    uint8_t *p = static_cast<uint8_t *>(realloc(u->buf, cap));
    if (!p) return false;
    u->buf = p;
    u->cap = cap;
  }
  unit_statement st{len + 1, line};
  // Copied bytewise, as earlier texts of any length can leave this offset unaligned.
  memcpy(u->buf + u->len, &st, sizeof st);
  u->len += sizeof st;
  u->buf[u->len++] = 0x03;
  memcpy(u->buf + u->len, text, len);
  u->len += len;
  u->count++;
  return true;
}

// *packet points into buf, so a later unit_add that grows buf can invalidate it.
bool unit_next(const load_unit *u, uint64_t *at, unit_statement *st, const uint8_t **packet) {
  if (*at >= u->len) return false;
  memcpy(st, u->buf + *at, sizeof *st);
  *packet = u->buf + *at + sizeof *st;
  *at += sizeof *st + st->len;
  return true;
}

load_unit *unit_new(unit_kind kind, int32_t table) {
  // Zeroed, so the first unit_add finds cap 0 and its realloc of null allocates.
  load_unit *u = static_cast<load_unit *>(calloc(1, sizeof(load_unit)));
  if (!u) return nullptr;
  u->kind = kind;
  u->table = table;
  return u;
}

void unit_free(load_unit *u) {
  if (!u) return;
  free(u->buf);
  free(u);
}
