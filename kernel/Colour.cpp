// Palette matching and in-place row conversion between palette indices
// (1 to 8 bits, packed most significant bit first) and 24/32-bit colour.
#include <cstring>
#include <vector>

#include "VantorHost.h"

namespace {

struct Pixel {
  // Holds a palette index only when the source row is indexed; colour sources set it to 0.
  uint8_t index;
  uint8_t r, g, b, a;
};

bool IsIndexFormat(int32_t bits) {
  return bits >= 1 && bits <= 8;
}
bool IsColourFormat(int32_t bits) {
  return bits == 24 || bits == 32;
}

// Rows are rounded up to a multiple of 4 bytes: 10 pixels of 24 bits take 30 bytes and give 32.
uint64_t RowBytes(int64_t width, int64_t bits) {
  return uint64_t((width * bits + 31) / 32) * 4;
}

// Goes bit by bit, so a value may cross a byte boundary: 3 bits at offset 6 take the last two bits
// of byte 0 and the first of byte 1.
uint32_t ReadBits(const uint8_t* row, uint64_t bitOffset, int32_t bits) {
  uint32_t value = 0;
  for (int32_t k = 0; k < bits; ++k) {
    uint64_t bit = bitOffset + uint64_t(k);
    value = (value << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
  }
  return value;
}

// Changes only the addressed bits, so neighbouring pixels in the same byte, and unused bits at the
// row's end, keep their values.
void WriteBits(uint8_t* row, uint64_t bitOffset, int32_t bits, uint32_t value) {
  for (int32_t k = 0; k < bits; ++k) {
    uint64_t bit = bitOffset + uint64_t(k);
    uint8_t mask = uint8_t(0x80u >> (bit & 7));
    if ((value >> (bits - 1 - k)) & 1u)
      row[bit >> 3] |= mask;
    else
      row[bit >> 3] &= uint8_t(~mask);
  }
}

// Compares by unweighted squared distance. The strict comparison makes the lowest index win a tie,
// and an exact match ends the search.
uint32_t Nearest(const tagRGBQUAD* palette, uint32_t colors, uint32_t r, uint32_t g, uint32_t b) {
  uint32_t best = 0;
  uint64_t bestDistance = ~uint64_t(0);
  for (uint32_t i = 0; i < colors; ++i) {
    int64_t dr = int64_t(palette[i].rgbRed) - r, dg = int64_t(palette[i].rgbGreen) - g,
            db = int64_t(palette[i].rgbBlue) - b;
    uint64_t distance = uint64_t(dr * dr + dg * dg + db * db);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = i;
      if (distance == 0) break;
    }
  }
  return best;
}

// Widens a row of `width` palette indices of kBits bits, packed most
// significant bit first, to one byte per index, in place. It runs from the
// end back: the pixels past the last whole group of eight one by one, then
// eight pixels (kBits bytes) at a time. Every step reads bytes at or below
// the first byte it writes, and each group is read whole before it is
// written, so nothing is overwritten before it is read.
template <int32_t kBits>
void WidenIndices(uint8_t* row, int32_t width) {
  constexpr uint32_t kMask = (1u << kBits) - 1;
  const int32_t groups = width / 8;
  for (int32_t x = width - 1; x >= groups * 8; --x) {
    const uint32_t bit = uint32_t(x) * uint32_t(kBits);
    const uint32_t byte = bit >> 3;
    const uint32_t offset = bit & 7;
    // The 16-bit window holds this byte on top and, if the pixel runs on, the next one below. With
    // 3 bits and x = 10, the pixel starts at bit 30, so byte is 3, offset is 6 and the shift is 16
    // - 6 - 3 = 7.
    uint32_t unit = uint32_t(row[byte]) << 8;
    // 1, 2 and 4 bits never straddle a byte boundary.
    if ((8 % kBits) != 0 && offset + kBits > 8) unit |= row[byte + 1];
    row[x] = uint8_t((unit >> (16 - offset - kBits)) & kMask);
  }
  for (int32_t g = groups - 1; g >= 0; --g) {
    const uint8_t* in = row + g * kBits;
    uint64_t packed = 0;
#pragma GCC unroll 8
    for (int32_t k = 0; k < kBits; ++k) packed = packed << 8 | in[k];
    uint8_t out[8];
#pragma GCC unroll 8
    // The first pixel is in the highest bits: with 3 bits the shifts run from 21 down to 0.
    for (int32_t j = 0; j < 8; ++j) out[j] = uint8_t((packed >> (kBits * (7 - j))) & kMask);
    std::memcpy(row + size_t(g) * 8, out, sizeof(out));
  }
}

}  // namespace

