// The object list of a dump: tables, sequences and views, routines, triggers and events.
#include "dump/table_list.h"

#include <cstdlib>
#include <cstring>

#include "dump/result_rows.h"
#include "sql/sql_text.h"

namespace {

// Engines whose rows live in other tables or on other servers: dumping their rows would
// insert them a second time (MERGE) or into a remote table (FEDERATED, CONNECT, SPIDER).
bool rows_live_elsewhere(const my_value &engine) {
  static const char *const kEngines[] = {"MRG_MyISAM", "MERGE", "FEDERATED", "CONNECT", "SPIDER"};
  for (const char *e : kEngines)
    if (cell_is_nocase(engine, e)) return true;
  return false;
}

// Engines with transactions, whose rows a consistent snapshot covers. Any other engine
// (MyISAM, Aria, MEMORY, CSV, ARCHIVE, ...) is taken for one without.
bool has_transactions(const my_value &engine) {
  static const char *const kEngines[] = {"InnoDB", "RocksDB", "TokuDB"};
  for (const char *e : kEngines)
    if (cell_is_nocase(engine, e)) return true;
  return false;
}

// Reads every row of an opened answer and calls take for each; take returns ok to go on. A
// NULL name in cell `key` fails the listing: the object would silently leave the dump.
template <typename Take>
dump_rc take_rows(my_conn *conn, result_rows *r, int32_t key, dump_list *list, Take take) {
  return rows_take(conn, dump_rc::ok, r, [&](const my_value *row) {
    if (row[key].data) return take(row);
    format_failure(dump_error::NULL_TABLE_NAME, nullptr, list->refused, sizeof list->refused);
    return dump_rc::refused;
  });
}

// Sends a query built around the database name (head, the name as a hexadecimal literal or
// quoted, tail) and takes its rows as take_rows does.
template <typename Take>
dump_rc each_row(my_conn *conn, const char *head, const char *db, const char *tail, int32_t cells,
                 dump_list *list, Take take, bool quoted = false, int32_t key = 0) {
  sql_text q{};
  st_puts(&q, head);
  if (quoted)
    st_ident(&q, db);
  else
    st_hex(&q, db);
  st_puts(&q, tail);
  result_rows r;
  dump_rc opened = rows_open_built(conn, &q, cells, &r);
  if (opened != dump_rc::ok) return opened;
  return take_rows(conn, &r, key, list, take);
}

dump_rc list_tables(my_conn *conn, const char *db, dump_list *list) {
  return each_row(conn,
                  "SELECT TABLE_NAME,TABLE_TYPE,ENGINE FROM information_schema.TABLES "
                  "WHERE TABLE_SCHEMA=",
                  db, " ORDER BY BINARY TABLE_NAME", 3, list, [list](const my_value *row) {
                    dump_kind kind;
                    int32_t flags;
                    table_kind_of(row[1], row[2], &kind, &flags);
                    return list_add(list, row[0].data, row[0].len, kind, flags);
                  });
}

dump_kind routine_kind(const my_value &type) {
  if (cell_is_nocase(type, "PROCEDURE")) return DUMP_KIND_PROCEDURE;
  if (cell_is_nocase(type, "FUNCTION")) return DUMP_KIND_FUNCTION;
  if (cell_is_nocase(type, "PACKAGE")) return DUMP_KIND_PACKAGE;
  if (cell_is_nocase(type, "PACKAGE BODY")) return DUMP_KIND_PACKAGE_BODY;
  return DUMP_KIND_UNKNOWN;
}

// Routines from mysql.proc: an account that may not read it gets the server's refusal
// rather than a list from which information_schema silently leaves out what it may not see.
// Packages come before their bodies. A routine of a type the dump does not know (or NULL)
// fails the listing, naming it: it would otherwise be left out of a dump reported done.
dump_rc list_routines(my_conn *conn, const char *db, dump_list *list) {
  auto take = [list](const my_value *row) {
    dump_kind kind = routine_kind(row[1]);
    if (kind != DUMP_KIND_UNKNOWN) return list_add(list, row[0].data, row[0].len, kind, 0);
    sql_text what{};
    st_ident(&what, row[0].data, row[0].len);
    st_puts(&what, " (type ");
    if (row[1].data)
      st_ident(&what, row[1].data, row[1].len);
    else
      st_puts(&what, "NULL");
    st_puts(&what, ")");
    format_name_failure(dump_error::ROUTINE_TYPE, reinterpret_cast<const uint8_t *>(st_str(&what)),
                        what.len, list->refused, sizeof list->refused);
    bool failed = what.failed;
    st_free(&what);
    return failed ? dump_rc::no_memory : dump_rc::refused;
  };
  dump_rc rc = each_row(conn, "SELECT name,type FROM mysql.proc WHERE db=", db,
                        " ORDER BY type,BINARY name", 2, list, take);
  if (rc == dump_rc::conn_failed && conn->err_code == 1146) {  // no mysql.proc on this server
    rc = each_row(conn,
                  "SELECT ROUTINE_NAME,ROUTINE_TYPE FROM information_schema.ROUTINES WHERE "
                  "ROUTINE_SCHEMA=",
                  db, " ORDER BY ROUTINE_TYPE,BINARY ROUTINE_NAME", 2, list, take);
  }
  return rc;
}

// Triggers grouped by table, in the order in which each table's triggers fire, so that
// creating them one after the other gives the same order again. With a configured table
// list only the triggers of the listed tables are taken.
dump_rc list_triggers(my_conn *conn, const char *db, const dump_config *config, dump_list *list) {
  return each_row(
      conn,
      "SELECT TRIGGER_NAME,EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE "
      "TRIGGER_SCHEMA=",
      db, " ORDER BY BINARY EVENT_OBJECT_TABLE,ACTION_TIMING,EVENT_MANIPULATION,ACTION_ORDER", 2,
      list, [list, config](const my_value *row) {
        if (config && config->table_count > 0) {
          bool listed = false;
          for (int32_t i = 0; i < config->table_count && !listed; i++)
            listed = cell_is(row[1], config->tables[i]);
          if (!listed) return dump_rc::ok;
        }
        return list_add(list, row[0].data, row[0].len, DUMP_KIND_TRIGGER, 0);
      });
}

// SHOW EVENTS, not information_schema.EVENTS: without the EVENT privilege the statement is
// refused, where the table would answer with no rows. The name is the second column.
dump_rc list_events(my_conn *conn, const char *db, dump_list *list) {
  return each_row(
      conn, "SHOW EVENTS FROM ", db, "", 2, list,
      [list](const my_value *row) {
        return list_add(list, row[1].data, row[1].len, DUMP_KIND_EVENT, 0);
      },
      true, 1);
}

// The listings of the other kinds, in the order the options name them; records the kind of
// a listing that failed.
dump_rc list_others(my_conn *conn, const char *db, const dump_config *config,
                    const dump_list_options *opts, dump_list *list, dump_kind *failed_kind) {
  dump_rc rc = dump_rc::ok;
  if (opts->routines && !config) {
    *failed_kind = DUMP_KIND_PROCEDURE;
    rc = list_routines(conn, db, list);
  }
  if (rc == dump_rc::ok && opts->triggers) {
    *failed_kind = DUMP_KIND_TRIGGER;
    rc = list_triggers(conn, db, config, list);
  }
  if (rc == dump_rc::ok && opts->events && !config) {
    *failed_kind = DUMP_KIND_EVENT;
    rc = list_events(conn, db, list);
  }
  if (rc == dump_rc::ok) *failed_kind = DUMP_KIND_UNKNOWN;
  return rc;
}

// Names are copied into blocks that are never moved, so an entry's pointer stays valid as
// the list grows.
struct name_block_head {
  dump_name_block *next;
  uint64_t used;
};

constexpr uint64_t kBlockBytes = 65536;
constexpr uint64_t kBlockRoom = kBlockBytes - sizeof(name_block_head);

}  // namespace

