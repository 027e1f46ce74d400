// Crop, flip and rotate on indices: every frame of the new file, composited
// from giflib's decoding independently of the host, is the same operation
// applied to the old file's frames, exactly; on animations of our own (each
// disposal, transparency, local tables, interlacing, pages past the screen)
// and on animations of the corpus.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "../tools/HostTestSupport.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Transforms.h"

namespace {

using namespace Vantor::Gif;
using testgif::Bytes;

// One RGBA frame with its size, as the reference composites it.
struct Shown {
  int width = 0, height = 0;
  Bytes pixels;
  int delayCs = 0;
  bool operator==(const Shown& o) const {
    return width == o.width && height == o.height && pixels == o.pixels;
  }
};

std::vector<Shown> FramesOf(const std::string& path) {
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(path));
  EXPECT_TRUE(ref.ok) << path << ": giflib error " << ref.error;
  std::vector<Shown> out;
  if (!ref.ok) return out;
  const std::vector<Bytes> frames = testgif::ReferenceFrames(ref);
  for (size_t i = 0; i < frames.size(); ++i)
    out.push_back({ref.screenWidth, ref.screenHeight, frames[i], ref.pages[i].delayCs});
  return out;
}

// The operations on a shown frame, written pixel by pixel from where each
// output pixel comes from.
Shown Remap(const Shown& in, int width, int height, const std::function<int(int, int)>& source) {
  Shown out{width, height, Bytes(size_t(width) * size_t(height) * 4), in.delayCs};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      std::copy_n(&in.pixels[size_t(source(x, y)) * 4], 4,
                  &out.pixels[(size_t(y) * width + x) * 4]);
  return out;
}
Shown Cropped(const Shown& f, const CropRect& r) {
  return Remap(f, int(r.width), int(r.height),
               [&](int x, int y) { return (int(r.top) + y) * f.width + int(r.left) + x; });
}
Shown TurnedClockwise(const Shown& f) {
  return Remap(f, f.height, f.width,
               [&](int x, int y) { return (f.height - 1 - x) * f.width + y; });
}
Shown Flipped(const Shown& f, bool horizontal) {
  return Remap(f, f.width, f.height, [&](int x, int y) {
    return horizontal ? y * f.width + (f.width - 1 - x) : (f.height - 1 - y) * f.width + x;
  });
}

// What is on screen over time: consecutive equal frames as one, their
// delays added, so that a page left out for the page in front of it to show
// longer compares equal.
std::vector<Shown> Timeline(const std::vector<Shown>& frames) {
  std::vector<Shown> out;
  for (const Shown& f : frames) {
    if (!out.empty() && out.back() == f) {
      out.back().delayCs += f.delayCs;
    } else {
      out.push_back(f);
    }
  }
  return out;
}

struct Case {
  const char* name;
  IndexGeometry geometry;
  // The frame the geometry should make of an old frame.
  std::function<Shown(const Shown&)> expected;
};

std::vector<Case> Cases(int width, int height) {
  auto turns = [](int n) {
    IndexGeometry g;
    g.quarterTurns = n;
    return g;
  };
  IndexGeometry flipH, flipV, middle, corner;
  flipH.flipHorizontal = true;
  flipV.flipVertical = true;
  const CropRect inner{uint32_t(width / 4), uint32_t(height / 3), uint32_t(std::max(1, width / 2)),
                       uint32_t(std::max(1, height / 2))};
  const CropRect topLeft{0, 0, uint32_t(std::max(1, width / 3)), uint32_t(std::max(1, height / 3))};
  middle.crop = inner;
  corner.crop = topLeft;
  IndexGeometry cropTurned = middle;
  cropTurned.quarterTurns = 3;
  cropTurned.flipHorizontal = true;
  return {
      {"turn 90", turns(1), [](const Shown& f) { return TurnedClockwise(f); }},
      {"turn 180", turns(2), [](const Shown& f) { return TurnedClockwise(TurnedClockwise(f)); }},
      {"turn 270", turns(3),
       [](const Shown& f) { return TurnedClockwise(TurnedClockwise(TurnedClockwise(f))); }},
      {"flip horizontal", flipH, [](const Shown& f) { return Flipped(f, true); }},
      {"flip vertical", flipV, [](const Shown& f) { return Flipped(f, false); }},
      {"crop middle", middle, [=](const Shown& f) { return Cropped(f, inner); }},
      {"crop corner", corner, [=](const Shown& f) { return Cropped(f, topLeft); }},
      {"crop, flip, turn 270", cropTurned,
       [=](const Shown& f) {
         return TurnedClockwise(TurnedClockwise(TurnedClockwise(Flipped(Cropped(f, inner), true))));
       }},
  };
}

