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

// A plain progress line this often, in milliseconds.
const int64_t PLAIN_EVERY_MS = 10000;

// The signal that asked for the cancel, 0 before one came.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int signo) {
  g_interrupted = signo;
}

int terminal_width() {
  winsize ws{};
  // A reported width of 10 or less, 0 included, falls back to 80, so update can subtract one
  // column without reaching zero.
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

// A cancel may also come back as a failure whose error is exactly "cancelled"; both forms count.
bool was_cancelled(const dump_job &j) {
  return j.state == MDUMP_CANCELLED || (j.state == MDUMP_FAILED && j.error == "cancelled");
}

// What a cancel left at the job's path: written atomically, the temporary file is gone and
// the path holds what it held before (or nothing); written in place, the part written.
std::string cancelled_text(const dump_job &j) {
  if (j.folder)
    return terminal_safe(j.out_path) + " holds the databases written before" +
           (j.atomic ? "; the one being written is as it was" : " and the incomplete one");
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

}  // namespace

int32_t watch_session(int32_t id, const char *what, progress_display *shown, bool *cancelled,
                      const std::function<std::vector<line_field>(const char *)> &line_of,
                      std::vector<line_field> *line) {
  for (;;) {
    if (g_interrupted && !*cancelled) {
      *cancelled = true;
      mdump_cancel(id);
      shown->clear();
      fprintf(stderr, "%s: interrupted, cancelling the %s\n", PROG, what);
    }
    int32_t state = mdump_status(id);
    *line = line_of(mdump_progress(id));
    if (state_is_final(state)) return state;
    if (!*cancelled) shown->update(*line);
    timespec pause{0, 200 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int run_dump(dump_job *job, progress_mode mode, int64_t est_rows) {
  dump_job &j = *job;
  watch_interrupts();
  progress_display shown(mode);
  bool cancelled = false;
  std::vector<line_field> line;
  dump_progress last;
  int32_t id = mdump_start(j.config.c_str());
  if (id < 0) {
    j.state = MDUMP_FAILED;
    j.error = mdump_last_error();
  }
  if (id >= 0) {
    int32_t state = watch_session(
        id, "dump", &shown, &cancelled,
        [&](const char *reply) {
          parse_progress(reply, &last);
          return progress_fields(last, est_rows);
        },
        &line);
    collect(&j, id, state);
  }
  shown.finish(line);
  explicit_bzero(j.config.data(), j.config.size());

  const char *what = j.accounts ? "accounts" : "dump";
  bool interrupted = j.state != MDUMP_DONE && cancelled && was_cancelled(j);
  // -q: nothing but errors, and the warnings that tell of a dump that is not what it seems.
  bool quiet = mode == progress_mode::none;
  if (j.state == MDUMP_DONE) {
    if (!quiet)
      fprintf(stderr, "%s: %s\n", PROG, done_text(j).c_str());
    else if (!j.unlocked.empty())
      fprintf(stderr, "%s: warning: %s\n", PROG, unlocked_text(j).c_str());
    return EXIT_OK;
  }
  if (interrupted) {
    fprintf(stderr, "%s: %s cancelled; %s\n", PROG, what, cancelled_text(j).c_str());
    return g_interrupted == SIGHUP ? EXIT_HUNG_UP : EXIT_CANCELLED;
  }
  fprintf(stderr, "%s: %s failed: %s\n", PROG, what, terminal_safe(j.error).c_str());
  return EXIT_FAILED;
}
