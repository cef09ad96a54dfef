// The name's words go out with release ordering between two stores of the counter: first odd
// (relaxed, since the word stores after it are release), then even again with release ordering.
// A reader loads the counter, the words (acquire, so the second counter load cannot move before
// them) and the counter again; equal even counts mean no rewrite overlapped the copy. On x86-64
// every one of these is a plain load or store.
#include "files/shared_name.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>

namespace {

constexpr size_t kMaxWords = SHARED_NAME_MAX / 8;

// The const_casts only let a reader take an atomic_ref; a load never writes.
std::atomic_ref<uint64_t> word(const char *words, size_t i) {
  return std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t *>(const_cast<char *>(words))[i]);
}

}  // namespace

void shared_name_write(char *words, size_t size, uint32_t *seq, const char *name) {
  uint64_t copy[kMaxWords] = {};
  size_t n = name ? strnlen(name, size - 1) : 0;
  if (n) memcpy(copy, name, n);  // the rest stays zero, and so does the last byte
  std::atomic_ref<uint32_t> s(*seq);
  uint32_t start = s.load(std::memory_order_relaxed);
  s.store(start + 1, std::memory_order_relaxed);
  for (size_t i = 0; i < size / 8; i++) word(words, i).store(copy[i], std::memory_order_release);
  s.store(start + 2, std::memory_order_release);
}

void shared_name_read(const char *words, size_t size, const uint32_t *seq, char *out) {
  uint64_t copy[kMaxWords];
  std::atomic_ref<uint32_t> s(*const_cast<uint32_t *>(seq));
  for (;;) {
    uint32_t before = s.load(std::memory_order_acquire);
    if (before & 1) {
      _mm_pause();
      continue;
    }
    for (size_t i = 0; i < size / 8; i++) copy[i] = word(words, i).load(std::memory_order_acquire);
    if (s.load(std::memory_order_relaxed) == before) break;
  }
  memcpy(out, copy, size);
  out[size - 1] = 0;
}
