// The accounts file: every account and role the server holds but its own internal ones, as
// CREATE USER IF NOT EXISTS (CREATE ROLE IF NOT EXISTS) statements and then their GRANTs, so
// that a restore creates what is missing and never changes an account that exists.
#pragma once

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "dump/dump_writer.h"
#include "dump/errors.h"

// Writes the accounts' statements into w from conn, whose session settings are made. The
// progress counts accounts in tables_total and tables_done and names the one being read in
// current_table. ok; failed (recorded: an account that cannot be read, an answer that is not
// the one statement asked for, a refused write); cancelled; or a result for session_settle.
dump_rc dump_accounts(dump_context *s, my_conn *conn, dump_writer *w);

// Removes the IDENTIFIED BY / IDENTIFIED VIA clause from a GRANT statement of len bytes at
// text, in place: a GRANT restored onto an existing account then leaves its password and
// login method as they are. Returns the new length.
uint64_t grant_without_identified(char *text, uint64_t len);
