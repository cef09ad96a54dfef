// One entry of the object list written as its block, whatever its kind.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "dump/dump_writer.h"
#include "dump/errors.h"
#include "dump/table_list.h"

// Writes the block of one entry of the object list: a table's, view's or sequence's
// (dump_one_table; with head_only only its DROP and definition, dump_table_head) or a
// routine's, trigger's or event's (dump_stored_object), with the connection's results set for
// it first (definitions of routines, triggers and events as stored, tables' rows in utf8mb4;
// *binary_results as in stored_object_results). Results as those calls'.
dump_rc dump_entry(dump_context *s, my_conn *conn, dump_writer *w, const dump_list_entry &e,
                   bool head_only, bool *binary_results);
