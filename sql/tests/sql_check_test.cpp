// The definition check on texts as real servers give them and as a hostile one could.
#include "sql/sql_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The fields are backslash_escapes, then ansi_quotes. Here a backslash escapes the next byte in
// both '...' and "...", and "..." is a string.
constexpr sql_check_mode kDefault{true, false};
// The row "procedure without escapes" depends on this mode: 'C:\' closes right after its
// backslash, so the later ';;' stays inside a string. With escapes on, the first string would run
// to the quote before ;; and the delimiter would fall in code, ending the statement early.
constexpr sql_check_mode kNoEscapes{false, false};
// backslash_escapes stays true, yet it acts only in '...': ansi_quotes makes "..." a name, where a
// backslash is an ordinary byte. So "x\" is complete and the semicolon after it is code.
constexpr sql_check_mode kAnsi{true, true};

// Rows are brace-initialised by position, so a new field belongs at the end with a default; put
// anywhere else, it shifts the values of the existing rows.
struct check_case {
  const char *what;
  // Holds the definition without its delimiter, which the check treats as following it. That
  // matters for "half a delimiter at the end": the text's own ; plus the delimiter ;; reads as ;;;
  // and the first two bytes end the statement one byte too soon.
  std::string text;
  const char *delim;
  sql_check_mode mode;
  sql_stmt_kind kind;
  // The raw name, without quotes or doubling: a`b here matches `a``b` in the text. It is null for
  // users, grants and default roles, where no object name is compared.
  const char *name;
  bool safe;
  // The default lets rows leave it out; only the safe texts that end in a line comment ("-- tail"
  // and "# c") set it, since a delimiter on that same line would be swallowed by the comment.
  bool newline_first = false;
};

const std::string kTrigger = "CREATE DEFINER=`u`@`%` TRIGGER `tr` BEFORE INSERT ON t FOR EACH ROW ";

