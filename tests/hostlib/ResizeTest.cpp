// Resize: the new file, decoded and composited by giflib independently of
// the host, shows the old animation at the new size: page count, delays
// and loop kept, flat areas of their colour, transparent areas transparent,
// and (area averaging) each frame as close to an exact resample computed
// here in double precision as the quantiser comes to that resample itself
// (with a palette of the frame's own; one for the animation is allowed a
// little more). A page-structured animation keeps its still areas
// identical between the new frames, its opacity never shrinks, and the
// bytes are the same at any thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "../tools/HostTestSupport.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "vantor/gif/Quantizer.h"
#include "vantor/gif/Transforms.h"

namespace {

using namespace Vantor::Gif;
using testgif::Bytes;

constexpr int kWidth = 48, kHeight = 32;

// Page 1: the left third one flat colour (index 1), the middle a ramp of
// many colours ending in a band of the flat colour, the right third
// transparent (index 0). Page 2: a box of the
// flat colour moving into the ramp, cleared after it; page 3: a partial
// page of ramp colours in the middle, kept.
void Animation(const std::string& path) {
  std::vector<testgif::Rgb> palette(256);
  palette[0] = {0, 0, 0};
  palette[1] = {200, 40, 90};
  for (int i = 2; i < 256; ++i) palette[size_t(i)] = {uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)};
  testgif::GifBuilder b;
  b.Header(kWidth, kHeight, 0xF7).ColorTable(palette).Loop(2);
  std::vector<uint8_t> first;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      first.push_back(x < 16 || (x >= 28 && x < 32) ? 1
                      : x < 32                      ? uint8_t(2 + (x - 16) * 12 + y % 4)
                                                    : 0);
  b.GraphicControl(0x05, 10, 0).Image(0, 0, kWidth, kHeight, first, 8);
  b.GraphicControl(0x09, 20, 0).Image(18, 10, 8, 8, std::vector<uint8_t>(64, 1), 8);
  std::vector<uint8_t> third;
  for (int i = 0; i < 6 * 12; ++i) third.push_back(uint8_t(100 + i));
  b.GraphicControl(0x05, 30, 0).Image(20, 14, 6, 12, third, 8);
  b.Trailer();
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
}

double Linear(uint8_t v) {
  const double s = v / 255.0;
  return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}
double Encoded(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return 255.0 * (v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055);
}

// Area averaging in linear light with premultiplied alpha, in double: each
// new pixel the mean of the old area it covers.
std::vector<double> ExactAreaResample(const Bytes& frame, int w, int h, int nw, int nh) {
  std::vector<double> out(size_t(nw) * nh * 4, 0);
  const double sx = double(w) / nw, sy = double(h) / nh;
  for (int y = 0; y < nh; ++y)
    for (int x = 0; x < nw; ++x) {
      double acc[4] = {0, 0, 0, 0}, area = 0;
      for (int oy = int(std::floor(y * sy)); oy < std::min(h, int(std::ceil((y + 1) * sy))); ++oy)
        for (int ox = int(std::floor(x * sx)); ox < std::min(w, int(std::ceil((x + 1) * sx)));
             ++ox) {
          const double cover = (std::min((x + 1) * sx, ox + 1.0) - std::max(x * sx, double(ox))) *
                               (std::min((y + 1) * sy, oy + 1.0) - std::max(y * sy, double(oy)));
          if (cover <= 0) continue;
          const uint8_t* p = &frame[(size_t(oy) * w + ox) * 4];
          const double a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) acc[c] += cover * a * Linear(p[c]);
          acc[3] += cover * a;
          area += cover;
        }
      double* o = &out[(size_t(y) * nw + x) * 4];
      o[3] = acc[3] / area;
      for (int c = 0; c < 3; ++c) o[c] = o[3] > 0 ? Encoded(acc[c] / acc[3]) : 0;
    }
  return out;
}

// Mean squared error over the pixels the reference shows opaque, and the
// count of pixels whose transparency differs.
std::pair<double, int> Error(const std::vector<double>& ref, const Bytes& got) {
  double sum = 0;
  int opaque = 0, mismatched = 0;
  for (size_t i = 0; i < ref.size() / 4; ++i) {
    const bool shown = ref[i * 4 + 3] >= 0.5;
    if (shown != (got[i * 4 + 3] != 0)) {
      // Alpha near one half may go either way.
      if (std::fabs(ref[i * 4 + 3] - 0.5) > 0.1) ++mismatched;
      continue;
    }
    if (!shown) continue;
    ++opaque;
    for (int c = 0; c < 3; ++c) sum += std::pow(ref[i * 4 + c] - got[i * 4 + c], 2);
  }
  return {opaque ? sum / (3.0 * opaque) : 0, mismatched};
}

