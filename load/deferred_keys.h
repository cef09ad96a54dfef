// Deferred secondary keys: an InnoDB table is created without the secondary keys it can do
// without while its rows go in, and they are added in one ALTER TABLE once the rows are in,
// which builds each index in one sorted pass instead of row by row.
//
// Kept in the CREATE: the primary key; with no primary key, the first unique key (InnoDB
// clusters the rows on it); any key whose first columns a foreign key needs; any key over a
// generated column or the AUTO_INCREMENT column; and every key listed before a kept one, so
// that the keys end in their original order (the server orders keys by kind, then by the order
// they were added). FULLTEXT and SPATIAL keys are deferred like the others.
#pragma once

#include <cstdint>

struct deferred_create {
  char *create = nullptr;  // the CREATE TABLE without the deferred keys (malloc)
  uint64_t create_len = 0;
  char *alter = nullptr;  // "ALTER TABLE `db`.`t` ADD ..., ADD ..." (malloc); null: nothing
};

// Splits a CREATE TABLE statement as SHOW CREATE TABLE states it. 0 with dc->alter null when
// nothing is deferred (not InnoDB, no key to defer, or a statement it does not read), 0 with
// both texts set, -1 when memory ran out.
int defer_keys(const uint8_t *text, uint64_t len, const char *db, const char *table,
               deferred_create *dc);
