// The table of the interface's failure texts.
#include "api/errors.h"

#include <cstdio>

#include "dump/errors.h"

namespace {

// Built from the same list as the api_error enumerators, so each enumerator's value is the index
// of its format.
const char *const kFormats[] = {
#define API_ERROR_FORMAT(name, format) format,
    API_ERRORS(API_ERROR_FORMAT)
#undef API_ERROR_FORMAT
};

}  // namespace

const char *api_error_text(api_error e, const char *detail, char *out, size_t room) {
  snprintf(out, room, kFormats[static_cast<int>(e)], detail ? detail : "");
  return out;
}

const char *api_error_errno(api_error e, int errnum, char *out, size_t room) {
  char cause[256];
  // The cause only has to last until its text is formatted into out.
  return api_error_text(e, errno_cause(errnum, cause, sizeof cause), out, room);
}