TEST(Resize, ShrinkAndGrowKeepTheAnimation) {
  hosttest::ScratchDir dir;
  Animation(dir / "in.gif");
  const testgif::RefFile old = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "in.gif"));
  ASSERT_TRUE(old.ok);
  const std::vector<Bytes> oldFrames = testgif::ReferenceFrames(old);
  const struct {
    int width, height;
    ResizeFilter filter;
  } cases[] = {
      {24, 16, ResizeFilter::Box},     {17, 11, ResizeFilter::Box},
      {77, 51, ResizeFilter::Box},     {96, 64, ResizeFilter::Box},
      {24, 16, ResizeFilter::Lanczos}, {31, 20, ResizeFilter::Lanczos},
      {96, 64, ResizeFilter::Lanczos}, {120, 80, ResizeFilter::Nearest},
      {36, 24, ResizeFilter::Nearest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " filter " +
                 std::to_string(int(c.filter)));
    ResizeOptions options;
    options.width = uint32_t(c.width);
    options.height = uint32_t(c.height);
    options.filter = c.filter;
    ResizeGifFile(dir / "in.gif", dir / "out.gif", options);
    const testgif::RefFile got = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
    ASSERT_TRUE(got.ok);
    EXPECT_EQ(got.screenWidth, c.width);
    EXPECT_EQ(got.screenHeight, c.height);
    EXPECT_EQ(got.loopCount, 2);
    ASSERT_EQ(got.pages.size(), old.pages.size());
    for (size_t i = 0; i < got.pages.size(); ++i)
      EXPECT_EQ(got.pages[i].delayCs, old.pages[i].delayCs);
    const std::vector<Bytes> frames = testgif::ReferenceFrames(got);
    // Away from the edges of the areas (by the filter's reach, 3 old
    // pixels), the flat third keeps its colour and the transparent third
    // stays transparent, in every frame.
    const double sx = double(c.width) / kWidth;
    const int margin = int(std::ceil(4 * std::max(sx, 1.0)));
    for (size_t f = 0; f < frames.size(); ++f)
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < int(13 * sx) - margin; ++x) {
          const uint8_t* p = &frames[f][(size_t(y) * c.width + x) * 4];
          ASSERT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{200, 40, 90, 255}))
              << "frame " << f + 1 << " at " << x << "," << y;
        }
        for (int x = int(32 * sx) + margin; x < c.width; ++x)
          ASSERT_EQ(frames[f][(size_t(y) * c.width + x) * 4 + 3], 0)
              << "frame " << f + 1 << " at " << x << "," << y;
      }
    if (c.filter != ResizeFilter::Box) continue;
    // Area averaging: a new pixel made of the band and the transparent
    // area only is transparent or of the band's colour, not darker.
    const double oldPerNew = double(kWidth) / c.width;
    for (int x = 0; x < c.width; ++x) {
      if (x * oldPerNew < 28) continue;
      for (int y = 0; y < c.height; ++y) {
        const uint8_t* p = &frames[0][(size_t(y) * c.width + x) * 4];
        if (p[3] != 0) {
          EXPECT_EQ(std::vector<int>(p, p + 4), (std::vector<int>{200, 40, 90, 255}))
              << "at " << x << "," << y;
        }
      }
    }
    for (size_t f = 0; f < frames.size(); ++f) {
      const std::vector<double> exact =
          ExactAreaResample(oldFrames[f], kWidth, kHeight, c.width, c.height);
      RgbaImage rounded(c.width, c.height);
      for (size_t i = 0; i < exact.size(); ++i)
        rounded.pixels[i] = i % 4 == 3 ? (exact[i] >= 0.5 ? 255 : 0)
                                       : uint8_t(std::lround(std::clamp(exact[i], 0.0, 255.0)));
      for (size_t i = 0; i < rounded.pixels.size(); i += 4)
        if (rounded.pixels[i + 3] == 0) std::fill_n(&rounded.pixels[i], 4, 0);
      const QuantizeResult own = Quantize(rounded, QuantizeOptions{});
      Bytes quantised(exact.size());
      for (size_t i = 0; i < own.image.pixels.size(); ++i) {
        const uint8_t index = own.image.pixels[i];
        if (own.transparentIndex == index) continue;
        const Rgb colour = own.image.palette[index];
        quantised[i * 4] = colour.r, quantised[i * 4 + 1] = colour.g,
                      quantised[i * 4 + 2] = colour.b, quantised[i * 4 + 3] = 255;
      }
      const auto [ours, wrongAlpha] = Error(exact, frames[f]);
      const auto [quantiser, unused] = Error(exact, quantised);
      EXPECT_EQ(wrongAlpha, 0) << "frame " << f + 1;
      // One palette serves the whole animation, so a frame may come out a
      // little farther than a palette of its own would bring it (up to
      // 2 levels squared, 45 dB).
      EXPECT_LE(ours, quantiser * 1.5 + 2.0)
          << "frame " << f + 1 << ": mean squared error " << ours << ", quantiser's " << quantiser;
    }
  }
}

