// The rendering buffers of the reading connections, their hand-over at statement ends, and the
// writer's side that takes them in file order.
#include "dump/ordered_output.h"

#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "files/counter.h"

namespace {

// Callers hold mu, except where no other thread can run yet. delta may be negative when a buffer
// shrinks, so the peak moves only on a rise.
void account(ordered_output *out, int64_t delta) {
  out->buffered += delta;
  if (out->buffered > out->buffered_peak) out->buffered_peak = out->buffered;
}

// A buffer for connection h: a free one, a new one while it has fewer than its share, or the
// next one the writer gives back. Null when the output stops or memory runs out. Holds mu.
ordered_buffer *take_buffer(ordered_output *out, ordered_conn *h) {
  for (;;) {
    if (out->stop) return nullptr;
    if (h->free_list) {
      ordered_buffer *b = h->free_list;
      h->free_list = b->next;
      b->next = nullptr;
      b->len = 0;
      return b;
    }
    if (h->allocated < ORDERED_BUFFERS_PER_CONN) {
      ordered_buffer *b = static_cast<ordered_buffer *>(calloc(1, sizeof(ordered_buffer)));
      uint8_t *data = static_cast<uint8_t *>(malloc(ORDERED_BUFFER_SIZE));
      if (!b || !data) {
        free(b);
        free(data);
        return nullptr;
      }
      b->data = data;
      b->cap = ORDERED_BUFFER_SIZE;
      b->owner = h->index;
      h->allocated++;
      account(out, static_cast<int64_t>(b->cap));
      return b;
    }
    pthread_cond_wait(&out->reader_wake, &out->mu);
  }
}

void push(ordered_buffer **first, ordered_buffer **last, ordered_buffer *b) {
  b->next = nullptr;
  if (*last)
    (*last)->next = b;
  else
    *first = b;
  *last = b;
}

ordered_buffer *pop(ordered_buffer **first, ordered_buffer **last) {
  ordered_buffer *b = *first;
  *first = b->next;
  // push looks at last to tell an empty queue, so a stale last would link the next buffer behind
  // one already taken out.
  if (!*first) *last = nullptr;
  b->next = nullptr;
  return b;
}

void free_chain(ordered_buffer *b) {
  while (b) {
    ordered_buffer *next = b->next;
    free(b->data);
    free(b);
    b = next;
  }
}

// Counts the writer's text as written and queues its current buffer for the writer (when it
// holds text) or keeps it free. Holds mu.
void queue_current(ordered_output *out, ordered_conn *h, dump_writer *w) {
  ordered_buffer *b = h->current;
  h->current = nullptr;
  if (!b) return;
  counter_add(w->bytes_written, static_cast<int64_t>(w->fill));
  b->len = w->fill;
  if (b->len == 0) {
    b->next = h->free_list;
    h->free_list = b;
    return;
  }
  ordered_piece *p = &out->pieces[h->piece];
  push(&p->first, &p->last, b);
  pthread_cond_signal(&out->writer_wake);
}

// Leaves the writer without a buffer.
void detach_writer(dump_writer *w) {
  w->buf = nullptr;
  w->capacity = 0;
  w->fill = 0;
}

void point_writer(dump_writer *w, ordered_conn *h, ordered_buffer *b) {
  h->current = b;
  w->buf = b->data;
  w->capacity = b->cap;
  w->fill = 0;
  w->handoff = &h->handoff;
}

// The host's cancel, when raised, stops the output as a cancel (no connection failed).
bool host_cancelled(ordered_output *out) {
  if (!out->host_cancel || counter_load(out->host_cancel) == 0) return false;
  // ordered_stop locks mu itself, so host_cancelled must be called without mu held.
  ordered_stop(out, -1);
  return true;
}

// The connection record whose handoff the writer holds.
ordered_conn *conn_of(dump_writer *w) {
  static_assert(offsetof(ordered_conn, handoff) == 0);
  return reinterpret_cast<ordered_conn *>(w->handoff);
}

// The handoff of every connection: a buffer that grows in doublings, and one passed on to the
// writer for a fresh one.
int grow_buffer(dump_writer *w, uint64_t need) {
  ordered_conn *h = conn_of(w);
  ordered_output *out = h->out;
  uint64_t cap = w->capacity * 2;
  while (cap - w->fill < need) cap *= 2;
  uint8_t *data = static_cast<uint8_t *>(realloc(w->buf, cap));
  if (!data) return -1;
  pthread_mutex_lock(&out->mu);
  account(out, static_cast<int64_t>(cap - w->capacity));
  pthread_mutex_unlock(&out->mu);
  w->buf = data;
  w->capacity = cap;
  h->current->data = data;
  h->current->cap = cap;
  return 0;
}

int pass_buffer(dump_writer *w) {
  ordered_conn *h = conn_of(w);
  ordered_output *out = h->out;
  host_cancelled(out);  // the buffer still goes on; the stop ends the piece
  pthread_mutex_lock(&out->mu);
  queue_current(out, h, w);
  ordered_buffer *b = take_buffer(out, h);
  pthread_mutex_unlock(&out->mu);
  if (!b) {
    detach_writer(w);
    return -1;
  }
  point_writer(w, h, b);
  return 0;
}

}  // namespace

