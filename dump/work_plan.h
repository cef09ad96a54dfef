// How a dump's work is cut into pieces for several connections, and which tables the snapshot
// does not cover.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "dump/table_list.h"
#include "sql/sql_text.h"

// What information_schema tells of one entry of the table list.
struct work_info {
  int64_t rows;             // the server's row estimate
  char pk[DUMP_NAME_SIZE];  // the primary key's column when it is one integer column, else ""
};

// Reads the row estimate and (with want_keys) integer primary key of every table of db into
// info (list->count records, in the list's order; an entry the server does not list keeps
// zeros); entries of unknown kind get their kind and flags from the answer. ok, conn_failed or
// no_memory (unrecorded).
dump_rc work_info_load(my_conn *conn, const char *db, dump_list *list, work_info *info,
                       bool want_keys);

// A table that no snapshot covers: one of an engine without transactions.
inline bool work_unsnapshotted(const dump_list_entry &e) {
  return e.kind == DUMP_KIND_TABLE && (e.flags & DUMP_NO_TRANSACTIONS);
}

// Notes the list's tables of engines without transactions in s->unlocked_names: they are read
// outside any snapshot. ok or no_memory.
dump_rc work_record_unlocked(dump_context *s, const dump_list *list);

// A table's rows are cut by the values of its integer key, which may be BIGINT UNSIGNED.
__extension__ typedef __int128 work_key;

enum work_part : int32_t {
  WORK_WHOLE = 0,   // the entry's whole block, by one connection
  WORK_SCHEMA = 1,  // the block's DROP and definition; its rows come in range pieces
  WORK_RANGE = 2,   // the rows whose key lies in [lo, hi); a missing bound is open
};

struct work_piece {
  int32_t group;
  work_part part;
  int32_t has_lo, has_hi;
  work_key lo, hi;
};

// One entry's block in the file, in file order: a first piece (whole, or the definition) and
// body_pieces range pieces after it.
struct work_group {
  int32_t entry;        // index in the table list
  int32_t first_piece;  // index of its first piece in the plan
  int32_t body_pieces;  // range pieces that follow the first one
};

struct work_plan {
  work_group *groups;
  int32_t group_count;
  work_piece *pieces;  // in file order: each group's first piece, then its ranges
  int32_t piece_count;
  int32_t locked_groups;  // with lock_first: the leading groups read while the lock is held
  char refused[DUMP_ERROR_SIZE];  // why work_plan_build refused (dump_rc::refused)
};

// Orders the list's entries into groups, the tables without transactions first with
// lock_first (behind the sequences that lead the list: their rows are read while a lock holds
// every commit back, before the others), otherwise in the list's order. With split, a table of more
// than chunk_rows estimated rows and an integer primary key is read in key ranges of about
// chunk_rows rows each (not one whose rows live elsewhere, nor a system-versioned one); its
// smallest and largest key are read on conn, which must be inside the snapshot. ok, conn_failed or
// no_memory (unrecorded); refused when the smallest or largest key is not a number of the key's
// range ("bad numeric value in `t`.`id`" in plan->refused).
dump_rc work_plan_build(my_conn *conn, const dump_config *config, const dump_list *list,
                        const work_info *info, bool lock_first, bool split, work_plan *plan);
void work_plan_free(work_plan *plan);

// Appends the condition that selects a range piece's rows, for the key column pk.
void work_range_where(const work_piece *piece, const char *pk, sql_text *out);
