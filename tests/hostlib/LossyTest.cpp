// Lossy saves: for a table of levels, every pixel a lossy pass or a lossy
// save shows (decoded by giflib) lies within the level's distance of the
// colour the exact save shows, transparent pixels stay transparent and
// opaque ones opaque, level 0 changes nothing, and a high level makes a
// dithered gradient smaller.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "../tools/HostTestSupport.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Lossy.h"
#include "vantor/gif/Transforms.h"

namespace {

using namespace Vantor::Gif;
using testgif::Bytes;

constexpr int32_t kLevels[] = {0, 1, 8, 20, 60, 255};

uint32_t Noise(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 24;
}

// A horizontal ramp over 256 neighbouring colours, dithered by noise of a
// few entries, as a quantised photograph's sky is.
IndexedImage Gradient(int32_t w, int32_t h, uint32_t seed) {
  IndexedImage image;
  image.width = w;
  image.height = h;
  for (int i = 0; i < 256; ++i)
    image.palette.push_back(Rgb{uint8_t(i), uint8_t(128 + i / 2), uint8_t(255 - i)});
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int v = x * 255 / std::max(1, w - 1) + int(Noise(seed) % 7) - 3 + y / 8;
      image.pixels.push_back(uint8_t(std::clamp(v, 0, 255)));
    }
  return image;
}

// 40 colours in clusters of near shades, the last entry transparent, which
// a quarter of the pixels (in blobs) take; a table of 40 leaves room past it.
IndexedImage Mottled(int32_t w, int32_t h, uint32_t seed) {
  IndexedImage image;
  image.width = w;
  image.height = h;
  for (int i = 0; i < 40; ++i)
    image.palette.push_back(Rgb{uint8_t(i / 8 * 50 + i % 8 * 3),
                                uint8_t(200 - i / 8 * 30 + i % 8 * 2), uint8_t(i * 6)});
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool clear = ((x / 5 + y / 7) % 4) == 0;
      image.pixels.push_back(clear ? 39 : uint8_t((x / 9 % 4) * 8 + Noise(seed) % 8));
    }
  return image;
}

// Every pixel of `after` within the level of `before`'s colour; the
// transparent index exactly where it was.
void ExpectWithinBound(const IndexedImage& before, const IndexedImage& after,
                       std::optional<uint8_t> transparent, int32_t level) {
  ASSERT_EQ(before.pixels.size(), after.pixels.size());
  for (size_t i = 0; i < before.pixels.size(); ++i) {
    const uint8_t a = before.pixels[i], b = after.pixels[i];
    if (transparent && (a == *transparent || b == *transparent)) {
      ASSERT_EQ(a, b) << "pixel " << i << ": transparency changed";
      continue;
    }
    ASSERT_LT(b, before.palette.size()) << "pixel " << i;
    ASSERT_TRUE(WithinLossyBound(before.palette[b], before.palette[a], level))
        << "pixel " << i << ": index " << int(a) << " became " << int(b);
  }
}

TEST(Lossy, EveryPixelStaysWithinTheLevelsBound) {
  struct Fixture {
    const char* name;
    IndexedImage image;
    std::optional<uint8_t> transparent;
  };
  const Fixture fixtures[] = {{"gradient", Gradient(97, 31, 1), std::nullopt},
                              {"mottled", Mottled(64, 45, 2), uint8_t(39)}};
  for (const Fixture& f : fixtures)
    for (int32_t level : kLevels)
      for (bool interlaced : {false, true}) {
        SCOPED_TRACE(std::string(f.name) + " level " + std::to_string(level) +
                     (interlaced ? " interlaced" : ""));
        IndexedImage image = f.image;
        LossyOptions options;
        options.level = level;
        options.transparentIndex = f.transparent;
        options.interlaced = interlaced;
        const size_t changed = MakeLossy(image, options);
        ExpectWithinBound(f.image, image, f.transparent, level);
        size_t differ = 0;
        for (size_t i = 0; i < image.pixels.size(); ++i)
          differ += image.pixels[i] != f.image.pixels[i];
        EXPECT_EQ(changed, differ);
        if (level == 0) {
          EXPECT_EQ(changed, 0u);
        }
        // Near shades lie 2 to 8 apart in both pictures: from 20 on there is
        // something to gain.
        if (level >= 20) {
          EXPECT_GT(changed, image.pixels.size() / 10);
        }
      }
}

