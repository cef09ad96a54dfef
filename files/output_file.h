// The file descriptor under a dump's output: opening any writable path (regular files, named
// pipes, devices such as /dev/stdout) without hanging, writing without a broken-pipe signal,
// and the temporary file that an atomic dump renames over its path once complete.
#pragma once

#include <cstdint>

#include "files/output_path.h"

// Results of the calls below.
enum output_rc : int32_t {
  OUTPUT_OK = 0,
  OUTPUT_FAILED = -1,     // the system refused; err holds the errno
  OUTPUT_CANCELLED = -2,  // the cancel flag was set while the call waited
};

struct output_file {
  int fd;                            // -1 when closed
  int stream;                        // 1 for a pipe, socket or device: no seeking, may block
  int atomic;                        // 1 while writing temp, renamed over path by output_commit
  int err;                           // errno of the last failure
  const int32_t *cancel;             // the session's cancel flag; read while a call waits
  uint64_t bytes;                    // bytes the file accepted
  uint64_t dev, ino;                 // the file written (the temporary file when atomic)
  char path[OUTPUT_PATH_SIZE];       // the path written in the end (resolved when atomic)
  char temp[OUTPUT_PATH_SIZE + 16];  // the temporary file while atomic, else empty
};

// Opens path for writing, close-on-exec. A new file gets mode 0600; an existing one is
// truncated and keeps its mode and owner. A named pipe without a reader is waited for until a
// reader comes or cancel is set (checked every 50 ms). With atomic set and a path that is a
// regular file or does not exist yet, the bytes go into a temporary file in the same folder
// (given the mode and, where permitted, the owner of the file it replaces); other paths are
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
