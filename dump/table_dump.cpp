// One table's block of the dump file: DROP, CREATE as the server states it, rows as INSERTs.
#include "dump/table_dump.h"

#include <cstdlib>
#include <cstring>

#include "dump/charset_hex.h"
#include "dump/column_plan.h"
#include "dump/object_dump.h"
#include "dump/result_rows.h"
#include "dump/sql_literal.h"
#include "dump/table_list.h"
#include "sql/sql_text.h"

namespace {

// Asks information_schema.TABLES for the name's kind and engine. A name it does not know is
// taken for a table; the dump then fails on it with the server's own text.
dump_rc look_up_kind(dump_context *s, my_conn *conn, const char *table, dump_kind *kind,
                     int32_t *flags) {
  *kind = DUMP_KIND_TABLE;
  *flags = 0;
  sql_text q{};
  st_puts(&q, "SELECT TABLE_TYPE,ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA=");
  st_hex(&q, s->config.database);
  st_puts(&q, " AND TABLE_NAME=");
  st_hex(&q, table);
  return rows_each_built(conn, &q, 2, [kind, flags](const my_value *row) {
    table_kind_of(row[0], row[1], kind, flags);
  });
}

// The schema part: the DROP line and every definition the SHOW CREATE TABLE answer holds.
// A table whose answer gives no definition fails the dump: a file with its DROP and no
// CREATE would lose the table on restore.
dump_rc dump_schema(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                    dump_kind kind) {
  sql_text t{};
  if (s->config.include_drop) {
    st_puts(&t, "DROP ");
    st_puts(&t, kind_word(kind));
    st_puts(&t, " IF EXISTS ");
    st_ident(&t, table);
    st_puts(&t, ";\n");
    if (t.failed) {
      st_free(&t);
      return dump_rc::no_memory;
    }
    int wr = dw_put(w, t.p, t.len);
    st_free(&t);
    if (wr != 0) return worker_fail_write(s, w, dump_error::SCHEMA_WRITE);
  }
  st_puts(&t, "SHOW CREATE TABLE ");
  st_ident(&t, table);
  if (t.failed) {
    st_free(&t);
    return dump_rc::no_memory;
  }
  // An answer of any width is read whole and only its second cell is used; a one-column
  // answer reads that cell as NULL.
  result_rows r;
  dump_rc opened = rows_open(conn, t.p, 2, &r);
  st_free(&t);
  if (opened == dump_rc::no_result) {
    worker_fail(s, dump_error::NO_DEFINITION);
    return dump_rc::failed;
  }
  if (opened != dump_rc::ok) return opened;
  int32_t definitions = 0;
  dump_rc rc = rows_take(conn, opened, &r, [&](const my_value *row) {
    if (!row[1].data) return dump_rc::ok;
    bool strip = kind == DUMP_KIND_VIEW && s->config.strip_definers;
    static const char *const kSemicolon[] = {";"};
    file_definition d;
    dump_rc prepared = prepare_definition(s, row[1].data, row[1].len, strip, nullptr, kind, table,
                                          kSemicolon, 1, &d);
    if (prepared != dump_rc::ok) return prepared;
    int wr = dw_definition(w, d);
    free(d.owned);
    if (wr != 0 || dw_puts(w, "\n\n") != 0)
      return worker_fail_write(s, w, dump_error::SCHEMA_WRITE);
    definitions++;
    return dump_rc::ok;
  });
  if (rc != dump_rc::ok) return rc;
  if (definitions == 0) {
    worker_fail(s, dump_error::NO_DEFINITION);
    return dump_rc::failed;
  }
  return dump_rc::ok;
}

// Records a cell of a numeric column whose bytes are not a number: "bad numeric value in
// `table`.`column`", with the column's whole name from the plan (the result's column
// descriptions hold at most 127 bytes of a name).
dump_rc fail_number(dump_context *s, const char *table, const column_plan *plan,
                    const my_meta &meta, int32_t c) {
  const char *column = column_plan_name(plan, c);
  sql_text where{};
  st_ident(&where, table);
  st_puts(&where, ".");
  st_ident(&where, column && plan->count == meta.count ? column : meta.cols[c].name);
  worker_fail(s, dump_error::BAD_NUMBER, st_str(&where));
  st_free(&where);
  return dump_rc::failed;
}

// Streams the rows of the planned SELECT into INSERT statements of up to rows_per_insert
// rows and about DUMP_INSERT_TEXT_LIMIT bytes each.
// trailer: end the table's rows with a blank line. The count of rows goes to *rows_out.
dump_rc stream_rows(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                    const char *select, const column_plan *plan, bool trailer, int64_t *rows_out) {
  if (s->before_rows) s->before_rows(s->before_rows_arg, conn, select);
  result_rows r;
  dump_rc result = rows_open(conn, select, 1, &r);
  if (result == dump_rc::no_result) return dump_rc::ok;
  if (result != dump_rc::ok) return result;
  const my_meta &meta = r.meta;
  const my_value *row = r.row;
  const int32_t per_insert = s->config.rows_per_insert;
  bool hex = false;  // some column is text of a set written as hexadecimal
  for (int32_t c = 0; c < plan->count; c++) hex = hex || plan->hex_charset[c] != 0;
  // How each column's cells are written, decided once for the whole result.
  uint8_t *kinds = static_cast<uint8_t *>(malloc(static_cast<size_t>(meta.count)));
  if (!kinds) {
    rows_close(&r);
    return dump_rc::no_memory;
  }
  for (int32_t c = 0; c < meta.count; c++)
    kinds[c] = dw_cell_kind(meta.cols[c].type, meta.cols[c].charset);
  bool in_statement = false;
  int32_t in_stmt_rows = 0;
  uint64_t stmt_start = 0;
  int64_t table_rows = 0;
  bool write_failed = false;
  int32_t bad_number = -1;  // the column of a numeric cell that is not a number
  for (;;) {
    // A cancel raised while a row was read or written stops here, between rows; the read
    // below would fail on it too (the client looks at the flag before every packet), but as
    // a failed receive.
    if (session_cancelled(s)) {
      result = dump_rc::cancelled;  // the open statement stays without its ";"
      break;
    }
    int32_t rc = rows_next(conn, &r);
    if (rc == 0) {
      if ((in_statement && dw_puts(w, ";\n") != 0) ||
          (trailer && table_rows > 0 && dw_puts(w, "\n") != 0))
        write_failed = true;
      break;
    }
    if (rc < 0) {
      result = dump_rc::conn_failed;
      break;
    }
    int wr;
    if (!in_statement) {
      stmt_start = dw_position(w);
      wr = dw_put(w, plan->insert_head.p, plan->insert_head.len);
      in_statement = true;
      in_stmt_rows = 0;
    } else {
      wr = dw_puts(w, ",\n(");
    }
    if (!hex && wr == 0) {
      wr = dw_sql_row(w, row, kinds, meta.count, conn->buf + conn->pkt_len, &bad_number);
    }
    for (int32_t c = 0; hex && c < meta.count && wr == 0; c++) {
      if (c > 0) wr = dw_put(w, ",", 1);
      if (wr != 0) break;
      if (c < plan->count && plan->hex_charset[c]) {
        wr = dw_text_as_hex(w, &row[c], plan->hex_charset[c]);
      } else {
        wr = dw_sql_value(w, &row[c], meta.cols[c].type, meta.cols[c].charset);
        if (wr == DW_NOT_A_NUMBER) bad_number = c;
      }
    }
    if (wr == 0) wr = dw_put(w, ")", 1);
    if (wr != 0) {
      write_failed = bad_number < 0;
      break;
    }
    in_stmt_rows++;
    table_rows++;
    counter_add(&s->rows_written, 1);
    if (in_stmt_rows >= per_insert || dw_position(w) - stmt_start >= DUMP_INSERT_TEXT_LIMIT) {
      if (dw_puts(w, ";\n") != 0 || dw_statement_end(w) != 0) {
        write_failed = true;
        break;
      }
      in_statement = false;
    }
  }
  if (bad_number >= 0) result = fail_number(s, table, plan, meta, bad_number);
  free(kinds);
  rows_close(&r);
  if (rows_out) *rows_out = table_rows;
  if (write_failed) return worker_fail_write(s, w, dump_error::DATA_WRITE);
  return result;
}

// The block's DROP and definition; an unknown kind is looked up first (and a table without
// transactions found so noted as read outside the snapshot).
dump_rc table_head(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                   dump_kind *kind, int32_t *flags) {
  const dump_config &c = s->config;
  dump_rc rc = dump_rc::ok;
  if (*kind == DUMP_KIND_UNKNOWN && (c.include_schema || c.include_data)) {
    rc = look_up_kind(s, conn, table, kind, flags);
    if (rc == dump_rc::ok && (*flags & DUMP_NO_TRANSACTIONS) && !session_note_unlocked(s, table))
      rc = dump_rc::no_memory;
  }
  if (rc == dump_rc::ok && c.include_schema) rc = dump_schema(s, conn, w, table, *kind);
  return rc;
}

// The rows of table, limited by where (null: every row).
// The rows of table that where selects (null: every row), in the order of order_by (null: the
// server's), read with the column plan in kept (loaded when it holds none; null: a plan of its
// own).
dump_rc table_rows(dump_context *s, my_conn *conn, dump_writer *w, const char *table, int32_t flags,
                   const char *where, const char *order_by, table_rows_plan *kept, bool trailer,
                   int64_t *rows_out) {
  table_rows_plan own{};
  table_rows_plan *p = kept ? kept : &own;
  dump_rc rc = dump_rc::ok;
  if (!p->loaded) {
    bool history = (flags & DUMP_VERSIONED) && s->config.include_history;
    rc = column_plan_load(s, conn, s->config.database, table, history, &p->plan);
    if (rc == dump_rc::ok)
      p->loaded = 1;
    else
      column_plan_free(&p->plan);
  }
  const column_plan &plan = p->plan;
  if (rc == dump_rc::ok && !plan.no_columns) {
    sql_text ranged{};
    if (where || order_by) {
      st_puts(&ranged, plan.select.p);
      if (where && where[0]) {
        st_puts(&ranged, " WHERE ");
        st_puts(&ranged, where);
      }
      if (order_by) {
        st_puts(&ranged, " ORDER BY ");
        st_puts(&ranged, order_by);
      }
    }
    if (ranged.failed)
      rc = dump_rc::no_memory;
    else
      rc = stream_rows(s, conn, w, table, ranged.p ? ranged.p : plan.select.p, &plan, trailer,
                       rows_out);
    st_free(&ranged);
  }
  if (!kept) table_rows_plan_free(&own);
  return rc;
}

dump_rc table_block(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                    dump_kind kind, int32_t flags) {
  dump_rc rc = table_head(s, conn, w, table, &kind, &flags);
  // A view has no rows of its own; the rows of MERGE, FEDERATED, CONNECT and SPIDER tables
  // live in other tables, which the restore fills.
  if (rc != dump_rc::ok || !s->config.include_data || kind == DUMP_KIND_VIEW ||
      (flags & DUMP_ROWS_ELSEWHERE))
    return rc;
  return table_rows(s, conn, w, table, flags, nullptr, nullptr, nullptr, true, nullptr);
}

// A cancel is the caller's to settle; anything else is settled here.
dump_rc settled(dump_context *s, dump_rc rc, const my_conn *conn) {
  return rc == dump_rc::cancelled ? rc : session_settle(s, rc, conn);
}

}  // namespace

dump_rc dump_one_table(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                       dump_kind kind, int32_t flags) {
  session_set_table(s, table);
  return settled(s, table_block(s, conn, w, table, kind, flags), conn);
}

dump_rc dump_table_head(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                        dump_kind kind, int32_t flags) {
  session_set_table(s, table);
  return settled(s, table_head(s, conn, w, table, &kind, &flags), conn);
}

dump_rc dump_table_rows(dump_context *s, my_conn *conn, dump_writer *w, const char *table,
                        int32_t flags, const char *where, const char *order_by,
                        table_rows_plan *plan, int64_t *rows_out) {
  *rows_out = 0;
  return settled(s, table_rows(s, conn, w, table, flags, where, order_by, plan, false, rows_out),
                 conn);
}

void table_rows_plan_free(table_rows_plan *plan) {
  if (plan->loaded) column_plan_free(&plan->plan);
  plan->loaded = 0;
}
