// Checksum of index rasters that does not depend on the order in which rows
// arrive: each row's hash is mixed with its row index and the results are
// added, so rows delivered in interlace order sum to the same value as rows
// delivered top to bottom.
#pragma once

#include <cstdint>
#include <cstring>

namespace bench {

inline uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Hash of n index bytes; eight bytes per step.
inline uint64_t RowHash(const uint8_t* row, size_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, row + i, 8);
    h = (h ^ word) * 0x100000001b3ull + (h >> 29);
  }
  uint64_t tail = 0;
  if (i < n) std::memcpy(&tail, row + i, n - i);
  return h ^ (tail * 0x9e3779b97f4a7c15ull);
}

// Contribution of one row of one page.
inline uint64_t RowTerm(uint64_t rowHash, int32_t rowIndex) {
  return Mix(rowHash ^ (uint64_t(uint32_t(rowIndex)) << 40));
}

// Folds a finished page (the sum of its row terms) into a file checksum.
inline uint64_t FoldPage(uint64_t fileSum, uint64_t pageSum, int width, int height) {
  return Mix(fileSum ^ pageSum) + (uint64_t(uint32_t(width)) << 32 | uint32_t(height));
}

// Row indices of an image in the order its rows are stored in the file.
template <typename Visit>
void ForEachStoredRow(int height, bool interlaced, Visit visit) {
  if (!interlaced) {
    for (int y = 0; y < height; ++y) visit(y);
    return;
  }
  static constexpr int kFirst[4] = {0, 4, 2, 1};
  static constexpr int kStep[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = kFirst[pass]; y < height; y += kStep[pass]) visit(y);
}

}  // namespace bench
