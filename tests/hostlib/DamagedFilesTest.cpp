// Damaged and odd files as the host library and vgif read them: truncation
// swept over every block boundary and the middle of every sub-block, giflib's
// row-by-row recovery as the floor on the corpus, transparent indices beyond
// the colour table, pages of no pixels, plain-text pages and standard input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "../tools/HostTestSupport.h"
#include "../tools/MiniJson.h"
#include "GiflibReference.h"
#include "SaveHelpers.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;
using testgif::Bytes;

// What a reader makes of some bytes: every page it offers, loaded in turn.
struct Reading {
  bool opened = false;
  std::string error;  // why it did not open, or why a page failed
  std::vector<Page> pages;
  std::optional<Damage> damage;
  int32_t completePages = 0;
};

Reading ReadBytes(const Bytes& bytes, bool strict = false) {
  const std::string name = "damaged-files-test.gif";
  SetMemoryFile(name, bytes);
  Reading r;
  try {
    Limits limits;
    limits.strict = strict;
    limits.maxPixelsPerPage = uint64_t(1) << 24;
    GifReader gif(name, limits);
    r.opened = true;
    for (int32_t n = 1; n <= gif.pageCount(); ++n) r.pages.push_back(gif.load(n));
    r.damage = gif.damage();
    r.completePages = gif.completePages();
  } catch (const Error& e) {
    r.error = e.what();
  }
  RemoveMemoryFile(name);
  return r;
}

// Where the blocks of a well-formed file lie, by a walk of its own: the
// offsets that end a whole block (a cut there loses nothing but what
// follows), the offsets inside blocks worth cutting at (every sub-block's
// length byte and the middle of its data), and where each page's data ends.
struct Layout {
  std::vector<size_t> blockEnds;
  // Block ends right after an extension that is no page: the file cut
  // there lost what was to follow it.
  std::vector<size_t> extensionEnds;
  std::vector<size_t> insideCuts;
  std::vector<size_t> pageEnds;      // offset just after each page's terminator
  std::vector<size_t> pageHeadEnds;  // offset just after each page's descriptor
};

Layout LayoutOf(const Bytes& b) {
  Layout l;
  size_t at = 13;
  if (b[10] & 0x80) at += 3u << ((b[10] & 7) + 1);
  l.blockEnds.push_back(at);
  auto subBlocks = [&](size_t p) {
    while (p < b.size() && b[p] != 0) {
      l.insideCuts.push_back(p);
      l.insideCuts.push_back(p + 1 + b[p] / 2);
      p += 1 + b[p];
    }
    l.insideCuts.push_back(p);  // the terminator itself cut off
    return p + 1;
  };
  while (at < b.size() && b[at] != ';') {
    l.insideCuts.push_back(at + 1);
    if (b[at] == ',') {
      size_t head = at + 10;
      l.insideCuts.push_back(at + 5);
      if (b[at + 9] & 0x80) head += 3u << ((b[at + 9] & 7) + 1);
      l.pageHeadEnds.push_back(at + 10);
      at = subBlocks(head + 1);
      l.pageEnds.push_back(at);
    } else {
      const bool text = b[at + 1] == 0x01;
      if (text) l.pageHeadEnds.push_back(at + 15);
      at = subBlocks(at + 2);
      if (text) l.pageEnds.push_back(at);
      if (!text) {
        l.extensionEnds.push_back(at);
        continue;
      }
    }
    l.blockEnds.push_back(at);
  }
  return l;
}

// Every row the damaged page delivered equals the whole page's row.
void ExpectRowsOf(const Page& cut, const Page& whole) {
  ASSERT_EQ(cut.image.width, whole.image.width);
  ASSERT_EQ(cut.rowsDecoded.size(), size_t(whole.image.height));
  const size_t w = size_t(whole.image.width);
  for (size_t y = 0; y < cut.rowsDecoded.size(); ++y)
    if (cut.rowsDecoded[y]) {
      EXPECT_TRUE(std::equal(cut.image.pixels.begin() + long(y * w),
                             cut.image.pixels.begin() + long((y + 1) * w),
                             whole.image.pixels.begin() + long(y * w)))
          << "row " << y;
    }
}

void ExpectSamePage(const Page& got, const Page& want) {
  EXPECT_FALSE(got.damage);
  EXPECT_EQ(got.image.pixels, want.image.pixels);
  EXPECT_EQ(got.image.palette, want.image.palette);
  EXPECT_EQ(got.info.attributes.transparentIndex, want.info.attributes.transparentIndex);
  EXPECT_EQ(got.info.attributes.delayMs, want.info.attributes.delayMs);
  EXPECT_EQ(got.info.attributes.left, want.info.attributes.left);
}

// Cuts the file at every block end and inside every block and checks what
// the reader gives against the whole file and against giflib's recovery.
// Cuts before the page `firstCutPage` (from 1) are left out, to keep long
// files cheap.
void SweepTruncations(const Bytes& file, size_t firstCutPage = 1) {
  const Reading whole = ReadBytes(file);
  ASSERT_TRUE(whole.opened) << whole.error;
  ASSERT_FALSE(whole.damage);
  const Layout layout = LayoutOf(file);
  ASSERT_EQ(layout.pageEnds.size(), whole.pages.size());
  std::vector<std::pair<size_t, bool>> cuts;  // offset, inside a block
  for (size_t at : layout.blockEnds) cuts.push_back({at, false});
  for (size_t at : layout.insideCuts) cuts.push_back({at, true});
  for (size_t at : layout.extensionEnds) cuts.push_back({at, true});
  const size_t from = firstCutPage > 1 ? layout.pageEnds[firstCutPage - 2] : 0;
  for (const std::pair<size_t, bool>& entry : cuts) {
    // Plain names rather than a structured binding: the lambdas below
    // capture the offset, which clang 14 refuses for a binding.
    const size_t cut = entry.first;
    const bool inside = entry.second;
    if (cut < from) continue;
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(file.size()));
    const Bytes bytes(file.begin(), file.begin() + long(cut));
    const Reading r = ReadBytes(bytes);
    const size_t ended = size_t(std::count_if(layout.pageEnds.begin(), layout.pageEnds.end(),
                                              [cut](size_t end) { return end <= cut; }));
    const size_t headed =
        size_t(std::count_if(layout.pageHeadEnds.begin(), layout.pageHeadEnds.end(),
                             [cut](size_t end) { return end <= cut; }));
    if (!r.opened) {
      EXPECT_EQ(headed, 0u) << "refused a file with a whole page: " << r.error;
      continue;
    }
    ASSERT_GE(r.pages.size(), ended);
    EXPECT_LE(r.pages.size(), std::max<size_t>(headed, 1));
    for (size_t i = 0; i < r.pages.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      if (i < ended) {
        ExpectSamePage(r.pages[i], whole.pages[i]);
      } else if (r.pages[i].damage) {
        EXPECT_EQ(i + 1, r.pages.size()) << "only the last page can be cut";
        ExpectRowsOf(r.pages[i], whole.pages[i]);
      }
    }
    EXPECT_EQ(bool(r.damage), inside);
    if (r.damage) {
      EXPECT_GE(size_t(r.completePages), ended);
    }
    // giflib, row by row, recovers no more whole pages than we do, nor
    // more rows of the page it stops in.
    const testgif::RefFile ref = testgif::GiflibRecover(bytes);
    EXPECT_LE(ref.pages.size(), size_t(r.completePages));
    if (ref.pages.size() < r.pages.size() && r.pages[ref.pages.size()].damage) {
      const Page& cutPage = r.pages[ref.pages.size()];
      EXPECT_GE(std::count(cutPage.rowsDecoded.begin(), cutPage.rowsDecoded.end(), uint8_t(1)),
                ref.cutPageRows);
    }
    // Strict reading refuses whatever is cut inside a block.
    if (inside) {
      EXPECT_FALSE(ReadBytes(bytes, true).error.empty());
    }
  }
}

