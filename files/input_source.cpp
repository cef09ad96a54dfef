// Reading a dump file, decompressing it when its first bytes say so.
#include "files/input_source.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "files/counter.h"

// Turns a file or a pipe into plain text, piece by piece. source_open reads the first bytes into
// the buffer and picks the kind from them; source_read then copies the buffer out or runs it
// through zstd or zlib, and fill loads more only once in_pos has reached in_len. source_head and
// source_tail read beside the buffer, source_seek empties it, and source_open_range puts a second
// state on the same descriptor. A source is opened before it is read, and a range is closed before
// the file that lends its descriptor.
struct input_source::state {
  uint8_t in[262144];
  size_t in_pos = 0, in_len = 0;
  bool eof = false;        // the file has no more bytes
  int64_t pos = 0;         // a regular file: offset of the next byte read (read with pread)
  int64_t end = -1;        // a range of a regular file: the offset it ends at
  bool stream_end = true;  // the last compressed stream ended (a frame or member boundary)
  ZSTD_DStream *zstd = nullptr;
  z_stream gz{};
  bool gz_open = false;
};

namespace {

// As a power of two: 2^27 bytes is 128 MiB. A frame that asks for a larger window fails in
// ZSTD_decompressStream instead of taking the memory.
constexpr int kZstdWindowLogMax = 27;

// fmt must hold exactly one %s; a fixed text ends in "%s" and passes "" as detail.
void set_error(input_source *src, const char *fmt, const char *detail) {
  snprintf(src->error, sizeof src->error, fmt, detail);
}

// Fills the read buffer when it is empty. 1 bytes, 0 end of file, -1 failure, -2 cancelled.
int fill(input_source *src) {
  input_source::state *st = src->st;
  if (st->in_pos < st->in_len) return 1;
  if (st->eof) return 0;
  for (;;) {
    if (!src->regular) {
      // A pipe may stay silent: wait in slices so that a cancel is seen.
      pollfd p{src->fd, POLLIN, 0};
      int r = poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) {
        set_error(src, "read failed: %s", strerror(errno));
        return -1;
      }
      // Both a timeout and an interrupted poll come here, so a silent pipe has its cancel word
      // looked at about every 200 ms.
      if (r <= 0) {
        if (src->cancel && counter_load(src->cancel)) return -2;
        continue;
      }
    }
    ssize_t n;
    if (src->regular) {
      size_t want = sizeof st->in;
      // A range stops at its end: with end 1000 and pos 900 only 100 bytes are wanted, and at pos
      // 1000 none, which leaves n at 0 and sets eof.
      if (st->end >= 0 && static_cast<int64_t>(want) > st->end - st->pos)
        want = static_cast<size_t>(st->end - st->pos);
      n = want ? pread(src->fd, st->in, want, st->pos) : 0;
    } else {
      n = read(src->fd, st->in, sizeof st->in);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_error(src, "read failed: %s", strerror(errno));
      return -1;
    }
    st->in_pos = 0;
    st->in_len = static_cast<size_t>(n);
    st->pos += n;
    counter_store(&src->consumed, counter_load(&src->consumed) + n);
    if (n == 0) {
      st->eof = true;
      return 0;
    }
    return 1;
  }
}

// The compressed file has no more bytes: its end, where a stream ended; else it was cut.
int64_t input_ended(input_source *src) {
  if (src->st->stream_end) return 0;
  set_error(src, "truncated compressed file%s", "");
  return -1;
}

// Loops until a step yields text, because a return of 0 would mean the end: a step may take in a
// frame header and produce nothing.
int64_t read_zstd(input_source *src, uint8_t *buf, uint64_t cap) {
  input_source::state *st = src->st;
  for (;;) {
    int f = fill(src);
    if (f < 0) return f;
    if (f == 0) return input_ended(src);
    ZSTD_inBuffer in{st->in + st->in_pos, st->in_len - st->in_pos, 0};
    ZSTD_outBuffer out{buf, cap, 0};
    size_t rc = ZSTD_decompressStream(st->zstd, &out, &in);
    st->in_pos += in.pos;
    if (ZSTD_isError(rc)) {
      set_error(src, "corrupt zstd data: %s", ZSTD_getErrorName(rc));
      return -1;
    }
    // 0 means a frame is decoded and fully flushed; other values only hint at the input still
    // wanted. A following frame clears the flag again.
    st->stream_end = rc == 0;
    if (out.pos > 0) return static_cast<int64_t>(out.pos);
  }
}

