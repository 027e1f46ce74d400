// Shared between the kernel's own source files; not part of any interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Fault injection state (Faults.cpp).
bool VantorConsumeDrawObjectFault();
bool VantorConsumeAllocationFault();
bool VantorOpenFault();
// The byte new blocks that are not zero-filled are filled with; -1: none.
int32_t VantorAllocationFill();
// File offsets of armed short reads and writes; -1: none. Read on every
// file call, so they are plain atomics rather than calls.
extern std::atomic<int64_t> g_vantorShortReadAt;
extern std::atomic<int64_t> g_vantorShortWriteAt;
extern std::atomic<int64_t> g_vantorWriteBackFailAt;
// Bytes each read of a file's storage asks for; 0: the handle's own.
extern std::atomic<uint64_t> g_vantorReadSize;
inline int64_t VantorShortReadOffset() {
  return g_vantorShortReadAt.load(std::memory_order_relaxed);
}
inline int64_t VantorShortWriteOffset() {
  return g_vantorShortWriteAt.load(std::memory_order_relaxed);
}
inline int64_t VantorWriteBackFailOffset() {
  return g_vantorWriteBackFailAt.load(std::memory_order_relaxed);
}

// Tracked blocks of kinds the filter does not allocate itself (Memory.cpp).
void* VantorTrackedAlloc(size_t bytes, int32_t kind, bool zeroFill);
void VantorTrackedFree(void* block);
