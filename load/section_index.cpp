// The first pass over a plain dump file: the runs of one table's statements worth reading apart.
#include "load/section_index.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "files/counter.h"

namespace {

// Runs of one epoch beyond this many make the epoch not worth the bookkeeping: it is loaded in
// file order.
constexpr int32_t kMaxRuns = 4096;
// Sections kept for the whole file: the rest load in file order.
constexpr int32_t kMaxSections = 1024;

struct run {
  reader_mark start, end;
  int64_t start_ordinal;  // statements before it
  int64_t statements;
  uint64_t bytes;
  bool first;  // the table's first statements in the file
  char db[LOAD_NAME_SIZE];
  char table[LOAD_NAME_SIZE];
};

// The tables met so far, as hashes of their names in an open-addressed table: a collision only
// makes a table look met before, which keeps its run in file order.
struct seen_tables {
  uint64_t *slots;
  uint64_t cap;  // a power of two
  uint64_t count;
};

uint64_t name_hash(const char *db, const char *table) {
  uint64_t h = 1469598103934665603ull;
  for (const char *p = db; *p; p++) h = (h ^ static_cast<uint8_t>(*p)) * 1099511628211ull;
  h = (h ^ 0xFFu) * 1099511628211ull;
  for (const char *p = table; *p; p++) h = (h ^ static_cast<uint8_t>(*p)) * 1099511628211ull;
  return h | 1;  // 0 marks a free slot
}

// Adds a table; *was tells whether it was met before. false when memory ran out.
bool seen_add(seen_tables *t, uint64_t h, bool *was) {
  if (2 * (t->count + 1) > t->cap) {
    uint64_t cap = t->cap ? 2 * t->cap : 64;
    auto *slots = static_cast<uint64_t *>(calloc(cap, sizeof(uint64_t)));
    if (!slots) return false;
    for (uint64_t i = 0; i < t->cap; i++) {
      if (!t->slots[i]) continue;
      uint64_t j = t->slots[i] & (cap - 1);
      while (slots[j]) j = (j + 1) & (cap - 1);
      slots[j] = t->slots[i];
    }
    free(t->slots);
    t->slots = slots;
    t->cap = cap;
  }
  uint64_t j = h & (t->cap - 1);
  while (t->slots[j] && t->slots[j] != h) j = (j + 1) & (t->cap - 1);
  *was = t->slots[j] == h;
  if (!*was) {
    t->slots[j] = h;
    t->count++;
  }
  return true;
}

struct epoch_runs {
  run *items;
  int32_t count;
  int32_t cap;
  bool too_many;
};

bool same_table(const run &a, const char *db, const char *table) {
  return strcmp(a.table, table) == 0 && strcmp(a.db, db) == 0;
}

// The epoch ends: its runs long enough, other than the first (the file's reader is there at
// once), holding their table's first statements and its only ones in the epoch (so that no
// statement of that table is passed), are kept; the largest of them is marked.
bool close_epoch(epoch_runs *e, int64_t epoch, uint64_t min_bytes, const char *use_db,
                 section_index *out) {
  int32_t kept = out->count;
  for (int32_t i = 1; i < e->count && !e->too_many; i++) {
    const run &r = e->items[i];
    if (!r.first || r.bytes < min_bytes) continue;
    bool alone = true;
    for (int32_t j = 0; j < e->count && alone; j++)
      alone = j == i || !same_table(e->items[j], r.db, r.table);
    if (!alone) continue;
    if (out->count == out->cap) {
      if (out->cap >= kMaxSections) break;
      int32_t cap = out->cap ? out->cap * 2 : 8;
      auto *p = static_cast<load_section *>(realloc(out->items, cap * sizeof(load_section)));
      if (!p) return false;
      out->items = p;
      out->cap = cap;
    }
    load_section &s = out->items[out->count++];
    s.start = r.start;
    s.end = r.end;
    s.statements = r.statements;
    s.epoch = epoch;
    s.bytes = r.bytes;
    s.largest = false;
    memcpy(s.db, r.db, sizeof s.db);
    memcpy(s.table, r.table, sizeof s.table);
    snprintf(s.use_db, sizeof s.use_db, "%s", use_db);
  }
  int32_t best = -1;
  for (int32_t i = kept; i < out->count; i++)
    if (best < 0 || out->items[i].bytes > out->items[best].bytes) best = i;
  if (best >= 0) out->items[best].largest = true;
  e->count = 0;
  e->too_many = false;
  return true;
}

}  // namespace

