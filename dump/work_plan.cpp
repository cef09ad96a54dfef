// Facts about the tables from information_schema, and the cutting of the dump into pieces.
#include "dump/work_plan.h"

#include <cstdlib>
#include <cstring>

#include "dump/object_order.h"
#include "dump/result_rows.h"
#include "sql/sql_text.h"

namespace {

// The tables, views and sequences of the list by name, to find an answer's row among them.
// Routines, triggers and events are left out: one may bear a table's name.
struct table_index {
  int32_t *which;  // positions in the list of the entries indexed
  name_index *ix;
};

dump_rc index_open(const dump_list *list, table_index *t) {
  t->which = static_cast<int32_t *>(malloc(sizeof(int32_t) * (list->count ? list->count : 1)));
  if (!t->which) return dump_rc::no_memory;
  int32_t n = 0;
  for (int32_t i = 0; i < list->count; i++)
    if (dump_kind_is_table(list->items[i].kind)) t->which[n++] = i;
  t->ix = name_index_build(list->items, t->which, n);
  return t->ix ? dump_rc::ok : dump_rc::no_memory;
}

void index_close(table_index *t) {
  name_index_free(t->ix);
  free(t->which);
}

// The list position of the entry whose name is the cell's bytes, or -1.
int32_t index_find(const table_index *t, const my_value *cell) {
  if (!cell->data) return -1;
  int32_t pos = name_index_find(t->ix, reinterpret_cast<const char *>(cell->data), cell->len);
  return pos < 0 ? -1 : t->which[pos];
}

// A row estimate: decimal digits up to 2^62, which no table reaches and which leaves room to
// round up by a chunk; -1 for anything else, a table then read whole.
int64_t cell_int(const my_value *cell) {
  constexpr int64_t kMost = int64_t{1} << 62;
  if (!cell->data || cell->len == 0) return -1;
  int64_t v = 0;
  for (uint64_t i = 0; i < cell->len; i++) {
    if (cell->data[i] < '0' || cell->data[i] > '9' || v > kMost / 10) return -1;
    v = v * 10 + (cell->data[i] - '0');
    if (v > kMost) return -1;
  }
  return v;
}

// Parses a decimal integer cell (optionally negative) of an integer key, which lies between
// -2^63 and 2^64 - 1: 1 parsed, 0 for a null or empty cell, -1 for anything else.
int cell_key(const my_value *cell, work_key *out) {
  if (!cell->data || cell->len == 0) return 0;
  const work_key kMost = (work_key{1} << 64) - 1, kLeast = -(work_key{1} << 63);
  uint64_t i = 0;
  bool neg = cell->data[0] == '-';
  if (neg) i = 1;
  if (i == cell->len) return -1;
  work_key v = 0;
  for (; i < cell->len; i++) {
    if (cell->data[i] < '0' || cell->data[i] > '9') return -1;
    v = v * 10 + (cell->data[i] - '0');
    if (v > kMost) return -1;  // checked at each digit: the next one cannot overflow
  }
  if (neg) v = -v;
  if (v < kLeast) return -1;
  *out = v;
  return 1;
}

bool is_integer_type(const my_value *cell) {
  static const char *const kTypes[] = {"tinyint", "smallint", "mediumint", "int", "bigint"};
  for (const char *t : kTypes)
    if (cell_is(*cell, t)) return true;
  return false;
}

char *key_text(work_key v, char *out) {
  char digits[48];
  int n = 0;
  bool neg = v < 0;
  // Negate digit by digit so that the smallest value needs no positive counterpart.
  do {
    int d = static_cast<int>(v % 10);
    digits[n++] = static_cast<char>('0' + (d < 0 ? -d : d));
    v /= 10;
  } while (v != 0);
  if (neg) *out++ = '-';
  while (n) *out++ = digits[--n];
  *out = 0;
  return out;
}

}  // namespace

