// The host library against the codec: save -> load round trips, edits,
// compositing, quantisation quality, size limits and kernel cleanliness.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "../tools/HostTestSupport.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "TestPictures.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"
#include "vantor/gif/Quantizer.h"

namespace {

using namespace Vantor::Gif;
using hosttest::Pattern;

Frame Indexed(IndexedImage image, PageAttributes a = {}) {
  Frame f;
  f.image = std::move(image);
  f.attributes = a;
  return f;
}

// One parameter set. The colour count decides how many bits an index needs, and the interlace flag
// changes the order in which rows are stored.
struct RoundTripCase {
  int colours;
  bool interlace;
};

class IndexedRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Writes three pages with different sizes, offsets and disposals, then reads them back through
// GifReader and again through giflib, so an error that the writer and reader share still shows up.
TEST_P(IndexedRoundTrip, PixelsPaletteAndAttributesComeBack) {
  const RoundTripCase c = GetParam();
  hosttest::ScratchDir dir;
  std::vector<Frame> frames;
  PageAttributes a1;
  // GIF stores delays in hundredths of a second, so the delays here are multiples of 10 ms: 120 ms
  // becomes 12 and comes back unchanged. A value such as 125 could not round trip.
  a1.delayMs = 120;
  a1.disposal = 1;
  PageAttributes a2;
  a2.left = 3;
  a2.top = 5;
  a2.delayMs = 70;
  a2.disposal = 2;
  // Index 1 exists even in the two-colour case, so the same attributes suit each parameter set.
  a2.transparentIndex = 1;
  a2.userInput = true;
  PageAttributes a3;
  a3.left = 1;
  a3.disposal = 3;
  frames.push_back(Indexed(Pattern(17, 11, c.colours, 0), a1));
  frames.push_back(Indexed(Pattern(9, 6, c.colours, 1), a2));
  // The offset pages stay inside the 17x11 area of the first: 3 + 9 = 12 and 5 + 6 = 11 for the
  // second, 1 + 16 = 17 for the third. The screen size expected below depends on this.
  frames.push_back(Indexed(Pattern(16, 11, c.colours, 2), a3));
  SaveOptions options;
  options.loopCount = 3;
  options.comment = "round trip";
  options.interlace = c.interlace;
  const std::string path = dir / "round.gif";
  CreateGif(path, frames, options);

  {
    // The reader lives in its own block, so it is destroyed before the kernel check and before
    // giflib's turn.
    GifReader gif(path);
    EXPECT_EQ(gif.pageCount(), 3);
    EXPECT_EQ(gif.screenWidth(), 17u);
    EXPECT_EQ(gif.screenHeight(), 11u);
    ASSERT_TRUE(gif.loopCount());
    EXPECT_EQ(*gif.loopCount(), 3u);
    // The comment is given once for the whole file, yet it has to be found when asking for the
    // first page and for the last.
    EXPECT_EQ(gif.comment(1).value_or(""), "round trip");
    EXPECT_EQ(gif.comment(3).value_or(""), "round trip");
    for (int32_t n = 1; n <= 3; ++n) {
      SCOPED_TRACE(n);
      // Page numbers start at 1 while the vector starts at 0, hence the n - 1.
      const Frame& f = frames[size_t(n - 1)];
      const IndexedImage& want = std::get<IndexedImage>(f.image);
      Page page = gif.load(n);
      EXPECT_EQ(page.info.interlaced, c.interlace);
      EXPECT_EQ(page.image.width, want.width);
      EXPECT_EQ(page.image.height, want.height);
      // The source pixels run from top to bottom, so for an interlaced page this also checks that
      // load puts the rows back in order.
      EXPECT_EQ(page.image.pixels, want.pixels);
      for (uint8_t v : want.pixels) {  // every colour in use keeps its entry
        // The palette sizes are not compared, because GIF colour tables hold a power of two
        // entries: three colours need a table of four. The assertion also guards the palette
        // lookup that follows.
        ASSERT_LT(v, page.image.palette.size());
        EXPECT_EQ(page.image.palette[v], want.palette[v]);
      }
      EXPECT_EQ(page.info.attributes.left, f.attributes.left);
      EXPECT_EQ(page.info.attributes.top, f.attributes.top);
      EXPECT_EQ(page.info.attributes.delayMs, f.attributes.delayMs);
      EXPECT_EQ(page.info.attributes.disposal, f.attributes.disposal);
      EXPECT_EQ(page.info.attributes.transparentIndex, f.attributes.transparentIndex);
      EXPECT_EQ(page.info.attributes.userInput, f.attributes.userInput);
      PageInfo quick = gif.info(n);  // attributes without the pixels
      EXPECT_EQ(quick.attributes.delayMs, f.attributes.delayMs);
      EXPECT_EQ(quick.colorCount, page.info.colorCount);
    }
  }
  testgif::ExpectKernelClean();

  // An independent decoder sees the same pages.
  testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(path));
  // These are assertions rather than expectations because the loop below indexes ref.pages and
  // must not run on a failed or short decode.
  ASSERT_TRUE(ref.ok) << "giflib error " << ref.error;
  ASSERT_EQ(ref.pages.size(), 3u);
  EXPECT_EQ(ref.loopCount, 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ref.pages[i].raster, std::get<IndexedImage>(frames[i].image).pixels) << i;
    // giflib reports hundredths of a second, so 7 times 10 must match the 70 ms of the second
    // page.
    EXPECT_EQ(ref.pages[i].delayCs * 10, int(frames[i].attributes.delayMs)) << i;
  }
}

