// Tracked memory: every block is recorded with its kind and the caller's
// line and file name, so a host can ask what is still live.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "KernelInternal.h"
#include "VantorHost.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VANTOR_POISON(address, bytes) ASAN_POISON_MEMORY_REGION(address, bytes)
#define VANTOR_UNPOISON(address, bytes) ASAN_UNPOISON_MEMORY_REGION(address, bytes)
#else
#define VANTOR_POISON(address, bytes) ((void)(address), (void)(bytes))
#define VANTOR_UNPOISON(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace {

struct BlockRecord {
  uint64_t size;      // bytes the caller asked for
  uint64_t capacity;  // bytes held; reallocation grows it geometrically
  int32_t kind;
  int32_t line;
  std::u16string fileName;
};

// The records are split by address over shards, each with its own lock, so
// that threads allocating at once seldom wait for one another.
// A released block's record goes back to its shard as a spare node (its
// name's storage with it), so that the next record made there allocates
// neither node nor name.
struct BlockShard {
  using Blocks = std::unordered_map<const void*, BlockRecord>;
  static constexpr size_t kSpareNodes = 8;
  std::mutex mutex;
  Blocks blocks;
  Blocks::node_type spare[kSpareNodes];
  size_t spareCount = 0;

  void Erase(Blocks::iterator it) {
    if (spareCount == kSpareNodes) {
      blocks.erase(it);
      return;
    }
    spare[spareCount++] = blocks.extract(it);
  }
};

constexpr size_t kShards = 64;

struct alignas(64) PaddedShard : BlockShard {};

struct BlockTable {
  PaddedShard shards[kShards];

  BlockShard& For(const void* block) {
    // Blocks are at least 16-byte aligned and often of one size: mix the
    // address so that neighbours spread over the shards.
    uint64_t x = uint64_t(reinterpret_cast<uintptr_t>(block)) >> 4;
    x ^= x >> 17;
    x *= 0x9E3779B97F4A7C15ull;
    return shards[(x >> 40) % kShards];
  }
};

BlockTable& Table() {
  static BlockTable* table = new BlockTable();  // outlives every static destructor
  return *table;
}

// Allocation calls, counted per thread group so that threads allocating at
// once do not share one counter's cache line; the count is their sum.
struct alignas(64) CallCounter {
  std::atomic<uint64_t> calls{0};
};
CallCounter g_allocationCalls[kShards];

void CountAllocationCall() {
  static std::atomic<size_t> threads{0};
  thread_local const size_t mine = threads.fetch_add(1, std::memory_order_relaxed) % kShards;
  g_allocationCalls[mine].calls.fetch_add(1, std::memory_order_relaxed);
}

void Record(void* block, uint64_t size, uint64_t capacity, int32_t kind, int32_t line,
            const char16_t* fileName) {
  BlockShard& shard = Table().For(block);
  std::lock_guard lock(shard.mutex);
  if (shard.spareCount == 0) {
    shard.blocks[block] = BlockRecord{size, capacity, kind, line, fileName ? fileName : u""};
    return;
  }
  BlockShard::Blocks::node_type node = std::move(shard.spare[--shard.spareCount]);
  node.key() = block;
  BlockRecord& record = node.mapped();
  record.size = size;
  record.capacity = capacity;
  record.kind = kind;
  record.line = line;
  record.fileName.assign(fileName ? fileName : u"");
  // An address still recorded (its block freed behind the kernel's back)
  // takes the new record.
  auto inserted = shard.blocks.insert(std::move(node));
  if (!inserted.inserted) inserted.position->second = std::move(inserted.node.mapped());
}

bool MultiplySize(size_t num, size_t size, size_t* total) {
  return !__builtin_mul_overflow(num, size, total);
}

// Blocks of a few to a few hundred kilobytes that a thread frees are kept
// for its next allocations of about their size: the decoder's table, pixel
// stack and rows of one page serve the next page without a trip through the
// C allocator (a page of 32x32 pixels took three such trips each way). A
// kept block is no longer a tracked block: it is neither counted live nor
// handed to anyone until an allocation takes it, and then it holds what a
// fresh block would (zeros when asked for, else the armed fill or whatever
// it held). Sanitizer builds keep none, so that a use after free is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepFreedBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kKeepFreedBlocks = false;
#else
constexpr bool kKeepFreedBlocks = true;
#endif
#else
constexpr bool kKeepFreedBlocks = true;
#endif