// Four pages of different sizes, one interlaced, one with a local table,
// their data in small sub-blocks so that there are many places to cut.
Bytes SweepFixture() {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(24, 20, 3).Loop(0);
  auto pixels = [](int w, int h, int seed) {
    std::vector<uint8_t> p;
    for (int i = 0; i < w * h; ++i) p.push_back(uint8_t((i * 7 + i / w * 3 + seed) % 16));
    return p;
  };
  b.GraphicControl(0x04, 10, 0);
  b.ImageDescriptor(0, 0, 24, 20).ImageData(4, testgif::LzwEncode(pixels(24, 20, 1), 4), 16);
  b.Comment("between pages");
  b.GraphicControl(0x09, 20, 3);
  const int h2 = 13;
  b.ImageDescriptor(2, 3, 17, h2, 0x40)
      .ImageData(4, testgif::LzwEncode(testgif::ToInterlacedOrder(pixels(17, h2, 2), 17, h2), 4),
                 16);
  b.ImageDescriptor(5, 1, 9, 11, 0x81).ColorTable(testgif::TestPalette(4));
  std::vector<uint8_t> small = pixels(9, 11, 3);
  for (uint8_t& v : small) v &= 3;
  b.ImageData(2, testgif::LzwEncode(small, 2), 9);
  b.GraphicControl(0x04, 30, 0);
  b.ImageDescriptor(0, 0, 24, 20).ImageData(4, testgif::LzwEncode(pixels(24, 20, 4), 4), 16);
  b.Trailer();
  return b.bytes();
}

TEST(Truncation, EveryCutOfAGeneratedAnimationGivesTheWholePagesBeforeIt) {
  SweepTruncations(SweepFixture());
}

TEST(Truncation, EveryCutOfCorpusAnimations) {
  size_t swept = 0;
  const std::pair<const char*, size_t> files[] = {{"gdk-pixbuf/tests/test-animation.gif", 1},
                                                  {"gifsicle/logo.gif", 1},
                                                  {"gdk-pixbuf/tests/aero.gif", 54},
                                                  {"pillow/Tests/images/multiple_comments.gif", 1}};
  for (const auto& [name, firstCutPage] : files) {
    const std::string path = testgif::CorpusPath(name);
    if (path.empty()) continue;  // only in the larger collection
    const Bytes file = testgif::ReadFileBytes(path);
    SCOPED_TRACE(name);
    SweepTruncations(file, firstCutPage);
    ++swept;
  }
  EXPECT_GE(swept, 1u);
}

void ExpectOneLineFailureMentioning(const RunResult& r, const std::string& words) {
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
  EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
}