int64_t read_gzip(input_source *src, uint8_t *buf, uint64_t cap) {
  input_source::state *st = src->st;
  z_stream *z = &st->gz;
  for (;;) {
    int f = fill(src);
    if (f < 0) return f;
    if (f == 0) return input_ended(src);
    // Reset only after fill found more bytes, so a file that ends exactly at a member boundary
    // still counts as complete.
    if (st->stream_end) {  // a further member of a concatenated file starts
      if (inflateReset(z) != Z_OK) {
        set_error(src, "corrupt gzip data%s", "");
        return -1;
      }
      st->stream_end = false;
    }
    z->next_in = st->in + st->in_pos;
    z->avail_in = static_cast<uInt>(st->in_len - st->in_pos);
    z->next_out = buf;
    // zlib counts in 32 bits: a cap of 4 GiB would become 0 in the cast, so one call gives at most
    // 1 GiB.
    z->avail_out = static_cast<uInt>(cap > (1u << 30) ? (1u << 30) : cap);
    uInt before = z->avail_out;
    int rc = inflate(z, Z_NO_FLUSH);
    st->in_pos = st->in_len - z->avail_in;
    if (rc == Z_STREAM_END) {
      // Z_BUF_ERROR only says that this call could make no progress; the loop fetches more input
      // and goes on.
      st->stream_end = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      set_error(src, "corrupt gzip data: %s", z->msg ? z->msg : "invalid stream");
      return -1;
    }
    uInt produced = before - z->avail_out;
    if (produced > 0) return produced;
  }
}

}  // namespace

