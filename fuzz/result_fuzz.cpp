// Fuzzes the reading of query answers: OK, ERR and result-set headers, column definitions,
// rows, EOF packets and the further results a CALL returns. The input is what the server
// sends after a login; it is played over a socket pair to a connection set up by hand, and
// up to four statements are run over it, each read to its end as the dump does.
#include <cstdlib>
#include <cstring>

#include "client/wire.h"
#include "fuzz/fuzz_peer.h"
#include "fuzz/fuzz_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_peer peer(data, size);
  my_conn c;
  memset(&c, 0, sizeof c);
  c.sock = peer.take_client_fd();
  for (int stmt = 0; stmt < 4; ++stmt) {
    int32_t q = my_query(&c, "SELECT 1");
    if (q < 0) {
      if (c.err_code < 0) break;  // the connection is lost; a server error ends only the statement
      continue;
    }
    if (q == 0) continue;
    my_meta m = {nullptr, 0};
    if (my_read_meta(&c, &m) != 0) {
      if (m.cols != nullptr) __builtin_trap();
      break;
    }
    if (m.count < 1 || m.count > 4096) __builtin_trap();
    for (int32_t i = 0; i < m.count; ++i)
      if (strnlen(m.cols[i].name, sizeof m.cols[i].name) == sizeof m.cols[i].name) __builtin_trap();
    my_value *row = static_cast<my_value *>(calloc(static_cast<size_t>(m.count), sizeof *row));
    int32_t r;
    while ((r = my_read_row(&c, &m, row)) == 1) fuzz_check_row(c.buf, c.pkt_len, row, m.count);
    free(row);
    my_meta_free(&m);
    if (r < 0 && c.err_code < 0) break;
  }
  if (strnlen(c.err_msg, sizeof c.err_msg) == sizeof c.err_msg) __builtin_trap();
  my_close(&c);
  return 0;
}
