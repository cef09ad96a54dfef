/*
 * Turns a JSON progress reply into numbers and those numbers into the ranked fields of a status
 * line. parse_progress fills a dump_progress, and progress_fields lays it out with the small
 * formatters for sizes, times and counts. These keep no state between calls, so a line depends
 * only on the reply and the row estimate passed in.
 */
#include "tools/cli_progress.h"

#include <cstdio>

#include "tools/cli_json.h"
#include "tools/cli_terminal.h"

bool parse_progress(const char *reply, dump_progress *out) {
  json_reply r;
  // Only "state" decides whether the reply counts as progress; on false *out is left untouched.
  if (!r.parse(reply) || r.member(0, "state") < 0) return false;
  out->state = static_cast<int>(r.num(r.member(0, "state")));
  out->table = r.str(r.member(0, "table"));
  out->tables_done = static_cast<int>(r.num(r.member(0, "tables_done")));
  out->tables_total = static_cast<int>(r.num(r.member(0, "tables_total")));
  out->views_done = static_cast<int>(r.num(r.member(0, "views_done")));
  out->views_total = static_cast<int>(r.num(r.member(0, "views_total")));
  out->rows = r.num(r.member(0, "rows_written"));
  out->bytes = r.num(r.member(0, "bytes_written"));
  out->elapsed_ms = r.num(r.member(0, "elapsed_ms"));
  return true;
}

std::string human_bytes(double bytes) {
  const char *units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // Stops at TiB, the last unit, so larger values just grow: 2048 TiB shows as "2048.0 TiB". 1536
  // bytes become "1.5 KiB".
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
  // 3725 seconds give "1:02:05", 65 give "1:05".
  if (seconds >= 3600)
    snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
             static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  else
    snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
             static_cast<long long>(seconds % 60));
  return text;
}

std::string count_of(int64_t count, const char *noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

void add_volume_fields(std::vector<line_field> *fields, int64_t bytes, double secs) {
  fields->push_back({human_bytes(static_cast<double>(bytes)), BYTES});
  // No rate at zero seconds, which also avoids dividing by zero.
  if (secs > 0)
    fields->push_back({"at " + human_bytes(static_cast<double>(bytes) / secs) + "/s", RATE, true});
  fields->push_back({clock_text(static_cast<int64_t>(secs)) + " elapsed", ELAPSED});
}

std::vector<line_field> progress_fields(const dump_progress &p, int64_t est_rows) {
  std::vector<line_field> fields;
  // Both table counters include views, so views are taken out of each. With 6 of 10 done, 3 of the
  // 10 being views and 1 of those done, the text is "[5/7 tables, 1/3 views]".
  int tables = p.tables_total - p.views_total;
  std::string counts =
      "[" + std::to_string(p.tables_done - p.views_done) + "/" + count_of(tables, "table");
  if (p.views_total > 0)
    counts += ", " + std::to_string(p.views_done) + "/" + count_of(p.views_total, "view");
  fields.push_back({counts + "]", COUNTS});
  if (p.state == 1) {
    fields.push_back({"connecting", NAME, true});
    return fields;
  }
  fields.push_back({p.table.empty() ? "-" : terminal_safe(p.table), NAME, true, true});
  double secs = p.elapsed_ms / 1000.0;
  char text[128];
  if (est_rows > 0 && p.state == 3) {
    // Done: the estimate has served its turn, and every row is written.
    fields.push_back({count_of(p.rows, "row") + " (100%)", ROWS});
  } else if (est_rows > 0) {
    // The server's row counts are estimates: the dump may write more rows than announced.
    int64_t shown = p.rows > est_rows ? p.rows : est_rows;
    // With 1500 rows against an estimate of 1000, shown is 1500 and pct comes to 100, which the
    // next line holds at 99.
    int pct = static_cast<int>(p.rows * 100 / shown);
    if (pct > 99 && p.state != 3) pct = 99;  // 100 only once the dump is done
    snprintf(text, sizeof text, "%lld/~%lld rows (%d%%)", static_cast<long long>(p.rows),
             static_cast<long long>(shown), pct);
    fields.push_back({text, ROWS});
    if (p.rows > 0 && shown > p.rows) {
      // Assumes the rest goes at the average speed so far: 250 of 1000 rows in 10 s leaves 10 *
      // 750 / 250 = 30 s.
      double left = secs * static_cast<double>(shown - p.rows) / static_cast<double>(p.rows);
      fields.push_back({"~" + clock_text(static_cast<int64_t>(left + 0.5)) + " left", LEFT});
    }
  } else {
    fields.push_back({count_of(p.rows, "row"), ROWS});
  }
  add_volume_fields(&fields, p.bytes, secs);
  return fields;
}
