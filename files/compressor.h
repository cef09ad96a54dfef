// The stream compressors of a dump file: a zstd frame (libzstd, with its own worker threads)
// or a gzip stream (zlib), produced piece by piece into the compressor's own output buffer.
#pragma once

#include <cstddef>
#include <cstdint>

enum output_compress : int32_t {
  OUTPUT_COMPRESS_NONE = 0,
  OUTPUT_COMPRESS_ZSTD = 1,
  OUTPUT_COMPRESS_GZIP = 2,
};

// Level ranges and defaults of each format.
inline constexpr int32_t ZSTD_LEVEL_MIN = 1, ZSTD_LEVEL_MAX = 19, ZSTD_LEVEL_DEFAULT = 3;
inline constexpr int32_t GZIP_LEVEL_MIN = 1, GZIP_LEVEL_MAX = 9, GZIP_LEVEL_DEFAULT = 6;
inline constexpr int32_t ZSTD_THREADS_DEFAULT = 2, ZSTD_THREADS_MAX = 64;

struct compressor;

// A compressor of kind (zstd or gzip) at level; threads is the count of zstd worker threads
// (0: compress on the calling thread). Null on failure, with the reason in error.
compressor *compressor_new(int32_t kind, int32_t level, int32_t threads, char *error,
                           size_t error_cap);

// One step over the input at *in (len bytes; *in and len advance past what was consumed).
// With finish set the stream is ended once all input is in. *out and *out_len give what this
// step produced (valid until the next step). Returns 1 when a further step is needed, 0 when
// the input is consumed (and, with finish, the stream complete), -1 on failure with the
// library's reason in error.
int32_t compressor_step(compressor *c, const uint8_t **in, uint64_t *len, int finish,
                        const uint8_t **out, uint64_t *out_len, char *error, size_t error_cap);

// Frees the compressor and stops its threads.
void compressor_free(compressor *c);
