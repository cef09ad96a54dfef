// The blocks of routines, triggers and events: each definition as the server states it,
// restored with the settings it was created with.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "dump/dump_kind.h"
#include "dump/dump_writer.h"
#include "dump/errors.h"
#include "dump/table_list.h"

// Writes the block of one routine, trigger or event: its DROP (with include_drop), the
// session settings it was created with (sql_mode, character_set_client, collation_connection,
// and an event's time_zone) saved and set, its definition between DELIMITER lines, and the
// saved settings back. ok; failed (recorded: a definition the server will not show names the
// key that leaves that kind out); conn_failed or no_memory, for the caller to settle.
dump_rc dump_stored_object(dump_context *s, my_conn *conn, dump_writer *w, const char *name,
                           dump_kind kind);

// Records the connection's failure with the key that leaves the kind out, as in "the server
// does not show routines: SELECT command denied ... (include_routines false leaves them
// out)". Returns failed.
dump_rc worker_fail_refused(dump_context *s, const my_conn *conn, dump_kind kind);

// The configuration key that leaves a kind out, e.g. "include_routines"; null for tables.
const char *kind_key(dump_kind kind);
// The kind in the plural, for texts: "routines", "triggers", "events" ("tables" for the rest).
const char *kind_plural(dump_kind kind);
// The kind's word in SQL statements ("PROCEDURE", "PACKAGE BODY", "TRIGGER", ...).
const char *kind_word(dump_kind kind);

// Asks the server for definitions as stored (character_set_results binary: a routine's body
// comes back in the character set it was written in, which the restore then declares) or in
// utf8mb4 again. *binary holds the connection's present setting and is updated. ok, or the
// statement's failure for the caller to settle.
dump_rc stored_object_results(my_conn *conn, bool want_binary, bool *binary);

// Where the DEFINER=... clause of a CREATE statement's head lies: sets *start and returns
// its length, counting the blank before it; 0 when the head has none. Used for
// strip_definers.
uint64_t definer_clause(const uint8_t *text, uint64_t len, uint64_t *start);

// A definition from the server as the file will hold it, checked to be one statement.
struct file_definition {
  const char *p;          // the text (the server's cell, or `owned`)
  uint64_t len;           // its bytes
  char *owned;            // malloc'ed when the DEFINER clause was cut out; freed by the caller
  bool newline_first;     // it ends in a line comment: a newline goes before the delimiter
  const char *delimiter;  // the first of the delimiters offered it is one statement with
};
// Prepares text[0..len) for the file: the DEFINER clause cut under strip, then the first of
// delims[0..n) it is one statement of the kind with, naming `name` in the dump's database,
// when read with the quoting of sql_mode (the object's; null: the dump file's own). Delimiters
// the text does not hold at all come first, so the restore does not rest on quote rules.
// ok; failed (recorded: "unsafe definition from the server: `name`"); no_memory.
dump_rc prepare_definition(dump_context *s, const uint8_t *text, uint64_t len, bool strip,
                           const my_value *sql_mode, dump_kind kind, const char *name,
                           const char *const *delims, size_t n, file_definition *out);
// Writes a prepared definition and its delimiter. 0 or -1.
int dw_definition(dump_writer *w, const file_definition &d);