TEST(Truncation, VgifWarnsOnceAndStrictRefuses) {
  ScratchDir dir;
  const Bytes file = SweepFixture();
  const Layout layout = LayoutOf(file);
  // In the middle of page 4's data: three whole pages and rows of the fourth.
  const size_t cut = (layout.pageEnds[2] + layout.pageEnds[3]) / 2;
  const std::string path = dir / "anim.gif";
  hosttest::WriteBytes(path, std::string(file.begin(), file.begin() + long(cut)));
  const Reading r = ReadBytes(Bytes(file.begin(), file.begin() + long(cut)));
  ASSERT_TRUE(r.damage);
  ASSERT_GT(r.damage->rowsDecoded, 0);
  const std::string warning = "vgif: " + path + ": page 4 is truncated after row " +
                              std::to_string(r.damage->rowsDecoded) + "; 3 complete pages";
  for (std::vector<std::string> args : {std::vector<std::string>{"info", path},
                                        {"extract", path, "--all", "-o", dir / "frames"},
                                        {"extract", path, "--page", "4", "-o", dir / "four.png"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult ok = Vgif(dir, args);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.ErrLines(), std::vector<std::string>{warning});
    args.push_back("--strict");
    RunResult strict = Vgif(dir, args);
    EXPECT_EQ(strict.status, 1);
    ASSERT_EQ(strict.ErrLines().size(), 1u) << strict.err;
    EXPECT_NE(strict.err.find(path + ": "), std::string::npos) << strict.err;
  }
  RunResult sheet = Vgif(dir, {"sheet", path, "-o", dir / "sheet.png"});
  EXPECT_EQ(sheet.status, 0) << sheet.err;
  EXPECT_EQ(sheet.ErrLines(), std::vector<std::string>{warning});
  RunResult json = Vgif(dir, {"info", path, "--json"});
  std::optional<hosttest::Json> j = hosttest::ParseJson(json.out);
  ASSERT_TRUE(j) << json.out;
  EXPECT_EQ((*j)["page_count"].get<int64_t>(), 4);
  EXPECT_EQ((*j)["damaged"]["page"].get<int64_t>(), 4);
  EXPECT_EQ((*j)["damaged"]["rows_decoded"].get<int64_t>(), r.damage->rowsDecoded);
  EXPECT_EQ((*j)["damaged"]["complete_pages"].get<int64_t>(), 3);
  // The cut page's undecoded rows leave the screen as page 3 left it.
  Compositor screen(24, 20);
  for (size_t i = 0; i < 3; ++i) screen.Add(r.pages[i]);
  const RgbaImage before = screen.frame();
  const RgbaImage after = screen.Add(r.pages[3]);
  RgbaImage png = ReadPngRgba(dir / "frames/page-004.png");
  EXPECT_EQ(png.pixels, after.pixels);
  for (int32_t y = 0; y < 20; ++y)
    if (!r.pages[3].rowsDecoded[size_t(y)]) {
      EXPECT_TRUE(std::equal(after.At(0, y), after.At(0, y) + 4 * 24, before.At(0, y)))
          << "row " << y;
    }
}

// Files no one would call whole (the corpus's fuzz finds, cut downloads):
// giflib, reading row by row, recovers K whole pages before its first error;
// the reader gives at least K whole pages with the same indices. Strict
// reading is what the reader did before it read around damage.
// Files whose image data ends (with an end code) before the page's last
// pixel: both decoders give the page whole but fill what the data lacks in
// their own way, so only the number of pages is compared.
const std::set<std::string> kFilledDifferently = {
    "libvips/test/test-suite/images/invalid_multiframe.gif",
};

TEST(Recovery, NoCorpusFileGivesFewerWholePagesThanGiflibRecovers) {
  const std::vector<std::string> files = testgif::CorpusGifFiles();
  ASSERT_FALSE(files.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  size_t considered = 0, fewerFiles[2] = {0, 0}, fewerPages[2] = {0, 0}, recovered = 0;
  std::vector<std::string> fewer;
  for (const std::string& path : files) {
    const Bytes bytes = testgif::ReadFileBytes(path);
    if (bytes.size() > (1u << 20)) continue;
    // Pages above the host's default limit are refused before they are read.
    if (testgif::LargestImagePixels(bytes) > Limits{}.maxPixelsPerPage) continue;
    const testgif::RefFile ref = testgif::GiflibRecover(bytes);
    ++considered;
    recovered += ref.pages.size();
    bool damaged = !ref.ok;
    for (int strict = 0; strict < 2; ++strict) {
      // Strict reading differs only where there is damage.
      if (strict && !damaged) break;
      const Reading r = ReadBytes(bytes, strict == 1);
      damaged = damaged || r.damage || !r.opened;
      // giflib numbers images only; plain-text pages are left out here.
      std::vector<const Page*> images;
      for (const Page& page : r.pages)
        if (!page.info.plainText) images.push_back(&page);
      size_t same = 0;
      while (same < ref.pages.size() && same < images.size() && !images[same]->damage &&
             (images[same]->image.pixels == ref.pages[same].raster ||
              kFilledDifferently.count(path.substr(path.find("/corpus/") + 8))))
        ++same;
      if (same < ref.pages.size()) {
        ++fewerFiles[strict];
        fewerPages[strict] += ref.pages.size() - same;
        if (!strict)
          fewer.push_back(path + " (" + std::to_string(same) + " of " +
                          std::to_string(ref.pages.size()) + ")");
      }
    }
  }
  std::printf(
      "%zu corpus files, %zu pages giflib recovers; fewer whole pages than giflib: %zu files "
      "(%zu pages) reading around damage, %zu files (%zu pages) strict\n",
      considered, recovered, fewerFiles[0], fewerPages[0], fewerFiles[1], fewerPages[1]);
  for (const std::string& f : fewer) ADD_FAILURE() << f;
}

// A file of `pages` equal pages whose control blocks name `index` transparent.
Bytes TransparentFixture(int globalSizeField, int localSizeField, uint8_t index,
                         const std::vector<uint8_t>& pixels, int codeSize, int pages = 1) {
  testgif::GifBuilder b;
  if (globalSizeField >= 0)
    b.HeaderWithGlobalTable(uint16_t(pixels.size()), 1, globalSizeField);
  else
    b.Header(uint16_t(pixels.size()), 1);
  for (int n = 0; n < pages; ++n) {
    b.GraphicControl(0x01, 0, index);
    if (localSizeField >= 0)
      b.Image(0, 0, uint16_t(pixels.size()), 1, pixels, codeSize, uint8_t(0x80 | localSizeField),
              testgif::TestPalette(2 << localSizeField));
    else
      b.Image(0, 0, uint16_t(pixels.size()), 1, pixels, codeSize);
  }
  b.Trailer();
  return b.bytes();
}

TEST(Transparency, AnIndexBeyondTheTableMakesOnlyItsOwnPixelsTransparent) {
  struct Case {
    const char* what;
    int globalSizeField, localSizeField;
    uint8_t index;
    std::vector<uint8_t> pixels;
    int codeSize;
  } cases[] = {
      {"index 128 of a 128-entry table", 6, -1, 128, {0, 128, 5, 127, 128, 0}, 8},
      {"index 4 of a 4-colour page", 1, -1, 4, {0, 1, 4, 3, 2, 4}, 3},
      {"index 255 of a 2-entry table", 0, -1, 255, {0, 1, 255, 0}, 8},
      {"index 4 of a local 4-entry table", -1, 1, 4, {4, 0, 3, 4}, 3},
      {"index 1 inside the table", 1, -1, 1, {0, 1, 2, 1}, 2},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes bytes =
        TransparentFixture(c.globalSizeField, c.localSizeField, c.index, c.pixels, c.codeSize);
    // A strict reading (what edits and rewrites read their source with)
    // must see the same transparency as a tolerant one.
    const Reading strict = ReadBytes(bytes, true);
    ASSERT_EQ(strict.pages.size(), 1u) << strict.error;
    EXPECT_EQ(strict.pages[0].info.attributes.transparentIndex, std::optional<uint8_t>(c.index));
    const Reading r = ReadBytes(bytes);
    ASSERT_EQ(r.pages.size(), 1u) << r.error;
    const Page& page = r.pages[0];
    EXPECT_EQ(page.info.attributes.transparentIndex, std::optional<uint8_t>(c.index));
    EXPECT_EQ(page.image.pixels, c.pixels);
    EXPECT_EQ(strict.pages[0].image.pixels, page.image.pixels);
    Compositor screen(uint32_t(c.pixels.size()), 1);
    const RgbaImage& frame = screen.Add(page);
    const int entries = 2 << (c.localSizeField >= 0 ? c.localSizeField : c.globalSizeField);
    const std::vector<testgif::Rgb> table = testgif::TestPalette(entries);
    for (size_t x = 0; x < c.pixels.size(); ++x) {
      const uint8_t* p = frame.At(int32_t(x), 0);
      if (c.pixels[x] == c.index) {
        EXPECT_EQ(p[3], 0) << "pixel " << x << " should be transparent";
      } else {
        ASSERT_LT(c.pixels[x], entries);
        const testgif::Rgb want = table[c.pixels[x]];
        EXPECT_EQ(std::vector<int>({p[0], p[1], p[2], p[3]}),
                  std::vector<int>({want.r, want.g, want.b, 255}))
            << "pixel " << x;
      }
    }
    // info reports the file's index and says when it lies outside the table.
    const std::string path = dir / "t.gif";
    hosttest::WriteBytes(path, std::string(bytes.begin(), bytes.end()));
    RunResult text = Vgif(dir, {"info", path});
    EXPECT_NE(text.out.find("transparent index " + std::to_string(c.index)), std::string::npos)
        << text.out;
    const bool outside = c.index >= entries;
    EXPECT_EQ(text.out.find("outside the " + std::to_string(entries) + "-colour table") !=
                  std::string::npos,
              outside)
        << text.out;
    std::optional<hosttest::Json> j = hosttest::ParseJson(Vgif(dir, {"info", path, "--json"}).out);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["pages"][0]["transparent_index"].get<int64_t>(), c.index);
    EXPECT_EQ((*j)["pages"][0]["transparent_outside_table"].get<bool>(), outside);
    // Commands that write the file anew show the same frame afterwards.
    const std::string source = dir / "s.gif", out = dir / "o.gif";
    const std::vector<std::string> edits[] = {{"optimize", source, "-o", out},
                                              {"coalesce", source, "-o", out},
                                              {"comment", source, "--set", "a note"}};
    for (const std::vector<std::string>& edit : edits) {
      SCOPED_TRACE(edit[0]);
      hosttest::WriteBytes(source, std::string(bytes.begin(), bytes.end()));
      ASSERT_EQ(Vgif(dir, edit).status, 0);
      RunResult same = Vgif(dir, {"diff", path, edit[0] == "comment" ? source : out});
      EXPECT_EQ(same.status, 0) << same.out << same.err;
    }
    // An attribute edit of one page of several re-saves it with its own
    // index transparent, also when none of its pixels has that index and
    // the page fits its depth as it is.
    std::vector<uint8_t> inTable;
    for (uint8_t v : c.pixels)
      if (v < entries) inTable.push_back(v);
    const Bytes two =
        TransparentFixture(c.globalSizeField, c.localSizeField, c.index, inTable, c.codeSize, 2);
    hosttest::WriteBytes(path, std::string(two.begin(), two.end()));
    hosttest::WriteBytes(source, std::string(two.begin(), two.end()));
    ASSERT_EQ(Vgif(dir, {"set", source, "--page", "1", "--delay", "500"}).status, 0);
    RunResult edited = Vgif(dir, {"diff", path, source});
    EXPECT_EQ(edited.out, "page 1: delay 0 ms vs 500 ms\n") << edited.err;
  }
}

using testgif::kAllRules;
using testgif::kClear;
using testgif::kRestore;
using testgif::kSeeThrough;
using testgif::kSeeThroughPastTable;
using testgif::ReferenceFrames;

// Screen-sized frames of RGBA values written 0xRRGGBBAA, for frames worked
// out by hand.
std::vector<Bytes> HandFrames(std::initializer_list<std::vector<uint32_t>> frames) {
  std::vector<Bytes> out;
  for (const std::vector<uint32_t>& frame : frames) {
    Bytes bytes;
    for (uint32_t v : frame)
      for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(v >> shift));
    out.push_back(bytes);
  }
  return out;
}

