// What an output name says: the compression its suffix names (in any case: .gz and .GZ are
// both gzip), a suffix of a compression this tool does not write, and whether the name is
// one of a file rather than of a folder.
#pragma once

#include <string>

// "zstd" for .zst, "gzip" for .gz, else "none".
std::string compression_of_name(const std::string &path);

// The compression a suffix of path names that this tool does not write ("xz" for .xz, "bzip2"
// for .bz2, ...), or nullptr.
const char *unwritten_compression(const std::string &path);

// Whether the last part of path ends like a dump file's name (.sql, .zst, .gz, .xz, ...,
// in any case): such a name is never made into a folder.
bool looks_like_a_file(const std::string &path);