// Checks every case on the file; returns how many pages crops left out.
int CheckEveryCase(const std::string& path, const std::string& out) {
  const std::vector<Shown> old = FramesOf(path);
  if (old.empty()) return 0;
  int leftOut = 0;
  for (const Case& c : Cases(old[0].width, old[0].height)) {
    SCOPED_TRACE(c.name);
    const TransformReport report = TransformGifFile(path, out, c.geometry);
    std::vector<Shown> want;
    for (const Shown& f : old) want.push_back(c.expected(f));
    const std::vector<Shown> got = FramesOf(out);
    if (!c.geometry.crop) {
      // Nothing is left out: page for page the same frames and delays.
      EXPECT_EQ(got.size(), want.size());
      if (got.size() != want.size()) continue;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i] == want[i]) << "frame " << i + 1;
        EXPECT_EQ(got[i].delayCs, want[i].delayCs) << "frame " << i + 1;
      }
    } else {
      const std::vector<Shown> a = Timeline(got), b = Timeline(want);
      EXPECT_EQ(a.size(), b.size());
      if (a.size() != b.size()) continue;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(a[i] == b[i]) << "shown frame " << i + 1;
        EXPECT_EQ(a[i].delayCs, b[i].delayCs) << "shown frame " << i + 1;
      }
    }
    EXPECT_EQ(report.pagesAfter, int32_t(got.size()));
    leftOut += report.pagesBefore - report.pagesAfter;
    const testgif::RefFile a = testgif::GiflibDecode(testgif::ReadFileBytes(path));
    const testgif::RefFile b = testgif::GiflibDecode(testgif::ReadFileBytes(out));
    EXPECT_EQ(a.loopCount, b.loopCount);
  }
  return leftOut;
}

std::vector<uint8_t> Ramp(int w, int h, int colours, int seed) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels.push_back(uint8_t((x * 3 + y * 5 + seed) % colours));
  return pixels;
}

void Write(const std::string& path, const testgif::GifBuilder& b) {
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
}

// Pages covering part of the screen with each disposal, a transparent
// index, a local table, an interlaced page, a page reaching past the
// screen's right and bottom edges, and pages in one corner only, so that
// the crops leave some out.
void HandMade(const std::string& path) {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(12, 9, 2).Loop(3).Comment("made by hand");
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 12, 9, Ramp(12, 9, 8, 0), 3);
  b.GraphicControl(0x09, 20, 3)
      .Image(2, 1, 6, 5, Ramp(6, 5, 4, 1), 2, 0x81, testgif::TestPalette(4));
  b.GraphicControl(0x0D, 30, 2).Image(5, 3, 4, 4, Ramp(4, 4, 8, 2), 3);
  b.GraphicControl(0x01, 40, 6);
  b.Image(1, 4, 8, 4, testgif::ToInterlacedOrder(Ramp(8, 4, 8, 3), 8, 4), 3, 0x40);
  b.GraphicControl(0x04, 50, 0).Image(9, 6, 5, 5, Ramp(5, 5, 8, 4), 3);   // past the edges
  b.GraphicControl(0x08, 60, 0).Image(10, 7, 2, 2, Ramp(2, 2, 8, 5), 3);  // clears after
  b.GraphicControl(0x04, 70, 0).Image(11, 8, 1, 1, Ramp(1, 1, 8, 6), 3);
  b.Comment("on the last page").GraphicControl(0x04, 80, 0).Image(10, 0, 2, 1, Ramp(2, 1, 8, 7), 3);
  b.GraphicControl(0x04, 90, 0).Image(0, 8, 1, 1, Ramp(1, 1, 8, 1), 3);
  b.Trailer();
  Write(path, b);
}

TEST(Transforms, FramesAreTheOldOnesTransformedExactly) {
  hosttest::ScratchDir dir;
  HandMade(dir / "hand.gif");
  EXPECT_GT(CheckEveryCase(dir / "hand.gif", dir / "out.gif"), 0) << "no crop left a page out";

  int files = 0;
  for (const char* name : {
           "pillow/Tests/images/dispose_bgnd.gif",
           "pillow/Tests/images/dispose_prev.gif",
           "pillow/Tests/images/dispose_bgnd_transparency.gif",
           "pillow/Tests/images/transparent_dispose.gif",
           "gif-test-suite-ancell/test-suite/dispose-restore-previous.gif",
           "gif-test-suite-ancell/test-suite/animation-multi-image.gif",
           "giflib/original/pic/welcome2.gif",
           "giflib/original/pic/fire.gif",
           "libgd/tests/gif/gif-conformance/valid/anim_10frame.gif",
           "libgd/tests/gif/gif-conformance/valid/mixed_ct.gif",
       }) {
    const std::string path = testgif::CorpusPath(name);
    if (path.empty()) continue;
    SCOPED_TRACE(name);
    ++files;
    CheckEveryCase(path, dir / "out.gif");
  }
  EXPECT_GE(files, 8);
}

