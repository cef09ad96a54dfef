/* Preloaded ahead of the library: generic names that a host process may well define for
 * itself. The library's own calls must not land here. */
#include <stdlib.h>

void my_close(void *conn) {
  (void)conn;
  abort();
}

int my_read_row(void *conn, const void *meta, void *row) {
  (void)conn;
  (void)meta;
  (void)row;
  abort();
}
