// Resolving an output path to the file it names.
#include "files/output_path.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace {

// The real path of the folder of path, then "/" and the last name of path. A trailing slash
// belongs to the name (the open then fails as it would for the path as given).
int32_t resolve_in_folder(const char *path, char *out) {
  const char *slash = strrchr(path, '/');
  char folder[OUTPUT_PATH_SIZE];
  const char *name = path;
  if (!slash) {
    strcpy(folder, ".");
  } else {
    size_t n = static_cast<size_t>(slash - path);
    if (n == 0) n = 1;  // "/name": the root folder
    memcpy(folder, path, n);
    folder[n] = 0;
    name = slash + 1;
  }
  char real[PATH_MAX];
  if (!realpath(folder, real)) return -1;
  const char *sep = strcmp(real, "/") == 0 ? "" : "/";
  int len = snprintf(out, OUTPUT_PATH_SIZE, "%s%s%s", real, sep, name);
  return len < 0 || static_cast<size_t>(len) >= OUTPUT_PATH_SIZE ? -1 : 0;
}

}  // namespace

int32_t output_identify(const char *path, output_identity *id) {
  memset(id, 0, sizeof *id);
  size_t len = strnlen(path, OUTPUT_PATH_SIZE);
  if (len == OUTPUT_PATH_SIZE) return -1;
  struct stat st;
  if (stat(path, &st) == 0) {
    id->dev = st.st_dev;
    id->ino = st.st_ino;
  }
  char real[PATH_MAX];
  if (id->ino && realpath(path, real) && strlen(real) < OUTPUT_PATH_SIZE) {
    strcpy(id->resolved, real);
    return 0;
  }
  if (resolve_in_folder(path, id->resolved) == 0) return 0;
  memcpy(id->resolved, path, len + 1);
  return -1;
}

int output_same(const output_identity *a, const output_identity *b) {
  if (a->ino && b->ino && a->dev == b->dev && a->ino == b->ino) return 1;
  return a->resolved[0] && strcmp(a->resolved, b->resolved) == 0;
}
