// Fuzzes the synchronous calls against server bytes taken from the input: the login, then the
// listing query and its rows turned into a JSON reply. Whatever the server sends, the reply
// must be one terminated text inside the reply buffer that starts as a reply does and whose
// strings hold no raw control byte.
//
// Input: one byte choosing the call (test_connection, list_databases, list_tables), then the
// bytes the server sends (the seeds are recorded sessions with a real server).
#include <cstring>

#include "api/json_reply.h"
#include "api/mysqldump.h"
#include "fuzz/fuzz_connect.h"
#include "fuzz/fuzz_peer.h"

namespace {

const char kConfig[] = "{\"user\":\"fuzz\",\"password\":\"secret\",\"database\":\"fz\"}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *reply;
  {
    fuzz_peer peer(data + 1, size - 1);
    g_next_fd = peer.take_client_fd();
    switch (data[0] % 3) {
      case 0:
        reply = mdump_test_connection(kConfig);
        break;
      case 1:
        reply = mdump_list_databases(kConfig);
        break;
      default:
        reply = mdump_list_tables(kConfig);
        break;
    }
    if (g_next_fd >= 0) {
      close(g_next_fd);
      g_next_fd = -1;
    }
  }
  size_t n = strnlen(reply, SYNC_BUF_SIZE);
  if (n == SYNC_BUF_SIZE) __builtin_trap();
  if (strncmp(reply, "{\"ok\":true,", 11) != 0 && strncmp(reply, "{\"ok\":false,", 12) != 0)
    __builtin_trap();
  if (reply[n - 1] != '}') __builtin_trap();
  for (size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(reply[i]) < 0x20) __builtin_trap();
  return 0;
}
