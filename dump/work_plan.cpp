// Facts about the tables from information_schema, and the cutting of the dump into pieces.
#include "dump/work_plan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dump/object_order.h"
#include "dump/result_rows.h"
#include "sql/sql_text.h"

namespace {

// The tables, views and sequences of the list by name, to find an answer's row among them.
// Routines, triggers and events are left out: one may bear a table's name.
struct table_index {
  // A lookup in the name index yields a position in this array, not in the list, so a hit takes a
  // second step. For a list of a procedure and then a table, the array is {1}, and finding the
  // table gives 0, which maps to list entry 1.
  int32_t *which;  // positions in the list of the entries indexed
  name_index *ix;
};

// The caller passes a zeroed struct and calls index_close even after a failure, since the array
// may already be allocated when the index build fails.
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

bool is_integer_type(const my_value &cell) {
  static const char *const kTypes[] = {"tinyint", "smallint", "mediumint", "int", "bigint"};
  for (const char *t : kTypes)
    if (cell_is_nocase(cell, t)) return true;
  return false;
}

// Returns the position of the terminator, not the start of the text. The digits come out lowest
// first and are then copied in reverse.
char *key_text(work_key v, char *out) {
  char digits[48];
  int n = 0;
  bool neg = v < 0;
  // Negate digit by digit so that the smallest value needs no positive counterpart.
  do {
    // Division truncates toward zero, so a negative value gives remainders of zero or below: -12
    // yields -2, then -1, and is written as "-12".
    int d = static_cast<int>(v % 10);
    digits[n++] = static_cast<char>('0' + (d < 0 ? -d : d));
    v /= 10;
  } while (v != 0);
  if (neg) *out++ = '-';
  while (n) *out++ = digits[--n];
  *out = 0;
  return out;
}

// Why a table's rows are read whole, as the result reports it.
const char kFewRows[] = "few rows";
const char kNoKeyOrder[] = "engine keeps no key order";
const char kPartitioned[] = "partitioned";
const char kVersioned[] = "system-versioned";
const char kNoKey[] = "no primary or not-null unique key";
const char kKeyPrefix[] = "key on a column prefix";
const char kKeyDescending[] = "descending key";
const char kKeyType[] = "key column type";
const char kSecondaryIndex[] = "read through a secondary index";
const char kOneValue[] = "one key value";

// Range pieces of one table at most.
constexpr int64_t kMaxRanges = 65536;

// The hexadecimal names of the entries that are still candidates, as "(X'..',X'..')".
void candidate_names(const dump_list *list, const work_info *info, sql_text *out) {
  st_puts(out, "(");
  bool first = true;
  for (int32_t i = 0; i < list->count; i++) {
    if (!info[i].key) continue;
    if (!first) st_puts(out, ",");
    first = false;
    st_hex(out, list->items[i].name);
  }
  st_puts(out, ")");
}

// The index rows of one table in the server's order of its keys (the primary key, then the
// unique keys of NOT NULL columns, as InnoDB picks the key it stores rows in), read until that
// key is complete.
struct key_scan {
  int32_t entry = -1;  // the table of the rows seen last
  char index[DUMP_NAME_SIZE] = {};
  bool usable = false;   // the index seen last can be the storage key so far
  bool decided = false;  // the table's storage key is known
};

// Ends the index seen last: the first one that can be the storage key is.
void key_scan_end_index(key_scan *k, work_info *info) {
  if (k->entry < 0 || k->decided) return;
  work_info &t = info[k->entry];
  if (k->usable) {
    k->decided = true;
    memcpy(t.key_name, k->index, sizeof t.key_name);
  } else {
    t.key->count = 0;  // the columns gathered were another index's
  }
}

// One row of information_schema.STATISTICS: TABLE_NAME, INDEX_NAME, COLUMN_NAME, NON_UNIQUE,
// NULLABLE, SUB_PART, COLLATION, INDEX_TYPE.
void key_scan_row(key_scan *k, const table_index *ix, work_info *info, const my_value *row) {
  int32_t i = index_find(ix, &row[0]);
  if (i < 0 || !info[i].key || !row[1].data || row[1].len >= DUMP_NAME_SIZE || !row[2].data ||
      row[2].len >= DUMP_NAME_SIZE)
    return;
  bool same_index = i == k->entry && strlen(k->index) == row[1].len &&
                    memcmp(k->index, row[1].data, row[1].len) == 0;
  if (!same_index) {
    key_scan_end_index(k, info);
    if (i != k->entry) k->decided = false;
    k->entry = i;
    memcpy(k->index, row[1].data, row[1].len);
    k->index[row[1].len] = 0;
    k->usable = true;
  }
  if (k->decided) return;
  work_info &t = info[i];
  // A unique key of NOT NULL columns without prefix parts; the long unique keys of BLOBs are
  // hashes, not kept in order.
  if (!cell_is(row[3], "0") || cell_is_nocase(row[4], "YES") || row[5].data ||
      !cell_is_nocase(row[7], "BTREE")) {
    k->usable = false;
    // A primary key is the storage key whatever its parts: one on a column prefix leaves the
    // rows in an order no range of whole values can follow.
    if (strcmp(k->index, "PRIMARY") == 0) {
      k->decided = true;
      t.whole = row[5].data ? kKeyPrefix : kNoKey;
    }
    return;
  }
  if (t.key->count == KEY_MAX_COLUMNS) {
    k->usable = false;
    return;
  }
  key_column &c = t.key->cols[t.key->count++];
  memcpy(c.name, row[2].data, row[2].len);
  c.name[row[2].len] = 0;
  c.kind = cell_is_nocase(row[6], "D") ? KEY_DESCENDING : KEY_UNKNOWN;
}

// The storage key a table's rows are cut by, or the reason they are not.
const char *key_verdict(const work_info &t) {
  if (t.whole) return t.whole;
  if (!t.key || !t.key_name[0] || t.key->count == 0) return kNoKey;
  for (int32_t c = 0; c < t.key->count; c++) {
    if (t.key->cols[c].kind == KEY_DESCENDING) return kKeyDescending;
    if (t.key->cols[c].kind == KEY_UNKNOWN) return kKeyType;
  }
  return nullptr;
}

// Sets info[i].whole for the tables whose rows cannot be cut, and leaves a key on the others.
dump_rc load_keys(my_conn *conn, const char *db, const dump_config *config, const dump_list *list,
                  const table_index *ix, work_info *info) {
  const int64_t chunk = config->chunk_rows > 0 ? config->chunk_rows : DUMP_DEFAULT_CHUNK_ROWS;
  int32_t candidates = 0;
  for (int32_t i = 0; i < list->count; i++) {
    const dump_list_entry &e = list->items[i];
    work_info &t = info[i];
    if (e.kind != DUMP_KIND_TABLE || (e.flags & DUMP_ROWS_ELSEWHERE)) continue;
    if (t.rows <= work_piece_rows(t, chunk))
      t.whole = kFewRows;
    else if (e.flags & DUMP_VERSIONED)
      t.whole = kVersioned;
    else if (!t.key_order)
      t.whole = kNoKeyOrder;
    else if (t.partitioned)
      t.whole = kPartitioned;
    if (t.whole) continue;
    t.key = static_cast<table_key *>(calloc(1, sizeof(table_key)));
    if (!t.key) return dump_rc::no_memory;
    candidates++;
  }
  if (candidates == 0) return dump_rc::ok;
  sql_text q{};
  st_puts(&q,
          "SELECT TABLE_NAME, INDEX_NAME, COLUMN_NAME, NON_UNIQUE, NULLABLE, SUB_PART, "
          "COLLATION, INDEX_TYPE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = ");
  st_hex(&q, db);
  st_puts(&q, " AND TABLE_NAME IN ");
  candidate_names(list, info, &q);
  key_scan scan;
  dump_rc rc = rows_each_built(conn, &q, 8,
                               [&](const my_value *row) { key_scan_row(&scan, ix, info, row); });
  key_scan_end_index(&scan, info);
  if (rc != dump_rc::ok) return rc;
  // The key columns' types.
  st_puts(&q,
          "SELECT TABLE_NAME, COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME FROM "
          "information_schema.COLUMNS WHERE TABLE_SCHEMA = ");
  st_hex(&q, db);
  st_puts(&q, " AND TABLE_NAME IN ");
  candidate_names(list, info, &q);
  rc = rows_each_built(conn, &q, 4, [&](const my_value *row) {
    int32_t i = index_find(ix, &row[0]);
    if (i < 0 || !info[i].key || !row[1].data) return;
    table_key *key = info[i].key;
    for (int32_t c = 0; c < key->count; c++) {
      key_column &col = key->cols[c];
      if (col.kind != KEY_UNKNOWN || strlen(col.name) != row[1].len ||
          memcmp(col.name, row[1].data, row[1].len) != 0)
        continue;
      if (!key_kind_of(row[2], row[3], &col)) col.kind = KEY_UNKNOWN;
      if (key->count == 1 && is_integer_type(row[2])) {
        memcpy(info[i].pk, col.name, sizeof info[i].pk);
      }
    }
  });
  if (rc != dump_rc::ok) return rc;
  for (int32_t i = 0; i < list->count; i++) {
    work_info &t = info[i];
    if (!t.key) continue;
    t.whole = key_verdict(t);
    if (!t.whole) {
      // One connection reads the rows with a plain SELECT: in the storage key's order only
      // when the server scans the table, not an index that holds every column it selects.
      sql_text e{};
      st_puts(&e, "EXPLAIN SELECT * FROM ");
      st_ident(&e, list->items[i].name);
      bool in_order = false;
      rc = rows_each_built(conn, &e, 6, [&](const my_value *row) {
        in_order = cell_is_nocase(row[3], "ALL") || cell_is(row[5], t.key_name);
      });
      if (rc != dump_rc::ok) return rc;
      if (!in_order) t.whole = kSecondaryIndex;
    }
    if (t.whole) {
      free(t.key);
      t.key = nullptr;
      t.pk[0] = 0;
    }
  }
  return dump_rc::ok;
}

}  // namespace

