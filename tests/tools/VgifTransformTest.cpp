// vgif crop, rotate and flip from the command line: in place or to -o, the
// report line, standard output, and each command's refusals with the file
// left as it was. What the new frames hold is TransformsTest's.
#include <gtest/gtest.h>

#include "GifBuilder.h"
#include "GiflibReference.h"
#include "HostTestSupport.h"

namespace {

using hosttest::RunResult;

// A 6x4 screen: a full page, then a 2x2 page at 4,2 with a transparent index.
std::string SmallAnimation() {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(6, 4, 2).Loop(0);
  std::vector<uint8_t> full;
  for (int i = 0; i < 24; ++i) full.push_back(uint8_t(i % 8));
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 6, 4, full, 3);
  b.GraphicControl(0x05, 20, 0).Image(4, 2, 2, 2, {0, 5, 6, 7}, 3);
  b.Trailer();
  return std::string(b.bytes().begin(), b.bytes().end());
}

testgif::RefFile Decoded(const std::string& path) {
  return testgif::GiflibDecode(testgif::ReadFileBytes(path));
}

TEST(VgifTransform, InPlaceAndToAnotherFile) {
  hosttest::ScratchDir dir;
  const std::string gif = SmallAnimation();
  hosttest::WriteBytes(dir / "a.gif", gif);
  RunResult r = hosttest::Vgif(dir, {"rotate", dir / "a.gif", "90"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find(',')), dir / "a.gif: 4x6");
  testgif::RefFile turned = Decoded(dir / "a.gif");
  ASSERT_TRUE(turned.ok);
  EXPECT_EQ(turned.screenWidth, 4);
  EXPECT_EQ(turned.pages[1].left, 0);  // 4,2 of 2x2 on 6x4 turns to 0,4
  EXPECT_EQ(turned.pages[1].top, 4);

  hosttest::WriteBytes(dir / "a.gif", gif);
  r = hosttest::Vgif(dir, {"crop", dir / "a.gif", "0,0+3x2", "-o", dir / "b.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3x2, 1 page (1 outside left out)"), std::string::npos) << r.out;
  EXPECT_EQ(hosttest::ReadText(dir / "a.gif"), gif);
  testgif::RefFile cropped = Decoded(dir / "b.gif");
  ASSERT_TRUE(cropped.ok);
  ASSERT_EQ(cropped.pages.size(), 1u);
  EXPECT_EQ(cropped.pages[0].delayCs, 30);

  r = hosttest::Vgif(dir, {"flip", dir / "a.gif", "--vertical", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 6), "GIF89a");  // the file alone, no report
  r = hosttest::Vgif(dir, {"crop", dir / "a.gif", "--crop-transparent", "-o", dir / "c.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Decoded(dir / "c.gif").screenWidth, 6);
}

TEST(VgifTransform, RefusalsLeaveTheFile) {
  hosttest::ScratchDir dir;
  const std::string gif = SmallAnimation();
  hosttest::WriteBytes(dir / "a.gif", gif);
  hosttest::WriteBytes(dir / "picture.png", "\x89PNG\r\n\x1a\n");
  const std::vector<std::vector<std::string>> refused = {
      {"rotate", dir / "a.gif", "45"},
      {"rotate", dir / "a.gif"},
      {"flip", dir / "a.gif"},
      {"flip", dir / "a.gif", "--horizontal", "--vertical"},
      {"crop", dir / "a.gif", "1,2+3"},
      {"crop", dir / "a.gif", "0,0+0x2"},
      {"crop", dir / "a.gif", "4,0+3x2"},  // past the right edge
      {"crop", dir / "a.gif", "0,0+2x2", "--crop-transparent"},
      {"rotate", dir / "a.gif", "90", "--horizontal"},
      {"rotate", dir / "a.gif", "90", "-o", dir / "picture.png"},
      {"rotate", dir / "missing.gif", "90"},
      {"resize", dir / "a.gif", "--scale", "0.5", "--threads", "0"},
      {"colors", dir / "a.gif", "4", "--threads", "x"},
  };
  for (const auto& args : refused) {
    RunResult r = hosttest::Vgif(dir, args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args.back();
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(hosttest::ReadText(dir / "a.gif"), gif);
}

// `pages` pages of 100x100, each shifting a pattern of 64 colours.
std::string LongAnimation(int pages) {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(100, 100, 5).Loop(0);
  for (int n = 0; n < pages; ++n) {
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) pixels.push_back(uint8_t((x / 4 + y / 4 + n) % 64));
    b.GraphicControl(0x04, 4, 0).Image(0, 0, 100, 100, pixels, 6);
  }
  b.Trailer();
  return std::string(b.bytes().begin(), b.bytes().end());
}

// Frames are reworked one at a time: ten times the pages cost no more than
// a few more frames of memory (each new 300x300 frame is 0.35 MiB as RGBA,
// 240 of them 82 MiB). The palette's sample grows with the pages up to its
// cap of 2^20 pixels (measured: colors 9 MiB for 24 pages, 23 for 240;
// resize 23 for both; in a sanitizer build colors 83 and 120).
TEST(VgifTransform, MemoryHoldsAFewFramesWhateverThePageCount) {
  hosttest::ScratchDir dir;
  hosttest::WriteBytes(dir / "short.gif", LongAnimation(24));
  hosttest::WriteBytes(dir / "long.gif", LongAnimation(240));
  const std::vector<std::vector<std::string>> commands = {
      {"resize", "--scale", "3"}, {"colors", "9"}, {"rotate", "90"}};
  for (const auto& command : commands) {
    long peak[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {VGIF_TOOL, command[0], dir / (i ? "long.gif" : "short.gif")};
      args.insert(args.end(), command.begin() + 1, command.end());
      args.insert(args.end(), {"-o", dir / "out.gif"});
      const RunResult r = hosttest::RunMeasured(args, dir.path());
      ASSERT_EQ(r.status, 0) << r.err;
      peak[i] = r.peakMiB;
    }
    // Relative, as a sanitizer build adds to every allocation.
    EXPECT_LE(peak[1], peak[0] * 3 / 2 + 16)
        << command[0] << ": " << peak[0] << " MiB for 24 pages, " << peak[1] << " MiB for 240";
  }
}

}  // namespace