// An index past a 4-entry table drawn see-through by two pages, with a
// cleared page between them: where the last page's index 4 lies over the
// cleared rectangle the screen is transparent, elsewhere it shows the first
// page. Entries of the table are (3i, 5i, 7i).
Bytes PastTableOverAClearedPage() {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(4, 2, 1);
  b.GraphicControl(0x05, 10, 4).Image(0, 0, 4, 2, {1, 4, 2, 4, 3, 3, 4, 1}, 3);
  b.GraphicControl(0x09, 10, 0).Image(1, 0, 2, 2, {2, 0, 0, 1}, 2);
  b.GraphicControl(0x05, 10, 4).Image(0, 1, 4, 1, {4, 2, 4, 4}, 3);
  return b.Trailer().bytes();
}

// A page of disposal 3 whose see-through index lies past the table, then a
// page see-through in the middle: the middle shows the first page again,
// not the page that was put back.
Bytes RestoredUnderASeeThroughPage() {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(3, 1, 1);
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 3, 1, {1, 2, 3}, 2);
  b.GraphicControl(0x0D, 10, 5).Image(0, 0, 3, 1, {5, 0, 5}, 3);
  b.GraphicControl(0x05, 10, 2).Image(0, 0, 3, 1, {2, 2, 1}, 2);
  return b.Trailer().bytes();
}