dump_rc work_info_load(my_conn *conn, const char *db, dump_list *list, work_info *info,
                       bool want_keys) {
  memset(info, 0, sizeof(work_info) * static_cast<size_t>(list->count));
  table_index ix{};
  if (index_open(list, &ix) != dump_rc::ok) {
    index_close(&ix);
    return dump_rc::no_memory;
  }
  sql_text q{};
  st_puts(&q,
          "SELECT TABLE_NAME, TABLE_TYPE, ENGINE, IFNULL(TABLE_ROWS, 0) FROM "
          "information_schema.TABLES WHERE TABLE_SCHEMA = ");
  st_hex(&q, db);
  dump_rc rc = rows_each_built(conn, &q, 4, [&](const my_value *row) {
    int32_t i = index_find(&ix, &row[0]);
    if (i < 0) return;
    dump_list_entry &e = list->items[i];
    if (e.kind == DUMP_KIND_UNKNOWN) table_kind_of(row[1], row[2], &e.kind, &e.flags);
    info[i].rows = cell_int(&row[3]);
  });
  if (rc == dump_rc::ok && want_keys) {
    sql_text k{};
    st_puts(&k,
            "SELECT s.TABLE_NAME, MIN(s.COLUMN_NAME), MIN(c.DATA_TYPE), COUNT(*) FROM "
            "information_schema.STATISTICS s JOIN information_schema.COLUMNS c ON "
            "c.TABLE_SCHEMA = s.TABLE_SCHEMA AND c.TABLE_NAME = s.TABLE_NAME AND c.COLUMN_NAME = "
            "s.COLUMN_NAME WHERE s.INDEX_NAME = 'PRIMARY' AND s.TABLE_SCHEMA = ");
    st_hex(&k, db);
    st_puts(&k, " GROUP BY s.TABLE_NAME");
    rc = rows_each_built(conn, &k, 4, [&](const my_value *row) {
      int32_t i = index_find(&ix, &row[0]);
      if (i < 0 || !cell_is(row[3], "1") || !is_integer_type(&row[2]) || !row[1].data ||
          row[1].len >= DUMP_NAME_SIZE)
        return;
      memcpy(info[i].pk, row[1].data, row[1].len);
      info[i].pk[row[1].len] = 0;
    });
  }
  index_close(&ix);
  return rc;
}

dump_rc work_record_unlocked(dump_context *s, const dump_list *list) {
  for (int32_t i = 0; i < list->count; i++)
    if (work_unsnapshotted(list->items[i]) && !session_note_unlocked(s, list->items[i].name))
      return dump_rc::no_memory;
  return dump_rc::ok;
}

