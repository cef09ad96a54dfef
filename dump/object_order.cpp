// Restore order of a dump's objects, and the topological sort of the views.
#include "dump/object_order.h"

#include <cstdlib>
#include <cstring>

#include "dump/result_rows.h"
#include "sql/sql_text.h"

struct name_index {
  const dump_list_entry *entries;
  const int32_t *which;
  int32_t *slots;  // position in which, or -1; a power of two of them
  uint64_t mask;
};

namespace {

uint64_t name_hash(const char *name, uint64_t len) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (uint64_t i = 0; i < len; i++) {
    h ^= static_cast<uint8_t>(name[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

int32_t kind_rank(dump_kind kind) {
  switch (kind) {
    case DUMP_KIND_SEQUENCE:
      return 0;
    case DUMP_KIND_PROCEDURE:
    case DUMP_KIND_FUNCTION:
    case DUMP_KIND_PACKAGE:
    case DUMP_KIND_PACKAGE_BODY:
      return 2;
    case DUMP_KIND_VIEW:
      return 3;
    case DUMP_KIND_TRIGGER:
      return 4;
    case DUMP_KIND_EVENT:
      return 5;
    default:
      return 1;  // tables, and names of a kind not known yet
  }
}
constexpr int32_t kRanks = 6;

// A min-heap of item indices: the lowest ready index goes first.
struct index_heap {
  int32_t *a;
  int32_t n;
};

void heap_push(index_heap *h, int32_t v) {
  int32_t i = h->n++;
  while (i > 0) {
    int32_t parent = (i - 1) / 2;
    if (h->a[parent] <= v) break;
    h->a[i] = h->a[parent];
    i = parent;
  }
  h->a[i] = v;
}

int32_t heap_pop(index_heap *h) {
  int32_t top = h->a[0];
  int32_t v = h->a[--h->n];
  int32_t i = 0;
  for (;;) {
    int32_t c = 2 * i + 1;
    if (c >= h->n) break;
    if (c + 1 < h->n && h->a[c + 1] < h->a[c]) c++;
    if (h->a[c] >= v) break;
    h->a[i] = h->a[c];
    i = c;
  }
  if (h->n > 0) h->a[i] = v;
  return top;
}

// Growable array of dependency pairs.
struct edge_list {
  int32_t (*pairs)[2];
  int64_t count;
  int64_t cap;
};

// 0, or 1 when memory ran out (a for_each_named callback's stop).
int32_t edge_add(edge_list *e, int32_t before, int32_t after) {
  if (e->count == e->cap) {
    int64_t cap = e->cap ? e->cap * 2 : 64;
    void *p = realloc(e->pairs, static_cast<size_t>(cap) * sizeof(e->pairs[0]));
    if (!p) return 1;
    e->pairs = static_cast<int32_t(*)[2]>(p);
    e->cap = cap;
  }
  e->pairs[e->count][0] = before;
  e->pairs[e->count][1] = after;
  e->count++;
  return 0;
}

struct edge_ctx {
  edge_list *edges;
  int32_t view;
};

int32_t add_reference(void *ctx, int32_t position) {
  edge_ctx *c = static_cast<edge_ctx *>(ctx);
  if (position == c->view) return 0;
  return edge_add(c->edges, position, c->view);
}

// Finds for every view the other views its definition names. A name that appears for
// another reason (a column of the same name, a table of another database) only adds an
// ordering constraint, which is harmless; a real dependency is never missed, since the server
// writes every table reference of a stored definition between backticks.
dump_rc view_dependencies(my_conn *conn, const char *db, const name_index *ix, edge_list *edges) {
  sql_text q{};
  st_puts(&q,
          "SELECT TABLE_NAME,VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA=");
  st_hex(&q, db);
  return rows_each_built(conn, &q, 2, [&](const my_value *row) {
    if (!row[0].data || !row[1].data) return dump_rc::ok;
    edge_ctx ctx{edges,
                 name_index_find(ix, reinterpret_cast<const char *>(row[0].data), row[0].len)};
    if (ctx.view < 0) return dump_rc::ok;
    // Out of memory leaves rows unread: the caller gives the connection up.
    return for_each_named(row[1].data, row[1].len, ix, add_reference, &ctx) != 0
               ? dump_rc::no_memory
               : dump_rc::ok;
  });
}

// Reorders the views at list->items[first .. first + n) so that each follows the views it
// reads from.
dump_rc order_views(my_conn *conn, const char *db, dump_list *list, int32_t first, int32_t n) {
  if (n < 2) return dump_rc::ok;
  dump_list_entry *views = list->items + first;
  int32_t *which = static_cast<int32_t *>(malloc(static_cast<size_t>(n) * sizeof(int32_t)));
  int32_t *order = static_cast<int32_t *>(malloc(static_cast<size_t>(n) * sizeof(int32_t)));
  dump_list_entry *sorted =
      static_cast<dump_list_entry *>(malloc(static_cast<size_t>(n) * sizeof(dump_list_entry)));
  name_index *ix = nullptr;
  edge_list edges{};
  dump_rc result = which && order && sorted ? dump_rc::ok : dump_rc::no_memory;
  if (result == dump_rc::ok) {
    for (int32_t i = 0; i < n; i++) which[i] = i;
    ix = name_index_build(views, which, n);
    if (!ix) result = dump_rc::no_memory;
  }
  if (result == dump_rc::ok) result = view_dependencies(conn, db, ix, &edges);
  if (result == dump_rc::ok) result = order_by_dependencies(n, edges.pairs, edges.count, order);
  if (result == dump_rc::ok) {
    for (int32_t i = 0; i < n; i++) sorted[i] = views[order[i]];
    memcpy(views, sorted, static_cast<size_t>(n) * sizeof(dump_list_entry));
  }
  name_index_free(ix);
  free(edges.pairs);
  free(sorted);
  free(order);
  free(which);
  return result;
}

}  // namespace

name_index *name_index_build(const dump_list_entry *entries, const int32_t *which, int32_t n) {
  name_index *ix = static_cast<name_index *>(calloc(1, sizeof(name_index)));
  if (!ix) return nullptr;
  uint64_t cap = 16;
  while (cap < static_cast<uint64_t>(n) * 2) cap *= 2;
  ix->slots = static_cast<int32_t *>(malloc(cap * sizeof(int32_t)));
  if (!ix->slots) {
    free(ix);
    return nullptr;
  }
  memset(ix->slots, 0xff, cap * sizeof(int32_t));  // every slot -1
  ix->entries = entries;
  ix->which = which;
  ix->mask = cap - 1;
  for (int32_t i = 0; i < n; i++) {
    const char *name = entries[which[i]].name;
    uint64_t len = strlen(name);
    if (name_index_find(ix, name, len) >= 0) continue;  // the first of equal names wins
    uint64_t h = name_hash(name, len) & ix->mask;
    while (ix->slots[h] >= 0) h = (h + 1) & ix->mask;
    ix->slots[h] = i;
  }
  return ix;
}

int32_t name_index_find(const name_index *ix, const char *name, uint64_t len) {
  for (uint64_t h = name_hash(name, len) & ix->mask; ix->slots[h] >= 0; h = (h + 1) & ix->mask) {
    const char *candidate = ix->entries[ix->which[ix->slots[h]]].name;
    if (strlen(candidate) == len && memcmp(candidate, name, len) == 0) return ix->slots[h];
  }
  return -1;
}

void name_index_free(name_index *ix) {
  if (!ix) return;
  free(ix->slots);
  free(ix);
}

int32_t for_each_named(const uint8_t *text, uint64_t len, const name_index *ix,
                       int32_t (*found)(void *ctx, int32_t position), void *ctx) {
  char name[DUMP_NAME_SIZE];
  uint64_t i = 0;
  while (i < len) {
    uint8_t c = text[i++];
    if (c == '\'' || c == '"') {  // a string literal, with \x escapes and doubled quotes
      while (i < len) {
        if (text[i] == '\\') {
          i += 2;
        } else if (text[i] == c) {
          if (i + 1 < len && text[i + 1] == c) {
            i += 2;
          } else {
            i++;
            break;
          }
        } else {
          i++;
        }
      }
    } else if (c == '`') {
      uint64_t n = 0;
      bool fits = true;
      while (i < len) {
        uint8_t b = text[i++];
        if (b == '`') {
          if (i < len && text[i] == '`') {
            i++;
          } else {
            break;
          }
        }
        if (n < sizeof name)
          name[n++] = static_cast<char>(b);
        else
          fits = false;
      }
      int32_t position = fits ? name_index_find(ix, name, n) : -1;
      if (position >= 0) {
        int32_t rc = found(ctx, position);
        if (rc) return rc;
      }
    }
  }
  return 0;
}

dump_rc order_by_dependencies(int32_t n, const int32_t (*edges)[2], int64_t edge_count,
                              int32_t *order_out) {
  if (n <= 0) return dump_rc::ok;
  // Edges grouped by their first item (counting sort), and each item's count of
  // predecessors not yet placed.
  int32_t *pending = static_cast<int32_t *>(calloc(static_cast<size_t>(n), sizeof(int32_t)));
  int64_t *first = static_cast<int64_t *>(calloc(static_cast<size_t>(n) + 1, sizeof(int64_t)));
  int64_t *fill = static_cast<int64_t *>(malloc(static_cast<size_t>(n) * sizeof(int64_t)));
  int32_t *next = static_cast<int32_t *>(
      malloc(static_cast<size_t>(edge_count ? edge_count : 1) * sizeof(int32_t)));
  uint8_t *placed = static_cast<uint8_t *>(calloc(static_cast<size_t>(n), 1));
  index_heap ready{static_cast<int32_t *>(malloc(static_cast<size_t>(n) * sizeof(int32_t))), 0};
  dump_rc result =
      pending && first && fill && next && placed && ready.a ? dump_rc::ok : dump_rc::no_memory;
  if (result == dump_rc::ok) {
    for (int64_t k = 0; k < edge_count; k++) {
      first[edges[k][0] + 1]++;
      pending[edges[k][1]]++;
    }
    for (int32_t i = 0; i < n; i++) first[i + 1] += first[i];
    memcpy(fill, first, static_cast<size_t>(n) * sizeof(int64_t));
    for (int64_t k = 0; k < edge_count; k++) next[fill[edges[k][0]]++] = edges[k][1];
    for (int32_t i = 0; i < n; i++)
      if (pending[i] == 0) heap_push(&ready, i);
    int32_t lowest_unplaced = 0;  // only moves forward: the cycle breaker's cursor
    for (int32_t out = 0; out < n; out++) {
      int32_t pick;
      if (ready.n > 0) {
        pick = heap_pop(&ready);
      } else {  // a cycle: no order restores it, so keep the listing's order
        while (placed[lowest_unplaced]) lowest_unplaced++;
        pick = lowest_unplaced;
      }
      placed[pick] = 1;
      order_out[out] = pick;
      for (int64_t k = first[pick]; k < first[pick + 1]; k++) {
        int32_t after = next[k];
        if (--pending[after] == 0 && !placed[after]) heap_push(&ready, after);
      }
    }
  }
  free(ready.a);
  free(pending);
  free(first);
  free(fill);
  free(next);
  free(placed);
  return result;
}

dump_rc order_objects(my_conn *conn, const char *db, dump_list *list) {
  int32_t n = list->count;
  if (n == 0) return dump_rc::ok;
  int32_t start[kRanks + 1] = {};
  for (int32_t i = 0; i < n; i++) start[kind_rank(list->items[i].kind) + 1]++;
  for (int32_t r = 0; r < kRanks; r++) start[r + 1] += start[r];
  dump_list_entry *sorted =
      static_cast<dump_list_entry *>(malloc(static_cast<size_t>(n) * sizeof(dump_list_entry)));
  if (!sorted) return dump_rc::no_memory;
  int32_t at[kRanks];
  memcpy(at, start, sizeof at);
  for (int32_t i = 0; i < n; i++) sorted[at[kind_rank(list->items[i].kind)]++] = list->items[i];
  memcpy(list->items, sorted, static_cast<size_t>(n) * sizeof(dump_list_entry));
  free(sorted);
  const int32_t view_rank = kind_rank(DUMP_KIND_VIEW);
  return order_views(conn, db, list, start[view_rank], start[view_rank + 1] - start[view_rank]);
}
