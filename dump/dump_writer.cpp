// The buffered writer in front of a dump's output sink.
#include "dump/dump_writer.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// Hands bytes to the sink and counts what it accepted. Returns the count accepted; the sink
// keeps the reason of a short count.
uint64_t write_counted(dump_writer *w, const void *data, uint64_t len) {
  uint64_t n = sink_write(w->sink, data, len);
  if (n) counter_add(w->bytes_written, static_cast<int64_t>(n));
  return n;
}

}  // namespace

// A short write keeps only the bytes the file did not accept, at the front of the buffer, so a
// later flush continues the file where it stopped instead of writing the accepted part twice.
int dw_flush(dump_writer *w) {
  if (w->handoff) return w->handoff->grow(w, w->capacity);
  if (w->fill == 0) return 0;
  uint64_t n = write_counted(w, w->buf, w->fill);
  if (n < w->fill) {
    if (n) {
      memmove(w->buf, w->buf + n, w->fill - n);
      w->fill -= n;
    }
    return -1;
  }
  w->fill = 0;
  return 0;
}

// Called when len does not fit in the free room. Data larger than the whole buffer goes
// straight to the sink after what is waiting; copying it through the buffer would only add a
// pass over it. It goes in writes of the buffer's size, as buffered text does.
int dw_put_slow(dump_writer *w, const void *data, uint64_t len) {
  if (w->handoff) {
    if (w->handoff->grow(w, len) != 0) return -1;
    memcpy(w->buf + w->fill, data, len);
    w->fill += len;
    return 0;
  }
  if (dw_flush(w) != 0) return -1;
  if (len > w->capacity) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (uint64_t done = 0; done < len;) {
      uint64_t n = len - done < w->capacity ? len - done : w->capacity;
      if (write_counted(w, p + done, n) != n) return -1;
      done += n;
    }
    return 0;
  }
  if (len) memcpy(w->buf + w->fill, data, len);
  w->fill += len;
  return 0;
}

// Formats into a fixed local area so that formatted text never allocates; longer results are
// cut at 2047 characters.
int dw_printf(dump_writer *w, const char *fmt, ...) {
  char area[2048];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(area, sizeof area, fmt, ap);
  va_end(ap);
  if (n < 0) {
    w->error = errno ? errno : EINVAL;
    return -1;
  }
  if (n > static_cast<int>(sizeof area) - 1) n = sizeof area - 1;
  return dw_put(w, area, static_cast<uint64_t>(n));
}
