// A whole dump: connection, snapshot, object list, header, objects, footer, and the outcome
// recorded in the context.
#include "dump/dump_worker.h"

#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>

#include "client/clock.h"
#include "client/wire.h"
#include "dump/account_dump.h"
#include "dump/database_list.h"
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
#include "files/folder_file.h"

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

// Reads the object list of the context's database inside the snapshot; the server's objects
// are put in the order of the restore, a configured list stays in its order. A kind of object
// the server refuses to show fails the dump with the key that leaves it out.
dump_rc list_objects(dump_context *s, my_conn *conn, dump_list *list) {
  const dump_config *config = &s->config;
  const char *db = s->db->name;
  dump_list_options opts{};
  // Routines, triggers and events are definitions: they go with the schema, and make a dump
  // of their own when neither the schema nor the rows are asked for.
  const bool definitions = config->include_schema || !config->include_data;
  opts.routines = definitions && config->include_routines;
  opts.triggers = definitions && config->include_triggers;
  opts.events = definitions && config->include_events;
  dump_kind failed = DUMP_KIND_UNKNOWN;
  dump_rc rc = config->table_count > 0 ? list_configured(conn, config, db, &opts, list, &failed)
                                       : list_server_tables(conn, db, config, &opts, list, &failed);
  if (rc == dump_rc::ok && config->table_count == 0) rc = order_objects(conn, db, list);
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
  int32_t tables = counter_load(&s->tables_done);  // those of the databases before
  int32_t views = counter_load(&s->views_done);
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

// The databases of a dump and the object list of each, read inside the snapshot.
struct dump_plan {
  dump_database_set dbs;
  dump_list *lists;  // one for each database, in the same order
};

void plan_free(dump_plan *p) {
  for (int32_t i = 0; p->lists && i < p->dbs.count; i++) dump_list_free(&p->lists[i]);
  free(p->lists);
  database_set_free(&p->dbs);
}

// Settles the databases and lists the objects of each (several: each one made the
// connection's default first). The position replication_coordinates writes must be there
// before any file is opened.
dump_rc plan_dump(dump_context *s, my_conn *conn, bool group, dump_plan *p) {
  const bool many = dump_many_databases(&s->config);
  dump_rc rc = database_set_load(conn, &s->config, &p->dbs);
  if (rc == dump_rc::refused) {
    worker_fail(s, p->dbs.refused);
    return dump_rc::failed;
  }
  if (rc != dump_rc::ok) return rc;
  p->lists = static_cast<dump_list *>(calloc(p->dbs.count + 1, sizeof(dump_list)));
  if (!p->lists) return dump_rc::no_memory;
  int32_t total = 0, views = 0;
  for (int32_t i = 0; rc == dump_rc::ok && i < p->dbs.count; i++) {
    s->db = &p->dbs.items[i];
    if (many) rc = database_use(conn, s->db->name);
    if (rc == dump_rc::ok) rc = list_objects(s, conn, &p->lists[i]);
    if (rc == dump_rc::ok && !group) rc = work_record_unlocked(s, &p->lists[i]);
    total += count_tables(&p->lists[i]);
    views += count_views(&p->lists[i]);
  }
  if (rc != dump_rc::ok) return rc;
  counter_store(&s->views_total, views);
  counter_store(&s->tables_total, total);
  if (s->config.replication_coordinates != DUMP_REPLICATION_NONE &&
      !dump_replication_writable(&s->snapshot)) {
    worker_fail(s, dump_error::REPLICATION,
                s->snapshot.known ? "unexpected binary-log position from the server"
                                  : "the server keeps no binary log");
    return dump_rc::failed;
  }
  return dump_rc::ok;
}

// One file of the dump, with its writer.
struct dump_output {
  output_sink sink;
  dump_writer w;
  bool opened;
};

// Opens a file as the configuration says, with its buffer. A wait for a pipe's reader that
// the cancel flag ended is a cancel.
dump_rc output_open(dump_context *s, dump_output *o, const char *path) {
  if (sink_open(&o->sink, path, &s->config.output, &s->cancel) != 0)
    return worker_fail_sink(s, &o->sink, dump_error::OPEN_OUTPUT);
  o->opened = true;
  session_set_output_file(s, o->sink.file.dev, o->sink.file.ino, o->sink.file.atomic);
  o->w = dump_writer{};
  o->w.sink = &o->sink;
  o->w.bytes_written = &s->bytes_written;
  o->w.capacity = kBufferSize;
  o->w.buf = static_cast<uint8_t *>(malloc(kBufferSize));
  return o->w.buf ? dump_rc::ok : dump_rc::no_memory;
}

// The footer (footer: a dump's, which the accounts file has not), then every byte out and
// the file completed (for an atomic one: flushed to disk and renamed over its path). The sink
// is closed only when the file is complete.
dump_rc output_finish(dump_context *s, dump_output *o, bool footer = true) {
  if (footer) dump_write_footer(&o->w, &s->config);
  if (dw_flush(&o->w) != 0 || sink_finish(&o->sink) != 0)
    return worker_fail_write(s, &o->w, dump_error::FINAL_FLUSH);
  o->opened = false;
  counter_store(&s->file_bytes,
                counter_load(&s->file_bytes) + static_cast<int64_t>(sink_file_bytes(&o->sink)));
  free(o->w.buf);
  o->w.buf = nullptr;
  return dump_rc::ok;
}

// A file left incomplete by a failure or a cancel: settled first, so that its ending names the
// outcome, after what the buffer still holds; an atomic file is removed instead, leaving the
// earlier one.
dump_rc output_abandon(dump_context *s, dump_output *o, dump_rc rc, const my_conn *conn) {
  if (o->opened) {
    rc = session_settle(s, rc, conn);
    if (!o->sink.file.atomic) {
      uint8_t spare[512];  // the ending still fits when the buffer could not be had
      if (!o->w.buf) {
        o->w.buf = spare;
        o->w.capacity = sizeof spare;
      }
      end_incomplete(s, &o->w);
      if (o->w.buf == spare) o->w.buf = nullptr;
    }
    sink_abort(&o->sink);
    o->opened = false;
  }
  free(o->w.buf);
  o->w.buf = nullptr;
  return rc;
}

// The objects of the context's database into the file. use: make it the default database of
// the connections first.
dump_rc dump_database(dump_context *s, my_conn *conn, parallel_group *group, dump_output *o,
                      dump_list *list, bool use) {
  if (group) return parallel_dump(group, list, &o->w, use);
  dump_rc rc = use ? database_use(conn, s->db->name) : dump_rc::ok;
  return rc == dump_rc::ok ? dump_all(s, conn, &o->w, list) : rc;
}

dump_rc database_head(dump_context *s, dump_output *o, bool comment) {
  int rc = dump_write_database_head(&o->w, s->db, comment);
  if (rc == -2) return dump_rc::no_memory;
  return rc == 0 ? dump_rc::ok : worker_fail_write(s, &o->w, dump_error::SCHEMA_WRITE);
}

// Writes the planned databases: into one file (several as blocks that each create and select
// their database), or with out_dir into one file each.
dump_rc write_files(dump_context *s, my_conn *conn, parallel_group *group, dump_plan *p,
                    dump_output *o) {
  const dump_config *c = &s->config;
  const bool many = dump_many_databases(c);
  const bool folder = c->out_dir[0] != 0;
  dump_rc rc = dump_rc::ok;
  if (folder) {
    int e = folder_make(c->out_dir);
    if (e != 0) {
      worker_fail_errno(s, dump_error::OPEN_OUTPUT, e);
      return dump_rc::failed;
    }
  } else {
    rc = output_open(s, o, c->out_path);
    if (rc != dump_rc::ok) return rc;
    session_set_state(s, DUMP_RUNNING);
    dump_write_header(&o->w, conn, c, &s->snapshot, &p->dbs, many ? -1 : 0);
  }
  for (int32_t i = 0; rc == dump_rc::ok && i < p->dbs.count; i++) {
    s->db = &p->dbs.items[i];
    if (folder) {
      char path[OUTPUT_PATH_SIZE];
      if (folder_file_path(c->out_dir, s->db->name, c->output.compress, path, sizeof path) != 0) {
        worker_fail_errno(s, dump_error::OPEN_OUTPUT, ENAMETOOLONG);
        return dump_rc::failed;
      }
      rc = output_open(s, o, path);
      if (rc != dump_rc::ok) break;
      session_set_state(s, DUMP_RUNNING);
      dump_write_header(&o->w, conn, c, &s->snapshot, &p->dbs, i);
    }
    if (c->create_database || (many && !folder)) rc = database_head(s, o, many && !folder);
    if (rc == dump_rc::ok) rc = dump_database(s, conn, group, o, &p->lists[i], many);
    if (rc == dump_rc::ok && folder) rc = output_finish(s, o);
  }
  if (rc == dump_rc::ok && !folder) rc = output_finish(s, o);
  return rc;
}

// Everything after a successful login; the caller closes the connection. The snapshot starts
// first, so that the object lists are the snapshot's.
dump_rc run_dump(dump_context *s, my_conn *conn) {
  const dump_config *config = &s->config;
  dump_plan plan{};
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
  if (rc == dump_rc::ok) rc = plan_dump(s, conn, group != nullptr, &plan);
  dump_output out{};
  if (rc == dump_rc::ok) rc = write_files(s, conn, group, &plan, &out);
  parallel_end(group);
  if (rc == dump_rc::ok) {
    counter_store(&s->elapsed_ms, now_ms() - counter_load(&s->start_ms));
    session_set_state(s, DUMP_DONE);
  } else {
    rc = output_abandon(s, &out, rc, conn);
  }
  s->db = nullptr;  // the list of databases goes now
  plan_free(&plan);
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
  if (rc == dump_rc::ok) rc = output_open(s, &out, s->config.out_path);
  if (rc == dump_rc::ok) {
    session_set_state(s, DUMP_RUNNING);
    dump_write_accounts_header(&out.w, conn);
    rc = dump_accounts(s, conn, &out.w);
  }
  if (rc == dump_rc::ok) rc = output_finish(s, &out, false);
  if (rc == dump_rc::ok) {
    counter_store(&s->elapsed_ms, now_ms() - counter_load(&s->start_ms));
    session_set_state(s, DUMP_DONE);
    return rc;
  }
  return output_abandon(s, &out, rc, conn);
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
