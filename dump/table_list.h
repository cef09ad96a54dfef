// The worker's list of objects: from the configuration, or from the server, in an order in
// which every object finds what it needs on restore (see dump/object_order.h).
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_config.h"
#include "dump/dump_kind.h"
#include "dump/errors.h"

// A list holds at most this many names; a server that lists more fails the dump with "too
// many tables" instead of growing the host's memory without end.
inline constexpr int32_t DUMP_MAX_LISTED = 1000000;

struct dump_list_entry {
  const char *name;  // unquoted, terminated, at most DUMP_NAME_SIZE - 1 bytes; in the list's
                     // name blocks, which never move
  dump_kind kind;
  int32_t flags;  // dump_table_flag bits of a table
};

struct dump_name_block;

// A malloc'ed array that grows as the server lists names, with the names kept compactly in
// blocks of their own: the list is complete however many objects the database holds, up to
// DUMP_MAX_LISTED. Zero-initialised is empty.
struct dump_list {
  dump_list_entry *items;
  int32_t count;
  int32_t cap;
  dump_name_block *names;         // newest block first
  char refused[DUMP_ERROR_SIZE];  // why a listed name was refused (dump_rc::refused)
};

// Which kinds of object besides tables and views a listing takes in.
struct dump_list_options {
  int32_t routines;  // procedures, functions and packages
  int32_t triggers;
  int32_t events;
};

// Fills list with the tables, sequences and views of information_schema.TABLES (with their
// engine and system versioning as flags), and the kinds of object the options ask for:
// routines from mysql.proc (information_schema.ROUTINES where that table does not exist),
// triggers from information_schema.TRIGGERS, events from SHOW EVENTS, so that a server which
// refuses to show them says so, in the listings' order (order_objects puts it in the order of
// the restore).
// ok; refused when a listed name cannot be used exactly (NULL, holding a zero byte, longer
// than a name can be) or the list would pass DUMP_MAX_LISTED: list->refused tells why;
// conn_failed when a query or a read failed (the connection's err_msg tells why;
// *failed_kind names the kind whose listing failed, DUMP_KIND_TABLE for the tables);
// no_memory; no_result when the server answered a listing without a result set.
dump_rc list_server_tables(my_conn *conn, const char *db, const dump_list_options *opts,
                           dump_list *list, dump_kind *failed_kind);

// Fills list with the configuration's names in their order, kinds unknown, followed by the
// triggers of those tables when opts asks for triggers (routines and events belong to the
// database, not to a table, and are left out). ok, or as list_server_tables.
dump_rc list_configured(my_conn *conn, const dump_config *config, const dump_list_options *opts,
                        dump_list *list, dump_kind *failed_kind);

// Appends an entry: ok, refused (see list_server_tables) or no_memory.
dump_rc list_add(dump_list *list, const uint8_t *name, uint64_t len, dump_kind kind, int32_t flags);

void dump_list_free(dump_list *list);

// Maps a TABLE_TYPE and ENGINE pair of information_schema.TABLES to a kind and its flags.
void table_kind_of(const my_value &type, const my_value &engine, dump_kind *kind, int32_t *flags);
