// The tail mover: closing a range (the file gets shorter) and opening a gap
// (the file gets longer) through its 1024-byte buffer, checked byte for byte
// against a model, and its reports of short writes and reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Gif.h"
#include "KernelChecks.h"

namespace {

using testgif::Bytes;

const std::u16string kName = u"mover.bin";

Bytes Pattern(size_t length, uint32_t seed) {
  Bytes bytes(length);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = uint8_t(state >> 16);
  }
  return bytes;
}

// What the file holds after the move: everything from source on stands at
// target; a gap keeps its old bytes, and zeros where it lies past the old end.
Bytes Expected(const Bytes& before, int32_t source, int32_t target) {
  if (target <= source) {
    Bytes after(before.begin(), before.begin() + target);
    after.insert(after.end(), before.begin() + source, before.end());
    return after;
  }
  const size_t gap = size_t(target - source);
  Bytes after(before.size() + gap, 0);
  std::copy(before.begin(), before.begin() + std::min<size_t>(size_t(target), before.size()),
            after.begin());
  std::copy(before.begin() + source, before.end(), after.begin() + target);
  return after;
}

int32_t MoveInFile(int32_t source, int32_t target) {
  V_HFILE file = V_RedirectedOpen(kName.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  EXPECT_NE(file, V_INVALID_HFILE);
  if (file == V_INVALID_HFILE) return 0;
  const int32_t result = MoveFileTail(file, source, target);
  V_RedirectedClose(file);
  return result;
}

struct MoveCase {
  size_t length;
  int32_t source;
  int32_t target;
};

std::string Describe(const MoveCase& c) {
  return "length " + std::to_string(c.length) + " source " + std::to_string(c.source) + " target " +
         std::to_string(c.target);
}

// Tails and gaps on both sides of the buffer size, empty tails, gaps longer
// than the tail, and ranges that start at 0.
const MoveCase kMoves[] = {
    {100, 40, 40},       {100, 100, 10},    {100, 60, 10},      {1100, 76, 0},
    {1100, 77, 0},       {1100, 75, 0},     {2048, 1024, 0},    {3000, 2000, 1},
    {5000, 10, 5},       {6000, 5000, 100}, {3000, 1, 0},       {100, 10, 11},
    {100, 10, 1034},     {100, 100, 200},   {2100, 1076, 2100}, {2100, 1077, 2101},
    {2100, 1075, 2099},  {5000, 100, 1124}, {5000, 100, 1123},  {5000, 100, 1125},
    {5000, 4990, 20000}, {40, 0, 3000},     {5000, 0, 1},       {3072, 1024, 2048},
};

TEST(MoveFileTail, MovesTheTailByteForByte) {
  for (const MoveCase& c : kMoves) {
    SCOPED_TRACE(Describe(c));
    const Bytes before = Pattern(c.length, uint32_t(c.length + c.source));
    testgif::PutMemoryFile(kName, before);
    EXPECT_EQ(MoveInFile(c.source, c.target), FILTER_SUCCESS);
    const Bytes after = testgif::GetMemoryFile(kName);
    EXPECT_EQ(after.size(), before.size() + size_t(c.target) - size_t(c.source));
    EXPECT_EQ(after, Expected(before, c.source, c.target));
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

// A short write at any offset that the move writes to is reported; opening a
// gap that cannot be lengthened gives the file back unchanged.
TEST(MoveFileTail, ShortWritesAreReported) {
  const MoveCase cases[] = {{4000, 2500, 300}, {3000, 1000, 2500}, {1500, 100, 5000}};
  for (const MoveCase& c : cases) {
    const Bytes before = Pattern(c.length, 7);
    const Bytes expected = Expected(before, c.source, c.target);
    const int64_t firstWrite = std::min(c.source, c.target);
    for (int64_t at = firstWrite; at < int64_t(expected.size()); ++at) {
      SCOPED_TRACE(Describe(c) + " short write at " + std::to_string(at));
      testgif::PutMemoryFile(kName, before);
      int32_t result;
      {
        testgif::FaultGuard fault(V_FAULT_SHORT_WRITE, at);
        result = MoveInFile(c.source, c.target);
      }
      ASSERT_EQ(result, FILTER_WRITE_FAILED);
      if (c.target > c.source && at >= int64_t(before.size())) {
        EXPECT_EQ(testgif::GetMemoryFile(kName), before) << "a gap that failed to open";
      }
      testgif::ExpectKernelClean();
    }
  }
  V_MemoryFileRemove(kName.c_str());
}

// A read that fails part-way is reported and, when closing a range, the file
// is not cut short over bytes that were never moved.
TEST(MoveFileTail, ShortReadsAreReported) {
  const MoveCase cases[] = {{4000, 2500, 300}, {3000, 1000, 2500}};
  for (const MoveCase& c : cases) {
    const Bytes before = Pattern(c.length, 11);
    for (int64_t at = c.source; at < int64_t(before.size()); at += 97) {
      SCOPED_TRACE(Describe(c) + " short read at " + std::to_string(at));
      testgif::PutMemoryFile(kName, before);
      int32_t result;
      {
        testgif::FaultGuard fault(V_FAULT_SHORT_READ, at);
        result = MoveInFile(c.source, c.target);
      }
      ASSERT_EQ(result, FILTER_READ_FAILED);
      if (c.target < c.source) {
        EXPECT_EQ(testgif::GetMemoryFile(kName).size(), before.size());
      }
      testgif::ExpectKernelClean();
    }
  }
  V_MemoryFileRemove(kName.c_str());
}

TEST(MoveFileTail, SourcePastTheEndMovesNothing) {
  const Bytes before = Pattern(300, 3);
  testgif::PutMemoryFile(kName, before);
  EXPECT_NE(MoveInFile(301, 10), FILTER_SUCCESS);
  EXPECT_NE(MoveInFile(-5, 10), FILTER_SUCCESS);
  EXPECT_EQ(testgif::GetMemoryFile(kName), before);
  testgif::ExpectKernelClean();
  V_MemoryFileRemove(kName.c_str());
}

}  // namespace