TEST(Lossy, EntriesPastTheColoursGivenAreNotTaken) {
  // A local table padded to a power of two: the padding (black) must not be
  // chosen even where it is near.
  IndexedImage image = Gradient(50, 20, 3);
  IndexedImage padded = image;
  LossyOptions options;
  options.level = 255;
  options.colours = 100;
  for (uint8_t& v : padded.pixels) v = uint8_t(v % 100);
  IndexedImage before = padded;
  MakeLossy(padded, options);
  for (size_t i = 0; i < padded.pixels.size(); ++i) ASSERT_LT(padded.pixels[i], 100) << i;
  // Indices past the palette are left as they are.
  IndexedImage small = before;
  small.palette.resize(10);
  MakeLossy(small, options);
  for (size_t i = 0; i < small.pixels.size(); ++i)
    if (before.pixels[i] >= 10) {
      ASSERT_EQ(small.pixels[i], before.pixels[i]) << i;
    }
}

TEST(Lossy, RandomPagesKeepEveryRule) {
  // Shapes down to one pixel, palettes of 1 to 256 entries with repeated
  // colours, transparent entries anywhere, code sizes given too small, and
  // pages long enough to fill the coder's table more than once.
  uint32_t seed = 77;
  for (int run = 0; run < 300; ++run) {
    IndexedImage image;
    const bool large = run % 50 == 0;
    image.width = large ? 300 : int32_t(1 + Noise(seed) % 40);
    image.height = large ? 200 : int32_t(1 + Noise(seed) % 30);
    const size_t entries = 1 + (Noise(seed) * 256 + Noise(seed)) % 256;
    for (size_t i = 0; i < entries; ++i)
      image.palette.push_back(i > 0 && Noise(seed) % 8 == 0
                                  ? image.palette[i - 1]
                                  : Rgb{uint8_t(Noise(seed) % 64 + i % 4 * 60),
                                        uint8_t(Noise(seed) % 64), uint8_t(Noise(seed))});
    // Runs of one index with noise, and now and then an index past the table.
    uint8_t v = 0;
    for (int32_t i = 0; i < image.width * image.height; ++i) {
      if (Noise(seed) % 4 == 0) v = uint8_t(Noise(seed) % entries);
      image.pixels.push_back(Noise(seed) % 97 == 0 ? uint8_t(entries + Noise(seed) % 3) : v);
    }
    LossyOptions options;
    options.level = int32_t(Noise(seed) % 120);
    if (Noise(seed) % 3 == 0) options.transparentIndex = uint8_t(Noise(seed) % entries);
    options.interlaced = Noise(seed) % 2 == 0;
    options.codeBits = int32_t(1 + Noise(seed) % 8);
    if (Noise(seed) % 4 == 0) options.colours = 1 + Noise(seed) % entries;
    SCOPED_TRACE("run " + std::to_string(run));
    const IndexedImage before = image;
    MakeLossy(image, options);
    const size_t colours = options.colours == 0 ? entries : options.colours;
    // The depth given, or the one the page's indices need when that is more.
    const uint8_t top = *std::max_element(before.pixels.begin(), before.pixels.end());
    size_t depthColours = size_t(1) << options.codeBits;
    while (depthColours <= top) depthColours *= 2;
    for (size_t i = 0; i < image.pixels.size(); ++i) {
      const uint8_t a = before.pixels[i], b = image.pixels[i];
      if (a >= colours || a == options.transparentIndex || b == options.transparentIndex) {
        ASSERT_EQ(a, b) << "pixel " << i;
        continue;
      }
      ASSERT_LT(b, colours) << "pixel " << i;
      ASSERT_TRUE(WithinLossyBound(image.palette[b], image.palette[a], options.level))
          << "pixel " << i << ": " << int(a) << " became " << int(b);
      ASSERT_LT(b, depthColours) << "pixel " << i << ": past the page's depth";
    }
  }
}