int64_t work_piece_rows(const work_info &info, int64_t chunk_rows) {
  int64_t rows = info.row_bytes > 0 ? WORK_PIECE_BYTES / info.row_bytes : chunk_rows;
  if (rows < WORK_MIN_PIECE_ROWS) rows = WORK_MIN_PIECE_ROWS;
  return rows < chunk_rows ? rows : chunk_rows;
}

dump_rc work_info_load(my_conn *conn, const char *db, const dump_config *config, dump_list *list,
                       work_info *info, bool want_keys) {
  memset(info, 0, sizeof(work_info) * static_cast<size_t>(list->count));
  table_index ix{};
  if (index_open(list, &ix) != dump_rc::ok) {
    index_close(&ix);
    return dump_rc::no_memory;
  }
  sql_text q{};
  st_puts(&q,
          "SELECT TABLE_NAME, TABLE_TYPE, ENGINE, IFNULL(TABLE_ROWS, 0), "
          "IFNULL(AVG_ROW_LENGTH, 0), CREATE_OPTIONS FROM information_schema.TABLES WHERE "
          "TABLE_SCHEMA = ");
  st_hex(&q, db);
  dump_rc rc = rows_each_built(conn, &q, 6, [&](const my_value *row) {
    int32_t i = index_find(&ix, &row[0]);
    if (i < 0) return;
    dump_list_entry &e = list->items[i];
    if (e.kind == DUMP_KIND_UNKNOWN) table_kind_of(row[1], row[2], &e.kind, &e.flags);
    info[i].rows = cell_int(&row[3]);
    info[i].row_bytes = cell_int(&row[4]);
    info[i].key_order = cell_is_nocase(row[2], "InnoDB");
    const my_value &options = row[5];
    static const char kWord[] = "partitioned";
    for (uint64_t at = 0; options.data && at + sizeof kWord - 1 <= options.len; at++)
      if (memcmp(options.data + at, kWord, sizeof kWord - 1) == 0) info[i].partitioned = 1;
  });
  if (rc == dump_rc::ok && want_keys) rc = load_keys(conn, db, config, list, &ix, info);
  index_close(&ix);
  return rc;
}

