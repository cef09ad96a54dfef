// The JSON configuration document and its parsed form.
#pragma once

#include <cstdint>

// Only the token record is needed here; api/config.cpp holds jsmn's one (file-local) copy of
// the tokenizer, so no other file may define it.
#ifndef JSMN_H
#define JSMN_HEADER
#endif
#include <jsmn.h>

inline constexpr int MDUMP_MAX_TABLES = 512;
inline constexpr int MDUMP_NAME_SIZE = 256;  // database and table names: 64 chars of <= 4 bytes

// The parsed configuration: a plain value holding all its texts, copied whole into a session.
struct mdump_config {
  char host[256];                                  // "host", default "127.0.0.1"
  int32_t port;                                    // "port", default 3306
  char user[128];                                  // "user"
  char password[256];                              // "password"
  char database[MDUMP_NAME_SIZE];                  // "database"; refused when too long
  char out_path[4096];                             // "out_path"; refused when too long
  char tables[MDUMP_MAX_TABLES][MDUMP_NAME_SIZE];  // "tables", in the order given
  int32_t table_count;                             // used entries of tables; 0: every table
  int32_t include_schema;                          // "include_schema", default 1
  int32_t include_data;                            // "include_data", default 1
  int32_t include_drop;                            // "include_drop", default 0
  int32_t rows_per_insert;                         // "rows_per_insert", 1 to 1000, default 100
  int32_t connect_timeout;                         // "connect_timeout" seconds, default 30, 0 none
  char server_public_key[4096];                    // "server_public_key", PEM; empty: ask server
  int32_t include_triggers;                        // "include_triggers", default 1
  int32_t include_routines;                        // "include_routines", default 1
  int32_t include_events;                          // "include_events", default 1
  int32_t include_history;                         // "include_history", default 0
  int32_t strip_definers;                          // "strip_definers", default 0
  char refused[64];         // "value too long: <key>" for the first value refused, else empty
  int32_t tables_overflow;  // 1 when "tables" named more than MDUMP_MAX_TABLES names in all
};

// Largest connect_timeout kept: its milliseconds still fit a 32-bit int.
inline constexpr int32_t MDUMP_MAX_CONNECT_TIMEOUT = 2147483;

// Reads a NUL-terminated document into config (reset to the defaults first). 0, or -1 when the
// document is invalid JSON (config then holds the defaults). A value refused for its length is
// not an invalid document: it is reported in config->refused.
int parse_config(const char *text, mdump_config *config);

// 1 when tok is a string whose raw (undecoded) text is exactly name, else 0.
int tok_eq(const char *text, const jsmntok_t *tok, const char *name);
// Copies the raw text, cut to capacity - 1 bytes, then decodes its JSON escapes into dest.
void tok_copy(const char *text, const jsmntok_t *tok, char *dest, int capacity);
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
