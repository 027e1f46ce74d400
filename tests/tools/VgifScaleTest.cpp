// vgif on files of many pages and on small hostile files: every page of a
// file past the codec's counting limit is reached by every command, and the
// default limits refuse files that would expand far beyond their size.
#include <gtest/gtest.h>

#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "MiniJson.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::Json;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;
using testgif::GifBuilder;

void WriteGif(const std::string& path, const testgif::Bytes& bytes) {
  hosttest::WriteBytes(path, std::string(bytes.begin(), bytes.end()));
}

// count one-pixel pages; page k has the index k % 4.
testgif::Bytes OnePixelPages(int count) {
  GifBuilder b;
  b.HeaderWithGlobalTable(1, 1, 1);
  for (int k = 1; k <= count; ++k) b.Image(0, 0, 1, 1, {uint8_t(k % 4)}, 2);
  b.Trailer();
  return b.bytes();
}

TEST(VgifManyPages, EveryCommandReachesPagesPastTheCountingLimit) {
  ScratchDir dir;
  const std::string gif = dir / "many.gif";
  constexpr int kPages = 32770;
  WriteGif(gif, OnePixelPages(kPages));

  RunResult info = Vgif(dir, {"info", gif, "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  std::optional<Json> parsed = hosttest::ParseJson(info.out);
  ASSERT_TRUE(parsed);
  const Json& j = *parsed;
  EXPECT_EQ(j["page_count"].get<int64_t>(), kPages);
  ASSERT_EQ(j["pages"].size(), size_t(kPages));
  EXPECT_EQ(j["pages"].back()["page"].get<int64_t>(), kPages);

  // The last page, raw and composited (which draws every page before it).
  RunResult raw = Vgif(dir, {"extract", gif, "--raw", "--page", "32770", "-o", dir / "raw.png"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(std::get<IndexedImage>(ReadPng(dir / "raw.png").image).pixels,
            std::vector<uint8_t>{kPages % 4});
  RunResult composited = Vgif(dir, {"extract", gif, "--page", "32769", "-o", dir / "c.png"});
  ASSERT_EQ(composited.status, 0) << composited.err;

  RunResult removed = Vgif(dir, {"delete", gif, "--page", "32770"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, gif + ": page 32770 deleted (32769 pages left)\n");

  IndexedImage frame;
  frame.width = frame.height = 1;
  frame.pixels = {3};
  frame.palette = {Rgb{1, 2, 3}, Rgb{4, 5, 6}, Rgb{7, 8, 9}, Rgb{10, 11, 12}};
  WritePngIndexed(dir / "f.png", frame, std::nullopt);
  RunResult appended = Vgif(dir, {"append", gif, dir / "f.png"});
  ASSERT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(appended.out, gif + ": page 32770 appended (32770 pages)\n");
  RunResult inserted = Vgif(dir, {"insert", gif, dir / "f.png", "--page", "32769"});
  ASSERT_EQ(inserted.status, 0) << inserted.err;
  EXPECT_EQ(inserted.out, gif + ": page inserted as page 32769 (32771 pages)\n");

  // An independent decoder agrees on what the edits made.
  testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(gif));
  ASSERT_TRUE(ref.ok) << ref.error;
  ASSERT_EQ(ref.pages.size(), 32771u);
  EXPECT_EQ(ref.pages[32767].raster, std::vector<uint8_t>{32768 % 4});
  EXPECT_EQ(ref.pages[32768].raster, std::vector<uint8_t>{3});
  EXPECT_EQ(ref.pages[32769].raster, std::vector<uint8_t>{32769 % 4});
  EXPECT_EQ(ref.pages[32770].raster, std::vector<uint8_t>{3});
}

}  // namespace