// Files whose frames depend on transparency: what the Compositor makes of
// our pages equals what giflib's pages make by the rules above, every rule a
// file claims changes its frames when left out, and frames worked out by hand
// agree with both. The repository's own files and fixtures always run; the
// larger collection adds its files when present.
TEST(Transparency, CorpusFilesShowAsTheirReferencesDo) {
  constexpr uint32_t kClearPixel = 0;
  const uint32_t c1 = 0x030507ff, c2 = 0x060a0eff, c3 = 0x090f15ff, c0 = 0x000000ff;
  struct Case {
    const char* what;
    const char* file = nullptr;  // relative to the corpus sets, or
    Bytes fixture = {};          // ... the bytes themselves
    unsigned shows = 0;          // the rules its frames depend on
    std::vector<Bytes> byHand = {};
    bool extra = false;  // only in the larger collection
  };
  const std::vector<Case> cases = {
      // Entries green, blue, black, black; the first page's index 2 is
      // see-through, the second's disposal 2 clears the screen before the third.
      {.what = "3x1, disposal 2 between see-through pages",
       .file = "pillow/Tests/images/transparent_dispose.gif",
       .shows = kSeeThrough | kClear,
       .byHand = HandFrames({{kClearPixel, 0x0000ffff, kClearPixel},
                             {0x00ff18ff, 0x0000ffff, 0x00ff18ff},
                             {kClearPixel, 0x0000ffff, kClearPixel}})},
      // No colour table at all; the one pixel holds the transparent index 1.
      {.what = "no colour table, index 1 transparent",
       .file = "libgd/tests/gif/gif_nocolormaps.gif",
       .shows = kSeeThrough | kSeeThroughPastTable,
       .byHand = HandFrames({{kClearPixel}})},
      {.what = "index 255 of an 8-entry table, no pixel holds it",
       .file = "gif-test-suite-ancell/test-suite/invalid-transparent.gif"},
      {.what = "sprites of disposal 2",
       .file = "pillow/Tests/images/dispose_bgnd_transparency.gif",
       .shows = kSeeThrough | kClear},
      {.what = "local tables only, disposal 2",
       .file = "pillow/Tests/images/missing_background.gif",
       .shows = kSeeThrough | kClear},
      {.what = "disposal 3 on the first page puts back the empty screen",
       .file = "pillow/Tests/images/dispose_prev_first_frame.gif",
       .shows = kSeeThrough | kRestore},
      {.what = "whole-screen pages of disposal 2",
       .file = "giflib/original/pic/welcome2.gif",
       .shows = kSeeThrough | kClear},
      {.what = "interlaced, see-through",
       .file = "giflib/original/pic/x-trans.gif",
       .shows = kSeeThrough},
      {.what = "index 4 past the table, a cleared page between",
       .fixture = PastTableOverAClearedPage(),
       .shows = kSeeThrough | kSeeThroughPastTable | kClear,
       .byHand =
           HandFrames({{c1, kClearPixel, c2, kClearPixel, c3, c3, kClearPixel, c1},
                       {c1, c2, c2, kClearPixel, c3, c3, c1, c1},
                       {c1, kClearPixel, kClearPixel, kClearPixel, c3, c2, kClearPixel, c1}})},
      {.what = "disposal 3 with index 5 past the table",
       .fixture = RestoredUnderASeeThroughPage(),
       .shows = kSeeThrough | kSeeThroughPastTable | kRestore,
       .byHand = HandFrames({{c1, c2, c3}, {c1, c0, c3}, {c1, c2, c1}})},
      {.what = "index 4 past the table",
       .file = "gifsicle/test/001-transexpand__x.gif",
       .shows = kSeeThrough | kSeeThroughPastTable | kClear,
       .extra = true},
      {.what = "disposal 3",
       .file = "libvips/test/test-suite/images/dispose-previous.gif",
       .shows = kSeeThrough | kRestore,
       .extra = true},
      {.what = "disposal 2",
       .file = "libvips/test/test-suite/images/dispose-background.gif",
       .shows = kSeeThrough | kClear,
       .extra = true},
      {.what = "an animation of disposal 2",
       .file = "libvips/test/test-suite/images/cogs.gif",
       .shows = kSeeThrough | kClear,
       .extra = true},
  };
  size_t compared = 0, extras = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.file ? std::string(" (") + c.file + ")" : ""));
    const std::string path = c.file ? testgif::CorpusPath(c.file) : "";
    if (c.file && path.empty()) {
      ASSERT_TRUE(c.extra) << "the repository's test files lack " << c.file;
      continue;
    }
    const Bytes bytes = c.file ? testgif::ReadFileBytes(path) : c.fixture;
    const testgif::RefFile ref = testgif::GiflibDecode(bytes);
    ASSERT_TRUE(ref.ok) << "giflib error " << ref.error;
    const std::vector<Bytes> want = ReferenceFrames(ref, kAllRules);
    for (unsigned rule : {kSeeThrough, kSeeThroughPastTable, kClear, kRestore})
      EXPECT_EQ(ReferenceFrames(ref, kAllRules & ~rule) != want, (c.shows & rule) != 0)
          << "rule " << rule;
    if (!c.byHand.empty()) {
      EXPECT_EQ(want, c.byHand);
    }
    const Reading r = ReadBytes(bytes);
    ASSERT_EQ(r.pages.size(), ref.pages.size()) << r.error;
    Compositor screen(uint32_t(ref.screenWidth), uint32_t(ref.screenHeight));
    for (size_t n = 0; n < r.pages.size(); ++n) {
      const std::optional<uint8_t> index = r.pages[n].info.attributes.transparentIndex;
      EXPECT_EQ(index ? int(*index) : -1, ref.pages[n].transparent) << "page " << n + 1;
      const Bytes& got = screen.Add(r.pages[n]).pixels;
      ASSERT_EQ(got.size(), want[n].size());
      size_t differing = 0;
      for (size_t i = 0; i < got.size(); i += 4)
        differing += !std::equal(&got[i], &got[i] + 4, &want[n][i]);
      EXPECT_EQ(differing, 0u) << "pixels differing in frame " << n + 1;
    }
    ++compared;
    extras += c.extra;
  }
  std::printf("%zu files compared, %zu of them from the larger collection\n", compared, extras);

  // The larger collection's frames of another project's tests (all frames
  // stacked in one PNG) agree as well.
  const std::string vips = testgif::CorpusPath("libvips/test/test-suite/images");
  if (vips.empty()) return;
  for (const char* name : {"dispose-previous", "dispose-background", "trans-x", "cogs"}) {
    SCOPED_TRACE(name);
    const Reading r = ReadBytes(testgif::ReadFileBytes(vips + "/" + name + ".gif"));
    ASSERT_FALSE(r.pages.empty()) << r.error;
    const RgbaImage want = ReadPngRgba(vips + "/" + name + ".png");
    const testgif::RefFile ref =
        testgif::GiflibDecode(testgif::ReadFileBytes(vips + "/" + name + ".gif"));
    Compositor screen(uint32_t(ref.screenWidth), uint32_t(ref.screenHeight));
    ASSERT_EQ(want.width, ref.screenWidth);
    ASSERT_EQ(size_t(want.height), size_t(ref.screenHeight) * r.pages.size());
    size_t differing = 0;
    for (size_t n = 0; n < r.pages.size(); ++n) {
      const RgbaImage& frame = screen.Add(r.pages[n]);
      for (int32_t y = 0; y < frame.height; ++y)
        for (int32_t x = 0; x < frame.width; ++x) {
          const uint8_t* a = frame.At(x, y);
          const uint8_t* b = want.At(x, y + int32_t(n) * frame.height);
          if (a[3] != b[3] || (a[3] != 0 && !std::equal(a, a + 3, b))) ++differing;
        }
    }
    EXPECT_EQ(differing, 0u);
  }
}

