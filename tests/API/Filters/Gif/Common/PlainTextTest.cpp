// RenderPlainText: the text grid drawn with the kernel's drawing layer and
// delivered row by row in the page's colour indices; and plain-text pages
// loaded through fltLoad.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FilterDriver.h"
#include "Gif.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"

namespace {

using testgif::Bytes;

// The plain-text extension of one fixture.
struct TextPage {
  // The defaults give a grid of 24 x 16 pixels with cells of 8 x 16, which is 3 columns and 1 row.
  // Width and height are unsigned here although the renderer reads them as signed, so a test can
  // store 0x8000 and have it arrive as a negative size.
  uint16_t width = 24, height = 16;
  uint8_t cellWidth = 8, cellHeight = 16;
  uint8_t foreground = 1, background = 0;
  Bytes text;
  int maxBlock = 255;     // sub-block size the text is cut into
  bool trailer = true;    // a trailer follows the extension
  bool truncate = false;  // the file ends inside the text's first sub-block
};

Bytes TextOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A file: header, the plain-text extension, optionally the trailer. *textAt
// receives the offset of the text's first sub-block, *textEnd the offset
// behind its terminator.
Bytes BuildFile(const TextPage& page, size_t* textAt, size_t* textEnd) {
  testgif::GifBuilder gif;
  gif.HeaderWithGlobalTable(page.width, page.height, 1);
  // The block size 12 counts the bytes that follow it: four zeros for the grid's left and top, the
  // width and height with their low byte first, two cell sizes and two colour indices. A width of
  // 0x8000 is written as 00 80. Changing the list means changing the 12 as well.
  gif.Raw({0x21, 0x01, 12, uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(0),
           uint8_t(page.width & 0xFF), uint8_t(page.width >> 8), uint8_t(page.height & 0xFF),
           uint8_t(page.height >> 8), page.cellWidth, page.cellHeight, page.foreground,
           page.background});
  *textAt = gif.Offset();
  // The two offsets must be taken directly before and after this call. Render seeks to the first
  // one, and the tests compare the second with the position the renderer leaves behind.
  gif.SubBlocks(page.text, page.maxBlock);
  *textEnd = gif.Offset();
  if (page.trailer) gif.Trailer();
  Bytes bytes = gif.bytes();
  // Two bytes survive from the text: the length byte of the first sub-block and one character. The
  // length then promises more than the file holds, provided that the first sub-block has at least
  // two characters.
  if (page.truncate) bytes.resize(*textAt + 2);
  return bytes;
}

// The renderer gets its header from this structure and not from the file, so the fields must come
// from the same page that BuildFile wrote. Fields not set here stay zero.
_GIFTEXTHEAD HeadOf(const TextPage& page) {
  _GIFTEXTHEAD head{};
  head.GridWidth = page.width;
  head.GridHeight = page.height;
  head.CellWidth = page.cellWidth;
  head.CellHeight = page.cellHeight;
  head.ForegroundIndex = page.foreground;
  head.BackgroundIndex = page.background;
  return head;
}

// What the row callback saw.
struct Rendered {
  // Serves both directions: Render fills in width, bitsPerPixel, stopAt and stopResult before the
  // call, and CollectRow reads the stop values while it appends one entry per call to each vector.
  // The vectors therefore have equal lengths. A positionAfter of -1 means that the file could not
  // be opened.
  int32_t status = 0;
  int64_t positionAfter = -1;
  size_t textEnd = 0;
  int32_t width = 0;
  int32_t bitsPerPixel = 8;
  std::vector<int32_t> indices;            // row index of each call
  std::vector<uint32_t> flags;             // flags of each call
  std::vector<Bytes> rows;                 // the packed bytes of each row
  std::vector<uint64_t> drawObjectsAlive;  // at each call
  std::vector<uint64_t> localBlocksAlive;  // at each call
  int32_t stopAt = -1;                     // call number whose result is stopResult
  int32_t stopResult = FILTER_SUCCESS;

