// The asynchronous half of the exported interface: the four session slots, starting a worker
// on the lowest free one, polling, cancelling, collecting the result and freeing the slot.
#include <pthread.h>
#include <string.h>

#include <cstdio>

#include "api/config.h"
#include "api/json_reply.h"
#include "api/mysqldump.h"
#include "dump/dump.h"
#include "dump/session.h"

namespace {

// Worst case of json_escape: six characters per byte, plus the terminator.
constexpr size_t escaped_room(size_t field) {
  return (field - 1) * 6 + 1;
}

constexpr size_t TABLE_ROOM = escaped_room(sizeof(mdump_session::current_table));
constexpr size_t PATH_ROOM = escaped_room(sizeof(mdump_config::out_path));
constexpr size_t ERROR_ROOM = escaped_room(sizeof(mdump_session::error));

// Fixed characters plus the widest numbers of each reply, so that no reply is ever cut.
static_assert(99 + (TABLE_ROOM - 1) + 3 * 11 + 3 * 20 < sizeof(mdump_session::progress_json));
constexpr size_t BINLOG_FILE_ROOM = escaped_room(sizeof(snapshot_position::file));
constexpr size_t GTID_ROOM = escaped_room(sizeof(snapshot_position::gtid));
static_assert(80 + (PATH_ROOM - 1) + 11 + 3 * 20 + 41 + (BINLOG_FILE_ROOM - 1) + 20 +
                  (GTID_ROOM - 1) <
              sizeof(mdump_session::result_json));
static_assert(24 + (ERROR_ROOM - 1) < sizeof(mdump_session::result_json));

const char BAD_PROGRESS[] = "{\"error\":\"bad session\"}";
const char BAD_RESULT[] = "{\"ok\":false,\"error\":\"bad session\"}";

// The slot named by id, or null for anything but 0 to 3.
mdump_session *get_session(int32_t id) {
  if (id < 0 || id >= MDUMP_SESSIONS) return nullptr;
  return &g_sessions[id];
}

bool is_active(int32_t state) {
  return state == MDUMP_STARTING || state == MDUMP_RUNNING;
}

bool is_final(int32_t state) {
  return state == MDUMP_DONE || state == MDUMP_CANCELLED || state == MDUMP_FAILED;
}

void set_err(const char *text) {
  snprintf(g_err, sizeof g_err, "%s", text);
}

// A second worker writing the same file would interleave its bytes with the first one's.
bool out_path_in_use(const char *path) {
  for (int i = 0; i < MDUMP_SESSIONS; i++) {
    mdump_session *s = &g_sessions[i];
    if (is_active(session_state(s)) && strcmp(s->config.out_path, path) == 0) return true;
  }
  return false;
}

// Lowest slot that is idle, or finished without a thread left to join.
mdump_session *claim_slot() {
  for (int i = 0; i < MDUMP_SESSIONS; i++) {
    mdump_session *s = &g_sessions[i];
    int32_t state = session_state(s);
    if (state == MDUMP_IDLE || (is_final(state) && counter_load(&s->thread_started) == 0)) return s;
  }
  return nullptr;
}

// Checks and copies the document into the slot; the local copy (with its password) is wiped
// before returning whatever the outcome.
int32_t start_with(const char *text, mdump_config *config) {
  if (!text || parse_config(text, config) != 0) {
    set_err("invalid config json");
    return -1;
  }
  // The reader leaves a refused database or out_path empty; such a document is reported by
  // its refusal below, which names the key, rather than as a missing field.
  bool names_missing = !config->database[0] || !config->out_path[0];
  if (!config->user[0] || (names_missing && !config->refused[0])) {
    set_err("user, database and out_path required");
    return -1;
  }
  if (config->refused[0]) {
    set_err(config->refused);
    return -1;
  }
  if (config->tables_overflow) {
    set_err("too many tables");
    return -1;
  }
  if (out_path_in_use(config->out_path)) {
    set_err("out_path in use");
    return -1;
  }
  mdump_session *s = claim_slot();
  if (!s) {
    set_err("no free sessions");
    return -2;
  }
  memset(s, 0, sizeof *s);
  memcpy(&s->config, config, sizeof *config);
  counter_store(&s->thread_started, 1);
  session_set_state(s, MDUMP_STARTING);
  if (pthread_create(&s->thread, nullptr, dump_worker, s) != 0) {
    counter_store(&s->thread_started, 0);
    explicit_bzero(s->config.password, sizeof s->config.password);
    session_set_state(s, MDUMP_FAILED);
    set_err("thread create failed");
    return -1;
  }
  return static_cast<int32_t>(s - g_sessions);
}

}  // namespace