TEST(Lossy, APageComesOutTheSameWhateverItsThreadCodedBefore) {
  // The pass keeps its tables from page to page on a thread: nothing of one
  // page (candidate lists of another palette, strings of another table, a
  // depth or a bound of its own) may show in the next. Each page alone on a
  // fresh thread against the same pages in one run, forwards and back.
  struct Case {
    IndexedImage image;
    LossyOptions options;
  };
  auto with = [](int32_t level, std::optional<uint8_t> transparent, bool interlaced,
                 int32_t codeBits, size_t colours) {
    LossyOptions o;
    o.level = level, o.transparentIndex = transparent, o.interlaced = interlaced;
    o.codeBits = codeBits, o.colours = colours;
    return o;
  };
  const std::vector<Case> cases = {
      {Gradient(300, 200, 4), with(60, std::nullopt, false, 8, 0)},  // fills the table
      {Mottled(64, 45, 5), with(20, uint8_t(39), true, 6, 0)},
      {Gradient(97, 31, 6), with(8, uint8_t(0), false, 8, 100)},
      {Mottled(3, 2, 7), with(255, std::nullopt, false, 2, 0)},
      {Gradient(120, 90, 8), with(255, std::nullopt, true, 8, 0)},
  };
  auto code = [](const Case& c) {
    IndexedImage image = c.image;
    MakeLossy(image, c.options);
    return image.pixels;
  };
  std::vector<std::vector<uint8_t>> alone(cases.size());
  for (size_t k = 0; k < cases.size(); ++k) std::thread([&] { alone[k] = code(cases[k]); }).join();
  std::thread([&] {
    for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(code(cases[k]), alone[k]) << "page " << k;
    for (size_t k = cases.size(); k-- > 0;) EXPECT_EQ(code(cases[k]), alone[k]) << "page " << k;
  }).join();
  // A page too large for its buffers to be kept on the thread, between two
  // small ones.
  const Case large{Gradient(1024, 1025, 9), with(20, std::nullopt, false, 8, 0)};
  std::vector<uint8_t> largeAlone;
  std::thread([&] { largeAlone = code(large); }).join();
  std::thread([&] {
    EXPECT_EQ(code(cases[1]), alone[1]);
    EXPECT_EQ(code(large), largeAlone);
    EXPECT_EQ(code(cases[1]), alone[1]);
  }).join();
  // Several threads at once, each its own tables.
  std::vector<std::thread> threads;
  std::vector<int> mismatches(cases.size(), 0);
  for (size_t k = 0; k < cases.size(); ++k)
    threads.emplace_back([&, k] {
      for (int run = 0; run < 3; ++run) mismatches[k] += code(cases[k]) != alone[k];
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(cases.size(), 0));
}

// The frames giflib shows of a file.
std::vector<Bytes> GiflibFrames(const std::string& path, size_t pages) {
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(path));
  EXPECT_TRUE(ref.ok) << path;
  EXPECT_EQ(ref.pages.size(), pages) << path;
  return testgif::ReferenceFrames(ref);
}

