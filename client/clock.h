// The one clock of the library: milliseconds of the monotonic clock, for login deadlines,
// receive bounds and a dump's elapsed time.
#pragma once

#include <time.h>

#include <cstdint>

inline int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
