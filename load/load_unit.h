// A unit of work of the loader: statements that one connection runs together, in order. The
// INSERTs of one table are cut into units of about unit_bytes, each one commit, which several
// connections may run at once; every other statement is a unit of its own.
#pragma once

#include <cstdint>

#include "load/load_config.h"

enum class unit_kind : uint8_t {
  rows,       // INSERTs of one table: one transaction, retried whole after a deadlock
  table,      // a statement of one table (DROP, CREATE, ALTER): after that table's earlier units
  close,      // the end of a table's statements: its deferred keys, then it counts as loaded
  broadcast,  // a session setting: on every connection, after everything before it
  barrier     // anything else: on one connection, after everything before it
};

// The statements are held one after the other in buf, each as a header and its COM_QUERY
// packet (the command byte 0x03 and the text), so that they are sent without a copy.
struct unit_statement {
  uint64_t len;  // bytes of the packet that follows (command byte included)
  int64_t line;  // line of the file where the statement starts; 0 for the loader's own
};

struct load_unit {
  unit_kind kind;
  int32_t table;  // index of the table (rows, table, close), -1 otherwise
  uint8_t *buf;
  uint64_t len;
  uint64_t cap;
  int32_t count;    // statements in buf
  int64_t ordinal;  // barrier: the statement's ordinal in the file (for the journal)
  uint8_t lane;     // the reader that queued it
  // Scheduling, under the queue's lock.
  bool running;
  bool reopen;     // the first unit of a table's statements after its close: it is not
                   // completely loaded any more
  bool after_all;  // table: starts only once every unit before it is done (a foreign key's
                   // table, its rows and its keys must stand first)
  uint32_t ran;    // broadcast: connections that ran it (bit per connection)
  load_unit *next;
};

// Appends one statement (text without its delimiter). false when memory ran out.
bool unit_add(load_unit *u, const uint8_t *text, uint64_t len, int64_t line);

// Walks the statements: *at starts at 0; fills *st and *packet, returns false after the last.
bool unit_next(const load_unit *u, uint64_t *at, unit_statement *st, const uint8_t **packet);

load_unit *unit_new(unit_kind kind, int32_t table);
void unit_free(load_unit *u);
