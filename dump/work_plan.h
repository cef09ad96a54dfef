// How a dump's work is cut into pieces for several connections, and which tables the snapshot
// does not cover.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "dump/key_range.h"
#include "dump/table_list.h"
#include "sql/sql_text.h"

// What information_schema tells of one entry of the table list, and whether its rows are cut
// into key ranges. Rows are cut only where a range keeps them in the order one connection reads
// them: a table stored in the order of its key (InnoDB, in its primary key or, without one, its
// first unique key of NOT NULL columns) and read in that order by a plain SELECT.
struct work_info {
  int64_t rows;       // the server's row estimate
  int64_t row_bytes;  // the server's average row length
  int32_t key_order;  // 1: the engine stores the rows in the order of a key (InnoDB)
  int32_t partitioned;
  // The key's column when it is one integer column (cut by the values' span), else "".
  char pk[DUMP_NAME_SIZE];
  table_key *key;  // the key the rows are stored in, when its values can bound ranges
  char key_name[DUMP_NAME_SIZE];  // that key's index name
  const char *whole;  // why the rows are read whole by one connection (null: not decided)
};

// Reads the row estimate and engine of every table of db into info (list->count records, in
// the list's order; an entry the server does not list keeps zeros); entries of unknown kind
// get their kind and flags from the answer. With want_keys, also the key of each table of
// more rows than a piece holds (see work_piece_rows) and whether its rows can be cut: a key
// that cannot bound ranges sets the entry's whole reason. ok, conn_failed or no_memory
// (unrecorded).
dump_rc work_info_load(my_conn *conn, const char *db, const dump_config *config, dump_list *list,
                       work_info *info, bool want_keys);
// Frees the keys of info (count records).
void work_info_free(work_info *info, int32_t count);

// The rows of a range piece of a table: about WORK_PIECE_BYTES of its rows, at most
// chunk_rows, at least WORK_MIN_PIECE_ROWS (or chunk_rows when that is smaller). Pieces are
// written in key order, so a connection that reads ahead of the file holds its piece's text
// until the writer comes to it: a piece that fits in the connection's buffers keeps every
// connection reading.
inline constexpr int64_t WORK_PIECE_BYTES = 2 * 1048576;
inline constexpr int64_t WORK_MIN_PIECE_ROWS = 256;
int64_t work_piece_rows(const work_info &info, int64_t chunk_rows);

// The connections a dump of db can keep busy, from the server's estimates before any snapshot:
// one for each table, view or sequence (at most the configured tables), and as many as asked
// for a table large enough to be cut into ranges. ok with *out at least 1, or conn_failed
// (unrecorded).
dump_rc work_useful_connections(my_conn *conn, const char *db, const dump_config *config,
                                int32_t *out);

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
  WORK_RANGE = 2,   // the rows whose integer key lies in [lo, hi); a missing bound is open
  WORK_WALK = 3,    // the index-th range of a walked key: from the bound the one before found
};

struct work_piece {
  int32_t group;
  work_part part;
  int32_t has_lo, has_hi;
  work_key lo, hi;
  int32_t index;  // WORK_WALK: the range's place among its group's
};

// One entry's block in the file, in file order: a first piece (whole, or the definition) and
// body_pieces range pieces after it.
struct work_group {
  int32_t entry;        // index in the table list
  int32_t first_piece;  // index of its first piece in the plan
  int32_t body_pieces;  // range pieces that follow the first one
  int64_t walk_step;    // WORK_WALK pieces: the rows from one bound to the next
};

struct work_plan {
  work_group *groups;
  int32_t group_count;
  work_piece *pieces;  // in file order: each group's first piece, then its ranges
  int32_t piece_count;
  int32_t locked_groups;          // with lock_first: the leading groups read while the lock is held
  char refused[DUMP_ERROR_SIZE];  // why work_plan_build refused (dump_rc::refused)
};

// Orders the list's entries into groups, the tables without transactions first with
// lock_first (behind the sequences that lead the list: their rows are read while a lock holds
// every commit back, before the others), otherwise in the list's order. With split, a table of
// more rows than a piece holds whose key can bound ranges (work_info_load) is read in range
// pieces of work_piece_rows rows: an integer key by equal shares of the span between its
// smallest and largest value (read on conn, which must be inside the snapshot), any other key
// by bounds that the reading connections find by walking it. Every table with rows gets its
// whole reason when it is not cut. ok, conn_failed or no_memory (unrecorded); refused when
// the smallest or largest key is not a number of the key's range ("bad numeric value in
// `t`.`id`" in plan->refused).
dump_rc work_plan_build(my_conn *conn, const dump_config *config, const dump_list *list,
                        work_info *info, bool lock_first, bool split, work_plan *plan);
void work_plan_free(work_plan *plan);

// Appends the condition that selects a range piece's rows, for the key column pk.
void work_range_where(const work_piece *piece, const char *pk, sql_text *out);
