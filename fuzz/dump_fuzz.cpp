// Fuzzes a whole dump: the worker logs in, lists the tables and views, reads their
// definitions, columns and rows, and writes the file, all against server bytes taken from
// the input (the seed is a recorded session with a real server). Whatever the bytes, the
// worker must end in a final state with a terminated text and leave nothing open.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/config.h"
#include "dump/dump.h"
#include "fuzz/fuzz_connect.h"
#include "fuzz/fuzz_peer.h"

namespace {

dump_context *g_session;  // large: allocated once
lib_config g_config;      // the document read once

const char kConfig[] =
    "{\"port\":3306,\"user\":\"fuzz\",\"password\":\"secret\",\"database\":\"fz\","
    "\"out_path\":\"/dev/null\",\"include_drop\":true,\"rows_per_insert\":2}";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (g_session == nullptr) g_session = static_cast<dump_context *>(malloc(sizeof *g_session));
  dump_context *s = g_session;
  memset(s, 0, sizeof *s);
  if (g_config.port == 0 && parse_config(kConfig, &g_config) != 0) __builtin_trap();
  s->config = g_config;
  session_set_state(s, DUMP_STARTING);
  {
    fuzz_peer peer(data, size);
    g_next_fd = peer.take_client_fd();
    dump_run(s);
    if (g_next_fd >= 0) {
      close(g_next_fd);
      g_next_fd = -1;
    }
  }
  int32_t st = session_state(s);
  if (getenv("MDUMP_FUZZ_VERBOSE"))  // to see how far a seed gets
    fprintf(stderr, "state %d, tables %d of %d, rows %lld: %s\n", st, s->tables_done,
            s->tables_total, static_cast<long long>(s->rows_written), s->error);
  if (st != DUMP_DONE && st != DUMP_CANCELLED && st != DUMP_FAILED) __builtin_trap();
  if (strnlen(s->error, sizeof s->error) == sizeof s->error) __builtin_trap();
  // A failure must say what failed.
  if (st == DUMP_FAILED && s->error[0] == 0) __builtin_trap();
  if (counter_load(&s->tables_done) > counter_load(&s->tables_total)) __builtin_trap();
  session_release(s);  // as mdump_free does: the names of tables read without a lock
  return 0;
}
