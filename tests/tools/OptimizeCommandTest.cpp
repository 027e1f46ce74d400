// vgif optimize, vgif coalesce and the optimised vgif create, end to end:
// animations exploded into PNG frames and created again show the same
// frames, rewrites in place keep the frames and report sizes, failures
// leave files as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;

// The frames of a file as ReadScreenFrames gives them, one image each. Other properties of the
// frames are dropped, so comparisons built on this cover pictures only.
std::vector<RgbaImage> Shown(const std::string& path) {
  GifReader reader(path);
  std::vector<RgbaImage> images;
  for (ScreenFrame& f : ReadScreenFrames(reader)) images.push_back(std::move(f.image));
  return images;
}

// Exact equality, with no tolerance for colour. The counts are compared first because the loop
// indexes b by a's size.
bool SameImages(const std::vector<RgbaImage>& a, const std::vector<RgbaImage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (a[k].width != b[k].width || a[k].height != b[k].height || a[k].pixels != b[k].pixels)
      return false;
  return true;
}

// Throws when the file is missing, so an output that was not written fails the test instead of
// counting as 0 bytes.
uint64_t Bytes(const std::string& path) {
  return std::filesystem::file_size(path);
}

TEST(VgifOptimize, HelpAndUsage) {
  ScratchDir dir;
  for (std::string command : {"optimize", "coalesce"}) {
    RunResult r = Vgif(dir, {command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: vgif " + command, 0), 0u) << r.out;
    // The spaces around the name match the command's own entry in the general help, not a mention
    // inside a sentence.
    EXPECT_NE(Vgif(dir, {"--help"}).out.find("  " + command + " "), std::string::npos);
    RunResult missing = Vgif(dir, {command});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.ErrLines().size(), 1u);
  }
}

// Corpus animations whose frames as PNG files create keeps exactly: what a
// page changes fits one page's colours, even where a frame shows more.
struct Exploded {
  const char* name;
  bool framesFitOnePage;  // without optimisation, too, the frames are kept exactly
} const kExploded[] = {
    {"gifsicle/logo.gif", true},
    {"gif-test-suite-ancell/test-suite/high-color.gif", false},  // over 256 colours on screen
    {"gdk-pixbuf/tests/aero.gif", true},
    {"libvips/test/test-suite/images/dispose-previous.gif", true},
    {"pillow/Tests/images/dispose_bgnd_transparency.gif", true},
};

// Each animation is extracted to PNG frames and created twice from them, optimised and not. The
// optimised file must show the original frames and be the smaller of the two.
TEST(VgifCreate, ExplodedAnimationsAreCreatedAgainWithTheSameFramesAndSmaller) {
  for (const auto& [name, framesFitOnePage] : kExploded) {
    SCOPED_TRACE(name);
    const std::string path = testgif::CorpusPath(name);
    if (path.empty()) continue;  // only in the larger collection
    ScratchDir dir;
    RunResult extracted = Vgif(dir, {"extract", path, "--all", "-o", dir / "frames"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    std::vector<std::string> pngs;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "frames"))
      pngs.push_back(entry.path().string());
    // Directory order is unspecified, while the order of the arguments is the order of the frames.
    // The sort is by text, so it relies on page numbers padded with zeros: unpadded, 10 would come
    // before 2.
    std::sort(pngs.begin(), pngs.end());

    std::vector<std::string> create = {"create", dir / "made.gif"};
    create.insert(create.end(), pngs.begin(), pngs.end());
    RunResult made = Vgif(dir, create);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.out.find(std::to_string(Bytes(dir / "made.gif")) + " bytes"), std::string::npos)
        << made.out;
    // The second run reuses the argument list: element 1 is the output name, and the option goes
    // behind the frames.
    create[1] = dir / "full.gif";
    create.push_back("--no-optimize");
    ASSERT_EQ(Vgif(dir, create).status, 0);

    const std::vector<RgbaImage> original = Shown(path);
    EXPECT_TRUE(SameImages(Shown(dir / "made.gif"), original));
    // A full page has at most 256 colours, so a frame showing more cannot come back exactly
    // without optimisation. The optimised file is held to exact frames in every case, since its
    // pages need only hold what changes.
    if (framesFitOnePage) {
      EXPECT_TRUE(SameImages(Shown(dir / "full.gif"), original));
    }
    EXPECT_LT(Bytes(dir / "made.gif"), Bytes(dir / "full.gif"));
    std::printf("%s: %ju bytes; exploded and created: %ju, without optimisation %ju\n", name,
                uintmax_t(Bytes(path)), uintmax_t(Bytes(dir / "made.gif")),
                uintmax_t(Bytes(dir / "full.gif")));
  }
}

