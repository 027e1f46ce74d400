// LzwEncode against a plain, slow coder (LzwReferenceCoder.h): one record,
// one hash probe at a time, one byte at a time, exactly as the code stream is
// defined.
// Many random pictures of every depth and size, zero-heavy ones that reach
// the probe's treatment of the key 0, and long ones that fill and reset the
// table, must come out byte for byte the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "Gif.h"
#include "KernelChecks.h"
#include "LzwReferenceCoder.h"
#include "SaveHelpers.h"

namespace testgif {
namespace {

enum class Kind { kNoise, kMostlyZero, kRuns, kBands, kZeroSixteen, kDithered, kBoxes };

IndexedImage MakeImage(Kind kind, int width, int height, int bitsPerPixel, std::mt19937& random) {
  IndexedImage image;
  image.width = width;
  image.height = height;
  const uint32_t colors = 1u << bitsPerPixel;
  image.pixels.resize(size_t(width) * size_t(height));
  image.palette.resize(colors);
  for (uint32_t i = 0; i < colors; ++i)
    image.palette[i] = Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};
  size_t i = 0;
  const size_t total = image.pixels.size();
  switch (kind) {
    case Kind::kNoise:
      for (uint8_t& p : image.pixels) p = uint8_t(random() % colors);
      break;
    case Kind::kMostlyZero:
      // Zero after zero again and again: the key 0 lands in slots that
      // later probes pass through.
      for (uint8_t& p : image.pixels) p = (random() % 8) != 0 ? 0 : uint8_t(random() % colors);
      break;
    case Kind::kRuns:
      while (i < total) {
        const uint8_t value = uint8_t(random() % colors);
        const size_t run = 1 + random() % 40;
        for (size_t k = 0; k < run && i < total; ++k) image.pixels[i++] = value;
      }
      break;
    case Kind::kBands:
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          image.pixels[size_t(y) * size_t(width) + size_t(x)] =
              uint8_t(((x / 3 + y / 5) + ((random() % 16) == 0 ? 1 : 0)) % colors);
      break;
    case Kind::kZeroSixteen:
      // Prefixes 16 c before pixel c share the first slot with the key 0:
      // mostly 0 with 16, 32 and 1, 2 mixed in.
      for (uint8_t& p : image.pixels) {
        const uint32_t r = random() % 10;
        p = uint8_t((r < 6 ? 0 : r < 7 ? 16 : r < 8 ? 1 : r < 9 ? 32 : 2) % colors);
      }
      break;
    case Kind::kDithered:
      // A smooth ramp with grain, as a quantised photo: many short strings.
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          image.pixels[size_t(y) * size_t(width) + size_t(x)] =
              uint8_t((uint32_t(x + 2 * y) / 7 + random() % 3) % colors);
      break;
    case Kind::kBoxes: {
      // A drawing: background 0, grid lines, filled boxes: long strings
      // that lose and regain colour 0 at every edge.
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          image.pixels[size_t(y) * size_t(width) + size_t(x)] =
              uint8_t((x % 50 == 0 || y % 50 == 0) ? 1 % colors : 0);
      for (int box = 0; box < 12; ++box) {
        const int w = 1 + int(random() % uint32_t(std::max(1, width / 3)));
        const int h = 1 + int(random() % uint32_t(std::max(1, height / 3)));
        const int x0 = int(random() % uint32_t(width)), y0 = int(random() % uint32_t(height));
        const uint8_t fill = uint8_t(random() % colors);
        for (int y = y0; y < std::min(height, y0 + h); ++y)
          for (int x = x0; x < std::min(width, x0 + w); ++x)
            image.pixels[size_t(y) * size_t(width) + size_t(x)] = fill;
      }
      break;
    }
  }
  return image;
}

TEST(LzwEncoderReferenceTest, RandomPicturesMatchTheSlowCoderByteForByte) {
  std::mt19937 random(20240611);
  const Kind kinds[] = {Kind::kNoise, Kind::kMostlyZero, Kind::kRuns, Kind::kBands,
                        Kind::kZeroSixteen};
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    const Kind kind = kinds[round % 5];
    const int bitsPerPixel = 1 + int(random() % 8);
    // Mostly small pictures, some long enough to fill the table many times.
    const int width = round % 23 == 0 ? 1000 + int(random() % 1500) : 1 + int(random() % 300);
    const int height = round % 23 == 0 ? 200 + int(random() % 200) : 1 + int(random() % 60);
    const bool interlaced = (random() % 3) == 0;
    const int rowOrder = (random() % 4) == 0 ? ROW_ORDER_BOTTOM_UP : ROW_ORDER_TOP_DOWN;
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << width << "x" << height
                                    << " bpp " << bitsPerPixel << " kind " << int(kind)
                                    << (interlaced ? " interlaced" : "") << " order " << rowOrder);
    const IndexedImage image = MakeImage(kind, width, height, bitsPerPixel, random);
    const Bytes expected = SlowEncode(image, bitsPerPixel, interlaced, Config{});
    int32_t status = 0;
    const Bytes actual = FastEncode(image, bitsPerPixel, interlaced, rowOrder, Config{}, &status);
    ASSERT_EQ(status, FILTER_SUCCESS);
    ASSERT_EQ(actual.size(), expected.size());
    ASSERT_TRUE(actual == expected)
        << "first difference at byte "
        << (std::mismatch(actual.begin(), actual.end(), expected.begin()).first - actual.begin());
    ++compared;
  }
  EXPECT_EQ(compared, 400);
  ExpectKernelClean();
}

