// Naming the file an output path leads to, through path_walk: the same walk the open makes,
// with no resolution in user space.
#include "files/output_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "files/path_walk.h"

// Reduces a path to something comparable: the inode of an existing file, and the place made of its
// folder and name, which also serves a file not created yet. output_identify fills both in after
// path_walk, and output_same accepts a match on either.
int32_t output_identify(const char *path, output_identity *id) {
  memset(id, 0, sizeof *id);
  size_t len = strnlen(path, OUTPUT_PATH_SIZE);
  if (len == OUTPUT_PATH_SIZE) return -1;
  path_place at;
  int32_t refusal;
  if (path_walk(path, &at, &refusal) != 0) {
    memcpy(id->resolved, path, len + 1);
    return -1;
  }
  struct stat st, folder;
  if (fstatat(at.dirfd, at.name, &st, at.magic ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
    id->dev = st.st_dev;
    id->ino = st.st_ino;
  }
  int32_t rc = fstat(at.dirfd, &folder) == 0 ? 0 : -1;
  if (rc == 0)
    snprintf(id->resolved, sizeof id->resolved, "%llu:%llu/%s",
             static_cast<unsigned long long>(folder.st_dev),
             static_cast<unsigned long long>(folder.st_ino), at.name);
  else
    memcpy(id->resolved, path, len + 1);
  path_close(&at);
  return rc;
}

int output_same(const output_identity *a, const output_identity *b) {
  // An ino of 0 means no file was found, so two missing files are compared by place alone.
  if (a->ino && b->ino && a->dev == b->dev && a->ino == b->ino) return 1;
  return a->resolved[0] && strcmp(a->resolved, b->resolved) == 0;
}