constexpr int kStillWidth = 64, kStillHeight = 32, kRevealed = 40;

// A page-structured animation of the kind other encoders write, each page
// drawing only what changes over what stays: page 1 a texture of 255
// colours on the left, the right transparent; page 2 reveals a strip of
// the right, three pixels off the edge (where the sinc's negative lobe
// reaches from the pixels by the edge); page 3 raises the red of every fourth pixel by one level (a
// local table of the global one, one level redder); page 4 draws a small
// box; and four more pages draw it on, moving.
std::vector<testgif::Rgb> StillPalette() {
  std::vector<testgif::Rgb> palette(256);
  for (int i = 1; i < 256; ++i)
    palette[size_t(i)] = {uint8_t(i), uint8_t((i * 7) & 255), uint8_t(255 - i)};
  return palette;
}
uint8_t Texture(int x, int y) {
  return uint8_t(1 + (x * 5 + y * 11 + (x * y) % 13) % 254);
}
void PageStructured(const std::string& path) {
  const std::vector<testgif::Rgb> palette = StillPalette();
  testgif::GifBuilder b;
  b.Header(kStillWidth, kStillHeight, 0xF7).ColorTable(palette).Loop(0);
  std::vector<uint8_t> first;
  for (int y = 0; y < kStillHeight; ++y)
    for (int x = 0; x < kStillWidth; ++x) first.push_back(x < kRevealed ? Texture(x, y) : 0);
  b.GraphicControl(0x05, 10, 0).Image(0, 0, kStillWidth, kStillHeight, first, 8);
  std::vector<uint8_t> strip;
  for (int y = 0; y < kStillHeight; ++y)
    for (int x = kRevealed + 3; x < kRevealed + 11; ++x) strip.push_back(Texture(x, y));
  b.GraphicControl(0x05, 10, 0).Image(kRevealed + 3, 0, 8, kStillHeight, strip, 8);
  std::vector<testgif::Rgb> redder = palette;
  for (size_t i = 1; i < 256; ++i) redder[i].r = uint8_t(std::min(255, redder[i].r + 1));
  std::vector<uint8_t> sprinkle;
  for (int y = 0; y < kStillHeight; ++y)
    for (int x = 0; x < kRevealed; ++x)
      sprinkle.push_back(x % 4 == 1 && y % 4 == 2 ? Texture(x, y) : 0);
  b.GraphicControl(0x05, 10, 0).Image(0, 0, kRevealed, kStillHeight, sprinkle, 8, 0x87, redder);
  for (int k = 0; k < 5; ++k)
    b.GraphicControl(0x04, 10, 0)
        .Image(uint16_t(6 + 3 * k), 8, 6, 6, std::vector<uint8_t>(36, 1), 8);
  b.Trailer();
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
}

struct StillCase {
  int width, height;
  ResizeFilter filter;
};
const StillCase kStillCases[] = {
    {32, 16, ResizeFilter::Lanczos},
    {30, 15, ResizeFilter::Box},
    {96, 48, ResizeFilter::Lanczos},
};