TEST(Transforms, FourQuarterTurnsGiveTheOldFrames) {
  hosttest::ScratchDir dir;
  HandMade(dir / "hand.gif");
  IndexGeometry quarter;
  quarter.quarterTurns = 1;
  TransformGifFile(dir / "hand.gif", dir / "turned.gif", quarter);
  for (int i = 0; i < 3; ++i) TransformGifFile(dir / "turned.gif", dir / "turned.gif", quarter);
  const std::vector<Shown> a = FramesOf(dir / "hand.gif"), b = FramesOf(dir / "turned.gif");
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i]) << "frame " << i + 1;
}

// Pages outside the crop: left out with their delays given to the page in
// front, except where the frame they show is not that page's (it cleared
// its rectangle) or they carry a comment; those stay as one transparent pixel.
TEST(Transforms, CropLeavesOutPagesOutsideAndGivesTheirDelayToThePageBefore) {
  hosttest::ScratchDir dir;
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(10, 10, 2);
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 4, 4, Ramp(4, 4, 8, 0), 3);
  b.GraphicControl(0x04, 20, 0).Image(6, 6, 4, 4, Ramp(4, 4, 8, 1), 3);  // outside
  b.GraphicControl(0x04, 30, 0).Image(8, 0, 2, 2, Ramp(2, 2, 8, 2), 3);  // outside
  b.GraphicControl(0x08, 40, 0).Image(1, 1, 2, 2, Ramp(2, 2, 8, 3), 3);  // cleared after
  b.GraphicControl(0x04, 50, 0).Image(6, 6, 4, 4, Ramp(4, 4, 8, 4), 3);  // shows the clearing
  b.GraphicControl(0x04, 60, 0).Image(7, 7, 2, 2, Ramp(2, 2, 8, 5), 3);  // outside
  b.Comment("kept").GraphicControl(0x04, 70, 0).Image(6, 0, 1, 1, Ramp(1, 1, 8, 6), 3);
  b.Trailer();
  Write(dir / "in.gif", b);
  IndexGeometry crop;
  crop.crop = CropRect{0, 0, 4, 4};
  const TransformReport report = TransformGifFile(dir / "in.gif", dir / "out.gif", crop);
  EXPECT_EQ(report.pagesBefore, 7);
  EXPECT_EQ(report.pagesAfter, 4);
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), 4u);
  const int delays[] = {60, 40, 110, 70};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(ref.pages[i].delayCs, delays[i]) << "page " << i + 1;
  EXPECT_EQ(ref.pages[2].width * ref.pages[2].height, 1);
  EXPECT_EQ(ref.pages[2].raster[0], ref.pages[2].transparent);
  GifReader reader(dir / "out.gif");
  EXPECT_EQ(reader.comment(4), "kept");
  EXPECT_EQ(reader.screenWidth(), 4u);
}

TEST(Transforms, CropToTheDrawnArea) {
  hosttest::ScratchDir dir;
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(20, 16, 2);
  std::vector<uint8_t> sprite(6 * 5, 7);
  sprite[0] = 0;  // the transparent index: the corner draws nothing
  b.GraphicControl(0x05, 10, 0).Image(3, 4, 6, 5, sprite, 3);
  b.GraphicControl(0x05, 10, 0).Image(8, 2, 3, 3, std::vector<uint8_t>(9, 0), 3);     // all clear
  b.GraphicControl(0x05, 10, 0).Image(15, 12, 9, 9, std::vector<uint8_t>(81, 2), 3);  // clipped
  b.Trailer();
  Write(dir / "in.gif", b);
  const CropRect drawn = DrawnArea(dir / "in.gif");
  EXPECT_EQ(drawn.left, 3u);
  EXPECT_EQ(drawn.top, 4u);
  EXPECT_EQ(drawn.width, 17u);
  EXPECT_EQ(drawn.height, 12u);

  testgif::GifBuilder empty;
  empty.HeaderWithGlobalTable(4, 4, 1);
  empty.GraphicControl(0x05, 10, 1).Image(0, 0, 2, 2, std::vector<uint8_t>(4, 1), 2).Trailer();
  Write(dir / "empty.gif", empty);
  EXPECT_THROW(DrawnArea(dir / "empty.gif"), Error);
}

// Blocks the codec does not write from pages and the loop count: all but
// control blocks and the loop block, per page and behind the last, as
// giflib meets them.
std::vector<std::vector<Bytes>> CarriedBlocks(const std::string& path) {
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(path));
  EXPECT_TRUE(ref.ok) << path;
  auto kept = [](const std::vector<Bytes>& blocks) {
    std::vector<Bytes> out;
    for (const Bytes& b : blocks) {
      const bool loop = b[1] == 0xFF && b.size() > 14 &&
                        std::string(b.begin() + 3, b.begin() + 14) == "NETSCAPE2.0";
      if (b[1] != 0xF9 && !loop) out.push_back(b);
    }
    return out;
  };
  std::vector<std::vector<Bytes>> out;
  for (const testgif::RefPage& page : ref.pages) out.push_back(kept(page.extensions));
  out.push_back(kept(ref.trailingExtensions));
  return out;
}

