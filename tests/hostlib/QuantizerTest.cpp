// Colour reduction: the tone of every area survives (8x8 block means), no
// colour cast, exact palettes whenever the colours fit, and the dithering
// switches of vgif create.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "../tools/HostTestSupport.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"
#include "vantor/gif/Quantizer.h"

namespace {

using namespace Vantor::Gif;

// Colour ramps in both directions under fine noise: many thousands of colours.
RgbaImage NoisyRamps(int32_t w, int32_t h) {
  // Both sides must be at least 2, since the ramps divide by w - 1 and h - 1. The seed is fixed,
  // so a given size yields the same picture on each call.
  RgbaImage image(w, h);
  uint32_t seed = 7;
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // The top three bits give 0..7, so the noise runs from -4 to 3. One value is shared by the
      // three channels of a pixel.
      const int noise = int(seed >> 29) - 4;
      uint8_t* p = image.At(x, y);
      // Red climbs from 30 to 230 across the width, so noise moves it within 26..233 and the clamp
      // does not flatten either end.
      p[0] = uint8_t(std::clamp(30 + 200 * x / (w - 1) + noise, 0, 255));
      p[1] = uint8_t(std::clamp(50 + 150 * y / (h - 1) + noise, 0, 255));
      // Blue depends on x * y: it stays at 220 along the top and left edges and falls to 40 in the
      // bottom right corner.
      p[2] = uint8_t(std::clamp(220 - 180 * x * y / ((w - 1) * (h - 1)) + noise, 0, 255));
      p[3] = 255;
    }
  return image;
}

struct Errors {
  double mean[3] = {0, 0, 0};  // signed: the cast of each channel
  double block = 0;            // RMS of the error of 8x8 block means
};

// Compares the quantised picture, turned back into RGBA, with its source. The source needs at
// least one whole 8x8 block, otherwise count stays 0 and the block error is not a number.
Errors Measure(const RgbaImage& source, const QuantizeResult& q) {
  Errors e;
  const RgbaImage shown = ToRgba(q.image, q.transparentIndex);
  const double n = double(source.width) * source.height;
  for (int32_t y = 0; y < source.height; ++y)
    for (int32_t x = 0; x < source.width; ++x)
      for (int c = 0; c < 3; ++c) e.mean[c] += (shown.At(x, y)[c] - source.At(x, y)[c]) / n;
  double squared = 0;
  size_t count = 0;
  // Only whole blocks count; a remainder at the right or bottom edge is left out. A 256x192
  // picture has 32 * 24 blocks, so 2304 terms over three channels.
  for (int32_t by = 0; by + 8 <= source.height; by += 8)
    for (int32_t bx = 0; bx + 8 <= source.width; bx += 8)
      for (int c = 0; c < 3; ++c, ++count) {
        // Differences are summed with their sign, so opposite errors within a block cancel: +4 on
        // half the pixels and -4 on the other half give 0. This rewards dithering, which is wrong
        // pixel by pixel but right on average.
        double d = 0;
        for (int32_t y = by; y < by + 8; ++y)
          for (int32_t x = bx; x < bx + 8; ++x) d += shown.At(x, y)[c] - source.At(x, y)[c];
        squared += (d / 64) * (d / 64);
      }
  e.block = std::sqrt(squared / double(count));
  return e;
}

TEST(Quantizer, DitheringKeepsTheToneOfEveryAreaWithoutACast) {
  const RgbaImage ramps = NoisyRamps(256, 192);
  struct Case {
    int bits;
    double blockBound;
  } cases[] = {{8, 0.8}, {6, 2.0}, {4, 5.5}};
  // The permitted block error grows as the palette shrinks, from 0.8 levels with 256 entries to
  // 5.5 with 16.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    QuantizeOptions options;
    options.bits = c.bits;
    options.dither = false;
    const Errors plain = Measure(ramps, Quantize(ramps, options));
    options.dither = true;
    const Errors dithered = Measure(ramps, Quantize(ramps, options));
    std::printf("%d bits: block error %.3f dithered, %.3f plain; cast %+.3f %+.3f %+.3f\n", c.bits,
                dithered.block, plain.block, dithered.mean[0], dithered.mean[1], dithered.mean[2]);
    EXPECT_LT(dithered.block, c.blockBound);
    // The absolute bound alone could pass with dithering that does nothing, so it must also beat
    // the plain result clearly: if plain gives 2.0, dithered has to stay under 1.2.
    EXPECT_LT(dithered.block, plain.block * 0.6);
    // The means are signed, so fabs catches a shift towards darker as well as lighter; half a
    // level per channel is the limit.
    for (double cast : dithered.mean) EXPECT_LT(std::fabs(cast), 0.5);
  }
}

