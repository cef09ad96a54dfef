// Counters shared between a worker and the host: plain words read and written whole through
// std::atomic_ref with relaxed ordering. counter_add is a load and a store, not a
// read-modify-write, because each counter has a single writer. Keeping the words plain lets a
// record holding them be cleared and copied as bytes while no worker runs on it.
#pragma once

#include <atomic>
#include <cstdint>

// The const_casts only let a reader take an atomic_ref; a load never writes.
inline int32_t counter_load(const int32_t *p) {
  return std::atomic_ref<int32_t>(*const_cast<int32_t *>(p)).load(std::memory_order_relaxed);
}
inline int64_t counter_load(const int64_t *p) {
  return std::atomic_ref<int64_t>(*const_cast<int64_t *>(p)).load(std::memory_order_relaxed);
}
inline void counter_store(int32_t *p, int32_t v) {
  std::atomic_ref<int32_t>(*p).store(v, std::memory_order_relaxed);
}
inline void counter_store(int64_t *p, int64_t v) {
  std::atomic_ref<int64_t>(*p).store(v, std::memory_order_relaxed);
}
inline void counter_add(int32_t *p, int32_t v) {
  counter_store(p, counter_load(p) + v);
}
inline void counter_add(int64_t *p, int64_t v) {
  counter_store(p, counter_load(p) + v);
}
