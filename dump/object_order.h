// The order of a dump's objects: each one finds on restore what it needs.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/table_list.h"

// Orders the list in place: sequences first (a column default may call one), then tables
// with their rows, then routines, then views, each after the views its definition reads from
// (information_schema.VIEWS), then triggers (after every row is in, so that none fires on
// restored rows), then events. Within a kind the listing's order stays, except where a view
// must move behind another. Time and memory grow with the number of objects and the length of
// the view definitions. ok; conn_failed when the definitions could not be read (the
// connection's text tells why); no_memory.
dump_rc order_objects(my_conn *conn, const char *db, dump_list *list);

// Orders n items topologically: edges[k][0] must come before edges[k][1]. Among the items
// that are free to go next the lowest index goes first; an item caught in a cycle goes when
// nothing else can (the lowest such index first), so every index is placed once. Writes the
// order into order_out (n entries). O((n + edges) log n). ok or no_memory.
dump_rc order_by_dependencies(int32_t n, const int32_t (*edges)[2], int64_t edge_count,
                              int32_t *order_out);

// A hash index over names of list entries, for finding the views a definition names.
struct name_index;
// Indexes entries[which[0..n)] by name; null when memory ran out.
name_index *name_index_build(const dump_list_entry *entries, const int32_t *which, int32_t n);
// The position in `which` of the entry named name[0..len), or -1.
int32_t name_index_find(const name_index *ix, const char *name, uint64_t len);
void name_index_free(name_index *ix);

// Scans a stored definition for backtick-quoted names (a doubled backtick is one of the name)
// and calls found(ctx, position) for each one the index knows, repeats included. String
// literals are passed over, so that a backtick inside one cannot shift the reading of the
// names after it. Stops with found's result when that is not 0; else returns 0.
int32_t for_each_named(const uint8_t *text, uint64_t len, const name_index *ix,
                       int32_t (*found)(void *ctx, int32_t position), void *ctx);
