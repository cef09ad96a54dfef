// The table of the dump engine's failure texts.
#include "dump/errors.h"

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
