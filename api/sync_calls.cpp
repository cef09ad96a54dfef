// The synchronous calls: log in, run at most one listing query, reply in g_sync_buf.
#include <cstdio>
#include <cstring>

#include "api/json_reply.h"
#include "api/mysqldump.h"
#include "client/wire.h"
#include "dump/dump_connect.h"
#include "dump/result_rows.h"
#include "sql/sql_text.h"

namespace {

// Both listing queries give 1 or 3 columns; a row is never read into fewer cells than the
// result has, so a wider result is refused.
constexpr int LIST_CELLS = 8;

// A listed name keeps at most this many bytes.
constexpr uint64_t NAME_MAX_BYTES = 255;

// A connection's failure text, held by value so that it outlives the connection's record.
struct conn_text {
  char text[512];
};

conn_text failure_text(const my_conn *conn) {
  conn_text t;
  conn_failure_text(conn, t.text, sizeof t.text);
  return t;
}

void reply_error(const char *text) {
  failure_reply(text, g_sync_buf, sizeof g_sync_buf);
}

// Copies a cell of at most 255 bytes into a terminated name.
void cell_name(const my_value *cell, char out[NAME_MAX_BYTES + 1]) {
  uint64_t n = cell->len < NAME_MAX_BYTES ? cell->len : NAME_MAX_BYTES;
  memcpy(out, cell->data, n);
  out[n] = '\0';
}

// The rows and data-bytes texts go into the reply unquoted, so only decimal digits are taken
// from the server; anything else (NULL, a missing column, too long, not a number) is "0".
void cell_number(const my_value *row, int count, int index, char out[32]) {
  memcpy(out, "0", 2);
  if (index >= count) return;
  const my_value *cell = &row[index];
  if (!cell->data || cell->len == 0 || cell->len > 30) return;
  for (uint64_t i = 0; i < cell->len; i++)
    if (cell->data[i] < '0' || cell->data[i] > '9') return;
  memcpy(out, cell->data, cell->len);
  out[cell->len] = '\0';
}

// Runs a listing query and streams its rows into the reply opened with head: add(row, count,
// &len, first) appends one element and returns 1 when it did. Any failure once the query
// was sent replaces the whole reply by the error reply with the connection's text, so a
// partial list never passes as complete. Closes the connection in every case.
template <typename Add>
void run_listing(my_conn *conn, const char *sql, const char *head, Add add) {
  size_t len = static_cast<size_t>(snprintf(g_sync_buf, sizeof g_sync_buf, "%s", head));
  result_rows rows;
  dump_rc opened = rows_open(conn, sql, 1, &rows);
  if (opened == dump_rc::ok && rows.meta.count > LIST_CELLS) {
    char count[16];
    char text[64];
    snprintf(count, sizeof count, "%d", rows.meta.count);
    api_error_text(api_error::UNEXPECTED_COLUMNS, count, text, sizeof text);
    rows_close(&rows);
    my_close(conn);
    reply_error(text);
    return;
  }
  int first = 1;
  dump_rc rc = rows_take(conn, opened, &rows, [&](const my_value *row) {
    if (row[0].data && add(row, rows.meta.count, &len, first)) first = 0;
  });
  if (rc != dump_rc::ok) {
    char text[64];
    my_close(conn);
    reply_error(rc == dump_rc::no_memory
                    ? api_error_text(api_error::NO_MEMORY, nullptr, text, sizeof text)
                    : failure_text(conn).text);
    return;
  }
  memcpy(g_sync_buf + len, "]}", 3);
  my_close(conn);
}

}  // namespace

// Order of checks: a null or invalid document, then a value refused for its length, then a
// missing user; only then is a connection attempted.
api_rc sync_connect(const char *text, my_conn *conn, lib_config *config) {
  if (read_config(text, config) != api_rc::ok) return api_rc::failed;
  if (config->refused[0]) return api_fail_text(config->refused);
  if (!config->user[0]) return api_fail(api_error::USER_REQUIRED);
  my_connect_options opts = dump_login_options(config);
  // Once logged in, no wait for the server is longer than the login's bound either: a server
  // that goes silent, or sends a listing without end, cannot hold the host's thread.
  opts.read_timeout_ms = opts.timeout_ms;
  if (my_connect_opts(conn, config->host, config->port, config->user, config->password, nullptr,
                      &opts) != 0) {
    return api_fail_text(failure_text(conn).text);
  }
  return api_rc::ok;
}

