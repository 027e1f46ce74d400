// extract --all --raw and the comments of pages.json: one walk of the file
// gives each page's comment, read before the pages are decoded on several
// threads (whose page scans move the reader's file handle), and every page
// gets what the codec's fltComment names for it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "MiniJson.h"
#include "vantor/gif/GifFile.h"

namespace {

using namespace Vantor::Gif;
using hosttest::Json;
using hosttest::RunResult;
using hosttest::ScratchDir;
using testgif::GifBuilder;

// Pages large enough that several decode at once, and comments that change
// every few pages: repeated texts, an empty comment, one between a control
// block and its image, and one behind the last page.
testgif::Bytes CommentedPages(int pages) {
  GifBuilder b;
  b.HeaderWithGlobalTable(64, 64, 3).Loop(0).Comment("file comment");
  for (int k = 1; k <= pages; ++k) {
    std::vector<uint8_t> pixels(64 * 64);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i / 7 + size_t(k) * i) % 16);
    if (k % 5 == 0) b.Comment(k % 10 == 0 ? "again" : "comment at page " + std::to_string(k));
    b.GraphicControl(0x04, uint16_t(k), 0);
    if (k % 7 == 0) b.Comment(k % 14 == 0 ? "" : "between control and image");
    b.Image(0, 0, 64, 64, pixels, 4);
  }
  b.Comment("after the last page").Trailer();
  return b.bytes();
}

TEST(ExtractManifest, CommentsAreTheCodecsForEveryPageWithPagesDecodedInParallel) {
  ScratchDir dir;
  constexpr int kPages = 150;
  const std::string gif = dir / "commented.gif";
  const testgif::Bytes bytes = CommentedPages(kPages);
  hosttest::WriteBytes(gif, std::string(bytes.begin(), bytes.end()));
  // What each page's entry must say: the codec's comment where it differs
  // from the page before (page 1: the file's comment).
  GifReader reader(gif);
  ASSERT_EQ(reader.pageCount(), kPages);
  std::vector<std::optional<std::string>> expected;
  for (int32_t n = 1; n <= kPages; ++n) expected.push_back(reader.comment(n));

  // The scans of the pages decoded ahead run beside each page's entry, so a
  // comment read from the reader's file then comes out wrong now and then:
  // a few runs make such a fault show.
  // Every file written, pages.json among the PNG files written beside it,
  // gets the mode the umask leaves.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const unsigned wantMode = 0666u & ~unsigned(mask);
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const std::string out = dir / ("pages-" + std::to_string(run));
    RunResult r = hosttest::Run(
        {VGIF_TOOL, "extract", gif, "--all", "--raw", "--threads", "4", "-o", out}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    std::optional<Json> manifest = hosttest::ParseJson(hosttest::ReadText(out + "/pages.json"));
    ASSERT_TRUE(manifest);
    const Json& pages = (*manifest)["pages"];
    ASSERT_EQ(pages.size(), size_t(kPages));
    for (const auto& file : std::filesystem::directory_iterator(out)) {
      struct stat st {};
      ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, wantMode) << file.path();
    }
    EXPECT_EQ((*manifest)["comment"].get<std::string>(), *expected[0]);
    for (size_t i = 1; i < pages.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const Json& entry = pages[i];
      // An empty comment reads as none, and an entry without a comment
      // keeps the one in force.
      if (expected[i] && expected[i] != expected[i - 1]) {
        ASSERT_TRUE(entry.contains("comment"));
        EXPECT_EQ(entry["comment"].get<std::string>(), *expected[i]);
      } else {
        EXPECT_FALSE(entry.contains("comment"));
      }
    }
  }
}

}  // namespace
