// The statement reader over literal files: where statements end, what each one keeps, the
// lines it names, and what it refuses; the classes the loader gives statements.
#include "load/statement_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files/input_source.h"
#include "load/statement_kind.h"
#include "tests/support/dump_fixture.h"

namespace {

struct read_result {
  std::vector<std::string> statements;
  std::vector<int64_t> lines;
  std::string error;  // empty when the file was read to its end
};

// Reads text (written to a file, compressed by `compress` when given) to its end or first
// failure. A server of version 10.11.6 with the given escapes is assumed.
read_result read_all(const std::string &text, const std::string &compress = "",
                     uint64_t stmt_max = 1 << 20, bool nbe = false) {
  std::string path = fixture_temp_path("reader.sql");
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  if (!compress.empty()) {
    std::string cmd =
        "(" + compress + ") < " + path + " > " + path + ".c && mv " + path + ".c " + path;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  read_result out;
  input_source src;
  if (source_open(&src, path.c_str(), nullptr) != 0) {
    out.error = src.error;
    return out;
  }
  statement_reader r;
  EXPECT_EQ(reader_init(&r, &src, stmt_max, 101106, nbe, false), 0);
  for (;;) {
    const uint8_t *t;
    uint64_t len;
    int64_t line;
    int rc = reader_next(&r, &t, &len, &line);
    if (rc == 1) {
      out.statements.emplace_back(reinterpret_cast<const char *>(t), len);
      out.lines.push_back(line);
      continue;
    }
    if (rc != 0) out.error = r.error[0] ? r.error : "failed";
    break;
  }
  reader_free(&r);
  source_close(&src);
  unlink(path.c_str());
  return out;
}

TEST(StatementReader, CutsAsTheClientDoes) {
  read_result r = read_all(
      "-- a header\n"
      "/*M!999999\\- enable the sandbox mode */\n"
      "SET NAMES utf8mb4;\n"
      "INSERT INTO t VALUES ('a;b', \"c\\\";\", `x;y`); /* c; */ # d;\n"
      "DELIMITER ;;\n"
      "CREATE PROCEDURE p() BEGIN -- keeps; this\n"
      "  SELECT 1; /* and; this */ END;;\n"
      "DELIMITER ;\n"
      "/*!40101 SET @x=1 */;\n"
      "SELECT 2");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.statements.size(), 5u);
  EXPECT_EQ(r.statements[0],
            "-- a header\n/*M!999999\\- enable the sandbox mode */\nSET NAMES utf8mb4");
  EXPECT_EQ(r.statements[1], "INSERT INTO t VALUES ('a;b', \"c\\\";\", `x;y`)");
  // A routine's body reaches the server whole, its comments included; the DELIMITER lines
  // (and the comments before them) do not.
  EXPECT_EQ(r.statements[2],
            "CREATE PROCEDURE p() BEGIN -- keeps; this\n  SELECT 1; /* and; this */ END");
  EXPECT_EQ(r.statements[3], "/*!40101 SET @x=1 */");
  EXPECT_EQ(r.statements[4], "SELECT 2");  // the last one needs no delimiter
  const int64_t lines[] = {1, 4, 6, 9, 10};
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(r.lines[i], lines[i]) << i;
}

// The file's sql_mode decides whether a backslash escapes a quote, as the server reads it.
TEST(StatementReader, FollowsTheFilesBackslashEscapes) {
  const std::string body = "INSERT INTO t VALUES ('a\\');\nSELECT 'b';\n";
  struct {
    const char *what;
    std::string text;
    size_t statements;
  } cases[] = {
      {"escapes on: the quote is escaped, one statement runs on", body, 1},
      {"NO_BACKSLASH_ESCAPES set by the file",
       "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='ANSI,NO_BACKSLASH_ESCAPES';\n" + body, 3},
      {"set inside an executable comment",
       "/*!40101 SET SQL_MODE='NO_BACKSLASH_ESCAPES' */;\n" + body, 3},
      {"turned off again from the variable that saved the mode before",
       "SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_BACKSLASH_ESCAPES';\n"
       "SET SQL_MODE=@OLD_SQL_MODE;\n" +
           body,
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    read_result r = read_all(c.text);
    if (c.statements == 1) {
      // The text ends inside the quote.
      EXPECT_NE(r.error.find("ends inside a quoted text"), std::string::npos) << r.error;
    } else {
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.statements.size(), c.statements);
    }
  }
  read_result r = read_all(body, "", 1 << 20, true);  // the server's own mode
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.statements.size(), 2u);
}