int32_t ordered_open(ordered_output *out, int32_t pieces, int32_t conns, int32_t *const *cancels,
                     const int32_t *host_cancel) {
  memset(out, 0, sizeof *out);
  out->failed_conn = -1;
  out->cancels = cancels;
  out->host_cancel = host_cancel;
  out->piece_count = pieces;
  out->conn_count = conns;
  out->pieces = static_cast<ordered_piece *>(calloc(pieces ? pieces : 1, sizeof(ordered_piece)));
  out->conns = static_cast<ordered_conn *>(calloc(conns, sizeof(ordered_conn)));
  if (!out->pieces || !out->conns) {
    free(out->pieces);
    free(out->conns);
    out->pieces = nullptr;
    out->conns = nullptr;
    return -3;
  }
  for (int32_t c = 0; c < conns; c++) {
    out->conns[c].handoff = {grow_buffer, pass_buffer};
    out->conns[c].out = out;
    out->conns[c].index = c;
  }
  pthread_mutex_init(&out->mu, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&out->writer_wake, &attr);
  pthread_condattr_destroy(&attr);
  pthread_cond_init(&out->reader_wake, nullptr);
  return 0;
}

void ordered_close(ordered_output *out) {
  if (!out->pieces) return;
  for (int32_t p = 0; p < out->piece_count; p++) free_chain(out->pieces[p].first);
  for (int32_t c = 0; c < out->conn_count; c++) {
    free_chain(out->conns[c].free_list);
    free_chain(out->conns[c].current);
  }
  free(out->pieces);
  free(out->conns);
  pthread_mutex_destroy(&out->mu);
  pthread_cond_destroy(&out->writer_wake);
  pthread_cond_destroy(&out->reader_wake);
  out->pieces = nullptr;
}

int32_t ordered_claim(ordered_output *out) {
  if (host_cancelled(out)) return -1;
  pthread_mutex_lock(&out->mu);
  int32_t p = -1;
  if (!out->stop && out->next_piece < out->piece_count) p = out->next_piece++;
  pthread_mutex_unlock(&out->mu);
  return p;
}

int32_t ordered_begin(ordered_output *out, int32_t conn, dump_writer *w, int32_t piece) {
  ordered_conn *h = &out->conns[conn];
  pthread_mutex_lock(&out->mu);
  h->piece = piece;
  ordered_buffer *b = take_buffer(out, h);
  pthread_mutex_unlock(&out->mu);
  if (!b) return -1;
  point_writer(w, h, b);
  return 0;
}

void ordered_end(ordered_output *out, int32_t conn, dump_writer *w, int64_t rows) {
  ordered_conn *h = &out->conns[conn];
  pthread_mutex_lock(&out->mu);
  queue_current(out, h, w);
  ordered_piece *p = &out->pieces[h->piece];
  p->done = 1;
  p->rows = rows;
  pthread_cond_signal(&out->writer_wake);
  pthread_mutex_unlock(&out->mu);
  detach_writer(w);
}

void ordered_stop(ordered_output *out, int32_t failed_conn) {
  pthread_mutex_lock(&out->mu);
  // Only the first stop records its cause. Connections that then fail because their cancel word
  // was raised do not overwrite it.
  if (!out->stop) {
    out->stop = 1;
    out->failed_conn = failed_conn;
    for (int32_t c = 0; c < out->conn_count; c++) counter_store(out->cancels[c], 1);
  }
  pthread_cond_broadcast(&out->writer_wake);
  pthread_cond_broadcast(&out->reader_wake);
  pthread_mutex_unlock(&out->mu);
}

int32_t ordered_next(ordered_output *out, int32_t piece, ordered_buffer **buf, int32_t wait_ms) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += wait_ms / 1000;
  until.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    until.tv_sec++;
    until.tv_nsec -= 1000000000;
  }
  ordered_piece *p = &out->pieces[piece];
  int32_t rc;
  pthread_mutex_lock(&out->mu);
  for (;;) {
    if (out->stop) {
      rc = -2;
      break;
    }
    if (p->first) {
      *buf = pop(&p->first, &p->last);
      rc = 1;
      break;
    }
    if (p->done) {
      rc = 0;
      break;
    }
    if (pthread_cond_timedwait(&out->writer_wake, &out->mu, &until) != 0) {
      rc = 2;
      break;
    }
  }
  pthread_mutex_unlock(&out->mu);
  return rc;
}

void ordered_release(ordered_output *out, ordered_buffer *buf) {
  // A buffer that grew for a large statement goes back to its first size, so the bound holds
  // for the text that follows.
  uint8_t *smaller = nullptr;
  if (buf->cap > 2 * ORDERED_BUFFER_SIZE)
    smaller = static_cast<uint8_t *>(malloc(ORDERED_BUFFER_SIZE));
  pthread_mutex_lock(&out->mu);
  if (smaller) {
    free(buf->data);
    account(out, static_cast<int64_t>(ORDERED_BUFFER_SIZE) - static_cast<int64_t>(buf->cap));
    buf->data = smaller;
    buf->cap = ORDERED_BUFFER_SIZE;
  }
  ordered_conn *h = &out->conns[buf->owner];
  buf->len = 0;
  buf->next = h->free_list;
  h->free_list = buf;
  pthread_cond_broadcast(&out->reader_wake);
  pthread_mutex_unlock(&out->mu);
}