struct dump_name_block {
  name_block_head head;
  char bytes[kBlockRoom];
};

namespace {

// A copy of len bytes and a terminator in the list's blocks, or null when memory ran out.
const char *keep_name(dump_list *list, const uint8_t *name, uint64_t len) {
  dump_name_block *b = list->names;
  if (!b || kBlockRoom - b->head.used < len + 1) {
    b = static_cast<dump_name_block *>(malloc(sizeof(dump_name_block)));
    if (!b) return nullptr;
    b->head.next = list->names;
    b->head.used = 0;
    list->names = b;
  }
  char *p = b->bytes + b->head.used;
  memcpy(p, name, len);
  p[len] = 0;
  b->head.used += len + 1;
  return p;
}

// ok when the name can be used exactly as the server sent it, else refused with the reason in
// list->refused.
dump_rc check_name(dump_list *list, const uint8_t *name, uint64_t len) {
  dump_error e;
  if (memchr(name, 0, len))
    e = dump_error::TABLE_NAME_ZERO;
  else if (len > DUMP_NAME_SIZE - 1)
    e = dump_error::TABLE_NAME_TOO_LONG;
  else if (list->count >= DUMP_MAX_LISTED)
    e = dump_error::TOO_MANY_TABLES;
  else
    return dump_rc::ok;
  format_name_failure(e, name, e == dump_error::TOO_MANY_TABLES ? 0 : len, list->refused,
                      sizeof list->refused);
  return dump_rc::refused;
}

}  // namespace

