/*
 * Restores one dump, or a folder of them one after another, through library sessions, and reports
 * how each went. run_restores first builds the whole list of jobs with their JSON configurations,
 * then starts and watches a session per job, and prints the results only after the last one. The
 * job list carries everything between these stages: collect writes a session's outcome into its
 * job, and the report loop reads it back. A failed job does not stop the ones after it, but a
 * cancel does.
 */
#include "tools/cli_restore.h"

#include <dirent.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/mysqldump.h"
#include "api/session_states.h"
#include "tools/cli_json.h"
#include "tools/cli_progress.h"
#include "tools/cli_terminal.h"

namespace {

// One file to load and what became of it. A state still at -1 in the report means the job was
// never started.
struct restore_job {
  std::string database;
  std::string file;
  std::string config;  // holds the password
  int32_t state = -1;
  std::string error;
  int64_t tables = 0, rows = 0, bytes = 0, elapsed_ms = 0, connections = 0, retries = 0,
          skipped = 0;
  std::vector<std::string> loaded;  // tables completely loaded, for a failed or cancelled one
};

struct restore_progress {
  int state = 0;
  std::string table;
  int64_t tables_done = 0, rows = 0, bytes = 0, file_bytes = -1, elapsed_ms = 0;
};

// Case counts here, and s may be equal to tail, so database_of_file checks the length once more.
bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void read_progress(const char *reply, restore_progress *p) {
  json_reply r;
  // A reply that does not parse leaves *p as it was, so the line goes on showing the last known
  // figures.
  if (!r.parse(reply)) return;
  p->state = static_cast<int>(r.num(r.member(0, "state")));
  p->table = r.str(r.member(0, "table"));
  p->tables_done = r.num(r.member(0, "tables_done"));
  p->rows = r.num(r.member(0, "rows_inserted"));
  p->bytes = r.num(r.member(0, "bytes_read"));
  // The fallback of -1 means the size is not known; restore_fields then leaves out the percentage
  // and the time left.
  p->file_bytes = r.num(r.member(0, "file_bytes"), -1);
  p->elapsed_ms = r.num(r.member(0, "elapsed_ms"));
}

// As the dump's line: tables done, the table being loaded, rows, the part of the file read
// with the time left, and the volume, its rate and the time elapsed.
std::vector<line_field> restore_fields(const restore_progress &p, const std::string &prefix) {
  std::vector<line_field> fields;
  fields.push_back({prefix + "[" + count_of(p.tables_done, "table") + " loaded]", COUNTS});
  if (p.state == 1) {
    fields.push_back({"connecting", NAME, true});
    return fields;
  }
  fields.push_back({p.table.empty() ? "-" : terminal_safe(p.table), NAME, true, true});
  fields.push_back({count_of(p.rows, "row"), ROWS});
  double secs = static_cast<double>(p.elapsed_ms) / 1000.0;
  if (p.file_bytes > 0) {
    int pct = static_cast<int>(p.bytes * 100 / p.file_bytes);
    // Reading the last byte is not the end of the restore, so 100% waits for MDUMP_DONE.
    if (pct > 99 && p.state != MDUMP_DONE) pct = 99;
    char text[64];
    snprintf(text, sizeof text, "%d%% of the file", pct);
    fields.push_back({text, ROWS});
    if (p.bytes > 0 && p.file_bytes > p.bytes) {
      // Based on the average speed so far: 30 MiB of 120 MiB read in 10 s leaves 10 * 90 / 30 = 30
      // s.
      double left =
          secs * static_cast<double>(p.file_bytes - p.bytes) / static_cast<double>(p.bytes);
      fields.push_back({"~" + clock_text(static_cast<int64_t>(left + 0.5)) + " left", LEFT});
    }
  }
  add_volume_fields(&fields, p.bytes, secs);
  return fields;
}

// Moves a session's outcome into its job and ends the session. The result is copied into a string
// before mdump_free, and id must not be used after this.
void collect(restore_job *job, int32_t id, int32_t state) {
  json_reply r;
  std::string result = mdump_result(id);
  r.parse(result.c_str());
  mdump_free(id);
  job->state = state;
  job->tables = r.num(r.member(0, "tables"));
  job->rows = r.num(r.member(0, "rows"));
  job->bytes = r.num(r.member(0, "bytes"));
  job->elapsed_ms = r.num(r.member(0, "elapsed_ms"));
  job->connections = r.num(r.member(0, "connections"));
  job->retries = r.num(r.member(0, "retries"));
  job->skipped = r.num(r.member(0, "skipped_tables"));
  for (int t : r.elements(r.member(0, "loaded_tables"))) job->loaded.push_back(r.str(t));
  // If the result has no "error" text, the raw result becomes the message, so a failure still has
  // something to show.
  if (state != MDUMP_DONE) job->error = r.str(r.member(0, "error"), result);
}

// Gives, for example, "restored shop.sql into shop: 2 tables, 10 rows, 1.5 KiB in 0.3 s".
// Connections, skipped tables and retries are added only when there is something to tell.
std::string done_text(const restore_job &j) {
  std::string line = "restored " + terminal_safe(j.file) +
                     (j.database.empty() ? "" : " into " + terminal_safe(j.database)) + ": " +
                     count_of(j.tables, "table") + ", " + count_of(j.rows, "row") + ", " +
                     human_bytes(static_cast<double>(j.bytes));
  char text[64];
  snprintf(text, sizeof text, " in %.1f s", static_cast<double>(j.elapsed_ms) / 1000.0);
  line += text;
  if (j.connections > 1) line += " over " + std::to_string(j.connections) + " connections";
  if (j.skipped) line += "; " + count_of(j.skipped, "table") + " loaded before, left as it was";
  if (j.retries) line += "; " + count_of(j.retries, "retry") + " after deadlocks or lock waits";
  return line;
}

// What is in after a failure or a cancel, and how to go on.
std::string left_text(const restore_job &j, bool resume) {
  std::string line =
      count_of(static_cast<int64_t>(j.loaded.size()), "table") + " loaded completely";
  if (resume) line += "; run again with --resume to load the rest";
  return line;
}

std::string json_of(const std::string &s) {
  return json_quote(s);
}

}  // namespace

