// Which file a dump's output path names: two spellings of one file are the same output.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t OUTPUT_PATH_SIZE = 4096;

// A file as the operating system knows it: device and inode when it exists (ino 0 when not),
// and its resolved path: the real path of the file, or of its folder followed by the name.
struct output_identity {
  uint64_t dev;
  uint64_t ino;
  char resolved[OUTPUT_PATH_SIZE];  // empty when the folder cannot be resolved
};

// Fills id for path. 0, or -1 when the path is too long or its folder cannot be resolved
// (id->resolved is then the path as given, and dev and ino are set when the file exists).
int32_t output_identify(const char *path, output_identity *id);

// 1 when both name the same file: the same device and inode, or the same resolved path.
int output_same(const output_identity *a, const output_identity *b);
