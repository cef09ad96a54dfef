// The asynchronous half of the exported interface: the four session slots, starting a worker
// on the lowest free one, polling, cancelling, collecting the result and freeing the slot.
#include "api/sessions.h"

#include <pthread.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

#include "api/config.h"
#include "api/errors.h"
#include "api/json_reply.h"
#include "api/mysqldump.h"
#include "api/session_states.h"
#include "client/clock.h"
#include "dump/dump.h"
#include "dump/dump_connect.h"
#include "load/load_context.h"

// The interface reports the engine's states as they are.
static_assert(int{MDUMP_IDLE} == int{LOAD_IDLE} && int{MDUMP_STARTING} == int{LOAD_STARTING} &&
              int{MDUMP_RUNNING} == int{LOAD_RUNNING} && int{MDUMP_DONE} == int{LOAD_DONE} &&
              int{MDUMP_CANCELLED} == int{LOAD_CANCELLED} && int{MDUMP_FAILED} == int{LOAD_FAILED});
static_assert(int{MDUMP_IDLE} == int{DUMP_IDLE} && int{MDUMP_STARTING} == int{DUMP_STARTING} &&
              int{MDUMP_RUNNING} == int{DUMP_RUNNING} && int{MDUMP_DONE} == int{DUMP_DONE} &&
              int{MDUMP_CANCELLED} == int{DUMP_CANCELLED} && int{MDUMP_FAILED} == int{DUMP_FAILED});

session_slot g_slots[SESSION_SLOTS];

