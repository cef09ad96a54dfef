// Which keys a CREATE TABLE keeps and which it leaves to the ALTER TABLE after the rows.
#include "load/deferred_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Holds what defer_keys makes of one CREATE TABLE, copied into strings so that a case compares
// text and needs no freeing. Both stay empty when every key is left where it was.
struct split {
  std::string create, alter;
};

// Runs defer_keys for table `t` of database `d`, the names that come back in the expected `d`.`t`
// of each ALTER. Returning 0 is expected of every case, even the unbalanced text: having nothing
// to defer is not a failure.
split split_of(const std::string &create) {
  deferred_create dc;
  EXPECT_EQ(
      defer_keys(reinterpret_cast<const uint8_t *>(create.data()), create.size(), "d", "t", &dc),
      0);
  split out;
  // A null pointer leaves the string empty. create is copied by its length, while alter is read up
  // to its terminating NUL.
  if (dc.create) out.create.assign(dc.create, dc.create_len);
  if (dc.alter) out.alter = dc.alter;
  // The result's two buffers belong to the caller and come from malloc; free takes the null ones
  // too.
  free(dc.create);
  free(dc.alter);
  return out;
}

// Each case gives a whole statement and the exact text of both halves, so commas and line breaks
// count as well. In the first, the comma and brackets inside 'x,(y)' must not split the column,
// and the comma after PRIMARY KEY goes with the keys that followed it. In the second, the foreign
// key on `p` needs `fk` (`p`,`q`); `q` stands before it and stays, and only `late` moves.
TEST(DeferredKeys, KeepsWhatTheTableNeedsAndDefersTheRestInOrder) {
  struct {
    const char *what;
    std::string create;
    std::string kept_create;  // empty: nothing deferred
    std::string alter;
  } cases[] = {
      {"secondary, unique, fulltext and spatial keys deferred",
       "CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `a` varchar(10) DEFAULT 'x,(y)',\n"
       "  `g` point NOT NULL,\n  PRIMARY KEY (`id`),\n  UNIQUE KEY `a` (`a`),\n"
       "  KEY `ia` (`a`(3),`id`),\n  SPATIAL KEY `g` (`g`),\n  FULLTEXT KEY `f` (`a`)\n"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
       "CREATE TABLE `t` (\n  `id` int(11) NOT NULL,\n  `a` varchar(10) DEFAULT 'x,(y)',\n"
       "  `g` point NOT NULL,\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4",
       "ALTER TABLE `d`.`t` ADD UNIQUE KEY `a` (`a`), ADD KEY `ia` (`a`(3),`id`), ADD SPATIAL KEY "
       "`g` (`g`), ADD FULLTEXT KEY `f` (`a`)"},
      {"a key a foreign key needs stays, and the keys before it",
       "CREATE TABLE `t` (\n  `id` int NOT NULL,\n  `p` int,\n  `q` int,\n  PRIMARY KEY (`id`),\n"
       "  KEY `q` (`q`),\n  KEY `fk` (`p`,`q`),\n  KEY `late` (`q`,`id`),\n"
       "  CONSTRAINT `fk` FOREIGN KEY (`p`) REFERENCES `p` (`id`)\n) ENGINE=InnoDB",
       "CREATE TABLE `t` (\n  `id` int NOT NULL,\n  `p` int,\n  `q` int,\n  PRIMARY KEY (`id`),\n"
       "  KEY `q` (`q`),\n  KEY `fk` (`p`,`q`),\n"
       "  CONSTRAINT `fk` FOREIGN KEY (`p`) REFERENCES `p` (`id`)\n) ENGINE=InnoDB",
       "ALTER TABLE `d`.`t` ADD KEY `late` (`q`,`id`)"},
      {"a generated column's key stays",
       "CREATE TABLE `t` (\n  `a` int,\n  `b` int GENERATED ALWAYS AS (`a` + 1) VIRTUAL,\n"
       "  KEY `b` (`b`)\n) ENGINE=InnoDB",
       "", ""},
      {"the auto-increment column's key stays",
       "CREATE TABLE `t` (\n  `id` int NOT NULL AUTO_INCREMENT,\n  `k` int,\n  PRIMARY KEY (`k`),\n"
       "  KEY `id` (`id`)\n) ENGINE=InnoDB",
       "", ""},
      {"without a primary key the first unique key clusters the rows",
       "CREATE TABLE `t` (\n  `a` int NOT NULL,\n  `b` int,\n  UNIQUE KEY `a` (`a`),\n"
       "  KEY `b` (`b`)\n) ENGINE=InnoDB",
       "CREATE TABLE `t` (\n  `a` int NOT NULL,\n  `b` int,\n  UNIQUE KEY `a` (`a`)\n) "
       "ENGINE=InnoDB",
       "ALTER TABLE `d`.`t` ADD KEY `b` (`b`)"},
      {"not InnoDB", "CREATE TABLE `t` (\n  `a` int,\n  KEY `a` (`a`)\n) ENGINE=MyISAM", "", ""},
      {"IF NOT EXISTS", "CREATE TABLE IF NOT EXISTS `t` (`a` int, KEY `a` (`a`)) ENGINE=InnoDB", "",
       ""},
      {"no keys", "CREATE TABLE `t` (`a` int) ENGINE=InnoDB", "", ""},
      {"unbalanced", "CREATE TABLE `t` (`a` int, KEY `a` (`a`) ENGINE=InnoDB", "", ""},
  };
  for (const auto &c : cases) {
    // Names the case in a failure's output, since the expectations below are shared by all of
    // them.
    SCOPED_TRACE(c.what);
    split s = split_of(c.create);
    EXPECT_EQ(s.create, c.kept_create);
    EXPECT_EQ(s.alter, c.alter);
  }
}

}  // namespace
