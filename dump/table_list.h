// The worker's list of tables and views: from the configuration, or from the server with the
// base tables first and the views ordered so that each follows the views it reads from.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump.h"

struct dump_list_entry {
  char name[MDUMP_NAME_SIZE];  // unquoted, terminated, cut to MDUMP_NAME_SIZE - 1 bytes
  dump_kind kind;
};

// A malloc'ed array that grows as the server lists names: the list is complete however
// many tables the database holds. Zero-initialised is empty.
struct dump_list {
  dump_list_entry *items;
  int32_t count;
  int32_t cap;
};

// Fills list from "SHOW FULL TABLES" (a second column "VIEW" marks a view, any other kind is
// a table), then orders it: base tables in the server's order, then the views, each after
// the views its definition names (information_schema.VIEWS), server order among equals.
// ok; conn_failed when a query or a read failed (the connection's err_msg tells why);
// no_memory; no_result when the server answered SHOW FULL TABLES without a result set.
dump_rc list_server_tables(my_conn *conn, const char *db, dump_list *list);

// Fills list with the configured names in their order, kinds unknown. ok or no_memory.
dump_rc list_configured(const dump_config *config, dump_list *list);

void dump_list_free(dump_list *list);

// Orders n items topologically: edges[k][0] must come before edges[k][1]. Among the items
// that are free to go next the lowest index goes first; an item caught in a cycle goes when
// nothing else can, so every index is placed once. Writes the order into order_out (n
// entries). ok or no_memory.
dump_rc order_by_dependencies(int32_t n, const int32_t (*edges)[2], int64_t edge_count,
                              int32_t *order_out);
