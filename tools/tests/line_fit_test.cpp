// The progress line fitted to the terminal: whole fields dropped, the least important first,
// a name shortened, and never a number or a unit cut in two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/cli_line_fit.h"

namespace {

// As a dump's line has them: counts 7, name 5 (shortens), rows 6, left 3, bytes 4,
// rate 1 (attached to the bytes), elapsed 2.
const std::vector<line_field> kLine = {
    {"[3/12 tables]", 7},
    {"customers_archive", 5, false, true},
    {"1200/~5000 rows (24%)", 6},
    {"~0:12 left", 3},
    {"9.5 MiB", 4},
    {"at 1.8 MiB/s", 1, true},
    {"0:03 elapsed", 2},
};

TEST(LineFit, FieldsGoLeastImportantFirst) {
  struct {
    size_t columns;
    std::string shown;
  } cases[] = {
      {200,
       "[3/12 tables]  customers_archive  1200/~5000 rows (24%)  ~0:12 left  9.5 MiB at 1.8 "
       "MiB/s  0:03 elapsed"},
      {95,
       "[3/12 tables]  customers_archive  1200/~5000 rows (24%)  ~0:12 left  9.5 MiB  0:03 "
       "elapsed"},
      {79, "[3/12 tables]  customers_archive  1200/~5000 rows (24%)  ~0:12 left  9.5 MiB"},
      {70, "[3/12 tables]  customers_archive  1200/~5000 rows (24%)  9.5 MiB"},
      {60, "[3/12 tables]  customers_archive  1200/~5000 rows (24%)"},
      {45, "[3/12 tables]  cust...  1200/~5000 rows (24%)"},  // 4 letters are the least
      {44, "[3/12 tables]  1200/~5000 rows (24%)"},
      {36, "[3/12 tables]  1200/~5000 rows (24%)"},
      {35, "[3/12 tables]"},
      {13, "[3/12 tables]"},
      {12, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(fit_fields(kLine, c.columns), c.shown) << c.columns;
}

TEST(LineFit, NoWidthCutsANumberOrAUnit) {
  for (size_t columns = 0; columns < 120; columns++) {
    std::string line = fit_fields(kLine, columns);
    EXPECT_LE(columns_of(line), columns);
    // What is left is made of whole fields, the name perhaps shortened.
    std::string rest = line;
    for (const line_field &f : kLine) {
      size_t at = rest.find(f.text);
      if (at == 0) {
        rest.erase(0, f.text.size());
      } else if (f.shortens && rest.find("...") != std::string::npos &&
                 f.text.compare(0, rest.find("..."), rest, 0, rest.find("...")) == 0) {
        rest.erase(0, rest.find("...") + 3);
      }
      while (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    }
    EXPECT_EQ(rest, "") << columns << ": " << line;
  }
}

TEST(LineFit, ColumnsCountCharactersNotBytes) {
  EXPECT_EQ(columns_of("bj\xc3\xb8rn"), 5u);
  EXPECT_EQ(fit_fields({{"[1/1 table]", 2}, {"bj\xc3\xb8rn_t\xc3\xa6ller", 1, false, true}}, 20),
            "[1/1 table]  bj\xc3\xb8r...");
}

}  // namespace
