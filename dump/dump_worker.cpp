// The worker thread of one dump session: connection, snapshot, object list, header, objects,
// footer, and the outcome recorded in the session slot.
#include <stdio.h>
#include <string.h>

#include <climits>
#include <cstdlib>

#include "client/wire.h"
#include "dump/dump.h"
#include "dump/object_dump.h"
#include "dump/snapshot.h"
#include "dump/table_list.h"

namespace {

constexpr uint64_t kBufferSize = 1048576;

// The restore's session: UTC, every value the server held accepted (a 0 in an AUTO_INCREMENT
// column, a date stored under ALLOW_INVALID_DATES, a row that breaks a CHECK constraint added
// later), no foreign-key checks while tables fill in any order. A MariaDB-only setting sits
// in an executable comment, which other servers read as a comment.
const char kHeaderTail[] =
    "SET NAMES utf8mb4;\n"
    "SET @OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n"
    "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO,ALLOW_INVALID_DATES';\n"
    "SET FOREIGN_KEY_CHECKS=0;\n"
    "/*M!100201 SET @OLD_CHECK_CONSTRAINT_CHECKS=@@CHECK_CONSTRAINT_CHECKS, "
    "CHECK_CONSTRAINT_CHECKS=0 */;\n";
const char kHistoryHeader[] =
    "/*M!101100 SET @OLD_INSERT_HISTORY=@@SYSTEM_VERSIONING_INSERT_HISTORY, "
    "SYSTEM_VERSIONING_INSERT_HISTORY=1 */;\n";

const char kFooter[] =
    "/*M!100201 SET CHECK_CONSTRAINT_CHECKS=@OLD_CHECK_CONSTRAINT_CHECKS */;\n"
    "SET FOREIGN_KEY_CHECKS=1;\n"
    "SET SQL_MODE=@OLD_SQL_MODE;\n"
    "SET TIME_ZONE=@OLD_TIME_ZONE;\n";
const char kHistoryFooter[] =
    "/*M!101100 SET SYSTEM_VERSIONING_INSERT_HISTORY=@OLD_INSERT_HISTORY */;\n";

// Copies a value for a header comment line. A control byte would end the comment and let the
// rest of the value run on restore as SQL or as a client command, so each one becomes "?".
void comment_safe(const char *src, char *out, size_t cap) {
  size_t i = 0;
  for (; src[i] && i + 1 < cap; i++) {
    unsigned char c = static_cast<unsigned char>(src[i]);
    out[i] = c < 0x20 || c == 0x7F ? '?' : src[i];
  }
  out[i] = 0;
}

// Starts the snapshot, then reads its binary-log position before anything else. A statement
// the server refuses fails the dump: without its time zone or sql_mode the file would not
// restore the same data. A read stopped by the cancel flag is not a failure here; the cancel
// is seen right after. 0 or -1.
int32_t start_snapshot(mdump_session *s, my_conn *conn) {
  int32_t rc = snapshot_start(conn);
  if (rc == 0 && !session_cancelled(s)) rc = snapshot_read_position(conn, &s->snapshot);
  if (rc == -3) {
    worker_fail(s, "out of memory");
    return -1;
  }
  if (rc < 0 && conn->err_code != MY_ERR_CANCELLED) {
    worker_fail_conn(s, conn);
    return -1;
  }
  return 0;
}

// Reads the object list inside the snapshot. Records a failure and returns -1.
int32_t list_objects(mdump_session *s, my_conn *conn, dump_list *list) {
  const mdump_config *config = &s->config;
  dump_list_options opts{};
  // Routines, triggers and events are definitions: they go with the schema.
  opts.routines = config->include_schema && config->include_routines;
  opts.triggers = config->include_schema && config->include_triggers;
  opts.events = config->include_schema && config->include_events;
  dump_kind failed = DUMP_KIND_UNKNOWN;
  int32_t rc = config->table_count > 0
                   ? list_configured(conn, config, &opts, list, &failed)
                   : list_server_tables(conn, config->database, &opts, list, &failed);
  if (rc == 0) return 0;
  const char *key = kind_key(failed);
  char text[MDUMP_ERROR_SIZE];
  if (rc == -3) {
    worker_fail(s, "out of memory");
  } else if (rc == -4) {
    if (key)
      snprintf(text, sizeof text, "no list of %s in the answer to their listing", key + 8);
    else
      snprintf(text, sizeof text, "no table list in the answer to information_schema.TABLES");
    worker_fail(s, text);
  } else if (key && conn->err_code > 0) {
    worker_fail_refused(s, conn, failed);  // the server refused to show a kind of object
  } else {
    worker_fail_conn(s, conn);
  }
  return -1;
}

void write_header(dump_writer *w, const my_conn *conn, const mdump_config *config,
                  const snapshot_position *pos) {
  char version[sizeof conn->server_version];
  char database[MDUMP_NAME_SIZE];
  comment_safe(conn->server_version, version, sizeof version);
  comment_safe(config->database, database, sizeof database);
  dw_printf(w, "-- halvorne-mysqldump 1.0.0\n-- Server: %s\n-- Database: %s\n", version, database);
  if (pos->known) {
    char file[sizeof pos->file];
    char gtid[sizeof pos->gtid];
    comment_safe(pos->file, file, sizeof file);
    comment_safe(pos->gtid, gtid, sizeof gtid);
    dw_printf(w, "-- Binlog file: %s\n-- Binlog position: %lld\n", file,
              static_cast<long long>(pos->pos));
    if (gtid[0]) {
      dw_puts(w, "-- GTID position: ");
      dw_puts(w, gtid);  // may be longer than dw_printf takes
      dw_puts(w, "\n");
    }
  }
  dw_puts(w, "\n");
  dw_puts(w, kHeaderTail);
  if (config->include_history) dw_puts(w, kHistoryHeader);
  dw_puts(w, "\n");
}

int32_t count_tables(const dump_list *list) {
  int32_t n = 0;
  for (int32_t i = 0; i < list->count; i++) n += dump_kind_is_table(list->items[i].kind);
  return n;
}

// Dumps every entry; records CANCELLED itself, a failure through the object's dump. Returns 0
// when every entry was written. Only tables, views and sequences count in tables_done.
int32_t dump_all(mdump_session *s, my_conn *conn, dump_writer *w, const dump_list *list) {
  int32_t tables = 0;
  bool binary_results = false;  // definitions of routines, triggers and events come as stored
  for (int32_t i = 0; i < list->count; i++) {
    if (session_cancelled(s)) {
      session_set_state(s, MDUMP_CANCELLED);
      return -1;
    }
    const dump_list_entry &e = list->items[i];
    bool table = dump_kind_is_table(e.kind);
    int32_t rc = stored_object_results(s, conn, !table, &binary_results);
    if (rc == 0) {
      rc = table ? dump_one_object(s, conn, w, e.name, e.kind, e.flags)
                 : dump_stored_object(s, conn, w, e.name, e.kind);
    }
    if (rc == -2) {
      session_set_state(s, MDUMP_CANCELLED);
      return -1;
    }
    if (rc != 0) return -1;
    if (table) counter_store(&s->tables_done, ++tables);
  }
  return 0;
}

// Footer, then every byte out to the operating system and the file closed: only then is the
// dump complete. Closes the file whatever happens (*file becomes null).
void finish_file(mdump_session *s, dump_writer *w, FILE **file) {
  if (s->config.include_history) dw_puts(w, kHistoryFooter);
  dw_puts(w, kFooter);
  int ok = dw_flush(w) == 0;
  ok = fflush(*file) == 0 && ok;
  ok = fclose(*file) == 0 && ok;
  *file = nullptr;
  w->file = nullptr;
  if (!ok) {
    worker_fail(s, "final flush failed");
    return;
  }
  counter_store(&s->elapsed_ms, now_ms() - counter_load(&s->start_ms));
  session_set_state(s, MDUMP_DONE);
}

// Everything after a successful login; the caller closes the connection. The snapshot starts
// first, so that the object list is the snapshot's.
void run_dump(mdump_session *s, my_conn *conn) {
  mdump_config *config = &s->config;
  if (start_snapshot(s, conn) != 0) return;
  if (session_cancelled(s)) {
    session_set_state(s, MDUMP_CANCELLED);
    return;
  }
  dump_list list{};
  if (list_objects(s, conn, &list) != 0) {
    dump_list_free(&list);
    return;
  }
  counter_store(&s->tables_total, count_tables(&list));
  FILE *file = fopen(config->out_path, "wb");
  if (!file) {
    worker_fail(s, "cannot open output file");
    dump_list_free(&list);
    return;
  }
  // The writer's buffer is the only buffering the file needs; unbuffered, a refused write
  // shows at the flush that made it.
  setvbuf(file, nullptr, _IONBF, 0);
  dump_writer w{};
  w.file = file;
  w.session = s;
  w.capacity = kBufferSize;
  w.buf = static_cast<uint8_t *>(malloc(kBufferSize));
  if (!w.buf) {
    worker_fail(s, "out of memory");
  } else {
    session_set_state(s, MDUMP_RUNNING);
    write_header(&w, conn, config, &s->snapshot);
    if (dump_all(s, conn, &w, &list) == 0) finish_file(s, &w, &file);
  }
  if (file) {
    if (w.buf) dw_flush(&w);  // what a cancel or failure left in the buffer
    fclose(file);
  }
  free(w.buf);
  dump_list_free(&list);
}

}  // namespace

