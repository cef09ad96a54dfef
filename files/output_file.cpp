// Opening, writing and completing the dump's output file.
#include "files/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kOpenRetryMs = 50;
constexpr int kWritePollMs = 100;

bool cancelled(const output_file *f) {
  return f->cancel && std::atomic_ref<int32_t>(*const_cast<int32_t *>(f->cancel))
                          .load(std::memory_order_relaxed);
}

int32_t fail(output_file *f, int err) {
  f->err = err;
  return OUTPUT_FAILED;
}

// O_NONBLOCK makes a named pipe without a reader fail with ENXIO instead of blocking, and
// keeps every write to a pipe or device from blocking; regular files ignore it.
int32_t open_in_place(output_file *f, const char *path, bool fifo) {
  for (;;) {
    f->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
    if (f->fd >= 0) return OUTPUT_OK;
    if (errno == EINTR) continue;
    if (errno != ENXIO || !fifo) return fail(f, errno);
    if (cancelled(f)) return OUTPUT_CANCELLED;
    poll(nullptr, 0, kOpenRetryMs);
  }
}

// The temporary file ".<name>.XXXXXX" beside the resolved path; mkostemp creates it with mode
// 0600. A file it replaces passes on its mode and, where the system permits, its owner.
int32_t open_temp(output_file *f, const struct stat *replaced) {
  const char *slash = strrchr(f->path, '/');
  int n = snprintf(f->temp, sizeof f->temp, "%.*s/.%s.XXXXXX", static_cast<int>(slash - f->path),
                   f->path, slash + 1);
  if (n < 0 || static_cast<size_t>(n) >= sizeof f->temp) return fail(f, ENAMETOOLONG);
  f->fd = mkostemp(f->temp, O_CLOEXEC);
  if (f->fd < 0) {
    f->temp[0] = 0;
    return fail(f, errno);
  }
  if (replaced) {
    if (fchown(f->fd, replaced->st_uid, replaced->st_gid) != 0)
      (void)!fchown(f->fd, static_cast<uid_t>(-1), replaced->st_gid);
    fchmod(f->fd, replaced->st_mode & 07777);
  }
  f->atomic = 1;
  return OUTPUT_OK;
}

// Writes to a pipe or device: waits for room with poll, and keeps the broken-pipe signal of
// a reader that went away from the process. The signal is blocked for this thread while it
// writes; one raised by these writes is taken back before the mask is restored, so the host's
// own handling of SIGPIPE is never involved.
int32_t write_stream(output_file *f, const uint8_t *p, uint64_t len, uint64_t *done) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  int32_t rc = OUTPUT_OK;
  while (*done < len) {
    ssize_t n = write(f->fd, p + *done, len - *done);
    if (n > 0) {
      *done += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (cancelled(f)) {
        rc = OUTPUT_CANCELLED;
        break;
      }
      pollfd pfd{f->fd, POLLOUT, 0};
      poll(&pfd, 1, kWritePollMs);
      continue;
    }
    rc = fail(f, n < 0 ? errno : EIO);
    break;
  }
  if (rc == OUTPUT_FAILED && f->err == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return rc;
}

int32_t write_regular(output_file *f, const uint8_t *p, uint64_t len, uint64_t *done) {
  while (*done < len) {
    ssize_t n = write(f->fd, p + *done, len - *done);
    if (n > 0) {
      *done += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return fail(f, n < 0 ? errno : ENOSPC);
    }
  }
  return OUTPUT_OK;
}

void close_fd(output_file *f) {
  if (f->fd >= 0) close(f->fd);
  f->fd = -1;
}

int32_t sync_folder(output_file *f) {
  const char *slash = strrchr(f->path, '/');
  char folder[OUTPUT_PATH_SIZE];
  size_t n = slash == f->path ? 1 : static_cast<size_t>(slash - f->path);
  memcpy(folder, f->path, n);
  folder[n] = 0;
  int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(f, errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  return rc == 0 ? OUTPUT_OK : fail(f, err);
}

}  // namespace

int32_t output_open(output_file *f, const char *path, int atomic, const int32_t *cancel) {
  memset(f, 0, sizeof *f);
  f->fd = -1;
  f->cancel = cancel;
  struct stat st;
  bool exists = stat(path, &st) == 0;
  if (atomic && (!exists || S_ISREG(st.st_mode))) {
    // The rename replaces the file the path resolves to, never a symbolic link on the way.
    output_identity id;
    if (output_identify(path, &id) != 0) return fail(f, errno ? errno : ENAMETOOLONG);
    memcpy(f->path, id.resolved, sizeof f->path);
    int32_t rc = open_temp(f, exists ? &st : nullptr);
    if (rc != OUTPUT_OK) return rc;
  } else {
    snprintf(f->path, sizeof f->path, "%s", path);
    int32_t rc = open_in_place(f, path, exists && S_ISFIFO(st.st_mode));
    if (rc != OUTPUT_OK) return rc;
  }
  struct stat opened;
  if (fstat(f->fd, &opened) != 0) {
    int err = errno;
    output_discard(f);
    return fail(f, err);
  }
  f->stream = !S_ISREG(opened.st_mode);
  f->dev = opened.st_dev;
  f->ino = opened.st_ino;
  return OUTPUT_OK;
}

int32_t output_write(output_file *f, const void *data, uint64_t len, uint64_t *done) {
  *done = 0;
  const uint8_t *p = static_cast<const uint8_t *>(data);
  int32_t rc = f->stream ? write_stream(f, p, len, done) : write_regular(f, p, len, done);
  f->bytes += *done;
  return rc;
}

int32_t output_commit(output_file *f) {
  if (!f->atomic) {
    int rc = close(f->fd);
    f->fd = -1;
    return rc == 0 ? OUTPUT_OK : fail(f, errno);
  }
  int32_t rc = fsync(f->fd) == 0 ? OUTPUT_OK : fail(f, errno);
  if (rc == OUTPUT_OK && close(f->fd) != 0) rc = fail(f, errno);
  f->fd = -1;
  if (rc == OUTPUT_OK && rename(f->temp, f->path) != 0) rc = fail(f, errno);
  if (rc != OUTPUT_OK) {
    output_discard(f);
    return rc;
  }
  f->temp[0] = 0;
  f->atomic = 0;
  return sync_folder(f);
}

void output_discard(output_file *f) {
  close_fd(f);
  if (f->atomic && f->temp[0]) unlink(f->temp);
  f->temp[0] = 0;
  f->atomic = 0;
}
