// The walk: the path left to walk is kept in one buffer; a followed link's target takes the
// place of the name that was the link.
#include "files/path_walk.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

// A folder where anyone may create names and only owners remove them: /tmp, /var/tmp.
bool shared_folder(const struct stat &d) {
  return (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
}

// 1 when the link in the folder may be followed, 0 when the rule refuses it, -1 on failure.
int may_follow(int dirfd, const struct stat &link) {
  struct stat d;
  if (fstat(dirfd, &d) != 0) return -1;
  if (!shared_folder(d)) return 1;
  return link.st_uid == geteuid() || link.st_uid == d.st_uid ? 1 : 0;
}

bool on_proc(int dirfd) {
  struct statfs s;
  return fstatfs(dirfd, &s) == 0 && s.f_type == PROC_SUPER_MAGIC;
}

int32_t failed(int dirfd, int err) {
  if (dirfd >= 0) close(dirfd);
  errno = err;
  return -1;
}

int open_start(bool absolute) {
  return open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int32_t path_walk(const char *path, path_place *out, int32_t *refusal) {
  *refusal = PATH_REFUSAL_NONE;
  out->dirfd = -1;
  out->name[0] = 0;
  out->magic = 0;
  size_t len = strnlen(path, PATH_MAX);
  if (len == 0) return failed(-1, ENOENT);
  if (len == PATH_MAX) return failed(-1, ENAMETOOLONG);
  char rest[2 * PATH_MAX];  // what is left to walk
  memcpy(rest, path, len + 1);
  int dirfd = open_start(path[0] == '/');
  if (dirfd < 0) return -1;
  size_t pos = 0;
  int links = 0;
  for (;;) {
    while (rest[pos] == '/') pos++;
    size_t end = pos;
    while (rest[end] && rest[end] != '/') end++;
    size_t after = end;
    while (rest[after] == '/') after++;
    const bool last = rest[after] == 0;
    const bool trailing_slash = last && after != end;
    const size_t n = end - pos;
    if (n == 0) return failed(dirfd, EISDIR);  // "/" itself
    if (n > NAME_MAX) return failed(dirfd, ENAMETOOLONG);
    char name[NAME_MAX + 1];
    memcpy(name, rest + pos, n);
    name[n] = 0;
    const bool dots = strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    if (dots && last) return failed(dirfd, EISDIR);
    struct stat st;
    bool known = !dots && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (last && !trailing_slash && (!known || !S_ISLNK(st.st_mode))) {
      // The place: a name to create, or a file that is no link (the open reports a failure).
      out->dirfd = dirfd;
      memcpy(out->name, name, n + 1);
      return 0;
    }
    if (known && S_ISLNK(st.st_mode)) {
      int ok = may_follow(dirfd, st);
      if (ok < 0) return failed(dirfd, errno);
      if (ok == 0) {
        *refusal = PATH_REFUSAL_LINK;
        return failed(dirfd, EACCES);
      }
      if (++links > kMaxLinks) return failed(dirfd, ELOOP);
      if (on_proc(dirfd)) {  // /proc/self/fd/N and the like: only the kernel can follow them
        if (last && !trailing_slash) {
          out->dirfd = dirfd;
          memcpy(out->name, name, n + 1);
          out->magic = 1;
          return 0;
        }
        int next = openat(dirfd, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return failed(dirfd, errno);
        close(dirfd);
        dirfd = next;
        pos = after;
        continue;
      }
      char target[PATH_MAX];
      ssize_t got = readlinkat(dirfd, name, target, sizeof target);
      if (got < 0) return failed(dirfd, errno);
      if (got == 0 || static_cast<size_t>(got) == sizeof target) return failed(dirfd, ENOENT);
      // The target, then what followed the link ("/" kept for a trailing slash).
      size_t tail = strlen(rest + end);
      if (static_cast<size_t>(got) + tail >= sizeof rest) return failed(dirfd, ENAMETOOLONG);
      memmove(rest + got, rest + end, tail + 1);
      memcpy(rest, target, static_cast<size_t>(got));
      pos = 0;
      if (target[0] == '/') {
        close(dirfd);
        dirfd = open_start(true);
        if (dirfd < 0) return -1;
      }
      continue;
    }
    if (last) return failed(dirfd, known && S_ISDIR(st.st_mode) ? EISDIR : ENOTDIR);
    // A folder on the way: O_NOFOLLOW, so a name swapped for a link since is not followed.
    int next = openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return failed(dirfd, errno);
    close(dirfd);
    dirfd = next;
    pos = after;
  }
}

void path_close(path_place *p) {
  if (p->dirfd >= 0) close(p->dirfd);
  p->dirfd = -1;
}