TEST(Quantizer, ExactWheneverTheColoursFit) {
  // Transparency takes a palette entry of its own. With 8 bits, 255 colours plus transparency fill
  // the 256 entries exactly, while 256 colours plus transparency need 257 and cannot be exact.
  struct Case {
    int colours;
    bool transparent;
    int bits;
    bool exact;
  } cases[] = {{256, false, 8, true}, {255, true, 8, true}, {256, true, 8, false},
               {16, false, 4, true},  {16, true, 4, false}, {2, false, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.colours << " colours, bits " << c.bits);
    RgbaImage image(64, 8);
    for (int32_t i = 0; i < 64 * 8; ++i) {
      uint8_t* p = image.pixels.data() + size_t(i) * 4;
      const int k = i % c.colours;
      // Red equals k, which stays below 256, so the k values give distinct colours and the picture
      // holds exactly c.colours of them.
      p[0] = uint8_t(k), p[1] = uint8_t(k * 3), p[2] = uint8_t(255 - k), p[3] = 255;
    }
    // Clears the alpha of the first pixel only. Its colour comes back at pixel c.colours, within
    // the 512 pixels, so the number of opaque colours does not drop.
    if (c.transparent) image.pixels[3] = 0;
    QuantizeOptions options;
    options.bits = c.bits;
    const QuantizeResult q = Quantize(image, options);
    EXPECT_EQ(q.exact, c.exact);
    EXPECT_LE(q.image.palette.size(), size_t(1) << c.bits);
    if (!c.exact) continue;
    const RgbaImage back = ToRgba(q.image, q.transparentIndex);
    for (int32_t i = 0; i < 64 * 8; ++i) {
      const uint8_t* want = image.pixels.data() + size_t(i) * 4;
      const uint8_t* got = back.pixels.data() + size_t(i) * 4;
      // For a transparent pixel only the alpha is compared; the colour beneath it need not
      // survive.
      if (want[3] == 0)
        EXPECT_EQ(got[3], 0);
      else
        EXPECT_EQ(std::memcmp(want, got, 4), 0) << i;
    }
  }
}

// A picture with too many colours keeps its transparent pixels transparent
// wherever they are, including after the point where the colour count is
// known to be too high, and no opaque pixel becomes transparent.
TEST(Quantizer, TransparencySurvivesReduction) {
  struct Case {
    int32_t row;  // the row of transparent pixels
    int bits;
    bool dither;
  } cases[] = {{0, 8, true}, {63, 8, true}, {63, 8, false}, {63, 4, true}, {63, 1, false}};
  // Row 63 is the last of 64, so those transparent pixels are met after thousands of opaque ones.
  // At 1 bit the transparent entry leaves a single entry for all opaque pixels.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "row " << c.row << ", bits " << c.bits);
    RgbaImage picture = NoisyRamps(96, 64);
    for (int32_t x = 30; x < 60; ++x) picture.At(x, c.row)[3] = 0;
    QuantizeOptions options;
    options.bits = c.bits;
    options.dither = c.dither;
    const QuantizeResult q = Quantize(picture, options);
    ASSERT_FALSE(q.exact);
    // Must be an ASSERT, because the loop below dereferences the index.
    ASSERT_TRUE(q.transparentIndex.has_value());
    EXPECT_LE(q.image.palette.size(), size_t(1) << c.bits);
    for (int32_t y = 0; y < picture.height; ++y)
      for (int32_t x = 0; x < picture.width; ++x)
        ASSERT_EQ(q.image.pixels[size_t(y) * 96 + size_t(x)] == *q.transparentIndex,
                  picture.At(x, y)[3] == 0)
            << x << "," << y;
  }
}

