// The statement scanner fed bytes: every construct in a table of texts, each text also cut into
// two chunks at every offset and fed one byte at a time, which must give the same events.
#include "sql/sql_lexer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct lex_flags {
  bool escapes = true;
  bool ansi = false;
};

// The text's events as a readable string: each statement between brackets (without its
// delimiter), {\} for a backslash in code, {DW} for DELIMITER inside a statement, {D:x} for a
// new delimiter x, {DB} for an unusable one; then the bytes after the last event as ~tail, and
// "+open" when a quote or comment is still open at the end, "+word" on a trailing DELIMITER.
std::string lex(const std::string &text, const std::vector<size_t> &cuts, lex_flags f = {}) {
  sql_lex_state st;
  sql_lex_init(&st, f.escapes, f.ansi);
  std::string out;
  size_t mark = 0;  // start of the statement being read, in the whole text
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(text.size());
  for (size_t end : ends) {
    while (from < end) {
      sql_lex_event ev;
      size_t used = sql_lex_scan(&st, text.data() + from, end - from, &ev);
      EXPECT_EQ(used, ev.offset);
      from += used;
      switch (ev.kind) {
        case SQL_LEX_MORE:
          break;
        case SQL_LEX_STATEMENT_END:
          out += "[" + text.substr(mark, from - st.delim_len - mark) + "]";
          mark = from;
          break;
        case SQL_LEX_BACKSLASH:
          out += "{\\}";
          break;
        case SQL_LEX_DELIMITER_WORD:
          out += "{DW}";
          break;
        case SQL_LEX_DELIMITER_SET:
          out += "{D:" + std::string(st.delim, st.delim_len) + "}";
          mark = from;
          break;
        case SQL_LEX_DELIMITER_BAD:
          out += "{DB}";
          mark = from;
          break;
      }
    }
  }
  if (mark < text.size()) out += "~" + text.substr(mark);
  if (sql_lex_open(&st)) out += "+open";
  if (sql_lex_at_delimiter_word(&st)) out += "+word";
  return out;
}

struct lex_case {
  const char *text;
  const char *events;
  lex_flags flags = {};
};

