// The first pass over a plain file: which runs of a table may be read from their own offsets,
// and that a reader started at a run's mark reads exactly its statements with their lines.
#include "load/section_index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "files/input_source.h"
#include "load/statement_reader.h"
#include "tests/support/dump_fixture.h"

namespace {

// The server version 10.11.6 as one number. The indexing pass and the reader at the mark get the
// same one, so both judge version comments alike.
constexpr uint32_t kVersion = 101106;

// Makes n one-line INSERTs into t, whose byte count decides whether a run is long enough: ten rows
// of a one-letter table take 10 * 26 = 260 bytes, two take 52, which is under the default
// min_bytes of 100.
std::string rows(const std::string &t, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "INSERT INTO " + t + " VALUES (" + std::to_string(i) + ");\n";
  return s;
}

// Keeps the file, its open source and the index together until release. A name in tables ends in *
// when its section is marked largest.
struct indexed {
  std::string path;
  input_source src;
  section_index x{};
  std::vector<std::string> tables;  // db.table of each section, in order
};

// Writes text to a temporary file and indexes it from there. The result goes through out because
// gtest's ASSERT macros need a function that returns void.
void index_text(const std::string &text, indexed *out, uint64_t min_bytes = 100) {
  out->path = fixture_temp_path("sections.sql");
  FILE *f = fopen(out->path.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  ASSERT_EQ(0, source_open(&out->src, out->path.c_str(), nullptr));
  section_scan how{};
  how.stmt_max = 1 << 20;
  how.server_version = kVersion;
  // Names without a database belong to d until a USE in the text says otherwise, hence d.b in most
  // cases and e.b after USE e.
  how.database = "d";
  how.min_bytes = min_bytes;
  ASSERT_EQ(0, index_sections(&out->src, how, &out->x));
  for (int32_t i = 0; i < out->x.count; i++)
    out->tables.push_back(std::string(out->x.items[i].db) + "." + out->x.items[i].table +
                          (out->x.items[i].largest ? "*" : ""));
}

void release(indexed *in) {
  section_index_free(&in->x);
  source_close(&in->src);
  unlink(in->path.c_str());
}

// The first run of an epoch is never listed, so a is missing throughout. With a, b and c of 10, 20
// and 10 rows, b and c are listed and b is marked. In the last case SET NAMES has closed the epoch
// of a and b, but that of c and e is still open at \q, so only d.b remains.
TEST(SectionIndex, KeepsTheRunsThatMayBeReadAheadAndMarksTheLargest) {
  struct {
    const char *name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"the runs after the first of one epoch; the largest marked",
       "SET NAMES utf8mb4;\n" + rows("a", 10) + rows("b", 20) + rows("c", 10),
       {"d.b*", "d.c"}},
      {"a statement outside tables ends the epoch: each has its own",
       rows("a", 10) + rows("b", 20) + "CREATE VIEW v AS SELECT 1;\n" + rows("c", 10) +
           rows("e", 10),
       {"d.b*", "d.e*"}},
      {"a table met before (a DROP in an earlier epoch) stays in file order",
       "DROP TABLE IF EXISTS b;\nSET NAMES utf8mb4;\n" + rows("a", 10) + rows("b", 20),
       {}},
      {"a table with two runs in one epoch stays in file order",
       rows("a", 10) + rows("b", 20) + rows("c", 10) + rows("b", 5),
       {"d.c*"}},
      {"runs too short are left to the file's reader", rows("a", 10) + rows("b", 2), {}},
      {"USE names the database of the names without one",
       "USE e;\n" + rows("a", 10) + rows("b", 10) + rows("x.c", 10),
       {"e.b", "x.c*"}},
      {"LOCK TABLES and version comments are inside a run, not ends of it",
       rows("a", 10) + "LOCK TABLES b WRITE;\n" + rows("b", 10) + "/*!99999 hidden */;\n" +
           rows("b", 10) + "UNLOCK TABLES;\n",
       {"d.b*"}},
      {"a table whose CREATE names a foreign key's table stays in file order, and ends the "
       "epoch",
       rows("a", 10) + rows("e", 10) +
           "CREATE TABLE b (p INT, FOREIGN KEY (p) REFERENCES a (id));\n" + rows("b", 30) +
           rows("c", 10),
       {"d.e*", "d.c*"}},
      {"a client command ends the pass: what came before stays",
       rows("a", 10) + rows("b", 10) + "SET NAMES utf8mb4;\n" + rows("c", 10) + rows("e", 10) +
           "\\q\n",
       {"d.b*"}},
  };
  for (const auto &c : cases) {
    indexed in;
    index_text(c.text, &in);
    EXPECT_EQ(c.want, in.tables) << c.name;
    release(&in);
  }
}

TEST(SectionIndex, AReaderAtARunsMarkReadsItsStatementsWithTheirLines) {
  // A DELIMITER before the run and backslash escapes turned off: the reader at the mark cuts
  // and numbers the run's statements as the file's reader would.
  std::string text = "SET sql_mode='NO_BACKSLASH_ESCAPES';\nDELIMITER //\n" + std::string() +
                     "INSERT INTO a VALUES ('x\\')//\n" + "INSERT INTO a VALUES (1)//\n" +
                     "\n-- comment; here\nINSERT INTO b VALUES ('y\\'),\n(2)//\n" +
                     "INSERT INTO b VALUES ('z;')//\nDELIMITER ;\nSET NAMES utf8mb4;\n";
  indexed in;
  // The run of b is shorter than 100 bytes, so the default bound would drop it; 1 lets it in.
  index_text(text, &in, 1);
  // Only b is listed, as a is the first run of the epoch.
  ASSERT_EQ(1, in.x.count);
  const load_section &s = in.x.items[0];
  EXPECT_EQ("b", std::string(s.table));
  EXPECT_EQ(2, s.statements);
  input_source range;
  // The range covers just the run, from its first mark to its end mark, so the reader meets the
  // end of its text where the run stops.
  ASSERT_EQ(0, source_open_range(&range, &in.src, static_cast<int64_t>(s.start.offset),
                                 static_cast<int64_t>(s.end.offset), nullptr));
  statement_reader r;
  // Starts with backslash escapes on, unlike the file at this point. Only the mark's state makes
  // 'y\' a closed string and // the delimiter; without it the quote would run on.
  ASSERT_EQ(0, reader_init(&r, &range, 1 << 20, kVersion, false, false));
  reader_start_at(&r, s.start);
  std::vector<std::string> got;
  std::vector<int64_t> lines;
  const uint8_t *t;
  uint64_t len;
  int64_t line;
  while (reader_next(&r, &t, &len, &line) == 1) {
    // The text is valid only until the next reader_next, so it is copied.
    got.emplace_back(reinterpret_cast<const char *>(t), len);
    lines.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"-- comment; here\nINSERT INTO b VALUES ('y\\'),\n(2)",
                                      "INSERT INTO b VALUES ('z;')"}),
            got);
  EXPECT_EQ((std::vector<int64_t>{6, 9}), lines);
  // The reader's offset counts from the start of the file, not of the range, so it can be compared
  // with the end mark.
  EXPECT_EQ(s.end.offset, r.offset);
  reader_free(&r);
  // The range was opened from in.src, so it is closed before release closes that source.
  source_close(&range);
  release(&in);
}

}  // namespace
