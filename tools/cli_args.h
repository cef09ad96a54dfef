// A run's options as the user gave them: the command line's choice of option files, those
// files, the command line itself (which wins), and the checks of what is left.
#pragma once

#include <string>

#include "tools/cli_options.h"

// Fills o; returns -1 to go on, or the exit status (after the help, the version, or a usage
// error already printed). A password given on the command line is overwritten in argv, so
// that the process's arguments no longer show it.
int parse_args(int argc, char **argv, options *o);

// The compression of a file: --compress, else by the file name.
std::string compress_of(const options &o, const std::string &path);
