// Which file a dump's output path names: two spellings of one file are the same output.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t OUTPUT_PATH_SIZE = 4096;

// A file as the operating system knows it: device and inode when it exists (ino 0 when not),
// and its place: the device and inode of the folder it lies in, and its name there, as
// "DEV:INO/NAME", found by the walk the open makes (path_walk).
struct output_identity {
  uint64_t dev;
  uint64_t ino;
  char resolved[OUTPUT_PATH_SIZE];  // the place; the path as given when the walk failed
};

// Fills id for path. 0, or -1 when the path is too long or the walk fails (id->resolved is
// then the path as given).
int32_t output_identify(const char *path, output_identity *id);

// 1 when both name the same file: the same device and inode, or the same place.
int output_same(const output_identity *a, const output_identity *b);