dump_rc work_useful_connections(my_conn *conn, const char *db, const dump_config *config,
                                int32_t *out) {
  const int32_t threads = config->threads > 1 ? config->threads : 1;
  const int64_t chunk = config->chunk_rows > 0 ? config->chunk_rows : DUMP_DEFAULT_CHUNK_ROWS;
  *out = threads;
  // The rule of work_piece_rows, in SQL: a table of more rows than one piece holds.
  char q[512];
  snprintf(q, sizeof q,
           "SELECT COUNT(*), IFNULL(SUM(IFNULL(TABLE_ROWS, 0) > LEAST(%lld, IFNULL(GREATEST(%lld, "
           "%lld DIV NULLIF(AVG_ROW_LENGTH, 0)), %lld))), 0) FROM information_schema.TABLES "
           "WHERE TABLE_SCHEMA = ",
           static_cast<long long>(chunk), static_cast<long long>(WORK_MIN_PIECE_ROWS),
           static_cast<long long>(WORK_PIECE_BYTES), static_cast<long long>(chunk));
  sql_text t{};
  st_puts(&t, q);
  st_hex(&t, db);
  int64_t tables = 0, large = 0;
  dump_rc rc = rows_each_built(conn, &t, 2, [&](const my_value *row) {
    tables = cell_int(&row[0]);
    large = cell_int(&row[1]);
  });
  if (rc != dump_rc::ok) return rc;
  if (config->table_count > 0 && tables > config->table_count) tables = config->table_count;
  if (config->include_data && large > 0) return dump_rc::ok;
  if (tables < threads) *out = tables > 1 ? static_cast<int32_t>(tables) : 1;
  return dump_rc::ok;
}

