// The host's session slots: each one a dump's context with the thread that runs it. The
// replies of a slot (progress and result texts) stay beside the table in sessions.cpp.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "dump/dump_context.h"
#include "load/load_context.h"

inline constexpr int SESSION_SLOTS = 4;

// A slot runs a dump or a restore. A restore's slot also keeps the configuration's login
// parameters in dump.config, where its login options point; dump's state stays idle.
struct session_slot {
  dump_context dump;       // what the dump works on, and the replies read
  load_context load;       // what a restore works on
  int32_t restore;         // 1: the slot runs a restore (load), 0: a dump
  pthread_t thread;        // the thread that runs the dump
  int32_t thread_started;  // 1 from just before the thread is created until it is joined
};

extern session_slot g_slots[SESSION_SLOTS];