// The counts need 1, 2, 4 and 8 bits per index. Three and 200 do not fill their tables, and those
// two cases are also the interlaced ones.
INSTANTIATE_TEST_SUITE_P(Depths, IndexedRoundTrip,
                         testing::Values(RoundTripCase{2, false}, RoundTripCase{3, true},
                                         RoundTripCase{16, false}, RoundTripCase{200, true}));

// Paints blocks 3 pixels wide and 2 high in five colours, crossed by transparent diagonals. For k
// = 2 the colour is (100, 140, 36); at k = 4 the channels are 200, 80 and 144, so nothing wraps in
// a byte.
RgbaImage FewColours(int32_t w, int32_t h) {
  RgbaImage image(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = image.At(x, y);
      int k = (x / 3 + y / 2) % 5;
      p[0] = uint8_t(k * 50);
      p[1] = uint8_t(200 - k * 30);
      p[2] = uint8_t(k * k * 9);
      // Transparent pixels keep the colour of their block, so only the alpha value sets them apart
      // from their neighbours.
      p[3] = (x + y) % 7 == 0 ? 0 : 255;
    }
  return image;
}

TEST(RgbaSave, ExactColoursAndTransparencySurvive) {
  hosttest::ScratchDir dir;
  const RgbaImage source = FewColours(23, 14);
  std::vector<Frame> frames(2);
  frames[0].image = source;
  frames[1].image = source;
  frames[1].attributes.left = 0;
  const std::string path = dir / "rgba.gif";
  CreateGif(path, frames);
  GifReader gif(path);
  for (int32_t n = 1; n <= 2; ++n) {
    Page page = gif.load(n);
    // Five colours and the transparent index make six entries, which is more than the 4 of two
    // bits and within the 8 of three.
    EXPECT_LE(page.info.bitsPerPixel, 3);  // five colours and a transparent index fit in 3 bits
    ASSERT_TRUE(page.info.attributes.transparentIndex);
    RgbaImage back = ToRgba(page.image, page.info.attributes.transparentIndex);
    ASSERT_EQ(back.pixels.size(), source.pixels.size());
    for (size_t i = 0; i < source.pixels.size(); i += 4) {
      // A transparent pixel is stored only as the transparent index, so its former colour is lost
      // and just the alpha is compared. Opaque pixels must match in all four bytes.
      if (source.pixels[i + 3] == 0) {
        EXPECT_EQ(back.pixels[i + 3], 0) << i / 4;
      } else {
        EXPECT_EQ(
            std::vector<uint8_t>(back.pixels.begin() + long(i), back.pixels.begin() + long(i) + 4),
            std::vector<uint8_t>(source.pixels.begin() + long(i),
                                 source.pixels.begin() + long(i) + 4))
            << i / 4;
      }
    }
  }
}

