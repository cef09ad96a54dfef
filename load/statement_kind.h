// What a statement of a dump file is to the loader: the table it names, and whether it may run
// beside others. Only the statement's first words are read (through comments and executable
// comments); the rest goes to the server as it is.
#pragma once

#include <cstdint>

#include "load/load_config.h"

enum class stmt_kind : uint8_t {
  insert,   // INSERT/REPLACE ... VALUES into one table: may run beside others of that table
  table,    // DROP, CREATE, ALTER, TRUNCATE of one table: in order with that table's others
  session,  // SET of session settings or variables: holds on every connection
  use,      // USE db: on every connection, and names the database of what follows
  lock,     // LOCK TABLES / UNLOCK TABLES: not sent (the connections share the tables)
  client,   // a client command (\x, source, system): never run
  empty,    // nothing but comments (for this server): nothing to send
  other     // anything else: after every earlier statement, before every later one
};

struct stmt_info {
  stmt_kind kind;
  bool create_table;           // kind table: a CREATE TABLE (keys may be deferred)
  bool drop_table;             // kind table: a DROP TABLE
  bool references;             // kind table: a CREATE or ALTER that may name a foreign key's
                               // table (the word REFERENCES anywhere in it)
  bool has_db;                 // the name was qualified with a database
  char db[LOAD_NAME_SIZE];     // that database (use: the database named)
  char table[LOAD_NAME_SIZE];  // the table (unquoted)
};

// Classifies the statement text[0..len) (without its delimiter) as a server of
// server_version (e.g. 101106 for 10.11.6) reads it: an executable comment of a later version
// is a comment. A name longer than a name may be makes the statement kind other.
void classify_statement(const uint8_t *text, uint64_t len, uint32_t server_version, stmt_info *out);

// A name quoted with backticks for the loader's own statements and texts: `a``b`.
void quote_name(const char *name, char *out, uint64_t cap);
