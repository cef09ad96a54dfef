/*
 * Turns a JSON progress reply into a struct and formats that struct as one line of text.
 * progress_line builds the line from left to right and leaves its tail to volume_text, which
 * relies on human_bytes and clock_text.
 */
#include "tools/cli_progress.h"

#include <cstdio>

#include "tools/cli_json.h"
#include "tools/cli_terminal.h"

bool parse_progress(const char *reply, dump_progress *out) {
  json_reply r;
  // Only "state" decides whether the reply counts as progress.
  if (!r.parse(reply) || r.member(0, "state") < 0) return false;
  out->state = static_cast<int>(r.num(r.member(0, "state")));
  out->table = r.str(r.member(0, "table"));
  out->tables_done = static_cast<int>(r.num(r.member(0, "tables_done")));
  out->tables_total = static_cast<int>(r.num(r.member(0, "tables_total")));
  out->rows = r.num(r.member(0, "rows_written"));
  out->bytes = r.num(r.member(0, "bytes_written"));
  out->elapsed_ms = r.num(r.member(0, "elapsed_ms"));
  return true;
}

std::string human_bytes(double bytes) {
  const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at the last unit, so larger amounts just grow in TiB; 1536 gives "1.5 KiB".
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    u++;
  }
  char text[32];
  snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

std::string clock_text(int64_t seconds) {
  char text[32];
  if (seconds >= 3600)
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
             static_cast<long long>(seconds % 60));
  return text;
}

std::string volume_text(int64_t bytes, double secs) {
  std::string text = human_bytes(static_cast<double>(bytes));
  // Without elapsed time there is no rate, which also avoids dividing by zero.
  if (secs > 0) text += " at " + human_bytes(static_cast<double>(bytes) / secs) + "/s";
  return text + "  " + clock_text(static_cast<int64_t>(secs)) + " elapsed";
}

std::string progress_line(const dump_progress &p, int64_t est_rows) {
  char text[512];
  std::string line;
  snprintf(text, sizeof text, "[%d/%d tables] ", p.tables_done, p.tables_total);
  line += text;
  // State 1 ends the line here, before any table or row figures.
  if (p.state == 1) return line + "connecting";
  line += p.table.empty() ? "-" : terminal_safe(p.table);
  snprintf(text, sizeof text, "  %lld", static_cast<long long>(p.rows));
  line += text;
  double secs = p.elapsed_ms / 1000.0;
  if (est_rows > 0) {
    // The server's row counts are estimates: the dump may write more rows than announced.
    int64_t shown = p.rows > est_rows ? p.rows : est_rows;
    // 250 rows of an estimated 1000 give 25. When rows pass the estimate, shown equals rows and
    // the result is 100, which the next line holds at 99 until state 3.
    int pct = static_cast<int>(p.rows * 100 / shown);
    if (pct > 99 && p.state != 3) pct = 99;  // 100 only once the dump is done
    snprintf(text, sizeof text, "/~%lld rows (%d%%", static_cast<long long>(shown), pct);
    line += text;
    if (p.rows > 0 && shown > p.rows) {
      // Assumes the remaining rows go at the average pace so far: 250 of 1000 rows in 10 seconds
      // leave 10 * 750 / 250 = 30, shown as "~0:30 left". The condition above keeps the divisor
      // above zero.
      double left = secs * static_cast<double>(shown - p.rows) / static_cast<double>(p.rows);
      line += ", ~" + clock_text(static_cast<int64_t>(left + 0.5)) + " left";
    }
    line += ")";
  } else {
    line += " rows";
  }
  return line + "  " + volume_text(p.bytes, secs);
}