// A photograph-like picture: smooth colour fields, texture and noise, far
// more colours than a palette holds.
RgbaImage Photo(int32_t w, int32_t h) {
  RgbaImage image(w, h);
  // The fixed seed makes the engine repeat its sequence on each run. The standard leaves the
  // algorithm of normal_distribution open, so the noise may differ between standard libraries and
  // the error bounds need some slack.
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 6);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      double u = double(x) / w, v = double(y) / h;
      double sky = 1 - v;
      double r = 90 + 120 * u * sky + 40 * std::sin(u * 9 + v * 3) + noise(random);
      double g = 110 + 100 * v + 30 * std::cos(u * 13) + noise(random);
      double b = 200 * sky + 40 * std::sin(v * 17 + u * 5) + noise(random);
      uint8_t* p = image.At(x, y);
      // Clamping comes before the cast because converting a double outside the range of uint8_t is
      // undefined. Blue does go below zero near the bottom, where sky is close to 0 and the sine
      // can take away 40.
      p[0] = uint8_t(std::clamp(r, 0.0, 255.0));
      p[1] = uint8_t(std::clamp(g, 0.0, 255.0));
      p[2] = uint8_t(std::clamp(b, 0.0, 255.0));
      p[3] = 255;
    }
  return image;
}

// Averages the distance between each source pixel and the palette entry chosen for it. Alpha is
// ignored, the source needs at least as many pixels as the result, and an empty result would
// divide by zero.
double MeanError(const RgbaImage& source, const QuantizeResult& q) {
  double total = 0;
  const size_t n = q.image.pixels.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = &source.pixels[i * 4];
    total += PerceptualDistance(Rgb{p[0], p[1], p[2]}, q.image.palette[q.image.pixels[i]]);
  }
  return total / double(n);
}

TEST(Quantizer, MedianCutBeatsAFixedPaletteOnAPhotoLikeImage) {
  const RgbaImage photo = Photo(160, 120);
  // The picture has 160 x 120 = 19200 pixels, so its colour count stays well under 100000. More
  // than 5000 colours cannot fit in 256 entries, which is why the results below must not be exact.
  ASSERT_GT(CountColors(photo, 100000), 5000u);
  // The fixed 6x6x6 cube is what a quantiser must clearly beat.
  std::vector<Rgb> cube;
  // Steps of 51 reach from 0 to 5 * 51 = 255. The 216 entries can all be addressed with a uint8_t
  // index.
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b)
        cube.push_back(Rgb{uint8_t(r * 51), uint8_t(g * 51), uint8_t(b * 51)});
  QuantizeResult fixed;
  fixed.image.palette = cube;
  // Searches the whole cube for each pixel with the same distance that MeanError uses, so the cube
  // gets its best possible score. On a tie the lower index stays.
  for (size_t i = 0; i < photo.pixels.size(); i += 4) {
    size_t best = 0;
    double bestDistance = 1e30;
    for (size_t k = 0; k < cube.size(); ++k) {
      double d = PerceptualDistance(Rgb{photo.pixels[i], photo.pixels[i + 1], photo.pixels[i + 2]},
                                    cube[k]);
      if (d < bestDistance) bestDistance = d, best = k;
    }
    fixed.image.pixels.push_back(uint8_t(best));
  }
  const double fixedError = MeanError(photo, fixed);

  // Dithering gives up accuracy in single pixels to get local averages right, so its bound is
  // looser than that of plain 8-bit output. Sixteen entries get the loosest bound.
  struct Case {
    int bits;
    bool dither;
    double bound;
  } cases[] = {{8, false, 2.5}, {8, true, 3.5}, {4, false, 7.0}};
  for (const Case& c : cases) {
    QuantizeOptions options;
    options.bits = c.bits;
    options.dither = c.dither;
    QuantizeResult q = Quantize(photo, options);
    ASSERT_LE(q.image.palette.size(), size_t(1) << c.bits);
    EXPECT_FALSE(q.exact);
    const double error = MeanError(photo, q);
    std::printf("quantised to %d bits%s: mean error %.3f (fixed 216-colour cube: %.3f)\n", c.bits,
                c.dither ? " with dithering" : "", error, fixedError);
    EXPECT_LT(error, c.bound);
    // Only the plain 8-bit result is held against the cube: 16 colours against 216 would not be a
    // fair match, and dithering raises the error per pixel.
    if (c.bits == 8 && !c.dither) {
      EXPECT_LT(error, fixedError * 0.6);
    }
  }
}