// Read the expected result from each row, not from its group: the first group holds two refusals
// (a package body offered as a package, a trigger in another schema), and the second accepts \g
// inside a comment. Backslashes are doubled for C++, so 'x\\';DROP x;' reaches the check as
// 'x\';DROP x;'. Without escapes that string closes after the backslash and leaves ; in code; with
// escapes it would be one whole string.
const check_case kCases[] = {
    // As real servers give them.
    {"table",
     "CREATE TABLE `t` (\n  `a` int(11) DEFAULT NULL COMMENT 'x;y\\\\g'\n) COMMENT='c;''d'", ";",
     kDefault, sql_stmt_kind::table, "t", true},
    {"partitioned table", "CREATE TABLE `t` (a int)\n/*!50100 PARTITION BY HASH (`a`) */", ";",
     kDefault, sql_stmt_kind::table, "t", true},
    {"old temporal column", "CREATE TABLE `t` (`d` datetime /* mariadb-5.3 */ DEFAULT NULL)", ";",
     kDefault, sql_stmt_kind::table, "t", true},
    {"view",
     "CREATE ALGORITHM=UNDEFINED DEFINER=`mdump`@`%` SQL SECURITY DEFINER VIEW `v` AS select 1 "
     "AS `a`",
     ";", kDefault, sql_stmt_kind::table, "v", true},
    {"view with current user", "CREATE DEFINER=CURRENT_USER() VIEW `v` AS select 1", ";", kDefault,
     sql_stmt_kind::table, "v", true},
    {"sequence", "CREATE SEQUENCE `s` start with 1 minvalue 1 maxvalue 9 cache 1000", ";", kDefault,
     sql_stmt_kind::table, "s", true},
    {"name with a backtick", "CREATE TABLE `a``b` (x int)", ";", kDefault, sql_stmt_kind::table,
     "a`b", true},
    {"name under ANSI_QUOTES", "CREATE TABLE \"t\" (x int)", ";", kAnsi, sql_stmt_kind::table, "t",
     true},
    {"procedure without escapes",
     "CREATE DEFINER=`mdump`@`%` PROCEDURE `p1`()\nBEGIN SELECT 'C:\\', ';;', '$$' ; END -- tail",
     ";;", kNoEscapes, sql_stmt_kind::procedure, "p1", true, true},
    {"procedure with DELIMITER words",
     "CREATE DEFINER=`mdump`@`%` PROCEDURE `p2`()\nBEGIN\n  -- DELIMITER ;\n  SELECT \"DELIMITER "
     ";\", 'a\\'b'; /* ;; $$ // */\nEND",
     "$$", kDefault, sql_stmt_kind::procedure, "p2", true},
    {"delimiter inside a string", "CREATE PROCEDURE `p`() SELECT ';;'", ";;", kDefault,
     sql_stmt_kind::procedure, "p", true},
    {"aggregate function", "CREATE DEFINER=`u`@`%` AGGREGATE FUNCTION `f1`(x int) RETURNS int",
     ";;", kDefault, sql_stmt_kind::function, "f1", true},
    {"package body", "CREATE DEFINER=`u`@`%` PACKAGE BODY `pk` AS BEGIN NULL; END", ";;", kDefault,
     sql_stmt_kind::package_body, "pk", true},
    {"package is not its body", "CREATE PACKAGE BODY `pk` AS BEGIN NULL; END", ";;", kDefault,
     sql_stmt_kind::package, "pk", false},
    {"trigger named with its database",
     "CREATE DEFINER=`u`@`%` TRIGGER db1.tr1 BEFORE INSERT ON t1 FOR EACH ROW SET NEW.a = 1 # c",
     ";;", kDefault, sql_stmt_kind::trigger, "tr1", true, true},
    {"trigger in another database",
     "CREATE DEFINER=`u`@`%` TRIGGER other.tr1 BEFORE INSERT ON t1 FOR EACH ROW SET NEW.a = 1",
     ";;", kDefault, sql_stmt_kind::trigger, "tr1", false},
    {"trigger in an executable comment",
     "CREATE /*!50017 DEFINER=`u`@`%`*/ TRIGGER IF NOT EXISTS tr BEFORE INSERT ON t FOR EACH ROW "
     "SET @a = 1",
     ";;", kDefault, sql_stmt_kind::trigger, "tr", true},
    {"event",
     "CREATE DEFINER=`u`@`%` EVENT `e1` ON SCHEDULE EVERY 1 DAY STARTS '2027-01-02 07:23:39' ON "
     "COMPLETION NOT PRESERVE ENABLE DO SELECT 1",
     ";;", kDefault, sql_stmt_kind::event, "e1", true},
    {"user", "CREATE USER `mdump`@`%` IDENTIFIED BY PASSWORD '*06E1C4'", ";", kDefault,
     sql_stmt_kind::create_user, nullptr, true},
    {"grant",
     "GRANT ALL PRIVILEGES ON *.* TO `mdump`@`%` IDENTIFIED BY PASSWORD '*06E1C4' WITH GRANT "
     "OPTION",
     ";", kDefault, sql_stmt_kind::grant, nullptr, true},
    {"default role", "SET DEFAULT ROLE `r` FOR `u`@`%`", ";", kDefault,
     sql_stmt_kind::set_default_role, nullptr, true},
    // As a hostile server could.
    {"second statement", "CREATE TABLE `t` (a int);\nCREATE DATABASE inj", ";", kDefault,
     sql_stmt_kind::table, "t", false},
    {"\\g", "CREATE TABLE `t` (a int)\\gCREATE DATABASE inj", ";", kDefault, sql_stmt_kind::table,
     "t", false},
    {"\\g in a comment", "CREATE TABLE `t` (a int) /* \\g */", ";", kDefault, sql_stmt_kind::table,
     "t", true},
    {"statement end in an executable comment", "CREATE TABLE `t` (a int) /*!50000 ; DROP x */", ";",
     kDefault, sql_stmt_kind::table, "t", false},
    {"open executable comment", "CREATE TABLE `t` (a int) /*!50000 x", ";", kDefault,
     sql_stmt_kind::table, "t", false},
    {"open quote", "CREATE TABLE `t` (a int) COMMENT 'x", ";", kDefault, sql_stmt_kind::table, "t",
     false},
    {"open comment", "CREATE TABLE `t` (a int) /* x", ";", kDefault, sql_stmt_kind::table, "t",
     false},
    {"open name", "CREATE TABLE `t (a int)", ";", kDefault, sql_stmt_kind::table, "t", false},
    {"escape that needs backslash escapes", "CREATE TABLE `t` (a int) COMMENT 'x\\';DROP x;'", ";",
     kNoEscapes, sql_stmt_kind::table, "t", false},
    {"ANSI double quote ends early", "CREATE TABLE \"t\" (a int) COMMENT \"x\\\";DROP x;\"", ";",
     kAnsi, sql_stmt_kind::table, "t", false},
    {"half a delimiter at the end", "CREATE PROCEDURE `p`() SELECT 1;", ";;", kDefault,
     sql_stmt_kind::procedure, "p", false},
    {"delimiter in the body", "CREATE PROCEDURE `p`() SELECT 1;; DROP x", ";;", kDefault,
     sql_stmt_kind::procedure, "p", false},
    {"DELIMITER line", "CREATE PROCEDURE `p`() BEGIN\nDELIMITER ;\nDROP x;\nEND", "$$", kDefault,
     sql_stmt_kind::procedure, "p", false},
    {"DELIMITER at the end", "CREATE PROCEDURE `p`() BEGIN END\nDELIMITER", "$$", kDefault,
     sql_stmt_kind::procedure, "p", false},
    {"DELIMITER first", "DELIMITER $$\nCREATE PROCEDURE `p`() SELECT 1", ";;", kDefault,
     sql_stmt_kind::procedure, "p", false},
    {"another kind", "CREATE DATABASE inj", ";", kDefault, sql_stmt_kind::table, "t", false},
    {"another name", "CREATE TABLE `u` (a int)", ";", kDefault, sql_stmt_kind::table, "t", false},
    {"longer name", "CREATE TABLE `tt` (a int)", ";", kDefault, sql_stmt_kind::table, "t", false},
    {"string for a name", "CREATE TABLE 't' (a int)", ";", kDefault, sql_stmt_kind::table, "t",
     false},
    {"view for a procedure", "CREATE VIEW `p` AS SELECT 1", ";;", kDefault,
     sql_stmt_kind::procedure, "p", false},
    {"clause that is not one", "CREATE DATABASE x PROCEDURE `p`() SELECT 1", ";;", kDefault,
     sql_stmt_kind::procedure, "p", false},
    {"grant for a user", "GRANT ALL ON *.* TO x", ";", kDefault, sql_stmt_kind::create_user,
     nullptr, false},
    {"user then another statement", "CREATE USER x; CREATE DATABASE inj", ";", kDefault,
     sql_stmt_kind::create_user, nullptr, false},
    {"empty", "", ";", kDefault, sql_stmt_kind::grant, nullptr, false},
};

