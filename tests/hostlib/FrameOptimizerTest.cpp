// Frame optimisation and coalescing: whatever the pages become, the file
// written from them shows exactly the frames it was made from. Checked on
// corpus animations with every disposal, transparency and local tables, on
// small built animations that force each disposal, and on sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>

#include "../tools/HostTestSupport.h"
#include "GiflibReference.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"

namespace {

using namespace Vantor::Gif;

std::vector<ScreenFrame> FramesOf(const std::string& path) {
  GifReader reader(path);
  return ReadScreenFrames(reader);
}

// The first frame (1-based) where the two sequences differ, 0 when none does.
size_t FirstDifference(const std::vector<ScreenFrame>& a, const std::vector<ScreenFrame>& b) {
  for (size_t k = 0; k < std::max(a.size(), b.size()); ++k) {
    if (k >= a.size() || k >= b.size()) return k + 1;
    if (a[k].image.width != b[k].image.width || a[k].image.height != b[k].image.height ||
        a[k].image.pixels != b[k].image.pixels || a[k].delayMs != b[k].delayMs ||
        a[k].userInput != b[k].userInput)
      return k + 1;
  }
  return 0;
}

// Writes the pages as a file and reads back the frames it shows.
std::vector<ScreenFrame> WrittenFrames(const PageSet& set, const std::string& path) {
  SaveOptions save;
  save.screenWidth = set.screenWidth;
  save.screenHeight = set.screenHeight;
  save.bitsPerPixel = set.bitsPerPixel;
  CreateGif(path, set.pages, save);
  return FramesOf(path);
}

// Distinct colours of the most colourful frame, transparency counted as one.
size_t MostColoursInAFrame(const std::vector<ScreenFrame>& frames) {
  size_t most = 0;
  for (const ScreenFrame& f : frames) {
    std::set<uint32_t> colours;
    for (size_t i = 0; i < f.image.pixels.size(); i += 4) {
      const uint8_t* p = &f.image.pixels[i];
      colours.insert(p[3] == 0 ? 0u : uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2] | 1u << 24);
    }
    most = std::max(most, colours.size());
  }
  return most;
}

uint64_t Bytes(const std::string& path) {
  return std::filesystem::file_size(path);
}

const char* const kCorpusAnimations[] = {
    "gifsicle/logo.gif",                                      // disposal 1, transparency
    "gifsicle/test/001-transexpand__x.gif",                   // disposals 1 and 2
    "gifsicle/test/005-resize__x.gif",                        // disposals 1 and 3
    "gifsicle/test/006-unoptdisposal__x.gif",                 // 0 and 2, transparency
    "gdk-pixbuf/tests/aero.gif",                              // local tables, disposal 2
    "gdk-pixbuf/tests/test-animation.gif",                    // 0 and 2 with a comment
    "libvips/test/test-suite/images/dispose-previous.gif",    // 1 and 3
    "libvips/test/test-suite/images/dispose-background.gif",  // 1 and 2
    "pillow/Tests/images/dispose_bgnd_transparency.gif",
    "pillow/Tests/images/dispose_prev_first_frame.gif",  // 3 on the first page
    "pillow/Tests/images/missing_background.gif",        // local tables, disposal 2
    "pillow/Tests/images/iss634.gif",                    // 42 local tables
    "gif-test-suite-ancell/test-suite/high-color.gif",   // more than 256 colours on screen
    "gif-test-suite-ancell/test-suite/dispose-restore-previous.gif",
    "giflib/original/pic/welcome2.gif",  // local tables, interlaced pages
    "giflib/original/pic/fire.gif",
};

class CorpusAnimation : public testing::TestWithParam<const char*> {};

TEST_P(CorpusAnimation, OptimisedAndCoalescedFilesShowTheSameFrames) {
  const std::string path = testgif::CorpusPath(GetParam());
  hosttest::ScratchDir dir;
  const std::vector<ScreenFrame> frames = FramesOf(path);
  ASSERT_GT(frames.size(), 1u);

  const PageSet optimised = OptimizeFrames(frames);
  ASSERT_EQ(optimised.pages.size(), frames.size());
  EXPECT_EQ(FirstDifference(WrittenFrames(optimised, dir / "optimised.gif"), frames), 0u);

  if (MostColoursInAFrame(frames) > 256) {
    // Pages with tables of their own can show more colours than one page holds.
    EXPECT_THROW(CoalesceFrames(frames), Error);
    return;
  }
  const PageSet coalesced = CoalesceFrames(frames);
  for (const Frame& page : coalesced.pages) {
    const auto& image = std::get<IndexedImage>(page.image);
    EXPECT_EQ(image.width, frames[0].image.width);
    EXPECT_EQ(image.height, frames[0].image.height);
  }
  EXPECT_EQ(FirstDifference(WrittenFrames(coalesced, dir / "coalesced.gif"), frames), 0u);

  // Optimising the coalesced file finds its way back to about the size of
  // the optimised one, whatever the pages looked like before.
  const RewriteReport again = OptimizeGifFile(dir / "coalesced.gif", dir / "again.gif");
  EXPECT_EQ(FirstDifference(FramesOf(dir / "again.gif"), frames), 0u);
  EXPECT_LE(again.bytesAfter, Bytes(dir / "optimised.gif") + 64 * frames.size());
  EXPECT_LE(Bytes(dir / "optimised.gif"), Bytes(dir / "coalesced.gif"));
  std::printf("%s: %ju bytes, optimised %ju, coalesced %ju\n", GetParam(), uintmax_t(Bytes(path)),
              uintmax_t(Bytes(dir / "optimised.gif")), uintmax_t(Bytes(dir / "coalesced.gif")));
}