  // Index of pixel x in row y, unpacked.
  uint32_t At(int32_t x, int32_t y) const {
    // Unpacks the whole row for a single pixel, which is fine for the small grids here. The row
    // must have been delivered and x must lie below width, as neither is checked.
    return testgif::UnpackRow(rows[size_t(y)].data(), width, bitsPerPixel)[size_t(x)];
  }
  // Pixels of the page holding neither of two values.
  int CountNeither(uint32_t a, uint32_t b) const {
    int count = 0;
    for (const Bytes& packed : rows)
      for (uint8_t v : testgif::UnpackRow(packed.data(), width, bitsPerPixel))
        count += v != a && v != b;
    return count;
  }
  // Pixels of the rectangle holding something other than value.
  int CountOther(uint32_t value, int32_t x0, int32_t y0, int32_t x1, int32_t y1) const {
    // The right and bottom edges are exclusive: 16, 0, 24, 16 covers columns 16 to 23 and rows 0
    // to 15. The rows are indexed without a check, so callers first make sure that enough rows
    // arrived.
    int count = 0;
    for (int32_t y = y0; y < y1; ++y) {
      std::vector<uint8_t> row = testgif::UnpackRow(rows[size_t(y)].data(), width, bitsPerPixel);
      for (int32_t x = x0; x < x1; ++x) count += row[size_t(x)] != value;
    }
    return count;
  }
};

// The row callback handed to the renderer. UserData carries the address of the Rendered being
// filled, which has to outlive the call. The row's bytes are copied, padding included, so that
// they can be examined after the renderer has returned.
int32_t CollectRow(_FILEINFO*, _BITMAPHANDLE* bitmap, uint8_t* row, uint32_t flags,
                   int32_t rowIndex, uint32_t rowCount, uint64_t userData) {
  auto* out = reinterpret_cast<Rendered*>(uintptr_t(userData));
  EXPECT_EQ(rowCount, 1u);
  out->indices.push_back(rowIndex);
  out->flags.push_back(flags);
  out->rows.emplace_back(row, row + bitmap->BytesPerLine);
  out->drawObjectsAlive.push_back(V_LiveDrawObjectCount());
  out->localBlocksAlive.push_back(V_LiveBlockCount(V_BLOCK_LOCAL));
  // The row is recorded before this test, so stopping at call n leaves n + 1 entries. Calls are
  // counted from 0, and the default stopAt of -1 matches none of them.
  if (int32_t(out->indices.size()) - 1 == out->stopAt) return out->stopResult;
  return FILTER_SUCCESS;
}

// Renders the page at bitsPerPixel by calling RenderPlainText on the file
// positioned at the text's first sub-block.
Rendered Render(const TextPage& page, int32_t bitsPerPixel = 8, int32_t stopAt = -1,
                int32_t stopResult = FILTER_SUCCESS) {
  size_t textAt = 0;
  Rendered out;
  // Repeats the signed 16-bit reading of the width: 40000 becomes -25536 and is replaced by 0, so
  // neither the bitmap nor the unpacking helpers see a negative width.
  out.width = int16_t(page.width) > 0 ? int16_t(page.width) : 0;
  out.bitsPerPixel = bitsPerPixel;
  out.stopAt = stopAt;
  out.stopResult = stopResult;
  const std::u16string name =
      testgif::PutMemoryFile(u"plaintext.gif", BuildFile(page, &textAt, &out.textEnd));
  _BITMAPHANDLE bitmap{};
  bitmap.Width = out.width;
  bitmap.Height = page.height;
  bitmap.BitsPerPixel = bitsPerPixel;
  // Depths outside 1 to 8 are sized as one byte per pixel, because the renderer delivers whole
  // indices for them. CollectRow copies exactly this many bytes from each row.
  bitmap.BytesPerLine = testgif::PaddedBytesPerLine(
      out.width, bitsPerPixel >= 1 && bitsPerPixel <= 8 ? bitsPerPixel : 8);
  _FILEINFO info{};
  _LOADDISPATCH load{};
  load.Bitmap = &bitmap;
  load.RowCallback = &CollectRow;
  load.UserData = uint64_t(uintptr_t(&out));
  load.FileInfo = &info;
  const _GIFTEXTHEAD head = HeadOf(page);
  V_HFILE file = V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ);
  EXPECT_NE(file, V_INVALID_HFILE);
  if (file == V_INVALID_HFILE) return out;
  // The renderer starts reading at the current position, so the file has to stand on the length
  // byte of the first sub-block, behind the 12 header bytes.
  V_RedirectedSeek(file, int64_t(textAt), V_SEEK_SET);
  out.status = RenderPlainText(&load, file, &head);
  // A seek by 0 from the current position moves nothing and returns the offset. It has to happen
  // before the close, and it is done for failed renders too, since the tests check where those
  // leave the file.
  out.positionAfter = V_RedirectedSeek(file, 0, V_SEEK_CUR);
  V_RedirectedClose(file);
  V_MemoryFileRemove(name.c_str());
  return out;
}

class PlainTextTest : public ::testing::Test {
 protected:
  // Faults are cleared on both sides of a test, so one armed by an aborted test does not reach the
  // next. In TearDown this comes before the kernel check, which runs after each test of this
  // fixture.
  void SetUp() override { V_ClearFaults(); }
  void TearDown() override {
    V_ClearFaults();
    testgif::ExpectKernelClean();
  }
};

// --- Layout and colours -----------------------------------------------------

struct LayoutCase {
  const char* name;
  // Each rectangle has four values, with the right and bottom edges exclusive as in CountOther. A
  // blank rectangle must hold nothing but the background, while an inked one needs only a single
  // other pixel, so the cases do not depend on the exact shape of a glyph.
  TextPage page;
  // Rectangles (x0, y0, x1, y1) that hold the background only, and ones that
  // must hold some foreground.
  std::vector<std::vector<int32_t>> blank;
  std::vector<std::vector<int32_t>> inked;
};

class PlainTextLayoutTest : public PlainTextTest,
                            public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(PlainTextLayoutTest, CellsHoldTheirCharactersAndEverythingElseIsBackground) {
  const LayoutCase& c = GetParam();
  Rendered out = Render(c.page);
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  // Fatal on purpose: the loops below index the rows up to the page height, and a short delivery
  // would read past the end of the vectors.
  ASSERT_EQ(out.rows.size(), size_t(c.page.height));
  for (int32_t y = 0; y < c.page.height; ++y) EXPECT_EQ(out.indices[size_t(y)], y);
  // Every pixel is the foreground or the background index.
  EXPECT_EQ(out.CountNeither(c.page.foreground, c.page.background), 0);
  for (const auto& r : c.blank)
    EXPECT_EQ(out.CountOther(c.page.background, r[0], r[1], r[2], r[3]), 0)
        << "blank " << r[0] << "," << r[1] << "-" << r[2] << "," << r[3];
  for (const auto& r : c.inked)
    EXPECT_GT(out.CountOther(c.page.background, r[0], r[1], r[2], r[3]), 0)
        << "inked " << r[0] << "," << r[1] << "-" << r[2] << "," << r[3];
}

TextPage Page(uint16_t w, uint16_t h, uint8_t cw, uint8_t ch, Bytes text) {
  TextPage page;
  page.width = w;
  page.height = h;
  page.cellWidth = cw;
  page.cellHeight = ch;
  // Both indices differ from 0, so a pixel that was merely cleared and never coloured is counted
  // by CountNeither. Several tests pass the background to CountOther as a literal 2 and have to
  // follow a change here.
  page.foreground = 7;
  page.background = 2;
  page.text = std::move(text);
  return page;
}

// Gives 32 low bytes and 8 high ones, 40 in all. In cells 8 pixels wide they fill one row of 320
// pixels, the grid BlankBytesRenderLikeSpaces uses.
Bytes ControlAndHighBytes() {
  Bytes text;
  for (int b = 0x00; b <= 0x1F; ++b) text.push_back(uint8_t(b));
  for (int b = 0xF8; b <= 0xFF; ++b) text.push_back(uint8_t(b));
  return text;
}