extern "C" int32_t mdump_start(const char *config_json) {
  // The record is large (the table list alone is 128 KiB); static scratch keeps it off the
  // caller's stack, which is safe because starts are made one at a time.
  static mdump_config config;
  int32_t rc = start_with(config_json, &config);
  explicit_bzero(&config, sizeof config);
  return rc;
}

extern "C" int32_t mdump_status(int32_t id) {
  mdump_session *s = get_session(id);
  return s ? session_state(s) : -1;
}

extern "C" const char *mdump_progress(int32_t id) {
  mdump_session *s = get_session(id);
  if (!s) return BAD_PROGRESS;
  int32_t state = session_state(s);
  char table[MDUMP_NAME_SIZE];
  session_read_table(s, table);
  char escaped[TABLE_ROOM];
  json_escape(table, escaped, sizeof escaped);
  snprintf(s->progress_json, sizeof s->progress_json,
           "{\"state\":%d,\"table\":\"%s\",\"tables_done\":%d,\"tables_total\":%d,"
           "\"rows_written\":%lld,\"bytes_written\":%lld,\"elapsed_ms\":%lld}",
           state, escaped, counter_load(&s->tables_done), counter_load(&s->tables_total),
           static_cast<long long>(counter_load(&s->rows_written)),
           static_cast<long long>(counter_load(&s->bytes_written)),
           static_cast<long long>(counter_load(&s->elapsed_ms)));
  return s->progress_json;
}

extern "C" const char *mdump_result(int32_t id) {
  mdump_session *s = get_session(id);
  if (!s) return BAD_RESULT;
  int32_t state = session_state(s);
  if (state == MDUMP_DONE) {
    char path[PATH_ROOM];
    json_escape(s->config.out_path, path, sizeof path);
    int n = snprintf(s->result_json, sizeof s->result_json,
                     "{\"ok\":true,\"out_path\":\"%s\",\"tables\":%d,\"rows\":%lld,"
                     "\"bytes\":%lld,\"elapsed_ms\":%lld",
                     path, counter_load(&s->tables_done),
                     static_cast<long long>(counter_load(&s->rows_written)),
                     static_cast<long long>(counter_load(&s->bytes_written)),
                     static_cast<long long>(counter_load(&s->elapsed_ms)));
    const snapshot_position &pos = s->snapshot;
    if (pos.known) {
      char file[BINLOG_FILE_ROOM];
      char gtid[GTID_ROOM];
      json_escape(pos.file, file, sizeof file);
      json_escape(pos.gtid, gtid, sizeof gtid);
      n += snprintf(s->result_json + n, sizeof s->result_json - n,
                    ",\"binlog_file\":\"%s\",\"binlog_pos\":%lld,\"gtid\":\"%s\"", file,
                    static_cast<long long>(pos.pos), gtid);
    }
    snprintf(s->result_json + n, sizeof s->result_json - n, "}");
  } else if (state == MDUMP_CANCELLED) {
    snprintf(s->result_json, sizeof s->result_json, "{\"ok\":false,\"error\":\"cancelled\"}");
  } else if (state == MDUMP_FAILED) {
    char error[ERROR_ROOM];
    json_escape(s->error, error, sizeof error);
    snprintf(s->result_json, sizeof s->result_json, "{\"ok\":false,\"error\":\"%s\"}", error);
  } else {
    snprintf(s->result_json, sizeof s->result_json, "{\"ok\":false,\"error\":\"not finished\"}");
  }
  return s->result_json;
}

extern "C" void mdump_cancel(int32_t id) {
  mdump_session *s = get_session(id);
  if (s && is_active(session_state(s))) session_request_cancel(s);
}

extern "C" void mdump_free(int32_t id) {
  mdump_session *s = get_session(id);
  if (!s) return;
  if (is_active(session_state(s))) session_request_cancel(s);
  if (counter_load(&s->thread_started)) pthread_join(s->thread, nullptr);
  counter_store(&s->thread_started, 0);
  explicit_bzero(s, sizeof *s);
}