TEST(OddFiles, PagesOfNoPixelsAndPlainTextPages) {
  ScratchDir dir;
  // A page 0 pixels wide between two ordinary ones: read, drawn as nothing.
  testgif::GifBuilder zero;
  zero.HeaderWithGlobalTable(4, 2, 1);
  zero.Image(0, 0, 4, 2, {0, 1, 2, 3, 3, 2, 1, 0}, 2);
  zero.Image(0, 0, 0, 2, {}, 2);
  zero.Image(1, 0, 2, 1, {1, 1}, 2).Trailer();
  const std::string zeroPath = dir / "zero-width.gif";
  hosttest::WriteBytes(zeroPath, std::string(zero.bytes().begin(), zero.bytes().end()));
  RunResult x = Vgif(dir, {"extract", zeroPath, "--all", "-o", dir / "zero"});
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_TRUE(x.err.empty()) << x.err;
  EXPECT_EQ(ReadPngRgba(dir / "zero/page-002.png").pixels,
            ReadPngRgba(dir / "zero/page-001.png").pixels);

  // Image, plain text, image: info names the kinds; --images-only numbers
  // the images alone and leaves the text undrawn.
  testgif::GifBuilder text;
  text.HeaderWithGlobalTable(16, 8, 1);
  text.Image(0, 0, 16, 8, std::vector<uint8_t>(128, 1), 2);
  text.PlainText(0, 0, 16, 8, 8, 8, 2, 3, "Hi");
  text.Image(4, 2, 2, 2, {0, 2, 2, 0}, 2).Trailer();
  const std::string textPath = dir / "text.gif";
  hosttest::WriteBytes(textPath, std::string(text.bytes().begin(), text.bytes().end()));
  std::optional<hosttest::Json> j =
      hosttest::ParseJson(Vgif(dir, {"info", textPath, "--json"}).out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["pages"][0]["kind"].get<std::string>(), "image");
  EXPECT_EQ((*j)["pages"][1]["kind"].get<std::string>(), "plain-text");
  EXPECT_EQ((*j)["pages"][2]["kind"].get<std::string>(), "image");
  EXPECT_NE(Vgif(dir, {"info", textPath}).out.find("page 2: plain text 16x8"), std::string::npos);
  RunResult images = Vgif(dir, {"extract", textPath, "--all", "--images-only", "-o", dir / "img"});
  ASSERT_EQ(images.status, 0) << images.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "img/page-003.png"));
  RunResult raw = Vgif(dir, {"extract", textPath, "--page", "2", "--images-only", "--raw", "-o",
                             dir / "second-image.png"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  PngImage second = ReadPng(dir / "second-image.png");
  ASSERT_TRUE(std::holds_alternative<IndexedImage>(second.image));
  EXPECT_EQ(std::get<IndexedImage>(second.image).pixels, (std::vector<uint8_t>{0, 2, 2, 0}));
  // Composited without the text: page 1 with the small image over it.
  const Reading all = ReadBytes(text.bytes());
  ASSERT_EQ(all.pages.size(), 3u);
  Compositor screen(16, 8);
  screen.Add(all.pages[0]);
  EXPECT_EQ(ReadPngRgba(dir / "img/page-002.png").pixels, screen.Add(all.pages[2]).pixels);
  ExpectOneLineFailureMentioning(
      Vgif(dir, {"extract", textPath, "--page", "3", "--images-only", "-o", dir / "x.png"}),
      "no image 3");

  // A screen beyond the pixel limit: refused by the commands that composite,
  // in a line that names the file.
  testgif::GifBuilder huge;
  huge.HeaderWithGlobalTable(49173, 49429, 0).Image(0, 0, 1, 1, {1}, 2).Trailer();
  const std::string hugePath = dir / "huge-screen.gif";
  hosttest::WriteBytes(hugePath, std::string(huge.bytes().begin(), huge.bytes().end()));
  for (const char* command : {"extract", "sheet"})
    ExpectOneLineFailureMentioning(Vgif(dir, {command, hugePath, "-o", dir / "huge.png"}),
                                   "vgif: " + hugePath + ": ");
}

}  // namespace

namespace {

// The rows a cut page's bytes complete, by the tests' own decoder: the data
// sub-blocks before the cut, a cut sub-block's bytes among them, decoded
// code by whole code; rows count in the order the data holds them.
int32_t RowsTheBytesComplete(const Bytes& cut, size_t dataStart, int width, int height) {
  if (dataStart >= cut.size()) return 0;
  const int minCodeSize = cut[dataStart];
  Bytes data;
  for (size_t at = dataStart + 1; at < cut.size() && cut[at] != 0; at += 1 + size_t(cut[at])) {
    const size_t held = std::min(size_t(cut[at]), cut.size() - at - 1);
    data.insert(data.end(), cut.begin() + long(at) + 1, cut.begin() + long(at + 1 + held));
  }
  const testgif::CodeTrace trace = testgif::TraceCodeStream(data, minCodeSize);
  return int32_t(std::min<size_t>(trace.pixels.size() / size_t(width), size_t(height)));
}

struct RowSweepCase {
  const char* name;
  int width, height, depth;
  bool interlaced;
  int subBlock;
};

}  // namespace

// A page cut at every byte of its data: the rows shown are every row the
// bytes complete (also through a cut sub-block, and a row whose last code
// ends where a sub-block ends), never fewer than giflib gives row by row,
// they hold the whole page's pixels, the warning counts them, and the rows
// the data does not reach show nothing of the page.
TEST(Truncation, EveryByteOfAPageShowsTheRowsItCompletes) {
  const RowSweepCase cases[] = {
      {"depth 1, sub-blocks of 1", 9, 7, 1, false, 1},
      {"depth 2, interlaced, sub-blocks of 1", 5, 12, 2, true, 1},
      {"depth 3, sub-blocks of 7", 11, 9, 3, false, 7},
      {"depth 4, interlaced, sub-blocks of 7", 13, 36, 4, true, 7},
      {"depth 5, sub-blocks of 255", 17, 10, 5, false, 255},
      {"depth 6, interlaced, sub-blocks of 255", 8, 36, 6, true, 255},
      {"depth 7, sub-blocks of 7", 6, 8, 7, false, 7},
      {"depth 8, sub-blocks of 1", 8, 6, 8, false, 1},
      {"depth 8, interlaced, sub-blocks of 255", 24, 20, 8, true, 255},
  };
  int cutsInsideSubBlocks = 0, rowsAboveGiflib = 0;
  for (const RowSweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> raster;
    const int colors = 1 << c.depth;
    for (int i = 0; i < c.width * c.height; ++i)
      raster.push_back(uint8_t((i * 5 + i / c.width * 3 + (i * i) % 7) % colors));
    const int minCodeSize = std::max(c.depth, 2);
    testgif::GifBuilder b;
    b.HeaderWithGlobalTable(uint16_t(c.width), uint16_t(c.height), c.depth - 1);
    b.ImageDescriptor(0, 0, uint16_t(c.width), uint16_t(c.height), c.interlaced ? 0x40 : 0);
    const size_t dataStart = b.Offset();
    const std::vector<uint8_t> stream =
        c.interlaced ? testgif::ToInterlacedOrder(raster, c.width, c.height) : raster;
    b.ImageData(minCodeSize, testgif::LzwEncode(stream, minCodeSize), c.subBlock).Trailer();
    const Bytes file = b.bytes();
    const Reading whole = ReadBytes(file);
    ASSERT_EQ(whole.pages.size(), 1u) << whole.error;
    ASSERT_EQ(whole.pages[0].image.pixels, raster);
    const std::vector<int> order =
        c.interlaced ? testgif::InterlacedRowOrder(c.height) : std::vector<int>{};
    // Every cut from the code size byte to the terminator.
    for (size_t cut = dataStart + 1; cut + 2 < file.size(); ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const Bytes bytes(file.begin(), file.begin() + long(cut));
      const int32_t held = RowsTheBytesComplete(bytes, dataStart, c.width, c.height);
      const testgif::RefFile ref = testgif::GiflibRecover(bytes);
      const Reading r = ReadBytes(bytes);
      ASSERT_TRUE(r.opened) << r.error;
      ASSERT_EQ(r.pages.size(), 1u);
      const Page& page = r.pages[0];
      if (held == c.height) {
        // Only the end code or the terminator is missing: the page is whole.
        EXPECT_FALSE(page.damage);
        EXPECT_EQ(page.image.pixels, raster);
        EXPECT_TRUE(r.damage);
        continue;
      }
      ASSERT_TRUE(page.damage);
      ASSERT_EQ(page.rowsDecoded.size(), size_t(c.height));
      const int32_t shown =
          int32_t(std::count(page.rowsDecoded.begin(), page.rowsDecoded.end(), uint8_t(1)));
      EXPECT_EQ(shown, held);
      EXPECT_GE(shown, ref.cutPageRows);
      EXPECT_EQ(page.damage->rowsDecoded, shown);
      ExpectRowsOf(page, whole.pages[0]);
      // The rows shown are the first the data holds, in its order.
      for (int32_t i = 0; i < c.height; ++i) {
        const int32_t y = c.interlaced ? order[size_t(i)] : i;
        EXPECT_EQ(page.rowsDecoded[size_t(y)], i < held ? 1 : 0) << "row " << y;
      }
      cutsInsideSubBlocks += (cut - dataStart - 1) % size_t(c.subBlock + 1) != 0;
      rowsAboveGiflib += shown > ref.cutPageRows;
    }
  }
  // The sweep reaches what it is for: cuts inside sub-blocks, and rows
  // that giflib, which drops a cut sub-block, does not give.
  EXPECT_GT(cutsInsideSubBlocks, 100);
  EXPECT_GT(rowsAboveGiflib, 10);
}