TEST(Resize, StillAreasOfAPageStructuredAnimationStayIdentical) {
  hosttest::ScratchDir dir;
  PageStructured(dir / "in.gif");
  const testgif::RefFile old = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "in.gif"));
  ASSERT_TRUE(old.ok);
  const std::vector<Bytes> oldFrames = testgif::ReferenceFrames(old);
  ASSERT_EQ(oldFrames.size(), 8u);
  for (const StillCase& c : kStillCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " filter " +
                 std::to_string(int(c.filter)));
    ResizeOptions options;
    options.width = uint32_t(c.width);
    options.height = uint32_t(c.height);
    options.filter = c.filter;
    ResizeGifFile(dir / "in.gif", dir / "out.gif", options);
    const testgif::RefFile got = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
    ASSERT_TRUE(got.ok);
    const std::vector<Bytes> frames = testgif::ReferenceFrames(got);
    ASSERT_EQ(frames.size(), oldFrames.size());
    // How far an old pixel reaches into the new frame: the sinc's three
    // lobes, widened when shrinking, and one pixel more.
    const double sx = double(kStillWidth) / c.width, sy = double(kStillHeight) / c.height;
    const double reachX = 3 * std::max(sx, 1.0) + 1, reachY = 3 * std::max(sy, 1.0) + 1;
    for (size_t f = 1; f < frames.size(); ++f) {
      std::vector<std::pair<int, int>> changes;
      for (int y = 0; y < kStillHeight; ++y)
        for (int x = 0; x < kStillWidth; ++x) {
          const size_t at = (size_t(y) * kStillWidth + x) * 4;
          if (!std::equal(&oldFrames[f][at], &oldFrames[f][at] + 4, &oldFrames[f - 1][at]))
            changes.emplace_back(x, y);
        }
      int moved = 0;
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
          const uint8_t* now = &frames[f][(size_t(y) * c.width + x) * 4];
          const uint8_t* before = &frames[f - 1][(size_t(y) * c.width + x) * 4];
          // Pages only ever draw: nothing opaque turns transparent.
          ASSERT_FALSE(before[3] != 0 && now[3] == 0)
              << "frame " << f + 1 << " at " << x << "," << y;
          if (std::equal(now, now + 4, before)) continue;
          ++moved;
          const double cx = (x + 0.5) * sx, cy = (y + 0.5) * sy;
          const bool reached = std::any_of(changes.begin(), changes.end(), [&](auto p) {
            return std::fabs(p.first + 0.5 - cx) <= reachX &&
                   std::fabs(p.second + 0.5 - cy) <= reachY;
          });
          ASSERT_TRUE(reached) << "frame " << f + 1 << " changed at " << x << "," << y
                               << ", where no old pixel changed";
        }
      // The frame that moves every fourth pixel by one level shows as the
      // one before; the others change where they draw.
      if (f == 2)
        EXPECT_EQ(moved, 0) << "frame 3";
      else
        EXPECT_GT(moved, 0) << "frame " << f + 1;
    }
  }
}

// A frame that shows more opaque pixels than another, and the same colours
// where both do, resamples to a frame opaque wherever the other's is: a
// page drawn over a frame can never make a new pixel transparent.
TEST(Resize, OpacityOnlyGrowsWithTheOldPixels) {
  uint32_t state = 12345;
  auto next = [&state] { return (state = state * 1103515245u + 12345u) >> 16; };
  const struct { int width, height; } sizes[] = {{20, 12}, {15, 9}, {60, 36}, {80, 48}};
  for (const ResizeFilter filter :
       {ResizeFilter::Lanczos, ResizeFilter::Box, ResizeFilter::Nearest})
    for (const auto& size : sizes)
      for (int trial = 0; trial < 4; ++trial) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " filter " +
                     std::to_string(int(filter)) + " trial " + std::to_string(trial));
        RgbaImage fewer(40, 24), more(40, 24);
        for (size_t i = 0; i < fewer.pixels.size(); i += 4) {
          const uint8_t colour[4] = {uint8_t(next()), uint8_t(next()), uint8_t(next()), 255};
          const bool inFewer = next() % 3 == 0, inMore = inFewer || next() % 2 == 0;
          if (inFewer) std::copy_n(colour, 4, &fewer.pixels[i]);
          if (inMore) std::copy_n(colour, 4, &more.pixels[i]);
        }
        const RgbaImage a = Resample(fewer, size.width, size.height, filter);
        const RgbaImage b = Resample(more, size.width, size.height, filter);
        for (size_t i = 3; i < a.pixels.size(); i += 4)
          ASSERT_FALSE(a.pixels[i] != 0 && b.pixels[i] == 0) << "new pixel " << i / 4;
      }
}

TEST(Resize, ResizeAndColorsWriteTheSameBytesAtAnyThreadCount) {
  hosttest::ScratchDir dir;
  PageStructured(dir / "in.gif");
  auto resize = [&](const StillCase& c) {
    return [&dir, c](int32_t threads) {
      ResizeOptions options;
      options.width = uint32_t(c.width);
      options.height = uint32_t(c.height);
      options.filter = c.filter;
      options.threads = threads;
      ResizeGifFile(dir / "in.gif", dir / "out.gif", options);
    };
  };
  auto colors = [&](int32_t n, bool local) {
    return [&dir, n, local](int32_t threads) {
      ColorOptions options;
      options.colors = n;
      options.local = local;
      options.threads = threads;
      ReduceColorsGifFile(dir / "in.gif", dir / "out.gif", options);
    };
  };
  const std::pair<std::string, std::function<void(int32_t)>> runs[] = {
      {"resize shrink", resize(kStillCases[0])}, {"resize box", resize(kStillCases[1])},
      {"resize grow", resize(kStillCases[2])},   {"colors 16", colors(16, false)},
      {"colors 7 --local", colors(7, true)},
  };
  for (const auto& [name, run] : runs) {
    SCOPED_TRACE(name);
    run(1);
    const std::string one = hosttest::ReadText(dir / "out.gif");
    ASSERT_FALSE(one.empty());
    for (int32_t threads : {2, 3, 8, 0}) {
      run(threads);
      EXPECT_TRUE(hosttest::ReadText(dir / "out.gif") == one) << threads << " threads";
    }
  }
}

