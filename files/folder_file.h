// The files of an output folder: one for each database of a dump.
#pragma once

#include <cstddef>
#include <cstdint>

// The path of database's file in folder: the name as it is, but for '/', '@' and control
// bytes written as @XXXX (four hexadecimal digits, as the server names its own folders), so
// that no name reaches outside the folder or makes an unreadable file name ("." and ".."
// become "@002e" and "@002e."), then ".sql" and the compression's suffix (".zst", ".gz"; an
// output_compress). 0, or -1 when the path does not fit in cap bytes.
int32_t folder_file_path(const char *folder, const char *database, int32_t compress, char *out,
                         size_t cap);

// Makes the folder (mode 0700) unless it exists. 0, or the system's errno.
int folder_make(const char *folder);
