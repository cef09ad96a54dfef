// The parameters of one dump, as the dump engine takes them: where to log in, what to dump
// and how to write it. The library's interface fills this record from its configuration
// document; the engine never reads the document itself.
#pragma once

#include <cstdint>

#include "client/tls.h"
#include "files/output_sink.h"

inline constexpr int DUMP_MAX_TABLES = 512;
inline constexpr int DUMP_NAME_SIZE = 256;  // database and table names: 64 chars of <= 4 bytes
inline constexpr int32_t DUMP_MAX_THREADS = 16;
inline constexpr int32_t DUMP_DEFAULT_CHUNK_ROWS = 100000;

// A plain value holding all its texts, copied whole into a session.
struct dump_config {
  char host[256];                                // server address, default "127.0.0.1"
  int32_t port;                                  // TCP port, default 3306
  char user[128];                                // account to log in as
  char password[256];                            // its password; wiped after the login
  char database[DUMP_NAME_SIZE];                 // the database dumped
  char out_path[4096];                           // the dump file
  char tables[DUMP_MAX_TABLES][DUMP_NAME_SIZE];  // tables to dump, in this order
  int32_t table_count;                           // used entries of tables; 0: every table
  int32_t include_schema;                        // 1: DROP (see include_drop) and CREATE
  int32_t include_data;                          // 1: the rows as INSERT statements
  int32_t include_drop;                          // 1: a DROP before each CREATE
  int32_t rows_per_insert;                       // rows per INSERT statement, 1 to 1000
  int32_t connect_timeout;                       // seconds for connecting and the login; 0 none
  char server_public_key[4096];                  // PEM RSA key; empty: ask the server
  int32_t include_triggers;                      // 1: each table's triggers (with the schema)
  int32_t include_routines;                      // 1: procedures, functions, packages
  int32_t include_events;                        // 1: the database's events
  int32_t include_history;                       // 1: system-versioned tables' history rows
  int32_t strip_definers;                        // 1: no DEFINER= clause in any definition
  char socket[108];               // Unix socket path, used instead of host and port; empty: TCP
  output_options output;          // compression and atomic replacement
  int32_t threads;                // connections that read rows at once, 1 to DUMP_MAX_THREADS
  int32_t chunk_rows;             // rows of one primary-key range of a table read in ranges
  int32_t lock_nontransactional;  // 1: read tables without transactions under the lock
  int32_t allow_public_key_retrieval;  // 0: without server_public_key, never ask for a key
  int32_t users;        // 1: the file holds the server's accounts and grants, not a database
  tls_mode tls;         // TLS of every login, default preferred
  char tls_ca[4096];    // PEM CA file or folder for the verifying modes
  char tls_cert[4096];  // PEM client certificate; empty: none
  char tls_key[4096];   // its PEM private key
};

// Fills c with the defaults of every parameter, what a configuration without the key gives:
// everything zero or empty but the host 127.0.0.1, port 3306, the schema, the rows, triggers,
// routines and events included, 100 rows an INSERT, a 30 s login bound, key retrieval allowed,
// TLS preferred, one connection, DUMP_DEFAULT_CHUNK_ROWS rows a range, and zstd's default worker
// count.
void dump_config_defaults(dump_config *c);
