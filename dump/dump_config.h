// The parameters of one dump, as the dump engine takes them: where to log in, what to dump
// and how to write it. The library's interface fills this record from its configuration
// document; the engine never reads the document itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/tls.h"
#include "files/output_sink.h"

inline constexpr int DUMP_MAX_TABLES = 512;
inline constexpr int DUMP_NAME_SIZE = 256;  // database and table names: 64 chars of <= 4 bytes
inline constexpr int32_t DUMP_MAX_THREADS = 16;
inline constexpr int32_t DUMP_DEFAULT_CHUNK_ROWS = 100000;

// Texts held in place one after the other, each terminated, so that a list of names takes the
// room of its names and not of as many of the longest. Zero-initialised is empty.
template <size_t N>
struct text_list {
  char bytes[N];
  uint32_t used;  // bytes taken, terminators included
  int32_t count;
};

// Appends len bytes and a terminator; false when they do not fit (the list is unchanged).
template <size_t N>
bool text_list_add(text_list<N> *l, const char *text, size_t len) {
  if (len + 1 > N - l->used) return false;
  __builtin_memcpy(l->bytes + l->used, text, len);
  l->bytes[l->used + len] = 0;
  l->used += static_cast<uint32_t>(len + 1);
  l->count++;
  return true;
}

// The last text; the list must not be empty.
template <size_t N>
const char *text_list_last(const text_list<N> &l) {
  const char *p = l.bytes + l.used - 1;  // the last terminator
  while (p > l.bytes && p[-1]) p--;
  return p;
}

// The text after prev (null: the first), or null after the last one.
template <size_t N>
const char *text_list_next(const text_list<N> &l, const char *prev) {
  const char *p = prev ? prev + __builtin_strlen(prev) + 1 : l.bytes;
  return p < l.bytes + l.used ? p : nullptr;
}

// How the rows are inserted.
enum dump_insert_mode : int32_t {
  DUMP_INSERT_PLAIN = 0,    // INSERT: a row whose key exists fails the restore
  DUMP_INSERT_IGNORE = 1,   // INSERT IGNORE: such a row is passed over
  DUMP_INSERT_REPLACE = 2,  // REPLACE: such a row replaces the one there
};

// Whether and how the file carries the snapshot's place in the binary log as statements that
// start a replica there.
enum dump_replication : int32_t {
  DUMP_REPLICATION_NONE = 0,
  DUMP_REPLICATION_RUN = 1,        // CHANGE MASTER TO ... and SET GLOBAL gtid_slave_pos
  DUMP_REPLICATION_COMMENTED = 2,  // the same statements, commented out
};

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
  // Several databases in one snapshot. With none of these, database is the one dumped.
  text_list<16384> databases;  // databases (or patterns), in this order
  int32_t all_databases;       // 1: every database but the server's own schemas
  int32_t include_mysql;       // with all_databases or a pattern: the mysql database too
  char out_dir[4096];          // one file per database in this folder, in place of out_path
  int32_t create_database;     // 1: CREATE DATABASE IF NOT EXISTS and USE before its objects
  // Filters.
  text_list<4096> exclude_databases;  // patterns of databases left out
  text_list<16384> exclude_tables;    // "DB.TABLE" or "TABLE" patterns of tables left out
  char where[8192];                   // condition on the rows of every table; empty: none
  text_list<16384> table_where;       // per table: its name, then its condition
  int32_t insert_mode;                // dump_insert_mode
  int32_t replication_coordinates;    // dump_replication
  int32_t users;        // 1: the file holds the server's accounts and grants, not a database
  tls_mode tls;         // TLS of every login, default preferred
  char tls_ca[4096];    // PEM CA file or folder for the verifying modes
  char tls_cert[4096];  // PEM client certificate; empty: none
  char tls_key[4096];   // its PEM private key
};

// 1 when the configuration names its databases by the keys of several (databases or
// all_databases) rather than by database.
inline int32_t dump_many_databases(const dump_config *c) {
  return c->all_databases || c->databases.count > 0;
}

// Fills c with the defaults of every parameter, what a configuration without the key gives:
// everything zero or empty but the host 127.0.0.1, port 3306, the schema, the rows, triggers,
// routines and events included, 100 rows an INSERT, a 30 s login bound, key retrieval allowed,
// TLS preferred, one connection, DUMP_DEFAULT_CHUNK_ROWS rows a range, and zstd's default worker
// count.
void dump_config_defaults(dump_config *c);
