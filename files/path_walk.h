// Finding the folder and name of the file a path names, one name at a time through the
// kernel, so that a symbolic link planted by another user in a shared folder (/tmp) cannot
// send a file the library writes somewhere else. Every file the library writes is opened
// through here (output_open).
#pragma once

#include <limits.h>

#include <cstdint>

// Why a walk or an open refused a path that the system itself would have allowed.
enum path_refusal : int32_t {
  PATH_REFUSAL_NONE = 0,
  PATH_REFUSAL_LINK,   // a symbolic link of another user in a world-writable sticky folder
  PATH_REFUSAL_OWNER,  // the file exists and belongs to another user
};

struct path_place {
  int dirfd;                // the folder the name lies in (an O_PATH descriptor), -1 when none
  char name[NAME_MAX + 1];  // the last name: not a symbolic link when the walk ended (unless magic)
  int magic;                // 1: name is a link of /proc (such as /proc/self/fd/1) that only the
                            // kernel can follow; it names an open file, not a place in a folder
};

// Walks path name by name from "/" or the working folder, with descriptors (no resolution in
// user space before the open). Symbolic links, in folders and as the last name, are read and
// followed, each one first checked: a link that lies in a folder everyone may write, with the
// sticky bit, is followed only when it belongs to the caller (effective user) or to the
// folder's owner, the rule of the kernel's protected_symlinks whatever the system's setting.
// Links of /proc are left to the kernel. On success *out holds the folder (close it with
// path_close) and the name, which need not exist. -1 with errno on failure (ELOOP past 40
// links, ENAMETOOLONG, EISDIR for a path that names a folder, the system's reasons), and with
// *refusal PATH_REFUSAL_LINK (errno EACCES) when the rule refused a link.
int32_t path_walk(const char *path, path_place *out, int32_t *refusal);

void path_close(path_place *p);