void worker_fail_conn(mdump_session *s, const my_conn *conn) {
  char text[sizeof conn->err_msg];
  worker_fail(s, conn_failure_text(conn, text, sizeof text));
}

void *dump_worker(void *arg) {
  mdump_session *s = static_cast<mdump_session *>(arg);
  mdump_config *config = &s->config;
  counter_store(&s->start_ms, now_ms());
  my_connect_options opts{};
  int32_t timeout = config->connect_timeout;
  opts.timeout_ms = timeout <= 0 ? 0 : timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
  opts.server_public_key = config->server_public_key[0] ? config->server_public_key : nullptr;
  // A cancel is seen from the first step of the login on, and stays armed for every read after.
  opts.cancel = &s->cancel;
  my_conn conn;
  memset(&conn, 0, sizeof conn);
  int32_t rc = my_connect_opts(&conn, config->host, config->port, config->user, config->password,
                               config->database, &opts);
  // The login is over: the password has no further use in this process.
  explicit_bzero(config->password, sizeof config->password);
  if (rc != 0) {
    worker_fail_conn(s, &conn);
  } else {
    run_dump(s, &conn);
    my_close(&conn);
  }
  counter_store(&s->elapsed_ms, now_ms() - counter_load(&s->start_ms));
  int32_t state = session_state(s);
  if (state == MDUMP_STARTING || state == MDUMP_RUNNING) session_set_state(s, MDUMP_FAILED);
  return nullptr;
}