// A ball moves over a still background. The same two frames are appended to two copies of one
// file, with and without optimisation, and both must then show the same pictures.
TEST(VgifAppend, SeveralFramesAreOptimisedToTheSameFrames) {
  ScratchDir dir;
  for (int k = 0; k < 3; ++k) {
    RgbaImage image(80, 60);
    for (int32_t y = 0; y < 60; ++y)
      for (int32_t x = 0; x < 80; ++x) {
        uint8_t* p = image.At(x, y);
        // A disc of radius 8 whose centre moves 15 pixels a frame, to x = 20, 35 and 50. The
        // background has 10 by 10 blocks of colour, so with the ball a frame holds at most 101
        // colours and fits one palette.
        const bool ball = (x - 20 - 15 * k) * (x - 20 - 15 * k) + (y - 30) * (y - 30) < 64;
        p[0] = ball ? 220 : uint8_t(x / 8 * 25), p[1] = ball ? 40 : uint8_t(y / 6 * 25), p[2] = 90;
        p[3] = 255;
      }
    WritePngRgba(dir / ("f" + std::to_string(k) + ".png"), image);
  }
  ASSERT_EQ(Vgif(dir, {"create", dir / "a.gif", dir / "f0.png", "--bits", "8"}).status, 0);
  // Copied before anything is appended, so both files share the same first page and any difference
  // in size comes from the appended ones.
  std::filesystem::copy_file(dir / "a.gif", dir / "b.gif");
  RunResult optimised = Vgif(dir, {"append", dir / "a.gif", dir / "f1.png", dir / "f2.png"});
  ASSERT_EQ(optimised.status, 0) << optimised.err;
  RunResult plain =
      Vgif(dir, {"append", dir / "b.gif", dir / "f1.png", dir / "f2.png", "--no-optimize"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(SameImages(Shown(dir / "a.gif"), Shown(dir / "b.gif")));
  // In whole numbers, a.gif must be under three quarters of b.gif: against 8000 bytes, it must be
  // below 6000.
  EXPECT_LT(Bytes(dir / "a.gif") * 4, Bytes(dir / "b.gif") * 3);
}

TEST(VgifOptimize, InPlaceOrToAnotherFileKeepsTheFrames) {
  // Local tables and disposal 2.
  const std::string source =
      testgif::FirstCorpusPath({"gdk-pixbuf/tests/aero.gif", "giflib/original/pic/welcome2.gif"});
  // Unlike the exploded animations, which are passed over when absent, this test fails if neither
  // file is found.
  ASSERT_FALSE(source.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  ScratchDir dir;
  const std::vector<RgbaImage> original = Shown(source);
  std::filesystem::copy_file(source, dir / "a.gif");
  const std::string before = hosttest::ReadText(dir / "a.gif");

  RunResult coalesced = Vgif(dir, {"coalesce", dir / "a.gif", "-o", dir / "full.gif"});
  ASSERT_EQ(coalesced.status, 0) << coalesced.err;
  EXPECT_EQ(hosttest::ReadText(dir / "a.gif"), before) << "-o must leave the input alone";
  EXPECT_TRUE(SameImages(Shown(dir / "full.gif"), original));
  GifReader full(dir / "full.gif");
  // Pages count from 1. After coalesce each must be as large as the screen, so none is a partial
  // update of the one before.
  for (int32_t n = 1; n <= full.pageCount(); ++n) {
    const PageInfo info = full.describe(n);
    EXPECT_EQ(uint32_t(info.width), full.screenWidth());
    EXPECT_EQ(uint32_t(info.height), full.screenHeight());
  }

  // Taken before optimize overwrites the file, since both the reported "old -> new bytes" and the
  // check that it shrank need the old size.
  const uint64_t fullBytes = Bytes(dir / "full.gif");
  RunResult optimised = Vgif(dir, {"optimize", dir / "full.gif"});
  ASSERT_EQ(optimised.status, 0) << optimised.err;
  EXPECT_NE(optimised.out.find(std::to_string(fullBytes) + " -> " +
                               std::to_string(Bytes(dir / "full.gif")) + " bytes"),
            std::string::npos)
      << optimised.out;
  EXPECT_LT(Bytes(dir / "full.gif"), fullBytes);
  EXPECT_TRUE(SameImages(Shown(dir / "full.gif"), original));

  // A valid signature followed by text that is no GIF. The in-place rewrite must fail with one
  // line naming the file and leave its bytes as they were.
  hosttest::WriteBytes(dir / "bad.gif", "GIF89a but then nothing");
  RunResult failed = Vgif(dir, {"optimize", dir / "bad.gif"});
  EXPECT_EQ(failed.status, 1);
  ASSERT_EQ(failed.ErrLines().size(), 1u);
  EXPECT_NE(failed.err.find("bad.gif"), std::string::npos);
  EXPECT_EQ(hosttest::ReadText(dir / "bad.gif"), "GIF89a but then nothing");
}

}  // namespace
