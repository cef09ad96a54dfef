// Which databases a dump writes, with the default character set and collation of each: one
// named by `database`, or those of `databases` and `all_databases`, read inside the snapshot.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_config.h"
#include "dump/errors.h"

struct dump_database {
  char name[DUMP_NAME_SIZE];
  char charset[64];    // its default character set; empty when the server did not say
  char collation[64];  // its default collation; likewise
};

// A malloc'ed array, in the order the dump writes them. Zero-initialised is empty.
struct dump_database_set {
  dump_database *items;
  int32_t count;
  int32_t cap;
  char refused[512];  // why the configuration selects no database (dump_rc::refused)
};

// The server's own schemas, which every-database dumps and patterns leave out: their tables
// are views of the server's state, not data (mysql only without include_mysql).
bool database_is_system(const char *name, bool include_mysql);

// Fills set from information_schema.SCHEMATA. A single database, and each name of databases
// without wildcards, is taken as given (a name the server does not list then fails when the
// dump selects it, with the server's own text); a pattern takes the databases it selects in
// the server's order (name_selects), all_databases every one, both without the server's own
// schemas; exclude_databases then leaves its patterns' databases out, and a database comes
// once. ok; refused when a pattern selects nothing (set->refused tells which); conn_failed,
// no_memory.
dump_rc database_set_load(my_conn *conn, const dump_config *config, dump_database_set *set);
void database_set_free(dump_database_set *set);

// Makes name the connection's default database (USE), so that the objects of the dump are
// read by their own names. ok, or conn_failed with the server's text ("Unknown database
// 'x'"), no_memory.
dump_rc database_use(my_conn *conn, const char *name);