// The files of the list that the test sets hold.
std::vector<const char*> PresentAnimations() {
  std::vector<const char*> present;
  for (const char* name : kCorpusAnimations)
    if (!testgif::CorpusPath(name).empty()) present.push_back(name);
  return present;
}

INSTANTIATE_TEST_SUITE_P(Files, CorpusAnimation, testing::ValuesIn(PresentAnimations()));

// Built frames: a screen of w x h with a few rectangles painted on it.
struct Paint {
  int32_t x0, y0, x1, y1;
  uint32_t rgba;  // 0: transparent
};
ScreenFrame Painted(int32_t w, int32_t h, std::vector<Paint> paints, uint32_t delayMs = 50) {
  ScreenFrame f;
  f.image = RgbaImage(w, h);
  f.delayMs = delayMs;
  for (const Paint& p : paints)
    for (int32_t y = p.y0; y < p.y1; ++y)
      for (int32_t x = p.x0; x < p.x1; ++x) {
        uint8_t* px = f.image.At(x, y);
        for (int k = 0; k < 4; ++k) px[k] = uint8_t(p.rgba >> (24 - 8 * k));
      }
  return f;
}

// A screen where every pixel has its own colour from a ramp of `colours`.
ScreenFrame Ramp(int32_t w, int32_t h, int colours, int shift) {
  ScreenFrame f;
  f.image = RgbaImage(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int c = (x + y * w + shift) % colours;
      uint8_t* px = f.image.At(x, y);
      px[0] = uint8_t(c);
      px[1] = uint8_t(255 - c);
      px[2] = uint8_t(c * 7 + shift);
      px[3] = 255;
    }
  return f;
}

struct BuiltCase {
  const char* name;
  std::vector<ScreenFrame> frames;
};

std::vector<BuiltCase> BuiltCases() {
  const uint32_t red = 0xFF0000FF, blue = 0x0000FFFF, grey = 0x808080FF, clear = 0;
  std::vector<BuiltCase> cases;
  cases.push_back(
      {"identical frames give one-pixel pages",
       {Painted(40, 30, {{0, 0, 40, 30, grey}}), Painted(40, 30, {{0, 0, 40, 30, grey}}),
        Painted(40, 30, {{0, 0, 40, 30, grey}}, 70)}});
  cases.push_back({"a sprite moving over a background",
                   {Painted(60, 40, {{0, 0, 60, 40, grey}, {2, 2, 8, 8, red}}),
                    Painted(60, 40, {{0, 0, 60, 40, grey}, {10, 5, 16, 11, red}}),
                    Painted(60, 40, {{0, 0, 60, 40, grey}, {20, 9, 26, 15, red}})}});
  cases.push_back({"opaque pixels that become transparent need a cleared page",
                   {Painted(30, 20, {{0, 0, 30, 20, blue}}),
                    Painted(30, 20, {{0, 0, 30, 20, blue}, {5, 5, 9, 9, red}}),
                    Painted(30, 20, {{0, 0, 30, 20, clear}, {20, 2, 25, 6, red}}),
                    Painted(30, 20, {{0, 0, 30, 20, clear}})}});
  cases.push_back({"a flash that goes back to the screen before it",
                   {Painted(50, 50, {{0, 0, 50, 50, grey}, {0, 0, 10, 10, blue}}),
                    Painted(50, 50, {{0, 0, 50, 50, red}, {0, 0, 10, 10, blue}}),
                    Painted(50, 50, {{0, 0, 50, 50, grey}, {0, 0, 10, 10, blue}}),
                    Painted(50, 50, {{0, 0, 50, 50, red}, {0, 0, 10, 10, blue}})}});
  cases.push_back(
      {"an empty first frame", {Painted(8, 8, {}), Painted(8, 8, {{3, 3, 4, 4, red}})}});
  // 256 colours in every frame but more than 256 over the animation: pages
  // with tables of their own, and no entry left for transparency.
  cases.push_back({"full tables of their own",
                   {Ramp(32, 16, 256, 0), Ramp(32, 16, 256, 0), Ramp(32, 16, 256, 3)}});
  return cases;
}

TEST(OptimizeFrames, BuiltAnimationsShowTheSameFramesAfterEveryDisposal) {
  for (const BuiltCase& c : BuiltCases()) {
    SCOPED_TRACE(c.name);
    hosttest::ScratchDir dir;
    const PageSet set = OptimizeFrames(c.frames);
    EXPECT_EQ(FirstDifference(WrittenFrames(set, dir / "a.gif"), c.frames), 0u);
    const PageSet full = CoalesceFrames(c.frames);
    EXPECT_EQ(FirstDifference(WrittenFrames(full, dir / "b.gif"), c.frames), 0u);
    EXPECT_LE(Bytes(dir / "a.gif"), Bytes(dir / "b.gif"));
  }
}

