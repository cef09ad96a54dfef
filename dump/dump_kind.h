// The kinds of object a dump writes, and the flags of a table from its engine and type.
#pragma once

#include <cstdint>

// What a name of the object list stands for.
enum dump_kind : int32_t {
  DUMP_KIND_UNKNOWN = 0,   // not known yet: dump_one_table asks information_schema.TABLES
  DUMP_KIND_TABLE = 1,     // a table with rows (base, system-versioned, any other kind listed)
  DUMP_KIND_VIEW = 2,      // a view: its definition is dumped, never its rows
  DUMP_KIND_SEQUENCE = 3,  // a sequence: its definition and its one row of state
  DUMP_KIND_PROCEDURE = 4,
  DUMP_KIND_FUNCTION = 5,
  DUMP_KIND_PACKAGE = 6,
  DUMP_KIND_PACKAGE_BODY = 7,
  DUMP_KIND_TRIGGER = 8,
  DUMP_KIND_EVENT = 9,
};

// Flags of a table entry, from its engine and type.
enum dump_table_flag : int32_t {
  DUMP_ROWS_ELSEWHERE = 1,   // MERGE, FEDERATED, CONNECT, SPIDER: the definition, never rows
  DUMP_VERSIONED = 2,        // system-versioned: history rows exist beside the current ones
  DUMP_NO_TRANSACTIONS = 4,  // an engine without transactions: no snapshot covers its rows
};

// 1 for the kinds that count as tables in the progress and result counts (tables, views and
// sequences); routines, triggers and events do not.
inline int32_t dump_kind_is_table(dump_kind kind) {
  return kind == DUMP_KIND_UNKNOWN || kind == DUMP_KIND_TABLE || kind == DUMP_KIND_VIEW ||
         kind == DUMP_KIND_SEQUENCE;
}
