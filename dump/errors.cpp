// The table of the dump engine's failure texts.
#include "dump/errors.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const kFormats[] = {
#define DUMP_ERROR_FORMAT(name, format) format,
    DUMP_ERRORS(DUMP_ERROR_FORMAT)
#undef DUMP_ERROR_FORMAT
};

}  // namespace

const char *dump_error_format(dump_error e) {
  return kFormats[static_cast<int>(e)];
}

const char *format_failure(dump_error e, const char *detail, char *out, size_t room) {
  snprintf(out, room, dump_error_format(e), detail ? detail : "");
  return out;
}

const char *errno_cause(int errnum, char *out, size_t room) {
  char buf[200];
  // The GNU strerror_r returns its text, which may or may not be in buf.
  snprintf(out, room, ": %s", strerror_r(errnum, buf, sizeof buf));
  return out;
}

const char *format_name_failure(dump_error e, const uint8_t *name, uint64_t len, char *out,
                                size_t room) {
  char shown[128];
  uint64_t o = 0;
  for (uint64_t i = 0; i < len; i++) {
    if (o + 6 > sizeof shown) {  // room for "\\0" or a byte, then "..." and the terminator
      memcpy(shown + o, "...", 3);
      o += 3;
      break;
    }
    if (name[i] == 0) {
      shown[o++] = '\\';
      shown[o++] = '0';
    } else {
      shown[o++] = static_cast<char>(name[i]);
    }
  }
  shown[o] = 0;
  return format_failure(e, shown, out, room);
}