// Columns and rows are whole divisions of the grid by the cell. In a grid of 16 x 32 with 8 x 16
// cells there are 2 columns, so the X of two spaces and an X is the third character and lands in
// column 0 of the second row. A carriage return and a line feed take one cell each, which puts the
// A behind them in column 2, at x 16 to 23.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PlainTextLayoutTest,
    ::testing::Values(
        LayoutCase{"EmptyText", Page(24, 16, 8, 16, {}), {{0, 0, 24, 16}}, {}},
        LayoutCase{"GlyphsInTheirCells",
                   Page(24, 16, 8, 16, TextOf("AB")),
                   {{16, 0, 24, 16}},
                   {{0, 0, 8, 16}, {8, 0, 16, 16}}},
        LayoutCase{"SpaceCellIsBlank",
                   Page(24, 16, 8, 16, TextOf(" A ")),
                   {{0, 0, 8, 16}, {16, 0, 24, 16}},
                   {{8, 0, 16, 16}}},
        // 21 x 35 with 8 x 16 cells: 2 columns, 2 rows; strips at x >= 16
        // and y >= 32 stay background even though the text is longer.
        LayoutCase{"StripsRightAndBelowStayBackground",
                   Page(21, 35, 8, 16, TextOf("MMMMMMMMMMMM")),
                   {{16, 0, 21, 35}, {0, 32, 21, 35}},
                   {{0, 0, 8, 16}, {8, 0, 16, 16}, {0, 16, 8, 32}, {8, 16, 16, 32}}},
        LayoutCase{"ShortTextLeavesLaterCellsBlank",
                   Page(32, 32, 8, 16, TextOf("W")),
                   {{8, 0, 32, 32}, {0, 16, 8, 32}},
                   {{0, 0, 8, 16}}},
        LayoutCase{"RowsFillLeftToRightThenDown",
                   Page(16, 32, 8, 16, TextOf("  X")),
                   {{0, 0, 16, 16}, {8, 16, 16, 32}},
                   {{0, 16, 8, 32}}},
        LayoutCase{"ControlAndHighBytesAreBlank",
                   Page(64, 48, 8, 16, ControlAndHighBytes()),
                   {{0, 0, 64, 48}},
                   {}},
        LayoutCase{"LineEndsTakeACellAsSpaces",
                   Page(32, 32, 8, 16, TextOf("\r\nA")),
                   {{0, 0, 16, 32}, {24, 0, 32, 32}, {0, 16, 32, 32}},
                   {{16, 0, 24, 16}}},
        LayoutCase{"LatinSmallEWithAcuteIsDrawn",
                   Page(16, 16, 8, 16, Bytes{0x20, 0xE9}),
                   {{0, 0, 8, 16}},
                   {{8, 0, 16, 16}}},
        LayoutCase{
            "ZeroCellWidthHasNoCells", Page(24, 16, 0, 16, TextOf("ABC")), {{0, 0, 24, 16}}, {}},
        LayoutCase{
            "ZeroCellHeightHasNoCells", Page(24, 16, 8, 0, TextOf("ABC")), {{0, 0, 24, 16}}, {}},
        LayoutCase{"CellLargerThanGridHasNoCells",
                   Page(24, 16, 30, 16, TextOf("ABC")),
                   {{0, 0, 24, 16}},
                   {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

// A grid of 16 x 16 has two cells, so only the first two characters can show. The rest must still
// be read up to the terminator, because whatever follows in the file is found from that position.
TEST_F(PlainTextTest, SurplusCharactersAreDroppedWithSuccess) {
  Rendered exact = Render(Page(16, 16, 8, 16, TextOf("Hi")));
  Rendered longer = Render(Page(16, 16, 8, 16, TextOf("Hi there, more text than cells")));
  ASSERT_EQ(exact.status, FILTER_SUCCESS);
  ASSERT_EQ(longer.status, FILTER_SUCCESS);
  EXPECT_EQ(longer.rows, exact.rows);
  EXPECT_EQ(longer.positionAfter, int64_t(longer.textEnd)) << "the whole text was read";
}

TEST_F(PlainTextTest, BlankBytesRenderLikeSpaces) {
  Bytes blanks = ControlAndHighBytes();
  Rendered control = Render(Page(320, 16, 8, 16, blanks));
  // The same number of spaces fills the same 40 cells, and the empty text draws none. Equal rows
  // for all three show that a blank byte leaves no pixel behind.
  Rendered spaces = Render(Page(320, 16, 8, 16, Bytes(blanks.size(), 0x20)));
  Rendered empty = Render(Page(320, 16, 8, 16, {}));
  ASSERT_EQ(control.status, FILTER_SUCCESS);
  EXPECT_EQ(control.rows, spaces.rows);
  EXPECT_EQ(control.rows, empty.rows);
  // Every drawable byte, from 0x21 to 0xF7, puts ink into its cell, except
  // U+00A0, the no-break space.
  for (int b = 0x21; b <= 0xF7; ++b) {
    if (b == 0xA0) continue;
    // A grid of exactly one cell isolates the glyph, so any pixel that is not the background
    // belongs to this byte. The range includes 0x7F to 0x9F, which must leave ink as well.
    Rendered one = Render(Page(8, 16, 8, 16, Bytes{uint8_t(b)}));
    ASSERT_EQ(one.status, FILTER_SUCCESS);
    EXPECT_GT(one.CountOther(2, 0, 0, 8, 16), 0) << "byte " << b;
  }
}

TEST_F(PlainTextTest, TextSplitIntoSmallSubBlocksRendersTheSame) {
  TextPage whole = Page(48, 32, 8, 16, TextOf("Sub-blocks!?"));
  TextPage split = whole;
  // Each of the 12 characters now has a length byte of its own. The grid has 6 x 2 cells, so every
  // character is visible and a length byte taken for text would shift the picture.
  split.maxBlock = 1;
  Rendered a = Render(whole), b = Render(split);
  ASSERT_EQ(a.status, FILTER_SUCCESS);
  ASSERT_EQ(b.status, FILTER_SUCCESS);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(b.positionAfter, int64_t(b.textEnd));
}

TEST_F(PlainTextTest, TextEndingAtTheEndOfTheFileIsRendered) {
  TextPage page = Page(24, 16, 8, 16, TextOf("End"));
  TextPage noTrailer = page;
  // The last byte of the file is now the terminator of the text. The renderer must accept that as
  // a complete text and must not depend on a further byte.
  noTrailer.trailer = false;
  Rendered with = Render(page), without = Render(noTrailer);
  ASSERT_EQ(with.status, FILTER_SUCCESS);
  EXPECT_EQ(without.status, FILTER_SUCCESS);
  EXPECT_EQ(without.rows, with.rows);
  EXPECT_GT(without.CountOther(2, 0, 0, 24, 16), 0);
}

// --- Row format -------------------------------------------------------------

// Each bits-per-pixel value gives the same pixels as one byte per pixel, cut
// to its low bits, for widths that do and do not fill whole bytes.
TEST_F(PlainTextTest, RowsArePackedAtThePageBitsPerPixel) {
  // Width 3 has no whole cell and is background only. Width 17 has two columns and a strip of one
  // pixel, and width 77 has nine columns and a strip of five.
  for (uint16_t width : {uint16_t(3), uint16_t(8), uint16_t(17), uint16_t(40), uint16_t(77)}) {
    TextPage page = Page(width, 16, 8, 16, TextOf("Wg%#@Q&8Mk"));
    // The two indices are complements of each other, so they stay different however many low bits
    // are kept. One bit gives 1 and 0; three bits give 011 and 100. With most other pairs some
    // depth could make glyph and background equal and hide an error.
    page.foreground = 0xDB;  // 1101 1011
    page.background = 0x24;  // 0010 0100
    Rendered reference = Render(page, 8);
    ASSERT_EQ(reference.status, FILTER_SUCCESS);
    for (int32_t bits = 1; bits <= 7; ++bits) {
      Rendered packed = Render(page, bits);
      ASSERT_EQ(packed.status, FILTER_SUCCESS);
      const uint32_t mask = (1u << bits) - 1;
      for (int32_t y = 0; y < 16; ++y)
        for (int32_t x = 0; x < width; ++x)
          ASSERT_EQ(packed.At(x, y), reference.At(x, y) & mask)
              << "width " << width << " bits " << bits << " pixel " << x << "," << y;
    }
    // Values outside 1 to 8 keep one byte per pixel with the whole index.
    for (int32_t bits : {0, 16, 24, 32}) {
      // Only the first width bytes of each row are compared, so the padding behind the pixels may
      // differ.
      Rendered wide = Render(page, bits);
      ASSERT_EQ(wide.status, FILTER_SUCCESS);
      for (int32_t y = 0; y < 16; ++y)
        ASSERT_TRUE(std::equal(wide.rows[size_t(y)].begin(), wide.rows[size_t(y)].begin() + width,
                               reference.rows[size_t(y)].begin()))
            << "bits " << bits << " row " << y;
    }
  }
}

TEST_F(PlainTextTest, FourBitsPerPixelGivesNibblesFAnd2) {
  TextPage page = Page(32, 16, 8, 16, TextOf("#@%&"));
  // Both indices exceed 15 so that their upper halves have to be dropped: 0x1F becomes F and 0x22
  // becomes 2. An unmasked value would spill into the neighbouring pixel's nibble.
  page.foreground = 0x1F;
  page.background = 0x22;
  Rendered bytes = Render(page, 8);
  Rendered nibbles = Render(page, 4);
  ASSERT_EQ(nibbles.status, FILTER_SUCCESS);
  int glyphPixels = 0;
  for (int32_t y = 0; y < 16; ++y)
    for (int32_t i = 0; i < 16; ++i) {
      uint8_t left = bytes.rows[size_t(y)][size_t(2 * i)];
      uint8_t right = bytes.rows[size_t(y)][size_t(2 * i + 1)];
      ASSERT_TRUE((left == 0x1F || left == 0x22) && (right == 0x1F || right == 0x22));
      glyphPixels += (left == 0x1F) + (right == 0x1F);
      // The left pixel of a pair takes the high nibble. A glyph pixel followed by a background
      // pixel gives 0xF0 | 0x02, which is 0xF2.
      uint8_t expected = uint8_t((left == 0x1F ? 0xF0 : 0x20) | (right == 0x1F ? 0x0F : 0x02));
      ASSERT_EQ(nibbles.rows[size_t(y)][size_t(i)], expected) << "row " << y << " byte " << i;
    }
  // Without any glyph pixel the loop above would have compared nothing but 0x22 bytes, so the
  // foreground nibble would have gone untested.
  EXPECT_GT(glyphPixels, 0);
}

TEST_F(PlainTextTest, ThreeBitsPerPixelCrossesTheByteBoundary) {
  // An empty 3-pixel grid at index 5 (101): bits 7-5, 4-2 and 1-0 of the
  // first byte, then bit 7 of the second; the rest of the second byte keeps
  // the cleared padding of the monochrome row.
  TextPage page = Page(3, 2, 8, 16, {});
  page.background = 5;
  Rendered out = Render(page, 3);
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  for (const Bytes& row : out.rows) {
    EXPECT_EQ(row[0], 0xB6);  // 101 101 10
    EXPECT_EQ(row[1], 0x80);  // 1 then padding
  }
  page.background = 2;  // 010
  out = Render(page, 3);
  for (const Bytes& row : out.rows) {
    // With index 2 the ninth bit is 0, so the second byte is entirely zero. Together with index 5,
    // where that bit is 1, this shows that the bit comes from the pixel and not from the padding.
    EXPECT_EQ(row[0], 0x49);  // 010 010 01
    EXPECT_EQ(row[1], 0x00);
  }
}

// --- Delivery ----------------------------------------------------------------

TEST_F(PlainTextTest, RowFlagsMarkTheFirstAndLastRow) {
  struct Case {
    uint16_t height;
    std::vector<uint32_t> flags;
  } cases[] = {{1, {15}}, {2, {7, 11}}, {4, {7, 3, 3, 11}}};
  for (const Case& c : cases) {
    Rendered out = Render(Page(8, c.height, 8, 16, TextOf("x")));
    EXPECT_EQ(out.status, FILTER_SUCCESS);
    EXPECT_EQ(out.flags, c.flags) << "height " << c.height;
  }
}

TEST_F(PlainTextTest, CallbackResultOtherThanOneEndsRendering) {
  struct Case {
    // Any value is passed through unchanged, including 0 and negative ones. Call 15 is the last of
    // the 16 rows: its result counts even though no row is left to hold back.
    int32_t stopAt, result;
  } cases[] = {{2, 2}, {0, 0}, {5, -7}, {15, 99}};
  for (const Case& c : cases) {
    Rendered out = Render(Page(16, 16, 8, 16, TextOf("ab")), 8, c.stopAt, c.result);
    EXPECT_EQ(out.status, c.result);
    EXPECT_EQ(out.indices.size(), size_t(c.stopAt + 1)) << "stops after that call";
    testgif::ExpectKernelClean();
  }
}

TEST_F(PlainTextTest, RowsAreDeliveredWithOnlyTheThreeBuffersHeld) {
  // Row buffer, monochrome image and gathered text; an empty text gathers
  // no buffer.
  struct Case {
    Bytes text;
    uint64_t blocks;
  } cases[] = {{TextOf("held"), 3}, {{}, 2}};
  for (const Case& c : cases) {
    Rendered out = Render(Page(32, 16, 8, 16, c.text));
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    // The drawing objects must be gone before the first callback, not just at the end, so a
    // callback that stops early or runs long holds none of them. One entry is expected for each of
    // the 16 rows.
    EXPECT_EQ(out.drawObjectsAlive, std::vector<uint64_t>(16, 0));
    EXPECT_EQ(out.localBlocksAlive, std::vector<uint64_t>(16, c.blocks));
  }
}

// --- Failures and hostile sizes ----------------------------------------------

TEST_F(PlainTextTest, UnsupportedGridSizesAreRefusedAndTheTextIsSkipped) {
  // Sizes read as signed 16 bits: 32768 and more are negative.
  struct Case {
    uint16_t width, height;
  } cases[] = {{0x8000, 16}, {16, 0x8000}, {0xFFFF, 0xFFFF}, {40000, 3}};
  // 0x8000 reads as -32768, 0xFFFF as -1 and 40000 as -25536. One negative side is enough for a
  // refusal. The text is still consumed, which leaves the file behind the terminator as after a
  // successful render.
  for (const Case& c : cases) {
    TextPage page = Page(c.width, c.height, 8, 16, TextOf("big"));
    Rendered out = Render(page);
    EXPECT_EQ(out.status, FILTER_BAD_FORMAT) << c.width << "x" << c.height;
    EXPECT_TRUE(out.rows.empty());
    EXPECT_EQ(out.positionAfter, int64_t(out.textEnd));
  }
}

TEST_F(PlainTextTest, EmptyGridsDeliverWhatTheyHave) {
  // Zero is a valid size, unlike a negative one. Without rows the callback is not called at all,
  // yet the text is read to its end.
  Rendered noRows = Render(Page(24, 0, 8, 16, TextOf("abc")));
  EXPECT_EQ(noRows.status, FILTER_SUCCESS);
  EXPECT_TRUE(noRows.rows.empty());
  EXPECT_EQ(noRows.positionAfter, int64_t(noRows.textEnd));
  // Without columns the rows are still delivered with their usual flags, although they hold no
  // pixels.
  Rendered noColumns = Render(Page(0, 3, 8, 16, TextOf("abc")));
  EXPECT_EQ(noColumns.status, FILTER_SUCCESS);
  EXPECT_EQ(noColumns.flags, (std::vector<uint32_t>{7, 3, 11}));
}

TEST_F(PlainTextTest, TruncatedTextIsAReadFailure) {
  TextPage page = Page(24, 16, 8, 16, TextOf("truncated"));
  page.truncate = true;
  Rendered out = Render(page);
  // No row may be delivered, so the text has to be gathered completely before the first callback.
  // The position is not checked, as this file has no terminator to stand behind.
  EXPECT_EQ(out.status, FILTER_READ_FAILED);
  EXPECT_TRUE(out.rows.empty());
}

TEST_F(PlainTextTest, MemoryFailuresReturnNoMemoryAndReleaseEverything) {
  // Three sub-blocks: row buffer, monochrome buffer, then three growths of
  // the text.
  TextPage page = Page(48, 32, 8, 16, TextOf("abcdefghijkl"));
  // Cuts the 12 characters into three sub-blocks, so the text buffer grows three times. With the
  // two fixed buffers that makes five allocations.
  page.maxBlock = 4;
  Rendered clean = Render(page);
  ASSERT_EQ(clean.status, FILTER_SUCCESS);
  int failures = 0;
  for (int64_t nth = 1; nth <= 12; ++nth) {
    SCOPED_TRACE(testing::Message() << "allocation " << nth);
    Rendered out;
    {
      // The guard's scope covers the render alone, so the fault is no longer armed when the checks
      // below run.
      testgif::FaultGuard fault(V_FAULT_ALLOCATION, nth);
      out = Render(page);
    }
    if (out.status == FILTER_SUCCESS) {
      EXPECT_EQ(out.rows, clean.rows);
    } else {
      ++failures;
      EXPECT_EQ(out.status, FILTER_NO_MEMORY);
      EXPECT_TRUE(out.rows.empty());
      EXPECT_EQ(out.positionAfter, int64_t(out.textEnd)) << "the file stands behind the text";
    }
    testgif::ExpectKernelClean();
  }
  // Allocations 1 to 5 fail, while faults 6 to 12 are never reached and give the normal page. An
  // additional allocation in the renderer changes this number.
  EXPECT_EQ(failures, 5);
}

TEST_F(PlainTextTest, DrawingObjectFailures) {
  // Creation order: bitmap, font, screen DC, memory DC. The bitmap and the
  // font are required; without the DCs nothing can be drawn.
  TextPage page = Page(24, 16, 8, 16, TextOf("AB"));
  Rendered clean = Render(page);
  Rendered blank = Render(Page(24, 16, 8, 16, {}));
  struct Case {
    int64_t nth;
    int32_t status;
    // Null stands for a render that delivers no rows. Otherwise the rows must equal those of the
    // referenced render.
    const Rendered* rows;
  } cases[] = {{1, FILTER_NO_MEMORY, nullptr},
               {2, FILTER_NO_MEMORY, nullptr},
               {3, FILTER_SUCCESS, &clean},  // the memory DC is made for the screen anyway
               {4, FILTER_SUCCESS, &blank},
               {5, FILTER_SUCCESS, &clean}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "drawing object " << c.nth);
    Rendered out;
    {
      testgif::FaultGuard fault(V_FAULT_DRAW_OBJECT, c.nth);
      out = Render(page);
    }
    EXPECT_EQ(out.status, c.status);
    if (c.rows)
      EXPECT_EQ(out.rows, c.rows->rows);
    else
      EXPECT_TRUE(out.rows.empty());
    testgif::ExpectKernelClean();
  }
}

// Unlike an injected fault, this makes the font creation itself fail, and it must be reported like
// a lack of memory. The fixture resets only faults, so the font override has to be lifted here for
// the tests that follow.
TEST_F(PlainTextTest, NoFontIsNoMemory) {
  V_SetFontFile("/nonexistent/font.ttf");
  Rendered out = Render(Page(24, 16, 8, 16, TextOf("AB")));
  V_SetFontFile(nullptr);
  EXPECT_EQ(out.status, FILTER_NO_MEMORY);
  EXPECT_TRUE(out.rows.empty());
}

// --- A look at a page --------------------------------------------------------

uint32_t Crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// A greyscale PNG of one byte per pixel, stored without compression.
Bytes Png(const std::vector<Bytes>& rows, uint32_t width) {
  Bytes raw;
  for (const Bytes& row : rows) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), row.begin(), row.begin() + width);
  }
  // The two bytes of the zlib header, read as one big-endian number, must be divisible by 31:
  // 0x7801 is 30721, or 31 x 991.
  Bytes z = {0x78, 0x01};
  // Running sums of the Adler-32 checksum over the uncompressed bytes. The first starts at 1, not
  // 0, and both are kept below the prime 65521.
  uint32_t a = 1, b = 0;
  for (uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block holds at most 65535 bytes because its length has 16 bits. The test for position
  // 0 lets empty data through once, so that the stream still gets a final block, and the break
  // then ends the loop.
  for (size_t at = 0; at < raw.size() || at == 0;) {
    size_t n = std::min<size_t>(65535, raw.size() - at);
    z.push_back(at + n == raw.size() ? 1 : 0);
    // The length is written low byte first, followed by its complement. This differs from the
    // checksum and the chunk fields, which have their high byte first.
    z.insert(z.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
    z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + n));
    at += n;
    if (n == 0) break;
  }
  uint32_t adler = (b << 16) | a;
  z.insert(z.end(),
           {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)});
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // The length counts the data alone, but the CRC covers the type and the data. That is why both
  // are joined in body first.
  auto chunk = [&png](const char* type, const Bytes& data) {
    uint32_t n = uint32_t(data.size());
    png.insert(png.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    uint32_t crc = Crc32(body.data(), body.size());
    png.insert(png.end(),
               {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  };
  uint32_t h = uint32_t(rows.size());
  // The last five bytes are 8 bits per sample, colour type 0 for greyscale, and zeros for
  // compression, filter method and no interlacing.
  chunk("IHDR", {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width),
                 uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h), 8, 0, 0, 0, 0});
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

TEST_F(PlainTextTest, RenderedPageIsWrittenAsPng) {
  TextPage page = Page(8 * 36, 16 * 4, 8, 16,
                       TextOf("Plain text in a GIF grid, 8x16 cells."
                              "The quick brown fox jumps over the  "
                              "lazy dog. 0123456789 !\"#$%&'()*+,-./"));
  // Accented letters are appended as single bytes, since the renderer takes one byte per cell.
  // Written in the string literal, they could take two bytes each in the source encoding.
  page.text.insert(page.text.end(), {0xC0, 0xC9, 0xD6, 0xDC, 0xDF, 0xE0, 0xE7, 0xE9, 0xF1, 0xF6});
  // As the PNG uses indices as grey levels, 0 on 255 gives black text on white.
  page.foreground = 0;
  page.background = 255;
  Rendered out = Render(page);
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  EXPECT_GT(out.CountOther(255, 0, 0, page.width, page.height), 500) << "the page is drawn";
  Bytes png = Png(out.rows, page.width);
  std::string path = std::string(VANTOR_BINARY_DIR) + "/PlainTextPage.png";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  EXPECT_EQ(std::fwrite(png.data(), 1, png.size(), file), png.size());
  std::fclose(file);
  std::printf("rendered page written to %s\n", path.c_str());
}

// --- Through fltLoad ----------------------------------------------------------

TEST_F(PlainTextTest, PlainTextPageLoadsThroughFltLoad) {
  // The text extension places a 24 x 16 grid at 5, 7 with foreground 6 and background 1. The
  // graphic control before it names index 3 as transparent, and it must apply to a text page just
  // as it does to an image.
  testgif::GifBuilder gif;
  gif.HeaderWithGlobalTable(64, 48, 2)
      .GraphicControl(0x01, 5, 3)
      .PlainText(5, 7, 24, 16, 8, 16, 6, 1, "GIF")
      .Trailer();
  const std::u16string name = testgif::PutMemoryFile(u"plaintext-load.gif", gif.bytes());
  testgif::LoadedPage page = testgif::LoadPage(name, 1, 8);
  EXPECT_EQ(page.infoStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.loadStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.info.Width, 24);
  EXPECT_EQ(page.info.Height, 16);
  EXPECT_EQ(page.bitmap.Left, 5);
  EXPECT_EQ(page.bitmap.Top, 7);
  EXPECT_EQ(page.bitmap.TransparentColor, COLOR_INDEX_FLAG | 3u);
  EXPECT_EQ(page.rowOrder.size(), 16u);
  EXPECT_EQ(page.rowFlags.front(), 7u);
  EXPECT_EQ(page.rowFlags.back(), 11u);
  int foreground = 0, others = 0;
  for (uint8_t v : page.raster) {
    // Every byte of the raster must be 6 or 1. The transparent index 3 belongs to the page's
    // description and must not turn up among the pixels.
    foreground += v == 6;
    others += v != 6 && v != 1;
  }
  EXPECT_GT(foreground, 20);
  EXPECT_EQ(others, 0);
  V_MemoryFileRemove(name.c_str());
}

TEST_F(PlainTextTest, LoadKeepsTheScanRecordWithTheResumeOffset) {
  testgif::GifBuilder gif;
  gif.HeaderWithGlobalTable(32, 32, 1);
  gif.PlainText(0, 0, 16, 16, 8, 16, 1, 0, "ok");
  // Taken after the text and before the image is added, so it is the offset at which a scan for
  // the next page has to go on.
  const size_t behindText = gif.Offset();
  gif.Image(0, 0, 2, 2, {0, 1, 1, 0}, 2).Trailer();
  const std::u16string name = testgif::PutMemoryFile(u"plaintext-resume.gif", gif.bytes());

  _FILEINFO info{};
  // Starts out empty, with no preceding information call, so fltLoad has to create the scan record
  // itself and leave it here for the caller.
  _INFOLOADSTATE state{};
  _LOADFILEOPTION options{};
  options.PageNumber = 1;
  _BITMAPHANDLE bitmap{};
  bitmap.Width = 16;
  bitmap.Height = 16;
  bitmap.BitsPerPixel = 8;
  bitmap.BytesPerLine = 16;
  Rendered rows;
  rows.width = 16;
  _LOADDISPATCH load{};
  load.FileName = name.c_str();
  load.Bitmap = &bitmap;
  load.RowCallback = &CollectRow;
  load.UserData = uint64_t(uintptr_t(&rows));
  load.FileInfo = &info;
  load.LoadState = &state;
  load.LoadOptions = &options;
  EXPECT_EQ(fltLoad(&load), FILTER_SUCCESS);
  EXPECT_EQ(rows.rows.size(), 16u);
  ScanRecord* scan = state.Scan;  // the record is packed: copy the pointer out
  ASSERT_NE(scan, nullptr) << "a plain-text page keeps its scan record";
  EXPECT_EQ(scan->IsTextPage, 1u);
  EXPECT_EQ(scan->ResumeOffset, uint32_t(behindText));
  // One block is still expected, namely the scan record, which belongs to the caller until it is
  // released below. Checking after the release would need a count of 0.
  testgif::ExpectKernelClean(1);
  (void)fltFreeData(scan, DATATYPE_GLOBAL_MEMORY);
  state.Scan = nullptr;
  V_DisposeBitmap(&bitmap);
  V_MemoryFileRemove(name.c_str());
}

TEST_F(PlainTextTest, LoadReleasesEverythingWhenMemoryOrDrawingFails) {
  testgif::GifBuilder gif;
  gif.HeaderWithGlobalTable(24, 16, 1).PlainText(0, 0, 24, 16, 8, 16, 1, 0, "Fail?").Trailer();
  const std::u16string name = testgif::PutMemoryFile(u"plaintext-faults.gif", gif.bytes());
  const testgif::LoadedPage clean = testgif::LoadPage(name, 1, 1);
  ASSERT_EQ(clean.loadStatus, FILTER_SUCCESS);
  struct Case {
    int32_t kind;
    int64_t last;
  } sweeps[] = {{V_FAULT_DRAW_OBJECT, 5}, {V_FAULT_ALLOCATION, 12}};
  // A text page needs four drawing objects, so the fifth fault lies beyond the last one. The
  // allocation sweep runs to 12, and a fault that is never reached simply gives a successful load.
  for (const Case& sweep : sweeps)
    for (int64_t nth = 1; nth <= sweep.last; ++nth) {
      SCOPED_TRACE(testing::Message() << "fault " << sweep.kind << " at " << nth);
      testgif::LoadedPage page;
      {
        testgif::FaultGuard fault(sweep.kind, nth);
        page = testgif::LoadPage(name, 1, 1);
      }
      if (page.infoStatus == FILTER_SUCCESS && page.loadStatus == FILTER_SUCCESS) {
        // Rows are compared only for allocation faults. When the memory DC cannot be created, the
        // load succeeds with a blank page, so a successful load under a drawing fault may differ
        // from the clean one.
        if (sweep.kind == V_FAULT_ALLOCATION) {
          EXPECT_EQ(page.raster, clean.raster);
        }
      } else {
        // Reports the first step that failed: the load status matters only if the information call
        // succeeded.
        EXPECT_EQ(page.infoStatus == FILTER_SUCCESS ? page.loadStatus : page.infoStatus,
                  FILTER_NO_MEMORY);
      }
      testgif::ExpectKernelClean();
    }
  V_MemoryFileRemove(name.c_str());
}

// A plain-text page is one whose compression names no LZW coding.
bool IsTextPage(const testgif::LoadedPage& page) {
  return page.info.Compression[0] != u'L';
}

// Searches the raw bytes for introducer, label and block size without following the block
// structure. A match therefore only selects a file for loading; whether a page is a text page is
// decided by IsTextPage.
bool HasPlainTextExtension(const Bytes& bytes) {
  const uint8_t marker[] = {0x21, 0x01, 0x0C};
  return std::search(bytes.begin(), bytes.end(), marker, marker + 3) != bytes.end();
}

TEST_F(PlainTextTest, CorpusTextPagesLoadAndTheImageAfterThemMatchesGiflib) {
  const std::string path = testgif::CorpusPath("gif-test-suite-ancell/test-suite/plain-text.gif");
  const Bytes bytes = testgif::ReadFileBytes(path);
  if (bytes.empty()) GTEST_SKIP() << "corpus file absent: " << path;
  const std::u16string name = testgif::PutMemoryFile(u"corpus-plain-text.gif", bytes);
  // Page 1: a 5 x 1 grid of 8 x 8 cells has no whole cell, so one row of the
  // background index 0. Page 2: the image behind it, reached by going on
  // from where the text ended.
  std::vector<testgif::LoadedPage> pages = testgif::LoadAllPages(name, 8);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_TRUE(IsTextPage(pages[0]));
  EXPECT_EQ(pages[0].loadStatus, FILTER_SUCCESS);
  EXPECT_EQ(pages[0].rowFlags, std::vector<uint32_t>{15});
  EXPECT_EQ(std::count(pages[0].raster.begin(), pages[0].raster.begin() + 5, 0), 5);
  const testgif::RefFile reference = testgif::GiflibDecode(bytes);
  ASSERT_TRUE(reference.ok);
  // The reference lists images only, so its page 0 corresponds to page 1 of the loader, which
  // counts the text page too.
  ASSERT_EQ(reference.pages.size(), 1u);
  const testgif::RefPage& image = reference.pages[0];
  ASSERT_EQ(pages[1].loadStatus, FILTER_SUCCESS);
  ASSERT_EQ(pages[1].info.Width, image.width);
  ASSERT_EQ(pages[1].info.Height, image.height);
  // The reference raster has no gaps between rows, while the loaded one pads each row. The two
  // therefore advance by different amounts, and only width bytes are compared in each row.
  const uint32_t stride = testgif::PaddedBytesPerLine(image.width, 8);
  for (int y = 0; y < image.height; ++y)
    EXPECT_TRUE(std::equal(image.raster.begin() + y * image.width,
                           image.raster.begin() + (y + 1) * image.width,
                           pages[1].raster.begin() + y * stride))
        << "row " << y;
  V_MemoryFileRemove(name.c_str());
  testgif::ExpectKernelClean();
}

TEST_F(PlainTextTest, EveryCorpusFileWithPlainTextLoadsWithoutLeaks) {
  const std::vector<std::string> files = testgif::CorpusGifFiles();
  ASSERT_FALSE(files.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  int withText = 0, textPages = 0;
  for (const std::string& path : files) {
    const Bytes bytes = testgif::ReadFileBytes(path);
    if (!HasPlainTextExtension(bytes)) continue;
    ++withText;
    SCOPED_TRACE(path);
    const std::u16string name = testgif::PutMemoryFile(u"corpus-text.gif", bytes);
    for (const testgif::LoadedPage& page : testgif::LoadAllPages(name, 8)) {
      if (page.infoStatus != FILTER_SUCCESS || !IsTextPage(page)) continue;
      ++textPages;
      if (page.loadStatus == FILTER_SUCCESS) {
        // A successful load must deliver as many rows as the page is high. A height below 0 counts
        // as none, which keeps the conversion to size_t from producing a huge number.
        EXPECT_EQ(page.rowOrder.size(), size_t(std::max(page.info.Height, 0)));
      } else {
        EXPECT_TRUE(page.loadStatus == FILTER_BAD_FORMAT || page.loadStatus == FILTER_READ_FAILED)
            << "status " << page.loadStatus;
      }
    }
    V_MemoryFileRemove(name.c_str());
    testgif::ExpectKernelClean();
  }
  // Without these two checks the test would pass if no file contained a text extension or no page
  // were recognised as text.
  EXPECT_GT(withText, 0);
  EXPECT_GT(textPages, 0);
}

TEST_F(PlainTextTest, TruncatedAndCorruptedTextPagesFailCleanly) {
  testgif::GifBuilder gif;
  gif.HeaderWithGlobalTable(16, 16, 1);
  // Text, image and text follow each other, so the cuts and changed bytes below also hit the
  // transitions in both directions. The grids have 4 and 2 cells, fewer than or as many as their
  // characters, or 3 for the second text.
  gif.PlainText(0, 0, 16, 16, 8, 8, 1, 0, "Text page one.");
  gif.Image(0, 0, 2, 2, {0, 1, 1, 0}, 2);
  gif.PlainText(2, 2, 12, 9, 6, 9, 0, 1, "two");
  gif.Trailer();
  const Bytes whole = gif.bytes();
  // Tries every prefix from the empty file up to one byte short of the whole. The load results are
  // ignored, since a prefix may still contain complete pages; what counts is that the kernel check
  // passes after each one.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    const std::u16string name =
        testgif::PutMemoryFile(u"cut.gif", Bytes(whole.begin(), whole.begin() + long(cut)));
    (void)testgif::LoadAllPages(name, 1);
    testgif::ExpectKernelClean();
  }
  // The first 13 bytes, the 6-byte signature and the 7-byte screen descriptor, stay intact so that
  // the file is still taken for a GIF. Every later byte is set in turn to zero, to the top bit
  // alone and to all ones, which reaches lengths, sizes and block markers alike.
  for (size_t at = 13; at < whole.size(); ++at)
    for (uint8_t value : {uint8_t(0x00), uint8_t(0x80), uint8_t(0xFF)}) {
      SCOPED_TRACE(testing::Message() << "byte " << at << " = " << int(value));
      Bytes changed = whole;
      changed[at] = value;
      const std::u16string name = testgif::PutMemoryFile(u"flip.gif", changed);
      (void)testgif::LoadAllPages(name, 4);
      testgif::ExpectKernelClean();
    }
  V_MemoryFileRemove(u"cut.gif");
  V_MemoryFileRemove(u"flip.gif");
}

}  // namespace
