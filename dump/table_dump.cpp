// One table's block of the dump file: DROP, CREATE as the server states it, rows as INSERTs.
#include <cstdlib>
#include <cstring>

#include "dump/charset_hex.h"
#include "dump/column_plan.h"
#include "dump/dump.h"
#include "dump/object_dump.h"
#include "dump/result_rows.h"
#include "dump/sql_text.h"
#include "dump/table_list.h"

namespace {

// Quoted names hold a name of MDUMP_NAME_SIZE - 1 bytes with every byte a doubled backtick.
constexpr uint64_t kQuotedSize = 2 * MDUMP_NAME_SIZE + 8;

// Records why rows_open gave no rows: the connection's failure, or memory.
int32_t fail_open(mdump_session *s, const my_conn *conn, int32_t rc) {
  if (rc == -3) {
    worker_fail(s, "out of memory");
  } else {
    worker_fail_conn(s, conn);
  }
  return -1;
}

// Asks information_schema.TABLES for the name's kind and engine. A name it does not know is
// taken for a table; the dump then fails on it with the server's own text.
int32_t look_up_kind(mdump_session *s, my_conn *conn, const char *table, dump_kind *kind,
                     int32_t *flags) {
  *kind = DUMP_KIND_TABLE;
  *flags = 0;
  sql_text q{};
  st_puts(&q, "SELECT TABLE_TYPE,ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA=");
  st_hex(&q, s->config.database);
  st_puts(&q, " AND TABLE_NAME=");
  st_hex(&q, table);
  if (q.failed) {
    st_free(&q);
    worker_fail(s, "out of memory");
    return -1;
  }
  result_rows r;
  int32_t rc = rows_open(conn, q.p, 2, &r);
  st_free(&q);
  if (rc == 0) return 0;
  if (rc != 1) return fail_open(s, conn, rc);
  while ((rc = rows_next(conn, &r)) == 1) table_kind_of(r.row[0], r.row[1], kind, flags);
  rows_close(&r);
  if (rc < 0) {
    worker_fail_conn(s, conn);
    return -1;
  }
  return 0;
}

// The schema part: the DROP line and every definition the SHOW CREATE TABLE answer holds.
// A table whose answer gives no definition fails the dump: a file with its DROP and no
// CREATE would lose the table on restore.
int32_t dump_schema(mdump_session *s, my_conn *conn, dump_writer *w, const char *quoted,
                    dump_kind kind) {
  if (s->config.include_drop) {
    if (dw_printf(w, "DROP %s IF EXISTS `%s`;\n", kind_word(kind), quoted) != 0) {
      worker_fail(s, "write failed");
      return -1;
    }
  }
  char stmt[kQuotedSize + 32];
  snprintf(stmt, sizeof stmt, "SHOW CREATE TABLE `%s`", quoted);
  // An answer of any width is read whole and only its second cell is used; a one-column
  // answer reads that cell as NULL.
  result_rows r;
  int32_t rc = rows_open(conn, stmt, 2, &r);
  if (rc == 0) {
    worker_fail(s, "missing table definition");
    return -1;
  }
  if (rc != 1) return fail_open(s, conn, rc);
  int32_t definitions = 0;
  while ((rc = rows_next(conn, &r)) == 1) {
    if (!r.row[1].data) continue;
    bool strip = kind == DUMP_KIND_VIEW && s->config.strip_definers;
    if (dw_definition(w, r.row[1].data, r.row[1].len, strip) != 0 || dw_puts(w, ";\n\n") != 0) {
      rows_close(&r);
      worker_fail(s, "write failed");
      return -1;
    }
    definitions++;
  }
  rows_close(&r);
  if (rc < 0) {
    worker_fail_conn(s, conn);
    return -1;
  }
  if (definitions == 0) {
    worker_fail(s, "missing table definition");
    return -1;
  }
  return 0;
}

// Bytes of the file so far, written or waiting in the buffer; the difference of two readings
// is the length of the text between them.
uint64_t out_pos(const dump_writer *w) {
  return static_cast<uint64_t>(counter_load(&w->session->bytes_written)) + w->fill;
}

// Streams the rows of the planned SELECT into INSERT statements of up to rows_per_insert
// rows and about DUMP_INSERT_TEXT_LIMIT bytes each.
int32_t stream_rows(mdump_session *s, my_conn *conn, dump_writer *w, const column_plan *plan) {
  result_rows r;
  int32_t rc = rows_open(conn, plan->select.p, 1, &r);
  if (rc == 0) return 0;
  if (rc != 1) return fail_open(s, conn, rc);
  const my_meta &meta = r.meta;
  const my_value *row = r.row;
  const int32_t per_insert = s->config.rows_per_insert;
  bool hex = false;  // some column is text of a set written as hexadecimal
  for (int32_t c = 0; c < plan->hex_count; c++) hex = hex || plan->hex_charset[c] != 0;
  const int64_t start = counter_load(&s->start_ms);
  bool in_statement = false;
  int32_t in_stmt_rows = 0;
  uint64_t stmt_start = 0;
  int64_t table_rows = 0;
  int32_t result = 0;
  bool write_failed = false;
  for (;;) {
    rc = rows_next(conn, &r);
    if (rc == 0) {
      if ((in_statement && dw_puts(w, ";\n") != 0) || (table_rows > 0 && dw_puts(w, "\n") != 0))
        write_failed = true;
      break;
    }
    if (rc < 0) {
      worker_fail_conn(s, conn);
      result = -1;
      break;
    }
    if (session_cancelled(s)) {
      result = -2;  // the open statement stays without its ";"
      break;
    }
    int wr;
    if (!in_statement) {
      stmt_start = out_pos(w);
      wr = dw_put(w, plan->insert_head.p, plan->insert_head.len);
      in_statement = true;
      in_stmt_rows = 0;
    } else {
      wr = dw_puts(w, ",\n(");
    }
    for (int32_t c = 0; c < meta.count && wr == 0; c++) {
      if (c > 0) wr = dw_put(w, ",", 1);
      if (wr != 0) break;
      if (hex && c < plan->hex_count && plan->hex_charset[c])
        wr = dw_text_as_hex(w, &row[c], plan->hex_charset[c]);
      else
        wr = dw_sql_value(w, &row[c], meta.cols[c].type, meta.cols[c].charset);
    }
    if (wr == 0) wr = dw_put(w, ")", 1);
    if (wr != 0) {
      write_failed = true;
      break;
    }
    in_stmt_rows++;
    table_rows++;
    counter_add(&s->rows_written, 1);
    counter_store(&s->elapsed_ms, now_ms() - start);
    if (in_stmt_rows >= per_insert || out_pos(w) - stmt_start >= DUMP_INSERT_TEXT_LIMIT) {
      if (dw_puts(w, ";\n") != 0) {
        write_failed = true;
        break;
      }
      in_statement = false;
    }
  }
  rows_close(&r);
  if (write_failed) {
    worker_fail(s, "write failed (disk full?)");
    result = -1;
  }
  return result;
}

}  // namespace

