#include "files/output_failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The folder that holds path's last part: "." for a bare name, "/" for one at the root.
std::string folder_of(const char *path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// What is wrong with the folder, or nullptr when the folder is not the cause.
const char *folder_fault(const std::string &folder, int err) {
  struct stat st;
  if (err == ENOENT || err == ENOTDIR) {
    if (stat(folder.c_str(), &st) != 0) return errno == ENOTDIR ? "not a folder" : "missing";
    return S_ISDIR(st.st_mode) ? nullptr : "not a folder";
  }
  if (err == EACCES || err == EPERM || err == EROFS)
    return access(folder.c_str(), W_OK | X_OK) != 0 || err == EROFS ? "read-only" : nullptr;
  return nullptr;
}

}  // namespace

const char *output_failure_cause(const char *path, int err, char *out, size_t room) {
  std::string folder = folder_of(path);
  const char *fault = folder_fault(folder, err);
  char buf[200];
  // The GNU strerror_r returns its text, which may or may not be in buf.
  const char *text = strerror_r(err, buf, sizeof buf);
  if (!fault)
    snprintf(out, room, " %s: %s", path, text);
  else if (strcmp(fault, "missing") == 0)
    snprintf(out, room, " %s: %s (the folder %s does not exist)", path, text, folder.c_str());
  else if (strcmp(fault, "not a folder") == 0)
    snprintf(out, room, " %s: %s (%s is not a folder)", path, text, folder.c_str());
  else
    snprintf(out, room, " %s: %s (the folder %s may not be written)", path, text, folder.c_str());
  return out;
}
