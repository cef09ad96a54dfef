// The one place where the wire client's failures become err_code and err_msg.
#include "client/errors.h"

#include <cstdio>
#include <cstring>

#include "client/wire.h"

namespace {

struct error_entry {
  int32_t code;
  const char *format;
};

constexpr error_entry kErrors[] = {
#define MY_CLIENT_ERROR_ENTRY(name, code, format) {code, format},
    MY_CLIENT_ERRORS(MY_CLIENT_ERROR_ENTRY)
#undef MY_CLIENT_ERROR_ENTRY
};

}  // namespace

// Every failure text passes through here so that it is cut at the record's 511 bytes.
void set_err(my_conn *conn, int32_t code, const char *fmt, const char *detail) {
  conn->err_code = code;
  snprintf(conn->err_msg, sizeof conn->err_msg, fmt, detail ? detail : "");
}

void conn_fail(my_conn *conn, client_error e, const char *detail) {
  const error_entry &entry = kErrors[static_cast<unsigned>(e)];
  set_err(conn, entry.code, entry.format, detail);
}

void conn_fail_cause(my_conn *conn, client_error e, const char *subject, const char *cause) {
  char detail[sizeof conn->err_msg];
  snprintf(detail, sizeof detail, "%s: %s", subject ? subject : "", cause);
  conn_fail(conn, e, detail);
}

void conn_fail_errno(my_conn *conn, client_error e, const char *subject, int errnum) {
  char text[128];
  // The GNU strerror_r returns the text, which need not be in the buffer.
  conn_fail_cause(conn, e, subject, strerror_r(errnum, text, sizeof text));
}
