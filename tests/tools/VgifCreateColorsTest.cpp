// vgif create/append --colors N and --palette: files read back with giflib,
// so what is checked is what any decoder shows.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "vantor/gif/Png.h"

namespace {

using hosttest::RunResult;
using Vantor::Gif::RgbaImage;

constexpr int32_t kWidth = 40, kHeight = 30;

// Frame f of a small clip: a ramp in three channels (hundreds of colours),
// a bright square moving right, and a fully transparent top-left corner.
RgbaImage ClipFrame(int f) {
  RgbaImage image(kWidth, kHeight);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = image.At(x, y);
      if (x < 6 && y < 5) continue;  // all four bytes 0
      const bool square = x >= 4 + 6 * f && x < 12 + 6 * f && y >= 10 && y < 18;
      p[0] = square ? 250 : uint8_t(x * 6);
      p[1] = square ? 240 : uint8_t(y * 8);
      p[2] = square ? 40 : uint8_t(255 - x * 3 - y * 2);
      p[3] = 255;
    }
  return image;
}

std::vector<std::string> WriteFrames(const hosttest::ScratchDir& dir, int count) {
  std::vector<std::string> paths;
  for (int f = 0; f < count; ++f) {
    paths.push_back(dir / ("f" + std::to_string(f) + ".png"));
    Vantor::Gif::WritePngRgba(paths.back(), ClipFrame(f));
  }
  return paths;
}

struct ColoursCase {
  int colors;
  const char* palette;  // nullptr: the default
  bool optimize;
};

class CreateColours : public ::testing::TestWithParam<ColoursCase> {};

// At most N entries used by each page (and, with one palette for the clip,
// N colours in the whole file), transparent where the frames were and
// nowhere else, and the frames' tone kept.
TEST_P(CreateColours, AtMostNColoursTransparencyKept) {
  const ColoursCase c = GetParam();
  hosttest::ScratchDir dir;
  const std::vector<std::string> frames = WriteFrames(dir, 4);
  std::vector<std::string> args = {"create", dir / "out.gif"};
  args.insert(args.end(), frames.begin(), frames.end());
  args.insert(args.end(), {"--colors", std::to_string(c.colors)});
  if (c.palette) args.insert(args.end(), {"--palette", c.palette});
  if (!c.optimize) args.push_back("--no-optimize");
  const RunResult r = hosttest::Vgif(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), frames.size());
  for (const testgif::RefPage& page : ref.pages) {
    const std::set<uint8_t> used(page.raster.begin(), page.raster.end());
    EXPECT_LE(used.size(), size_t(c.colors));
  }
  const std::vector<testgif::Bytes> shown = testgif::ReferenceFrames(ref);
  std::set<uint32_t> colours;
  for (size_t f = 0; f < shown.size(); ++f) {
    const RgbaImage source = ClipFrame(int(f));
    double error = 0;
    for (size_t i = 0; i < size_t(kWidth * kHeight); ++i) {
      const uint8_t* p = &shown[f][i * 4];
      ASSERT_EQ(p[3] != 0, source.pixels[i * 4 + 3] != 0) << "frame " << f << " pixel " << i;
      if (p[3] == 0) continue;
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      for (int k = 0; k < 3; ++k) error += std::abs(double(p[k]) - source.pixels[i * 4 + k]);
    }
    // The mean error per channel shrinks as colours are added; two colours
    // still keep the picture's tone within a third of the range.
    EXPECT_LT(error / (kWidth * kHeight * 3), c.colors >= 64 ? 8.0 : 80.0) << "frame " << f;
  }
  if (c.palette && std::string(c.palette) == "clip") {
    EXPECT_LE(colours.size() + 1, size_t(c.colors));  // the transparent entry among them
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreateColours,
    ::testing::Values(ColoursCase{2, "clip", true}, ColoursCase{3, "clip", true},
                      ColoursCase{7, nullptr, true}, ColoursCase{12, "frame", true},
                      ColoursCase{64, "clip", false}, ColoursCase{100, "frame", false},
                      ColoursCase{255, "clip", true}, ColoursCase{256, nullptr, true}));

