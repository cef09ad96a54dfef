// Waiting for a dump session of the exported interface to finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "api/mysqldump.h"

inline bool session_is_final(int32_t st) {
  return st == MDUMP_DONE || st == MDUMP_CANCELLED || st == MDUMP_FAILED;
}

// Polls until the session has finished; its last state (still running after the bound, which
// only keeps a broken test from hanging).
inline int32_t wait_final(int32_t id, int seconds = 120) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int32_t st = mdump_status(id);
  while (!session_is_final(st) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    st = mdump_status(id);
  }
  return st;
}
