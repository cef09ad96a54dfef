// The worker thread of one dump session: connection, table list, snapshot, header, tables,
// footer, and the outcome recorded in the session slot.
#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "client/clock.h"
#include "client/wire.h"
#include "dump/dump.h"
#include "dump/result_rows.h"
#include "dump/table_list.h"

namespace {

constexpr uint64_t kBufferSize = 1048576;

// Statements that fix the session before the snapshot: utf8mb4 text, TIMESTAMP values in
// UTC (the header sets the same zone for the restore), backtick quoting in SHOW CREATE
// whatever the global sql_mode holds, and a consistent snapshot.
const char *const kSessionStatements[] = {
    "SET NAMES utf8mb4",
    "SET time_zone='+00:00'",
    "SET SESSION sql_mode=''",
    "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ",
    "START TRANSACTION WITH CONSISTENT SNAPSHOT",
};

const char kHeaderTail[] =
    "SET NAMES utf8mb4;\n"
    "SET @OLD_TIME_ZONE=@@TIME_ZONE, TIME_ZONE='+00:00';\n"
    "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO';\n"
    "SET FOREIGN_KEY_CHECKS=0;\n\n";

const char kFooter[] =
    "SET FOREIGN_KEY_CHECKS=1;\n"
    "SET SQL_MODE=@OLD_SQL_MODE;\n"
    "SET TIME_ZONE=@OLD_TIME_ZONE;\n";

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

// Sends the session statements. A statement the server refuses fails the dump: without its
// time zone or sql_mode the file would not restore the same data. A read stopped by the cancel
// flag does not fail the dump here: the check before the first table sees the flag.
dump_rc set_up_session(my_conn *conn) {
  for (const char *stmt : kSessionStatements) {
    result_rows r;
    dump_rc rc = rows_open(conn, stmt, 1, &r);
    if (rc == dump_rc::ok) {  // not expected of these statements: read it away
      int32_t more;
      while ((more = rows_next(conn, &r)) == 1) {
      }
      if (more < 0) rc = dump_rc::conn_failed;
    }
    rows_close(&r);
    if (rc == dump_rc::no_result) continue;
    if (rc == dump_rc::conn_failed && conn->err_code == MY_ERR_CANCELLED) continue;
    if (rc != dump_rc::ok) return rc;
  }
  return dump_rc::ok;
}

// The line after the header comments turns on the mariadb client's sandbox: a restore with
// that client then refuses its shell and file commands (\!, system, source), which a hostile
// server could otherwise smuggle into a definition. Older clients and servers read a comment.
const char kSandbox[] = "/*M!999999\\- enable the sandbox mode */\n";

void write_header(dump_writer *w, const my_conn *conn, const dump_config *config) {
  char version[sizeof conn->server_version];
  char database[MDUMP_NAME_SIZE];
  comment_safe(conn->server_version, version, sizeof version);
  comment_safe(config->database, database, sizeof database);
  dw_printf(w, "-- halvorne-mysqldump 1.0.0\n-- Server: %s\n-- Database: %s\n", version, database);
  dw_puts(w, kSandbox);
  dw_puts(w, "\n");
  dw_puts(w, kHeaderTail);
}

// Dumps every entry, stopping on the cancel flag before each one. ok when every entry was
// written; a failure is recorded by the table dump.
dump_rc dump_all(mdump_session *s, my_conn *conn, dump_writer *w, const dump_list *list) {
  for (int32_t i = 0; i < list->count; i++) {
    if (session_cancelled(s)) return dump_rc::cancelled;
    dump_rc rc = dump_one_table(s, conn, w, list->items[i].name, list->items[i].kind);
    if (rc != dump_rc::ok) return rc;
    counter_store(&s->tables_done, i + 1);
  }
  return dump_rc::ok;
}

// Footer, then every byte out to the operating system and the file closed: only then is the
// dump complete. Closes the file whatever happens (*file becomes null).
dump_rc finish_file(mdump_session *s, dump_writer *w, FILE **file) {
  dw_puts(w, kFooter);
  bool ok = dw_flush(w) == 0;
  errno = 0;
  if (ok && fflush(*file) != 0) {
    ok = false;
    w->error = errno;
  }
  if (fclose(*file) != 0 && ok) {
    ok = false;
    w->error = errno;
  }
  *file = nullptr;
  w->file = nullptr;
  if (!ok) {
    worker_fail_errno(s, dump_error::FINAL_FLUSH, w->error ? w->error : EIO);
    return dump_rc::failed;
  }
  counter_store(&s->elapsed_ms, now_ms() - counter_load(&s->start_ms));
  session_set_state(s, DUMP_DONE);
  return dump_rc::ok;
}

// Opens the output file, unbuffered: the writer's buffer is the only buffering the file needs,
// and a refused write shows at the flush that made it.
dump_rc open_output(mdump_session *s, FILE **file) {
  *file = fopen(s->config.out_path, "wb");
  if (!*file) {
    worker_fail_errno(s, dump_error::OPEN_OUTPUT, errno);
    return dump_rc::failed;
  }
  setvbuf(*file, nullptr, _IONBF, 0);
  return dump_rc::ok;
}

// Everything after a successful login; the caller closes the connection.
dump_rc run_dump(mdump_session *s, my_conn *conn) {
  const dump_config *config = &s->config;
  dump_list list{};
  dump_rc rc = config->table_count > 0 ? list_configured(config, &list)
                                       : list_server_tables(conn, config->database, &list);
  if (rc == dump_rc::no_result) {
    worker_fail(s, dump_error::NO_TABLE_LIST);
    rc = dump_rc::failed;
  }
  FILE *file = nullptr;
  dump_writer w{};
  if (rc == dump_rc::ok) {
    counter_store(&s->tables_total, list.count);
    rc = open_output(s, &file);
  }
  if (rc == dump_rc::ok) {
    w.file = file;
    w.bytes_written = &s->bytes_written;
    w.capacity = kBufferSize;
    w.buf = static_cast<uint8_t *>(malloc(kBufferSize));
    rc = w.buf ? set_up_session(conn) : dump_rc::no_memory;
  }
  if (rc == dump_rc::ok) {
    session_set_state(s, DUMP_RUNNING);
    write_header(&w, conn, config);
    rc = dump_all(s, conn, &w, &list);
    if (rc == dump_rc::ok) rc = finish_file(s, &w, &file);
  }
  if (file) {
    if (w.buf) dw_flush(&w);  // what a cancel or failure left in the buffer
    fclose(file);
  }
  free(w.buf);
  dump_list_free(&list);
  return rc;
}

}  // namespace

