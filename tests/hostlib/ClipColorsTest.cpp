// One palette for a clip: still areas keep their indices under noise, error
// diffusion leaves no isolated spots in smooth areas, the test of whether
// frames share their colours, and the histogram's memory, which does not
// grow with the number of frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <utility>

#include "vantor/gif/ClipColors.h"
#include "vantor/gif/Quantizer.h"

// Live and peak bytes of every allocation of this test program, to show
// that the histogram holds what it holds whatever the number of frames.
namespace {
std::atomic<int64_t> liveBytes{0}, peakBytes{0};
constexpr size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (!block) throw std::bad_alloc();
  *static_cast<size_t*>(block) = size;
  const int64_t now = liveBytes += int64_t(size);
  for (int64_t peak = peakBytes; now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
  }
  return static_cast<char*>(block) + kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  void* block = static_cast<char*>(p) - kHeader;
  liveBytes -= int64_t(*static_cast<size_t*>(block));
  std::free(block);
}
void operator delete(void* p, size_t) noexcept {
  operator delete(p);
}

namespace {

using namespace Vantor::Gif;

// Frame f of a clip: a smooth ramp in three channels, a square moving right
// by 5 pixels a frame, and noise of up to `noise` levels in every channel.
RgbaImage ClipFrame(int32_t w, int32_t h, int f, int noise, uint64_t& seed) {
  RgbaImage image(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = image.At(x, y);
      const bool square = x >= 5 * f && x < 5 * f + 10 && y >= 20 && y < 30;
      const int base[3] = {square ? 230 : 40 + 150 * x / w, square ? 60 : 70 + 110 * y / h,
                           square ? 50 : 200 - 100 * (x + y) / (w + h)};
      for (int k = 0; k < 3; ++k) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const int n = noise ? int((seed >> 33) % uint64_t(2 * noise + 1)) - noise : 0;
        p[k] = uint8_t(std::clamp(base[k] + n, 0, 255));
      }
      p[3] = 255;
    }
  return image;
}

bool InSquare(int32_t x, int32_t y, int f) {
  return x >= 5 * f && x < 5 * f + 10 && y >= 20 && y < 30;
}

// Under noise of 0 to 4 levels, with and without error diffusion, the
// ramp's pixels show the same index in every frame, and the square's show
// its colour wherever it goes.
TEST(ClipQuantizer, StillAreaKeepsItsIndicesUnderNoise) {
  constexpr int32_t kW = 64, kH = 48;
  constexpr int kFrames = 8;
  for (const auto& [noise, dither] : {std::pair{0, true}, {2, true}, {4, true}, {4, false}}) {
    uint64_t seed = 11;
    std::vector<RgbaImage> frames;
    ClipHistogram histogram;
    for (int f = 0; f < kFrames; ++f) {
      frames.push_back(ClipFrame(kW, kH, f, noise, seed));
      histogram.Add(frames.back());
    }
    EXPECT_TRUE(histogram.SharesColours()) << "noise " << noise;
    EXPECT_GE(histogram.NoiseLevel(), noise) << "noise " << noise;
    ClipQuantizer quantizer(histogram.Palette(64), false, dither, histogram.NoiseLevel());
    std::vector<uint8_t> first;
    for (int f = 0; f < kFrames; ++f) {
      const QuantizeResult q = quantizer.Next(frames[size_t(f)]);
      if (f == 0) first = q.image.pixels;
      size_t changed = 0;
      for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
          const size_t i = size_t(y * kW + x);
          if (InSquare(x, y, f)) {
            const Rgb c = q.image.palette[q.image.pixels[i]];
            EXPECT_NEAR(c.r, 230, 40) << "frame " << f << " at " << x << "," << y;
            continue;
          }
          bool squareWasHere = false;
          for (int g = 0; g <= f; ++g) squareWasHere |= InSquare(x, y, g);
          if (!squareWasHere && q.image.pixels[i] != first[i]) ++changed;
        }
      EXPECT_EQ(changed, 0u) << "noise " << noise << ", dither " << dither << ", frame " << f;
    }
  }
}

// A clean clip measures no noise, so a pixel changes index as soon as its
// colour calls for another entry.
TEST(ClipHistogram, NoiseLevelOfACleanClipIsZero) {
  uint64_t seed = 3;
  ClipHistogram histogram;
  for (int f = 0; f < 6; ++f) histogram.Add(ClipFrame(64, 48, f, 0, seed));
  EXPECT_EQ(histogram.NoiseLevel(), 0);
}