// Client commands are refused at their line, never run; so are DELIMITER lines the client
// would not take, and a statement longer than the bound.
TEST(StatementReader, RefusesWhatItMustNotRun) {
  struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"SELECT 1;\n\\! rm -rf /tmp/x\n", "client command in the dump at line 2"},
      {"SELECT 1;\nSELECT 2\\g\n", "client command in the dump at line 2"},
      {"SELECT 1;\nINSERT INTO t VALUES (1);\nDELIMITER\n", "DELIMITER at line 3"},
      {"SELECT 1;\nSELECT 'x\n", "ends inside a quoted text"},
      {"SELECT 1;\nSELECT '0123456789012345678901234567890123456789';\n",
       "line 2: statement longer than 32 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    read_result r = read_all(c.text, "", 32);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

// Compressed files are known by their first bytes; a cut one fails as truncated.
TEST(StatementReader, ReadsCompressedFilesAndRefusesCutOnes) {
  std::string text;
  for (int i = 0; i < 20000; i++) text += "INSERT INTO t VALUES (" + std::to_string(i) + ");\n";
  for (const char *tool : {"zstd -q -c", "gzip -c"}) {
    SCOPED_TRACE(tool);
    read_result r = read_all(text, tool);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.statements.size(), 20000u);
    EXPECT_EQ(r.statements[19999], "INSERT INTO t VALUES (19999)");
    r = read_all(text, std::string(tool) + " | head -c 3000");
    EXPECT_NE(r.error.find("truncated compressed file"), std::string::npos) << r.error;
  }
}

TEST(StatementKind, NamesTheTableAndHowItMayRun) {
  struct {
    const char *text;
    stmt_kind kind;
    const char *db;
    const char *table;
  } cases[] = {
      {"INSERT INTO `t``1` VALUES (1)", stmt_kind::insert, "", "t`1"},
      {"INSERT IGNORE INTO d.t (a,`b`) VALUES (1,2)", stmt_kind::insert, "d", "t"},
      {"REPLACE INTO `d`.`t` SET a=1", stmt_kind::insert, "d", "t"},
      {"INSERT INTO t SELECT * FROM u", stmt_kind::other, "", ""},
      {"CREATE TABLE IF NOT EXISTS `t` (a INT)", stmt_kind::table, "", "t"},
      {"CREATE TABLE t LIKE u", stmt_kind::other, "", ""},
      {"CREATE TEMPORARY TABLE t (a INT)", stmt_kind::other, "", ""},
      {"DROP TABLE IF EXISTS `t`", stmt_kind::table, "", "t"},
      {"DROP TABLE a, b", stmt_kind::other, "", ""},
      {"/*!40000 ALTER TABLE `t` DISABLE KEYS */", stmt_kind::table, "", "t"},
      {"-- c\n/* d */ ALTER TABLE t ADD KEY (a)", stmt_kind::table, "", "t"},
      {"LOCK TABLES `t` WRITE", stmt_kind::lock, "", ""},
      {"UNLOCK TABLES", stmt_kind::lock, "", ""},
      {"/*!40101 SET NAMES utf8mb4 */", stmt_kind::session, "", ""},
      {"SET @OLD_SQL_MODE=@@SQL_MODE", stmt_kind::session, "", ""},
      {"SET GLOBAL gtid_slave_pos='0-1-2'", stmt_kind::other, "", ""},
      {"SET @@GLOBAL.x=1", stmt_kind::other, "", ""},
      {"USE `d 2`", stmt_kind::use, "d 2", ""},
      {"CREATE VIEW v AS SELECT 1", stmt_kind::other, "", ""},
      {"/*M!999999\\- enable the sandbox mode */", stmt_kind::empty, "", ""},
      {"/*!999999 SET x=1 */", stmt_kind::empty, "", ""},
      {"source /etc/passwd", stmt_kind::client, "", ""},
      {"system ls", stmt_kind::client, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    stmt_info info;
    classify_statement(reinterpret_cast<const uint8_t *>(c.text), strlen(c.text), 101106, &info);
    EXPECT_EQ(static_cast<int>(info.kind), static_cast<int>(c.kind));
    EXPECT_STREQ(info.table, c.table);
    EXPECT_STREQ(c.kind == stmt_kind::use || info.has_db ? info.db : "", c.db);
  }
}

// A CREATE or ALTER that may name a foreign key's table waits for everything before it.
TEST(StatementKind, AForeignKeysTableIsNamedByReferences) {
  const struct {
    const char *text;
    bool references;
  } cases[] = {
      {"CREATE TABLE c (p INT, CONSTRAINT f FOREIGN KEY (p) REFERENCES `p` (`id`))", true},
      {"CREATE TABLE c (p INT references p(id))", true},
      {"ALTER TABLE c ADD FOREIGN KEY (p) REFERENCES p (id)", true},
      {"/*!40000 ALTER TABLE `c` DISABLE KEYS */", false},
      {"CREATE TABLE c (`references_to` INT, r INT COMMENT 'dereferences')", false},
      {"CREATE TABLE c (`REFERENCES` INT)", true},  // costs only its place beside others
      {"INSERT INTO c VALUES ('REFERENCES')", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    stmt_info info;
    classify_statement(reinterpret_cast<const uint8_t *>(c.text), strlen(c.text), 101106, &info);
    EXPECT_EQ(info.references, c.references);
  }
}

}  // namespace
