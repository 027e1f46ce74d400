// Contact sheets and frame-by-frame comparison: the sheet's grid, its
// thumbnails against the composited frames, labels, bounded memory on long
// files; and `vgif diff` over pairs of files that show the same frames in
// different storage, or differ in one pixel, one delay or one page.
#include <gtest/gtest.h>

#include <algorithm>

#include "../tools/HostTestSupport.h"
#include "GifBuilder.h"
#include "vantor/gif/Compare.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/ContactSheet.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using testgif::GifBuilder;

// Frames are stored row by row, so pixel (x,y) of a full page sits at index y * kSide + x. The
// block at (4,5) and the pixel (1,2) are written as literals further down and need a side of at
// least 7.
constexpr int kSide = 8;

// Two 8x8 frames of a 4-colour palette; the second differs from the first
// in a 3x2 block at (4,5).
std::vector<uint8_t> FirstFrame() {
  std::vector<uint8_t> p(kSide * kSide);
  // The index is (row + column) % 4, which gives diagonal stripes using all four palette entries:
  // pixel (1,2) holds 3. Neighbouring rows differ, so rows put back in the wrong order would show.
  for (int i = 0; i < kSide * kSide; ++i) p[size_t(i)] = uint8_t((i / kSide + i % kSide) % 4);
  return p;
}
std::vector<uint8_t> SecondFrame() {
  std::vector<uint8_t> p = FirstFrame();
  // Adding 1 modulo 4 changes each pixel of the block and keeps it inside the palette; (4,5) goes
  // from 1 to 2.
  for (int y = 5; y < 7; ++y)
    for (int x = 4; x < 7; ++x)
      p[size_t(y * kSide + x)] = uint8_t((p[size_t(y * kSide + x)] + 1) % 4);
  return p;
}

// The ways the same two frames can be stored, and ways of changing them.
enum class Variant {
  Plain,
  Interlaced,
  LocalTables,
  Cropped,          // page 2 holds only the block that changed
  PermutedPalette,  // the table reordered and the indices with it
  OnePixelChanged,  // page 2, pixel (1,2)
  DelayChanged,     // page 2 shows 300 ms instead of 200
  PageMissing,      // page 2 left out
  NoLoop,
};

// Works together with the reversed table in Build: the colour at entry v moves to entry 3 - v, so
// index 1 becomes 2 and still names the same colour. The constant 3 ties this to a palette of
// four.
std::vector<uint8_t> Permute(std::vector<uint8_t> pixels) {
  for (uint8_t& v : pixels) v = uint8_t(3 - v);
  return pixels;
}

// Builds the same two-page file for each variant and lets `v` alter just the step it names. The
// expectations in the pair table rest on this: a second, accidental change would make a pair
// differ for the wrong reason.
std::string Build(Variant v) {
  std::vector<testgif::Rgb> table = testgif::TestPalette(4);
  std::vector<uint8_t> one = FirstFrame(), two = SecondFrame();
  if (v == Variant::PermutedPalette) {
    std::reverse(table.begin(), table.end());
    one = Permute(one);
    two = Permute(two);
  }
  // Index 2 * 8 + 1 = 17 is pixel (1,2), outside the block that SecondFrame changes. Its value
  // goes from 3 to 1, so page 2 gains one differing pixel and page 1 stays as it was.
  if (v == Variant::OnePixelChanged) two[2 * kSide + 1] = uint8_t((two[2 * kSide + 1] + 2) % 4);
  GifBuilder b;
  // In a GIF screen descriptor 0x80 announces a global colour table and the low three bits n give
  // it 2^(n+1) entries, so 1 has to go with a table of four.
  b.Header(kSide, kSide, 0x80 | 0x01).ColorTable(table);
  if (v != Variant::NoLoop) b.Loop(0);
  // In an image descriptor 0x40 marks interlaced rows, and 0x81 a local table of four entries. The
  // flags must agree with the data: `order` rearranges rows just when 0x40 is set, and `local` is
  // filled just when 0x81 is.
  const uint8_t flags = v == Variant::Interlaced ? 0x40 : v == Variant::LocalTables ? 0x81 : 0x00;
  const std::vector<testgif::Rgb> local =
      v == Variant::LocalTables ? table : std::vector<testgif::Rgb>{};
  auto order = [&](const std::vector<uint8_t>& p, int w, int h) {
    return v == Variant::Interlaced ? testgif::ToInterlacedOrder(p, w, h) : p;
  };
  // Shifting 1 left by 2 selects disposal method 1, which leaves the page in place. Cropped needs
  // that, since its second page covers six pixels and the rest must still come from page 1. Delays
  // are in hundredths of a second, so 10 is 100 ms.
  b.GraphicControl(1 << 2, 10, 0)
      .Image(0, 0, kSide, kSide, order(one, kSide, kSide), 2, flags, local);
  if (v != Variant::PageMissing) {
    b.GraphicControl(1 << 2, v == Variant::DelayChanged ? 30 : 20, 0);
    if (v == Variant::Cropped) {
      // The loop bounds repeat those of SecondFrame, and the position (4,5) and size 3x2 passed to
      // Image describe the same rectangle. All of them have to move together, or the composited
      // page no longer equals `two`.
      std::vector<uint8_t> block;
      for (int y = 5; y < 7; ++y)
        for (int x = 4; x < 7; ++x) block.push_back(two[size_t(y * kSide + x)]);
      b.Image(4, 5, 3, 2, block, 2);
    } else {
      b.Image(0, 0, kSide, kSide, order(two, kSide, kSide), 2, flags, local);
    }
  }
  b.Trailer();
  const testgif::Bytes& bytes = b.bytes();
  // Constructed from a pair of iterators because the data contains zero bytes, which would end a
  // string built from a plain pointer.
  return std::string(bytes.begin(), bytes.end());
}