// Pages whose data ends before their last pixel without a cut (an early end
// code, no pixel data at all) and a file that ends right after a control
// block: one warning that names the page and the rows decoded, the rows the
// data does not reach show the page under them, and --strict refuses.
TEST(Truncation, EarlyEndCodesAndAnExtensionAtTheEndAreDamage) {
  ScratchDir dir;
  constexpr int kWidth = 8, kHeight = 6;
  // Page 1 all index 1, page 2 over it all index 2 for as many pixels as its
  // data holds.
  auto file = [&](size_t secondPixels, bool secondPage) {
    testgif::GifBuilder b;
    b.HeaderWithGlobalTable(kWidth, kHeight, 1);
    b.Image(0, 0, kWidth, kHeight, std::vector<uint8_t>(kWidth * kHeight, 1), 2);
    b.GraphicControl(0x05, 10, 3);  // index 3 transparent, which no pixel uses
    if (!secondPage) return b.bytes();
    b.ImageDescriptor(0, 0, kWidth, kHeight)
        .ImageData(2, testgif::LzwEncode(std::vector<uint8_t>(secondPixels, 2), 2));
    b.Trailer();
    return b.bytes();
  };
  const struct Case {
    const char* name;
    Bytes bytes;
    std::string says;  // after "vgif: PATH: "
    int32_t rowsShown;
  } cases[] = {
      {"13 pixels short", file(kWidth * kHeight - 13, true),
       "page 2 is truncated after row 4; 1 complete page", 4},
      {"1 pixel short", file(kWidth * kHeight - 1, true),
       "page 2 is truncated after row 5; 1 complete page", 5},
      {"no pixel data", file(0, true), "page 2 is truncated before its first row; 1 complete page",
       0},
      {"a control block and no page after it", file(0, false),
       "the file is truncated after page 1; 1 complete page", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "damaged.gif";
    hosttest::WriteBytes(path, std::string(c.bytes.begin(), c.bytes.end()));
    const std::string warning = "vgif: " + path + ": " + c.says;
    std::vector<std::vector<std::string>> commands = {
        {"extract", path, "--all", "-o", dir / "frames"}};
    // info reads no pixel data: it sees the damage of the blocks alone.
    if (c.rowsShown < 0) commands.push_back({"info", path});
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(testing::PrintToString(args));
      std::filesystem::remove_all(dir / "frames");
      const RunResult ok = Vgif(dir, args);
      EXPECT_EQ(ok.status, 0) << ok.err;
      EXPECT_EQ(ok.ErrLines(), std::vector<std::string>{warning});
      args.push_back("--strict");
      const RunResult strict = Vgif(dir, args);
      EXPECT_EQ(strict.status, 1);
      EXPECT_EQ(strict.ErrLines().size(), 1u) << strict.err;
    }
    if (c.rowsShown < 0) {
      std::optional<hosttest::Json> j =
          hosttest::ParseJson(Vgif(dir, {"info", path, "--json"}).out);
      ASSERT_TRUE(j);
      EXPECT_EQ((*j)["page_count"].get<int64_t>(), 1);
      EXPECT_TRUE((*j)["damaged"]["page"].is_null());
      EXPECT_EQ((*j)["damaged"]["after_page"].get<int64_t>(), 1);
      EXPECT_TRUE((*j)["damaged"]["truncated"].get<bool>());
      continue;
    }
    Vgif(dir, {"extract", path, "--all", "-o", dir / "frames"});
    const RgbaImage under = ReadPngRgba(dir / "frames/page-001.png");
    const RgbaImage frame = ReadPngRgba(dir / "frames/page-002.png");
    for (int32_t y = 0; y < kHeight; ++y) {
      const bool same = std::equal(frame.At(0, y), frame.At(0, y) + 4 * kWidth, under.At(0, y));
      EXPECT_EQ(same, y >= c.rowsShown) << "row " << y;
    }
    // The page's own pixels: the rows not reached are its transparent index.
    const RunResult raw =
        Vgif(dir, {"extract", path, "--page", "2", "--raw", "-o", dir / "raw.png"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    const PngImage png = ReadPng(dir / "raw.png");
    ASSERT_TRUE(std::holds_alternative<IndexedImage>(png.image));
    const std::vector<uint8_t>& indices = std::get<IndexedImage>(png.image).pixels;
    ASSERT_EQ(indices.size(), size_t(kWidth * kHeight));
    for (int32_t y = 0; y < kHeight; ++y)
      EXPECT_EQ(indices[size_t(y * kWidth)], y < c.rowsShown ? 2 : 3) << "row " << y;
  }
}

// Pages of zero width or height are pages: info lists them, extract --all
// --raw notes them in pages.json (no PNG can be empty) and goes on, and
// create --manifest writes them back. A GIF with no image is a GIF: info
// lists it with no pages; extract says it has no image. info --json always
// answers in JSON, also for a file it cannot read.
TEST(OddFiles, ZeroSizePagesImagelessFilesAndUnreadableFilesInJson) {
  ScratchDir dir;
  testgif::GifBuilder zero;
  zero.HeaderWithGlobalTable(4, 2, 1);
  zero.Image(0, 0, 4, 2, {0, 1, 2, 3, 3, 2, 1, 0}, 2);
  zero.Image(1, 0, 0, 2, {}, 2);
  zero.Image(0, 1, 3, 0, {}, 2, 0x80, testgif::TestPalette(2));
  zero.Image(1, 0, 2, 1, {1, 1}, 2).Trailer();
  const std::string zeroPath = dir / "zero-size.gif";
  hosttest::WriteBytes(zeroPath, std::string(zero.bytes().begin(), zero.bytes().end()));

  const RunResult info = Vgif(dir, {"info", zeroPath});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(info.err.empty()) << info.err;
  EXPECT_NE(info.out.find("4 pages"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("page 2: 0x2 at 1,0"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("page 3: 3x0 at 0,1"), std::string::npos) << info.out;

  const RunResult raw = Vgif(dir, {"extract", zeroPath, "--all", "--raw", "-o", dir / "raw"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_TRUE(raw.err.empty()) << raw.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "raw/page-001.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "raw/page-002.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "raw/page-003.png"));
  EXPECT_TRUE(std::filesystem::exists(dir / "raw/page-004.png"));
  const Bytes manifestBytes = testgif::ReadFileBytes(dir / "raw/pages.json");
  std::optional<hosttest::Json> manifest =
      hosttest::ParseJson(std::string(manifestBytes.begin(), manifestBytes.end()));
  ASSERT_TRUE(manifest);
  const hosttest::Json& pages = (*manifest)["pages"];
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_TRUE(pages[1]["file"].is_null());
  EXPECT_EQ(pages[1]["width"].get<int64_t>(), 0);
  EXPECT_EQ(pages[1]["height"].get<int64_t>(), 2);
  EXPECT_TRUE(pages[2]["file"].is_null());
  EXPECT_EQ(pages[2]["width"].get<int64_t>(), 3);
  EXPECT_EQ(pages[2]["height"].get<int64_t>(), 0);

  const std::string rebuilt = dir / "rebuilt.gif";
  const RunResult create = Vgif(dir, {"create", rebuilt, "--manifest", dir / "raw/pages.json"});
  ASSERT_EQ(create.status, 0) << create.err;
  const Reading before = ReadBytes(zero.bytes());
  const Reading after = ReadBytes(testgif::ReadFileBytes(rebuilt));
  ASSERT_EQ(after.pages.size(), 4u) << after.error;
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(after.pages[i].info.width, before.pages[i].info.width);
    EXPECT_EQ(after.pages[i].info.height, before.pages[i].info.height);
    EXPECT_EQ(after.pages[i].info.attributes.left, before.pages[i].info.attributes.left);
    EXPECT_EQ(after.pages[i].info.attributes.top, before.pages[i].info.attributes.top);
    EXPECT_EQ(after.pages[i].image.pixels, before.pages[i].image.pixels);
    EXPECT_EQ(after.pages[i].image.palette, before.pages[i].image.palette);
  }
  const RunResult frames = Vgif(dir, {"extract", zeroPath, "--all", "-o", dir / "frames"});
  EXPECT_EQ(frames.status, 0) << frames.err;

  // A page of no pixels whose data the loader refuses (a code size above
  // 12) is damaged, but the file is a GIF, and the warning says so.
  testgif::GifBuilder badData;
  badData.HeaderWithGlobalTable(4, 2, 1).Image(0, 0, 2, 1, {1, 1}, 2);
  badData.ImageDescriptor(0, 0, 0, 5).Byte(13).Byte(0);
  badData.Image(0, 0, 2, 1, {1, 0}, 2).Trailer();
  const std::string badPath = dir / "zero-size-bad-data.gif";
  hosttest::WriteBytes(badPath, std::string(badData.bytes().begin(), badData.bytes().end()));
  const RunResult bad = Vgif(dir, {"extract", badPath, "--all", "--raw", "-o", dir / "bad"});
  EXPECT_EQ(bad.status, 0) << bad.err;
  ASSERT_EQ(bad.ErrLines().size(), 1u) << bad.err;
  EXPECT_NE(bad.err.find("page 2 is damaged"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find("not a GIF"), std::string::npos) << bad.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "bad/pages.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "bad/page-003.png"));

  // No image at all, between the head and the trailer only a comment.
  testgif::GifBuilder none;
  none.HeaderWithGlobalTable(5, 3, 1).Comment("nothing here").Trailer();
  const std::string nonePath = dir / "no-image.gif";
  hosttest::WriteBytes(nonePath, std::string(none.bytes().begin(), none.bytes().end()));
  const RunResult listed = Vgif(dir, {"info", nonePath});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("screen 5x3"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("0 pages"), std::string::npos) << listed.out;
  std::optional<hosttest::Json> noneJson =
      hosttest::ParseJson(Vgif(dir, {"info", nonePath, "--json"}).out);
  ASSERT_TRUE(noneJson);
  EXPECT_EQ((*noneJson)["page_count"].get<int64_t>(), 0);
  EXPECT_TRUE((*noneJson)["pages"].empty());
  EXPECT_TRUE((*noneJson)["damaged"].is_null());
  ExpectOneLineFailureMentioning(Vgif(dir, {"extract", nonePath, "-o", dir / "none.png"}),
                                 "has no image");

  // A file info cannot read: an object that says why, alone or in the array.
  const std::string notGif = dir / "not-a.gif";
  hosttest::WriteBytes(notGif, "plain text, not a GIF\n");
  const RunResult alone = Vgif(dir, {"info", notGif, "--json"});
  EXPECT_EQ(alone.status, 1);
  EXPECT_EQ(alone.ErrLines().size(), 1u) << alone.err;
  std::optional<hosttest::Json> one = hosttest::ParseJson(alone.out);
  ASSERT_TRUE(one) << alone.out;
  EXPECT_EQ((*one)["file"].get<std::string>(), notGif);
  EXPECT_NE((*one)["error"].get<std::string>().find("not a GIF"), std::string::npos);
  const RunResult several = Vgif(dir, {"info", nonePath, notGif, zeroPath, "--json"});
  EXPECT_EQ(several.status, 1);
  std::optional<hosttest::Json> all = hosttest::ParseJson(several.out);
  ASSERT_TRUE(all) << several.out;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0]["page_count"].get<int64_t>(), 0);
  EXPECT_FALSE((*all)[0].contains("error"));
  EXPECT_EQ((*all)[1]["file"].get<std::string>(), notGif);
  EXPECT_TRUE((*all)[1].contains("error"));
  EXPECT_EQ((*all)[2]["page_count"].get<int64_t>(), 4);
}