// Gets the database name from a file name by cutting the extension and decoding '@' escapes. An
// empty result means the name is not a dump's, as with "notes.txt" or a bare ".sql", and
// run_restores passes over such files.
std::string database_of_file(const std::string &name) {
  std::string base;
  for (const char *ext : {".sql", ".sql.gz", ".sql.zst"})
    if (ends_with(name, ext) && name.size() > strlen(ext))
      base = name.substr(0, name.size() - strlen(ext));
  std::string out;
  for (size_t i = 0; i < base.size(); i++) {
    if (base[i] == '@' && i + 4 < base.size() + 0 && i + 5 <= base.size()) {
      char hex[5] = {base[i + 1], base[i + 2], base[i + 3], base[i + 4], 0};
      char *end = nullptr;
      long v = strtol(hex, &end, 16);
      if (end == hex + 4 && v > 0 && v < 256) {
        out += static_cast<char>(v);
        // Skips the four digits; the loop's own step passes the '@'.
        i += 4;
        continue;
      }
    }
    out += base[i];
  }
  return out;
}

std::string journal_of(const std::string &file) {
  size_t slash = file.rfind('/');
  // The slash is kept so that a file directly under the root gives "/" and not an empty folder
  // name.
  std::string folder = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  if (access(folder.c_str(), W_OK) == 0) return file + ".journal";
  // The dump's folder cannot be written to, so the journal goes to TMPDIR, or to /tmp when that is
  // unset or empty: "/ro/shop.sql" gives "/tmp/shop.sql.journal".
  const char *tmp = getenv("TMPDIR");
  std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + base + ".journal";
}