// Random small pictures of every shape (single rows and columns, a few
// colours or thousands, transparent pixels anywhere or none) at every depth,
// dithered and plain: the palette fits the depth, every index names an
// entry, exactly the transparent pixels get the transparent index, and the
// result is exact, colour for colour, precisely when the colours fit.
TEST(Quantizer, EveryShapeAndDepthGivesAValidImage) {
  uint32_t seed = 2024;
  // All random choices draw from this one sequence, so adding or reordering a call changes every
  // later picture. The low eight bits are dropped because they repeat quickly in such a generator;
  // below must not be 0.
  auto next = [&](uint32_t below) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % below;
  };
  for (int round = 0; round < 240; ++round) {
    // One round in three is at most 2 pixels wide, the next at most 2 high, and the third up to 40
    // both ways.
    const int32_t w = int32_t(1 + next(round % 3 == 0 ? 2 : 40));
    const int32_t h = int32_t(1 + next(round % 3 == 1 ? 2 : 40));
    const uint32_t colours = 1 + next(round % 2 ? 12 : 4000);
    // 0 means no transparent pixels, and 1 makes the whole picture transparent, since next(1) is
    // always 0.
    const uint32_t transparentEvery = round % 4 == 0 ? 0 : 1 + next(50);
    QuantizeOptions options;
    options.bits = 1 + round % 8;
    // The depth cycles every 8 rounds and dithering flips after each cycle, so 16 rounds cover
    // each depth both ways.
    options.dither = (round / 8) % 2 == 0;
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << w << "x" << h << ", bits "
                                    << options.bits << (options.dither ? " dithered" : " plain"));
    RgbaImage picture(w, h);
    std::vector<uint32_t> distinct;
    bool anyTransparent = false;
    for (int32_t i = 0; i < w * h; ++i) {
      uint8_t* p = picture.pixels.data() + size_t(i) * 4;
      const uint32_t k = next(colours);
      p[0] = uint8_t(k * 37), p[1] = uint8_t(k * 11 + (k >> 8)), p[2] = uint8_t(k >> 4);
      // The test for 0 comes first and keeps next from dividing by it. Transparent pixels get an
      // alpha of 0..127, so partly transparent ones are covered too.
      p[3] = transparentEvery && next(transparentEvery) == 0 ? uint8_t(next(128)) : 255;
      if (p[3] < 128) {
        anyTransparent = true;
      } else {
        distinct.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      }
    }
    // Colours are counted from the pixels actually drawn, as a small picture may use far fewer
    // than it could. Sorting comes first because unique removes only neighbouring duplicates.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    // At 1 bit, two opaque colours fit, but two plus transparency need three entries and do not.
    const bool fits = distinct.size() + (anyTransparent ? 1 : 0) <= (size_t(1) << options.bits);

    const QuantizeResult q = Quantize(picture, options);
    ASSERT_EQ(q.exact, fits);
    ASSERT_FALSE(q.image.palette.empty());
    ASSERT_LE(q.image.palette.size(), size_t(1) << options.bits);
    ASSERT_EQ(q.transparentIndex.has_value(), anyTransparent);
    const RgbaImage shown = ToRgba(q.image, q.transparentIndex);
    for (int32_t i = 0; i < w * h; ++i) {
      const uint8_t index = q.image.pixels[size_t(i)];
      const uint8_t* want = picture.pixels.data() + size_t(i) * 4;
      // Checked on the raw index, since a colour comparison is made only when the colours fit.
      ASSERT_LT(index, q.image.palette.size()) << "pixel " << i;
      ASSERT_EQ(q.transparentIndex && index == *q.transparentIndex, want[3] < 128) << "pixel " << i;
      if (fits && want[3] >= 128) {
        ASSERT_EQ(std::memcmp(want, shown.pixels.data() + size_t(i) * 4, 3), 0) << "pixel " << i;
      }
    }
  }
}

// The result depends on the picture and the options alone: not on what was
// quantised before, nor on how often.
TEST(Quantizer, SamePictureSameResult) {
  RgbaImage picture = NoisyRamps(96, 64);
  for (int32_t x = 0; x < 20; ++x) picture.At(x, 10)[3] = 0;  // a transparent run
  const RgbaImage other = NoisyRamps(64, 96);
  struct Case {
    int bits;
    bool dither;
  } cases[] = {{8, true}, {8, false}, {5, true}, {2, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << (c.dither ? " dithered" : " plain"));
    QuantizeOptions options;
    options.bits = c.bits;
    options.dither = c.dither;
    const QuantizeResult first = Quantize(picture, options);
    (void)Quantize(other, options);
    const QuantizeResult again = Quantize(picture, options);
    // Confirms that these pictures go through real reduction; an exact palette would make
    // repeatability a much weaker check.
    ASSERT_FALSE(first.exact);
    ASSERT_TRUE(first.transparentIndex.has_value());
    EXPECT_EQ(first.transparentIndex, again.transparentIndex);
    ASSERT_EQ(first.image.palette.size(), again.image.palette.size());
    for (size_t i = 0; i < first.image.palette.size(); ++i) {
      const Rgb a = first.image.palette[i], b = again.image.palette[i];
      EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << "entry " << i;
    }
    EXPECT_EQ(first.image.pixels, again.image.pixels);
  }
}

TEST(VgifCreateColour, DitheringIsTheDefaultAndCanBeTurnedOff) {
  hosttest::ScratchDir dir;
  WritePngRgba(dir / "ramps.png", NoisyRamps(128, 96));
  auto create = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {VGIF_TOOL, "create", dir / out, dir / "ramps.png"};
    args.insert(args.end(), extra.begin(), extra.end());
    return hosttest::Run(args, dir.path());
  };
  ASSERT_EQ(create("default.gif", {}).status, 0);
  ASSERT_EQ(create("dither.gif", {"--dither"}).status, 0);
  ASSERT_EQ(create("plain.gif", {"--no-dither"}).status, 0);
  EXPECT_EQ(hosttest::ReadText(dir / "default.gif"), hosttest::ReadText(dir / "dither.gif"));
  // Without this check, a tool that ignored both switches would pass the equality above.
  EXPECT_NE(hosttest::ReadText(dir / "default.gif"), hosttest::ReadText(dir / "plain.gif"));
  // Contradictory switches are refused with status 1, and no output file may appear.
  hosttest::RunResult both = create("never.gif", {"--dither", "--no-dither"});
  EXPECT_EQ(both.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "never.gif"));
}

}  // namespace
