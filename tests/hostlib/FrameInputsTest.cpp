// The frame reader and the frame writer of <vantor/gif/FrameInputs.h>:
// chosen GIF frames in any order equal the compositor's frames of those
// pages, and what either refuses it refuses before anything is written.
#include <gtest/gtest.h>

#include <filesystem>

#include "../tools/HostTestSupport.h"
#include "TestPictures.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/FrameInputs.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;

// Six pages: a full one, then smaller ones that keep, clear or restore.
std::string SixPages(const hosttest::ScratchDir& dir) {
  std::vector<Frame> pages;
  for (int n = 0; n < 6; ++n) {
    Frame f;
    // The first page is 12 by 10 and sits at 0,0; the rest are smaller and step diagonally from
    // 1,5 to 5,1, so what shows around them depends on the pages before.
    f.image = n == 0 ? hosttest::Pattern(12, 10, 7, 1) : hosttest::Pattern(5, 4, 5, n);
    f.attributes.left = n == 0 ? 0 : n;
    f.attributes.top = n == 0 ? 0 : 6 - n;
    // Delays run from 10 to 60 ms without a repeat, so a delay alone tells which page a frame came
    // from.
    f.attributes.delayMs = 10 * uint32_t(n + 1);
    // Gives 0, 1, 2, 3, 0, 1 over the six pages, so each disposal value occurs at least once.
    f.attributes.disposal = uint32_t(n % 4);
    if (n == 2) f.attributes.transparentIndex = 0;
    pages.push_back(f);
  }
  const std::string path = dir / "six.gif";
  CreateGif(path, pages);
  return path;
}

TEST(FrameInput, ChosenFramesInAnyOrderAreTheComposited) {
  hosttest::ScratchDir dir;
  const std::string path = SixPages(dir);
  std::vector<RgbaImage> shown;
  std::vector<uint32_t> delays;
  {
    // The reference is built by compositing the pages strictly in file order; page n ends up in
    // shown[n - 1].
    GifReader reader(path);
    Compositor screen(reader.screenWidth(), reader.screenHeight());
    for (int32_t n = 1; n <= reader.pageCount(); ++n) {
      const Page page = reader.load(n);
      shown.push_back(screen.Add(page));
      delays.push_back(page.info.attributes.delayMs);
    }
  }
  // Repeats, steps backwards and gaps are what matter here: {5} alone still needs the screen that
  // pages 1 to 4 leave behind.
  const std::vector<std::vector<int32_t>> orders = {
      {1, 2, 3, 4, 5, 6}, {6, 5, 4, 3, 2, 1}, {3, 3, 1}, {2, 4, 6}, {5}, {4, 1, 6, 1}};
  for (const std::vector<int32_t>& order : orders) {
    FrameInput input(path);
    EXPECT_EQ(input.kind(), FrameInputKind::Gif);
    input.Select(order);
    EXPECT_EQ(input.frameCount(), int64_t(order.size()));
    for (size_t k = 0; k < order.size(); ++k) {
      std::optional<Frame> frame = input.Next();
      // Has to be an ASSERT, since the lines below dereference the frame.
      ASSERT_TRUE(frame) << "frame " << k + 1;
      EXPECT_EQ(input.page(), order[k]);
      const RgbaImage& image = std::get<RgbaImage>(frame->image);
      // Compared inside EXPECT_TRUE so that a mismatch prints the page and frame numbers rather
      // than the pixel vectors.
      EXPECT_TRUE(image.pixels == shown[size_t(order[k]) - 1].pixels)
          << "page " << order[k] << " as frame " << k + 1;
      EXPECT_EQ(frame->attributes.delayMs, delays[size_t(order[k]) - 1]);
    }
    EXPECT_FALSE(input.Next());
  }
  FrameInput input(path);
  // Page numbers run from 1 to 6, so one bad entry refuses the list even though page 1 is valid.
  EXPECT_THROW(input.Select({1, 7}), Error);
  EXPECT_THROW(input.Select({0}), Error);
  WritePngIndexed(dir / "p.png", hosttest::Pattern(3, 3, 4, 1), std::nullopt);
  FrameInput picture(dir / "p.png");
  EXPECT_EQ(picture.kind(), FrameInputKind::Png);
  // A PNG takes no selection, not even of page 1, and the refusal leaves its single picture still
  // to be read.
  EXPECT_THROW(picture.Select({1}), Error);
  EXPECT_TRUE(picture.Next());
  EXPECT_FALSE(picture.Next());
}

TEST(OptimizedGifWriter, RefusesWhatOnePageCannotShowAndWritesNothing) {
  hosttest::ScratchDir dir;
  FrameWriterOptions options;
  options.screenWidth = 20;
  options.screenHeight = 20;
  // 400 colours in one frame; then one of 256 with a transparent pixel.
  RgbaImage many(20, 20), full(16, 16);
  for (int32_t i = 0; i < 400; ++i) {
    uint8_t* p = many.At(i % 20, i / 20);
    // Red holds the low byte of i and green the high one, so 255 is (255, 0) and 256 is (0, 1):
    // 400 distinct colours.
    p[0] = uint8_t(i), p[1] = uint8_t(i >> 8), p[2] = 7, p[3] = 255;
  }
  for (int32_t i = 0; i < 256; ++i) {
    // The 16 by 16 frame leaves part of the 20 by 20 screen uncovered, which needs a transparent
    // entry beyond its 256 colours.
    uint8_t* p = full.At(i % 16, i / 16);
    p[0] = uint8_t(i), p[1] = 3, p[2] = 9, p[3] = 255;
  }
  for (const RgbaImage* frame : {&many, &full}) {
    // A new writer for each picture, so both errors name frame 1.
    OptimizedGifWriter writer(dir / "out.gif", options);
    try {
      writer.Add(*frame, 100);
      FAIL() << "a frame of more colours than a page holds was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.path(), dir / "out.gif");
      EXPECT_NE(std::string(e.what()).find("frame 1 shows more colours than one page holds"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.gif"));
  // 256 colours on the whole screen fit; the frame is placed at 0,0.
  options.screenWidth = 16;
  options.screenHeight = 16;
  OptimizedGifWriter writer(dir / "out.gif", options);
  writer.Add(full, 100);
  const RewriteReport report = writer.Finish();
  EXPECT_EQ(report.pages, 1);
  GifReader written(dir / "out.gif");
  Compositor screen(16, 16);
  EXPECT_TRUE(screen.Add(written.load(1)).pixels == full.pixels);
}

}  // namespace
