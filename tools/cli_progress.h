// The one-line progress display of a running dump.
#pragma once

#include <cstdint>
#include <string>

struct dump_progress {
  int state = 0;
  std::string table;
  int tables_done = 0;
  int tables_total = 0;
  int64_t rows = 0;
  int64_t bytes = 0;
  int64_t elapsed_ms = 0;
};

// Reads an mdump_progress reply; false when it is not one.
bool parse_progress(const char *reply, dump_progress *out);

// The line to show: tables done of total, current table (terminal_safe), rows against the estimate
// with a percentage and the time left, bytes, rate and elapsed time. est_rows < 0: no estimate.
std::string progress_line(const dump_progress &p, int64_t est_rows);

// "1.5 MiB" and the like.
std::string human_bytes(double bytes);
// The end of a progress line: bytes written, their rate and the time elapsed, as in
// "1.5 MiB at 512.0 KiB/s  0:03 elapsed" (no rate before the first millisecond).
std::string volume_text(int64_t bytes, double secs);
// "1:05" or "1:02:03".
std::string clock_text(int64_t seconds);