class KeptBlocks;
// Set when the thread's kept blocks are destroyed at its exit.
thread_local bool t_keptGone = false;

// Every thread's kept blocks, so that V_ReleaseKeptBlocks reaches them all.
struct KeptRegistry {
  std::mutex mutex;
  std::vector<KeptBlocks*> all;
};
KeptRegistry& Kept() {
  static KeptRegistry* registry = new KeptRegistry();  // outlives every thread's blocks
  return *registry;
}

class KeptBlocks {
 public:
  static constexpr size_t kSmallest = 4096;
  static constexpr size_t kLargest = 256 * 1024;
  static constexpr int kSlots = 4;

  KeptBlocks() {
    std::lock_guard lock(Kept().mutex);
    Kept().all.push_back(this);
  }
  ~KeptBlocks() {
    t_keptGone = true;
    {
      std::lock_guard lock(Kept().mutex);
      std::erase(Kept().all, this);
    }
    Release();
  }

  // A kept block of at least `bytes` and at most twice that; its capacity
  // in *capacity. Null when none fits.
  void* Take(size_t bytes, size_t* capacity) {
    if (bytes < kSmallest || bytes > kLargest) return nullptr;
    std::lock_guard lock(mutex_);
    Slot* best = nullptr;
    for (Slot& slot : slots_) {
      if (slot.block == nullptr || slot.capacity < bytes || slot.capacity / 2 > bytes) continue;
      if (best == nullptr || slot.capacity < best->capacity) best = &slot;
    }
    if (best == nullptr) return nullptr;
    void* block = best->block;
    *capacity = best->capacity;
    *best = Slot{};
    return block;
  }

  // Keeps a freed block; false when it is not of a kept size or every slot
  // is taken (the caller frees it).
  bool Keep(void* block, size_t capacity) {
    if (capacity < kSmallest || capacity > kLargest) return false;
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      if (slot.block != nullptr) continue;
      slot = Slot{block, capacity};
      return true;
    }
    return false;
  }

  // Gives every kept block back to the C library.
  void Release() {
    std::lock_guard lock(mutex_);
    for (Slot& slot : slots_) {
      std::free(slot.block);
      slot = Slot{};
    }
  }

 private:
  struct Slot {
    void* block = nullptr;
    size_t capacity = 0;
  };
  // Taken by its own thread, and by V_ReleaseKeptBlocks from any thread.
  std::mutex mutex_;
  Slot slots_[kSlots];
};

// The calling thread's kept blocks; null once its thread-local objects are
// being destroyed (a block freed then goes back to the C library).
KeptBlocks* ThreadKeptBlocks() {
  if (t_keptGone) return nullptr;
  thread_local KeptBlocks kept;
  return &kept;
}

void* Allocate(size_t bytes, int32_t kind, bool zeroFill, int32_t line, const char16_t* fileName) {
  CountAllocationCall();
  if (VantorConsumeAllocationFault()) return nullptr;
  size_t actual = bytes == 0 ? 1 : bytes;
  size_t capacity = actual;
  KeptBlocks* kept = kKeepFreedBlocks ? ThreadKeptBlocks() : nullptr;
  void* block = kept != nullptr ? kept->Take(actual, &capacity) : nullptr;
  if (block != nullptr) {
    if (zeroFill) std::memset(block, 0, actual);
  } else {
    capacity = actual;
    block = zeroFill ? std::calloc(actual, 1) : std::malloc(actual);
  }
  if (block && !zeroFill) {
    const int32_t fill = VantorAllocationFill();
    if (fill >= 0) std::memset(block, fill, actual);
  }
  if (block) Record(block, bytes, capacity, kind, line, fileName);
  return block;
}

}  // namespace

void* VantorTrackedAlloc(size_t bytes, int32_t kind, bool zeroFill) {
  return Allocate(bytes, kind, zeroFill, 0, u"kernel");
}

