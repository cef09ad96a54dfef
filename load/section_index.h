// The sections of a plain dump file that other readers may load early: a quick first pass
// over the file cuts it as the loader does and, between each two statements that are no one
// table's (the points nothing may be moved across: an epoch lies between two), finds the runs
// of one table's own statements that hold that table's first statements in the file and its
// only ones in the epoch. Such a run may be read from its own offset while the file's reader
// goes on with the tables before it: only statements of other tables are passed.
#pragma once

#include <cstdint>

#include "files/input_source.h"
#include "load/load_config.h"
#include "load/statement_kind.h"
#include "load/statement_reader.h"

struct load_section {
  reader_mark start;        // past the statement before the run
  reader_mark end;          // past the run's last statement
  int64_t statements;       // statements in the run
  int64_t epoch;            // statements that are no one table's before it
  uint64_t bytes;           // end.offset - start.offset
  bool largest;             // the largest of its epoch
  char db[LOAD_NAME_SIZE];  // the table's database
  char table[LOAD_NAME_SIZE];
  char use_db[LOAD_NAME_SIZE];  // the database of names without one there
};

struct section_index {
  load_section *items;  // in file order
  int32_t count;
  int32_t cap;
};

// How the file is to be read: as the loader's own reader reads it.
struct section_scan {
  uint64_t stmt_max;
  uint32_t server_version;
  bool no_backslash_escapes;
  bool ansi_quotes;
  const char *database;  // the database of statements without one, until a USE
  uint64_t min_bytes;    // a run shorter than this is not worth a reader of its own
  const int32_t *stop;   // a raised word ends the pass early
};

// Reads file (a plain regular file) from its start through a source of its own and fills out
// with the runs worth reading apart. A statement the loader would refuse ends the pass there
// (the sections found before it stay). 0, or -1 when memory ran out.
int index_sections(const input_source *file, const section_scan &how, section_index *out);

void section_index_free(section_index *x);

// Whether a statement is one table's own (insert, DDL), nothing to the server (lock, empty),
// or one that orders everything around it (the rest: it ends an epoch). A table's statement
// that may name a foreign key's table is a point nothing is moved across too: that table must
// stand, with its keys, before it.
enum class section_role : uint8_t { table, neutral, global };
section_role role_of(const stmt_info &info);