TEST(OptimizeFrames, PagesAfterTheFirstCoverOnlyWhatChanged) {
  const uint32_t grey = 0x808080FF, red = 0xFF0000FF;
  std::vector<ScreenFrame> frames = {
      Painted(200, 100, {{0, 0, 200, 100, grey}}),
      Painted(200, 100, {{0, 0, 200, 100, grey}, {50, 20, 60, 27, red}}),
      Painted(200, 100, {{0, 0, 200, 100, grey}, {50, 20, 60, 27, red}}),
  };
  const PageSet set = OptimizeFrames(frames);
  const auto& second = std::get<IndexedImage>(set.pages[1].image);
  EXPECT_EQ(set.pages[1].attributes.left, 50);
  EXPECT_EQ(set.pages[1].attributes.top, 20);
  EXPECT_EQ(second.width, 10);
  EXPECT_EQ(second.height, 7);
  EXPECT_EQ(std::get<IndexedImage>(set.pages[2].image).pixels.size(), 1u);
  // One global table for the three pages: every page names the same colours.
  EXPECT_EQ(std::get<IndexedImage>(set.pages[0].image).palette, second.palette);
}

TEST(OptimizeFrames, RefusesWhatItCannotShow) {
  EXPECT_THROW(OptimizeFrames({}), Error);
  std::vector<ScreenFrame> mixed = {Painted(4, 4, {}), Painted(5, 4, {})};
  EXPECT_THROW(OptimizeFrames(mixed), Error);
  // Two colours at one bit per pixel leave no entry for the transparent
  // pixels of the second frame.
  FrameOptions oneBit;
  oneBit.bitsPerPixel = 1;
  std::vector<ScreenFrame> tooMany = {
      Painted(4, 4, {{0, 0, 2, 4, 0xFF0000FF}, {2, 0, 4, 4, 0x00FF00FF}}),
      Painted(4, 4, {{0, 0, 2, 4, 0xFF0000FF}, {2, 0, 4, 4, 0x00FF00FF}, {0, 0, 1, 1, 0}})};
  EXPECT_THROW(CoalesceFrames(tooMany, oneBit), Error);
}

TEST(OptimizeFrames, QuantisesOnlyThePagesWhoseColoursDoNotFitWhenAllowed) {
  // A noisy picture of thousands of colours, then a small red square on it.
  ScreenFrame photo;
  photo.image = RgbaImage(64, 48);
  uint32_t seed = 1;
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      seed = seed * 1103515245u + 12345u;
      uint8_t* p = photo.image.At(x, y);
      p[0] = uint8_t(x * 4 + (seed >> 28));
      p[1] = uint8_t(y * 5 + (seed >> 26 & 3));
      p[2] = uint8_t(128 + (seed >> 24 & 15));
      p[3] = 255;
    }
  ScreenFrame marked = photo;
  for (int32_t y = 10; y < 14; ++y)
    for (int32_t x = 20; x < 24; ++x) std::memcpy(marked.image.At(x, y), "\xFF\x00\x00\xFF", 4);
  const std::vector<ScreenFrame> frames = {photo, marked};
  EXPECT_THROW(OptimizeFrames(frames), Error);

  FrameOptions options;
  options.quantizeWhereNeeded = true;
  hosttest::ScratchDir dir;
  const PageSet set = OptimizeFrames(frames, options);
  const std::vector<ScreenFrame> shown = WrittenFrames(set, dir / "a.gif");
  ASSERT_EQ(shown.size(), 2u);
  // The second page is the square alone, exact, over the quantised picture.
  const auto& square = std::get<IndexedImage>(set.pages[1].image);
  EXPECT_EQ(square.width * square.height, 16);
  double error = 0;
  for (int32_t y = 0; y < 48; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      const bool inSquare = x >= 20 && x < 24 && y >= 10 && y < 14;
      const uint8_t* got = shown[1].image.At(x, y);
      if (inSquare)
        EXPECT_EQ(std::memcmp(got, "\xFF\x00\x00\xFF", 4), 0);
      else
        EXPECT_EQ(std::memcmp(got, shown[0].image.At(x, y), 4), 0);
      for (int c = 0; c < 3; ++c)
        error += std::abs(int(shown[0].image.At(x, y)[c]) - int(photo.image.At(x, y)[c]));
    }
  EXPECT_LT(error / (64 * 48 * 3), 6.0);
}

// Video-like frames: every pixel changes a little from one frame to the
// next (a drifting gradient with grain), in `levels` shades per channel;
// with few levels each frame fits a table, with many it must be quantised.
std::vector<ScreenFrame> VideoFrames(int32_t w, int32_t h, int frames, int levels) {
  std::vector<ScreenFrame> out;
  uint32_t seed = 7;
  for (int t = 0; t < frames; ++t) {
    ScreenFrame f;
    f.image = RgbaImage(w, h);
    f.delayMs = 40;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        seed = seed * 1103515245u + 12345u;
        const int grain = int(seed >> 29);
        uint8_t* p = f.image.At(x, y);
        const int step = 256 / levels;
        p[0] = uint8_t((x * 2 + t * 3 + grain) % levels * step);
        p[1] = uint8_t((y * 3 + t * 2) % levels * step);
        p[2] = uint8_t((x + y + t * 5 + grain) % levels * step);
        p[3] = 255;
      }
    out.push_back(std::move(f));
  }
  return out;
}

