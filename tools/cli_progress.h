// The one-line progress display of a running dump.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/cli_line_fit.h"

struct dump_progress {
  int state = 0;
  std::string table;
  int tables_done = 0;
  int tables_total = 0;  // views among them
  int views_done = 0;
  int views_total = 0;
  int64_t rows = 0;
  int64_t bytes = 0;
  int64_t elapsed_ms = 0;
};

// Reads an mdump_progress reply; false when it is not one.
bool parse_progress(const char *reply, dump_progress *out);

// How soon a field of a progress line goes when the line is too wide: the lowest first.
enum field_rank { RATE = 1, ELAPSED, LEFT, BYTES, NAME, ROWS, COUNTS };

// The line to show, as fields: tables (and views) done of total, current table
// (terminal_safe), rows against the estimate with a percentage, the time left, bytes, rate
// and elapsed time. est_rows < 0: no estimate.
std::vector<line_field> progress_fields(const dump_progress &p, int64_t est_rows);

// The fields of the bytes written, their rate and the time elapsed, as in
// "1.5 MiB at 512.0 KiB/s  0:03 elapsed" (no rate before the first millisecond).
void add_volume_fields(std::vector<line_field> *fields, int64_t bytes, double secs);

// "1 table", "2 tables": count and noun, the noun in the plural unless count is 1.
std::string count_of(int64_t count, const char *noun);

// "1.5 MiB" and the like.
std::string human_bytes(double bytes);
// "1:05" or "1:02:03".
std::string clock_text(int64_t seconds);