std::string Write(const hosttest::ScratchDir& dir, const std::string& name, Variant v) {
  hosttest::WriteBytes(dir / name, Build(v));
  return dir / name;
}

hosttest::RunResult Vgif(std::vector<std::string> args, const std::string& scratch) {
  // The tool's path goes in front as the program to run, so callers list only the subcommand and
  // its operands. `args` is a copy, and the caller's list stays as it was.
  args.insert(args.begin(), VGIF_TOOL);
  return hosttest::Run(args, scratch);
}

// --- Sheets ---------------------------------------------------------------

struct LayoutCase {
  uint32_t width, height;
  int32_t count;
  SheetOptions options;
};

class SheetLayoutTest : public testing::TestWithParam<LayoutCase> {};

TEST_P(SheetLayoutTest, GridHoldsEveryThumbnailAtTheAskedSize) {
  const LayoutCase c = GetParam();
  const SheetLayout l = LayOutSheet(c.width, c.height, c.count, c.options);
  // Every thumbnail has a cell, and no row is left empty.
  EXPECT_GE(l.columns * l.rows, c.count);
  // Seven pictures in three columns need three rows: the nine cells hold them, and the first two
  // rows with their six cells do not. A fourth row would fail here.
  EXPECT_LT((l.rows - 1) * l.columns, c.count);
  if (c.options.columns > 0) {
    // A request for more columns than there are pictures is cut to the picture count, so a sheet
    // of two pictures asked for five columns gets two.
    EXPECT_EQ(l.columns, std::min(c.options.columns, c.count));
  }
  // The thumbnail keeps the screen's proportions (within rounding).
  EXPECT_NEAR(double(l.thumbWidth) / l.thumbHeight, double(c.width) / c.height, 0.05);
  const int32_t longer = std::max(l.thumbWidth, l.thumbHeight);
  if (c.options.thumbnailSize > 0) {
    // Larger screens shrink to the size; smaller ones grow by whole multiples up to it.
    EXPECT_LE(longer, c.options.thumbnailSize);
    // A 16x16 screen with a limit of 100 can grow to 96, six times its size, and 96 % 16 is 0.
    // Stretching it to exactly 100 would pass the upper bound above and fail the remainder check.
    if (std::max(c.width, c.height) >= uint32_t(c.options.thumbnailSize))
      EXPECT_EQ(longer, c.options.thumbnailSize);
    else
      EXPECT_EQ(longer % std::max(c.width, c.height), 0u);
  }
  // The last cell lies on the sheet.
  const int32_t last = c.count - 1;
  EXPECT_LE(l.PictureX(last) + l.thumbWidth, l.width);
  EXPECT_LE(l.PictureY(last) + l.thumbHeight + l.labelHeight, l.height);
  // Of the shapes listed below, only the one with 300 pictures is long enough to get here. The
  // ratio limits apply to the whole sheet, labels and margins included, not to one thumbnail.
  if (c.options.columns == 0 && c.count >= 100) {
    // Long files default to a wide sheet of small thumbnails.
    EXPECT_LE(longer, 120);
    EXPECT_GT(double(l.width) / l.height, 1.0);
    EXPECT_LT(double(l.width) / l.height, 2.5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SheetLayoutTest,
    testing::Values(LayoutCase{96, 64, 6, {}}, LayoutCase{96, 64, 1, {}},
                    LayoutCase{472, 298, 300, {}}, LayoutCase{1000, 200, 40, {}},
                    LayoutCase{20, 50, 10, {4, 0}}, LayoutCase{640, 480, 7, {3, 100}},
                    LayoutCase{16, 16, 3, {0, 100}}, LayoutCase{300, 300, 2, {5, 300}}));

TEST(Thumbnail, OneToOneIsTheFrameOverTheCheckerboard) {
  RgbaImage frame(5, 4);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      uint8_t* p = frame.At(x, y);
      // Red encodes the column and green the row, at most 160 and 150, so no two pixels share a
      // colour and a shifted or swapped copy cannot pass.
      p[0] = uint8_t(x * 40), p[1] = uint8_t(y * 50), p[2] = 7;
      p[3] = (x + y) % 3 == 0 ? 0 : 255;
    }
  const RgbaImage t = Thumbnail(frame, 5, 4);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 5; ++x) {
      const uint8_t* p = frame.At(x, y);
      const Rgb under = CheckerColour(x, y);
      // Where alpha is 0 the frame's own colour must not come through: (0,0) and (1,2) show the
      // checkerboard at their position. The result is opaque everywhere, even there.
      const Rgb want = p[3] ? Rgb{p[0], p[1], p[2]} : under;
      EXPECT_EQ((Rgb{t.At(x, y)[0], t.At(x, y)[1], t.At(x, y)[2]}), want) << x << "," << y;
      EXPECT_EQ(t.At(x, y)[3], 255);
    }
}

