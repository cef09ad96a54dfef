// The object list of a dump: tables, sequences and views, routines, triggers and events.
#include "dump/table_list.h"

#include <cstdlib>
#include <cstring>

#include "dump/name_pattern.h"
#include "dump/object_order.h"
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
// creating them one after the other gives the same order again. With tables (the entries
// before the first trigger) an index of those tables' names, only their triggers are taken.
dump_rc list_triggers(my_conn *conn, const char *db, const name_index *tables, dump_list *list) {
  return each_row(
      conn,
      "SELECT TRIGGER_NAME,EVENT_OBJECT_TABLE FROM information_schema.TRIGGERS WHERE "
      "TRIGGER_SCHEMA=",
      db, " ORDER BY BINARY EVENT_OBJECT_TABLE,ACTION_TIMING,EVENT_MANIPULATION,ACTION_ORDER", 2,
      list, [list, tables](const my_value *row) {
        if (tables &&
            (!row[1].data ||
             name_index_find(tables, reinterpret_cast<const char *>(row[1].data), row[1].len) < 0))
          return dump_rc::ok;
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
// a listing that failed. configured: the list holds the configuration's tables, so routines
// and events are left out; filtered (or configured): only the listed tables' triggers.
dump_rc list_others(my_conn *conn, const char *db, bool configured, bool filtered,
                    const dump_list_options *opts, dump_list *list, dump_kind *failed_kind) {
  dump_rc rc = dump_rc::ok;
  if (opts->routines && !configured) {
    *failed_kind = DUMP_KIND_PROCEDURE;
    rc = list_routines(conn, db, list);
  }
  if (rc == dump_rc::ok && opts->triggers) {
    *failed_kind = DUMP_KIND_TRIGGER;
    // The index reads a copy of the tables' entries: the list grows (and moves) as the
    // triggers are added, while the names stay where they are.
    name_index *tables = nullptr;
    dump_list_entry *copy = nullptr;
    int32_t *which = nullptr;
    if (configured || filtered) {
      int32_t n = 0;
      copy = static_cast<dump_list_entry *>(malloc(sizeof(dump_list_entry) * (list->count + 1)));
      which = static_cast<int32_t *>(malloc(sizeof(int32_t) * (list->count + 1)));
      if (copy && which) {
        for (int32_t i = 0; i < list->count; i++)
          if (dump_kind_is_table(list->items[i].kind)) {
            copy[n] = list->items[i];
            which[n] = n;
            n++;
          }
        tables = name_index_build(copy, which, n);
      }
      if (!tables) {
        free(copy);
        free(which);
        return dump_rc::no_memory;
      }
    }
    rc = list_triggers(conn, db, tables, list);
    name_index_free(tables);
    free(copy);
    free(which);
  }
  if (rc == dump_rc::ok && opts->events && !configured) {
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

namespace {

// Whether an entry of the list is named exactly name.
bool listed_exactly(const dump_list *list, const char *name) {
  for (int32_t i = 0; i < list->count; i++)
    if (strcmp(list->items[i].name, name) == 0) return true;
  return false;
}

// Whether one entry of exclude_tables ("DB.TABLE" split at its first dot, or "TABLE" for
// every database) selects the name of db.
bool entry_excludes(const char *entry, const char *db, const char *name, bool exact_exists) {
  const char *dot = strchr(entry, '.');
  if (dot) {
    char db_part[DUMP_NAME_SIZE];
    size_t dn = static_cast<size_t>(dot - entry);
    if (dn >= sizeof db_part) return false;
    memcpy(db_part, entry, dn);
    db_part[dn] = 0;
    if (!name_selects(db_part, reinterpret_cast<const uint8_t *>(db), strlen(db), true))
      return false;
  }
  return name_selects(dot ? dot + 1 : entry, reinterpret_cast<const uint8_t *>(name), strlen(name),
                      exact_exists);
}

// Leaves out of the list the tables, sequences and views that exclude_tables names. Whether
// an entry's table part names a listed object exactly is asked once per entry.
dump_rc drop_excluded(const dump_config *config, const char *db, dump_list *list) {
  if (config->exclude_tables.count == 0 || list->count == 0) return dump_rc::ok;
  bool *out = static_cast<bool *>(calloc(static_cast<size_t>(list->count), sizeof(bool)));
  if (!out) return dump_rc::no_memory;
  for (const char *p = text_list_next(config->exclude_tables, nullptr); p;
       p = text_list_next(config->exclude_tables, p)) {
    const char *dot = strchr(p, '.');
    bool exact = listed_exactly(list, dot ? dot + 1 : p);
    for (int32_t i = 0; i < list->count; i++)
      out[i] = out[i] || (dump_kind_is_table(list->items[i].kind) &&
                          entry_excludes(p, db, list->items[i].name, exact));
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < list->count; i++)
    if (!out[i]) list->items[kept++] = list->items[i];
  list->count = kept;
  free(out);
  return dump_rc::ok;
}

// The database's own names, for the configuration's patterns: every table, sequence and view,
// an index of their names, and which of them the list took already.
struct name_choice {
  dump_list all;
  int32_t *which;  // 0 to all.count - 1, for the index
  name_index *ix;
  bool *taken;
};

// Adds the entries of the database that pattern selects and the list does not hold yet.
dump_rc add_selected(dump_list *list, name_choice *c, const char *pattern) {
  bool exact = name_index_find(c->ix, pattern, strlen(pattern)) >= 0;
  bool any = false;
  for (int32_t i = 0; i < c->all.count; i++) {
    const dump_list_entry &e = c->all.items[i];
    uint64_t len = strlen(e.name);
    if (!name_selects(pattern, reinterpret_cast<const uint8_t *>(e.name), len, exact)) continue;
    any = true;
    if (c->taken[i]) continue;
    c->taken[i] = true;
    dump_rc rc = list_add(list, reinterpret_cast<const uint8_t *>(e.name), len, e.kind, e.flags);
    if (rc != dump_rc::ok) return rc;
  }
  if (any) return dump_rc::ok;
  format_failure(dump_error::NO_TABLE_MATCH, pattern, list->refused, sizeof list->refused);
  return dump_rc::refused;
}

dump_rc choice_load(my_conn *conn, const char *db, dump_list *list, name_choice *c) {
  dump_rc rc = list_tables(conn, db, &c->all);
  if (rc == dump_rc::refused) memcpy(list->refused, c->all.refused, sizeof list->refused);
  if (rc != dump_rc::ok) return rc;
  c->which = static_cast<int32_t *>(malloc(sizeof(int32_t) * (c->all.count + 1)));
  c->taken = static_cast<bool *>(calloc(static_cast<size_t>(c->all.count) + 1, sizeof(bool)));
  if (c->which) {
    for (int32_t i = 0; i < c->all.count; i++) c->which[i] = i;
    c->ix = name_index_build(c->all.items, c->which, c->all.count);
  }
  return c->ix && c->taken ? dump_rc::ok : dump_rc::no_memory;
}

void choice_free(name_choice *c) {
  name_index_free(c->ix);
  free(c->which);
  free(c->taken);
  dump_list_free(&c->all);
}

}  // namespace

dump_rc list_server_tables(my_conn *conn, const char *db, const dump_config *config,
                           const dump_list_options *opts, dump_list *list, dump_kind *failed_kind) {
  *failed_kind = DUMP_KIND_TABLE;
  dump_rc rc = list_tables(conn, db, list);
  if (rc == dump_rc::ok) rc = drop_excluded(config, db, list);
  if (rc == dump_rc::ok)
    rc = list_others(conn, db, false, config->exclude_tables.count > 0, opts, list, failed_kind);
  return rc;
}

dump_rc list_configured(my_conn *conn, const dump_config *config, const char *db,
                        const dump_list_options *opts, dump_list *list, dump_kind *failed_kind) {
  *failed_kind = DUMP_KIND_UNKNOWN;
  // Patterns need the names of the database; a list of plain names asks for none (and holds
  // no name twice: the interface refuses that).
  bool patterns = false;
  for (int32_t i = 0; i < config->table_count && !patterns; i++)
    patterns = name_has_wildcard(config->tables[i]) || strchr(config->tables[i], '\\');
  name_choice choice{};
  dump_rc rc = dump_rc::ok;
  if (patterns) {
    *failed_kind = DUMP_KIND_TABLE;
    rc = choice_load(conn, db, list, &choice);
    if (rc == dump_rc::ok) *failed_kind = DUMP_KIND_UNKNOWN;
  }
  for (int32_t i = 0; rc == dump_rc::ok && i < config->table_count; i++) {
    const char *name = config->tables[i];
    char literal[DUMP_NAME_SIZE];
    if (!name_literal(name, literal, sizeof literal)) {
      rc = add_selected(list, &choice, name);
      continue;
    }
    if (patterns) {  // a pattern before it may have taken it
      int32_t at = name_index_find(choice.ix, literal, strlen(literal));
      if (at >= 0 && choice.taken[at]) continue;
      if (at >= 0) choice.taken[at] = true;
    }
    rc = list_add(list, reinterpret_cast<const uint8_t *>(literal), strlen(literal),
                  DUMP_KIND_UNKNOWN, 0);
  }
  choice_free(&choice);
  if (rc == dump_rc::ok) rc = drop_excluded(config, db, list);
  if (rc != dump_rc::ok) return rc;
  return list_others(conn, db, true, true, opts, list, failed_kind);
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