namespace {

// Sizes that hold the replies whole (JSON escaping makes at most 6 characters of a byte): a
// progress reply is 128 fixed characters, 6 * 255 of name and 115 of numbers (1773); a done
// reply 125 fixed, 6 * 4095 of path and 113 of numbers (24808), with a binary-log position 41
// fixed, 6 * 255 of file, 20 of number and 6 * 4095 of GTID more (26161), with the accounts'
// count 12 fixed and 11 of number more (23), and then the unlocked table names; a failure
// reply 23 fixed and 6 * 511 of error (3089).
constexpr size_t PROGRESS_SIZE = 2048;
constexpr size_t RESULT_SIZE = 65536;

// The replies of each session, kept beside the slots: a progress reply stays valid until the
// next mdump_progress on its session, a result reply until the next mdump_result on it.
char g_progress[SESSION_SLOTS][PROGRESS_SIZE];
char g_result[SESSION_SLOTS][RESULT_SIZE];

// Worst case of json_escape: six characters per byte, plus the terminator.
constexpr size_t escaped_room(size_t field) {
  return (field - 1) * 6 + 1;
}

constexpr size_t TABLE_ROOM = escaped_room(sizeof(dump_context::current_table));
constexpr size_t PATH_ROOM = escaped_room(sizeof(lib_config::out_path));
constexpr size_t ERROR_ROOM = escaped_room(sizeof(dump_context::error));

// Fixed characters plus the widest numbers of each reply, so that no reply is ever cut.
static_assert(128 + (TABLE_ROOM - 1) + 5 * 11 + 3 * 20 < PROGRESS_SIZE);
constexpr size_t BINLOG_FILE_ROOM = escaped_room(sizeof(snapshot_position::file));
constexpr size_t GTID_ROOM = escaped_room(sizeof(snapshot_position::gtid));
constexpr size_t NOTE_ROOM = escaped_room(sizeof(dump_context::connections_note));
// A done reply without its lists of table names, which may need a buffer of their own: the
// fixed text, the numbers, the binary-log position, the connections' note and the lists'
// keys ("split_tables", "whole_tables").
constexpr size_t DONE_FIXED = 125 + (PATH_ROOM - 1) + 113 + 41 + (BINLOG_FILE_ROOM - 1) + 20 +
                              (GTID_ROOM - 1) + 12 + 11 + 25 + (NOTE_ROOM - 1) + 36;
static_assert(DONE_FIXED < RESULT_SIZE);
// The note on a position not recorded stands in place of the position's keys.
static_assert(50 + escaped_room(sizeof(snapshot_position::unrecorded)) <
              (BINLOG_FILE_ROOM - 1) + 20 + (GTID_ROOM - 1) + 40);
static_assert(24 + (ERROR_ROOM - 1) < RESULT_SIZE);

// A done reply too long for g_result (many unlocked table names) goes into a buffer of its
// own, which lives until the next mdump_result or mdump_free on the session.
char *g_result_big[SESSION_SLOTS];

void release_big(int32_t id) {
  free(g_result_big[id]);
  g_result_big[id] = nullptr;
}

// The replies about an id that names no slot, made once from the error table; they never
// change, so every caller may hold them.
struct bad_session_replies {
  char progress[64];
  char result[64];
};

const bad_session_replies &bad_session() {
  static const bad_session_replies r = [] {
    bad_session_replies b;
    char text[32];
    api_error_text(api_error::BAD_SESSION, nullptr, text, sizeof text);
    snprintf(b.progress, sizeof b.progress, "{\"error\":\"%s\"}", text);
    failure_reply(text, b.result, sizeof b.result);
    return b;
  }();
  return r;
}

int32_t slot_id(const session_slot *slot) {
  return static_cast<int32_t>(slot - g_slots);
}

// The dump of the slot named by id, or null for anything but 0 to 3.
dump_context *get_session(int32_t id) {
  if (id < 0 || id >= SESSION_SLOTS) return nullptr;
  return &g_slots[id].dump;
}

// The state of a slot, whichever it runs.
int32_t slot_state(const session_slot *slot) {
  return slot->restore ? load_state_of(&slot->load) : session_state(&slot->dump);
}

// The identity of the out_path being started (4 KiB: static, like the configuration, since
// starts are made one at a time), found by check_start and copied into the slot.
output_identity g_start_id;

// A second worker writing the same file would interleave its bytes with the first one's.
// Paths are compared as files: two spellings of one path, or two names of one file, are the
// same output.
bool out_path_in_use(const output_identity *id) {
  for (session_slot &slot : g_slots) {
    dump_context *s = &slot.dump;
    if (slot.restore || !state_is_active(session_state(s))) continue;
    output_identity other;
    session_read_output(s, &other);
    if (output_same(&other, id)) return true;
  }
  return false;
}

// Lowest slot that is idle, or finished without a thread left to join.
session_slot *claim_slot() {
  for (session_slot &slot : g_slots) {
    int32_t state = slot_state(&slot);
    if (state == MDUMP_IDLE || (state_is_final(state) && counter_load(&slot.thread_started) == 0))
      return &slot;
  }
  return nullptr;
}

// The slot's thread: the whole dump.
void *slot_main(void *arg) {
  session_slot *slot = static_cast<session_slot *>(arg);
  if (slot->restore)
    load_worker(&slot->load);
  else
    dump_run(&slot->dump);
  return nullptr;
}

// Checks the document read into config; api_rc::ok when a dump may start with it.
api_rc check_start(const lib_config *config) {
  if (config->restore_from[0] && config->out_path[0]) return api_fail(api_error::OUT_OR_RESTORE);
  if (config->restore_from[0] || strcmp(config->refused_key, "restore_from") == 0) {
    if (!config->user[0] && strcmp(config->refused_key, "user") != 0)
      return api_fail(api_error::RESTORE_FIELDS_REQUIRED);
    if (config->refused[0]) return api_fail_text(config->refused);
    return api_rc::ok;
  }
  // The reader leaves a refused value empty; such a document is reported by its refusal below,
  // which names the key, rather than as a missing field.
  // The accounts file needs no database.
  bool user_missing = !config->user[0] && strcmp(config->refused_key, "user") != 0;
  bool names_missing = (!config->database[0] && !config->users) || !config->out_path[0];
  if (user_missing || (names_missing && !config->refused[0]))
    return api_fail(api_error::DUMP_FIELDS_REQUIRED);
  if (config->refused[0]) return api_fail_text(config->refused);
  if (config->users && (config->database[0] || config->table_count))
    return api_fail(api_error::DATABASE_OR_USERS);
  if (config->tables_overflow) return api_fail(api_error::TOO_MANY_TABLES);
  // Two blocks of one table would make the restore fail on the second CREATE.
  for (int32_t i = 1; i < config->table_count; i++) {
    for (int32_t j = 0; j < i; j++) {
      if (strcmp(config->tables[i], config->tables[j]) == 0)
        return api_fail(api_error::DUPLICATE_TABLE, config->tables[i]);
    }
  }
  output_identify(config->out_path, &g_start_id);
  if (out_path_in_use(&g_start_id)) return api_fail(api_error::OUT_PATH_IN_USE);
  return api_rc::ok;
}

// Copies the checked configuration into a free slot and starts its worker. The session id, or
// api_rc::failed or api_rc::no_session.
// A restore's parameters from the configuration; the login options point into the slot's copy
// of the configuration's login texts.
void fill_restore(session_slot *slot, const lib_config *config) {
  dump_config *login = &slot->dump.config;
  *login = *config;
  explicit_bzero(login->password, sizeof login->password);  // the load keeps its own copy
  load_context *l = &slot->load;
  load_config *lc = &l->config;
  load_config_defaults(lc);
  snprintf(lc->host, sizeof lc->host, "%s", config->host);
  lc->port = config->port;
  snprintf(lc->user, sizeof lc->user, "%s", config->user);
  memcpy(lc->password, config->password, sizeof lc->password);
  snprintf(lc->database, sizeof lc->database, "%s", config->database);
  snprintf(lc->restore_from, sizeof lc->restore_from, "%s", config->restore_from);
  snprintf(lc->journal, sizeof lc->journal, "%s", config->journal);
  lc->threads = config->threads;
  lc->defer_indexes = config->defer_indexes;
  lc->skip_binlog = config->skip_binlog;
  lc->login = dump_login_options(login);
  counter_store(&l->start_ms, now_ms());
}

int32_t start_worker(const lib_config *config) {
  session_slot *slot = claim_slot();
  if (!slot) {
    api_fail(api_error::NO_FREE_SESSIONS);
    return static_cast<int32_t>(api_rc::no_session);
  }
  dump_context *s = &slot->dump;
  session_release(s);
  load_release(&slot->load);
  memset(static_cast<void *>(slot), 0, sizeof *slot);
  if (config->restore_from[0]) {
    slot->restore = 1;
    fill_restore(slot, config);
    counter_store(&slot->thread_started, 1);
    load_set_state(&slot->load, MDUMP_STARTING);
    int err = pthread_create(&slot->thread, nullptr, slot_main, slot);
    if (err != 0) {
      counter_store(&slot->thread_started, 0);
      explicit_bzero(slot->load.config.password, sizeof slot->load.config.password);
      load_set_state(&slot->load, MDUMP_FAILED);
      api_error_errno(api_error::THREAD_CREATE_FAILED, err, g_err, sizeof g_err);
      return static_cast<int32_t>(api_rc::failed);
    }
    return slot_id(slot);
  }
  s->config = *config;  // the dump's parameters, without what only the reader needs
  counter_store(&s->start_ms, now_ms());
  s->out_id = g_start_id;
  counter_store(&slot->thread_started, 1);
  session_set_state(s, MDUMP_STARTING);
  int err = pthread_create(&slot->thread, nullptr, slot_main, slot);
  if (err != 0) {
    counter_store(&slot->thread_started, 0);
    explicit_bzero(s->config.password, sizeof s->config.password);
    session_set_state(s, MDUMP_FAILED);
    api_error_errno(api_error::THREAD_CREATE_FAILED, err, g_err, sizeof g_err);
    return static_cast<int32_t>(api_rc::failed);
  }
  return slot_id(slot);
}

// The reply of a finished dump: its figures, the snapshot's binary-log position, the
// connections that read rows and the non-transactional tables read outside the snapshot.
// Escaped straight into the reply, which has room for every fixed text whole (see above), so
// that no escaped copy sits on the caller's stack; when the names do not fit as well, into a
// buffer of the session's own.
char *done_reply(const dump_context *s, int32_t id) {
  release_big(id);
  size_t cap = RESULT_SIZE;
  // Each name with its quotes and comma; each whole table also with its keys and reason.
  const char *name = s->unlocked_names.p;
  size_t names = 0;
  for (int32_t i = 0; i < s->unlocked_count; i++, name += strlen(name) + 1)
    names += escaped_room(strlen(name) + 1) + 3;
  name = s->split_names.p;
  for (int32_t i = 0; i < s->split_count; i++, name += strlen(name) + 1)
    names += escaped_room(strlen(name) + 1) + 3;
  name = s->whole_names.p;
  for (int32_t i = 0; i < 2 * s->whole_count; i++, name += strlen(name) + 1)
    names += escaped_room(strlen(name) + 1) + 16;
  char *reply = g_result[id];
  if (DONE_FIXED + names + 3 > RESULT_SIZE) {
    cap = DONE_FIXED + names + 3;
    reply = g_result_big[id] = static_cast<char *>(malloc(cap));
    if (!reply) {
      char text[32];
      api_error_text(api_error::NO_MEMORY, nullptr, text, sizeof text);
      return failure_reply(text, g_result[id], RESULT_SIZE);
    }
  }
  size_t n = 0;
  auto put = [&](const char *text) { n += snprintf(reply + n, cap - n, "%s", text); };
  auto put_escaped = [&](const char *text) {
    json_escape(text, reply + n, cap - n);
    n += strlen(reply + n);
  };
  put("{\"ok\":true,\"out_path\":\"");
  put_escaped(s->config.out_path);
  n += snprintf(reply + n, cap - n,
                "\",\"tables\":%d,\"rows\":%lld,\"bytes\":%lld,\"file_bytes\":%lld,"
                "\"elapsed_ms\":%lld,\"views\":%d",
                counter_load(&s->tables_done),
                static_cast<long long>(counter_load(&s->rows_written)),
                static_cast<long long>(counter_load(&s->bytes_written)),
                static_cast<long long>(counter_load(&s->file_bytes)),
                static_cast<long long>(counter_load(&s->elapsed_ms)), counter_load(&s->views_done));
  if (s->config.users)
    n += snprintf(reply + n, cap - n, ",\"accounts\":%d", counter_load(&s->tables_done));
  const snapshot_position &pos = s->snapshot;
  if (pos.known) {
    put(",\"binlog_file\":\"");
    put_escaped(pos.file);
    n += snprintf(reply + n, cap - n, "\",\"binlog_pos\":%lld,\"gtid\":\"",
                  static_cast<long long>(pos.pos));
    put_escaped(pos.gtid);
    put("\"");
  } else if (pos.unrecorded[0]) {
    put(",\"binlog_note\":\"binlog position not recorded: ");
    put_escaped(pos.unrecorded);
    put("\"");
  }
  n += snprintf(reply + n, cap - n, ",\"connections\":%d,\"unlocked_tables\":[",
                counter_load(&s->connections));
  name = s->unlocked_names.p;
  for (int32_t i = 0; i < s->unlocked_count; i++, name += strlen(name) + 1) {
    put(i ? ",\"" : "\"");
    put_escaped(name);
    put("\"");
  }
  put("]");
  if (s->connections_note[0]) {
    put(",\"connections_reason\":\"");
    put_escaped(s->connections_note);
    put("\"");
  }
  put(",\"split_tables\":[");
  name = s->split_names.p;
  for (int32_t i = 0; i < s->split_count; i++, name += strlen(name) + 1) {
    put(i ? ",\"" : "\"");
    put_escaped(name);
    put("\"");
  }
  put("],\"whole_tables\":[");
  name = s->whole_names.p;
  for (int32_t i = 0; i < s->whole_count; i++) {
    put(i ? ",{\"table\":\"" : "{\"table\":\"");
    put_escaped(name);
    name += strlen(name) + 1;
    put("\",\"reason\":\"");
    put_escaped(name);
    name += strlen(name) + 1;
    put("\"}");
  }
  put("]}");
  return reply;
}

// A restore's progress: the table being loaded, the tables whose rows are all in, the rows the
// server counted, and the bytes of the file read with the file's size (-1 while unknown: a
// pipe) for a percentage.
const char *restore_progress(const session_slot *slot, int32_t id) {
  const load_context *l = &slot->load;
  int32_t state = load_state_of(l);
  char table[LOAD_NAME_SIZE];
  load_read_table(l, table);
  char escaped[escaped_room(LOAD_NAME_SIZE)];
  json_escape(table, escaped, sizeof escaped);
  int64_t elapsed =
      state_is_active(state) ? now_ms() - counter_load(&l->start_ms) : counter_load(&l->elapsed_ms);
  char *reply = g_progress[id];
  snprintf(reply, PROGRESS_SIZE,
           "{\"state\":%d,\"restore\":true,\"table\":\"%s\",\"tables_done\":%d,"
           "\"rows_inserted\":%lld,\"bytes_read\":%lld,\"file_bytes\":%lld,"
           "\"connections\":%d,\"retries\":%lld,\"elapsed_ms\":%lld}",
           state, escaped, counter_load(&l->tables_done),
           static_cast<long long>(counter_load(&l->rows)),
           static_cast<long long>(counter_load(&l->bytes_read)),
           static_cast<long long>(counter_load(&l->file_bytes)), counter_load(&l->connections),
           static_cast<long long>(counter_load(&l->retries)), static_cast<long long>(elapsed));
  return reply;
}

// A restore's result: its figures once done; else the failure (or "cancelled"), and in both
// cases the tables completely loaded, as `db`.`t`.
const char *restore_result(const session_slot *slot, int32_t id) {
  const load_context *l = &slot->load;
  int32_t state = load_state_of(l);
  if (!state_is_final(state)) {
    char text[LOAD_ERROR_SIZE];
    char *reply = g_result[id];
    snprintf(reply, RESULT_SIZE, "{\"ok\":false,\"error\":\"%s\"}",
             api_error_text(api_error::NOT_FINISHED, nullptr, text, sizeof text));
    return reply;
  }
  release_big(id);
  size_t cap = 2 * escaped_room(sizeof l->config.restore_from) + escaped_room(LOAD_ERROR_SIZE) +
               escaped_room(LOAD_NAME_SIZE) + 512;
  const char *name = l->done.p;
  for (int32_t i = 0; i < l->done.count; i++, name += strlen(name) + 1)
    cap += escaped_room(strlen(name) + 1) + 3;
  char *reply = g_result[id];
  if (cap > RESULT_SIZE) {
    reply = g_result_big[id] = static_cast<char *>(malloc(cap));
    if (!reply) {
      reply = g_result[id];
      snprintf(reply, RESULT_SIZE, "{\"ok\":false,\"error\":\"out of memory\"}");
      return reply;
    }
  } else {
    cap = RESULT_SIZE;
  }
  size_t n = 0;
  auto put = [&](const char *text) { n += snprintf(reply + n, cap - n, "%s", text); };
  auto put_escaped = [&](const char *text) {
    json_escape(text, reply + n, cap - n);
    n += strlen(reply + n);
  };
  if (state == MDUMP_DONE) {
    put("{\"ok\":true,\"restored_from\":\"");
    put_escaped(l->config.restore_from);
    put("\",\"database\":\"");
    put_escaped(l->config.database);
    n += snprintf(reply + n, cap - n,
                  "\",\"tables\":%d,\"rows\":%lld,\"bytes\":%lld,\"statements\":%lld,"
                  "\"elapsed_ms\":%lld,\"connections\":%d,\"retries\":%lld,"
                  "\"skipped_tables\":%lld",
                  counter_load(&l->tables_done), static_cast<long long>(counter_load(&l->rows)),
                  static_cast<long long>(counter_load(&l->bytes_read)),
                  static_cast<long long>(counter_load(&l->statements)),
                  static_cast<long long>(counter_load(&l->elapsed_ms)),
                  counter_load(&l->connections), static_cast<long long>(counter_load(&l->retries)),
                  static_cast<long long>(counter_load(&l->skipped)));
  } else {
    char text[LOAD_ERROR_SIZE];
    const char *why = state == MDUMP_FAILED
                          ? l->error
                          : api_error_text(api_error::CANCELLED, nullptr, text, sizeof text);
    put("{\"ok\":false,\"error\":\"");
    put_escaped(why);
    put("\"");
  }
  put(",\"loaded_tables\":[");
  name = l->done.p;
  for (int32_t i = 0; i < l->done.count; i++, name += strlen(name) + 1) {
    put(i ? ",\"" : "\"");
    put_escaped(name);
    put("\"");
  }
  put("]}");
  return reply;
}

}  // namespace

