// The file descriptor under a dump's output: opening any writable path (regular files, named
// pipes, devices such as /dev/stdout) without hanging, writing without a broken-pipe signal,
// and the temporary file that an atomic dump renames over its path once complete.
#pragma once

#include <limits.h>

#include <cstdint>

#include "files/output_path.h"
#include "files/path_walk.h"

// Results of the calls below.
enum output_rc : int32_t {
  OUTPUT_OK = 0,
  OUTPUT_FAILED = -1,     // the system refused; err holds the errno
  OUTPUT_CANCELLED = -2,  // the cancel flag was set while the call waited
};

struct output_file {
  int fd;                       // -1 when closed
  int stream;                   // 1 for a pipe, socket or device: no seeking, may block
  int atomic;                   // 1 while writing temp, renamed over name by output_commit
  int err;                      // errno of the last failure
  int32_t refusal;              // path_refusal of a failed open (err is then EACCES or EPERM)
  const int32_t *cancel;        // the session's cancel flag; read while a call waits
  uint64_t bytes;               // bytes the file accepted
  uint64_t dev, ino;            // the file written (the temporary file when atomic)
  int dirfd;                    // while atomic: the folder of name and temp, else -1
  char name[NAME_MAX + 1];      // while atomic: the name renamed over in the end
  char temp[NAME_MAX + 1];      // while atomic: the temporary file's name, else empty
  char path[OUTPUT_PATH_SIZE];  // the path as given
};

// Opens path for writing, close-on-exec, through path_walk: a symbolic link of another user
// in a shared folder is refused (refusal PATH_REFUSAL_LINK), and so is an existing regular
// file of another user (PATH_REFUSAL_OWNER, err EPERM): it is neither written into nor
// replaced. A new file gets mode 0600; an existing one is truncated and keeps its mode. A
// named pipe without a reader is waited for until a reader comes or cancel is set (checked
// every 50 ms). With atomic set and a path that is a regular file or does not exist yet, the
// bytes go into a temporary file ".NAME.XXXXXX" in the same folder (NAME cut to fit the
// file-name limit), which gets the mode and group of the file it replaces; other paths are
// written in place. On failure nothing is left open and no file was created.
int32_t output_open(output_file *f, const char *path, int atomic, const int32_t *cancel);

// Writes all len bytes; *done counts those the file accepted, also on failure. A pipe or
// device that accepts nothing is waited for until cancel is set (checked every 100 ms); a
// reader that has gone away fails with EPIPE and raises no signal.
int32_t output_write(output_file *f, const void *data, uint64_t len, uint64_t *done);

// Completes the file: when atomic, fsync of the file, rename over path, fsync of the folder;
// then closes. On failure an atomic file's temporary file is removed.
int32_t output_commit(output_file *f);

// Closes an incomplete file: a temporary file is removed (whatever was at path stays as it
// was), a file written in place keeps what it accepted.
void output_discard(output_file *f);
