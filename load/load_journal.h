// The journal of a restore: which tables of the file are completely loaded and committed, and
// how far the statements outside tables (views, routines, ...) have run, so that a second run
// with the same file skips them. One line an entry, each written through to the disk before
// the load goes on:
//   halvorne-mysqldump restore journal <file size or -1> <database in hex>
//   table <database in hex> <table in hex>
//   reopen <database in hex> <table in hex>   (the file goes on with a table recorded before)
//   statement <ordinal>
// Names are in hex so that any byte of a name is kept exactly.
#pragma once

#include <cstdint>

struct load_journal {
  int fd = -1;
  char *tables = nullptr;  // "T dbhex tablehex\n" (a table line) or "R ..." (reopen), in order
  uint64_t tables_len = 0;
  int64_t statements_done = 0;  // ordinal of the last statement outside tables run before
  bool resumed = false;         // the journal held entries: this run resumes an earlier one
};

// Opens (or creates) the journal at path for a restore of a file of file_bytes into database.
// 0, or -1 with the reason in error: the journal cannot be opened or read, or it belongs to
// another restore.
int journal_open(load_journal *j, const char *path, int64_t file_bytes, const char *database,
                 char *error, uint64_t cap);

// How many parts of the file with db.table's statements an earlier run loaded completely, one
// after the other ("table" lines): 0 when it reopened the table after the last of them and
// stopped inside the next part (that table is loaded again from its CREATE).
int32_t journal_table_parts(const load_journal *j, const char *db, const char *table);

// Records a table, or the ordinal of a statement outside tables, as done. 0, or -1 when the
// journal could not be written (with errno kept).
int journal_add_table(load_journal *j, const char *db, const char *table);
int journal_add_reopen(load_journal *j, const char *db, const char *table);
int journal_add_statement(load_journal *j, int64_t ordinal);

// Closes the journal; with remove (a complete load) deletes it, as there is nothing to resume.
void journal_close(load_journal *j, const char *path, bool remove);
