// The loader's context: failures, outcome, the table name shared with the host.
#include "load/load_context.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/clock.h"
#include "files/shared_name.h"

// Keeps the outcome of one load: its first failure, the halt flag, the final state and a packed
// list of finished table names. A failure claims the error text and raises halt, and load_settle
// at the end turns the failure, cancel and completeness flags into the final state. The list has
// no lock of its own, so its callers must take turns.
void load_release(load_context *c) {
  free(c->done.p);
  c->done = load_names{};
}

void load_halt(load_context *c) {
  counter_store(&c->halt, 1);
}

void load_fail(load_context *c, const char *text) {
  int32_t expected = 0;
  // One thread wins this exchange, so two failing connections cannot mix their texts. The claim
  // shows before the text is complete, so load_failed alone does not mean that error can be read.
  if (std::atomic_ref<int32_t>(c->fail_claim).compare_exchange_strong(expected, 1)) {
    snprintf(c->error, sizeof c->error, "%s", text && text[0] ? text : "load failed");
  }
  load_halt(c);
}

void load_failf(load_context *c, const char *fmt, ...) {
  char text[LOAD_ERROR_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  load_fail(c, text);
}

bool load_failed(const load_context *c) {
  return std::atomic_ref<int32_t>(const_cast<int32_t &>(c->fail_claim))
             .load(std::memory_order_acquire) != 0;
}

void load_settle(load_context *c, bool complete) {
  counter_store(&c->elapsed_ms, now_ms() - counter_load(&c->start_ms));
  // Failure is tested first, so a load that failed and was also cancelled ends as LOAD_FAILED.
  if (load_failed(c))
    load_set_state(c, LOAD_FAILED);
  else if (!complete || load_cancelled(c))
    load_set_state(c, LOAD_CANCELLED);
  else
    load_set_state(c, LOAD_DONE);
}

bool load_note_done(load_context *c, const char *name) {
  size_t n = strlen(name) + 1;
  if (c->done.len + n > c->done.cap) {
    // With len 1000, cap 1024 and a name of 30 bytes counting its terminator, 1030 does not fit
    // and cap becomes 2048.
    size_t cap = c->done.cap ? c->done.cap * 2 : 1024;
    while (cap < c->done.len + n) cap *= 2;
    char *p = static_cast<char *>(realloc(c->done.p, cap));
    // The old buffer and its names stay valid when realloc fails.
    if (!p) return false;
    c->done.p = p;
    c->done.cap = cap;
  }
  memcpy(c->done.p + c->done.len, name, n);
  c->done.len += n;
  c->done.count++;
  return true;
}

void load_note_undone(load_context *c, const char *name) {
  // The terminator is compared too, so a name does not match a longer one that begins with it.
  size_t n = strlen(name) + 1;
  for (size_t at = 0; at < c->done.len; at += strlen(c->done.p + at) + 1) {
    if (memcmp(c->done.p + at, name, n) != 0) continue;
    memmove(c->done.p + at, c->done.p + at + n, c->done.len - at - n);
    c->done.len -= n;
    c->done.count--;
    return;
  }
}

static_assert(LOAD_NAME_SIZE % 8 == 0 && LOAD_NAME_SIZE <= SHARED_NAME_MAX,
              "current_table is whole words");
static_assert(offsetof(load_context, current_table) % 8 == 0, "current_table is word aligned");

void load_set_table(load_context *c, const char *name) {
  shared_name_write(c->current_table, LOAD_NAME_SIZE, &c->table_seq, name);
}

void load_read_table(const load_context *c, char *out) {
  shared_name_read(c->current_table, LOAD_NAME_SIZE, &c->table_seq, out);
}
