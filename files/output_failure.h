// Why an output path could not be written, in words that name the path and blame its folder
// when the folder is the cause: one that does not exist, is no folder, or may not be written.
#pragma once

#include <cstddef>

// Writes " PATH: the system's text for err" into out (room bytes, always terminated), and
// after it, when the folder of PATH is what refused, "(the folder F does not exist)",
// "(F is not a folder)" or "(the folder F may not be written)". Returns out.
const char *output_failure_cause(const char *path, int err, char *out, size_t room);
