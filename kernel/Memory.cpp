// Tracked memory: every block is recorded with its kind and the caller's
// line and file name, so a host can ask what is still live.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "KernelInternal.h"
#include "VantorHost.h"

namespace {

struct BlockRecord {
  uint64_t size;
  int32_t kind;
  int32_t line;
  std::u16string fileName;
};

struct BlockTable {
  std::mutex mutex;
  std::unordered_map<const void*, BlockRecord> blocks;
};

BlockTable& Table() {
  static BlockTable* table = new BlockTable();  // outlives every static destructor
  return *table;
}

std::atomic<uint64_t> g_allocationCalls{0};

void Record(void* block, uint64_t size, int32_t kind, int32_t line, const char16_t* fileName) {
  BlockTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.blocks[block] = BlockRecord{size, kind, line, fileName ? fileName : u""};
}

// Removes the block from the table; false when it was not a block of ours.
bool Forget(const void* block) {
  BlockTable& table = Table();
  std::lock_guard lock(table.mutex);
  return table.blocks.erase(block) != 0;
}

bool MultiplySize(size_t num, size_t size, size_t* total) {
  return !__builtin_mul_overflow(num, size, total);
}

void* Allocate(size_t bytes, int32_t kind, bool zeroFill, int32_t line, const char16_t* fileName) {
  ++g_allocationCalls;
  if (VantorConsumeAllocationFault()) return nullptr;
  size_t actual = bytes == 0 ? 1 : bytes;
  void* block = zeroFill ? std::calloc(actual, 1) : std::malloc(actual);
  if (block) Record(block, bytes, kind, line, fileName);
  return block;
}

}  // namespace

void* VantorTrackedAlloc(size_t bytes, int32_t kind, bool zeroFill) {
  return Allocate(bytes, kind, zeroFill, 0, u"kernel");
}

void VantorTrackedFree(void* block) {
  if (block && Forget(block)) std::free(block);
}

extern "C" {

VANTOR_KERNEL_API void* V_LocalAlloc(size_t num, size_t size, int32_t line,
                                     const char16_t* fileName) {
  size_t total;
  if (!MultiplySize(num, size, &total)) return nullptr;
  return Allocate(total, V_BLOCK_LOCAL, false, line, fileName);
}

VANTOR_KERNEL_API void* V_LocalAllocInit(size_t num, size_t size, int32_t line,
                                         const char16_t* fileName) {
  size_t total;
  if (!MultiplySize(num, size, &total)) return nullptr;
  return Allocate(total, V_BLOCK_LOCAL, true, line, fileName);
}

VANTOR_KERNEL_API void* V_LocalRealloc(void* ptr, size_t size, int32_t line,
                                       const char16_t* fileName) {
  if (!ptr) return V_LocalAlloc(size, 1, line, fileName);
  ++g_allocationCalls;
  if (VantorConsumeAllocationFault()) return nullptr;
  BlockTable& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.blocks.find(ptr);
  if (it == table.blocks.end()) return nullptr;  // not a block of ours: refuse
  void* moved = std::realloc(ptr, size == 0 ? 1 : size);
  if (!moved) return nullptr;
  BlockRecord record = std::move(it->second);
  table.blocks.erase(it);
  record.size = size;
  record.line = line;
  table.blocks[moved] = std::move(record);
  return moved;
}

VANTOR_KERNEL_API void V_LocalFree(void* ptr, int32_t, const char16_t*) {
  VantorTrackedFree(ptr);
}

VANTOR_KERNEL_API void* V_GlobalAllocInit(size_t num, size_t size, int32_t line,
                                          const char16_t* fileName) {
  size_t total;
  if (!MultiplySize(num, size, &total)) return nullptr;
  return Allocate(total, V_BLOCK_GLOBAL, true, line, fileName);
}

VANTOR_KERNEL_API void V_GlobalFree(void* ptr, int32_t, const char16_t*) {
  VantorTrackedFree(ptr);
}

VANTOR_KERNEL_API void V_MemorySet(void* pDest, int32_t value, size_t n) {
  if (pDest && n) std::memset(pDest, value, n);
}

VANTOR_KERNEL_API void V_MemoryCopy(void* pDest, const void* pSrc, size_t n) {
  if (pDest && pSrc && n) std::memmove(pDest, pSrc, n);
}

VANTOR_KERNEL_API int32_t V_MemoryCompare(const void* pA, const void* pB, size_t n) {
  if (n == 0) return 0;
  if (!pA || !pB) return pA == pB ? 0 : 1;
  return std::memcmp(pA, pB, n);
}

VANTOR_KERNEL_API uint64_t V_LiveBlockCount(int32_t kindMask) {
  BlockTable& table = Table();
  std::lock_guard lock(table.mutex);
  uint64_t count = 0;
  for (const auto& [address, record] : table.blocks)
    if (record.kind & kindMask) ++count;
  return count;
}

VANTOR_KERNEL_API uint64_t V_EnumerateBlocks(int32_t kindMask,
                                             void (*visit)(const V_BLOCKINFO*, void*),
                                             void* context) {
  BlockTable& table = Table();
  std::lock_guard lock(table.mutex);
  uint64_t count = 0;
  for (const auto& [address, record] : table.blocks) {
    if (!(record.kind & kindMask)) continue;
    ++count;
    if (visit) {
      V_BLOCKINFO info{address, record.size, record.kind, record.line, record.fileName.c_str()};
      visit(&info, context);
    }
  }
  return count;
}

VANTOR_KERNEL_API uint64_t V_AllocationCount(void) {
  return g_allocationCalls.load();
}

}  // extern "C"