TEST(Transforms, EveryTransformKeepsXmpIccVendorBlocksAndComments) {
  hosttest::ScratchDir dir;
  auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  auto ramp = [](int w, int h, int seed) {
    std::vector<uint8_t> pixels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels.push_back(uint8_t((x + 2 * y + seed) % 7));
    return pixels;
  };
  // XMP and an ICC profile behind the loop block, a vendor's block, an
  // unknown extension and a second comment in front of the partial page 2,
  // an unknown extension and a comment behind the last page.
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(12, 8, 3).Loop(0);
  b.Extension(0xFF, {text("XMP DataXMP"), Bytes(200, 'x'), text("<x:xmpmeta/>")});
  b.Extension(0xFF, {text("ICCRGBG1012"), Bytes(255, 7), Bytes(30, 9)});
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 12, 8, ramp(12, 8, 0), 3);
  b.Extension(0xFF, {text("VENDORAP1.0"), text("setting=1")});
  b.Extension(0x99, {{1, 2, 3}});
  b.Comment("first of two").Comment("page 2");
  b.GraphicControl(0x05, 20, 7).Image(3, 2, 6, 4, ramp(6, 4, 1), 3);
  b.GraphicControl(0x04, 30, 0).Image(0, 0, 12, 8, ramp(12, 8, 2), 3);
  b.Extension(0x77, {{9}}).Comment("the end").Trailer();
  const std::string source = dir / "blocks.gif";
  Write(source, b);
  const std::vector<std::vector<Bytes>> expected = CarriedBlocks(source);
  ASSERT_EQ(expected.size(), 4u);
  ASSERT_EQ(expected[0].size(), 2u);  // giflib sees what the fixture holds
  ASSERT_EQ(expected[1].size(), 4u);
  ASSERT_EQ(expected[3].size(), 2u);

  IndexGeometry turn, flip, crop, cropOutside;
  turn.quarterTurns = 1;
  flip.flipVertical = true;
  crop.crop = CropRect{1, 1, 10, 6};
  // Page 2 falls outside: it stays as a one-pixel page for its comment,
  // and the blocks in front of it with it.
  cropOutside.crop = CropRect{0, 6, 12, 2};
  ResizeOptions half;
  half.width = 6;
  half.height = 4;
  ColorOptions four;
  four.colors = 4;
  const std::string out = dir / "out.gif";
  const std::pair<const char*, std::function<void()>> transforms[] = {
      {"rotate", [&] { TransformGifFile(source, out, turn); }},
      {"flip", [&] { TransformGifFile(source, out, flip); }},
      {"crop", [&] { TransformGifFile(source, out, crop); }},
      {"crop past page 2", [&] { TransformGifFile(source, out, cropOutside); }},
      {"resize", [&] { ResizeGifFile(source, out, half); }},
      {"colors", [&] { ReduceColorsGifFile(source, out, four); }},
  };
  for (const auto& [name, transform] : transforms) {
    SCOPED_TRACE(name);
    std::filesystem::remove(out);
    transform();
    EXPECT_EQ(CarriedBlocks(out), expected);
  }
}

TEST(Transforms, RefusalsLeaveTheFileAsItWas) {
  hosttest::ScratchDir dir;
  HandMade(dir / "hand.gif");
  const std::string before = hosttest::ReadText(dir / "hand.gif");
  const CropRect refused[] = {{0, 0, 13, 9}, {11, 0, 2, 2}, {0, 8, 1, 2}, {0, 0, 0, 5}};
  for (const CropRect& r : refused) {
    IndexGeometry g;
    g.crop = r;
    EXPECT_THROW(TransformGifFile(dir / "hand.gif", dir / "hand.gif", g), Error)
        << r.left << "," << r.top << "+" << r.width << "x" << r.height;
  }
  IndexGeometry bad;
  bad.quarterTurns = 4;
  EXPECT_THROW(TransformGifFile(dir / "hand.gif", dir / "hand.gif", bad), Error);
  EXPECT_EQ(hosttest::ReadText(dir / "hand.gif"), before);
  std::string cut = before.substr(0, before.size() - 20);
  hosttest::WriteBytes(dir / "cut.gif", cut);
  EXPECT_THROW(TransformGifFile(dir / "cut.gif", dir / "cut.gif", IndexGeometry{}), Error);
  EXPECT_EQ(hosttest::ReadText(dir / "cut.gif"), cut);
}

}  // namespace