void work_info_free(work_info *info, int32_t count) {
  for (int32_t i = 0; info && i < count; i++) {
    free(info[i].key);
    info[i].key = nullptr;
  }
}

dump_rc work_record_unlocked(dump_context *s, const dump_list *list) {
  for (int32_t i = 0; i < list->count; i++)
    if (work_unsnapshotted(list->items[i]) && !session_note_unlocked(s, list->items[i].name))
      return dump_rc::no_memory;
  return dump_rc::ok;
}

dump_rc work_plan_build(my_conn *conn, const dump_config *config, const dump_list *list,
                        work_info *info, bool lock_first, bool split, work_plan *plan) {
  memset(plan, 0, sizeof *plan);
  const int32_t n = list->count;
  plan->groups = static_cast<work_group *>(calloc(n ? n : 1, sizeof(work_group)));
  int32_t *order = static_cast<int32_t *>(malloc(sizeof(int32_t) * (n ? n : 1)));
  int32_t *ranges = static_cast<int32_t *>(calloc(n ? n : 1, sizeof(int32_t)));
  work_key *lows = static_cast<work_key *>(calloc(n ? n : 1, sizeof(work_key)));
  work_key *steps = static_cast<work_key *>(calloc(n ? n : 1, sizeof(work_key)));
  int64_t *walk_steps = static_cast<int64_t *>(calloc(n ? n : 1, sizeof(int64_t)));
  dump_rc rc = plan->groups && order && ranges && lows && steps && walk_steps ? dump_rc::ok
                                                                              : dump_rc::no_memory;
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
  size_t pieces = static_cast<size_t>(n) + 1;
  const int64_t chunk = config->chunk_rows > 0 ? config->chunk_rows : DUMP_DEFAULT_CHUNK_ROWS;
  for (int32_t i = 0; rc == dump_rc::ok && split && i < n; i++) {
    work_info &t = info[i];
    if (!config->include_data || !t.key || t.whole) continue;
    const int64_t step = work_piece_rows(t, chunk);
    // The count follows the row estimate, which may be well off: a walked key gets room for
    // twice as many ranges (those past the last row are empty and cost nothing).
    int64_t want = (t.rows + step - 1) / step;
    if (!t.pk[0]) {
      want = want * 2 + 1;
      if (want > kMaxRanges) want = kMaxRanges;
      ranges[i] = static_cast<int32_t>(want);
      walk_steps[i] = step;
      pieces += static_cast<size_t>(want);
      continue;
    }
    // An integer key: equal shares of the span between its smallest and largest value.
    sql_text q{};
    st_puts(&q, "SELECT MIN(");
    st_ident(&q, t.pk);
    st_puts(&q, "), MAX(");
    st_ident(&q, t.pk);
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
    if (rc != dump_rc::ok) break;
    if (!have || hi <= lo) {
      t.whole = kOneValue;
      continue;
    }
    work_key span = hi - lo + 1;
    if (want > kMaxRanges) want = kMaxRanges;
    if (span < want) want = static_cast<int64_t>(span);
    if (want < 2) {
      t.whole = kFewRows;
      continue;
    }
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
    grp->walk_step = walk_steps[i];
    work_piece *first = &plan->pieces[plan->piece_count++];
    first->group = g;
    first->part = ranges[i] ? WORK_SCHEMA : WORK_WHOLE;
    for (int32_t r = 0; r < ranges[i]; r++) {
      work_piece *p = &plan->pieces[plan->piece_count++];
      p->group = g;
      p->index = r;
      if (grp->walk_step > 0) {
        p->part = WORK_WALK;
        continue;
      }
      p->part = WORK_RANGE;
      p->has_lo = r > 0;
      p->has_hi = r + 1 < ranges[i];
      p->lo = lows[i] + steps[i] * r;
      p->hi = lows[i] + steps[i] * (r + 1);
    }
    grp->body_pieces = ranges[i];
  }
  plan->group_count = rc == dump_rc::ok ? n : 0;
  free(walk_steps);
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

// Appends a half-open condition, such as `id`>=5 AND `id`<9, so neighbouring ranges share no key.
// A piece without bounds appends nothing.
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
