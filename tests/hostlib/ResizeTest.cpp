// Resize: the new file, decoded and composited by giflib independently of
// the host, shows the old animation at the new size: page count, delays
// and loop kept, flat areas of their colour, transparent areas transparent,
// and (area averaging) each frame as close to an exact resample computed
// here in double precision as the quantiser comes to that resample itself
// (with a palette of the frame's own; one for the animation is allowed a
// little more).
#include <gtest/gtest.h>

#include <cmath>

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