const lex_case kCases[] = {
    {"SELECT 1; SELECT 2;", "[SELECT 1][ SELECT 2]"},
    {"SELECT 1", "~SELECT 1"},
    // Quotes: the delimiter and comment openers inside are text; doubled quotes and escapes.
    {"SELECT 'a;b', \"c;d\", `e;f`;x", "[SELECT 'a;b', \"c;d\", `e;f`]~x"},
    {"SELECT 'it''s;';", "[SELECT 'it''s;']"},
    {"SELECT 'it\\';s';", "[SELECT 'it\\';s']"},
    {"SELECT 'a\\\\';b;", "[SELECT 'a\\\\'][b]"},
    {"SELECT 'a\\';b';", "[SELECT 'a\\']~b';+open", {false, false}},
    {"SELECT \"a\\\";b\";", "[SELECT \"a\\\";b\"]"},
    {"SELECT \"a\\\";b\";", "[SELECT \"a\\\"]~b\";+open", {true, true}},
    {"SELECT `a\\`;b`;", "[SELECT `a\\`]~b`;+open"},
    {"SELECT `a``;b`;", "[SELECT `a``;b`]"},
    {"SELECT '-- /* #;';", "[SELECT '-- /* #;']"},
    {"SELECT 'open;", "~SELECT 'open;+open"},
    {"SELECT 'x\\", "~SELECT 'x\\+open"},
    // Line comments: "-- " needs a blank or control byte after the dashes; "#" always.
    {"SELECT 1 -- x;\n;", "[SELECT 1 -- x;\n]"},
    {"SELECT 1 --\t;\n;", "[SELECT 1 --\t;\n]"},
    {"SELECT 1 --;", "[SELECT 1 --]"},
    {"SELECT 1 --x;", "[SELECT 1 --x]"},
    {"SELECT 1 ---;", "[SELECT 1 ---]"},
    {"SELECT 1 --- ;\n;", "[SELECT 1 --- ;\n]"},
    {"SELECT 1-1;", "[SELECT 1-1]"},
    {"SELECT 1 # ;\\g\n;", "[SELECT 1 # ;\\g\n]"},
    {"SELECT 1 --\n;", "[SELECT 1 --\n]"},
    {"SELECT 1 -- x", "~SELECT 1 -- x"},
    // Block comments, and the executable ones whose inside is code.
    {"SELECT 1 /* ; ' \\g */;", "[SELECT 1 /* ; ' \\g */]"},
    {"SELECT 1 /**/;", "[SELECT 1 /**/]"},
    {"SELECT 1 /*/ ; */;", "[SELECT 1 /*/ ; */]"},
    {"SELECT 1 /* a **/;", "[SELECT 1 /* a **/]"},
    {"SELECT 1 /* open ;", "~SELECT 1 /* open ;+open"},
    {"SELECT 1 /*!50000 ;*/;", "[SELECT 1 /*!50000 ][*/]"},
    {"SELECT 1 /*!50000 ';*/' */;", "[SELECT 1 /*!50000 ';*/' */]"},
    {"SELECT 1 /*M!100000 +1 */;", "[SELECT 1 /*M!100000 +1 */]"},
    {"SELECT 1 /*M!100000 \\g */;", "{\\}[SELECT 1 /*M!100000 \\g */]"},
    {"SELECT 1 /*Mx ; */;", "[SELECT 1 /*Mx ; */]"},
    {"SELECT 1 /*M*/;", "[SELECT 1 /*M*/]"},
    {"SELECT 1 /*!50000 /* ; */;", "[SELECT 1 /*!50000 /* ][ */]"},
    {"SELECT 1 /*!50000 -- ;\n */;", "[SELECT 1 /*!50000 -- ;\n */]"},
    {"SELECT 1 /*!50000 2", "~SELECT 1 /*!50000 2+open"},
    {"SELECT 2/2;", "[SELECT 2/2]"},
    {"SELECT 2*2;", "[SELECT 2*2]"},
    // A backslash in code is a client command; in quotes and comments it is not.
    {"SELECT 1\\g", "{\\}~SELECT 1\\g"},
    {"CREATE TABLE t (a int)\\gSELECT 2", "{\\}~CREATE TABLE t (a int)\\gSELECT 2"},
    {"SELECT '\\g' /* \\g */ -- \\g\n", "~SELECT '\\g' /* \\g */ -- \\g\n"},
    // DELIMITER lines at a statement start change the delimiter; inside a statement, an event.
    {"DELIMITER ;;\nSELECT 1; SELECT 2;;\nDELIMITER ;\nSELECT 3;",
     "{D:;;}[SELECT 1; SELECT 2]{D:;}[SELECT 3]"},
    {"  delimiter\t$$  rest\nSELECT 1$$", "{D:$$}[SELECT 1]"},
    {"SELECT 1;\n-- c\nDELIMITER //\nSELECT 2//", "[SELECT 1]{D://}[SELECT 2]"},
    {"DELIMITER //\nSELECT 2/1/ /* x */ //\n", "{D://}[SELECT 2/1/ /* x */ ]~\n"},
    {"DELIMITER //\nSELECT 1 /*/ */ //", "{D://}[SELECT 1 /*/ */ ]"},
    {"DELIMITER $$\nSELECT '$$' $ $$$", "{D:$$}[SELECT '$$' $ ]~$"},
    {"DELIMITER ;;\nSELECT 1;;;", "{D:;;}[SELECT 1]~;"},
    {"DELIMITER ab\nSELECT 'x' a 'b' aab", "{D:ab}[SELECT 'x' a 'b' a]"},
    {"DELIMITER --\nSELECT 1 -- \n--", "{D:--}[SELECT 1 ][ \n]"},
    {"DELIMITER\nSELECT 1;", "{DB}[SELECT 1]"},
    {"DELIMITER 'x'\nSELECT 1;", "{DB}[SELECT 1]"},
    {"DELIMITER a\\b\nSELECT 1;", "{DB}[SELECT 1]"},
    {"DELIMITER 12345678901234567\nSELECT 1;", "{DB}[SELECT 1]"},
    {"DELIMITER ;;", "~DELIMITER ;;+open"},
    {"BEGIN\nDELIMITER ;\nEND;", "{DW}[BEGIN\nDELIMITER ][\nEND]"},
    {"BEGIN\n  Delimiter x\n", "{DW}~BEGIN\n  Delimiter x\n"},
    {"BEGIN\nDELIMITERS x", "~BEGIN\nDELIMITERS x"},
    {"BEGIN\nx DELIMITER y", "~BEGIN\nx DELIMITER y"},
    {"BEGIN 'a\nDELIMITER b' /*\nDELIMITER */ x", "~BEGIN 'a\nDELIMITER b' /*\nDELIMITER */ x"},
    {"BEGIN\n-- c\nDELIMITER", "~BEGIN\n-- c\nDELIMITER+word"},
    {"/* c */ DELIMITER $$\n", "~/* c */ DELIMITER $$\n"},
};