TEST(LzwEncoderReferenceTest, LongPicturesResetTheTableLikeTheSlowCoder) {
  // Noise at 8 bits fills 4096 codes every few thousand pixels; zero-heavy
  // noise fills it more slowly, through long chains that cross the key 0.
  std::mt19937 random(77);
  struct Case {
    Kind kind;
    int width, height, bitsPerPixel;
  };
  const Case cases[] = {{Kind::kNoise, 4000, 300, 8},       {Kind::kMostlyZero, 3000, 400, 8},
                        {Kind::kZeroSixteen, 2048, 512, 6}, {Kind::kRuns, 1500, 1500, 8},
                        {Kind::kNoise, 5000, 200, 2},       {Kind::kMostlyZero, 4096, 256, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bpp " << c.bitsPerPixel
                                    << " kind " << int(c.kind));
    const IndexedImage image = MakeImage(c.kind, c.width, c.height, c.bitsPerPixel, random);
    const Bytes expected = SlowEncode(image, c.bitsPerPixel, false, Config{});
    int32_t status = 0;
    const Bytes actual =
        FastEncode(image, c.bitsPerPixel, false, ROW_ORDER_TOP_DOWN, Config{}, &status);
    ASSERT_EQ(status, FILTER_SUCCESS);
    EXPECT_TRUE(actual == expected);
  }
}

TEST(LzwEncoderReferenceTest, EveryDepthAndKindMatchesTheSlowCoder) {
  // Every depth with every kind of picture, at widths where rows are one
  // pixel, one sub-block and longer than the whole code space, each picture
  // long enough to fill the table several times, so that resets fall at row
  // ends and inside rows alike.
  std::mt19937 random(1409);
  const Kind kinds[] = {Kind::kNoise,       Kind::kMostlyZero, Kind::kRuns, Kind::kBands,
                        Kind::kZeroSixteen, Kind::kDithered,   Kind::kBoxes};
  const int widths[] = {1, 254, 4097};
  for (int bitsPerPixel = 1; bitsPerPixel <= 8; ++bitsPerPixel) {
    for (Kind kind : kinds) {
      for (int width : widths) {
        const int height = std::max(1, 60000 / width);
        SCOPED_TRACE(testing::Message()
                     << "bpp " << bitsPerPixel << " kind " << int(kind) << " width " << width);
        const IndexedImage image = MakeImage(kind, width, height, bitsPerPixel, random);
        const Bytes expected = SlowEncode(image, bitsPerPixel, false, Config{});
        int32_t status = 0;
        const Bytes actual =
            FastEncode(image, bitsPerPixel, false, ROW_ORDER_TOP_DOWN, Config{}, &status);
        ASSERT_EQ(status, FILTER_SUCCESS);
        ASSERT_TRUE(actual == expected);
      }
    }
  }
}

TEST(LzwEncoderReferenceTest, PixelsAboveTheCodeSizeMatchTheSlowCoder) {
  // A host that breaks its promise delivers pixels above the code size.
  // The code stream is still the one the definition gives, whether such
  // pixels come in the first row or after many rows below the code size,
  // and whichever picture surrounds them. (A pixel equal to the end code
  // would end the stream early in both coders; it is left out.)
  std::mt19937 random(31);
  struct Case {
    Kind kind;
    int codeSize;
    int firstBadRow;  // rows before it stay below the clear code
  };
  const Case cases[] = {{Kind::kBoxes, 2, 0},       {Kind::kBoxes, 3, 37},
                        {Kind::kRuns, 4, 150},      {Kind::kZeroSixteen, 3, 90},
                        {Kind::kMostlyZero, 5, 20}, {Kind::kNoise, 7, 60},
                        {Kind::kDithered, 6, 5},    {Kind::kNoise, 3, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " code size " << c.codeSize
                                    << " first bad row " << c.firstBadRow);
    const int width = 300, height = 200;
    IndexedImage image = MakeImage(c.kind, width, height, c.codeSize, random);
    for (int y = c.firstBadRow; y < height; y += 7)
      image.pixels[size_t(y) * size_t(width) + random() % uint32_t(width)] =
          uint8_t((1u << c.codeSize) + 2 + random() % (254u - (1u << c.codeSize)));
    image.palette.resize(256, Rgb{1, 2, 3});
    const Bytes expected = SlowEncode(image, 8, false, Config{}, c.codeSize);
    int32_t status = 0;
    const Bytes actual =
        FastEncode(image, 8, false, ROW_ORDER_TOP_DOWN, Config{}, &status, c.codeSize);
    ASSERT_EQ(status, FILTER_SUCCESS);
    EXPECT_TRUE(actual == expected);
  }
}

TEST(LzwEncoderReferenceTest, OtherTableSetUpsMatchTheSlowCoder) {
  // Records set up with other limits than the save driver's take the
  // general path; it follows the same definition.
  std::mt19937 random(5);
  const Config configs[] = {{5003, 11, 2048}, {8191, 12, 4096}, {4099, 12, 4096}};
  for (const Config& config : configs) {
    for (Kind kind : {Kind::kNoise, Kind::kMostlyZero, Kind::kRuns}) {
      SCOPED_TRACE(testing::Message() << "hash " << config.hashSize << " width "
                                      << config.maxCodeWidth << " kind " << int(kind));
      const IndexedImage image = MakeImage(kind, 700, 90, 8, random);
      const Bytes expected = SlowEncode(image, 8, false, config);
      int32_t status = 0;
      const Bytes actual = FastEncode(image, 8, false, ROW_ORDER_TOP_DOWN, config, &status);
      ASSERT_EQ(status, FILTER_SUCCESS);
      EXPECT_TRUE(actual == expected);
    }
  }
}

}  // namespace
}  // namespace testgif