namespace {

// The configuration of the synchronous call in progress. The record is large (the table list
// alone is 128 KiB): static, it stays off the caller's stack, which is safe because these calls
// are made one at a time. Wiped at the end of every call, password and all.
lib_config g_sync_config;

// sync_connect for the three replying calls into g_sync_config: on failure the error reply is
// already written and the configuration wiped.
bool sync_open(const char *text, my_conn *conn) {
  if (sync_connect(text, conn, &g_sync_config) == api_rc::ok) return true;
  explicit_bzero(&g_sync_config, sizeof g_sync_config);
  reply_error(g_err);
  return false;
}

// Ends a replying call: the configuration is wiped, the reply returned.
const char *sync_reply() {
  explicit_bzero(&g_sync_config, sizeof g_sync_config);
  return g_sync_buf;
}

}  // namespace

extern "C" const char *mdump_last_error(void) {
  return g_err;
}

extern "C" const char *mdump_test_connection(const char *config_json) {
  my_conn conn;
  if (!sync_open(config_json, &conn)) return g_sync_buf;
  char esc[128];
  json_escape(conn.server_version, esc, sizeof esc);
  int n = snprintf(g_sync_buf, sizeof g_sync_buf, "{\"ok\":true,\"server_version\":\"%s\"", esc);
  const char *protocol = nullptr;
  const char *cipher = nullptr;
  if (conn_tls_info(&conn, &protocol, &cipher)) {
    char proto_esc[64];
    char cipher_esc[192];
    json_escape(protocol, proto_esc, sizeof proto_esc);
    json_escape(cipher, cipher_esc, sizeof cipher_esc);
    snprintf(g_sync_buf + n, sizeof g_sync_buf - static_cast<size_t>(n),
             ",\"encrypted\":true,\"tls_protocol\":\"%s\",\"tls_cipher\":\"%s\"}", proto_esc,
             cipher_esc);
  } else {
    snprintf(g_sync_buf + n, sizeof g_sync_buf - static_cast<size_t>(n), ",\"encrypted\":false}");
  }
  my_close(&conn);
  return sync_reply();
}

extern "C" const char *mdump_list_databases(const char *config_json) {
  my_conn conn;
  if (!sync_open(config_json, &conn)) return g_sync_buf;
  run_listing(&conn, "SHOW DATABASES", "{\"ok\":true,\"databases\":[",
              [](const my_value *row, int, size_t *len, int first) {
                char name[NAME_MAX_BYTES + 1];
                char esc[512];
                cell_name(&row[0], name);
                json_escape(name, esc, sizeof esc);
                size_t e = strlen(esc);
                if (e + *len + 8 > SYNC_BUF_SIZE - 1) return 0;
                *len += static_cast<size_t>(snprintf(g_sync_buf + *len, SYNC_BUF_SIZE - *len,
                                                     "%s\"%s\"", first ? "" : ",", esc));
                return 1;
              });
  return sync_reply();
}

// The database name travels as a hexadecimal literal: no byte of it can end the literal or
// be read as an escape, whatever the server's sql_mode.
extern "C" const char *mdump_list_tables(const char *config_json) {
  my_conn conn;
  if (!sync_open(config_json, &conn)) return g_sync_buf;
  if (!g_sync_config.database[0]) {
    my_close(&conn);
    char text[64];
    reply_error(api_error_text(api_error::DATABASE_REQUIRED, nullptr, text, sizeof text));
    return sync_reply();
  }
  char hex[2 * DUMP_NAME_SIZE + 1];
  hex_digits_into(g_sync_config.database, hex);
  char sql[1024];
  snprintf(sql, sizeof sql,
           "SELECT TABLE_NAME, IFNULL(TABLE_ROWS,0), IFNULL(DATA_LENGTH,0) FROM "
           "information_schema.TABLES WHERE TABLE_SCHEMA=_utf8mb4 X'%s' AND TABLE_TYPE IN "
           "('BASE TABLE','SYSTEM VERSIONED','SEQUENCE') ORDER BY TABLE_NAME",
           hex);
  run_listing(&conn, sql, "{\"ok\":true,\"tables\":[",
              [](const my_value *row, int count, size_t *len, int first) {
                char name[NAME_MAX_BYTES + 1];
                char esc[512];
                char rows[32];
                char bytes[32];
                cell_name(&row[0], name);
                cell_number(row, count, 1, rows);
                cell_number(row, count, 2, bytes);
                json_escape(name, esc, sizeof esc);
                size_t e = strlen(esc);
                if (e + *len + 80 > SYNC_BUF_SIZE - 1) return 0;
                char elem[700];
                int n =
                    snprintf(elem, sizeof elem, "%s{\"name\":\"%s\",\"rows\":%s,\"data_bytes\":%s}",
                             first ? "" : ",", esc, rows, bytes);
                // The element, the closing "]}" and the terminator must all fit.
                if (*len + static_cast<size_t>(n) + 3 > SYNC_BUF_SIZE) return 0;
                memcpy(g_sync_buf + *len, elem, static_cast<size_t>(n) + 1);
                *len += static_cast<size_t>(n);
                return 1;
              });
  return sync_reply();
}
