// The host's session slots: each one a dump's context with the thread that runs it. The
// replies of a slot (progress and result texts) stay beside the table in sessions.cpp.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "dump/dump_context.h"

inline constexpr int SESSION_SLOTS = 4;

struct session_slot {
  dump_context dump;       // what the dump works on, and the replies read
  pthread_t thread;        // the thread that runs the dump
  int32_t thread_started;  // 1 from just before the thread is created until it is joined
};

extern session_slot g_slots[SESSION_SLOTS];
