// Which states of a session are still moving and which are final: the library's session slots
// and the tool's runner ask the same questions of the states the interface reports.
#pragma once

#include <cstdint>

#include "api/mysqldump.h"

// Connecting, listing or writing: the session's thread works.
inline bool state_is_active(int32_t state) {
  return state == MDUMP_STARTING || state == MDUMP_RUNNING;
}

// Done, cancelled or failed: the result is there to collect.
inline bool state_is_final(int32_t state) {
  return state == MDUMP_DONE || state == MDUMP_CANCELLED || state == MDUMP_FAILED;
}