TEST(SqlLexer, EveryConstructWholeAndInEveryChunking) {
  for (const lex_case &c : kCases) {
    std::string text = c.text;
    std::string whole = lex(text, {}, c.flags);
    EXPECT_EQ(whole, c.events) << "text: " << text;
    for (size_t cut = 1; cut < text.size(); cut++)
      EXPECT_EQ(lex(text, {cut}, c.flags), whole) << "text: " << text << " cut at " << cut;
    std::vector<size_t> bytes;
    for (size_t i = 1; i < text.size(); i++) bytes.push_back(i);
    EXPECT_EQ(lex(text, bytes, c.flags), whole) << "text: " << text << " byte by byte";
  }
}

// A text that holds every construct at once, cut at every pair of offsets.
TEST(SqlLexer, TrickyTextCutAtEveryPairOfOffsets) {
  const std::string text =
      "SET @a='x;''\\'y'; -- c;\n"
      "DELIMITER ;;\n"
      "CREATE PROCEDURE p() BEGIN SELECT \"q;;\" /* ;; */ ; # ;;\n"
      "SELECT 1 /*!50003 +2 */; END;;\n"
      "DELIMITER ;\n"
      "INSERT INTO `t;` VALUES (1,'\\\\'),(2,'a\nb');";
  const std::string expected =
      "[SET @a='x;''\\'y']{D:;;}"
      "[CREATE PROCEDURE p() BEGIN SELECT \"q;;\" /* ;; */ ; # ;;\n"
      "SELECT 1 /*!50003 +2 */; END]{D:;}"
      "[INSERT INTO `t;` VALUES (1,'\\\\'),(2,'a\nb')]";
  ASSERT_EQ(lex(text, {}), expected);
  for (size_t a = 1; a < text.size(); a++)
    for (size_t b = a + 1; b < text.size(); b += 3)
      ASSERT_EQ(lex(text, {a, b}), expected) << "cuts " << a << ", " << b;
}

TEST(SqlLexer, CountsLinesAcrossQuotesAndComments) {
  const std::string text = "SELECT 'a\nb'\n/* c\n */ -- d\n;\nSELECT 2;";
  sql_lex_state st;
  sql_lex_init(&st, true, false);
  sql_lex_event ev;
  size_t used = sql_lex_scan(&st, text.data(), text.size(), &ev);
  EXPECT_EQ(ev.kind, SQL_LEX_STATEMENT_END);
  EXPECT_EQ(ev.line, 5u);
  sql_lex_scan(&st, text.data() + used, text.size() - used, &ev);
  EXPECT_EQ(ev.kind, SQL_LEX_STATEMENT_END);
  EXPECT_EQ(ev.line, 6u);
  EXPECT_EQ(st.line, 6u);
}

TEST(SqlLexer, SetDelimiterRefusesWhatTheClientCannotUse) {
  sql_lex_state st;
  sql_lex_init(&st, true, false);
  EXPECT_TRUE(sql_lex_set_delimiter(&st, "$$", 2));
  for (const char *bad : {"", "a b", "a\\", "'", "`", "\"", "12345678901234567"})
    EXPECT_FALSE(sql_lex_set_delimiter(&st, bad, strlen(bad))) << bad;
  EXPECT_EQ(std::string(st.delim, st.delim_len), "$$");
}

// The leading words of a statement, with comments skipped and executable comments read.
TEST(SqlLexer, NextWordSkipsCommentsAndReadsQuotes) {
  const std::string text =
      " -- c\n/* x */CREATE /*!50017 DEFINER=`u`@`h`*/ # y\n TABLE `a``b` ('s\\'t');";
  std::vector<std::string> words;
  size_t pos = 0;
  for (;;) {
    sql_word w = sql_next_word(text.data(), text.size(), &pos, true, false);
    if (w.kind == SQL_WORD_NONE) break;
    words.push_back(text.substr(w.start, w.len));
  }
  std::vector<std::string> expected = {"CREATE", "DEFINER", "=", "`u`",     "@", "`h`",
                                       "TABLE",  "`a``b`",  "(", "'s\\'t'", ")", ";"};
  EXPECT_EQ(words, expected);
  pos = 0;
  sql_word w = sql_next_word(text.data(), text.size(), &pos, true, false);
  EXPECT_TRUE(sql_word_is(text.data(), w, "create"));
  EXPECT_FALSE(sql_word_is(text.data(), w, "creat"));
}

}  // namespace