// Frames whose colours move from frame to frame (a red picture, then a
// blue one, each of 240 scattered colours of its own in 2x2 squares, which
// halving keeps) are each resampled within the
// quantiser's error of their own palette: one palette shared by both
// would give each half of its entries.
TEST(Resize, FramesOfColoursOfTheirOwnKeepTheirQuality) {
  hosttest::ScratchDir dir;
  constexpr int w = 40, h = 30;
  uint32_t state = 7;
  auto random = [&state] { return uint8_t((state = state * 1103515245u + 12345u) >> 23); };
  testgif::GifBuilder b;
  b.Header(w, h, 0);
  for (int frame = 0; frame < 2; ++frame) {
    std::vector<testgif::Rgb> table(256);
    for (int i = 0; i < 256; ++i) {
      const uint8_t a = uint8_t(random()), c = uint8_t(random()),
                    strong = uint8_t(128 + random() / 2);
      table[size_t(i)] = frame == 0 ? testgif::Rgb{strong, a, c} : testgif::Rgb{c, a, strong};
    }
    std::vector<uint8_t> pixels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels.push_back(uint8_t((x / 2 + y / 2 * (w / 2)) % 240));
    b.GraphicControl(0x00, 10, 0).Image(0, 0, w, h, pixels, 8, 0x87, table);
  }
  b.Trailer();
  hosttest::WriteBytes(dir / "in.gif", std::string(b.bytes().begin(), b.bytes().end()));
  const testgif::RefFile old = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "in.gif"));
  ASSERT_TRUE(old.ok);
  const std::vector<Bytes> oldFrames = testgif::ReferenceFrames(old);
  ResizeOptions options;
  options.width = 20;
  options.height = 15;
  options.filter = ResizeFilter::Box;
  ResizeGifFile(dir / "in.gif", dir / "out.gif", options);
  const testgif::RefFile got = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
  ASSERT_TRUE(got.ok);
  const std::vector<Bytes> frames = testgif::ReferenceFrames(got);
  ASSERT_EQ(frames.size(), 2u);
  for (size_t f = 0; f < frames.size(); ++f) {
    const std::vector<double> exact = ExactAreaResample(oldFrames[f], w, h, 20, 15);
    RgbaImage rounded(20, 15);
    for (size_t i = 0; i < exact.size(); ++i)
      rounded.pixels[i] = uint8_t(std::lround(std::clamp(exact[i], 0.0, 255.0)));
    for (size_t i = 3; i < rounded.pixels.size(); i += 4) rounded.pixels[i] = 255;
    const QuantizeResult own = Quantize(rounded, QuantizeOptions{});
    Bytes quantised(exact.size());
    for (size_t i = 0; i < own.image.pixels.size(); ++i) {
      const Rgb colour = own.image.palette[own.image.pixels[i]];
      quantised[i * 4] = colour.r, quantised[i * 4 + 1] = colour.g, quantised[i * 4 + 2] = colour.b,
                    quantised[i * 4 + 3] = 255;
    }
    const double ours = Error(exact, frames[f]).first, quantiser = Error(exact, quantised).first;
    EXPECT_LE(ours, quantiser * 1.5 + 2.0)
        << "frame " << f + 1 << ": mean squared error " << ours << ", quantiser's " << quantiser;
  }
}

TEST(Resize, RefusesEmptySizes) {
  hosttest::ScratchDir dir;
  Animation(dir / "in.gif");
  const std::string before = hosttest::ReadText(dir / "in.gif");
  for (auto [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {70000u, 10u}}) {
    ResizeOptions options;
    options.width = w;
    options.height = h;
    EXPECT_THROW(ResizeGifFile(dir / "in.gif", dir / "in.gif", options), Vantor::Gif::Error);
  }
  EXPECT_EQ(hosttest::ReadText(dir / "in.gif"), before);
}

}  // namespace