// Also returns -2 when cancel ends the wait for a pipe's first bytes. Failures after the open go
// through source_close, which leaves src->error readable.
int source_open(input_source *src, const char *path, const int32_t *cancel) {
  *src = input_source{};
  src->cancel = cancel;
  if (strcmp(path, "-") == 0) {
    src->fd = 0;
  } else {
    src->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (src->fd < 0) {
      snprintf(src->error, sizeof src->error, "cannot open %s: %s", path, strerror(errno));
      return -1;
    }
    src->own_fd = true;
  }
  struct stat sb;
  if (fstat(src->fd, &sb) == 0 && S_ISREG(sb.st_mode)) {
    src->regular = true;
    src->file_bytes = sb.st_size;
  }
  src->st = new (std::nothrow) input_source::state;
  if (!src->st) {
    set_error(src, "out of memory%s", "");
    source_close(src);
    return -1;
  }
  // The kind from the first bytes, which stay in the buffer for the text.
  input_source::state *st = src->st;
  if (src->regular) {
    off_t at = lseek(src->fd, 0, SEEK_CUR);  // standard input may start inside its file
    st->pos = at > 0 ? at : 0;
  }
  // A pipe may deliver a single byte at a time, so this gathers the four that the zstd test needs;
  // a shorter file leaves through eof.
  while (st->in_len < 4 && !st->eof) {
    ssize_t n;
    if (!src->regular) {
      st->in_pos = st->in_len;  // fill appends only into an empty buffer: read directly
      pollfd p{src->fd, POLLIN, 0};
      int r = poll(&p, 1, 200);
      if (r <= 0) {
        if (r < 0 && errno != EINTR) break;
        if (cancel && counter_load(cancel)) {
          set_error(src, "cancelled%s", "");
          source_close(src);
          return -2;
        }
        continue;
      }
    }
    n = read(src->fd, st->in + st->in_len, sizeof st->in - st->in_len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_error(src, "read failed: %s", strerror(errno));
      source_close(src);
      return -1;
    }
    if (n == 0) st->eof = true;
    st->in_len += static_cast<size_t>(n);
    // read moved the descriptor, but fill goes on with pread at pos: without this step a regular
    // file's first bytes would come twice.
    st->pos += n;
    counter_store(&src->consumed, counter_load(&src->consumed) + n);
  }
  st->in_pos = 0;
  const uint8_t *b = st->in;
  if (st->in_len >= 4 && b[0] == 0x28 && b[1] == 0xB5 && b[2] == 0x2F && b[3] == 0xFD) {
    src->kind = input_kind::zstd;
    st->zstd = ZSTD_createDStream();
    if (!st->zstd ||
        ZSTD_isError(ZSTD_DCtx_setParameter(st->zstd, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
      set_error(src, "out of memory%s", "");
      source_close(src);
      return -1;
    }
    // From here on the end of the file is an error until a frame completes, so a file cut after
    // its first bytes is reported as truncated.
    st->stream_end = false;
  } else if (st->in_len >= 2 && b[0] == 0x1F && b[1] == 0x8B) {
    src->kind = input_kind::gzip;
    // 15 is the largest window (32 KiB); adding 16 makes zlib expect a gzip header and trailer.
    if (inflateInit2(&st->gz, 15 + 16) != Z_OK) {
      set_error(src, "out of memory%s", "");
      source_close(src);
      return -1;
    }
    st->gz_open = true;
    st->stream_end = false;
  }
  return 0;
}

// A count below cap is not the end: plain text comes only from what the buffer holds. A closed
// source gives 0.
int64_t source_read(input_source *src, uint8_t *buf, uint64_t cap) {
  if (!src->st || cap == 0) return 0;
  switch (src->kind) {
    case input_kind::zstd:
      return read_zstd(src, buf, cap);
    case input_kind::gzip:
      return read_gzip(src, buf, cap);
    case input_kind::plain:
      break;
  }
  int f = fill(src);
  if (f <= 0) return f;
  input_source::state *st = src->st;
  size_t n = st->in_len - st->in_pos;
  if (n > cap) n = cap;
  memcpy(buf, st->in + st->in_pos, n);
  st->in_pos += n;
  return static_cast<int64_t>(n);
}

namespace {

// size is the offset to stop at, not a length. All bytes or -1: a file that has shrunk since it
// was opened fails here.
int64_t read_range(const input_source *src, uint8_t *buf, int64_t start, int64_t size) {
  int64_t got = 0;
  while (start + got < size) {
    ssize_t n = pread(src->fd, buf + got, static_cast<size_t>(size - start - got), start + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += n;
  }
  return got;
}

}  // namespace

int64_t source_tail(const input_source *src, uint8_t *buf, uint64_t cap) {
  if (!src->regular || src->kind != input_kind::plain) return -1;
  int64_t size = src->file_bytes;
  // With 1000 bytes and a cap of 300 the start is 700; a file smaller than cap is read from 0.
  int64_t start = size > static_cast<int64_t>(cap) ? size - static_cast<int64_t>(cap) : 0;
  return read_range(src, buf, start, size);
}

int64_t source_head(const input_source *src, uint8_t *buf, uint64_t cap) {
  if (!src->regular || src->kind != input_kind::plain) return -1;
  int64_t size = src->file_bytes;
  return read_range(src, buf, 0,
                    size < static_cast<int64_t>(cap) ? size : static_cast<int64_t>(cap));
}

// Clearing eof lets a source that has reached its end be read again; consumed keeps its count.
int source_seek(input_source *src, int64_t offset) {
  if (!src->st || !src->regular || src->kind != input_kind::plain) return -1;
  input_source::state *st = src->st;
  st->in_pos = st->in_len = 0;
  st->eof = false;
  st->pos = offset;
  return 0;
}

// src is overwritten first, so it must not be file itself or a source still open. Neither failure
// sets src->error.
int source_open_range(input_source *src, const input_source *file, int64_t start, int64_t end,
                      const int32_t *cancel) {
  *src = input_source{};
  if (!file->st || !file->regular || file->kind != input_kind::plain) return -1;
  src->fd = file->fd;  // not owned: reads go through pread at this source's own position
  src->regular = true;
  src->file_bytes = file->file_bytes;
  src->cancel = cancel;
  src->st = new (std::nothrow) input_source::state;
  if (!src->st) return -1;
  src->st->pos = start;
  src->st->end = end;
  return 0;
}

// Pointers and flags are reset as they are released, which makes a second call do nothing. A
// borrowed descriptor stays open.
void source_close(input_source *src) {
  if (src->st) {
    if (src->st->zstd) ZSTD_freeDStream(src->st->zstd);
    if (src->st->gz_open) inflateEnd(&src->st->gz);
    delete src->st;
    src->st = nullptr;
  }
  if (src->own_fd && src->fd >= 0) close(src->fd);
  src->fd = -1;
  src->own_fd = false;
}