// The expectations are non-fatal, so one failing row does not hide the rows after it, and the
// row's label identifies it in the output.
TEST(SqlCheck, RealDefinitionsPassAndAttacksDoNot) {
  for (const check_case &c : kCases) {
    // The schema is db1 for every row, which is why db1.tr1 passes and other.tr1 is refused though
    // both name the trigger tr1. Rows with an unqualified name are not affected by it.
    sql_check_verdict v = sql_check_definition(c.text.data(), c.text.size(), c.delim,
                                               strlen(c.delim), c.mode, c.kind, c.name, "db1");
    EXPECT_EQ(v.safe, c.safe) << c.what;
    // A refused text is not to be written, so where its delimiter would go has no expected value.
    if (c.safe) {
      EXPECT_EQ(v.newline_first, c.newline_first) << c.what;
    }
  }
}

// Mode names must match whole and in any case: the last row adds an X after one name and before
// the other, which a plain substring search would wrongly accept.
TEST(SqlCheck, QuotingOfSqlModes) {
  struct {
    const char *mode;
    // escapes is the inverse of its mode name, false when NO_BACKSLASH_ESCAPES is listed, while
    // ansi is true when ANSI_QUOTES is. The row listing ANSI also lists ANSI_QUOTES, so it does
    // not show what ANSI does alone.
    bool escapes, ansi;
  } cases[] = {
      {"", true, false},
      {"STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES", false, false},
      {"no_backslash_escapes", false, false},
      {"REAL_AS_FLOAT,PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ANSI", true, true},
      {"NO_BACKSLASH_ESCAPESX,XANSI_QUOTES", true, false},
  };
  for (const auto &c : cases) {
    sql_check_mode m = sql_mode_quoting(c.mode, strlen(c.mode));
    // The flags are compared separately so that a failure shows which of the two was misread.
    EXPECT_EQ(m.backslash_escapes, c.escapes) << c.mode;
    EXPECT_EQ(m.ansi_quotes, c.ansi) << c.mode;
  }
}

}  // namespace
