// The JSON configuration document and its parsed form.
#pragma once

#include <cstdint>

// Only the token record is needed here; api/config.cpp holds jsmn's one (file-local) copy of
// the tokenizer, so no other file may define it.
#ifndef JSMN_H
#define JSMN_HEADER
#endif
#include <jsmn.h>

#include "dump/dump_config.h"

// The configuration document's keys as the reader found them: the dump's own parameters (each
// key's default is the one dump_config_defaults states; a number or flag that does not read
// as one keeps it) and what the reader refused. "socket" is kept only when "host" is absent or
// "localhost": a host that names a machine or an address means TCP.
// A restore reads its own keys beside the login ones: restore_from (the file, in place of
// out_path), journal, defer_indexes (default 1) and skip_binlog (default 0); threads serves
// both.
struct lib_config : dump_config {
  char restore_from[4096];  // the dump file a restore loads; empty for a dump
  char journal[4096];       // a restore's journal of loaded tables; empty: none
  int32_t defer_indexes;    // 1: InnoDB secondary keys added once a table's rows are in
  int32_t skip_binlog;      // 1: the restore's statements stay out of the binary log
  char refused[64];         // "value too long: <key>" or "invalid value: <key>" for the first value
                            // refused, else empty
  char refused_key[32];     // that key, else empty
  int32_t tables_overflow;  // 1 when "tables" named more than DUMP_MAX_TABLES names in all
};

// Largest connect_timeout kept: its milliseconds still fit a 32-bit int.
inline constexpr int32_t CONFIG_MAX_CONNECT_TIMEOUT = 2147483;

// Reads a NUL-terminated document into config (reset to the defaults first). 0, or -1 when the
// document is invalid JSON (config then holds the defaults), -2 when memory for its tokens ran
// out. A value refused for its length is not an invalid document: it is reported in
// config->refused.
int parse_config(const char *text, lib_config *config);

// 1 when tok is a string whose raw (undecoded) text is exactly name, else 0.
int tok_eq(const char *text, const jsmntok_t *tok, const char *name);
// Decodes the whole raw text into dest; 0, or -1 (dest empty) when the decoded text does not
// fit in capacity - 1 bytes. Used for names and paths, which must never be cut.
int tok_copy_whole(const char *text, const jsmntok_t *tok, char *dest, int capacity);
// atoi over the raw text of any kind of token; dflt for 32 bytes or more. Values beyond the
// 32-bit range saturate to INT32_MIN / INT32_MAX.
int tok_int(const char *text, const jsmntok_t *tok, int dflt);
// 1 for the raw text "true", 0 for "false", else dflt.
int tok_bool(const char *text, const jsmntok_t *tok, int dflt);
// Position of the first token after tokens[index] and everything inside it, at most count.
int tok_skip(const jsmntok_t *toks, int count, int index);
