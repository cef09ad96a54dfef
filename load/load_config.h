// The parameters of one restore, as the loader takes them: where to log in, which file to load
// into which database, and how. The library's interface fills this record from its
// configuration document; the loader never reads the document itself.
#pragma once

#include <cstdint>

#include "client/wire.h"

inline constexpr int LOAD_NAME_SIZE = 256;  // database and table names: 64 chars of <= 4 bytes
inline constexpr int32_t LOAD_MAX_THREADS = 16;
// Statement text one connection is handed at a time and that is retried whole after a
// deadlock: the rows of one commit.
inline constexpr uint64_t LOAD_DEFAULT_UNIT_BYTES = 1u << 20;
// Largest statement the loader holds. A longer one fails the load with its line.
inline constexpr uint64_t LOAD_DEFAULT_STATEMENT_MAX = 16u << 20;

// A plain value holding all its texts, copied whole into a session.
struct load_config {
  char host[256];                 // server address
  int32_t port;                   // TCP port
  char user[128];                 // account to log in as
  char password[256];             // its password; wiped once every connection logged in
  char database[LOAD_NAME_SIZE];  // the database statements without one go into
  char restore_from[4096];        // the dump file; "-" standard input
  char journal[4096];             // the journal of loaded tables; empty: none
  int32_t threads;                // connections that load at once, 1 to LOAD_MAX_THREADS
  int32_t defer_indexes;          // 1: InnoDB secondary keys added once the rows are in
  int32_t skip_binlog;            // 1: SET sql_log_bin=0 on every connection
  uint64_t unit_bytes;            // statement text of one commit (INSERTs of one table)
  uint64_t statement_max;         // bytes of the longest statement held
  int32_t retries;                // attempts after a deadlock or lock-wait timeout
  // How the rows are spread (0: the measured defaults, see load_config_settle).
  int32_t table_cap;      // connections on one table's rows at once
  int32_t big_table_cap;  // the same for a table the reader looks ahead to (the largest)
  int32_t unique_checks;  // the connections' unique_checks: 0 off, 1 on
  int32_t look_ahead;     // 1: a plain file's largest table is read from its own offset
  // How to log in, as for a dump (timeout, server key, socket, ...); its texts point into a
  // record that outlives the load. cancel is the loader's own.
  my_connect_options login;
};

// Fills c with the defaults: one connection, deferred keys, no journal, the binary log kept.
void load_config_defaults(load_config *c);
// Puts the load's limits in range and fills the spreading left at 0 from the connections.
void load_config_settle(load_config *c);