TEST(Quantizer, ExactPaletteWhenColoursFit) {
  RgbaImage image = FewColours(10, 10);
  QuantizeOptions options;
  options.bits = 3;
  QuantizeResult q = Quantize(image, options);
  EXPECT_TRUE(q.exact);
  ASSERT_TRUE(q.transparentIndex);
  EXPECT_EQ(q.image.palette.size(), 6u);  // five colours and the transparent entry
  options.bits = 2;                       // four entries cannot hold them: reduced instead
  QuantizeResult reduced = Quantize(image, options);
  EXPECT_FALSE(reduced.exact);
  EXPECT_LE(reduced.image.palette.size(), 4u);
  // Transparency has to survive the reduction too, even though it competes with the colours for
  // the four entries.
  ASSERT_TRUE(reduced.transparentIndex);
}

// Solid single-colour pages tell apart which page ended up where.
Frame Solid(uint8_t value, int32_t w = 4, int32_t h = 3) {
  IndexedImage image;
  image.width = w;
  image.height = h;
  // The palette is the same for each page, so pages are told apart by index and not by colour. The
  // value passed in must be 0 to 3.
  for (int i = 0; i < 4; ++i) image.palette.push_back(Rgb{uint8_t(i * 60), uint8_t(i * 20), 9});
  image.pixels.assign(size_t(w * h), value);
  return Indexed(image);
}

// Returns the first index of each page in file order, with 255 for a page without pixels, which
// cannot be mistaken for 0 to 3. The reader is local, so the file is closed again before the next
// edit.
std::vector<uint8_t> PageValues(const std::string& path) {
  std::vector<uint8_t> values;
  GifReader gif(path);
  gif.forEachPage([&](const Page& p) {
    values.push_back(p.image.pixels.empty() ? 255 : p.image.pixels[0]);
    return true;
  });
  return values;
}

TEST(Editing, AppendInsertReplaceDeleteInPlace) {
  hosttest::ScratchDir dir;
  const std::string path = dir / "edit.gif";
  SaveOptions twoBits;  // the file's depth holds all four values of the later pages
  twoBits.bitsPerPixel = 2;
  CreateGif(path, {Solid(0), Solid(1)}, twoBits);
  AppendPage(path, Solid(2));
  EXPECT_EQ(PageValues(path), (std::vector<uint8_t>{0, 1, 2}));
  // Inserting at 2 makes the new page number 2 and moves the old second page back, turning 0, 1, 2
  // into 0, 3, 1, 2.
  InsertPage(path, 2, Solid(3));
  EXPECT_EQ(PageValues(path), (std::vector<uint8_t>{0, 3, 1, 2}));
  InsertPage(path, 1, Solid(2));
  EXPECT_EQ(PageValues(path), (std::vector<uint8_t>{2, 0, 3, 1, 2}));
  ReplacePage(path, 3, Solid(1));
  EXPECT_EQ(PageValues(path), (std::vector<uint8_t>{2, 0, 1, 1, 2}));
  ReplacePage(path, 5, Solid(0));
  EXPECT_EQ(PageValues(path), (std::vector<uint8_t>{2, 0, 1, 1, 0}));
  DeletePage(path, 2);
  EXPECT_EQ(PageValues(path), (std::vector<uint8_t>{2, 1, 1, 0}));
  // A page number of -1 means the last page.
  DeletePage(path, -1);
  EXPECT_EQ(PageValues(path), (std::vector<uint8_t>{2, 1, 1}));
  testgif::ExpectKernelClean();
  // Only edit.gif itself may remain in the directory after the edits.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "temporary files left behind";
}

