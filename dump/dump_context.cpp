// The dump context's failure recorders (a refused write among them), the outcome of a
// dump and the current-table sequence lock.
#include "dump/dump_context.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/wire.h"
#include "dump/dump_writer.h"
#include "files/output_failure.h"
#include "files/shared_name.h"

static_assert(DUMP_NAME_SIZE % 8 == 0 && DUMP_NAME_SIZE <= SHARED_NAME_MAX,
              "current_table is whole words");
static_assert(offsetof(dump_context, current_table) % 8 == 0, "current_table is word aligned");

void session_release(dump_context *s) {
  st_free(&s->unlocked_names);
  s->unlocked_count = 0;
  st_free(&s->split_names);
  s->split_count = 0;
  st_free(&s->whole_names);
  s->whole_count = 0;
}

bool session_note_cut(dump_context *s, const char *name, const char *whole_reason) {
  if (!whole_reason) {
    st_put(&s->split_names, name, strlen(name) + 1);
    if (s->split_names.failed) return false;
    s->split_count++;
    return true;
  }
  st_put(&s->whole_names, name, strlen(name) + 1);
  st_put(&s->whole_names, whole_reason, strlen(whole_reason) + 1);
  if (s->whole_names.failed) return false;
  s->whole_count++;
  return true;
}

bool session_note_unlocked(dump_context *s, const char *name) {
  st_put(&s->unlocked_names, name, strlen(name) + 1);
  if (s->unlocked_names.failed) return false;
  s->unlocked_count++;
  return true;
}

// The error text is complete before the release store of the state, so a host that sees
// MDUMP_FAILED reads the whole text.
void worker_fail(dump_context *s, const char *text) {
  size_t n = text ? strnlen(text, DUMP_ERROR_SIZE - 1) : 0;
  if (n) memcpy(s->error, text, n);
  s->error[n] = 0;
  session_set_state(s, DUMP_FAILED);
}

void worker_fail(dump_context *s, dump_error e, const char *detail) {
  char text[DUMP_ERROR_SIZE];
  worker_fail(s, format_failure(e, detail, text, sizeof text));
}

void worker_fail_errno(dump_context *s, dump_error e, int errnum) {
  char cause[256];
  worker_fail(s, e, errno_cause(errnum, cause, sizeof cause));
}

void worker_fail_conn(dump_context *s, const my_conn *conn) {
  char text[sizeof conn->err_msg];
  worker_fail(s, conn_failure_text(conn, text, sizeof text));
}

dump_rc worker_fail_write(dump_context *s, const dump_writer *w, dump_error e) {
  const output_sink *sink = w->sink;
  if (!sink) {
    // A reading connection's buffer, which is refused only when the dump stops (the stop
    // raises this connection's cancel flag) or when it cannot grow.
    if (session_cancelled(s)) return dump_rc::cancelled;
    worker_fail(s, dump_error::NO_MEMORY);
    return dump_rc::failed;
  }
  if (sink->failure == SINK_FAILURE_NONE) {  // the formatter failed
    worker_fail_errno(s, e, w->error ? w->error : EIO);
    return dump_rc::failed;
  }
  return worker_fail_sink(s, sink, e);
}

dump_rc worker_fail_sink(dump_context *s, const output_sink *sink, dump_error e) {
  switch (sink->failure) {
    case SINK_FAILURE_CANCELLED:
      return dump_rc::cancelled;
    case SINK_FAILURE_CLOSED:
      worker_fail(s, dump_error::OUTPUT_CLOSED);
      break;
    case SINK_FAILURE_COMPRESS:
      worker_fail(s, dump_error::COMPRESS, sink->error);
      break;
    default:
      if (sink->failure == SINK_FAILURE_OPEN && sink->file.refusal == PATH_REFUSAL_OWNER) {
        worker_fail(s, dump_error::OUTPUT_OWNER);
      } else if (sink->failure == SINK_FAILURE_OPEN && sink->file.refusal == PATH_REFUSAL_LINK) {
        worker_fail(s, dump_error::OUTPUT_LINK);
      } else if (e == dump_error::OPEN_OUTPUT) {
        char cause[DUMP_ERROR_SIZE];
        worker_fail(s, e,
                    output_failure_cause(s->config.out_path, sink->file.err, cause, sizeof cause));
      } else {
        worker_fail_errno(s, e, sink->file.err);
      }
  }
  return dump_rc::failed;
}

dump_rc session_settle(dump_context *s, dump_rc rc, const my_conn *conn) {
  switch (rc) {
    case dump_rc::ok:
    case dump_rc::failed:
      return rc;
    case dump_rc::refused:  // recorded by the step that holds the text
      return dump_rc::failed;
    case dump_rc::cancelled:
      session_set_state(s, DUMP_CANCELLED);
      return rc;
    case dump_rc::no_memory:
      worker_fail(s, dump_error::NO_MEMORY);
      break;
    case dump_rc::no_result:  // a step that needs a result set records its own text
    case dump_rc::conn_failed:
      worker_fail_conn(s, conn);
      break;
  }
  return dump_rc::failed;
}

void session_set_table(dump_context *s, const char *name) {
  shared_name_write(s->current_table, DUMP_NAME_SIZE, &s->table_seq, name);
}

void session_read_table(const dump_context *s, char *out) {
  shared_name_read(s->current_table, DUMP_NAME_SIZE, &s->table_seq, out);
}

// The inode is stored last with release ordering and loaded first with acquire ordering, so
// a reader that sees the new inode also sees its device.
void session_set_output_file(dump_context *s, uint64_t dev, uint64_t ino, int atomic) {
  if (atomic) return;
  std::atomic_ref<uint64_t>(s->out_id.ino).store(0, std::memory_order_relaxed);
  std::atomic_ref<uint64_t>(s->out_id.dev).store(dev, std::memory_order_release);
  std::atomic_ref<uint64_t>(s->out_id.ino).store(ino, std::memory_order_release);
}

void session_read_output(const dump_context *s, output_identity *out) {
  auto &id = const_cast<output_identity &>(s->out_id);
  for (;;) {
    out->ino = std::atomic_ref<uint64_t>(id.ino).load(std::memory_order_acquire);
    out->dev = std::atomic_ref<uint64_t>(id.dev).load(std::memory_order_acquire);
    if (std::atomic_ref<uint64_t>(id.ino).load(std::memory_order_acquire) == out->ino) break;
  }
  memcpy(out->resolved, s->out_id.resolved, sizeof out->resolved);
}
