// Table list of a dump and the order in which views can be restored.
#include "dump/table_list.h"

#include <cstdlib>
#include <cstring>

#include "dump/result_rows.h"
#include "dump/sql_text.h"

namespace {

dump_rc list_add(dump_list *list, const uint8_t *name, uint64_t len, dump_kind kind) {
  if (list->count == list->cap) {
    if (list->cap > INT32_MAX / 2) return dump_rc::no_memory;
    int32_t cap = list->cap ? list->cap * 2 : 64;
    void *p = realloc(list->items, static_cast<size_t>(cap) * sizeof(dump_list_entry));
    if (!p) return dump_rc::no_memory;
    list->items = static_cast<dump_list_entry *>(p);
    list->cap = cap;
  }
  dump_list_entry *e = &list->items[list->count++];
  if (len > MDUMP_NAME_SIZE - 1) len = MDUMP_NAME_SIZE - 1;
  memcpy(e->name, name, len);
  e->name[len] = 0;
  e->kind = kind;
  return dump_rc::ok;
}

// Growable array of dependency pairs.
struct edge_list {
  int32_t (*pairs)[2];
  int64_t count;
  int64_t cap;
};

dump_rc edge_add(edge_list *e, int32_t before, int32_t after) {
  if (e->count == e->cap) {
    int64_t cap = e->cap ? e->cap * 2 : 64;
    void *p = realloc(e->pairs, static_cast<size_t>(cap) * sizeof(e->pairs[0]));
    if (!p) return dump_rc::no_memory;
    e->pairs = static_cast<int32_t(*)[2]>(p);
    e->cap = cap;
  }
  e->pairs[e->count][0] = before;
  e->pairs[e->count][1] = after;
  e->count++;
  return dump_rc::ok;
}

// Finds for every view the other views whose quoted names its definition mentions. A name
// that appears for another reason (a column of the same name) only adds an ordering
// constraint, which is harmless; a real dependency is never missed, since the server writes
// every table reference of a stored definition between backticks.
dump_rc view_dependencies(my_conn *conn, const char *db, const dump_list_entry *views,
                          const char *const *needles, int32_t n, edge_list *edges) {
  sql_text q{};
  st_puts(&q,
          "SELECT TABLE_NAME,VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA=");
  st_hex(&q, db);
  if (q.failed) {
    st_free(&q);
    return dump_rc::no_memory;
  }
  result_rows r;
  dump_rc opened = rows_open(conn, q.p, 2, &r);
  st_free(&q);
  if (opened == dump_rc::no_result) return dump_rc::ok;  // no views to order by
  if (opened != dump_rc::ok) return opened;
  const my_value *row = r.row;
  dump_rc result = dump_rc::ok;
  int32_t rc;
  while ((rc = rows_next(conn, &r)) == 1) {
    if (!row[0].data || !row[1].data) continue;
    int32_t v = -1;
    for (int32_t i = 0; i < n && v < 0; i++) {
      if (strlen(views[i].name) == row[0].len &&
          memcmp(views[i].name, row[0].data, row[0].len) == 0)
        v = i;
    }
    if (v < 0) continue;
    for (int32_t u = 0; u < n; u++) {
      if (u == v) continue;
      if (memmem(row[1].data, row[1].len, needles[u], strlen(needles[u])) &&
          edge_add(edges, u, v) != dump_rc::ok) {
        result = dump_rc::no_memory;
        break;
      }
    }
    if (result != dump_rc::ok) break;
  }
  rows_close(&r);
  if (result != dump_rc::ok) return result;  // rows left unread: the caller gives up the connection
  return rc < 0 ? dump_rc::conn_failed : dump_rc::ok;
}

// Moves the views behind the base tables, in an order that restores.
dump_rc order_views(my_conn *conn, const char *db, dump_list *list) {
  int32_t n = 0;
  for (int32_t i = 0; i < list->count; i++) n += list->items[i].kind == DUMP_KIND_VIEW;
  if (n == 0) return dump_rc::ok;
  dump_list_entry *sorted = static_cast<dump_list_entry *>(
      malloc(static_cast<size_t>(list->count) * sizeof(dump_list_entry)));
  dump_list_entry *views =
      static_cast<dump_list_entry *>(malloc(static_cast<size_t>(n) * sizeof(dump_list_entry)));
  char **needles = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
  int32_t *order = static_cast<int32_t *>(malloc(static_cast<size_t>(n) * sizeof(int32_t)));
  edge_list edges{};
  dump_rc result = sorted && views && needles && order ? dump_rc::ok : dump_rc::no_memory;
  int32_t tables = 0;
  if (result == dump_rc::ok) {
    int32_t k = 0;
    for (int32_t i = 0; i < list->count; i++) {
      if (list->items[i].kind == DUMP_KIND_VIEW)
        views[k++] = list->items[i];
      else
        sorted[tables++] = list->items[i];
    }
  }
  if (result == dump_rc::ok && n > 1) {
    for (int32_t i = 0; i < n && result == dump_rc::ok; i++) {
      sql_text t{};
      st_ident(&t, views[i].name);
      if (t.failed) result = dump_rc::no_memory;
      needles[i] = t.p;  // owned here from now on
    }
    if (result == dump_rc::ok) result = view_dependencies(conn, db, views, needles, n, &edges);
  }
  if (result == dump_rc::ok) result = order_by_dependencies(n, edges.pairs, edges.count, order);
  if (result == dump_rc::ok) {
    for (int32_t i = 0; i < n; i++) sorted[tables + i] = views[order[i]];
    memcpy(list->items, sorted, static_cast<size_t>(list->count) * sizeof(dump_list_entry));
  }
  for (int32_t i = 0; needles && i < n; i++) free(needles[i]);
  free(needles);
  free(edges.pairs);
  free(order);
  free(views);
  free(sorted);
  return result;
}

}  // namespace

