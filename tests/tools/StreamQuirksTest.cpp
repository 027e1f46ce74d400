// The stream's quirks give one answer in the filter and in vgif: files that
// differ only in how the grammar reads them - a zero byte where a block is
// due against the trailer, a file that ends right after a page, a control
// block that no page follows - read alike in both, and each reads as the
// row says. (A file that ends right after a control block is cut, not a
// quirk: DamagedFilesTest.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterDriver.h"
#include "GifBuilder.h"
#include "HostTestSupport.h"

namespace {

using testgif::Bytes;
using testgif::GifBuilder;

struct Reading {
  int32_t filterStatus = 0;
  int32_t filterPages = 0;
  int vgifStatus = -1;
  std::string vgifSays;  // standard output and error, the file's name taken out
};

Reading Read(const hosttest::ScratchDir& dir, const std::string& name, const Bytes& bytes) {
  const std::string path = dir / name;
  hosttest::WriteBytes(path, std::string(bytes.begin(), bytes.end()));
  Reading r;
  const testgif::LoadedPage first =
      testgif::LoadPage(std::u16string(path.begin(), path.end()), 1, 8, 1, 0, true);
  r.filterStatus = first.infoStatus;
  r.filterPages = first.infoStatus == FILTER_SUCCESS ? first.info.TotalPages : 0;
  const hosttest::RunResult run = hosttest::Vgif(dir, {"info", path});
  r.vgifStatus = run.status;
  r.vgifSays = run.out + run.err;
  for (size_t at; (at = r.vgifSays.find(path)) != std::string::npos;)
    r.vgifSays.replace(at, path.size(), "FILE");
  // The file's size, which differs between a quirk and its counterpart, must
  // be the size written.
  const std::string size = " " + std::to_string(bytes.size()) + " bytes,";
  if (const size_t at = r.vgifSays.find(size); at != std::string::npos)
    r.vgifSays.replace(at, size.size(), " SIZE bytes,");
  return r;
}

Bytes Head() {
  GifBuilder b;
  b.HeaderWithGlobalTable(4, 4, 0);
  return b.bytes();
}

Bytes Page() {
  GifBuilder b;
  b.Image(0, 0, 2, 2, {0, 1, 1, 0}, 2);
  return b.bytes();
}

Bytes Control() {
  GifBuilder b;
  b.GraphicControl(0x05, 10, 1);
  return b.bytes();
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes joined;
  for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

TEST(StreamQuirks, FilterAndVgifReadEachQuirkAsItsPlainCounterpart) {
  constexpr uint8_t kTrailer = 0x3B;
  struct Case {
    const char* name;
    Bytes quirk, plain;  // must read alike
    int32_t pages;       // the filter's count; 0: refused
    const char* vgifSays;
  };
  const Bytes zero{0}, trailer{kTrailer};
  const Case cases[] = {
      {"zero where the first block is due", Join({Head(), zero}), Join({Head(), trailer}), 0,
       "0 pages"},
      {"zero after a page", Join({Head(), Page(), zero}), Join({Head(), Page(), trailer}), 1,
       "1 page"},
      {"zero, then another page", Join({Head(), Page(), zero, Page(), trailer}),
       Join({Head(), Page(), trailer}), 1, "1 page"},
      {"end right after a page", Join({Head(), Page()}), Join({Head(), Page(), trailer}), 1,
       "1 page"},
      {"control block and the trailer behind the last page",
       Join({Head(), Page(), Control(), trailer}), Join({Head(), Page(), trailer}), 1, "1 page"},
      {"control block and a zero, no page at all", Join({Head(), Control(), zero}),
       Join({Head(), trailer}), 0, "0 pages"},
  };
  hosttest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reading quirk = Read(dir, "quirk.gif", c.quirk);
    const Reading plain = Read(dir, "plain.gif", c.plain);
    EXPECT_EQ(quirk.filterStatus, plain.filterStatus);
    EXPECT_EQ(quirk.filterPages, plain.filterPages);
    EXPECT_EQ(quirk.filterPages, c.pages);
    EXPECT_EQ(quirk.filterStatus == FILTER_SUCCESS, c.pages > 0);
    EXPECT_EQ(quirk.vgifStatus, plain.vgifStatus);
    // A file without images is a GIF all the same: info lists it.
    EXPECT_EQ(quirk.vgifStatus, 0) << quirk.vgifSays;
    EXPECT_EQ(quirk.vgifSays, plain.vgifSays);
    EXPECT_NE(quirk.vgifSays.find(c.vgifSays), std::string::npos) << quirk.vgifSays;
  }
}

}  // namespace