void table_kind_of(const my_value &type, const my_value &engine, dump_kind *kind, int32_t *flags) {
  *flags = 0;
  if (cell_is_nocase(type, "VIEW")) {
    *kind = DUMP_KIND_VIEW;
    return;
  }
  *kind = cell_is_nocase(type, "SEQUENCE") ? DUMP_KIND_SEQUENCE : DUMP_KIND_TABLE;
  if (cell_is_nocase(type, "SYSTEM VERSIONED")) *flags |= DUMP_VERSIONED;
  if (rows_live_elsewhere(engine))
    *flags |= DUMP_ROWS_ELSEWHERE;
  else if (*kind == DUMP_KIND_TABLE && !has_transactions(engine))
    *flags |= DUMP_NO_TRANSACTIONS;
}

dump_rc list_add(dump_list *list, const uint8_t *name, uint64_t len, dump_kind kind,
                 int32_t flags) {
  dump_rc checked = check_name(list, name, len);
  if (checked != dump_rc::ok) return checked;
  if (list->count == list->cap) {
    if (list->cap > INT32_MAX / 2) return dump_rc::no_memory;
    int32_t cap = list->cap ? list->cap * 2 : 64;
    void *p = realloc(list->items, static_cast<size_t>(cap) * sizeof(dump_list_entry));
    if (!p) return dump_rc::no_memory;
    list->items = static_cast<dump_list_entry *>(p);
    list->cap = cap;
  }
  const char *kept = keep_name(list, name, len);
  if (!kept) return dump_rc::no_memory;
  list->items[list->count++] = dump_list_entry{kept, kind, flags};
  return dump_rc::ok;
}

dump_rc list_server_tables(my_conn *conn, const char *db, const dump_list_options *opts,
                           dump_list *list, dump_kind *failed_kind) {
  *failed_kind = DUMP_KIND_TABLE;
  dump_rc rc = list_tables(conn, db, list);
  if (rc == dump_rc::ok) rc = list_others(conn, db, nullptr, opts, list, failed_kind);
  return rc;
}

dump_rc list_configured(my_conn *conn, const dump_config *config, const dump_list_options *opts,
                        dump_list *list, dump_kind *failed_kind) {
  *failed_kind = DUMP_KIND_UNKNOWN;
  for (int32_t i = 0; i < config->table_count; i++) {
    const char *name = config->tables[i];
    if (list_add(list, reinterpret_cast<const uint8_t *>(name), strnlen(name, DUMP_NAME_SIZE - 1),
                 DUMP_KIND_UNKNOWN, 0) != dump_rc::ok)
      return dump_rc::no_memory;
  }
  return list_others(conn, config->database, config, opts, list, failed_kind);
}

void dump_list_free(dump_list *list) {
  while (list->names) {
    dump_name_block *next = list->names->head.next;
    free(list->names);
    list->names = next;
  }
  free(list->items);
  *list = dump_list{};
}
