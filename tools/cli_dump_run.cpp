#include "tools/cli_dump_run.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/mysqldump.h"
#include "api/session_states.h"
#include "client/clock.h"
#include "tools/cli_json.h"
#include "tools/cli_options.h"
#include "tools/cli_progress.h"
#include "tools/cli_terminal.h"

const char PROG[] = "halvorne-mysqldump-cli";

namespace {

// The library's sessions: this many dumps run at once.
const size_t MAX_RUNNING = 4;
// A plain progress line this often, in milliseconds.
const int64_t PLAIN_EVERY_MS = 10000;

// The signal that asked for the cancel, 0 before one came.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int signo) {
  g_interrupted = signo;
}

int terminal_width() {
  winsize ws{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
  return 80;
}

}  // namespace

progress_display::progress_display(progress_mode mode)
    : mode_(mode), next_plain_(now_ms() + PLAIN_EVERY_MS) {}

void progress_display::update(const std::vector<line_field> &line) {
  if (mode_ == progress_mode::refresh) {
    // Rewritten in place and fitted to the terminal, so it never wraps.
    std::string shown = fit_fields(line, static_cast<size_t>(terminal_width()) - 1);
    fprintf(stderr, "\r%s\033[K", shown.c_str());
    fflush(stderr);
    shown_ = true;
  } else if (mode_ == progress_mode::plain && now_ms() >= next_plain_) {
    plain(line);
    next_plain_ = now_ms() + PLAIN_EVERY_MS;  // no burst after a stall
  }
}

void progress_display::finish(const std::vector<line_field> &last_line) {
  if (mode_ == progress_mode::plain && !last_line.empty()) plain(last_line);
  clear();
}

void progress_display::clear() {
  if (!shown_) return;
  fprintf(stderr, "\r\033[K");
  fflush(stderr);
  shown_ = false;
}

void progress_display::plain(const std::vector<line_field> &line) {
  fprintf(stderr, "%s: progress: %s\n", PROG, fit_fields(line, SIZE_MAX).c_str());
  fflush(stderr);
}

void watch_interrupts() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A hang-up (the terminal or the remote login gone) cancels as the others do, so the
  // temporary file of an atomic dump goes too.
  sigaction(SIGHUP, &sa, nullptr);
}

bool interrupted() {
  return g_interrupted != 0;
}

bool hung_up() {
  return g_interrupted == SIGHUP;
}

namespace {

struct running {
  size_t job;
  int32_t id;
  dump_progress last;
};

// Takes a finished session's result into its job and frees the session.
void collect(dump_job *job, int32_t id, int32_t state) {
  json_reply r;
  std::string result = mdump_result(id);
  r.parse(result.c_str());
  // The file is complete and closed only once the worker has been joined.
  mdump_free(id);
  job->state = state;
  if (state == MDUMP_DONE) {
    job->tables = r.num(r.member(0, "tables"));
    job->views = r.num(r.member(0, "views"));
    job->rows = r.num(r.member(0, "rows"));
    job->bytes = r.num(r.member(0, "bytes"));
    job->file_bytes = r.num(r.member(0, "file_bytes"));
    job->elapsed_ms = r.num(r.member(0, "elapsed_ms"));
    job->connections = r.num(r.member(0, "connections"));
    int reason = r.member(0, "connections_reason");
    if (reason >= 0) job->connections_reason = r.str(reason);
    for (int t : r.elements(r.member(0, "unlocked_tables"))) job->unlocked.push_back(r.str(t));
  } else {
    job->error = in_option_words(r.str(r.member(0, "error"), result));
  }
}

bool was_cancelled(const dump_job &j) {
  return j.state == MDUMP_CANCELLED || (j.state == MDUMP_FAILED && j.error == "cancelled");
}

// What a cancel left at the job's path: written atomically, the temporary file is gone and
// the path holds what it held before (or nothing); written in place, the part written.
std::string cancelled_text(const dump_job &j) {
  return terminal_safe(j.out_path) + (j.atomic ? " is as it was" : " is incomplete");
}

// The snapshot does not cover these tables; --lock-nontransactional reads them under a lock.
std::string unlocked_text(const dump_job &j) {
  std::string line = "read outside the snapshot (no transactions):";
  for (size_t i = 0; i < j.unlocked.size(); i++)
    line += (i ? ", " : " ") + terminal_safe(j.unlocked[i]);
  return line;
}

std::string done_text(const dump_job &j) {
  char text[256];
  if (j.accounts) {
    return "wrote " + terminal_safe(j.out_path) + ": " +
           (j.tables == 1 ? std::string("1 account or role")
                          : std::to_string(j.tables) + " accounts and roles");
  }
  std::string line =
      "wrote " + terminal_safe(j.out_path) + ": " + count_of(j.tables - j.views, "table") + ", ";
  if (j.views) line += count_of(j.views, "view") + ", ";
  line += count_of(j.rows, "row") + ", " + human_bytes(static_cast<double>(j.bytes));
  if (j.file_bytes != j.bytes)
    line += " (" + human_bytes(static_cast<double>(j.file_bytes)) + " compressed)";
  snprintf(text, sizeof text, " in %.1f s", static_cast<double>(j.elapsed_ms) / 1000.0);
  line += text;
  if (j.connections > 1) line += " over " + std::to_string(j.connections) + " connections";
  // -j asked for more: say why it ran on fewer.
  if (!j.connections_reason.empty()) {
    if (j.connections == 1) line += " on one connection";
    line += " (" + terminal_safe(j.connections_reason) + ")";
  }
  if (!j.unlocked.empty()) line += "; " + unlocked_text(j);
  return line;
}

// The line of a run of several dumps: databases finished of all, what runs now, rows and
// bytes written so far over all of them.
std::vector<line_field> run_line(const std::vector<dump_job> &jobs,
                                 const std::vector<running> &live, int64_t started_ms) {
  size_t finished = 0;
  int64_t rows = 0, bytes = 0;
  for (const dump_job &j : jobs) {
    if (j.state >= 0) finished++;
    rows += j.rows;
    bytes += j.bytes;
  }
  std::string now;
  for (const running &r : live) {
    rows += r.last.rows;
    bytes += r.last.bytes;
    if (!now.empty()) now += ", ";
    now += terminal_safe(jobs[r.job].database);
    if (!r.last.table.empty()) now.append(".").append(terminal_safe(r.last.table));
  }
  double secs = static_cast<double>(now_ms() - started_ms) / 1000.0;
  std::vector<line_field> line;
  line.push_back({"[" + std::to_string(finished) + "/" +
                      count_of(static_cast<int64_t>(jobs.size()), "database") + "]",
                  COUNTS});
  line.push_back({now.empty() ? std::string("-") : now, NAME, true, true});
  line.push_back({count_of(rows, "row"), ROWS});
  add_volume_fields(&line, bytes, secs);
  return line;
}

}  // namespace