dump_rc work_plan_build(my_conn *conn, const dump_config *config, const dump_list *list,
                        const work_info *info, bool lock_first, bool split, work_plan *plan) {
  memset(plan, 0, sizeof *plan);
  const int32_t n = list->count;
  plan->groups = static_cast<work_group *>(calloc(n ? n : 1, sizeof(work_group)));
  int32_t *order = static_cast<int32_t *>(malloc(sizeof(int32_t) * (n ? n : 1)));
  int32_t *ranges = static_cast<int32_t *>(calloc(n ? n : 1, sizeof(int32_t)));
  work_key *lows = static_cast<work_key *>(calloc(n ? n : 1, sizeof(work_key)));
  work_key *steps = static_cast<work_key *>(calloc(n ? n : 1, sizeof(work_key)));
  dump_rc rc = plan->groups && order && ranges && lows && steps ? dump_rc::ok : dump_rc::no_memory;
  // With lock_first the tables without transactions move up, behind the sequences that lead
  // the list (a column default may call one), so that they are read first.
  int32_t placed = 0;
  int32_t leading = 0;
  if (rc == dump_rc::ok && lock_first) {
    while (leading < n && list->items[leading].kind == DUMP_KIND_SEQUENCE)
      order[placed++] = leading++;
    for (int32_t i = leading; i < n; i++)
      if (work_unsnapshotted(list->items[i])) order[placed++] = i;
    plan->locked_groups = placed;
  }
  for (int32_t i = leading; rc == dump_rc::ok && i < n; i++)
    if (!lock_first || !work_unsnapshotted(list->items[i])) order[placed++] = i;
  // Ranges: the count follows the row estimate; each spans an equal share of the keys.
  size_t pieces = static_cast<size_t>(n) + 1;
  const int64_t chunk = config->chunk_rows > 0 ? config->chunk_rows : DUMP_DEFAULT_CHUNK_ROWS;
  for (int32_t i = 0; rc == dump_rc::ok && split && i < n; i++) {
    const dump_list_entry &e = list->items[i];
    if (!config->include_data || e.kind != DUMP_KIND_TABLE || !info[i].pk[0] ||
        info[i].rows <= chunk || (e.flags & (DUMP_ROWS_ELSEWHERE | DUMP_VERSIONED)))
      continue;
    sql_text q{};
    st_puts(&q, "SELECT MIN(");
    st_ident(&q, info[i].pk);
    st_puts(&q, "), MAX(");
    st_ident(&q, info[i].pk);
    st_puts(&q, ") FROM ");
    st_ident(&q, list->items[i].name);
    work_key lo = 0, hi = 0;
    bool have = false, bad = false;
    rc = rows_each_built(conn, &q, 2, [&](const my_value *row) {
      int a = cell_key(&row[0], &lo), b = cell_key(&row[1], &hi);
      have = a == 1 && b == 1;
      bad = a < 0 || b < 0;
    });
    if (rc == dump_rc::ok && bad) {
      sql_text where{};
      st_ident(&where, list->items[i].name);
      st_puts(&where, ".");
      st_ident(&where, info[i].pk);
      format_failure(dump_error::BAD_NUMBER, st_str(&where), plan->refused, sizeof plan->refused);
      st_free(&where);
      rc = dump_rc::refused;
    }
    if (rc != dump_rc::ok || !have || hi <= lo) continue;
    work_key span = hi - lo + 1;
    int64_t want = (info[i].rows + chunk - 1) / chunk;
    if (want > 65536) want = 65536;
    if (span < want) want = static_cast<int64_t>(span);
    if (want < 2) continue;
    ranges[i] = static_cast<int32_t>(want);
    lows[i] = lo;
    steps[i] = (span + want - 1) / want;
    pieces += static_cast<size_t>(want);  // the definition stays in the entry's place
  }
  if (rc == dump_rc::ok) {
    plan->pieces = static_cast<work_piece *>(calloc(pieces, sizeof(work_piece)));
    if (!plan->pieces) rc = dump_rc::no_memory;
  }
  for (int32_t g = 0; rc == dump_rc::ok && g < n; g++) {
    int32_t i = order[g];
    work_group *grp = &plan->groups[g];
    grp->entry = i;
    grp->first_piece = plan->piece_count;
    work_piece *first = &plan->pieces[plan->piece_count++];
    first->group = g;
    first->part = ranges[i] ? WORK_SCHEMA : WORK_WHOLE;
    for (int32_t r = 0; r < ranges[i]; r++) {
      work_piece *p = &plan->pieces[plan->piece_count++];
      p->group = g;
      p->part = WORK_RANGE;
      p->has_lo = r > 0;
      p->has_hi = r + 1 < ranges[i];
      p->lo = lows[i] + steps[i] * r;
      p->hi = lows[i] + steps[i] * (r + 1);
    }
    grp->body_pieces = ranges[i];
  }
  plan->group_count = rc == dump_rc::ok ? n : 0;
  free(order);
  free(ranges);
  free(lows);
  free(steps);
  if (rc != dump_rc::ok) work_plan_free(plan);
  return rc;
}

void work_plan_free(work_plan *plan) {
  free(plan->groups);
  free(plan->pieces);
  plan->groups = nullptr;
  plan->pieces = nullptr;
  plan->group_count = plan->piece_count = plan->locked_groups = 0;  // the failure text stays
}

void work_range_where(const work_piece *piece, const char *pk, sql_text *out) {
  char lo[48], hi[48];
  key_text(piece->lo, lo);
  key_text(piece->hi, hi);
  if (piece->has_lo) {
    st_ident(out, pk);
    st_puts(out, ">=");
    st_puts(out, lo);
  }
  if (piece->has_lo && piece->has_hi) st_puts(out, " AND ");
  if (piece->has_hi) {
    st_ident(out, pk);
    st_puts(out, "<");
    st_puts(out, hi);
  }
}
