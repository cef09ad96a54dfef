// One entry of the object list: the table side or the stored-object side.
#include "dump/entry_dump.h"

#include "dump/object_dump.h"
#include "dump/table_dump.h"

dump_rc dump_entry(dump_context *s, my_conn *conn, dump_writer *w, const dump_list_entry &e,
                   bool head_only, bool *binary_results) {
  bool table = dump_kind_is_table(e.kind);
  dump_rc rc = stored_object_results(conn, !table, binary_results);
  if (rc != dump_rc::ok) return rc;
  if (!table) return dump_stored_object(s, conn, w, e.name, e.kind);
  return head_only ? dump_table_head(s, conn, w, e.name, e.kind, e.flags)
                   : dump_one_table(s, conn, w, e.name, e.kind, e.flags);
}
