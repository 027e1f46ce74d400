#include "MemoryMeter.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#include "VantorHost.h"

// Under AddressSanitizer the allocator belongs to the sanitizer; the meter
// then reports nothing rather than fight it.
#if defined(__SANITIZE_ADDRESS__)
#define BENCH_HEAP_METER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BENCH_HEAP_METER 0
#endif
#endif
#ifndef BENCH_HEAP_METER
#define BENCH_HEAP_METER 1
#endif

namespace {

std::atomic<int64_t> g_inUse{0};
std::atomic<int64_t> g_peak{0};
// Counting is on only while a measurement runs: outside it the wrappers touch
// no shared counter, so timed calls on several threads do not contend for
// the counters' cache line.
std::atomic<bool> g_counting{false};

#if BENCH_HEAP_METER
void Added(void* block) {
  if (block == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  const int64_t now =
      g_inUse.fetch_add(int64_t(malloc_usable_size(block)), std::memory_order_relaxed) +
      int64_t(malloc_usable_size(block));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void Removed(void* block) {
  if (block != nullptr && g_counting.load(std::memory_order_relaxed))
    g_inUse.fetch_sub(int64_t(malloc_usable_size(block)), std::memory_order_relaxed);
}
#endif

}  // namespace

#if BENCH_HEAP_METER
// The C library's own entry points, which these wrappers forward to.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);

#define BENCH_EXPORT __attribute__((visibility("default")))

BENCH_EXPORT void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  Added(block);
  return block;
}

BENCH_EXPORT void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  Added(block);
  return block;
}

BENCH_EXPORT void* realloc(void* block, size_t size) {
  // The old block's size is gone once the C library has moved or freed it.
  const int64_t before = block != nullptr ? int64_t(malloc_usable_size(block)) : 0;
  void* moved = __libc_realloc(block, size);
  if (moved == nullptr && size != 0) return nullptr;  // the old block stays as it was
  if (g_counting.load(std::memory_order_relaxed))
    g_inUse.fetch_sub(before, std::memory_order_relaxed);
  Added(moved);
  return moved;
}

BENCH_EXPORT void free(void* block) {
  Removed(block);
  __libc_free(block);
}

BENCH_EXPORT void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  Added(block);
  return block;
}

BENCH_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}

BENCH_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}

BENCH_EXPORT void* valloc(size_t size) {
  return memalign(4096, size);
}
}  // extern "C"
#endif

namespace bench {

void StartHeapMeter() {
  g_counting.store(false);
  // Blocks the kernel kept from earlier calls would serve this one unseen.
  V_ReleaseKeptBlocks();
  g_inUse.store(0);
  g_peak.store(0);
  g_counting.store(true);
}

uint64_t StopHeapMeter() {
  g_counting.store(false);
  return uint64_t(std::max<int64_t>(g_peak.load(), 0));
}

bool HeapMeterActive() {
  return BENCH_HEAP_METER != 0;
}

}  // namespace bench