int32_t dump_one_object(mdump_session *s, my_conn *conn, dump_writer *w, const char *table,
                        dump_kind kind, int32_t flags) {
  char quoted[kQuotedSize];
  quote_ident_into(table, quoted, sizeof quoted);
  session_set_table(s, table);
  if (kind == DUMP_KIND_UNKNOWN && (s->config.include_schema || s->config.include_data)) {
    if (look_up_kind(s, conn, table, &kind, &flags) != 0) return -1;
  }
  if (s->config.include_schema && dump_schema(s, conn, w, quoted, kind) != 0) return -1;
  // A view has no rows of its own; the rows of MERGE, FEDERATED, CONNECT and SPIDER tables
  // live in other tables, which the restore fills.
  if (!s->config.include_data || kind == DUMP_KIND_VIEW || (flags & DUMP_ROWS_ELSEWHERE)) return 0;
  column_plan plan;
  bool history = (flags & DUMP_VERSIONED) && s->config.include_history;
  int32_t rc = column_plan_load(conn, s->config.database, table, history, &plan);
  if (rc == 0 && !plan.no_columns)
    rc = stream_rows(s, conn, w, &plan);
  else if (rc == -1)
    worker_fail_conn(s, conn);
  else if (rc == -3) {
    worker_fail(s, "out of memory");
    rc = -1;
  }
  column_plan_free(&plan);
  return rc;
}

int32_t dump_one_table(mdump_session *s, my_conn *conn, dump_writer *w, const char *table) {
  return dump_one_object(s, conn, w, table, DUMP_KIND_UNKNOWN, 0);
}
