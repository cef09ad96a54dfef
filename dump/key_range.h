// A table's rows cut by the values of the key they are stored in, whatever its columns: the
// bounds are the server's own key values, read by walking the key in its order and written
// back as literals of each column's type, so that the server's comparison (and a text
// column's collation) decides which range a row falls in.
#pragma once

#include <cstdint>

#include "client/mysql_client.h"
#include "dump/dump_context.h"
#include "sql/sql_text.h"

// A key has at most this many columns (the server's own limit).
inline constexpr int32_t KEY_MAX_COLUMNS = 32;

// How a key column's values are read back and written as a literal.
enum key_kind : int32_t {
  KEY_UNKNOWN = -1,     // a type whose values cannot bound a range, or not known yet
  KEY_DESCENDING = -2,  // a column the key keeps in descending order
  KEY_NUMBER = 0,       // integer, DECIMAL, YEAR: the value's text, bare
  KEY_TEMPORAL = 1,     // DATE, DATETIME, TIMESTAMP, TIME: the text quoted (the session is UTC)
  KEY_TEXT = 2,         // CHAR, VARCHAR: the stored bytes in hexadecimal with the set's introducer
  KEY_BINARY = 3,       // BINARY, VARBINARY: the bytes in hexadecimal
};

struct key_column {
  char name[DUMP_NAME_SIZE];
  key_kind kind;
  char charset[40];  // KEY_TEXT: the column's character set
};

struct table_key {
  int32_t count;
  key_column cols[KEY_MAX_COLUMNS];
};

// The kind for an information_schema DATA_TYPE and CHARACTER_SET_NAME; false for a type whose
// values do not come back as a literal that compares the same (FLOAT, ENUM, BIT, ...), or a
// character set name that is not a plain word.
bool key_kind_of(const my_value &data_type, const my_value &charset, key_column *col);

// A bound: one literal per key column, each terminated by a zero byte, in key order.
// Appends the condition "key >= lo" (lo: a bound) and, with hi, "AND key < hi" to out; the
// comparison of several columns is written out column by column, which the server's range
// optimizer reads as one range of the index (a row constructor is not).
void key_range_where(const table_key *key, const char *lo, const char *hi, sql_text *out);

// Appends the key's columns as an ORDER BY list ("`a`,`b`").
void key_order_list(const table_key *key, sql_text *out);

// The statement that finds the bound step rows after lo (null: the first row): the key's
// columns of that row, in the form key_bound_read takes.
void key_walk_query(const table_key *key, const char *table, const char *lo, int64_t step,
                    sql_text *out);

// Turns a row of key_walk_query's answer into a bound in out. false when a cell is NULL or
// not of its column's form (the range then stays open at the top).
bool key_bound_read(const table_key *key, const my_value *row, sql_text *out);