section_role role_of(const stmt_info &info) {
  switch (info.kind) {
    case stmt_kind::insert:
    case stmt_kind::table:
      return info.references ? section_role::global : section_role::table;
    case stmt_kind::lock:
    case stmt_kind::empty:
      return section_role::neutral;
    default:
      return section_role::global;
  }
}

int index_sections(const input_source *file, const section_scan &how, section_index *out) {
  *out = section_index{};
  input_source src;
  if (source_open_range(&src, file, 0, file->file_bytes, how.stop) != 0) {
    source_close(&src);
    return -1;
  }
  statement_reader r;
  if (reader_init(&r, &src, how.stmt_max, how.server_version, how.no_backslash_escapes,
                  how.ansi_quotes) != 0) {
    source_close(&src);
    return -1;
  }
  char db[LOAD_NAME_SIZE];
  snprintf(db, sizeof db, "%s", how.database);
  epoch_runs e{};
  seen_tables seen{};
  int64_t epoch = 0;
  int rc = 0;
  reader_mark before = reader_here(&r);  // past the last statement
  int64_t before_ordinal = 0;            // statements up to there
  run *open = nullptr;                   // the run the last table statement belongs to
  stmt_info info;
  for (;;) {
    if (how.stop && counter_load(how.stop)) break;
    const uint8_t *text;
    uint64_t len;
    int64_t line;
    int n = reader_next(&r, &text, &len, &line);
    if (n != 1) {
      // The end, or a statement the loader refuses: its own reader fails there in turn.
      if (n == 0 && !close_epoch(&e, epoch, how.min_bytes, db, out)) rc = -1;
      break;
    }
    classify_statement(text, len, how.server_version, &info);
    section_role role = role_of(info);
    if (role == section_role::global) {
      if (!close_epoch(&e, epoch, how.min_bytes, db, out)) {
        rc = -1;
        break;
      }
      if (info.kind == stmt_kind::use) snprintf(db, sizeof db, "%s", info.db);
      bool known;
      if (info.kind == stmt_kind::table &&  // a foreign key's table: its later runs are no first
          !seen_add(&seen, name_hash(info.has_db ? info.db : db, info.table), &known)) {
        rc = -1;
        break;
      }
      epoch++;
      open = nullptr;
    } else if (role == section_role::table && !e.too_many) {
      const char *tdb = info.has_db ? info.db : db;
      if (!open || !same_table(*open, tdb, info.table)) {
        if (e.count == kMaxRuns) {
          e.too_many = true;
          open = nullptr;
        } else {
          if (e.count == e.cap) {
            int32_t cap = e.cap ? e.cap * 2 : 16;
            auto *p = static_cast<run *>(realloc(e.items, cap * sizeof(run)));
            if (!p) {
              rc = -1;
              break;
            }
            e.items = p;
            e.cap = cap;
          }
          open = &e.items[e.count++];
          open->start = before;
          open->start_ordinal = before_ordinal;
          if (!seen_add(&seen, name_hash(tdb, info.table), &open->first)) {
            rc = -1;
            break;
          }
          open->first = !open->first;
          snprintf(open->db, sizeof open->db, "%s", tdb);
          snprintf(open->table, sizeof open->table, "%s", info.table);
        }
      }
      if (open) {
        // Every statement in the run counts (those that send nothing too), as the file's
        // reader counts them: the journal knows statements by their ordinals.
        open->statements = r.ordinal - open->start_ordinal;
        open->end = reader_here(&r);
        open->bytes = open->end.offset - open->start.offset;
      }
    }
    before = reader_here(&r);
    before_ordinal = r.ordinal;
  }
  free(e.items);
  free(seen.slots);
  reader_free(&r);
  source_close(&src);
  if (rc != 0) section_index_free(out);
  return rc;
}

void section_index_free(section_index *x) {
  free(x->items);
  *x = section_index{};
}
