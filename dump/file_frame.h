// The dump file's frame: the opening comments and the restore's session settings, and the
// closing statements that put the restoring session back as it was.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_config.h"
#include "dump/dump_writer.h"
#include "dump/snapshot.h"

// The file's opening comments (the snapshot's binary-log position among them, when known) and
// the restore's session settings.
void dump_write_header(dump_writer *w, const my_conn *conn, const dump_config *config,
                       const snapshot_position *pos);

// The statements that undo the header's session settings, written after the last object.
void dump_write_footer(dump_writer *w, const dump_config *config);

// The accounts file's opening comments, the sandbox line and its one session setting: the
// names are utf8mb4, as they were read.
void dump_write_accounts_header(dump_writer *w, const my_conn *conn);
