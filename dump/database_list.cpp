// The databases of a dump, settled inside its snapshot.
#include "dump/database_list.h"

#include <cstdlib>
#include <cstring>

#include "dump/name_pattern.h"
#include "dump/result_rows.h"
#include "sql/sql_text.h"

namespace {

void copy_cell(const my_value &v, char *out, size_t cap) {
  size_t n = v.data ? (v.len < cap - 1 ? v.len : cap - 1) : 0;
  if (n) memcpy(out, v.data, n);
  out[n] = 0;
}

struct listed {
  dump_database *items = nullptr;
  int32_t count = 0;
  int32_t cap = 0;
};

bool grow(dump_database **items, int32_t *count, int32_t *cap) {
  if (*count < *cap) return true;
  if (*cap > INT32_MAX / 2) return false;
  int32_t n = *cap ? *cap * 2 : 16;
  void *p = realloc(*items, static_cast<size_t>(n) * sizeof(dump_database));
  if (!p) return false;
  *items = static_cast<dump_database *>(p);
  *cap = n;
  return true;
}

// Every database the server lists, in its order, with its defaults. A name that does not
// fit a name's room (none does on a real server) is left out: it could not be dumped exactly.
dump_rc list_schemata(my_conn *conn, const char *only, listed *out) {
  sql_text q{};
  st_puts(&q,
          "SELECT SCHEMA_NAME,DEFAULT_CHARACTER_SET_NAME,DEFAULT_COLLATION_NAME FROM "
          "information_schema.SCHEMATA");
  if (only) {
    st_puts(&q, " WHERE SCHEMA_NAME=");
    st_hex(&q, only);
  }
  st_puts(&q, " ORDER BY BINARY SCHEMA_NAME");
  return rows_each_built(conn, &q, 3, [out](const my_value *row) {
    if (!row[0].data || row[0].len >= DUMP_NAME_SIZE || memchr(row[0].data, 0, row[0].len))
      return dump_rc::ok;
    if (!grow(&out->items, &out->count, &out->cap)) return dump_rc::no_memory;
    dump_database &d = out->items[out->count++];
    copy_cell(row[0], d.name, sizeof d.name);
    copy_cell(row[1], d.charset, sizeof d.charset);
    copy_cell(row[2], d.collation, sizeof d.collation);
    return dump_rc::ok;
  });
}

const dump_database *find(const listed &l, const char *name) {
  for (int32_t i = 0; i < l.count; i++)
    if (strcmp(l.items[i].name, name) == 0) return &l.items[i];
  return nullptr;
}

bool in_set(const dump_database_set *set, const char *name) {
  for (int32_t i = 0; i < set->count; i++)
    if (strcmp(set->items[i].name, name) == 0) return true;
  return false;
}

// Whether a pattern of exclude_databases (or of databases) selects name among the listed.
bool selects(const char *pattern, const char *name, const listed &all) {
  return name_selects(pattern, reinterpret_cast<const uint8_t *>(name), strlen(name),
                      find(all, pattern) != nullptr);
}

bool excluded(const dump_config *config, const char *name, const listed &all) {
  for (const char *p = text_list_next(config->exclude_databases, nullptr); p;
       p = text_list_next(config->exclude_databases, p))
    if (selects(p, name, all)) return true;
  return false;
}

dump_rc add(dump_database_set *set, const dump_database &d) {
  if (in_set(set, d.name)) return dump_rc::ok;
  if (!grow(&set->items, &set->count, &set->cap)) return dump_rc::no_memory;
  set->items[set->count++] = d;
  return dump_rc::ok;
}

// A database as the configuration names it, with the defaults the server lists for it.
dump_database named(const char *name, const listed &all) {
  const dump_database *d = find(all, name);
  if (d) return *d;
  dump_database n{};
  memcpy(n.name, name, strnlen(name, sizeof n.name - 1));  // n is zeroed: stays terminated
  return n;
}

dump_rc select_databases(const dump_config *config, const listed &all, dump_database_set *set) {
  const bool mysql = config->include_mysql != 0;
  dump_rc rc = dump_rc::ok;
  if (config->all_databases) {
    for (int32_t i = 0; rc == dump_rc::ok && i < all.count; i++)
      if (!database_is_system(all.items[i].name, mysql)) rc = add(set, all.items[i]);
  }
  for (const char *p = text_list_next(config->databases, nullptr); p && rc == dump_rc::ok;
       p = text_list_next(config->databases, p)) {
    char literal[DUMP_NAME_SIZE];
    if (name_literal(p, literal, sizeof literal)) {
      rc = add(set, named(literal, all));
      continue;
    }
    bool any = false;
    for (int32_t i = 0; rc == dump_rc::ok && i < all.count; i++) {
      const dump_database &d = all.items[i];
      if (database_is_system(d.name, mysql) || !selects(p, d.name, all)) continue;
      any = true;
      rc = add(set, d);
    }
    if (rc == dump_rc::ok && !any) {
      format_failure(dump_error::NO_DATABASE_MATCH, p, set->refused, sizeof set->refused);
      return dump_rc::refused;
    }
  }
  return rc;
}

}  // namespace

bool database_is_system(const char *name, bool include_mysql) {
  return strcmp(name, "information_schema") == 0 || strcmp(name, "performance_schema") == 0 ||
         strcmp(name, "sys") == 0 || (!include_mysql && strcmp(name, "mysql") == 0);
}

dump_rc database_set_load(my_conn *conn, const dump_config *config, dump_database_set *set) {
  listed all;
  const bool many = dump_many_databases(config);
  dump_rc rc = list_schemata(conn, many ? nullptr : config->database, &all);
  if (rc == dump_rc::ok && !many) rc = add(set, named(config->database, all));
  if (rc == dump_rc::ok && many) rc = select_databases(config, all, set);
  if (rc == dump_rc::ok && config->exclude_databases.count > 0) {
    int32_t kept = 0;
    for (int32_t i = 0; i < set->count; i++)
      if (!excluded(config, set->items[i].name, all)) set->items[kept++] = set->items[i];
    set->count = kept;
  }
  free(all.items);
  return rc;
}

void database_set_free(dump_database_set *set) {
  free(set->items);
  *set = dump_database_set{};
}

dump_rc database_use(my_conn *conn, const char *name) {
  sql_text q{};
  st_puts(&q, "USE ");
  st_ident(&q, name);
  if (q.failed) {
    st_free(&q);
    return dump_rc::no_memory;
  }
  dump_rc rc = rows_exec(conn, q.p);
  st_free(&q);
  return rc;
}
