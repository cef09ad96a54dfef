// The units between the reader and the connections, in file order, and the tables they name.
// One lock guards it all; the reader waits while the queue holds its bound, a connection while
// nothing in it may start.
//
// Order: a unit of a table starts after that table's earlier DDL units and close; rows units of
// one table run side by side, on at most a few connections at once (more connections on one
// table spend the server's CPU on its latches), except the table's first, which runs alone (two
// first transactions on one empty InnoDB table can deadlock on its bulk-insert lock); a broadcast
// or barrier unit starts once everything before it is done, and nothing after it starts first.
//
// Each reader (the file's, and the one that reads a large table from its own offset) has its
// own bound of queued text, so that neither waits for room the other's units hold.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "load/load_context.h"
#include "load/load_unit.h"

struct load_table {
  char db[LOAD_NAME_SIZE];
  char name[LOAD_NAME_SIZE];
  char label[4 * LOAD_NAME_SIZE + 8];  // `t` (or `db`.`t` outside the load's database)
  char *deferred;        // ALTER TABLE adding the deferred keys, or null (the close unit takes it)
  int32_t rows_done;     // rows units committed
  int32_t rows_running;  // rows units running now
  bool ahead;            // read from its own offset (the file's largest table)
  int32_t parts;         // parts of the file with its statements met so far
  bool skipped;          // this part was loaded by an earlier run (journal)
  bool closed;           // its statements ended (it counts as loaded then)
  bool reopened;         // they go on after a close: the next unit says so
  bool counted;          // in the loaded tables (under the lock)
  bool dropped;          // the file dropped it before creating it
};

// Readers: the file's (lane 0) and those that read tables from their own offsets.
inline constexpr int32_t LOAD_MAX_AHEAD = 4;
inline constexpr int32_t LOAD_LANES = 1 + LOAD_MAX_AHEAD;

struct load_queue {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  load_unit *head;
  load_unit *tail;
  struct {
    int32_t count;
    uint64_t bytes;
    uint64_t max_bytes;  // its reader waits above this many bytes of its own queued
    int32_t max_count;   // or this many units
  } lanes[LOAD_LANES];   // what each reader has queued
  int32_t threads;
  int32_t wide_cap;    // most rows units of one table running at once
  int32_t narrow_cap;  // the same, for the others while the largest table is read ahead
  int32_t narrow;      // tables being read ahead
  uint64_t unit_bytes;
  bool reader_done;     // no unit will be added
  load_table **tables;  // every table met, by index
  int32_t table_count;
  int32_t table_cap;
};

// 0, or -1 when the lock could not be made.
int queue_init(load_queue *q, const load_config *cfg);
void queue_destroy(load_queue *q);

// Reader: the index of table db.name, added when new (-1 when memory ran out).
int32_t queue_table(load_queue *q, const char *db, const char *name, const char *load_db);
// A table by index; the record stays where it is while the queue lives.
load_table *queue_table_at(load_queue *q, int32_t index);
// A table starts (on) being read ahead on lane, or its reader queued all of it (off). While
// any is, the rows of tables other than the largest (largest: this one) run on at most
// narrow_cap connections at once, the largest's on wide_cap. The lane's reader may queue a
// few commits more than the table's cap.
void queue_look_ahead(load_queue *q, int32_t table, int32_t lane, bool largest, bool on);

// Reader: appends u, waiting while its lane (u->lane) is full. false (u freed) once the load
// halted.
bool queue_push(load_queue *q, load_context *c, load_unit *u);
// Reader: no more units; wakes every connection.
void queue_finish(load_queue *q);

// Connection conn: the next unit it may run, marked running; null when the load halted or
// every unit is done.
load_unit *queue_take(load_queue *q, load_context *c, int32_t conn);
// Connection conn: u is done. The unit is freed when nothing else runs it.
void queue_done(load_queue *q, load_unit *u, int32_t conn);

// Wakes every waiting thread (after a cancel or failure raised halt).
void queue_wake(load_queue *q);