int run_dumps(std::vector<dump_job> *jobs_in, bool single, progress_mode mode, int64_t est_rows) {
  std::vector<dump_job> &jobs = *jobs_in;
  watch_interrupts();
  progress_display shown(mode);
  std::vector<running> live;
  size_t next = 0;
  bool cancelled = false;
  int64_t started = now_ms();
  std::vector<line_field> line;
  dump_progress last;
  for (;;) {
    if (g_interrupted && !cancelled) {
      cancelled = true;
      for (const running &r : live) mdump_cancel(r.id);
      shown.clear();
      fprintf(stderr, "%s: interrupted, cancelling the %s\n", PROG, single ? "dump" : "dumps");
    }
    while (!cancelled && next < jobs.size() && live.size() < MAX_RUNNING) {
      int32_t id = mdump_start(jobs[next].config.c_str());
      if (id == -2 && !live.empty()) break;  // a session frees up when a dump ends
      if (id < 0) {
        jobs[next].state = MDUMP_FAILED;
        jobs[next].error = mdump_last_error();
      } else {
        live.push_back({next, id, {}});
      }
      next++;
    }
    for (size_t i = 0; i < live.size();) {
      int32_t state = mdump_status(live[i].id);
      parse_progress(mdump_progress(live[i].id), &live[i].last);
      if (single) last = live[i].last;
      if (state_is_final(state)) {
        collect(&jobs[live[i].job], live[i].id, state);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      i++;
    }
    line = single ? progress_fields(last, est_rows) : run_line(jobs, live, started);
    if (live.empty() && (cancelled || next == jobs.size())) break;
    if (!cancelled) shown.update(line);
    timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  shown.finish(line);
  for (dump_job &j : jobs) explicit_bzero(j.config.data(), j.config.size());

  int failed = 0, interrupted = 0;
  for (const dump_job &j : jobs) {
    if (j.state == MDUMP_DONE) continue;
    bool stopped = cancelled && (j.state < 0 || was_cancelled(j));
    (stopped ? interrupted : failed)++;
  }
  // -q: nothing but errors, and the warnings that tell of a dump that is not what it seems.
  bool quiet = mode == progress_mode::none;
  if (quiet) {
    for (const dump_job &j : jobs)
      if (j.state == MDUMP_DONE && !j.unlocked.empty())
        fprintf(stderr, "%s: warning: %s%s\n", PROG,
                single ? "" : (terminal_safe(j.database) + ": ").c_str(), unlocked_text(j).c_str());
  }
  if (single) {
    const dump_job &j = jobs[0];
    if (j.state == MDUMP_DONE) {
      if (!quiet) fprintf(stderr, "%s: %s\n", PROG, done_text(j).c_str());
    } else if (interrupted) {
      fprintf(stderr, "%s: %s cancelled; %s\n", PROG, j.accounts ? "accounts" : "dump",
              cancelled_text(j).c_str());
    } else {
      fprintf(stderr, "%s: %s failed: %s\n", PROG, j.accounts ? "accounts" : "dump",
              terminal_safe(j.error).c_str());
    }
  } else {
    for (const dump_job &j : jobs) {
      if (quiet && j.state == MDUMP_DONE) continue;
      std::string what = j.state == MDUMP_DONE           ? done_text(j)
                         : j.state < 0                   ? "not started"
                         : was_cancelled(j) && cancelled ? "cancelled; " + cancelled_text(j)
                                                         : "failed: " + terminal_safe(j.error);
      fprintf(stderr, "%s: %s: %s\n", PROG, terminal_safe(j.database).c_str(), what.c_str());
    }
    if (quiet && !failed && !interrupted) return EXIT_OK;
    fprintf(stderr, "%s: %zu of %s dumped", PROG,
            jobs.size() - static_cast<size_t>(failed + interrupted),
            count_of(static_cast<int64_t>(jobs.size()), "database").c_str());
    if (failed) fprintf(stderr, ", %d failed", failed);
    if (interrupted) fprintf(stderr, ", %d cancelled or not started", interrupted);
    fprintf(stderr, "\n");
  }
  if (interrupted) return g_interrupted == SIGHUP ? EXIT_HUNG_UP : EXIT_CANCELLED;
  return failed ? EXIT_FAILED : EXIT_OK;
}