double Luma(const uint8_t* c) {
  return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
}

// Pixels shown darker than the source by more than 8 levels of luma in an
// entry that is none of the 8 entries nearest the pixel's own colour: spots
// that stand out of a smooth area, which the entries around its colour
// cannot make.
size_t IsolatedDark(const RgbaImage& source, const IndexedImage& image) {
  size_t count = 0;
  const std::vector<Rgb>& palette = image.palette;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const uint8_t* p = &source.pixels[i * 4];
    const Rgb got = palette[image.pixels[i]];
    const uint8_t shown[3] = {got.r, got.g, got.b};
    if (Luma(shown) >= Luma(p) - 8) continue;
    auto distance = [&](const Rgb& c) {
      return (c.r - p[0]) * (c.r - p[0]) + (c.g - p[1]) * (c.g - p[1]) +
             (c.b - p[2]) * (c.b - p[2]);
    };
    const int mine = distance(got);
    size_t nearer = 0;
    for (const Rgb& c : palette) nearer += distance(c) < mine;
    if (nearer >= 8) ++count;
  }
  return count;
}

// Smooth ramps (no noise, nothing but gentle slopes) through a picture's own
// palette of a few sizes and through a clip's: no isolated dark pixels.
TEST(ErrorDiffusion, NoIsolatedDarkPixelsOnASmoothGradient) {
  RgbaImage ramp(192, 144);
  for (int32_t y = 0; y < ramp.height; ++y)
    for (int32_t x = 0; x < ramp.width; ++x) {
      uint8_t* p = ramp.At(x, y);
      const double u = x / 191.0, v = y / 143.0;
      p[0] = uint8_t(std::lround(255 * u));
      p[1] = uint8_t(std::lround(204 * (1 - v) + 30));
      p[2] = uint8_t(std::lround(128 + 100 * std::sin(3.1 * (u + v))));
      p[3] = 255;
    }
  for (int colours : {12, 24, 32, 64, 256}) {
    QuantizeOptions options;
    options.maxColors = colours;
    EXPECT_EQ(IsolatedDark(ramp, Quantize(ramp, options).image), 0u) << colours << " colours";
    ClipHistogram histogram;
    histogram.Add(ramp);
    ClipQuantizer clip(histogram.Palette(size_t(colours)), false, true);
    EXPECT_EQ(IsolatedDark(ramp, clip.Next(ramp).image), 0u) << colours << " colours, clip";
  }
}

// Frames of one scene share their colours; frames of unrelated colours,
// or a single frame, do not.
TEST(ClipHistogram, SharesColoursOfOneScene) {
  auto solid = [](uint8_t r, uint8_t g, uint8_t b) {
    RgbaImage image(16, 16);
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
      image.pixels[i] = r, image.pixels[i + 1] = g, image.pixels[i + 2] = b;
      image.pixels[i + 3] = 255;
    }
    return image;
  };
  uint64_t seed = 5;
  ClipHistogram scene, unrelated, single;
  for (int f = 0; f < 6; ++f) scene.Add(ClipFrame(64, 48, f, 3, seed));
  for (int f = 0; f < 6; ++f) unrelated.Add(solid(uint8_t(40 * f), uint8_t(200 - 30 * f), 90));
  single.Add(ClipFrame(64, 48, 0, 3, seed));
  EXPECT_TRUE(scene.SharesColours());
  EXPECT_FALSE(unrelated.SharesColours());
  EXPECT_FALSE(single.SharesColours());
}

// The histogram of 300 frames holds no more than that of 10, and building
// the palette from it costs a bounded amount beside it.
TEST(ClipHistogram, MemoryDoesNotGrowWithTheFrames) {
  uint64_t seed = 9;
  ClipHistogram histogram;
  int64_t afterTen = 0;
  for (int f = 0; f < 300; ++f) {
    histogram.Add(ClipFrame(160, 90, f % 20, 2, seed));  // each frame freed after it is added
    if (f == 9) afterTen = liveBytes;
  }
  EXPECT_EQ(liveBytes.load(), afterTen);
  peakBytes = liveBytes.load();
  const std::vector<Rgb> palette = histogram.Palette(255);
  EXPECT_EQ(palette.size(), 255u);
  EXPECT_LT(peakBytes - afterTen, int64_t(64) << 20);
}

