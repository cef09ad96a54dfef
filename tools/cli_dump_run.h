// Runs dumps through the library: one database into one file, or several, up to four at
// once (the library's sessions), with one progress line for the run and Ctrl-C (or SIGTERM)
// as a clean cancel of all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/cli_line_fit.h"

// EXIT_CANCELLED after Ctrl-C or SIGTERM, EXIT_HUNG_UP after SIGHUP (128 + its number).
enum exit_code {
  EXIT_OK = 0,
  EXIT_FAILED = 1,
  EXIT_USAGE = 2,
  EXIT_HUNG_UP = 129,
  EXIT_CANCELLED = 130
};

extern const char PROG[];

// How progress is shown on standard error.
enum class progress_mode {
  none,     // -q
  refresh,  // one line rewritten in place: on a terminal, or with --progress
  plain,    // a line every ten seconds and at the end, for logs
};

// The progress line of a run on standard error: rewritten in place (refresh), a line every
// ten seconds (plain), or nothing.
class progress_display {
 public:
  explicit progress_display(progress_mode mode);
  void update(const std::vector<line_field> &line);
  // The run is over: the refreshing line goes, a log gets the last state.
  void finish(const std::vector<line_field> &last_line);
  // Makes room for a message.
  void clear();

 private:
  void plain(const std::vector<line_field> &line);
  progress_mode mode_;
  int64_t next_plain_;
  bool shown_ = false;
};

// Ctrl-C and SIGTERM set a flag instead of ending the process; interrupted() reads it.
void watch_interrupts();
bool interrupted();
// The interrupt was a hang-up (SIGHUP), whose exit status is EXIT_HUNG_UP.
bool hung_up();

// Polls the library session id until it ends, five times a second: each progress reply is
// turned into *line by line_of and shown. The first interrupt cancels the session, once, with
// "interrupted, cancelling the WHAT", and sets *cancelled (already set: no second cancel).
// Returns the session's final state; its result is still to be read and the session freed.
int32_t watch_session(int32_t id, const char *what, progress_display *shown, bool *cancelled,
                      const std::function<std::vector<line_field>(const char *)> &line_of,
                      std::vector<line_field> *line);

struct dump_job {
  bool accounts = false;  // the accounts and grants, not a database
  std::string database;
  std::string out_path;
  std::string config;   // the whole configuration document; holds the password
  bool atomic = false;  // written into a temporary file, renamed over out_path once complete
  bool folder = false;  // out_path is a folder with a file for each database
  // Outcome, filled in by run_dump.
  int32_t state = -1;  // an mdump_state, or -1 when it never started
  std::string error;
  int64_t tables = 0, views = 0, rows = 0, bytes = 0, file_bytes = 0, elapsed_ms = 0;
  int64_t connections = 0;            // connections that read rows
  std::string connections_reason;     // why fewer than -j asked for ("": as many)
  std::vector<std::string> unlocked;  // non-transactional tables read outside the snapshot
};

// The accounts file's name in an output folder: a database's name makes an "@" only as the
// start of four hexadecimal digits, so no database's file can have it.
inline constexpr char ACCOUNTS_FILE[] = "@users.sql";

// Runs one dump (or the accounts) in a library session, shows its progress and reports it.
// est_rows: the row estimate for the percentage (-1 none). Returns the exit status: 130
// after an interrupt (129 after a hang-up), 1 when the dump failed, else 0. Wipes the job's
// configuration document.
int run_dump(dump_job *job, progress_mode mode, int64_t est_rows);