void *dump_worker(void *arg) {
  mdump_session *s = static_cast<mdump_session *>(arg);
  dump_config *config = &s->config;
  counter_store(&s->start_ms, now_ms());
  my_connect_options opts{};
  int32_t timeout = config->connect_timeout;
  opts.timeout_ms = timeout <= 0 ? 0 : timeout > INT_MAX / 1000 ? INT_MAX : timeout * 1000;
  opts.server_public_key = config->server_public_key[0] ? config->server_public_key : nullptr;
  opts.allow_public_key_retrieval = config->allow_public_key_retrieval != 0;
  opts.unix_socket = config->socket;
  // A cancel is seen from the first step of the login on, and stays armed for every read after.
  opts.cancel = &s->cancel;
  my_conn conn;
  memset(&conn, 0, sizeof conn);
  int32_t rc = my_connect_opts(&conn, config->host, config->port, config->user, config->password,
                               config->database, &opts);
  // The login is over: the password has no further use in this process.
  explicit_bzero(config->password, sizeof config->password);
  if (rc != 0) {
    session_settle(s, dump_rc::conn_failed, &conn);
  } else {
    session_settle(s, run_dump(s, &conn), &conn);
    my_close(&conn);
  }
  counter_store(&s->elapsed_ms, now_ms() - counter_load(&s->start_ms));
  int32_t state = session_state(s);
  if (state == DUMP_STARTING || state == DUMP_RUNNING) session_set_state(s, DUMP_FAILED);
  return nullptr;
}