// Every frame of `got` within the level of the frame of `want`.
void ExpectFramesWithin(const std::vector<Bytes>& got, const std::vector<Bytes>& want,
                        int32_t level) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t f = 0; f < got.size(); ++f) {
    ASSERT_EQ(got[f].size(), want[f].size());
    for (size_t i = 0; i < got[f].size(); i += 4) {
      const uint8_t* p = &got[f][i];
      const uint8_t* q = &want[f][i];
      ASSERT_EQ(p[3], q[3]) << "frame " << f + 1 << " pixel " << i / 4 << ": transparency changed";
      if (p[3] == 0) continue;
      ASSERT_TRUE(WithinLossyBound(Rgb{p[0], p[1], p[2]}, Rgb{q[0], q[1], q[2]}, level))
          << "frame " << f + 1 << " pixel " << i / 4;
    }
  }
}

// Three pages: a gradient, a mottled page with transparency drawn over it
// at an offset, and a gradient of its own colours.
std::vector<Frame> Pages() {
  std::vector<Frame> pages(3);
  pages[0].image = Gradient(80, 40, 4);
  pages[1].image = Mottled(48, 30, 5);
  pages[1].attributes.left = 20;
  pages[1].attributes.top = 6;
  pages[1].attributes.transparentIndex = 39;
  pages[2].image = Gradient(80, 40, 6);
  pages[2].attributes.disposal = kDisposalClearToBackground;
  for (Frame& p : pages) p.attributes.delayMs = 100;
  return pages;
}

TEST(Lossy, SavedFilesShowFramesWithinTheBoundAndShrink) {
  hosttest::ScratchDir dir;
  for (bool interlace : {false, true}) {
    SCOPED_TRACE(interlace ? "interlaced" : "progressive");
    SaveOptions options;
    options.interlace = interlace;
    options.threads = 2;
    const std::string exact = dir / "exact.gif";
    CreateGif(exact, Pages(), options);
    const std::vector<Bytes> want = GiflibFrames(exact, 3);
    std::vector<uint64_t> sizes;
    for (int32_t level : kLevels) {
      SCOPED_TRACE("level " + std::to_string(level));
      options.lossy = level;
      const std::string path = dir / ("lossy-" + std::to_string(level) + ".gif");
      CreateGif(path, Pages(), options);
      ExpectFramesWithin(GiflibFrames(path, 3), want, level);
      sizes.push_back(std::filesystem::file_size(path));
    }
    EXPECT_EQ(hosttest::ReadText(dir / "lossy-0.gif"), hosttest::ReadText(exact));
    EXPECT_LT(sizes[3], sizes[0]);               // 20
    EXPECT_LT(sizes[4], sizes[3]);               // 60
    EXPECT_LT(sizes.back() * 2, sizes.front());  // 255: less than half
  }
}

TEST(Lossy, RgbaFramesAreQuantisedThenSavedWithinTheBound) {
  // Frames of more than 256 colours: the writer quantises them, then the
  // lossy pass works on what it made, which the exact save would show.
  hosttest::ScratchDir dir;
  std::vector<Frame> frames(2);
  uint32_t seed = 9;
  for (size_t k = 0; k < frames.size(); ++k) {
    RgbaImage image(60, 40);
    for (int32_t y = 0; y < 40; ++y)
      for (int32_t x = 0; x < 60; ++x) {
        uint8_t* p = image.At(x, y);
        p[0] = uint8_t(x * 4 + Noise(seed) % 9);
        p[1] = uint8_t(y * 6 + k * 20);
        p[2] = uint8_t(128 + Noise(seed) % 40);
        p[3] = x < 8 && y < 8 ? 0 : 255;
      }
    frames[k].image = image;
  }
  SaveOptions options;
  CreateGif(dir / "exact.gif", frames, options);
  const std::vector<Bytes> want = GiflibFrames(dir / "exact.gif", 2);
  options.lossy = 30;
  CreateGif(dir / "lossy.gif", frames, options);
  ExpectFramesWithin(GiflibFrames(dir / "lossy.gif", 2), want, 30);
  EXPECT_LT(std::filesystem::file_size(dir / "lossy.gif"),
            std::filesystem::file_size(dir / "exact.gif"));
}