// A still ramp under sensor noise with a square moving across it: by
// default one palette serves the clip, the ramp keeps its indices, and so
// every page after the first covers no more than where the square went.
TEST(CreateColours, StillBackgroundUnderNoiseIsLeftOut) {
  hosttest::ScratchDir dir;
  std::vector<std::string> args = {"create", dir / "out.gif"};
  uint64_t seed = 7;
  for (int f = 0; f < 4; ++f) {
    RgbaImage frame = ClipFrame(f);
    for (size_t i = 0; i < frame.pixels.size(); i += 4) {
      if (frame.pixels[i + 3] == 0) continue;
      for (int k = 0; k < 3; ++k) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const int noise = int(seed >> 61) - 3;  // -3 .. 4 levels
        frame.pixels[i + k] = uint8_t(std::clamp(frame.pixels[i + k] + noise, 0, 255));
      }
    }
    args.push_back(dir / ("n" + std::to_string(f) + ".png"));
    Vantor::Gif::WritePngRgba(args.back(), frame);
  }
  RunResult r = hosttest::Vgif(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), 4u);
  for (size_t f = 1; f < ref.pages.size(); ++f) {
    const testgif::RefPage& page = ref.pages[f];
    // The square of this frame and of the one before, from x 4 + 6(f-1) to 12 + 6f.
    EXPECT_GE(page.left, 4 + 6 * int(f - 1)) << "page " << f + 1;
    EXPECT_LE(page.left + page.width, 12 + 6 * int(f)) << "page " << f + 1;
    EXPECT_GE(page.top, 10);
    EXPECT_LE(page.top + page.height, 18);
  }
  // Frame by frame colours (--palette frame) redraw the ramp each time.
  args.insert(args.end(), {"--palette", "frame", "--force"});
  r = hosttest::Vgif(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const testgif::RefFile framewise = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
  ASSERT_TRUE(framewise.ok);
  EXPECT_GT(framewise.pages[1].width * framewise.pages[1].height, 20 * 20);
}

TEST(CreateColours, AppendReducesTheNewFrames) {
  hosttest::ScratchDir dir;
  const std::vector<std::string> frames = WriteFrames(dir, 4);
  RunResult r = hosttest::Vgif(dir, {"create", dir / "a.gif", frames[0], "--colors", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> args = {"append",   dir / "a.gif", frames[1],   frames[2], frames[3],
                                   "--colors", "16",          "--palette", "clip"};
  r = hosttest::Vgif(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "a.gif"));
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), 4u);
  for (const testgif::RefPage& page : ref.pages) {
    const std::set<uint8_t> used(page.raster.begin(), page.raster.end());
    EXPECT_LE(used.size(), 16u);
  }
}

// A palette frame keeps its indices unless it uses more entries than
// --colors allows; then it is reduced like any other frame.
TEST(CreateColours, PaletteFramesReducedOnlyPastN) {
  hosttest::ScratchDir dir;
  Vantor::Gif::IndexedImage stripes;
  stripes.width = 24;
  stripes.height = 8;
  for (int i = 0; i < 12; ++i)
    stripes.palette.push_back({uint8_t(20 * i), uint8_t(200 - 15 * i), 90});
  for (int32_t y = 0; y < stripes.height; ++y)
    for (int32_t x = 0; x < stripes.width; ++x) stripes.pixels.push_back(uint8_t(x / 2));
  Vantor::Gif::WritePngIndexed(dir / "stripes.png", stripes, std::nullopt);
  for (int colors : {4, 12}) {
    const RunResult r = hosttest::Vgif(dir, {"create", dir / "out.gif", dir / "stripes.png",
                                             "--colors", std::to_string(colors), "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(dir / "out.gif"));
    ASSERT_TRUE(ref.ok);
    const testgif::RefPage& page = ref.pages.at(0);
    const std::set<uint8_t> used(page.raster.begin(), page.raster.end());
    EXPECT_LE(used.size(), size_t(colors));
    if (colors == 12) {
      EXPECT_EQ(page.raster, stripes.pixels);  // kept as it was
    }
  }
}

TEST(CreateColours, Refusals) {
  hosttest::ScratchDir dir;
  const std::vector<std::string> frames = WriteFrames(dir, 1);
  const struct {
    std::vector<std::string> options;
    const char* says;
  } cases[] = {
      {{"--colors", "1"}, "--colors"},
      {{"--colors", "257"}, "--colors"},
      {{"--colors", "lots"}, "--colors"},
      {{"--palette", "file"}, "--palette takes clip or frame"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"create", dir / "out.gif", frames[0]};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = hosttest::Vgif(dir, args);
    EXPECT_NE(r.status, 0) << c.options[1];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
  }
}

}  // namespace
