// Opening, writing and completing the dump's output file.
#include "files/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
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
// keeps every write to a pipe or device from blocking; regular files ignore it. O_NOFOLLOW: a
// name swapped for a link since the walk is not followed (a /proc link is the kernel's).
int32_t open_in_place(output_file *f, const path_place &at, bool fifo) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (at.magic ? 0 : O_NOFOLLOW);
  for (;;) {
    f->fd = openat(at.dirfd, at.name, flags, 0600);
    if (f->fd >= 0) return OUTPUT_OK;
    if (errno == EINTR) continue;
    if (errno != ENXIO || !fifo) return fail(f, errno);
    if (cancelled(f)) return OUTPUT_CANCELLED;
    poll(nullptr, 0, kOpenRetryMs);
  }
}

// ".<name>.XXXXXX": the name cut (on a character boundary) so that the whole fits NAME_MAX.
void temp_name(const char *name, char *out) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  size_t n = strlen(name);
  const size_t room = NAME_MAX - 8;  // "." before, ".XXXXXX" after
  if (n > room) {
    n = room;
    while (n > 0 && (static_cast<uint8_t>(name[n]) & 0xC0) == 0x80) n--;
  }
  uint8_t random[6];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    uint64_t t = static_cast<uint64_t>(time(nullptr)) ^ (static_cast<uint64_t>(getpid()) << 20) ^
                 reinterpret_cast<uintptr_t>(out);
    memcpy(random, &t, sizeof random);
  }
  out[0] = '.';
  memcpy(out + 1, name, n);
  out[n + 1] = '.';
  for (size_t i = 0; i < sizeof random; i++) out[n + 2 + i] = kLetters[random[i] % 62];
  out[n + 8] = 0;
}

// The temporary file beside the name, created with mode 0600. A file it replaces passes on
// its mode and, where the system permits, its group; its owner is the caller's already.
int32_t open_temp(output_file *f, path_place *at, const struct stat *replaced) {
  for (int tries = 0;; tries++) {
    temp_name(at->name, f->temp);
    f->fd = openat(at->dirfd, f->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f->fd >= 0) break;
    if ((errno != EEXIST && errno != EINTR) || tries == 100) {
      f->temp[0] = 0;
      return fail(f, errno);
    }
  }
  if (replaced) {
    (void)!fchown(f->fd, static_cast<uid_t>(-1), replaced->st_gid);
    fchmod(f->fd, replaced->st_mode & 07777);
  }
  f->dirfd = at->dirfd;  // the descriptor passes to the file
  at->dirfd = -1;
  memcpy(f->name, at->name, sizeof f->name);
  f->atomic = 1;
  return OUTPUT_OK;
}

int32_t refuse(output_file *f, int32_t why) {
  f->refusal = why;
  return fail(f, EPERM);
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
  int fd = openat(f->dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(f, errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  return rc == 0 ? OUTPUT_OK : fail(f, err);
}

void close_folder(output_file *f) {
  if (f->dirfd >= 0) close(f->dirfd);
  f->dirfd = -1;
}

}  // namespace

int32_t output_open(output_file *f, const char *path, int atomic, const int32_t *cancel) {
  memset(f, 0, sizeof *f);
  f->fd = -1;
  f->dirfd = -1;
  f->cancel = cancel;
  snprintf(f->path, sizeof f->path, "%s", path);
  path_place at;
  if (path_walk(path, &at, &f->refusal) != 0) return fail(f, errno);
  struct stat st;
  bool exists = fstatat(at.dirfd, at.name, &st, at.magic ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
  // A /proc link names a file someone opened and handed over (/dev/stdout): not ours to judge.
  if (exists && !at.magic && S_ISREG(st.st_mode) && st.st_uid != geteuid()) {
    path_close(&at);
    return refuse(f, PATH_REFUSAL_OWNER);
  }
  int32_t rc;
  if (atomic && !at.magic && (!exists || S_ISREG(st.st_mode))) {
    rc = open_temp(f, &at, exists ? &st : nullptr);
  } else {
    rc = open_in_place(f, at, exists && S_ISFIFO(st.st_mode));
  }
  path_close(&at);
  if (rc != OUTPUT_OK) return rc;
  struct stat opened;
  if (fstat(f->fd, &opened) != 0) {
    int err = errno;
    output_discard(f);
    return fail(f, err);
  }
  f->stream = !S_ISREG(opened.st_mode);
  // In place, the file may have appeared since the look above: its owner is checked again
  // before a byte of it is cut.
  if (!f->atomic && !f->stream && !at.magic && opened.st_uid != geteuid()) {
    output_discard(f);
    return refuse(f, PATH_REFUSAL_OWNER);
  }
  if (!f->atomic && !f->stream && ftruncate(f->fd, 0) != 0) {
    int err = errno;
    output_discard(f);
    return fail(f, err);
  }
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
  if (rc == OUTPUT_OK && renameat(f->dirfd, f->temp, f->dirfd, f->name) != 0) rc = fail(f, errno);
  if (rc != OUTPUT_OK) {
    output_discard(f);
    return rc;
  }
  f->temp[0] = 0;
  f->atomic = 0;
  rc = sync_folder(f);
  close_folder(f);
  return rc;
}

void output_discard(output_file *f) {
  close_fd(f);
  if (f->atomic && f->temp[0]) unlinkat(f->dirfd, f->temp, 0);
  close_folder(f);
  f->temp[0] = 0;
  f->atomic = 0;
}
