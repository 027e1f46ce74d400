// vgif-demo makes the animation it promises: loop block, comment, delays,
// an interlaced page, transparency, several disposal methods, and one PNG
// frame per page; a photograph-like frame quantised close to what was
// drawn, pages optimised to what changed, and an edit whose diff names
// only the page it changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "HostTestSupport.h"
#include "MiniJson.h"
#include "vantor/gif/ContactSheet.h"
#include "vantor/gif/Png.h"

namespace {

TEST(Demo, MakesTheAnimationAndItsFrames) {
  hosttest::ScratchDir dir;
  const std::string out = dir / "demo";
  hosttest::RunResult r = hosttest::Run({VGIF_DEMO, out}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(out + "/frames/page-001.png"), std::string::npos) << r.out;

  hosttest::RunResult info =
      hosttest::Run({VGIF_TOOL, "info", out + "/demo.gif", "--json"}, dir.path());
  ASSERT_EQ(info.status, 0) << info.err;
  std::optional<hosttest::Json> j = hosttest::ParseJson(info.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["loop"].get<int64_t>(), 0);
  const auto& pages = (*j)["pages"];
  ASSERT_GE(pages.size(), 3u);
  std::set<int64_t> disposals, delays;
  bool interlaced = false, transparent = false;
  for (const hosttest::Json& p : pages) {
    disposals.insert(p["disposal"].get<int64_t>());
    delays.insert(p["delay_ms"].get<int64_t>());
    interlaced = interlaced || p["interlaced"].get<bool>();
    transparent = transparent || p["transparent_index"].is_number();
    // Each page names the comment in force by its place in the comments list.
    ASSERT_TRUE(p["comment"].is_number());
    EXPECT_TRUE((*j)["comments"][size_t(p["comment"].get<int64_t>())]["text"].is_string());
  }
  EXPECT_GE(disposals.size(), 2u);
  EXPECT_GE(delays.size(), 2u);
  EXPECT_TRUE(interlaced);
  EXPECT_TRUE(transparent);
  for (size_t i = 1; i <= pages.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frames/page-%03zu.png", i);
    Vantor::Gif::RgbaImage frame = Vantor::Gif::ReadPngRgba(out + name);
    EXPECT_EQ(frame.width, (*j)["screen"]["width"].get<int64_t>()) << name;
  }
  // The contact sheet holds a thumbnail per page.
  const Vantor::Gif::SheetLayout layout = Vantor::Gif::LayOutSheet(
      uint32_t((*j)["screen"]["width"].get<int64_t>()),
      uint32_t((*j)["screen"]["height"].get<int64_t>()), int32_t(pages.size()), {});
  const Vantor::Gif::RgbaImage sheet = Vantor::Gif::ReadPngRgba(out + "/sheet.png");
  EXPECT_EQ(sheet.width, layout.width);
  EXPECT_EQ(sheet.height, layout.height);

  // The drawn first frame holds far more colours than a page, so the file
  // shows it quantised: close to it, and transparent exactly where it was.
  const Vantor::Gif::RgbaImage drawn = Vantor::Gif::ReadPngRgba(out + "/drawn/frame-01.png");
  const Vantor::Gif::RgbaImage shown = Vantor::Gif::ReadPngRgba(out + "/frames/page-001.png");
  ASSERT_EQ(drawn.pixels.size(), shown.pixels.size());
  std::set<uint32_t> colours;
  uint64_t error = 0, opaque = 0;
  for (size_t i = 0; i < drawn.pixels.size(); i += 4) {
    const uint8_t* d = &drawn.pixels[i];
    const uint8_t* s = &shown.pixels[i];
    ASSERT_EQ(d[3] >= 128, s[3] == 255) << "pixel " << i / 4;
    if (d[3] < 128) continue;
    colours.insert(uint32_t(d[0]) << 16 | uint32_t(d[1]) << 8 | d[2]);
    for (int c = 0; c < 3; ++c) error += uint64_t(std::abs(int(d[c]) - int(s[c])));
    ++opaque;
  }
  EXPECT_GT(colours.size(), 1000u);
  ASSERT_GT(opaque, 0u);
  EXPECT_LT(double(error) / double(opaque * 3), 6.0) << "mean error per channel";
  EXPECT_LT(opaque, uint64_t(drawn.width) * uint64_t(drawn.height)) << "no transparent corners";

  // Optimised: some page after the first covers less than the screen.
  const int64_t screen =
      (*j)["screen"]["width"].get<int64_t>() * (*j)["screen"]["height"].get<int64_t>();
  bool cropped = false;
  for (size_t i = 1; i < pages.size(); ++i)
    cropped = cropped ||
              pages[i]["width"].get<int64_t>() * pages[i]["height"].get<int64_t>() < screen / 2;
  EXPECT_TRUE(cropped);

  // The edit changed the last frame and nothing else; its picture is there.
  hosttest::RunResult diff = hosttest::Run(
      {VGIF_TOOL, "diff", out + "/demo.gif", out + "/edited.gif", "--json"}, dir.path());
  EXPECT_EQ(diff.status, 1) << diff.err;
  std::optional<hosttest::Json> d = hosttest::ParseJson(diff.out);
  ASSERT_TRUE(d) << diff.out;
  ASSERT_EQ((*d)["differences"].size(), 1u) << diff.out;
  EXPECT_EQ((*d)["differences"][size_t(0)]["kind"].get<std::string>(), "pixels");
  EXPECT_EQ((*d)["differences"][size_t(0)]["page"].get<int64_t>(), int64_t(pages.size()));
  const Vantor::Gif::RgbaImage picture = Vantor::Gif::ReadPngRgba(out + "/diff.png");
  EXPECT_GE(picture.width, 3 * (*j)["screen"]["width"].get<int64_t>());
}

}  // namespace
