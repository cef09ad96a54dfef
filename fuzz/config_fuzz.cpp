// Fuzzes the configuration reader: any text must either be refused with the defaults left in
// place or give a record whose texts all end inside their fields and whose numbers lie in
// their ranges.
#include <cstdlib>
#include <cstring>

#include "api/config.h"

namespace {

lib_config g_config;  // large: kept out of the stack

template <size_t N>
void check_text(const char (&field)[N]) {
  if (strnlen(field, N) == N) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = static_cast<char *>(malloc(size + 1));
  memcpy(text, data, size);
  text[size] = 0;
  int rc = parse_config(text, &g_config);
  free(text);
  const lib_config &c = g_config;
  check_text(c.host);
  check_text(c.user);
  check_text(c.password);
  check_text(c.database);
  check_text(c.out_path);
  check_text(c.server_public_key);
  check_text(c.refused);
  if (c.table_count < 0 || c.table_count > DUMP_MAX_TABLES) __builtin_trap();
  for (int i = 0; i < c.table_count; ++i) check_text(c.tables[i]);
  if (c.rows_per_insert < 1 || c.rows_per_insert > 1000) __builtin_trap();
  if ((c.include_schema | c.include_data | c.include_drop) & ~1) __builtin_trap();
  if (c.connect_timeout < 0 || c.connect_timeout > CONFIG_MAX_CONNECT_TIMEOUT) __builtin_trap();
  if (rc != 0) {
    if (strcmp(c.host, "127.0.0.1") != 0 || c.port != 3306 || c.table_count != 0 ||
        c.user[0] != 0 || c.rows_per_insert != 100)
      __builtin_trap();
  }
  return 0;
}
