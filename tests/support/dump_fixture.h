// Running the dump worker on a session slot without the asynchronous interface, restoring its
// file with the mariadb client and comparing databases. For tests against the real server
// (tests/support/real_server.h); every call fails the current test on a broken set-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dump/dump_context.h"
#include "tests/support/real_server.h"

// A zero-filled session (calloc: the record is large, keep it off the stack) whose config
// holds the configuration document's defaults, the real server's address and privileged
// account, the database and the output path; state DUMP_STARTING, as mdump_start leaves a
// slot. Release it with fixture_session_free.
dump_context *fixture_session(const std::string &database, const std::string &out_path);
void fixture_session_free(dump_context *s);

// Adds a name to the session's table list.
void fixture_add_table(dump_context *s, const std::string &name);

// Runs dump_run on the calling thread and returns the final state.
int32_t fixture_run(dump_context *s);

// Dumps database into out_path with the defaults (every table, rows_per_insert 100) and
// returns the final state; *error (when given) receives the session's error text.
int32_t fixture_dump(const std::string &database, const std::string &out_path,
                     std::string *error = nullptr);

// Drops and creates database, then feeds file to `mariadb --comments <extra_args> database`
// (comments in routine bodies kept, as the loader keeps them), on server
// (null: the first one). Returns the client's exit status; its output goes to *out when given.
// Every such restore is also made by the library's loader, with three connections, into
// database + "_ld", which must then equal the client's copy by fixture_compare (or fail
// where the client failed); the copy is dropped afterwards. compare_loaded false only checks
// that the loader succeeds, for files whose restores differ each time (rows stamped with the
// time of their insert).
int fixture_restore(const std::string &file, const std::string &database,
                    const std::string &extra_args = "", std::string *out = nullptr,
                    const real_server *server = nullptr, bool compare_loaded = true);

// Restores file into database through the library's loader (mdump_start with restore_from,
// `threads` connections, extra_keys added to the document as `,"key":value...`), on server
// (null: the first one), into database made afresh as for the client (fixture_create_db).
// Returns the final state; *result (when
// given) receives the result reply.
int32_t fixture_load(const std::string &file, const std::string &database, int threads = 3,
                     std::string *result = nullptr, const real_server *server = nullptr,
                     const std::string &extra_keys = "");

// Compares two databases, db_b on server_b (null: both on the first server): the same names
// and kinds (information_schema.TABLES); for every base table the same definition, CHECKSUM
// TABLE and multiset of rows (every column, invisible ones included, FLOAT as double); for
// every view the same rows; the same routines, triggers and events by SHOW CREATE. Returns ""
// when they are equal, else a description of the first difference.
std::string fixture_compare(const std::string &db_a, const std::string &db_b,
                            const real_server *server_b = nullptr);

// base with this process's id appended: a database name that no other run of the same test
// on the same server (another build's suite, say) uses at the same time.
std::string fixture_db(const std::string &base);

// Creates database afresh (dropping an old one) and runs sql in it.
void fixture_create_db(const std::string &database, const std::string &sql);
void fixture_drop_db(const std::string &database);

// The header a dump of database db from a server of that version starts with (the one-connection
// form, without a binary-log position), up to and including its blank line.
std::string fixture_dump_header(const std::string &version, const std::string &db);

// The text an incomplete dump ends with: a comment and a SIGNAL whose message is
// "incomplete dump: <reason>" (reason without control bytes or backslashes; a quote doubled).
std::string fixture_incomplete_ending(const std::string &reason);

// The tab-separated fields of one line of the mariadb client's batch output.
std::vector<std::string> fixture_fields(const std::string &line);

// A path under /tmp unique to this process and name; the file is removed first.
std::string fixture_temp_path(const std::string &name);
std::string fixture_read_file(const std::string &path);

// Backtick-quoted identifier and single-quoted SQL string literal (for building test SQL).
std::string sql_ident(const std::string &name);
std::string sql_string(const std::string &text);
// Shell single-quoting for arguments of real_server_client.
std::string shell_arg(const std::string &text);
