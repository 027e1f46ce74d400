// Test helpers over the kernel's host services: memory files and checks that
// a call left no kernel memory, file handle or drawing object behind.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "GifBuilder.h"
#include "VantorHost.h"

namespace testgif {

// Creates (or replaces) the memory file `name` and returns its name.
inline std::u16string PutMemoryFile(const std::u16string& name, const Bytes& bytes) {
  V_MemoryFileSet(name.c_str(), bytes.data(), bytes.size());
  return name;
}

inline Bytes GetMemoryFile(const std::u16string& name) {
  int64_t size = V_MemoryFileGet(name.c_str(), nullptr, 0);
  if (size < 0) return {};
  Bytes bytes(static_cast<size_t>(size));
  V_MemoryFileGet(name.c_str(), bytes.data(), bytes.size());
  return bytes;
}

inline uint64_t OpenHandles() {
  V_FILESTATS stats{};
  V_GetFileStats(&stats);
  return stats.openHandles;
}

// Asserts that nothing the filter takes is still held: local blocks,
// global blocks beyond `globalBlocksAllowed` (a ScanRecord kept in a state),
// open handles and drawing objects.
inline void ExpectKernelClean(uint64_t globalBlocksAllowed = 0) {
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), 0u) << "local kernel blocks left allocated";
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_GLOBAL), globalBlocksAllowed)
      << "global kernel blocks left allocated";
  EXPECT_EQ(OpenHandles(), 0u) << "file handles left open";
  EXPECT_EQ(V_LiveDrawObjectCount(), 0u) << "drawing objects left alive";
}

// Clears injected faults when it goes out of scope.
struct FaultGuard {
  FaultGuard() = default;
  FaultGuard(int32_t kind, int64_t value) { V_SetFault(kind, value); }
  ~FaultGuard() { V_ClearFaults(); }
};

// Sizes the kernel reads a file's storage in, as readers in the field do:
// a byte at a time, an odd small size that splits every block head, the
// usual page, and the whole file at once (kWholeFile).
inline constexpr int64_t kWholeFile = int64_t(1) << 40;
inline constexpr int64_t kReadSizes[] = {1, 13, 4096, kWholeFile};

inline std::string ReadSizeName(int64_t size) {
  return size == kWholeFile ? "WholeFile" : "Reads" + std::to_string(size);
}

}  // namespace testgif
