// Packing of rows to 1-7 bits per pixel, most significant bit first.
//
// A row arrives as one index byte per pixel and is packed in place: pixel x
// takes bitsPerPixel bits from bit x * bitsPerPixel on, counted from the top
// bit of the first byte, and keeps the low bits of its index. The packed
// position never runs ahead of the unpacked one, so every index byte is read
// before its place is written. Whole bytes are produced in one pass; the bits
// of the last byte beyond the last pixel keep what the byte held before.
#include "Gif.h"

namespace {

// Packs pixels that fill whole bytes, pixelsPerByte at a time, for the widths
// that divide 8. Returns the number of pixels packed.
template <int Bits>
int32_t PackWholeBytes(uint8_t* row, int32_t width) {
  constexpr int kPerByte = 8 / Bits;
  constexpr uint32_t kMask = (1u << Bits) - 1;
  const int32_t bytes = width / kPerByte;
  const uint8_t* in = row;
  for (int32_t i = 0; i < bytes; ++i, in += kPerByte) {
    uint32_t packed = 0;
    for (int k = 0; k < kPerByte; ++k) packed = (packed << Bits) | (in[k] & kMask);
    row[i] = uint8_t(packed);
  }
  return bytes * kPerByte;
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
  int64_t out = 0;
  switch (bitsPerPixel) {
    case 1:
      x = PackWholeBytes<1>(row, width);
      break;
    case 2:
      x = PackWholeBytes<2>(row, width);
      break;
    case 4:
      x = PackWholeBytes<4>(row, width);
      break;
    default:
      break;
  }
  out = int64_t(x) * bitsPerPixel / 8;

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
