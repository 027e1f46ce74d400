// Fewer colours: for each count, the new file (decoded by giflib) uses at
// most that many palette entries over the whole animation, or per frame
// with a palette per page, the transparent entry among them; transparent
// pixels stay transparent and opaque ones opaque, delays and loop stay, and
// the frames stay close to the old ones.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "../tools/HostTestSupport.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "vantor/gif/Transforms.h"

namespace {

using namespace Vantor::Gif;
using testgif::Bytes;

// 40x24, two local tables of 256 colours each over a ramp, a transparent
// corner (index 0) and a page cleared after it.
void Animation(const std::string& path) {
  testgif::GifBuilder b;
  b.Header(40, 24, 0x00).Loop(5);
  for (int page = 0; page < 3; ++page) {
    std::vector<testgif::Rgb> palette(256);
    for (int i = 0; i < 256; ++i)
      palette[size_t(i)] = {uint8_t(i), uint8_t((i * 3 + page * 50) & 255), uint8_t(255 - i)};
    std::vector<uint8_t> pixels;
    const int w = page == 1 ? 20 : 40, h = page == 1 ? 12 : 24;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        pixels.push_back(x < 6 && y < 6 ? 0 : uint8_t(1 + (x * 6 + y) % 255));
    b.GraphicControl(page == 1 ? 0x09 : 0x05, uint16_t(10 + page), 0)
        .Image(uint16_t(page == 1 ? 10 : 0), uint16_t(page == 1 ? 6 : 0), uint16_t(w), uint16_t(h),
               pixels, 8, 0x87, palette);
  }
  b.Trailer();
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
}

TEST(Colors, AtMostNEntriesAndTransparencyKept) {
  hosttest::ScratchDir dir;
  Animation(dir / "in.gif");
  const testgif::RefFile old = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "in.gif"));
  ASSERT_TRUE(old.ok);
  const std::vector<Bytes> oldFrames = testgif::ReferenceFrames(old);
  for (int colors : {2, 3, 7, 16, 50, 129, 256})
    for (bool local : {false, true}) {
      SCOPED_TRACE(std::to_string(colors) + (local ? " local" : " shared"));
      ColorOptions options;
      options.colors = colors;
      options.local = local;
      ReduceColorsGifFile(dir / "in.gif", dir / "out.gif", options);
      const testgif::RefFile got = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
      ASSERT_TRUE(got.ok);
      EXPECT_EQ(got.loopCount, 5);
      ASSERT_EQ(got.pages.size(), old.pages.size());
      const std::vector<Bytes> frames = testgif::ReferenceFrames(got);
      std::set<uint32_t> all;
      double error = 0;
      size_t opaque = 0;
      for (size_t f = 0; f < frames.size(); ++f) {
        EXPECT_EQ(got.pages[f].delayCs, old.pages[f].delayCs);
        std::set<uint32_t> shown;
        bool clear = false;
        for (size_t i = 0; i < frames[f].size(); i += 4) {
          const uint8_t* p = &frames[f][i];
          const uint8_t* q = &oldFrames[f][i];
          ASSERT_EQ(p[3], q[3]) << "frame " << f + 1 << " pixel " << i / 4;
          if (p[3] == 0) {
            clear = true;
            continue;
          }
          shown.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
          for (int c = 0; c < 3; ++c) error += std::pow(double(p[c]) - q[c], 2);
          ++opaque;
        }
        EXPECT_LE(shown.size() + (clear ? 1 : 0), size_t(colors)) << "frame " << f + 1;
        all.insert(shown.begin(), shown.end());
      }
      // The shared palette, with transparency among its entries.
      if (!local) {
        EXPECT_LE(all.size() + 1, size_t(colors));
      }
      // The error per channel falls with the count as a palette that
      // follows the colours makes it fall (2 colours: about 70 levels, 16:
      // 24 shared, 256: 2); a palette that missed a tone would not.
      const double rms = std::sqrt(error / (3.0 * double(opaque)));
      EXPECT_LT(rms, 150.0 / std::sqrt(double(colors))) << "root mean squared error";
    }
}

TEST(Colors, RefusesCountsOutsideTwoTo256) {
  hosttest::ScratchDir dir;
  Animation(dir / "in.gif");
  for (int colors : {0, 1, 257}) {
    ColorOptions options;
    options.colors = colors;
    EXPECT_THROW(ReduceColorsGifFile(dir / "in.gif", dir / "out.gif", options), Error);
  }
}

}  // namespace
