// Restores through the library: one dump file into one database, or a folder written with
// --databases / --all-databases (each NAME.sql into NAME), one file after the other, with the
// progress line and Ctrl-C as a clean cancel.
#pragma once

#include <string>

#include "tools/cli_dump_run.h"
#include "tools/cli_options.h"

// Runs the restore that o asks for over the connection document (without its closing brace).
// The exit status: 0 when every file was loaded, 1 when any failed, 130 after an interrupt.
int run_restores(const options &o, const std::string &connection, progress_mode mode);

// The database a folder's file is restored into: its name without .sql, .sql.gz or .sql.zst,
// with the @xxxx escapes of the dump's file names decoded; empty for another file.
std::string database_of_file(const std::string &file_name);

// Where --resume keeps the journal of file: file.journal beside it, or in the temporary
// folder when the file's folder cannot be written.
std::string journal_of(const std::string &file);
