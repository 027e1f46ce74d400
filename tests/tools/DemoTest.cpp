// vgif-demo makes the animation it promises: loop block, comment, delays,
// an interlaced page, transparency, several disposal methods, and one PNG
// frame per page.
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
  std::optional<hosttest::Json> j = hosttest::JsonParser(info.out).Parse();
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["loop"].Int(), 0);
  const auto& pages = (*j)["pages"].items;
  ASSERT_GE(pages.size(), 3u);
  std::set<int64_t> disposals, delays;
  bool interlaced = false, transparent = false;
  for (const hosttest::Json& p : pages) {
    disposals.insert(p["disposal"].Int());
    delays.insert(p["delay_ms"].Int());
    interlaced = interlaced || p["interlaced"].boolean;
    transparent = transparent || p["transparent_index"].kind == hosttest::Json::Number;
    // Each page names the comment in force by its place in the comments list.
    ASSERT_EQ(p["comment"].kind, hosttest::Json::Number);
    EXPECT_EQ((*j)["comments"][size_t(p["comment"].Int())]["text"].kind, hosttest::Json::String);
  }
  EXPECT_GE(disposals.size(), 2u);
  EXPECT_GE(delays.size(), 2u);
  EXPECT_TRUE(interlaced);
  EXPECT_TRUE(transparent);
  for (size_t i = 1; i <= pages.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/frames/page-%03zu.png", i);
    Vantor::Gif::RgbaImage frame = Vantor::Gif::ReadPngRgba(out + name);
    EXPECT_EQ(frame.width, (*j)["screen"]["width"].Int()) << name;
  }
  // The contact sheet holds a thumbnail per page.
  const Vantor::Gif::SheetLayout layout =
      Vantor::Gif::LayOutSheet(uint32_t((*j)["screen"]["width"].Int()),
                               uint32_t((*j)["screen"]["height"].Int()), int32_t(pages.size()), {});
  const Vantor::Gif::RgbaImage sheet = Vantor::Gif::ReadPngRgba(out + "/sheet.png");
  EXPECT_EQ(sheet.width, layout.width);
  EXPECT_EQ(sheet.height, layout.height);
}

}  // namespace
