// Row packing: in-place packing to 1-7 bits per pixel against a bit-by-bit
// model, the bits past the last pixel, single pixels, and the unpacking
// helper of the tests.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "FilterDriver.h"
#include "Gif.h"

namespace testgif {
namespace {

// Bit-by-bit model: pixel x's low b bits at bit x*b from the top bit of
// byte 0; every other bit of the original row kept.
std::vector<uint8_t> ModelPack(std::vector<uint8_t> row, int width, int b) {
  if (b < 1 || b > 7) return row;
  std::vector<uint8_t> indices(row.begin(), row.begin() + width);
  for (int x = 0; x < width; ++x) {
    for (int k = 0; k < b; ++k) {
      int bit = x * b + k;
      int value = (indices[size_t(x)] >> (b - 1 - k)) & 1;
      uint8_t& byte = row[size_t(bit / 8)];
      int shift = 7 - bit % 8;
      byte = uint8_t((byte & ~(1 << shift)) | (value << shift));
    }
  }
  return row;
}

struct PackingCase {
  int bits;
  std::vector<uint8_t> indices;
  std::vector<uint8_t> packedPrefix;  // expected leading bytes
  uint8_t checkMask;                  // bits of the last expected byte checked
};

TEST(PackRow, KnownRows) {
  const PackingCase cases[] = {
      // 1, 0, 1, 1 gives the top four bits 1011; the low four keep the
      // first index byte's low bits (1 -> 0001).
      {1, {1, 0, 1, 1}, {0xB1}, 0xFF},
      // 0x1F and 0x22 keep their low nibbles: 0xF2.
      {4, {0x1F, 0x22}, {0xF2}, 0xFF},
      // 3 bits: pixel 2 takes bits 1-0 of byte 0 and bit 7 of byte 1.
      {3, {1, 2, 7}, {0x2B, 0x80}, 0x80},
      {2, {3, 2, 1, 0, 3}, {0xE4, 0xC0}, 0xC0},
      {7, {0x7F, 0x00}, {0xFE, 0x00}, 0xFC},
      {5, {0x1F, 0x01, 0x10}, {0xF8, 0x60}, 0xFE},
  };
  for (const PackingCase& c : cases) {
    std::vector<uint8_t> row = c.indices;
    row.resize(row.size() + 4, 0);
    PackRow(row.data(), int(c.indices.size()), c.bits);
    for (size_t i = 0; i < c.packedPrefix.size(); ++i) {
      uint8_t mask = i + 1 == c.packedPrefix.size() ? c.checkMask : 0xFF;
      EXPECT_EQ(row[i] & mask, c.packedPrefix[i] & mask) << "bits " << c.bits << " byte " << i;
    }
  }
}

TEST(PackRow, MatchesTheBitModelForEveryDepthAndWidth) {
  std::mt19937 random(42);
  for (int bits = 0; bits <= 9; ++bits) {
    for (int width = 0; width <= 70; ++width) {
      std::vector<uint8_t> row(size_t(width) + 8);
      for (auto& v : row) v = uint8_t(random());
      std::vector<uint8_t> expected = ModelPack(row, width, bits);
      PackRow(row.data(), width, bits);
      ASSERT_EQ(row, expected) << "bits " << bits << " width " << width;
    }
  }
}

TEST(PackRow, UnpackRowIsItsInverse) {
  std::mt19937 random(9);
  for (int bits = 1; bits <= 8; ++bits) {
    const int width = 1001;
    std::vector<uint8_t> indices(width);
    for (auto& v : indices) v = uint8_t(random() & ((1u << bits) - 1));
    std::vector<uint8_t> row = indices;
    row.resize(row.size() + 4);
    PackRow(row.data(), width, bits);
    EXPECT_EQ(UnpackRow(row.data(), width, bits), indices) << "bits " << bits;
  }
}

TEST(PutPackedPixel, ChangesOnlyThatPixelsBits) {
  std::mt19937 random(5);
  for (int bits = 1; bits <= 8; ++bits) {
    for (int x = 0; x < 24; ++x) {
      std::vector<uint8_t> row(32);
      for (auto& v : row) v = uint8_t(random());
      // Model: unpack, set, pack over the same bytes.
      std::vector<uint8_t> expected = row;
      uint32_t index = random();
      if (bits == 8) {
        expected[size_t(x)] = uint8_t(index);
      } else {
        for (int k = 0; k < bits; ++k) {
          int bit = x * bits + k;
          int value = (index >> (bits - 1 - k)) & 1;
          uint8_t& byte = expected[size_t(bit / 8)];
          int shift = 7 - bit % 8;
          byte = uint8_t((byte & ~(1 << shift)) | (value << shift));
        }
      }
      PutPackedPixel(row.data(), x, bits, index);
      ASSERT_EQ(row, expected) << "bits " << bits << " x " << x;
    }
  }
}

}  // namespace
}  // namespace testgif