void VantorTrackedFree(void* block) {
  if (!block) return;
  uint64_t capacity = 0;
  {
    BlockShard& shard = Table().For(block);
    std::lock_guard lock(shard.mutex);
    auto it = shard.blocks.find(block);
    if (it == shard.blocks.end()) return;  // not a block of ours
    capacity = it->second.capacity;
    shard.Erase(it);
  }
  VANTOR_UNPOISON(block, capacity);
  KeptBlocks* kept = kKeepFreedBlocks ? ThreadKeptBlocks() : nullptr;
  if (kept == nullptr || !kept->Keep(block, capacity)) std::free(block);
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

// A block grown by many small steps (a reader gathering sub-blocks grows its
// buffer by each one's length) costs amortised constant time per step: the
// kernel keeps spare capacity behind the requested size, so the caller's
// view stays exact while most steps neither move nor copy the block.
VANTOR_KERNEL_API void* V_LocalRealloc(void* ptr, size_t size, int32_t line,
                                       const char16_t* fileName) {
  if (!ptr) return V_LocalAlloc(size, 1, line, fileName);
  CountAllocationCall();
  if (VantorConsumeAllocationFault()) return nullptr;
  BlockShard& shard = Table().For(ptr);
  std::unique_lock lock(shard.mutex);
  auto it = shard.blocks.find(ptr);
  if (it == shard.blocks.end()) return nullptr;  // not a block of ours: refuse
  BlockRecord& record = it->second;
  if (size <= record.capacity) {
    if (size > record.size)
      VANTOR_UNPOISON(static_cast<uint8_t*>(ptr) + record.size, size - record.size);
    else
      VANTOR_POISON(static_cast<uint8_t*>(ptr) + size, record.size - size);
    record.size = size;
    record.line = line;
    return ptr;
  }
  uint64_t capacity = record.capacity * 2 > size ? record.capacity * 2 : size;
  void* moved = std::malloc(capacity == 0 ? 1 : capacity);
  if (!moved && capacity > size) {
    capacity = size;
    moved = std::malloc(capacity == 0 ? 1 : capacity);
  }
  if (!moved) return nullptr;
  const int32_t fill = VantorAllocationFill();
  if (fill >= 0) std::memset(moved, fill, capacity == 0 ? 1 : capacity);
  std::memcpy(moved, ptr, record.size);
  VANTOR_POISON(static_cast<uint8_t*>(moved) + size, capacity - size);
  BlockRecord grown = std::move(record);
  shard.blocks.erase(it);
  lock.unlock();
  VANTOR_UNPOISON(ptr, grown.capacity);
  std::free(ptr);
  grown.size = size;
  grown.capacity = capacity;
  grown.line = line;
  // The moved block's record goes to its own shard; between the two, a
  // count of the live blocks (from another thread) may miss it.
  BlockShard& to = Table().For(moved);
  std::lock_guard movedLock(to.mutex);
  to.blocks[moved] = std::move(grown);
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

VANTOR_KERNEL_API void* V_GlobalDuplicate(const void* block, int32_t line,
                                          const char16_t* fileName) {
  uint64_t size = 0;
  {
    BlockShard& shard = Table().For(block);
    std::lock_guard lock(shard.mutex);
    auto it = shard.blocks.find(block);
    if (it == shard.blocks.end() || it->second.kind != V_BLOCK_GLOBAL) return nullptr;
    size = it->second.size;
  }
  void* copy = Allocate(size, V_BLOCK_GLOBAL, false, line, fileName);
  if (copy && size) std::memcpy(copy, block, size);
  return copy;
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
  uint64_t count = 0;
  for (BlockShard& shard : Table().shards) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [address, record] : shard.blocks)
      if (record.kind & kindMask) ++count;
  }
  return count;
}

VANTOR_KERNEL_API uint64_t V_EnumerateBlocks(int32_t kindMask,
                                             void (*visit)(const V_BLOCKINFO*, void*),
                                             void* context) {
  uint64_t count = 0;
  for (BlockShard& shard : Table().shards) {
    std::lock_guard lock(shard.mutex);
    for (const auto& [address, record] : shard.blocks) {
      if (!(record.kind & kindMask)) continue;
      ++count;
      if (visit) {
        V_BLOCKINFO info{address, record.size, record.kind, record.line, record.fileName.c_str()};
        visit(&info, context);
      }
    }
  }
  return count;
}

VANTOR_KERNEL_API void V_ReleaseKeptBlocks(void) {
  std::lock_guard lock(Kept().mutex);
  for (KeptBlocks* kept : Kept().all) kept->Release();
}

VANTOR_KERNEL_API uint64_t V_AllocationCount(void) {
  uint64_t calls = 0;
  for (const CallCounter& counter : g_allocationCalls) calls += counter.calls.load();
  return calls;
}

}  // extern "C"
