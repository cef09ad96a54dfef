// A whole dump: connection, snapshot, object list, header, objects, footer, and the outcome
// recorded in the context.
#include "dump/dump_worker.h"

#include <stdio.h>
#include <string.h>

#include <cstdlib>

#include "client/clock.h"
#include "client/wire.h"
#include "dump/account_dump.h"
#include "dump/dump_connect.h"
#include "dump/entry_dump.h"
#include "dump/file_frame.h"
#include "dump/object_dump.h"
#include "dump/object_order.h"
#include "dump/parallel_dump.h"
#include "dump/result_rows.h"
#include "dump/snapshot.h"
#include "dump/table_dump.h"
#include "dump/table_list.h"
#include "dump/work_plan.h"

namespace {

// The file is written in pieces of this size. The kernel sizes the page-cache folios it
// allocates for a write by the write's length and clears each one before copying into it: a
// quarter megabyte is cleared and filled while it is still in the core's cache, where 1 MiB
// writes cost about half again as much system time for the same file.
constexpr uint64_t kBufferSize = 262144;

// Starts the snapshot, then reads its binary-log position before anything else (on a server
// without MariaDB's snapshot values, by starting it again under a brief lock). A statement
// the server refuses fails the dump: without its time zone or sql_mode the file would not
// restore the same data. A read stopped by the cancel flag is no failure here; the check right
// after sees the flag.
dump_rc start_snapshot(dump_context *s, my_conn *conn) {
  dump_rc rc = snapshot_start(conn);
  if (rc == dump_rc::ok && !session_cancelled(s)) rc = snapshot_read_position(conn, &s->snapshot);
  if (rc == dump_rc::ok && s->snapshot.needs_lock && !session_cancelled(s))
    rc = snapshot_restart_locked(conn, &s->snapshot);
  if (receive_cancelled(rc, conn)) rc = dump_rc::ok;
  if (rc == dump_rc::ok && session_cancelled(s)) rc = dump_rc::cancelled;
  return rc;
}

// Reads the object list inside the snapshot; the server's objects are put in the order of the
// restore, a configured list stays in its order. A kind of object the server refuses to show
// fails the dump with the key that leaves it out.
dump_rc list_objects(dump_context *s, my_conn *conn, dump_list *list) {
  const dump_config *config = &s->config;
  dump_list_options opts{};
  // Routines, triggers and events are definitions: they go with the schema.
  opts.routines = config->include_schema && config->include_routines;
  opts.triggers = config->include_schema && config->include_triggers;
  opts.events = config->include_schema && config->include_events;
  dump_kind failed = DUMP_KIND_UNKNOWN;
  dump_rc rc = config->table_count > 0
                   ? list_configured(conn, config, &opts, list, &failed)
                   : list_server_tables(conn, config->database, &opts, list, &failed);
  if (rc == dump_rc::ok && config->table_count == 0)
    rc = order_objects(conn, config->database, list);
  const char *key = kind_key(failed);
  if (rc == dump_rc::refused) {
    worker_fail(s, list->refused);
    return dump_rc::failed;
  }
  if (rc == dump_rc::no_result) {
    if (key) {
      char kinds[32];
      snprintf(kinds, sizeof kinds, " %s", kind_plural(failed));
      worker_fail(s, dump_error::NO_OBJECT_LIST, kinds);
    } else {
      worker_fail(s, dump_error::NO_TABLE_LIST);
    }
    return dump_rc::failed;
  }
  if (rc == dump_rc::conn_failed && key && conn->err_code > 0)
    return worker_fail_refused(s, conn, failed);
  return rc;
}

int32_t count_tables(const dump_list *list) {
  int32_t n = 0;
  for (int32_t i = 0; i < list->count; i++) n += dump_kind_is_table(list->items[i].kind);
  return n;
}

int32_t count_views(const dump_list *list) {
  int32_t n = 0;
  for (int32_t i = 0; i < list->count; i++) n += list->items[i].kind == DUMP_KIND_VIEW;
  return n;
}

// Dumps every entry, stopping on the cancel flag before each one. ok when every entry was
// written; a failure is recorded by the object's dump. Only tables, views and sequences count
// in tables_done, and the views in views_done too.
dump_rc dump_all(dump_context *s, my_conn *conn, dump_writer *w, const dump_list *list) {
  int32_t tables = 0, views = 0;
  bool binary_results = false;  // definitions of routines, triggers and events come as stored
  for (int32_t i = 0; i < list->count; i++) {
    if (session_cancelled(s)) return dump_rc::cancelled;
    const dump_list_entry &e = list->items[i];
    dump_rc rc = dump_entry(s, conn, w, e, false, &binary_results);
    if (rc != dump_rc::ok) return rc;
    if (e.kind == DUMP_KIND_VIEW) counter_store(&s->views_done, ++views);
    if (dump_kind_is_table(e.kind)) counter_store(&s->tables_done, ++tables);
  }
  return dump_rc::ok;
}

// Every byte out and the file completed (for an atomic dump: flushed to disk and renamed over
// out_path): only then is the dump complete. The sink is closed only when the dump is
// complete.
dump_rc finish_file(dump_context *s, dump_writer *w) {
  if (dw_flush(w) != 0 || sink_finish(w->sink) != 0)
    return worker_fail_write(s, w, dump_error::FINAL_FLUSH);
  counter_store(&s->file_bytes, static_cast<int64_t>(sink_file_bytes(w->sink)));
  counter_store(&s->elapsed_ms, now_ms() - counter_load(&s->start_ms));
  session_set_state(s, DUMP_DONE);
  return dump_rc::ok;
}

// Opens the output as the configuration says. A wait for a pipe's reader that the cancel flag
// ended is a cancel.
dump_rc open_output(dump_context *s, output_sink *sink) {
  if (sink_open(sink, s->config.out_path, &s->config.output, &s->cancel) == 0) {
    session_set_output_file(s, sink->file.dev, sink->file.ino, sink->file.atomic);
    return dump_rc::ok;
  }
  return worker_fail_sink(s, sink, dump_error::OPEN_OUTPUT);
}

// The reason a restore names when it meets the end of an incomplete file: "cancelled" or the
// failure text (settled by now), cut to 100 bytes on a character boundary (a condition's
// message holds 128 characters), as the body of a quoted literal that reads the same under
// every sql_mode: a quote doubled, a backslash and control bytes (which would end the line)
// as "?".
void stop_reason(const dump_context *s, char *out, size_t cap) {
  const char *why = session_state(s) == DUMP_FAILED && s->error[0] ? s->error : "cancelled";
  size_t limit = 100;
  size_t n = strnlen(why, limit);
  if (n == limit)
    while (n > 0 && (static_cast<unsigned char>(why[n]) & 0xC0) == 0x80) n--;
  size_t o = 0;
  for (size_t i = 0; i < n && o + 2 < cap; i++) {
    unsigned char c = static_cast<unsigned char>(why[i]);
    if (c == '\'') out[o++] = '\'';
    out[o++] = c < 0x20 || c == 0x7F || c == '\\' ? '?' : why[i];
  }
  out[o] = 0;
}

// Ends an incomplete file so that no restore takes it for a whole dump. The SIGNAL fails a
// restore with "incomplete dump: <reason>"; when the file stopped inside an INSERT, the same
// text joins that statement and makes it a syntax error, so its rows do not take effect
// either, and the restore stops there with the reason in its message. The engine stops only
// between rows or statements, so the ending never lands inside a literal.
void end_incomplete(const dump_context *s, dump_writer *w) {
  char reason[256];
  stop_reason(s, reason, sizeof reason);
  dw_printf(w,
            "\n-- The dump stopped before its end; restoring it must fail.\n"
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='incomplete dump: %s';\n",
            reason);
  dw_flush(w);
}

// The output's sink and the buffered writer in front of it.
struct dump_output {
  output_sink sink;
  dump_writer w;
  bool opened;
};

// Opens the output and the writer's buffer.
dump_rc output_begin(dump_context *s, dump_output *out) {
  dump_rc rc = open_output(s, &out->sink);
  out->opened = rc == dump_rc::ok;
  if (rc == dump_rc::ok) {
    out->w.sink = &out->sink;
    out->w.bytes_written = &s->bytes_written;
    out->w.capacity = kBufferSize;
    out->w.buf = static_cast<uint8_t *>(malloc(kBufferSize));
    if (!out->w.buf) rc = dump_rc::no_memory;
  }
  return rc;
}

// Completes the file after the work's outcome rc, or ends it as incomplete. A failure is
// settled here, so that the ending names the outcome; what a cancel or failure left in the
// buffer goes first. An atomic file is removed instead: the earlier one stays.
dump_rc output_end(dump_context *s, my_conn *conn, dump_output *out, dump_rc rc) {
  dump_writer *w = &out->w;
  if (rc == dump_rc::ok) rc = finish_file(s, w);
  if (out->opened && rc != dump_rc::ok) {
    rc = session_settle(s, rc, conn);
    if (!out->sink.file.atomic) {
      uint8_t spare[512];  // the ending still fits when the buffer could not be had
      if (!w->buf) {
        w->buf = spare;
        w->capacity = sizeof spare;
      }
      end_incomplete(s, w);
      if (w->buf == spare) w->buf = nullptr;
    }
    sink_abort(&out->sink);
  }
  free(w->buf);
  w->buf = nullptr;
  return rc;
}

// Everything after a successful login; the caller closes the connection. The snapshot starts
// first, so that the object list is the snapshot's.
dump_rc run_dump(dump_context *s, my_conn *conn) {
  const dump_config *config = &s->config;
  dump_list list{};
  // Several connections (or the lock for tables without transactions) start their snapshot
  // together; without a group, as the server may refuse the lock that needs, the dump is made
  // on this connection alone.
  parallel_group *group = nullptr;
  dump_rc rc = dump_wants_group(config) ? parallel_begin(s, conn, &group) : dump_rc::ok;
  explicit_bzero(s->config.password, sizeof s->config.password);  // no further logins
  if (rc == dump_rc::ok && !group) {
    counter_store(&s->connections, 1);
    rc = start_snapshot(s, conn);
  }
  if (rc == dump_rc::ok) rc = list_objects(s, conn, &list);
  if (rc == dump_rc::ok && !group) rc = work_record_unlocked(s, &list);
  dump_output out{};
  if (rc == dump_rc::ok) {
    counter_store(&s->views_total, count_views(&list));
    counter_store(&s->tables_total, count_tables(&list));
    rc = output_begin(s, &out);
  }
  if (rc == dump_rc::ok && group) {
    rc = parallel_dump(group, &list, &out.w);
  } else if (rc == dump_rc::ok) {
    session_set_state(s, DUMP_RUNNING);
    dump_write_header(&out.w, conn, config, &s->snapshot);
    rc = dump_all(s, conn, &out.w, &list);
  }
  parallel_end(group);
  if (rc == dump_rc::ok) dump_write_footer(&out.w, config);
  rc = output_end(s, conn, &out, rc);
  dump_list_free(&list);
  return rc;
}

// The accounts file, on the one connection, with the session settings of a dump (utf8mb4,
// and backticks in what SHOW CREATE USER and SHOW GRANTS print). A read stopped by the cancel
// flag is no failure here; the check right after sees the flag.
dump_rc run_accounts(dump_context *s, my_conn *conn) {
  explicit_bzero(s->config.password, sizeof s->config.password);  // no further logins
  counter_store(&s->connections, 1);
  dump_rc rc = snapshot_settings(conn);
  if (receive_cancelled(rc, conn)) rc = dump_rc::ok;
  if (rc == dump_rc::ok && session_cancelled(s)) rc = dump_rc::cancelled;
  dump_output out{};
  if (rc == dump_rc::ok) rc = output_begin(s, &out);
  if (rc == dump_rc::ok) {
    session_set_state(s, DUMP_RUNNING);
    dump_write_accounts_header(&out.w, conn);
    rc = dump_accounts(s, conn, &out.w);
  }
  return output_end(s, conn, &out, rc);
}

}  // namespace

void dump_run(dump_context *s) {
  dump_config *config = &s->config;
  if (counter_load(&s->start_ms) == 0) counter_store(&s->start_ms, now_ms());
  my_conn conn;
  int32_t rc = dump_connect(s, &conn, &s->cancel);
  if (rc != 0) {
    // No further login is made; run_dump wipes the password once its logins are made.
    explicit_bzero(config->password, sizeof config->password);
    session_settle(s, dump_rc::conn_failed, &conn);
  } else {
    session_settle(s, config->users ? run_accounts(s, &conn) : run_dump(s, &conn), &conn);
    my_close(&conn);
  }
  counter_store(&s->elapsed_ms, now_ms() - counter_load(&s->start_ms));
  int32_t state = session_state(s);
  if (state == DUMP_STARTING || state == DUMP_RUNNING) session_set_state(s, DUMP_FAILED);
}
