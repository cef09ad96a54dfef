// The output sink: compression in front of the output file, and the sink's failure texts.
#include "files/output_sink.h"

#include <errno.h>

#include <cstdio>
#include <cstring>

namespace {

void record(output_sink *s, int32_t failure, const char *text) {
  if (s->failure != SINK_FAILURE_NONE) return;
  s->failure = failure;
  snprintf(s->error, sizeof s->error, "%s", text);
}

// The file's failure as the sink's: a reader that went away, a cancelled wait, or the
// system's reason.
void record_file(output_sink *s, int32_t rc, int32_t failure) {
  if (rc == OUTPUT_CANCELLED)
    record(s, SINK_FAILURE_CANCELLED, "cancelled");
  else if (s->file.err == EPIPE)
    record(s, SINK_FAILURE_CLOSED, "output closed");
  else {
    char buf[200];
    // The GNU strerror_r returns its text, which may or may not be in buf; unlike strerror
    // it is safe beside other threads that format errors.
    record(s, failure, strerror_r(s->file.err, buf, sizeof buf));
  }
}

int32_t write_file(output_sink *s, const void *data, uint64_t len, uint64_t *done) {
  int32_t rc = output_write(&s->file, data, len, done);
  if (rc != OUTPUT_OK) record_file(s, rc, SINK_FAILURE_WRITE);
  return rc == OUTPUT_OK ? 0 : -1;
}

// Runs the compressor over the input and writes all it produces.
int32_t compress(output_sink *s, const uint8_t *in, uint64_t len, int finish) {
  for (;;) {
    const uint8_t *out;
    uint64_t out_len, done;
    char text[SINK_ERROR_SIZE];
    int32_t rc = compressor_step(s->codec, &in, &len, finish, &out, &out_len, text, sizeof text);
    if (rc < 0) {
      record(s, SINK_FAILURE_COMPRESS, text);
      return -1;
    }
    if (out_len && write_file(s, out, out_len, &done) != 0) return -1;
    if (rc == 0) return 0;
  }
}

void close_codec(output_sink *s) {
  compressor_free(s->codec);
  s->codec = nullptr;
}

}  // namespace

int32_t sink_open(output_sink *s, const char *path, const output_options *options,
                  const int32_t *cancel) {
  memset(s, 0, sizeof *s);
  s->file.fd = -1;
  if (options->compress != OUTPUT_COMPRESS_NONE) {
    char text[SINK_ERROR_SIZE];
    s->codec =
        compressor_new(options->compress, options->level, options->threads, text, sizeof text);
    if (!s->codec) {
      record(s, SINK_FAILURE_COMPRESS, text);
      return -1;
    }
  }
  int32_t rc = output_open(&s->file, path, options->atomic, cancel);
  if (rc != OUTPUT_OK) {
    record_file(s, rc, SINK_FAILURE_OPEN);
    close_codec(s);
    return -1;
  }
  return 0;
}

uint64_t sink_write(output_sink *s, const void *data, uint64_t len) {
  if (s->failure != SINK_FAILURE_NONE) return 0;
  uint64_t done = 0;
  if (s->codec) {
    if (compress(s, static_cast<const uint8_t *>(data), len, 0) == 0) done = len;
  } else {
    write_file(s, data, len, &done);
  }
  s->text_bytes += done;
  return done;
}

int32_t sink_finish(output_sink *s) {
  if (s->failure == SINK_FAILURE_NONE && s->codec) compress(s, nullptr, 0, 1);
  close_codec(s);
  if (s->failure != SINK_FAILURE_NONE) {
    output_discard(&s->file);
    return -1;
  }
  int32_t rc = output_commit(&s->file);
  if (rc != OUTPUT_OK) {
    record_file(s, rc, SINK_FAILURE_WRITE);
    return -1;
  }
  return 0;
}

void sink_abort(output_sink *s) {
  if (s->codec && !s->file.atomic && s->failure == SINK_FAILURE_NONE) compress(s, nullptr, 0, 1);
  close_codec(s);
  output_discard(&s->file);
}