extern "C" int32_t mdump_start(const char *config_json) {
  // The record is large (the table list alone is 128 KiB); static scratch keeps it off the
  // caller's stack, which is safe because starts are made one at a time.
  static lib_config config;
  int32_t rc;
  if (read_config(config_json, &config) != api_rc::ok)
    rc = static_cast<int32_t>(api_rc::failed);
  else if (check_start(&config) != api_rc::ok)
    rc = static_cast<int32_t>(api_rc::failed);
  else
    rc = start_worker(&config);
  explicit_bzero(&config, sizeof config);
  return rc;
}

extern "C" int32_t mdump_status(int32_t id) {
  dump_context *s = get_session(id);
  return s ? slot_state(&g_slots[id]) : -1;
}

extern "C" const char *mdump_progress(int32_t id) {
  dump_context *s = get_session(id);
  if (!s) return bad_session().progress;
  if (g_slots[id].restore) return restore_progress(&g_slots[id], id);
  int32_t state = session_state(s);
  char table[DUMP_NAME_SIZE];
  session_read_table(s, table);
  char escaped[TABLE_ROOM];
  json_escape(table, escaped, sizeof escaped);
  // While the dump starts or runs the time is the clock's, not the worker's last reading,
  // which stands still while a read waits for the server.
  int64_t elapsed =
      state_is_active(state) ? now_ms() - counter_load(&s->start_ms) : counter_load(&s->elapsed_ms);
  char *reply = g_progress[id];
  snprintf(reply, PROGRESS_SIZE,
           "{\"state\":%d,\"table\":\"%s\",\"tables_done\":%d,\"tables_total\":%d,"
           "\"rows_written\":%lld,\"bytes_written\":%lld,\"elapsed_ms\":%lld,"
           "\"views_done\":%d,\"views_total\":%d}",
           state, escaped, counter_load(&s->tables_done), counter_load(&s->tables_total),
           static_cast<long long>(counter_load(&s->rows_written)),
           static_cast<long long>(counter_load(&s->bytes_written)), static_cast<long long>(elapsed),
           counter_load(&s->views_done), counter_load(&s->views_total));
  return reply;
}