// The file has a single page, so deleting page 1 would leave none, and 3 lies beyond the position
// just after the end.
TEST(Editing, RefusedEditsLeaveTheFileAsItWas) {
  hosttest::ScratchDir dir;
  const std::string path = dir / "keep.gif";
  CreateGif(path, {Solid(0)});
  const std::string before = hosttest::ReadText(path);
  struct Case {
    const char* name;
    std::function<void()> edit;
  } cases[] = {
      {"delete the only page", [&] { DeletePage(path, 1); }},
      {"delete past the end", [&] { DeletePage(path, 2); }},
      {"insert far past the end", [&] { InsertPage(path, 3, Solid(1)); }},
      {"replace page 0", [&] { ReplacePage(path, 0, Solid(1)); }},
      {"append an empty frame", [&] { AppendPage(path, Indexed(IndexedImage{})); }},
      {"append no frames", [&] { AppendPages(path, {}); }},
      {"append frames with an empty one among them",
       [&] {
         // The first frame is valid, so the edit must be refused as a whole: a file that had
         // already gained Solid(1) would fail the comparison.
         AppendPages(path, {Solid(1), Indexed(IndexedImage{}), Solid(2)});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.edit(), Error);
    // The cases run one after another on the same file, so this comparison also ensures that the
    // next case starts from the single page it expects.
    EXPECT_EQ(hosttest::ReadText(path), before);
  }
  const std::string notGif = dir / "text.gif";
  hosttest::WriteBytes(notGif, "just some text, long enough to be read as a header");
  try {
    AppendPage(notGif, Solid(1));
    ADD_FAILURE() << "appending to a text file succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), FILTER_BAD_FORMAT) << e.Line();
  }
  EXPECT_EQ(hosttest::ReadText(notGif), "just some text, long enough to be read as a header");
  testgif::ExpectKernelClean();
}

// Pages for compositing: a w x h page of one index at (left, top).
Page Sprite(int32_t left, int32_t top, int32_t w, int32_t h, uint8_t index, uint32_t disposal,
            std::optional<uint8_t> transparent = std::nullopt) {
  Page p;
  p.image.width = w;
  p.image.height = h;
  p.image.pixels.assign(size_t(w * h), index);
  // Each entry has one channel set, to a value found nowhere else in the palette. Row relies on
  // these numbers to name the colours, so the two must change together.
  p.image.palette = {Rgb{10, 0, 0}, Rgb{0, 20, 0}, Rgb{0, 0, 30}};
  p.info.width = w;
  p.info.height = h;
  p.info.attributes.left = left;
  p.info.attributes.top = top;
  p.info.attributes.disposal = disposal;
  p.info.attributes.transparentIndex = transparent;
  return p;
}

// The red channel of a 3x1 screen, '.' for transparent.
std::string Row(const RgbaImage& f) {
  std::string s;
  for (int32_t x = 0; x < f.width; ++x) {
    const uint8_t* p = f.At(x, 0);
    // Alpha is tested first because the colour of a transparent pixel does not matter. A colour
    // outside Sprite's palette gives '?', which matches no expected row.
    s += p[3] == 0 ? '.' : p[0] == 10 ? 'R' : p[1] == 20 ? 'G' : p[2] == 30 ? 'B' : '?';
  }
  return s;
}

// A page's disposal shows only when the next page is added. In "clear", the second page gives RGG,
// then its two pixels become transparent before B is drawn, leaving "B..". In "restore", GGR goes
// back to RRR first, so the third page gives RRB.
TEST(Compositor, DisposalMethodsAndClipping) {
  struct Case {
    const char* name;
    std::vector<Page> pages;
    std::vector<std::string> frames;
  } cases[] = {
      {"keep", {Sprite(0, 0, 3, 1, 0, 1), Sprite(1, 0, 1, 1, 1, 0)}, {"RRR", "RGR"}},
      {"clear",
       {Sprite(0, 0, 3, 1, 0, 1), Sprite(1, 0, 2, 1, 1, 2), Sprite(0, 0, 1, 1, 2, 0)},
       {"RRR", "RGG", "B.."}},
      {"restore",
       {Sprite(0, 0, 3, 1, 0, 1), Sprite(0, 0, 2, 1, 1, 3), Sprite(2, 0, 1, 1, 2, 0)},
       {"RRR", "GGR", "RRB"}},
      {"restore first page", {Sprite(1, 0, 1, 1, 0, 3), Sprite(0, 0, 1, 1, 1, 0)}, {".R.", "G.."}},
      {"transparent index skipped",
       {Sprite(0, 0, 3, 1, 0, 1), Sprite(0, 0, 3, 1, 1, 0, 1)},
       {"RRR", "RRR"}},
      {"clipped right and below",
       {Sprite(2, 0, 5, 4, 1, 2), Sprite(0, 0, 1, 1, 0, 0)},
       {"..G", "R.."}},
      {"clipped left", {Sprite(-2, 0, 3, 1, 2, 0)}, {"B.."}},
      {"entirely off screen", {Sprite(7, 9, 3, 3, 2, 2), Sprite(0, 0, 1, 1, 2, 0)}, {"...", "B.."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The compositor carries its screen from one Add to the next, so each case needs a new one.
    Compositor compositor(3, 1);
    for (size_t i = 0; i < c.pages.size(); ++i)
      EXPECT_EQ(Row(compositor.Add(c.pages[i])), c.frames[i]) << i;
  }
}

TEST(Limits, OversizedPagesAreRefusedBeforeAllocation) {
  hosttest::ScratchDir dir;
  // A descriptor claiming 60000 x 50000 pixels over a few bytes of data.
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(60000, 50000, 1)
      .ImageDescriptor(0, 0, 60000, 50000)
      .ImageData(2, {0x44, 0x01})
      .Trailer();
  const std::string path = dir / "huge.gif";
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
  GifReader gif(path);
  // Opening the file and asking for its size must work despite the claimed 3,000,000,000 pixels;
  // only load has to refuse.
  EXPECT_EQ(gif.info(1).width, 60000);  // describing it needs no pixel memory
  try {
    (void)gif.load(1);
    ADD_FAILURE() << "the page was loaded";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Compositor(60000, 50000), Error);
  Limits small;
  small.maxPixelsPerPage = 10;
  GifReader strict(path, small);
  EXPECT_THROW((void)strict.load(1), Error);
}

// A limit met is a LimitExceeded that says which limit, the value the work
// would reach and the limit, in a sentence that names no tool's options.
TEST(Reader, LimitsMetAreTypedErrors) {
  hosttest::ScratchDir dir;
  testgif::GifBuilder b;
  // The page has 40 x 30 = 1200 pixels, which is above both limits set below.
  b.HeaderWithGlobalTable(40, 30, 1).ImageDescriptor(0, 0, 40, 30).ImageData(2, {0x44, 0x01});
  b.Trailer();
  const std::string path = dir / "page.gif";
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
  const uint64_t fileSize = b.bytes().size();
  Limits perPage;
  perPage.maxPixelsPerPage = 1000;
  Limits perByte;
  // The limit grows with the file, at one pixel per byte, but does not drop below the allowance of
  // 100. The expected limit is therefore the larger of 100 and the file size.
  perByte.maxPixelsPerFileByte = 1;
  perByte.pixelAllowance = 100;
  struct Case {
    const char* what;
    Limits limits;
    LimitExceeded::Kind kind;
    uint64_t limit;
  } cases[] = {
      {"pixels per page", perPage, LimitExceeded::Kind::kPixelsPerPage, 1000},
      {"pixels per byte", perByte, LimitExceeded::Kind::kPixelsPerFileByte,
       std::max<uint64_t>(100, fileSize)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)GifReader(path, c.limits).load(1);
      ADD_FAILURE() << "the page was loaded";
    } catch (const LimitExceeded& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_GE(e.value(), 1200u);
      EXPECT_EQ(e.limit(), c.limit);
      EXPECT_EQ(e.path(), path);
      EXPECT_EQ(std::string(e.what()).find("--"), std::string::npos) << e.what();
    }
  }
  try {
    Compositor(60000, 50000);
    ADD_FAILURE() << "a screen of 3e9 pixels was made";
  } catch (const LimitExceeded& e) {
    EXPECT_EQ(e.kind(), LimitExceeded::Kind::kPixelsPerPage);
    // The product 60000 x 50000 does not fit in a signed 32-bit integer, so the exact value shows
    // that it was computed in a wider or unsigned type.
    EXPECT_EQ(e.value(), 3000000000u);
    EXPECT_EQ(e.limit(), Limits{}.maxPixelsPerPage);
    EXPECT_EQ(std::string(e.what()).find("--"), std::string::npos) << e.what();
  }
}

TEST(Reader, ErrorsNameTheFileAndTheReason) {
  hosttest::ScratchDir dir;
  struct Case {
    const char* name;
    // The truncated case holds 7 bytes, because the literal ends at its zero byte. Its signature
    // is right but the 13 bytes of header and screen descriptor are cut short, so a read error is
    // expected and not a format error.
    std::string bytes;  // empty: the file does not exist
    int32_t code;
  } cases[] = {
      {"missing", "", FILTER_OPEN_FAILED},
      {"not a gif", "PNG\x0d\x0a and more bytes than a header", FILTER_BAD_FORMAT},
      {"truncated", "GIF89a\x10\x00", FILTER_READ_FAILED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (!c.bytes.empty()) hosttest::WriteBytes(path, c.bytes);
    try {
      GifReader gif(path);
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), c.code) << e.Line();
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // line begins with the path.
      EXPECT_EQ(e.Line().rfind(path + ": ", 0), 0u) << e.Line();
    }
  }
  // Failed opens must leave nothing behind in the kernel either.
  testgif::ExpectKernelClean();
}

}  // namespace