TEST(Thumbnail, HalfSizeAveragesEachTwoByTwoBlock) {
  RgbaImage frame(4, 2);
  // Indexed by column first, then row, so the first two pairs form the left 2x2 block and the last
  // two the right one.
  const uint8_t values[4][2] = {{0, 100}, {200, 40}, {10, 20}, {30, 40}};
  for (int32_t x = 0; x < 4; ++x)
    for (int32_t y = 0; y < 2; ++y) {
      uint8_t* p = frame.At(x, y);
      p[0] = p[1] = p[2] = values[x][y];
      p[3] = 255;
    }
  const RgbaImage t = Thumbnail(frame, 2, 1);
  // The mean is taken over the stored byte values: 340 / 4 = 85 here and 100 / 4 = 25 for the
  // right block. The added 2 is the usual half divisor for rounding to nearest.
  EXPECT_EQ(t.At(0, 0)[0], (0 + 100 + 200 + 40 + 2) / 4);
  EXPECT_EQ(t.At(1, 0)[0], (10 + 20 + 30 + 40 + 2) / 4);
}

TEST(ContactSheet, ThumbnailsAreTheCompositedFramesWithOutlineAndLabel) {
  hosttest::ScratchDir dir;
  const std::string path = Write(dir, "cropped.gif", Variant::Cropped);
  GifReader gif(path);
  SheetOptions options;
  // At one to one, thumbnail coordinates equal screen coordinates, so the page rectangles below
  // can be compared without scaling.
  options.thumbnailSize = kSide;  // 1:1
  ContactSheet sheet(kSide, kSide, gif.pageCount(), options);
  Compositor compositor(kSide, kSide);
  std::vector<RgbaImage> frames;
  // Pages are numbered from 1 and must be composited in order, because page 2 of the cropped file
  // is only a block drawn over page 1. `frames` keeps its own copies, counted from 0, for the
  // comparison afterwards.
  for (int32_t n = 1; n <= gif.pageCount(); ++n) {
    Page page = gif.load(n);
    frames.push_back(compositor.Add(page));
    sheet.Add(frames.back(), page.info);
  }
  const SheetLayout& l = sheet.layout();
  ASSERT_EQ(l.thumbWidth, kSide);
  const Rgb outline{255, 0, 200};
  for (int32_t i = 0; i < 2; ++i) {
    const RgbaImage expected = Thumbnail(frames[size_t(i)], kSide, kSide);
    // The page's rectangle: page 1 the whole screen, page 2 the 3x2 block at (4,5).
    const int32_t left = i == 0 ? 0 : 4, top = i == 0 ? 0 : 5;
    // The right and bottom edges are exclusive: 4 + 3 = 7 and 5 + 2 = 7. A block only two rows
    // high has no interior, so all six of its pixels are expected in the outline colour, while
    // page 1 gets a one-pixel ring.
    const int32_t right = i == 0 ? kSide : 7, bottom = i == 0 ? kSide : 7;
    for (int32_t y = 0; y < kSide; ++y)
      for (int32_t x = 0; x < kSide; ++x) {
        const uint8_t* got = sheet.image().At(l.PictureX(i) + x, l.PictureY(i) + y);
        const bool inside = x >= left && x < right && y >= top && y < bottom;
        const bool border = inside && (x == left || x == right - 1 || y == top || y == bottom - 1);
        const Rgb want =
            border ? outline
                   : Rgb{expected.At(x, y)[0], expected.At(x, y)[1], expected.At(x, y)[2]};
        EXPECT_EQ((Rgb{got[0], got[1], got[2]}), want) << "thumbnail " << i << " " << x << "," << y;
      }
    // The label below the picture has text in it.
    const Rgb background{40, 40, 40};
    // Only the number of pixels that differ from the background is checked, which leaves the
    // wording and the glyph shapes free to change.
    int textPixels = 0;
    for (int32_t y = 0; y < l.labelHeight; ++y)
      for (int32_t x = 0; x < l.cellWidth - 6; ++x) {
        const uint8_t* p =
            sheet.image().At(l.PictureX(i) + x, l.PictureY(i) + l.thumbHeight + 2 + y);
        if (!(Rgb{p[0], p[1], p[2]} == background)) ++textPixels;
      }
    EXPECT_GT(textPixels, 20) << "label of thumbnail " << i;
  }
}

