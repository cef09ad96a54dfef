/*
 * Hands out a string literal, so callers must not free it.
 */
#include "api/mysqldump.h"

extern "C" const char *mdump_version(void) {
  return "halvorne-mysqldump 1.0.0";
}