// ReduceFrameColors chooses the clip's palette for a clip and maps every
// frame to it; frames of unrelated colours get a palette each.
TEST(ReduceFrameColors, ClipOrFrameByWhatTheFramesShare) {
  uint64_t seed = 13;
  std::vector<Frame> clip, mixed;
  for (int f = 0; f < 4; ++f) {
    clip.push_back(Frame{ClipFrame(64, 48, f, 2, seed), {}, false, {}});
    RgbaImage other = ClipFrame(64, 48, f, 2, seed);
    for (size_t i = 0; i < other.pixels.size(); i += 4)
      std::rotate(&other.pixels[i], &other.pixels[i + f % 3], &other.pixels[i + 3]);
    mixed.push_back(Frame{other, {}, false, {}});
  }
  FrameColorOptions options;
  options.colors = 32;
  const FrameColorReport clipReport = ReduceFrameColors(clip, options);
  EXPECT_TRUE(clipReport.clipPalette);
  EXPECT_EQ(clipReport.reducedFrames, 4u);
  const auto& palette = std::get<IndexedImage>(clip[0].image).palette;
  for (const Frame& f : clip) EXPECT_EQ(std::get<IndexedImage>(f.image).palette, palette);
  const FrameColorReport mixedReport = ReduceFrameColors(mixed, options);
  EXPECT_FALSE(mixedReport.clipPalette);
  for (const Frame& f : mixed) EXPECT_LE(std::get<IndexedImage>(f.image).palette.size(), 32u);
}

// Frames too many to hold are reduced by walking them again: after Restart
// a walk gives every frame as the first walk did (the clip's quantiser
// starts again rather than carrying the last frame's indices over), for
// the clip's palette, one palette a frame, and palette frames unpacked for
// using more entries than allowed.
TEST(FrameColorReducer, EveryWalkGivesTheSameFrames) {
  uint64_t seed = 21;
  std::vector<Frame> frames;
  for (int f = 0; f < 5; ++f) frames.push_back(Frame{ClipFrame(64, 48, f, 3, seed), {}, false, {}});
  // A walk ends on the frame it began with, where a quantiser carried over
  // would keep the indices it chose last.
  frames.push_back(frames.front());
  IndexedImage stripes;
  stripes.width = 64;
  stripes.height = 48;
  for (int i = 0; i < 64; ++i) stripes.palette.push_back(Rgb{uint8_t(4 * i), 0, uint8_t(255 - i)});
  for (int32_t i = 0; i < 64 * 48; ++i) stripes.pixels.push_back(uint8_t(i % 64));
  frames.insert(frames.begin() + 2, Frame{stripes, {}, false, {}});
  const struct {
    const char* name;
    PaletteScope scope;
    int32_t colors;
  } cases[] = {{"clip", PaletteScope::Clip, 16},
               {"frame", PaletteScope::Frame, 16},
               {"automatic", PaletteScope::Automatic, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameColorOptions options;
    options.scope = c.scope;
    options.colors = c.colors;
    options.spareEntry = true;
    FrameColorReducer reducer(options);
    for (const Frame& f : frames) reducer.Survey(f);
    std::vector<std::vector<Frame>> walks(2);
    for (std::vector<Frame>& walk : walks) {
      reducer.Restart();
      for (Frame f : frames) {
        reducer.Reduce(f);
        walk.push_back(std::move(f));
      }
    }
    std::vector<Frame> held = frames;
    const FrameColorReport report = ReduceFrameColors(held, options);
    EXPECT_EQ(reducer.report().reducedFrames, report.reducedFrames);
    EXPECT_EQ(report.reducedFrames, frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
      SCOPED_TRACE(k);
      const auto& first = std::get<IndexedImage>(walks[0][k].image);
      const auto& second = std::get<IndexedImage>(walks[1][k].image);
      const auto& whole = std::get<IndexedImage>(held[k].image);
      EXPECT_EQ(first.pixels, second.pixels);
      EXPECT_EQ(first.palette, second.palette);
      EXPECT_EQ(first.pixels, whole.pixels);
      EXPECT_LE(first.palette.size(), size_t(c.colors));
    }
  }
}

}  // namespace