TEST(ContactSheet, LongFileStreamsFramesInsteadOfKeepingThem) {
  // 600 one-pixel pages on a 400x400 screen: keeping every composited frame
  // would take 600 x 640 KB; the sheet itself is a few MB.
  constexpr int kPages = 600;
  GifBuilder b;
  b.Header(400, 400, 0x80 | 0x01).ColorTable(testgif::TestPalette(4)).Loop(0);
  for (int i = 0; i < kPages; ++i)
    b.GraphicControl(1 << 2, 2, 0)
        .Image(uint16_t(i % 400), uint16_t(i / 2 % 400), 1, 1, {uint8_t(1 + i % 3)}, 2);
  b.Trailer();
  hosttest::ScratchDir dir;
  hosttest::WriteBytes(dir / "long.gif", std::string(b.bytes().begin(), b.bytes().end()));
  // The command runs as a process of its own, so the peak is not mixed with what this test program
  // holds. Keeping all 600 frames would need about 366 MiB, well past the limit of 150.
  const hosttest::RunResult run = hosttest::RunMeasured(
      {VGIF_TOOL, "sheet", dir / "long.gif", "-o", dir / "sheet.png"}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_LT(run.peakMiB, 150) << "MiB at peak";
  RecordProperty("peak_mib", int(run.peakMiB));
  const RgbaImage png = ReadPngRgba(dir / "sheet.png");
  // Default options here must give the same size as the command without size arguments, which
  // holds the tool to the library's defaults.
  const SheetLayout l = LayOutSheet(400, 400, kPages, {});
  EXPECT_EQ(png.width, l.width);
  EXPECT_EQ(png.height, l.height);
}

// --- Comparison -------------------------------------------------------------

struct PairCase {
  // Becomes the suffix of the test's name, so it has to be unique and made of letters, digits and
  // underscores.
  const char* name;
  Variant b;
  bool same;         // composited comparison
  bool sameRaw;      // --raw comparison
  const char* kind;  // first difference when not the same
  // Zero stands for a difference of the file as a whole, such as its loop or page count; x and y
  // are -1 when no single pixel is meant.
  int32_t page;
  int32_t x, y;
};

class DiffPairs : public testing::TestWithParam<PairCase> {};

TEST_P(DiffPairs, ToldApartAsAViewerWouldAndByStorage) {
  const PairCase c = GetParam();
  hosttest::ScratchDir dir;
  const std::string a = Write(dir, "a.gif", Variant::Plain);
  const std::string b = Write(dir, "b.gif", c.b);

  const Comparison shown = CompareGifs(a, b);
  EXPECT_EQ(shown.same, c.same);
  if (!c.same) {
    // Fatal on purpose, since front() on an empty list is undefined.
    ASSERT_FALSE(shown.differences.empty());
    const Difference& d = shown.differences.front();
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.page, c.page);
    EXPECT_EQ(d.x, c.x);
    EXPECT_EQ(d.y, c.y);
  }
  // The raw comparison looks at the stored pages instead of the composited result. Interlacing and
  // local tables still count as the same there; a cropped page or a reordered palette does not.
  CompareOptions raw;
  raw.raw = true;
  EXPECT_EQ(CompareGifs(a, b, raw).same, c.sameRaw);

  // The tool: exit 0 same, 1 different; the first line names the difference.
  const hosttest::RunResult run = Vgif({"diff", a, b}, dir.path());
  EXPECT_EQ(run.status, c.same ? 0 : 1) << run.err;
  if (c.same)
    EXPECT_EQ(run.out, "same frames\n");
  else
    EXPECT_NE(run.out.find(shown.differences.front().Describe()), std::string::npos) << run.out;
  EXPECT_EQ(Vgif({"diff", "--raw", a, b}, dir.path()).status, c.sameRaw ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, DiffPairs,
    testing::Values(
        PairCase{"identical", Variant::Plain, true, true, "", 0, -1, -1},
        PairCase{"interlaced", Variant::Interlaced, true, true, "", 0, -1, -1},
        PairCase{"local_tables", Variant::LocalTables, true, true, "", 0, -1, -1},
        PairCase{"cropped", Variant::Cropped, true, false, "", 0, -1, -1},
        PairCase{"permuted_palette", Variant::PermutedPalette, true, false, "", 0, -1, -1},
        PairCase{"one_pixel", Variant::OnePixelChanged, false, false, "pixels", 2, 1, 2},
        PairCase{"delay", Variant::DelayChanged, false, false, "delay", 2, -1, -1},
        PairCase{"page_missing", Variant::PageMissing, false, false, "page_count", 0, -1, -1},
        PairCase{"no_loop", Variant::NoLoop, false, false, "loop", 0, -1, -1}),
    [](const testing::TestParamInfo<PairCase>& info) { return std::string(info.param.name); });

TEST(Diff, PictureMarksTheDifferingPixelAndJsonNamesIt) {
  hosttest::ScratchDir dir;
  const std::string a = Write(dir, "a.gif", Variant::Plain);
  const std::string b = Write(dir, "b.gif", Variant::OnePixelChanged);
  const hosttest::RunResult run =
      Vgif({"diff", a, b, "--json", "-o", dir / "diff.png"}, dir.path());
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.out.find("\"same\": false"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"kind\": \"pixels\", \"page\": 2, \"x\": 1, \"y\": 2"),
            std::string::npos)
      << run.out;
  const RgbaImage picture = ReadPngRgba(dir / "diff.png");
  ASSERT_EQ(picture.height, kSide);
  // Measured from the right edge, so the check does not depend on how much space lies between the
  // panels.
  const int32_t marked = picture.width - kSide;  // the third panel
  for (int32_t y = 0; y < kSide; ++y)
    for (int32_t x = 0; x < kSide; ++x) {
      const uint8_t* p = picture.At(marked + x, y);
      // Only pure red counts as a mark. The test demands it at (1,2) and forbids it at the other
      // 63 pixels, so a mark spilling onto a neighbour fails.
      const bool red = p[0] == 255 && p[1] == 0 && p[2] == 0;
      EXPECT_EQ(red, x == 1 && y == 2) << x << "," << y;
    }
}

TEST(Diff, ErrorsExitWithTwo) {
  hosttest::ScratchDir dir;
  const std::string a = Write(dir, "a.gif", Variant::Plain);
  hosttest::WriteBytes(dir / "text.gif", "not a picture\n");
  // An unreadable file, a file that is no GIF despite its name and a missing operand must all give
  // 2, so that scripts can tell an error from 1, which means the files differ. Each failure prints
  // exactly one line.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"diff", a, dir / "missing.gif"},
        std::vector<std::string>{"diff", a, dir / "text.gif"},
        std::vector<std::string>{"diff", a}}) {
    const hosttest::RunResult run = Vgif(args, dir.path());
    EXPECT_EQ(run.status, 2) << args.back();
    EXPECT_EQ(run.ErrLines().size(), 1u) << run.err;
  }
}

}  // namespace