// connection must be a JSON object with at least one member and without its closing brace: members
// are appended after a comma and the brace is added last.
int run_restores(const options &o, const std::string &connection, progress_mode mode) {
  std::vector<restore_job> jobs;
  bool folder = o.restore_folder;
  if (folder) {
    DIR *d = opendir(o.restore_from.c_str());
    if (!d) {
      fprintf(stderr, "%s: cannot open %s: %s\n", PROG, terminal_safe(o.restore_from).c_str(),
              strerror(errno));
      return EXIT_FAILED;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      // The accounts of --users are not a database (a database named users has users.sql).
      if (name == ACCOUNTS_FILE || database_of_file(name).empty()) continue;
      names.push_back(name);
    }
    closedir(d);
    // readdir promises no order; sorting makes the order of loading and the "2/5" in the progress
    // line the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
      restore_job j;
      j.file = o.restore_from + "/" + n;
      j.database = database_of_file(n);
      jobs.push_back(j);
    }
    if (jobs.empty()) {
      fprintf(stderr, "%s: no NAME.sql files in %s\n", PROG, terminal_safe(o.restore_from).c_str());
      return EXIT_FAILED;
    }
  } else {
    restore_job j;
    j.file = o.restore_from;
    j.database = o.database;
    jobs.push_back(j);
  }
  for (restore_job &j : jobs) {
    std::string c = connection + ",\"database\":" + json_of(j.database) +
                    ",\"restore_from\":" + json_of(j.file == "-" ? "-" : j.file);
    // Options left at their defaults are not written, which leaves the choice to the library.
    if (o.threads > 0) c += ",\"threads\":" + std::to_string(o.threads);
    if (o.skip_binlog) c += ",\"skip_binlog\":true";
    if (o.no_defer_indexes) c += ",\"defer_indexes\":false";
    if (o.resume) c += ",\"journal\":" + json_of(journal_of(j.file));
    j.config = c + "}";
    // Renamed for the messages only, and after the configuration is made, which needs the "-".
    if (j.file == "-") j.file = "standard input";
  }

  watch_interrupts();
  progress_display shown(mode);
  bool cancelled = false;
  // Lives outside the loop because shown.finish takes the last job's fields after it.
  std::vector<line_field> line;
  for (size_t n = 0; n < jobs.size() && !cancelled; n++) {
    restore_job &j = jobs[n];
    int32_t id = mdump_start(j.config.c_str());
    // The configuration holds the password and is not read again, so its bytes are zeroed whether
    // or not the session started.
    explicit_bzero(j.config.data(), j.config.size());
    if (id < 0) {
      j.state = MDUMP_FAILED;
      j.error = mdump_last_error();
      // There is no session to watch or free, so the next job gets its turn.
      continue;
    }
    std::string prefix = folder ? terminal_safe(j.database) + " " + std::to_string(n + 1) + "/" +
                                      std::to_string(jobs.size()) + " "
                                : "";
    restore_progress p;
    int32_t state = watch_session(
        id, "restore", &shown, &cancelled,
        [&](const char *reply) {
          read_progress(reply, &p);
          return restore_fields(p, prefix);
        },
        &line);
    collect(&j, id, state);
  }
  shown.finish(line);
  // Also reaches the jobs that a cancel kept from starting, whose configurations the loop above
  // never got to.
  for (restore_job &j : jobs) explicit_bzero(j.config.data(), j.config.size());

  bool quiet = mode == progress_mode::none;
  int failed = 0;
  for (const restore_job &j : jobs) {
    if (j.state == MDUMP_DONE) {
      // Quiet drops only the success lines; failures and cancels are still printed.
      if (!quiet) fprintf(stderr, "%s: %s\n", PROG, done_text(j).c_str());
    } else if (j.state < 0) {
      // Only a folder run can have jobs left over by a cancel, as a single restore always enters
      // the loop.
      if (folder) fprintf(stderr, "%s: %s: not started\n", PROG, terminal_safe(j.file).c_str());
    } else if (cancelled && (j.state == MDUMP_CANCELLED || j.error == "cancelled")) {
      fprintf(stderr, "%s: restore of %s cancelled; %s\n", PROG, terminal_safe(j.file).c_str(),
              left_text(j, o.resume).c_str());
    } else {
      failed++;
      fprintf(stderr, "%s: restore of %s failed: %s; %s\n", PROG, terminal_safe(j.file).c_str(),
              terminal_safe(j.error).c_str(), left_text(j, o.resume).c_str());
    }
  }
  // A cancel decides the exit code even if some jobs had already failed.
  if (cancelled) return hung_up() ? EXIT_HUNG_UP : EXIT_CANCELLED;
  return failed ? EXIT_FAILED : EXIT_OK;
}
