// What vgif info says beyond the pages' attributes: the colours each page
// uses beside its table's size, whether that table is global or its own,
// the background index, every other extension block where it stands, the
// file's size and the total duration.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "GifBuilder.h"
#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "MiniJson.h"
#include "vantor/gif/GifFile.h"

namespace {

using hosttest::Json;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;
using testgif::Bytes;
using testgif::GifBuilder;

Bytes Text(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

struct Block {
  const char* identifier;  // nullptr: the unknown extension
  uint64_t bytes;
};

// Two pages: the first on the global table with a transparent index, the
// second with a table of its own, partly covering the screen; XMP and ICC
// blocks in front of the pages, an extension of a label GIF does not
// define, and a vendor's block and a comment behind the last page.
Bytes Fixture(std::vector<Block>* blocks) {
  GifBuilder b;
  b.Header(6, 4, 0x91, 2).ColorTable(testgif::TestPalette(4)).Loop(0);
  auto block = [&](const char* identifier, uint8_t label, const std::vector<Bytes>& subBlocks) {
    const size_t at = b.Offset();
    b.Extension(label, subBlocks);
    blocks->push_back(Block{identifier, b.Offset() - at});
  };
  block("XMP DataXMP", 0xFF, {Text("XMP DataXMP"), Bytes(200, 'x'), Bytes(100, 'y')});
  b.GraphicControl(0x01 | 1 << 2, 10, 3);
  b.Image(0, 0, 6, 4, {0, 1, 3, 3, 1, 0, 0, 0, 3, 3, 1, 1, 0, 1, 0, 1, 0, 1, 3, 3, 3, 3, 3, 3}, 2);
  block("ICCRGBG1012", 0xFF, {Text("ICCRGBG1012"), Bytes(50, 1)});
  block(nullptr, 0x99, {Text("abc")});
  b.GraphicControl(1 << 2, 25, 0);
  b.Image(1, 1, 4, 2, {0, 2, 4, 5, 7, 7, 5, 0}, 3, 0x80 | 2, testgif::TestPalette(8));
  block("VENDORAP1.0", 0xFF, {Text("VENDORAP1.0"), Bytes{1, 2, 3}});
  b.Comment("the end");
  b.Trailer();
  return b.bytes();
}

TEST(InfoBlocks, TablesColoursUsedAndEveryOtherBlock) {
  ScratchDir dir;
  std::vector<Block> blocks;
  const Bytes bytes = Fixture(&blocks);
  const std::string gif = dir / "blocks.gif";
  hosttest::WriteBytes(gif, std::string(bytes.begin(), bytes.end()));
  // The colours used, counted from what giflib decodes.
  const testgif::RefFile ref = testgif::GiflibDecode(bytes);
  ASSERT_TRUE(ref.ok);
  std::vector<int64_t> used;
  for (const testgif::RefPage& page : ref.pages)
    used.push_back(int64_t(std::set<uint8_t>(page.raster.begin(), page.raster.end()).size()));

  RunResult r = Vgif(dir, {"info", gif, "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::optional<Json> parsed = hosttest::ParseJson(r.out);
  ASSERT_TRUE(parsed) << r.out;
  const Json& j = *parsed;
  EXPECT_EQ(j["file_size"].get<int64_t>(), int64_t(bytes.size()));
  EXPECT_EQ(j["duration_ms"].get<int64_t>(), 350);
  EXPECT_EQ(j["global_table"].get<int64_t>(), 4);
  EXPECT_EQ(j["background_index"].get<int64_t>(), 2);
  EXPECT_EQ(j["loop"].get<int64_t>(), 0);  // the loop block is not listed again
  ASSERT_EQ(j["extensions"].size(), blocks.size()) << r.out;
  const int64_t pageOf[] = {1, 2, 2, 0};  // 0: behind the last page
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& e = j["extensions"][i];
    EXPECT_EQ(e["bytes"].get<int64_t>(), int64_t(blocks[i].bytes));
    if (pageOf[i])
      EXPECT_EQ(e["page"].get<int64_t>(), pageOf[i]);
    else
      EXPECT_TRUE(e["page"].is_null());
    if (blocks[i].identifier) {
      EXPECT_EQ(e["kind"].get<std::string>(), "application");
      EXPECT_EQ(e["identifier"].get<std::string>(), blocks[i].identifier);
    } else {
      EXPECT_EQ(e["kind"].get<std::string>(), "unknown");
      EXPECT_EQ(e["label"].get<int64_t>(), 0x99);
    }
  }
  ASSERT_EQ(j["pages"].size(), 2u);
  const char* const table[] = {"global", "local"};
  const int64_t colours[] = {4, 8}, delays[] = {100, 250};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const Json& page = j["pages"][k];
    EXPECT_EQ(page["table"].get<std::string>(), table[k]);
    EXPECT_EQ(page["colors"].get<int64_t>(), colours[k]);
    EXPECT_EQ(page["colors_used"].get<int64_t>(), used[k]);
    EXPECT_EQ(page["delay_ms"].get<int64_t>(), delays[k]);  // the keys there were stay
  }
  EXPECT_EQ(j["comments"].size(), 1u);

  // The text form: the same, each block in front of the page it stands before.
  RunResult text = Vgif(dir, {"info", gif});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string& t = text.out;
  const std::string lines[] = {
      "\n350 ms in all, " + std::to_string(bytes.size()) +
          " bytes, global colour table of 4 colours, background index 2\n",
      "application block \"XMP DataXMP\" (" + std::to_string(blocks[0].bytes) + " bytes)\n",
      "4 colours in the global table, " + std::to_string(used[0]) + " used\n",
      "application block \"ICCRGBG1012\" (" + std::to_string(blocks[1].bytes) + " bytes)\n",
      "extension of label 0x99 (" + std::to_string(blocks[2].bytes) + " bytes)\n",
      "8 colours in its own table, " + std::to_string(used[1]) + " used\n",
      "application block \"VENDORAP1.0\" (" + std::to_string(blocks[3].bytes) + " bytes)\n",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = t.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "in\n" << t;
    if (found != std::string::npos) at = found + line.size();
  }
  EXPECT_EQ(t.find("NETSCAPE"), std::string::npos) << t;
}

TEST(InfoBlocks, TheReaderReadsPagesAsBeforeAfterListingBlocks) {
  ScratchDir dir;
  std::vector<Block> blocks;
  const Bytes bytes = Fixture(&blocks);
  const std::string gif = dir / "blocks.gif";
  hosttest::WriteBytes(gif, std::string(bytes.begin(), bytes.end()));
  const testgif::RefFile ref = testgif::GiflibDecode(bytes);
  ASSERT_TRUE(ref.ok);
  Vantor::Gif::GifReader reader(gif);
  EXPECT_EQ(reader.load(1).image.pixels, ref.pages[0].raster);
  const std::vector<Vantor::Gif::ExtensionInfo> listed = reader.extensions();
  ASSERT_EQ(listed.size(), blocks.size() + 1);  // and the loop block
  EXPECT_TRUE(listed[0].loop);
  EXPECT_EQ(reader.load(2).image.pixels, ref.pages[1].raster);
  EXPECT_FALSE(reader.localTable(1));
  EXPECT_TRUE(reader.localTable(2));
}

}  // namespace
