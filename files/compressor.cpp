// zstd and gzip stream compression behind one step function.
#include "files/compressor.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Compresses a stream through one fixed output buffer held inside the compressor. compressor_new
// sets up either a zstd context or a zlib stream, compressor_step passes each call to the one in
// use, and compressor_free releases it. Each step writes from the start of the buffer again, so
// output has to be taken away before the next call, and a caller repeats the step while it returns
// 1.
constexpr size_t kOutSize = 1 << 20;

}  // namespace

// Starts zeroed by calloc: a null zstd and a false zlib_open mean "not set up", which lets
// compressor_free take a half-built compressor.
struct compressor {
  int32_t kind;
  ZSTD_CCtx *zstd;
  z_stream zlib;
  bool zlib_open;
  uint8_t out[kOutSize];
};

namespace {

void set_error(char *error, size_t cap, const char *format, const char *detail) {
  snprintf(error, cap, format, detail ? detail : "unknown error");
}

int32_t zstd_step(compressor *c, const uint8_t **in, uint64_t *len, int finish, uint64_t *out_len,
                  char *error, size_t cap) {
  ZSTD_inBuffer input{*in, static_cast<size_t>(*len), 0};
  ZSTD_outBuffer output{c->out, kOutSize, 0};
  size_t left =
      ZSTD_compressStream2(c->zstd, &output, &input, finish ? ZSTD_e_end : ZSTD_e_continue);
  *in += input.pos;
  *len -= input.pos;
  *out_len = output.pos;
  if (ZSTD_isError(left)) {
    set_error(error, cap, "zstd: %s", ZSTD_getErrorName(left));
    return -1;
  }
  // With ZSTD_e_end the result counts bytes still to be flushed, so 0 means the frame is complete.
  // Otherwise it is only a hint, and leftover input decides.
  if (finish) return left == 0 ? 0 : 1;
  return *len == 0 ? 0 : 1;
}

int32_t gzip_step(compressor *c, const uint8_t **in, uint64_t *len, int finish, uint64_t *out_len,
                  char *error, size_t cap) {
  z_stream *z = &c->zlib;
  // avail_in is 32 bits wide: larger inputs are taken in parts.
  uInt take = *len > (1u << 30) ? (1u << 30) : static_cast<uInt>(*len);
  z->next_in = const_cast<Bytef *>(*in);
  z->avail_in = take;
  z->next_out = c->out;
  z->avail_out = kOutSize;
  // Z_FINISH waits until the rest fits in one part: with 1.5 GiB left, this step offers 1 GiB
  // under Z_NO_FLUSH and returns 1.
  bool last = finish && take == *len;
  int rc = deflate(z, last ? Z_FINISH : Z_NO_FLUSH);
  uint64_t used = take - z->avail_in;
  *in += used;
  *len -= used;
  *out_len = kOutSize - z->avail_out;
  // Z_BUF_ERROR only says that no progress was possible, as with empty input and nothing pending,
  // so it is not a failure.
  if (rc == Z_STREAM_ERROR || (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)) {
    set_error(error, cap, "gzip: %s", z->msg ? z->msg : zError(rc));
    return -1;
  }
  if (last) return rc == Z_STREAM_END ? 0 : 1;
  // A full buffer may leave output pending inside zlib, so another step is asked for even when the
  // input is used up.
  return *len == 0 && z->avail_out != 0 ? 0 : 1;
}

}  // namespace

compressor *compressor_new(int32_t kind, int32_t level, int32_t threads, char *error,
                           size_t error_cap) {
  compressor *c = static_cast<compressor *>(calloc(1, sizeof(compressor)));
  if (!c) {
    set_error(error, error_cap, "%s", "out of memory");
    return nullptr;
  }
  c->kind = kind;
  if (kind == OUTPUT_COMPRESS_ZSTD) {
    c->zstd = ZSTD_createCCtx();
    size_t rc = c->zstd ? ZSTD_CCtx_setParameter(c->zstd, ZSTD_c_compressionLevel, level) : 0;
    // A libzstd built without multithreading rejects a nonzero worker count, and compressor_new
    // then fails.
    if (c->zstd && !ZSTD_isError(rc) && threads > 0)
      rc = ZSTD_CCtx_setParameter(c->zstd, ZSTD_c_nbWorkers, threads);
    if (!c->zstd || ZSTD_isError(rc)) {
      set_error(error, error_cap, "zstd: %s", c->zstd ? ZSTD_getErrorName(rc) : "out of memory");
      compressor_free(c);
      return nullptr;
    }
  } else {
    // windowBits 15 + 16: a gzip header and trailer around the deflate stream.
    int rc = deflateInit2(&c->zlib, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      set_error(error, error_cap, "gzip: %s", c->zlib.msg ? c->zlib.msg : zError(rc));
      compressor_free(c);
      return nullptr;
    }
    // Set only after deflateInit2 succeeds, so deflateEnd never runs on a stream that was not
    // initialised.
    c->zlib_open = true;
  }
  return c;
}

int32_t compressor_step(compressor *c, const uint8_t **in, uint64_t *len, int finish,
                        const uint8_t **out, uint64_t *out_len, char *error, size_t error_cap) {
  *out = c->out;
  *out_len = 0;
  if (c->kind == OUTPUT_COMPRESS_ZSTD)
    return zstd_step(c, in, len, finish, out_len, error, error_cap);
  return gzip_step(c, in, len, finish, out_len, error, error_cap);
}

void compressor_free(compressor *c) {
  if (!c) return;
  if (c->zstd) ZSTD_freeCCtx(c->zstd);
  if (c->zlib_open) deflateEnd(&c->zlib);
  free(c);
}