extern "C" const char *mdump_result(int32_t id) {
  dump_context *s = get_session(id);
  if (!s) return bad_session().result;
  if (g_slots[id].restore) return restore_result(&g_slots[id], id);
  int32_t state = session_state(s);
  char *reply = g_result[id];
  if (state == MDUMP_DONE) {
    reply = done_reply(s, id);
  } else {
    char text[DUMP_ERROR_SIZE];
    const char *why = state == MDUMP_FAILED ? s->error
                      : state == MDUMP_CANCELLED
                          ? api_error_text(api_error::CANCELLED, nullptr, text, sizeof text)
                          : api_error_text(api_error::NOT_FINISHED, nullptr, text, sizeof text);
    failure_reply(why, reply, RESULT_SIZE);
  }
  return reply;
}

extern "C" void mdump_cancel(int32_t id) {
  dump_context *s = get_session(id);
  if (!s) return;
  session_slot *slot = &g_slots[id];
  if (slot->restore) {
    if (state_is_active(load_state_of(&slot->load))) load_request_cancel(&slot->load);
  } else if (state_is_active(session_state(s))) {
    session_request_cancel(s);
  }
}

extern "C" void mdump_free(int32_t id) {
  dump_context *s = get_session(id);
  if (!s) return;
  session_slot *slot = &g_slots[id];
  mdump_cancel(id);
  if (counter_load(&slot->thread_started)) pthread_join(slot->thread, nullptr);
  counter_store(&slot->thread_started, 0);
  session_release(s);
  load_release(&slot->load);
  release_big(id);
  explicit_bzero(slot, sizeof *slot);
  explicit_bzero(g_progress[id], PROGRESS_SIZE);
  explicit_bzero(g_result[id], RESULT_SIZE);
}
