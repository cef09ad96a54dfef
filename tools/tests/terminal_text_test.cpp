// Names from the server as the tool prints them: control bytes and bytes that are not UTF-8
// escaped, printable UTF-8 as it is, and a cut to the terminal's width that never splits a
// character or an escape.
#include <gtest/gtest.h>

#include <string>

#include "tools/cli_terminal.h"

namespace {

TEST(TerminalText, ControlsAndInvalidBytesAreEscaped) {
  struct {
    std::string in, shown;
  } cases[] = {
      {"orders", "orders"},
      {"bj\xc3\xb8rn \xf0\x9f\x98\x80", "bj\xc3\xb8rn \xf0\x9f\x98\x80"},  // ø and an emoji
      {"a\x1b[2Jb\x07", "a\\x1b[2Jb\\x07"},                                // clear, bell
      {"tab\there\nnl\r", "tab\\x09here\\x0anl\\x0d"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},                             // U+009B, the one-byte CSI
      {"\xc2\xa0", "\xc2\xa0"},                      // U+00A0 is printable
      {"\xff\xfe", "\\xff\\xfe"},                    // never UTF-8
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"cut\xe2\x82", "cut\\xe2\\x82"},              // a sequence cut short
      {"a\\x1b", "a\\\\x1b"},                        // a backslash is escaped too
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.shown);
    EXPECT_EQ(k.shown, terminal_safe(k.in));
  }
}

TEST(TerminalText, CutToColumnsKeepsCharactersAndEscapesWhole) {
  struct {
    std::string in;
    size_t columns;
    std::string out;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"abc", 10, "abc"},
      {"bj\xc3\xb8rn", 3, "bj\xc3\xb8"},  // one column for the two bytes of ø
      {"ab\\x1bcd", 5, "ab"},             // the four columns of an escape do not fit
      {"ab\\x1bcd", 6, "ab\\x1b"},
      {"a\\\\b", 2, "a"},
      {"a\\\\b", 3, "a\\\\"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.in + " / " + std::to_string(k.columns));
    EXPECT_EQ(k.out, cut_to_columns(k.in, k.columns));
  }
}

}  // namespace
