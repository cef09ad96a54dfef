// Splitting a CREATE TABLE into the table and its deferred keys.
#include "load/deferred_keys.h"

int defer_keys(const uint8_t *, uint64_t, const char *, const char *, deferred_create *dc) {
  *dc = deferred_create{};
  return 0;
}