dump_rc order_by_dependencies(int32_t n, const int32_t (*edges)[2], int64_t edge_count,
                              int32_t *order_out) {
  if (n <= 0) return dump_rc::ok;
  // Edges grouped by their first item (counting sort), and each item's count of
  // predecessors not yet placed.
  int32_t *pending = static_cast<int32_t *>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
  int64_t *first = static_cast<int64_t *>(calloc(static_cast<size_t>(n) + 1, sizeof(int64_t)));
  int32_t *next = static_cast<int32_t *>(
      malloc(static_cast<size_t>(edge_count ? edge_count : 1) * sizeof(int32_t)));
  uint8_t *placed = static_cast<uint8_t *>(calloc(static_cast<size_t>(n), 1));
  if (!pending || !first || !next || !placed) {
    free(pending);
    free(first);
    free(next);
    free(placed);
    return dump_rc::no_memory;
  }
  for (int64_t k = 0; k < edge_count; k++) {
    first[edges[k][0] + 1]++;
    pending[edges[k][1]]++;
  }
  for (int32_t i = 0; i < n; i++) first[i + 1] += first[i];
  {
    int64_t *fill = static_cast<int64_t *>(malloc(static_cast<size_t>(n) * sizeof(int64_t)));
    if (!fill) {
      free(pending);
      free(first);
      free(next);
      free(placed);
      return dump_rc::no_memory;
    }
    memcpy(fill, first, static_cast<size_t>(n) * sizeof(int64_t));
    for (int64_t k = 0; k < edge_count; k++) next[fill[edges[k][0]]++] = edges[k][1];
    free(fill);
  }
  for (int32_t out = 0; out < n; out++) {
    int32_t pick = -1;
    for (int32_t i = 0; i < n && pick < 0; i++)
      if (!placed[i] && pending[i] == 0) pick = i;
    if (pick < 0) {  // a cycle: no order restores it, so keep the server's order
      for (int32_t i = 0; i < n && pick < 0; i++)
        if (!placed[i]) pick = i;
    }
    placed[pick] = 1;
    order_out[out] = pick;
    for (int64_t k = first[pick]; k < first[pick + 1]; k++) pending[next[k]]--;
  }
  free(pending);
  free(first);
  free(next);
  free(placed);
  return dump_rc::ok;
}

dump_rc list_server_tables(my_conn *conn, const char *db, dump_list *list) {
  // Every column of the answer is read and only the first two are used; a one-column answer
  // reads the kind as NULL, a table. An OK answer without a result set is not a table list.
  result_rows r;
  dump_rc result = rows_open(conn, "SHOW FULL TABLES", 2, &r);
  if (result != dump_rc::ok) return result;
  const my_value *row = r.row;
  int32_t rc;
  while ((rc = rows_next(conn, &r)) == 1) {
    if (!row[0].data) continue;
    bool view = row[1].data && row[1].len == 4 && memcmp(row[1].data, "VIEW", 4) == 0;
    result = list_add(list, row[0].data, row[0].len, view ? DUMP_KIND_VIEW : DUMP_KIND_TABLE);
    if (result != dump_rc::ok) break;
  }
  rows_close(&r);
  if (result != dump_rc::ok) return result;
  if (rc < 0) return dump_rc::conn_failed;
  return order_views(conn, db, list);
}

dump_rc list_configured(const dump_config *config, dump_list *list) {
  for (int32_t i = 0; i < config->table_count; i++) {
    const char *name = config->tables[i];
    dump_rc rc = list_add(list, reinterpret_cast<const uint8_t *>(name),
                          strnlen(name, MDUMP_NAME_SIZE - 1), DUMP_KIND_UNKNOWN);
    if (rc != dump_rc::ok) return rc;
  }
  return dump_rc::ok;
}

void dump_list_free(dump_list *list) {
  free(list->items);
  *list = dump_list{};
}
