// Packing of rows to 1-7 bits per pixel, most significant bit first.
//
// A row arrives as one index byte per pixel and is packed in place: pixel x
// takes bitsPerPixel bits from bit x * bitsPerPixel on, counted from the top
// bit of the first byte, and keeps the low bits of its index. The packed
// position never runs ahead of the unpacked one, so every index byte is read
// before its place is written. Whole bytes are produced in one pass; the bits
// of the last byte beyond the last pixel keep what the byte held before.
#include <bit>
#include <cstring>

#include "Gif.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "eight index bytes are read as one little-endian word");

constexpr int32_t kGroupPixels = 8;  // a group of 8 pixels packs to Bits bytes

inline uint64_t SwapBytes(uint64_t v) {
  return __builtin_bswap64(v);
}

// Packs whole groups of 8 pixels, each into Bits bytes written with one
// 8-byte store; the store's bytes past the group are written again by the
// next group or by the tail, so groups stop 8 bytes before the row's last
// packed byte. Group g's store ends at g * Bits + 8, never past the start of
// the next group's index bytes. Returns the number of pixels packed.
template <int Bits>
int32_t PackGroups(uint8_t* row, int32_t width, int64_t packedBytes) {
  constexpr uint64_t kMask = ((1u << Bits) - 1) * 0x0101010101010101u;
  constexpr uint64_t kLow16 = 0x00FF00FF00FF00FFu;
  constexpr uint64_t kLow32 = 0x0000FFFF0000FFFFu;
  int32_t groups = width / kGroupPixels;
  const int64_t fitting = packedBytes >= 8 ? (packedBytes - 8) / Bits + 1 : 0;
  if (groups > fitting) groups = int32_t(fitting);
  for (int32_t g = 0; g < groups; ++g) {
    uint64_t indices;
    std::memcpy(&indices, row + int64_t(g) * kGroupPixels, sizeof(indices));
    // Index byte k (k = 0 first) holds pixel k; pairs, then fours, then
    // the eight are joined with the earlier pixel above the later one.
    const uint64_t low = indices & kMask;
    const uint64_t pairs = (low & kLow16) << Bits | ((low >> 8) & kLow16);
    const uint64_t fours = (pairs & kLow32) << (2 * Bits) | ((pairs >> 16) & kLow32);
    const uint64_t packed = (fours & 0xFFFFFFFFu) << (4 * Bits) | fours >> 32;
    const uint64_t bytes = SwapBytes(packed << (64 - kGroupPixels * Bits));
    std::memcpy(row + int64_t(g) * Bits, &bytes, sizeof(bytes));
  }
  return groups * kGroupPixels;
}

}  // namespace

void PackRow(uint8_t* row, int32_t width, int32_t bitsPerPixel) {
  if (bitsPerPixel < 1 || bitsPerPixel > 7 || width <= 0) return;
  const uint32_t mask = (1u << bitsPerPixel) - 1;
  const int64_t totalBits = int64_t(width) * bitsPerPixel;
  const int64_t lastByte = (totalBits - 1) / 8;
  const int32_t tailBits = int32_t(totalBits % 8);
  // The last byte lies at or before the last pixel's own byte, so it still
  // holds its index byte here; its bits past the row are kept from it.
  const uint8_t lastOriginal = row[lastByte];

  int32_t x = 0;
  switch (bitsPerPixel) {
    case 1:
      x = PackGroups<1>(row, width, lastByte + 1);
      break;
    case 2:
      x = PackGroups<2>(row, width, lastByte + 1);
      break;
    case 3:
      x = PackGroups<3>(row, width, lastByte + 1);
      break;
    case 4:
      x = PackGroups<4>(row, width, lastByte + 1);
      break;
    case 5:
      x = PackGroups<5>(row, width, lastByte + 1);
      break;
    case 6:
      x = PackGroups<6>(row, width, lastByte + 1);
      break;
    default:
      x = PackGroups<7>(row, width, lastByte + 1);
      break;
  }
  int64_t out = int64_t(x) / kGroupPixels * bitsPerPixel;

  // The remaining pixels through an accumulator of pending bits.
  uint32_t pending = 0;
  int32_t pendingBits = 0;
  for (; x < width; ++x) {
    pending = (pending << bitsPerPixel) | (row[x] & mask);
    pendingBits += bitsPerPixel;
    if (pendingBits >= 8) {
      pendingBits -= 8;
      row[out++] = uint8_t(pending >> pendingBits);
      pending &= (1u << pendingBits) - 1;
    }
  }
  if (tailBits != 0) {
    const uint32_t keep = 0xFFu >> tailBits;
    row[lastByte] = uint8_t((lastOriginal & keep) | ((pending << (8 - tailBits)) & ~keep));
  }
}

void PutPackedPixel(uint8_t* row, int32_t x, int32_t bitsPerPixel, uint32_t index) {
  if (x < 0) return;
  if (bitsPerPixel < 1 || bitsPerPixel > 7) {
    row[x] = uint8_t(index);
    return;
  }
  const int64_t bit = int64_t(x) * bitsPerPixel;
  uint8_t* p = row + bit / 8;
  const int32_t offset = int32_t(bit % 8);
  const uint32_t mask = (1u << bitsPerPixel) - 1;
  if (offset + bitsPerPixel <= 8) {
    const int32_t shift = 8 - offset - bitsPerPixel;
    p[0] = uint8_t((p[0] & ~(mask << shift)) | ((index & mask) << shift));
    return;
  }
  // The pixel spans two bytes, taken as one big-endian 16-bit unit.
  const int32_t shift = 16 - offset - bitsPerPixel;
  uint32_t unit = uint32_t(p[0]) << 8 | p[1];
  unit = (unit & ~(mask << shift)) | ((index & mask) << shift);
  p[0] = uint8_t(unit >> 8);
  p[1] = uint8_t(unit);
}
