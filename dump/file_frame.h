// The dump file's frame: the opening comments and the restore's session settings, and the
// closing statements that put the restoring session back as it was.
#pragma once

#include "client/mysql_client.h"
#include "dump/database_list.h"
#include "dump/dump_config.h"
#include "dump/dump_writer.h"
#include "dump/snapshot.h"

// The file's opening comments and the restore's session settings. The comments name the
// database with its default character set and collation (only: the file holds one of dbs,
// the one at that index), or every database of dbs (only < 0: the file holds them all, each in
// a block of its own), and the snapshot's binary-log position when known. With
// replication_coordinates the settings are followed by the statements that start a replica at
// that position (commented out with DUMP_REPLICATION_COMMENTED).
void dump_write_header(dump_writer *w, const my_conn *conn, const dump_config *config,
                       const snapshot_position *pos, const dump_database_set *dbs, int32_t only);

// The head of a database's block: CREATE DATABASE IF NOT EXISTS with its default character set
// and collation, then USE, so that the objects after it are created there. comment: a line
// naming the database before it (the blocks of a file of several databases). 0; -1 when the
// writer refused the text; -2 when memory for it ran out. Objects must not follow a head that
// was not written: they would be created in another database.
int dump_write_database_head(dump_writer *w, const dump_database *db, bool comment);

// Whether the snapshot's position can be written as the statements of replication_coordinates:
// the position is known, and the file name and GTID position hold only the characters a
// server gives them, so that no quote of theirs can end a literal.
bool dump_replication_writable(const snapshot_position *pos);

// The statements that undo the header's session settings, written after the last object.
void dump_write_footer(dump_writer *w, const dump_config *config);

// The accounts file's opening comments, the sandbox line and its one session setting: the
// names are utf8mb4, as they were read.
void dump_write_accounts_header(dump_writer *w, const my_conn *conn);
