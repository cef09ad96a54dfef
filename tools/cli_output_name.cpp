/*
 * Reads a compression off the end of an output path by trying two suffix tables in turn, one for
 * formats that are written and one for formats that are only recognised.
 */
#include "tools/cli_output_name.h"

#include <strings.h>

#include <cstring>

namespace {

struct suffix {
  const char *text;
  const char *compression;
};

const suffix WRITTEN[] = {{".zst", "zstd"}, {".gz", "gzip"}};
const suffix UNWRITTEN[] = {{".xz", "xz"},     {".lzma", "lzma"}, {".bz2", "bzip2"},
                            {".lz4", "lz4"},   {".lzo", "lzop"},  {".lz", "lzip"},
                            {".br", "brotli"}, {".Z", "compress"}};
const char *const PLAIN[] = {".sql", ".dump"};

bool ends_with(const std::string &s, const char *tail) {
  size_t n = strlen(tail);
  // The path must be longer than the suffix, so a bare ".gz" does not match, while "A.GZ" does.
  return s.size() > n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

}  // namespace

std::string compression_of_name(const std::string &path) {
  for (const suffix &s : WRITTEN)
    if (ends_with(path, s.text)) return s.compression;
  return "none";
}

const char *unwritten_compression(const std::string &path) {
  for (const suffix &s : UNWRITTEN)
    if (ends_with(path, s.text)) return s.compression;
  return nullptr;
}

bool looks_like_a_file(const std::string &path) {
  // A trailing slash means a folder whatever comes before it: "a.sql/" gives false.
  if (path.empty() || path.back() == '/') return false;
  for (const char *p : PLAIN)
    if (ends_with(path, p)) return true;
  return compression_of_name(path) != "none" || unwritten_compression(path);
}