// Thousands of colours drifting slowly: many pixels keep their value from
// one frame to the next, most change a little.
std::vector<ScreenFrame> SlowFrames(int32_t w, int32_t h, int frames) {
  std::vector<ScreenFrame> out;
  for (int t = 0; t < frames; ++t) {
    ScreenFrame f;
    f.image = RgbaImage(w, h);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* p = f.image.At(x, y);
        p[0] = uint8_t(127.5 + 127.5 * std::sin(0.05 * x + 0.03 * y + 0.02 * t));
        p[1] = uint8_t(127.5 + 127.5 * std::sin(0.04 * y - 0.03 * x + 0.02 * t + 2));
        p[2] = uint8_t(127.5 + 127.5 * std::sin(0.02 * (x + y) + 0.02 * t + 4));
        p[3] = 255;
      }
    out.push_back(std::move(f));
  }
  return out;
}

// Frames of noise in a few colours, new in every frame: no page drawn on
// the frame before can use what is already there.
std::vector<ScreenFrame> NoiseFrames(int32_t w, int32_t h, int frames) {
  std::vector<ScreenFrame> out;
  uint32_t seed = 3;
  for (int t = 0; t < frames; ++t) {
    ScreenFrame f;
    f.image = RgbaImage(w, h);
    for (size_t i = 0; i < f.image.pixels.size(); i += 4) {
      seed = seed * 1103515245u + 12345u;
      const uint8_t v = uint8_t((seed >> 24) % 6 * 50);
      f.image.pixels[i] = v, f.image.pixels[i + 1] = uint8_t(255 - v), f.image.pixels[i + 2] = 9;
      f.image.pixels[i + 3] = 255;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The frames as RGBA pages at 0,0, saved as they are (create --no-optimize).
void WriteWhole(const std::vector<ScreenFrame>& frames, const std::string& path) {
  std::vector<Frame> pages;
  for (const ScreenFrame& f : frames) {
    Frame page;
    page.image = f.image;
    page.attributes.delayMs = f.delayMs;
    pages.push_back(std::move(page));
  }
  CreateGif(path, pages);
}

TEST(OptimizeFrames, NeverLargerThanTheFramesStoredWhole) {
  std::vector<BuiltCase> cases = BuiltCases();
  cases.push_back({"video-like frames of 216 shades", VideoFrames(96, 64, 6, 6)});
  cases.push_back({"video-like frames of thousands of colours", VideoFrames(96, 64, 6, 64)});
  cases.push_back({"noise new in every frame", NoiseFrames(80, 60, 5)});
  // Quantised page by page, the unchanged pixels keeping the colour they
  // had: the changed rectangle alone once coded larger than the whole frame.
  cases.push_back({"slowly drifting colours, quantised", SlowFrames(96, 64, 6)});
  cases.push_back({"noise, then a still frame and noise again", [] {
                     std::vector<ScreenFrame> f = NoiseFrames(80, 60, 4);
                     f.insert(f.begin() + 2, f[1]);
                     return f;
                   }()});
  for (const BuiltCase& c : cases) {
    SCOPED_TRACE(c.name);
    hosttest::ScratchDir dir;
    FrameOptions options;
    options.quantizeWhereNeeded = true;
    const PageSet set = OptimizeFrames(c.frames, options);
    const std::vector<ScreenFrame> shown = WrittenFrames(set, dir / "optimised.gif");
    if (set.reducedFrames == 0) {
      EXPECT_EQ(FirstDifference(shown, c.frames), 0u);
    }
    WriteWhole(c.frames, dir / "whole.gif");
    EXPECT_LE(Bytes(dir / "optimised.gif"), Bytes(dir / "whole.gif"));
  }
}

// Frames large enough to be planned on several threads: a sprite over a
// background with see-through corners, a flash back to an earlier frame,
// frames that become transparent, noise, and video frames to quantise.
std::vector<BuiltCase> ThreadedCases() {
  const uint32_t grey = 0x808080FF, red = 0xFF0000FF, blue = 0x0000FFFF, clear = 0;
  std::vector<BuiltCase> cases;
  std::vector<ScreenFrame> sprite;
  for (int k = 0; k < 12; ++k)
    sprite.push_back(Painted(
        200, 120,
        {{0, 0, 200, 120, k % 5 == 4 ? blue : grey},
         {0, 0, 10, 10, clear},
         {5 + 12 * k, 10 + 7 * (k % 3), 25 + 12 * k, 30 + 7 * (k % 3), k % 4 == 3 ? clear : red}}));
  cases.push_back({"a sprite, flashes and holes", sprite});
  std::vector<ScreenFrame> mixed = NoiseFrames(160, 120, 3);
  for (ScreenFrame& f : VideoFrames(160, 120, 4, 6)) mixed.push_back(f);
  mixed.push_back(mixed[1]);
  mixed.push_back(Painted(160, 120, {{40, 40, 90, 80, red}}));
  cases.push_back({"noise, video and a frame gone see-through", mixed});
  cases.push_back({"video to quantise", VideoFrames(160, 120, 6, 64)});
  // A sprite that jumps about a still picture: each page is best restored
  // to the picture, which the threads then plan on.
  std::vector<ScreenFrame> jumps;
  const ScreenFrame still = VideoFrames(160, 120, 1, 6)[0];
  for (int k = 0; k < 14; ++k) {
    ScreenFrame f = still;
    if (k > 0)
      for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < 16; ++x)
          std::memcpy(f.image.At((37 * k) % 140 + x, (23 * k) % 100 + y), "\xFF\x00\x00\xFF", 4);
    jumps.push_back(f);
  }
  cases.push_back({"a sprite jumping about a still picture", jumps});
  return cases;
}

TEST(OptimizeFrames, SamePagesAtEveryThreadCount) {
  for (const BuiltCase& c : ThreadedCases()) {
    SCOPED_TRACE(c.name);
    hosttest::ScratchDir dir;
    FrameOptions options;
    options.quantizeWhereNeeded = true;
    options.threads = 1;
    const PageSet one = OptimizeFrames(c.frames, options);
    const std::vector<ScreenFrame> shown = WrittenFrames(one, dir / "1.gif");
    if (one.reducedFrames == 0) {
      EXPECT_EQ(FirstDifference(shown, c.frames), 0u);
    }
    for (int32_t threads : {2, 3, 8}) {
      options.threads = threads;
      const std::string name = std::to_string(threads) + ".gif";
      WrittenFrames(OptimizeFrames(c.frames, options), dir / name);
      EXPECT_EQ(hosttest::ReadText(dir / name), hosttest::ReadText(dir / "1.gif"))
          << threads << " threads";
    }
  }
}

TEST(OptimizeGifFile, SameFileAtEveryThreadCount) {
  for (const BuiltCase& c : ThreadedCases()) {
    SCOPED_TRACE(c.name);
    hosttest::ScratchDir dir;
    WriteWhole(c.frames, dir / "source.gif");
    const std::vector<ScreenFrame> source = FramesOf(dir / "source.gif");
    FrameOptions options;
    options.threads = 1;
    OptimizeGifFile(dir / "source.gif", dir / "1.gif", options);
    EXPECT_EQ(FirstDifference(FramesOf(dir / "1.gif"), source), 0u);
    for (int32_t threads : {2, 5}) {
      options.threads = threads;
      const std::string name = std::to_string(threads) + ".gif";
      OptimizeGifFile(dir / "source.gif", dir / name, options);
      EXPECT_EQ(hosttest::ReadText(dir / name), hosttest::ReadText(dir / "1.gif"))
          << threads << " threads";
    }
  }
}

TEST(OptimizeAppendedFrames, AppendedPagesShowWhatThePlainAppendShows) {
  // A file whose last page leaves the screen kept, cleared or restored; then
  // RGBA frames with transparent parts and a position appended to it, in
  // colours of the file's global table or with one more.
  struct Case {
    uint32_t lastDisposal;
    bool inFileTable;
  } cases[] = {{1, true}, {2, true}, {3, true}, {1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lastDisposal) + (c.inFileTable ? " file table" : " own table"));
    const uint32_t lastDisposal = c.lastDisposal;
    hosttest::ScratchDir dir;
    std::vector<Frame> pages;
    for (int k = 0; k < 2; ++k) {
      IndexedImage image;
      image.width = 48 - 16 * k;
      image.height = 32 - 8 * k;
      image.palette = {Rgb{10, 10, 10}, Rgb{250, 250, 250}, Rgb{200, 30, 30}, Rgb{}};
      image.pixels.assign(size_t(image.width * image.height), uint8_t(k));
      Frame f;
      f.image = image;
      f.attributes.left = 8 * k;
      f.attributes.top = 4 * k;
      f.attributes.disposal = k == 1 ? lastDisposal : 1;
      pages.push_back(f);
    }
    SaveOptions fourBits;
    fourBits.bitsPerPixel = 4;
    CreateGif(dir / "plain.gif", pages, fourBits);
    std::filesystem::copy_file(dir / "plain.gif", dir / "optimised.gif");

    std::vector<Frame> frames;
    for (int k = 0; k < 3; ++k) {
      Frame f;
      RgbaImage image(40, 28);
      for (int32_t y = 0; y < 28; ++y)
        for (int32_t x = 0; x < 40; ++x) {
          uint8_t* p = image.At(x, y);
          const bool spot = x >= 5 + 10 * k && x < 12 + 10 * k && y >= 6 && y < 14;
          p[0] = spot ? 200 : 250, p[1] = spot ? 30 : 250, p[2] = spot ? 30 : 250;
          if (!c.inFileTable && spot && x == 5 + 10 * k) p[2] = 99;
          p[3] = (spot || y >= 20) ? 255 : 0;  // see-through above a band
        }
      f.image = image;
      f.attributes.left = 4;
      f.attributes.top = 2;
      f.attributes.delayMs = 60;
      frames.push_back(f);
    }
    AppendPages(dir / "plain.gif", frames);
    FrameOptions options;
    options.quantizeWhereNeeded = true;
    PageSet set = [&] {
      GifReader before(dir / "optimised.gif");
      return OptimizeAppendedFrames(before, frames, options);
    }();
    EXPECT_EQ(set.reducedFrames, 0u);
    AppendPages(dir / "optimised.gif", set.pages);
    EXPECT_EQ(FirstDifference(FramesOf(dir / "optimised.gif"), FramesOf(dir / "plain.gif")), 0u);
    EXPECT_LT(Bytes(dir / "optimised.gif"), Bytes(dir / "plain.gif"));
    // Pages in the file's colours use its global table (the codec writes no
    // table for a page whose colours are that table); the others their own.
    GifReader optimised(dir / "optimised.gif");
    for (int32_t n = 3; n <= optimised.pageCount(); ++n)
      EXPECT_EQ(optimised.load(n).image.palette == optimised.globalPalette(), c.inFileTable)
          << "page " << n;
  }
}

// The frames of the appends below: a spot moving over a band, as RGBA
// pictures (in the base file's colours, or with one or many more) or as
// palette pages like a GIF file's frames.
enum class Colours { FileTable, OneMore, Many, Indexed };
std::vector<Frame> AppendedFrames(Colours colours, int32_t count, int32_t side) {
  std::vector<Frame> frames;
  for (int32_t k = 0; k < count; ++k) {
    Frame f;
    f.attributes.delayMs = 40 + 10 * uint32_t(k % 3);
    if (colours == Colours::Indexed) {
      IndexedImage image;
      image.width = image.height = side;
      image.palette = {Rgb{10, 10, 10}, Rgb{250, 250, 250}, Rgb{200, 30, 30}};
      image.pixels.assign(size_t(side) * size_t(side), 1);
      for (int32_t y = 4; y < 12; ++y)
        for (int32_t x = 3 * k; x < 3 * k + 6 && x < side; ++x)
          image.pixels[size_t(y * side + x)] = 2;
      f.image = image;
      frames.push_back(f);
      continue;
    }
    RgbaImage image(side, side);
    for (int32_t y = 0; y < side; ++y)
      for (int32_t x = 0; x < side; ++x) {
        uint8_t* p = image.At(x, y);
        const bool spot = x >= 3 * k && x < 3 * k + 6 && y >= 4 && y < 12;
        p[0] = spot ? 200 : 250, p[1] = spot ? 30 : 250, p[2] = spot ? 30 : 250;
        if (colours == Colours::OneMore && spot && x == 3 * k) p[2] = 99;
        if (colours == Colours::Many) p[0] = uint8_t(x * 7 + k), p[1] = uint8_t(y * 5);
        p[3] = (spot || y >= 20) ? 255 : 0;
      }
    f.image = image;
    frames.push_back(f);
  }
  return frames;
}

TEST(AppendOptimizedFrames, SameFileAsTheAppendOfAllFramesAtOnce) {
  // The walked append against OptimizeAppendedFrames + AppendPages of the
  // frames held: frames that fit the file's depth (in its table or not),
  // frames quantised to fit (--bits), a GIF's palette frames, the plain
  // append (GifPageAppender against AppendPages, on pages large enough to be
  // encoded in several batches), each on one thread and on eight.
  struct Case {
    const char* name;
    Colours colours;
    bool optimise;
    bool quantise;
    int32_t count, side;
  } cases[] = {
      {"file table", Colours::FileTable, true, false, 7, 40},
      {"own table", Colours::OneMore, true, false, 7, 40},
      {"quantised", Colours::Many, true, true, 5, 40},
      {"palette frames", Colours::Indexed, true, false, 7, 40},
      {"plain", Colours::OneMore, false, false, 6, 1024},
  };
  for (const Case& c : cases)
    for (int32_t threads : {1, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      hosttest::ScratchDir dir;
      std::vector<Frame> pages;
      for (int k = 0; k < 2; ++k) {
        IndexedImage image;
        image.width = 48 - 16 * k;
        image.height = 32 - 8 * k;
        image.palette = {Rgb{10, 10, 10}, Rgb{250, 250, 250}, Rgb{200, 30, 30}, Rgb{}};
        image.pixels.assign(size_t(image.width * image.height), uint8_t(k));
        Frame f;
        f.image = image;
        f.attributes.left = 8 * k;
        f.attributes.top = 4 * k;
        f.attributes.disposal = k == 1 ? 3 : 1;
        pages.push_back(f);
      }
      SaveOptions fourBits;
      fourBits.bitsPerPixel = 4;
      CreateGif(dir / "held.gif", pages, fourBits);
      std::filesystem::copy_file(dir / "held.gif", dir / "walked.gif");
      const std::vector<Frame> frames = AppendedFrames(c.colours, c.count, c.side);
      size_t walks = 0;
      const FramePass pass = [&](const std::function<void(const Frame&)>& visit) {
        ++walks;
        for (const Frame& f : frames) visit(f);
      };
      SaveOptions save;
      save.threads = threads;
      if (c.quantise) save.bitsPerPixel = 4;
      FrameOptions options;
      options.threads = threads;
      options.quantizeWhereNeeded = c.quantise;
      if (c.optimise) {
        PageSet held = [&] {
          GifReader before(dir / "held.gif");
          return OptimizeAppendedFrames(before, frames, options);
        }();
        AppendPages(dir / "held.gif", held.pages, save);
        const AppendReport walked = AppendOptimizedFrames(dir / "walked.gif", pass, options, save);
        EXPECT_EQ(walked.pages, frames.size());
        EXPECT_EQ(walked.reducedFrames, held.reducedFrames);
        EXPECT_EQ(c.quantise, held.reducedFrames > 0);
      } else {
        AppendPages(dir / "held.gif", frames, save);
        GifPageAppender appender(dir / "walked.gif", save);
        pass([&](const Frame& f) { appender.Add(f); });
        appender.Finish();
        EXPECT_EQ(appender.pages(), frames.size());
      }
      EXPECT_GE(walks, 1u);
      EXPECT_EQ(hosttest::ReadText(dir / "walked.gif"), hosttest::ReadText(dir / "held.gif"));
      EXPECT_EQ(GifReader(dir / "walked.gif").pageCount(), 2 + c.count);
    }
}

TEST(AppendOptimizedFrames, FramesThatDoNotFitAreRefusedAsThePlainAppendRefusesThem) {
  // Many colours at the file's four bits, without leave to quantise: the
  // planner refuses them, and the append says why as AppendPages does, with
  // the file unchanged.
  hosttest::ScratchDir dir;
  IndexedImage image;
  image.width = image.height = 40;
  image.palette = {Rgb{10, 10, 10}, Rgb{250, 250, 250}};
  image.pixels.assign(40 * 40, 1);
  Frame page;
  page.image = image;
  SaveOptions fourBits;
  fourBits.bitsPerPixel = 4;
  CreateGif(dir / "anim.gif", {page}, fourBits);
  const std::string before = hosttest::ReadText(dir / "anim.gif");
  const std::vector<Frame> frames = AppendedFrames(Colours::Many, 3, 40);
  std::string plainReason, walkedReason;
  try {
    AppendPages(dir / "anim.gif", frames);
  } catch (const DepthExceeded& e) {
    plainReason = e.what();
  }
  try {
    AppendOptimizedFrames(dir / "anim.gif",
                          [&](const std::function<void(const Frame&)>& visit) {
                            for (const Frame& f : frames) visit(f);
                          },
                          {}, {});
  } catch (const DepthExceeded& e) {
    walkedReason = e.what();
  }
  EXPECT_FALSE(plainReason.empty());
  EXPECT_EQ(walkedReason, plainReason);
  EXPECT_EQ(hosttest::ReadText(dir / "anim.gif"), before);
}

TEST(OptimizeGifFile, InPlaceKeepsScreenLoopCommentAndPermissions) {
  hosttest::ScratchDir dir;
  const std::string path = dir / "anim.gif";
  std::vector<Frame> pages;
  for (int k = 0; k < 4; ++k) {
    IndexedImage image;
    image.width = 64;
    image.height = 48;
    image.palette = {Rgb{0, 0, 0}, Rgb{255, 255, 255}, Rgb{200, 30, 30}};
    image.pixels.assign(64 * 48, 1);
    for (int y = 10; y < 20; ++y)
      for (int x = 8 * k; x < 8 * k + 10; ++x) image.pixels[size_t(y * 64 + x)] = 2;
    Frame f;
    f.image = image;
    f.attributes.delayMs = 80;
    pages.push_back(f);
  }
  SaveOptions save;
  save.loopCount = 0;
  save.comment = "kept";
  CreateGif(path, pages, save);
  ::chmod(path.c_str(), 0640);
  const std::vector<ScreenFrame> before = FramesOf(path);
  const uint64_t bytes = Bytes(path);

  const RewriteReport report = OptimizeGifFile(path, path);
  EXPECT_EQ(report.bytesBefore, bytes);
  EXPECT_EQ(report.bytesAfter, Bytes(path));
  EXPECT_LT(report.bytesAfter, bytes * 2 / 3);
  EXPECT_EQ(report.leftOut, std::vector<std::string>());
  EXPECT_EQ(FirstDifference(FramesOf(path), before), 0u);
  GifReader after(path);
  EXPECT_EQ(after.screenWidth(), 64u);
  EXPECT_EQ(after.loopCount(), std::optional<uint32_t>(0));
  EXPECT_EQ(after.comment(1), std::optional<std::string>("kept"));
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));

  // A file that is no GIF is left as it was, and no temporary file stays.
  hosttest::WriteBytes(dir / "text.gif", "not a gif");
  EXPECT_THROW(OptimizeGifFile(dir / "text.gif", dir / "text.gif"), Error);
  EXPECT_EQ(hosttest::ReadText(dir / "text.gif"), "not a gif");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".vgif-"), std::string::npos);
    ++files;
  }
  EXPECT_EQ(files, 2u);
}

}  // namespace