extern "C" {

// A missing or empty palette gives 0, which looks the same as a match on entry 0.
VANTOR_KERNEL_API uint32_t V_FindPaletteIndex(const tagRGBQUAD* pPalette, uint32_t uColors,
                                              uint32_t uRed, uint32_t uGreen, uint32_t uBlue) {
  if (!pPalette || uColors == 0) return 0;
  return Nearest(pPalette, uColors > 256 ? 256 : uColors, uRed, uGreen, uBlue);
}

// V_ConvertBuffer works in place, so the buffer must hold the larger of the two rows. Ten pixels
// from 8 to 24 bits give max(12, 32) = 32. Sizes beyond 32 bits are capped at the largest value.
VANTOR_KERNEL_API uint32_t V_CalcConvertSize(int32_t nInWidth, int32_t nInBitsPixel,
                                             int32_t nOutWidth, int32_t nOutBitsPixel) {
  if (nInWidth < 0 || nOutWidth < 0 || nInBitsPixel < 0 || nOutBitsPixel < 0) return 0;
  uint64_t in = RowBytes(nInWidth, nInBitsPixel), out = RowBytes(nOutWidth, nOutBitsPixel);
  uint64_t bytes = in > out ? in : out;
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(bytes);
}

// The buffer must have room for the wider of the source and target rows. A source palette must
// cover every index found in the row, and a target palette must have 2^nBitsPerPixelDst entries,
// since Nearest scans that many.
VANTOR_KERNEL_API int32_t V_ConvertBuffer(uint8_t* pBuffer, int32_t nWidth,
                                          int32_t nBitsPerPixelSrc, int32_t nBitsPerPixelDst,
                                          int32_t nOrderSrc, int32_t nOrderDst,
                                          const tagRGBQUAD* pPaletteSrc,
                                          const tagRGBQUAD* pPaletteDst) {
  const int32_t src = nBitsPerPixelSrc, dst = nBitsPerPixelDst;
  if (!pBuffer || nWidth < 0) return FILTER_NULL_RECORD;
  if (!(IsIndexFormat(src) || IsColourFormat(src)) || !(IsIndexFormat(dst) || IsColourFormat(dst)))
    return FILTER_BAD_BITS_PER_PIXEL;
  if (nWidth == 0) return FILTER_SUCCESS;
  // A missing palette on either side counts as equal, so indices are then carried over without
  // colour matching.
  const bool samePalette = pPaletteSrc == pPaletteDst || !pPaletteSrc || !pPaletteDst;
  // Channel order matters only between colour formats, palettes only between index formats.
  if (src == dst && (IsIndexFormat(src) ? samePalette : nOrderSrc == nOrderDst))
    return FILTER_SUCCESS;
  if (IsIndexFormat(src) && dst == 8 && samePalette) {
    switch (src) {
      case 1:
        WidenIndices<1>(pBuffer, nWidth);
        break;
      case 2:
        WidenIndices<2>(pBuffer, nWidth);
        break;
      case 3:
        WidenIndices<3>(pBuffer, nWidth);
        break;
      case 4:
        WidenIndices<4>(pBuffer, nWidth);
        break;
      case 5:
        WidenIndices<5>(pBuffer, nWidth);
        break;
      case 6:
        WidenIndices<6>(pBuffer, nWidth);
        break;
      default:
        // Only 7 bits arrive here: 8 to 8 with the same palette has already returned above.
        WidenIndices<7>(pBuffer, nWidth);
        break;
    }
    return FILTER_SUCCESS;
  }

  // Read every pixel first, then write: the row is converted in place.
  thread_local std::vector<Pixel> pixels;
  // The vector is kept per thread to save allocations, and resize leaves old elements as they
  // were, so both branches below set all the fields of a pixel.
  pixels.resize(size_t(nWidth));
  for (int32_t x = 0; x < nWidth; ++x) {
    Pixel& p = pixels[size_t(x)];
    if (IsIndexFormat(src)) {
      p.index = src == 8 ? pBuffer[x] : uint8_t(ReadBits(pBuffer, uint64_t(x) * src, src));
      if (pPaletteSrc) {
        p.r = pPaletteSrc[p.index].rgbRed;
        p.g = pPaletteSrc[p.index].rgbGreen;
        p.b = pPaletteSrc[p.index].rgbBlue;
      } else {
        // Without a palette the index becomes an even grey ramp: at 2 bits, index 1 gives 255 / 3
        // = 85 and index 3 gives 255.
        p.r = p.g = p.b = uint8_t(p.index * 255 / ((1u << src) - 1));
      }
      p.a = 255;
    } else {
      const uint8_t* q = pBuffer + uint64_t(x) * (src / 8);
      bool bgr = nOrderSrc == V_ORDER_BGR;
      p.r = bgr ? q[2] : q[0];
      p.g = q[1];
      p.b = bgr ? q[0] : q[2];
      p.a = src == 32 ? q[3] : 255;
      p.index = 0;
    }
  }

  const uint32_t dstColors = IsIndexFormat(dst) ? (1u << dst) : 0;
  // A key uses 24 bits, so the all-ones start value matches none and the first pixel is computed.
  // Runs of one colour then skip the palette search.
  uint32_t cachedKey = ~0u, cachedIndex = 0;
  for (int32_t x = 0; x < nWidth; ++x) {
    const Pixel& p = pixels[size_t(x)];
    if (IsIndexFormat(dst)) {
      uint32_t index = p.index;
      if (!IsIndexFormat(src) || !samePalette) {
        uint32_t key = uint32_t(p.r) << 16 | uint32_t(p.g) << 8 | p.b;
        if (key != cachedKey) {
          cachedKey = key;
          // Without a target palette the weighted grey is scaled to the index range: pure red
          // gives 76245 / 1000 = 76, and at 4 bits 76 * 15 / 255 = 4.
          cachedIndex = pPaletteDst ? Nearest(pPaletteDst, dstColors, p.r, p.g, p.b)
                                    : ((p.r * 299u + p.g * 587u + p.b * 114u) / 1000u) *
                                          (dstColors - 1) / 255u;
        }
        index = cachedIndex;
      }
      // A carried-over index too large for the target keeps its low bits: 200 becomes 8 at 4 bits.
      index &= dstColors - 1;
      if (dst == 8)
        pBuffer[x] = uint8_t(index);
      else
        WriteBits(pBuffer, uint64_t(x) * dst, dst, index);
    } else {
      uint8_t* q = pBuffer + uint64_t(x) * (dst / 8);
      bool bgr = nOrderDst == V_ORDER_BGR;
      q[0] = bgr ? p.b : p.r;
      q[1] = p.g;
      q[2] = bgr ? p.r : p.b;
      // Alpha is dropped for 24-bit targets; sources without alpha were given 255 when read.
      if (dst == 32) q[3] = p.a;
    }
  }
  return FILTER_SUCCESS;
}

}  // extern "C"
