// Paths of the files in an output folder.
#include "files/folder_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "files/compressor.h"

// Builds the path of a database's dump file inside a folder and creates that folder. The database
// name is escaped so that it stays a single path component, and the suffix follows the
// compression. A path that does not fit in cap gives -1, possibly with an unterminated part
// already in out.
int32_t folder_file_path(const char *folder, const char *database, int32_t compress, char *out,
                         size_t cap) {
  size_t o = 0;
  auto put = [&](const char *text, size_t n) {
    if (o + n >= cap) return false;
    memcpy(out + o, text, n);
    o += n;
    return true;
  };
  size_t fl = strlen(folder);
  if (!put(folder, fl) || ((fl == 0 || folder[fl - 1] != '/') && !put("/", 1))) return -1;
  bool dots = strcmp(database, ".") == 0 || strcmp(database, "..") == 0;
  for (const char *p = database; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Escaping '@' itself keeps names distinct: "a/b" becomes "a@002fb", while a literal "a@002fb"
    // becomes "a@0040002fb". For ".." only the first dot changes, giving "@002e.".
    bool escaped = c == '/' || c == '@' || c < 0x20 || c == 0x7f || (dots && p == database);
    char esc[8];
    snprintf(esc, sizeof esc, "@%04x", c);
    if (!(escaped ? put(esc, 5) : put(p, 1))) return -1;
  }
  const char *suffix = compress == OUTPUT_COMPRESS_ZSTD   ? ".sql.zst"
                       : compress == OUTPUT_COMPRESS_GZIP ? ".sql.gz"
                                                          : ".sql";
  if (!put(suffix, strlen(suffix) + 1)) return -1;  // with its terminator
  return 0;
}

int folder_make(const char *folder) {
  if (mkdir(folder, 0700) == 0) return 0;
  int e = errno;
  struct stat st;
  // An existing directory, or a link to one, counts as success and keeps its own mode.
  if (e == EEXIST && stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e == EEXIST ? ENOTDIR : e;
}