namespace {

// Pages to save of the frames, at `left`,`top` and the frames' size.
std::vector<Frame> PagesOf(const std::vector<ScreenFrame>& frames, int32_t left = 0,
                           int32_t top = 0) {
  std::vector<Frame> pages;
  for (const ScreenFrame& f : frames) {
    Frame page;
    page.image = f.image;
    page.attributes.delayMs = f.delayMs;
    page.attributes.left = left;
    page.attributes.top = top;
    page.attributes.disposal = kDisposalKeep;
    pages.push_back(std::move(page));
  }
  return pages;
}

// The file CreateOptimizedGif writes, walking the pages as often as it
// wants, is the file of the optimiser's pages held whole, byte for byte,
// whether the colours make one table or tables of their own, the depth is
// given or found, the screen given or covering the pages, at any thread count.
TEST(CreateOptimizedGif, WritesTheFileOfThePagesHeldWhole) {
  std::vector<BuiltCase> cases = BuiltCases();
  for (BuiltCase& c : ThreadedCases()) cases.push_back(std::move(c));
  struct Layout {
    const char* name;
    int32_t left, top, bits;
    uint32_t screenWidth, screenHeight;
  };
  const Layout layouts[] = {{"at 0,0", 0, 0, 0, 0, 0},
                            {"placed, screen from the pages", 7, 3, 0, 0, 0},
                            {"on a larger screen, 8 bits", 2, 1, 8, 300, 200}};
  for (const BuiltCase& c : cases)
    for (const Layout& layout : layouts)
      for (int32_t threads : {1, 8}) {
        SCOPED_TRACE(std::string(c.name) + ", " + layout.name + ", threads " +
                     std::to_string(threads));
        hosttest::ScratchDir dir;
        const std::vector<Frame> pages = PagesOf(c.frames, layout.left, layout.top);
        FrameOptions options;
        options.quantizeWhereNeeded = true;
        options.threads = threads;
        options.bitsPerPixel = layout.bits;
        SaveOptions save;
        save.bitsPerPixel = layout.bits;
        save.threads = threads;
        save.loopCount = 0;
        PageSet held = OptimizeFrames(
            CompositeFrames(pages, layout.screenWidth, layout.screenHeight, options), options);
        SaveOptions heldSave = save;
        heldSave.screenWidth = held.screenWidth;
        heldSave.screenHeight = held.screenHeight;
        if (heldSave.bitsPerPixel == 0) heldSave.bitsPerPixel = held.bitsPerPixel;
        CreateGif(dir / "held.gif", held.pages, heldSave);

        size_t walks = 0;
        const FramePass pass = [&](const std::function<void(const Frame&)>& visit) {
          ++walks;
          for (const Frame& page : pages) visit(page);
        };
        save.screenWidth = layout.screenWidth;
        save.screenHeight = layout.screenHeight;
        const size_t written = CreateOptimizedGif(dir / "walked.gif", pass, options, save);
        EXPECT_EQ(written, held.pages.size());
        EXPECT_EQ(hosttest::ReadText(dir / "walked.gif"), hosttest::ReadText(dir / "held.gif"));
        EXPECT_GE(walks, 2u);
        EXPECT_LE(walks, 4u);
      }
}

// Pages stored as they are, walked twice instead of held: the same file
// as CreateGif's, whether RGBA pages fit their colours or are quantised
// (later ones preferring the first page's palette), placed or at 0,0.
TEST(CreateGifFromPass, WritesTheFileOfThePagesHeldWhole) {
  std::vector<BuiltCase> cases = BuiltCases();
  cases.push_back({"video to quantise", VideoFrames(96, 64, 4, 64)});
  for (const BuiltCase& c : cases)
    for (int32_t left : {0, 5})
      for (int32_t bits : {0, 4}) {
        SCOPED_TRACE(std::string(c.name) + ", left " + std::to_string(left) + ", bits " +
                     std::to_string(bits));
        hosttest::ScratchDir dir;
        const std::vector<Frame> pages = PagesOf(c.frames, left, 1);
        SaveOptions save;
        save.bitsPerPixel = bits;
        save.loopCount = 0;
        CreateGif(dir / "held.gif", pages, save);
        size_t walks = 0, reported = 0;
        const FramePass pass = [&](const std::function<void(const Frame&)>& visit) {
          ++walks;
          for (const Frame& page : pages) visit(page);
        };
        save.progress = [&](size_t done, size_t) { reported = done; };
        EXPECT_EQ(CreateGifFromPass(dir / "walked.gif", pass, save), pages.size());
        EXPECT_EQ(hosttest::ReadText(dir / "walked.gif"), hosttest::ReadText(dir / "held.gif"));
        EXPECT_EQ(walks, 2u);
        EXPECT_EQ(reported, pages.size());
      }
}

TEST(CreateOptimizedGif, RefusesNoFramesAndALossySave) {
  hosttest::ScratchDir dir;
  const FramePass none = [](const std::function<void(const Frame&)>&) {};
  SaveOptions save;
  save.screenWidth = save.screenHeight = 4;
  EXPECT_THROW(CreateOptimizedGif(dir / "none.gif", none, {}, save), Error);
  const std::vector<Frame> pages = PagesOf(BuiltCases()[0].frames);
  const FramePass some = [&](const std::function<void(const Frame&)>& visit) {
    for (const Frame& page : pages) visit(page);
  };
  save.lossy = 20;
  EXPECT_THROW(CreateOptimizedGif(dir / "lossy.gif", some, {}, save), Error);
  EXPECT_THROW(CreateGifFromPass(dir / "lossy.gif", some, save), Error);
  save.lossy = 0;
  EXPECT_THROW(CreateGifFromPass(dir / "none.gif", none, save), Error);
  // A walk that gives another number of pages than the one before it.
  bool again = false;
  const FramePass growing = [&](const std::function<void(const Frame&)>& visit) {
    for (const Frame& page : pages) visit(page);
    if (again) visit(pages.front());
    again = true;
  };
  EXPECT_THROW(CreateGifFromPass(dir / "grown.gif", growing, save), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "none.gif"));
  EXPECT_FALSE(std::filesystem::exists(dir / "lossy.gif"));
  EXPECT_FALSE(std::filesystem::exists(dir / "grown.gif"));
}

}  // namespace