// A source file with a page drawn over a kept one with transparency, and a
// page restored after it.
void SourceFile(const std::string& path) {
  std::vector<Frame> pages = Pages();
  pages[1].attributes.disposal = kDisposalRestorePrevious;
  pages.push_back(pages[1]);
  pages.back().attributes.left = 4;
  SaveOptions options;
  options.loopCount = 0;
  CreateGif(path, pages, options);
}

TEST(Lossy, OptimizeAndColorsShowFramesWithinTheBoundOfTheirExactResult) {
  hosttest::ScratchDir dir;
  SourceFile(dir / "in.gif");
  const std::vector<Bytes> source = GiflibFrames(dir / "in.gif", 4);
  for (int32_t level : {0, 8, 40, 255}) {
    SCOPED_TRACE("level " + std::to_string(level));
    FrameOptions optimise;
    optimise.lossy = level;
    OptimizeGifFile(dir / "in.gif", dir / "optimised.gif", optimise);
    ExpectFramesWithin(GiflibFrames(dir / "optimised.gif", 4), source, level);

    ColorOptions colors;
    colors.colors = 32;
    ReduceColorsGifFile(dir / "in.gif", dir / "exact32.gif", colors);
    colors.lossy = level;
    ReduceColorsGifFile(dir / "in.gif", dir / "lossy32.gif", colors);
    ExpectFramesWithin(GiflibFrames(dir / "lossy32.gif", 4), GiflibFrames(dir / "exact32.gif", 4),
                       level);
    if (level == 0) {
      EXPECT_EQ(hosttest::ReadText(dir / "lossy32.gif"), hosttest::ReadText(dir / "exact32.gif"));
    }
  }
  // Level 0 is the exact rewrite, byte for byte.
  OptimizeGifFile(dir / "in.gif", dir / "default.gif", {});
  FrameOptions zero;
  zero.lossy = 0;
  OptimizeGifFile(dir / "in.gif", dir / "zero.gif", zero);
  EXPECT_EQ(hosttest::ReadText(dir / "zero.gif"), hosttest::ReadText(dir / "default.gif"));
  FrameOptions high;
  high.lossy = 60;
  OptimizeGifFile(dir / "in.gif", dir / "high.gif", high);
  EXPECT_LT(std::filesystem::file_size(dir / "high.gif"),
            std::filesystem::file_size(dir / "default.gif"));
}

TEST(Lossy, FrameComparisonWithinTheBound) {
  RgbaImage a(2, 1), b(2, 1);
  const uint8_t first[] = {100, 100, 100, 255, 0, 0, 0, 0};
  std::copy(std::begin(first), std::end(first), a.pixels.begin());
  struct Case {
    uint8_t pixel[8];
    int32_t level;
    bool within;
  };
  const Case cases[] = {
      {{100, 100, 100, 255, 9, 9, 9, 0}, 0, true},  // transparent pixels' colours do not count
      {{103, 104, 100, 255, 0, 0, 0, 0}, 5, true},  // distance 5
      {{103, 104, 100, 255, 0, 0, 0, 0}, 4, false},
      {{100, 100, 100, 0, 0, 0, 0, 0}, 255, false},      // opaque became transparent
      {{100, 100, 100, 255, 0, 0, 0, 255}, 255, false},  // transparent became opaque
  };
  for (const Case& c : cases) {
    std::copy(std::begin(c.pixel), std::end(c.pixel), b.pixels.begin());
    EXPECT_EQ(ShowsWithinLossyBound(b, a, c.level), c.within)
        << int(c.pixel[0]) << "," << int(c.pixel[1]) << " alpha " << int(c.pixel[3]) << " level "
        << c.level;
  }
  EXPECT_FALSE(ShowsWithinLossyBound(RgbaImage(1, 2), RgbaImage(2, 1), 255));
}

}  // namespace
