// --lossy of vgif create, optimize and colors, end to end: --lossy 0 writes
// the file the command writes without it, byte for byte; a level writes a
// smaller file, the same on one thread as on all, whose frames (decoded by
// giflib) stay within the level of the exact file's; levels out of range
// and commands without the option are refused with the reason.
#include <gtest/gtest.h>

#include <filesystem>

#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "vantor/gif/Lossy.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;
using testgif::Bytes;

// Three 64x48 frames of a noisy gradient with a transparent corner and a
// square that moves: more than 256 colours, so create quantises them.
std::vector<std::string> WriteFrames(const ScratchDir& dir) {
  std::vector<std::string> names;
  uint32_t seed = 5;
  for (int k = 0; k < 3; ++k) {
    RgbaImage image(64, 48);
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x) {
        seed = seed * 1664525u + 1013904223u;
        uint8_t* p = image.At(x, y);
        const bool square = x >= 10 + 8 * k && x < 26 + 8 * k && y >= 20 && y < 36;
        p[0] = square ? 220 : uint8_t(x * 3 + (seed >> 28));
        p[1] = square ? 40 : uint8_t(y * 4 + k * 10);
        p[2] = uint8_t(90 + (seed >> 26));
        p[3] = x < 6 && y < 6 ? 0 : 255;
      }
    names.push_back(dir / ("frame-" + std::to_string(k) + ".png"));
    WritePngRgba(names.back(), image);
  }
  return names;
}

std::vector<Bytes> Frames(const std::string& path) {
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(path));
  EXPECT_TRUE(ref.ok) << path;
  return testgif::ReferenceFrames(ref);
}

// giflib's frames of `lossy` against those of `exact`: transparency the
// same, colours within the level.
void ExpectWithin(const std::string& lossy, const std::string& exact, int32_t level) {
  const std::vector<Bytes> got = Frames(lossy), want = Frames(exact);
  ASSERT_EQ(got.size(), want.size());
  for (size_t f = 0; f < got.size(); ++f) {
    ASSERT_EQ(got[f].size(), want[f].size());
    for (size_t i = 0; i < got[f].size(); i += 4) {
      const uint8_t* p = &got[f][i];
      const uint8_t* q = &want[f][i];
      ASSERT_EQ(p[3], q[3]) << "frame " << f + 1 << " pixel " << i / 4;
      if (p[3] != 0) {
        ASSERT_TRUE(WithinLossyBound(Rgb{p[0], p[1], p[2]}, Rgb{q[0], q[1], q[2]}, level))
            << "frame " << f + 1 << " pixel " << i / 4;
      }
    }
  }
}

uint64_t Size(const std::string& path) {
  return std::filesystem::file_size(path);
}

TEST(VgifLossy, CreateOptimizeAndColors) {
  ScratchDir dir;
  const std::vector<std::string> frames = WriteFrames(dir);
  auto create = [&](const std::string& out, std::vector<std::string> extra) {
    std::vector<std::string> args = {"create", out};
    args.insert(args.end(), frames.begin(), frames.end());
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = Vgif(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"--no-optimize"}, {"--interlace"}}) {
    SCOPED_TRACE(mode.empty() ? "optimised" : mode[0]);
    create(dir / "exact.gif", mode);
    std::vector<std::string> zero = mode, level = mode;
    zero.insert(zero.end(), {"--lossy", "0"});
    level.insert(level.end(), {"--lossy", "40"});
    create(dir / "zero.gif", zero);
    create(dir / "lossy.gif", level);
    level.insert(level.end(), {"--threads", "1"});
    create(dir / "lossy-one-thread.gif", level);
    EXPECT_EQ(hosttest::ReadText(dir / "zero.gif"), hosttest::ReadText(dir / "exact.gif"));
    EXPECT_EQ(hosttest::ReadText(dir / "lossy-one-thread.gif"),
              hosttest::ReadText(dir / "lossy.gif"))
        << "the lossy file depends on the thread count";
    ExpectWithin(dir / "lossy.gif", dir / "exact.gif", 40);
    EXPECT_LT(Size(dir / "lossy.gif"), Size(dir / "exact.gif"));
  }

  // optimize in place: the file shrinks and its frames stay within the level.
  create(dir / "exact.gif", {});
  std::filesystem::copy_file(dir / "exact.gif", dir / "in-place.gif");
  RunResult optimised = Vgif(dir, {"optimize", dir / "in-place.gif", "--lossy", "25"});
  ASSERT_EQ(optimised.status, 0) << optimised.err;
  ExpectWithin(dir / "in-place.gif", dir / "exact.gif", 25);
  EXPECT_LT(Size(dir / "in-place.gif"), Size(dir / "exact.gif"));
  ASSERT_EQ(Vgif(dir, {"optimize", dir / "exact.gif", "-o", dir / "o0.gif", "--lossy", "0"}).status,
            0);
  ASSERT_EQ(Vgif(dir, {"optimize", dir / "exact.gif", "-o", dir / "o.gif"}).status, 0);
  EXPECT_EQ(hosttest::ReadText(dir / "o0.gif"), hosttest::ReadText(dir / "o.gif"));

  // colors: the lossy file within the level of the exact one of as many colours.
  ASSERT_EQ(Vgif(dir, {"colors", dir / "exact.gif", "48", "-o", dir / "c.gif"}).status, 0);
  ASSERT_EQ(
      Vgif(dir, {"colors", dir / "exact.gif", "48", "-o", dir / "c0.gif", "--lossy", "0"}).status,
      0);
  ASSERT_EQ(
      Vgif(dir, {"colors", dir / "exact.gif", "48", "-o", dir / "c30.gif", "--lossy", "30"}).status,
      0);
  EXPECT_EQ(hosttest::ReadText(dir / "c0.gif"), hosttest::ReadText(dir / "c.gif"));
  ExpectWithin(dir / "c30.gif", dir / "c.gif", 30);
}

TEST(VgifLossy, RefusedWhereItHasNoMeaning) {
  ScratchDir dir;
  const std::vector<std::string> frames = WriteFrames(dir);
  ASSERT_EQ(Vgif(dir, {"create", dir / "a.gif", frames[0]}).status, 0);
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{"create", dir / "b.gif", frames[0], "--lossy", "256"}, "--lossy"},
      {{"create", dir / "b.gif", frames[0], "--lossy", "-1"}, "--lossy"},
      {{"optimize", dir / "a.gif", "--lossy", "soft"}, "--lossy"},
      {{"coalesce", dir / "a.gif", "--lossy", "10"}, "--lossy is an option of optimize"},
      {{"create", dir / "b.gif", "--manifest", dir / "m.json", "--lossy", "10"}, "--lossy"},
  };
  const std::string before = hosttest::ReadText(dir / "a.gif");
  for (const Case& c : cases) {
    RunResult r = Vgif(dir, c.args);
    EXPECT_NE(r.status, 0) << c.args[0] << " " << c.args.back();
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  EXPECT_EQ(hosttest::ReadText(dir / "a.gif"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "b.gif"));
}

}  // namespace
