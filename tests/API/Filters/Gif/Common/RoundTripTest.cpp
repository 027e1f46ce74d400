// Save, then read back: with giflib as an independent decoder and with the
// filter's own fltInfo/fltLoad/fltComment. Also the output size and speed
// against giflib's encoder on the same frames.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "FilterDriver.h"
#include "Gif.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "SaveHelpers.h"

namespace testgif {
namespace {

// Each test writes known pixels to one memory file through SaveIndexed or SaveHost, then compares
// what is read back with the IndexedImage that went in. ExpectGiflibPage judges the giflib decode,
// while ExpectLoadedAs and Comment judge the filter's own reading, so an error shared by the
// filter's writer and reader still shows. The tests share the name kFile, which the fixture
// empties before each test and removes afterwards. The last test instead sets the filter's output
// beside GiflibEncode's for the frames from ComparisonFrames.
const std::u16string kFile = u"round-trip.gif";

class RoundTripTest : public testing::Test {
 protected:
  void SetUp() override { PutMemoryFile(kFile, {}); }
  void TearDown() override { V_MemoryFileRemove(kFile.c_str()); }
};

// Asks twice: once for the length, once for the text. Returns an empty string both when there is
// no comment and when either call fails, so a caller can't tell these apart.
std::string Comment(const std::u16string& name, int page) {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  _COMMENTDISPATCH dispatch{};
  dispatch.FileName = name.c_str();
  dispatch.CommentType = COMMENT_TYPE_GIF;
  dispatch.LoadOptions = &options;
  // Buffer is still null and BufferSize zero from the value initialisation, which makes this the
  // length query.
  int32_t length = fltComment(&dispatch);
  if (length <= 0) return {};
  std::string text(size_t(length), '\0');
  dispatch.Buffer = reinterpret_cast<uint8_t*>(text.data());
  dispatch.BufferSize = uint32_t(length);
  int32_t got = fltComment(&dispatch);
  // Trims to the count the second call reports, so a shorter answer leaves no trailing NULs to
  // upset the comparison.
  text.resize(got > 0 ? size_t(got) : 0);
  return text;
}

// What a loaded page must show of the saved image.
void ExpectLoadedAs(const LoadedPage& page, const IndexedImage& image) {
  // A fatal assertion leaves only this helper, not the calling test. The status and size checks
  // come first because the row comparison below indexes the raster on the strength of them.
  ASSERT_EQ(page.infoStatus, FILTER_SUCCESS);
  ASSERT_EQ(page.loadStatus, FILTER_SUCCESS);
  ASSERT_EQ(page.bitmap.Width, image.width);
  ASSERT_EQ(page.bitmap.Height, image.height);
  // Loaded rows are stride bytes apart, while image.pixels holds width bytes per row with no gap.
  // Only the first width bytes of each row are compared, so padding may hold anything.
  const uint32_t stride = PaddedBytesPerLine(image.width, 8);
  ASSERT_EQ(page.raster.size(), size_t(stride) * size_t(image.height));
  for (int y = 0; y < image.height; ++y) {
    ASSERT_TRUE(std::equal(image.pixels.begin() + long(y) * image.width,
                           image.pixels.begin() + long(y + 1) * image.width,
                           page.raster.begin() + long(y) * stride))
        << "row " << y;
  }
  for (size_t i = 0; i < image.palette.size(); ++i) {
    EXPECT_EQ(page.palette[i].rgbRed, image.palette[i].r) << i;
    EXPECT_EQ(page.palette[i].rgbGreen, image.palette[i].g) << i;
    EXPECT_EQ(page.palette[i].rgbBlue, image.palette[i].b) << i;
  }
  // GIF stores delays in hundredths of a second, so the milliseconds lose their last digit: 1234
  // is stored as 123 and loads as 1230.
  EXPECT_EQ(page.bitmap.Delay, image.delayMs / 10 * 10);
  EXPECT_EQ(page.bitmap.DisposalMethod, image.disposal & 7);
  EXPECT_EQ((page.bitmap.Flags & BITMAP_USER_INPUT) != 0, image.userInput);
  EXPECT_EQ((page.bitmap.Flags & BITMAP_TRANSPARENT) != 0, image.transparent >= 0);
  // A negative index means no transparent colour; TransparentColor is then left unchecked.
  if (image.transparent >= 0) {
    EXPECT_EQ(page.bitmap.TransparentColor, COLOR_INDEX_FLAG | uint32_t(image.transparent));
  }
  EXPECT_EQ(page.bitmap.Left, image.left);
  EXPECT_EQ(page.bitmap.Top, image.top);
}

// Unlike a loaded page, giflib's raster has no row padding and can be compared whole. Its delay
// stays in hundredths, so 1234 ms is expected as 123.
void ExpectGiflibPage(const RefPage& page, const IndexedImage& image, bool interlaced) {
  EXPECT_EQ(page.width, image.width);
  EXPECT_EQ(page.height, image.height);
  EXPECT_EQ(page.left, image.left);
  EXPECT_EQ(page.top, image.top);
  EXPECT_EQ(page.interlaced, interlaced);
  EXPECT_TRUE(page.raster == image.pixels) << "pixels differ";
  // A GIF colour table has a power of two entries and may be longer than the image's palette. The
  // size check guards the indexing below; extra entries are ignored.
  ASSERT_GE(page.palette.size(), image.palette.size());
  for (size_t i = 0; i < image.palette.size(); ++i) {
    EXPECT_EQ(page.palette[i].r, image.palette[i].r);
    EXPECT_EQ(page.palette[i].g, image.palette[i].g);
    EXPECT_EQ(page.palette[i].b, image.palette[i].b);
  }
  EXPECT_TRUE(page.hasControl);
  EXPECT_EQ(page.delayCs, int(image.delayMs / 10));
  EXPECT_EQ(page.disposal, int(image.disposal & 7));
  EXPECT_EQ(page.transparent, image.transparent);
  EXPECT_EQ(page.userInput, image.userInput);
}

struct Case {
  int width, height, bitsPerPixel;
  bool interlaced;
  int rowOrder;
  uint32_t optionFlags;  // beside the interlace bit
};

class RoundTripCases : public RoundTripTest, public testing::WithParamInterface<Case> {};

TEST_P(RoundTripCases, GiflibAndFilterReadBackTheSavedPage) {
  const Case c = GetParam();
  // The seed comes from the case itself, so a failure repeats with the same pixels: 1x1 at 1 bit
  // gives 7919 + 31 + 1 = 7951.
  IndexedImage image = RandomImage(c.width, c.height, c.bitsPerPixel,
                                   uint32_t(c.width * 7919 + c.height * 31 + c.bitsPerPixel));
  image.delayMs = 1234;
  image.disposal = uint32_t(c.bitsPerPixel % 4);
  // Index 1 exists at every depth. The 1-bit cases go without transparency, so both outcomes of
  // the transparency checks are exercised.
  image.transparent = c.bitsPerPixel > 1 ? 1 : -1;
  image.userInput = (c.width & 1) != 0;
  image.left = c.bitsPerPixel;
  image.top = 2;
  SaveSettings settings;
  settings.bitsPerPixel = c.bitsPerPixel;
  settings.optionFlags = c.optionFlags | (c.interlaced ? GIFSAVE_INTERLACE : 0);
  settings.rowOrder = c.rowOrder;
  // The width doubles as a loop count that differs between most cases; the largest, 2000, fits in
  // 16 bits.
  settings.loopCount = uint16_t(c.width);
  settings.hasComment = true;
  // The dots vary the comment's length: height 301 adds one, height 222 adds 222. The longest
  // comment, for 333x222, is 15 + 222 = 237 bytes, so each fits a single 255-byte sub-block.
  settings.comment = "page of " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                     std::string(size_t(c.height % 300), '.');
  // The offsets reach at most 8 across and 2 down, so 20 spare pixels each way keep the page
  // inside the logical screen.
  settings.screenWidth = uint32_t(c.width + 20);
  settings.screenHeight = uint32_t(c.height + 20);

  SaveResult saved = SaveIndexed(kFile, image, settings);
  ASSERT_EQ(saved.status, FILTER_SUCCESS);
  EXPECT_EQ(saved.rowCalls, c.height);
  EXPECT_EQ(saved.releaseCalls, 1);
  // Checked here and again after loading, so that something left behind by the save isn't blamed
  // on the reading.
  ExpectKernelClean();

  const Bytes bytes = GetMemoryFile(kFile);
  RefFile ref = GiflibDecode(bytes);
  ASSERT_TRUE(ref.ok) << "giflib error " << ref.error;
  ASSERT_EQ(ref.pages.size(), 1u);
  ExpectGiflibPage(ref.pages[0], image, c.interlaced);
  EXPECT_EQ(ref.screenWidth, c.width + 20);
  // The decoder reports -1 when the file has no loop extension, which is what a save without
  // GIFSAVE_LOOP must give.
  EXPECT_EQ(ref.loopCount, (settings.optionFlags & GIFSAVE_LOOP) != 0 ? c.width : -1);

  LoadedPage page = LoadPage(kFile, 1, 8);
  ExpectLoadedAs(page, image);
  if ((settings.optionFlags & GIFSAVE_LOOP) != 0) {
    EXPECT_EQ(page.info.LoopCount, uint32_t(c.width));
  }
  EXPECT_EQ(Comment(kFile, 1), settings.comment);
  ExpectKernelClean();
}

// The cases cover each depth from 1 to 8 and include images too short to fill every interlace
// pass. With 5 rows the stored order is 0, 4, 2, 1, 3; with 1 row only the first pass has
// anything.
INSTANTIATE_TEST_SUITE_P(
    Images, RoundTripCases,
    testing::Values(Case{1, 1, 1, false, 1, 0}, Case{1, 1, 8, true, 4, GIFSAVE_LOOP},
                    Case{3, 5, 1, true, 1, GIFSAVE_GLOBAL_PALETTE},
                    Case{17, 9, 2, false, 4, GIFSAVE_LOOP}, Case{31, 33, 3, true, 4, 0},
                    Case{64, 1, 4, false, 1, GIFSAVE_GLOBAL_PALETTE | GIFSAVE_LOOP},
                    Case{101, 57, 5, true, 1, 0}, Case{255, 3, 6, false, 4, GIFSAVE_LOOP},
                    Case{7, 301, 7, true, 1, GIFSAVE_GLOBAL_PALETTE},
                    Case{333, 222, 8, false, 1, 0},
                    Case{640, 480, 8, true, 4, GIFSAVE_GLOBAL_PALETTE | GIFSAVE_LOOP},
                    Case{2000, 2000, 8, false, 1, 0}, Case{1999, 13, 1, true, 4, 0}));

TEST_F(RoundTripTest, HundredPageAnimationBuiltByAppending) {
  constexpr int kPages = 100;
  std::vector<IndexedImage> frames;
  for (int n = 0; n < kPages; ++n) {
    // Frames reach 26x14 at most and offsets 4 and 2, so they stay within the 40x20 screen.
    IndexedImage frame = RandomImage(20 + n % 7, 10 + n % 5, 4, uint32_t(n + 1));
    frame.delayMs = uint32_t(n * 10);
    frame.disposal = uint32_t(n % 4);
    // Frame 0 uses index 0 as its transparent colour, which must not be mistaken for having none.
    // The remainder by 16 keeps the index inside the 4-bit table.
    frame.transparent = n % 3 == 0 ? n % 16 : -1;
    frame.left = n % 5;
    frame.top = n % 3;
    SaveSettings settings;
    settings.bitsPerPixel = 4;
    // Page numbers start at 1. Page 1 creates the file and each later number adds to it, so the
    // saves must run in this order and none may be skipped.
    settings.pageNumber = n + 1;
    settings.optionFlags = GIFSAVE_LOOP | (n % 2 == 1 ? GIFSAVE_INTERLACE : 0);
    settings.loopCount = 3;
    settings.screenWidth = 40;
    settings.screenHeight = 20;
    if (n % 10 == 0) {
      settings.hasComment = true;
      settings.comment = "frame " + std::to_string(n);
    }
    ASSERT_EQ(SaveIndexed(kFile, frame, settings).status, FILTER_SUCCESS) << n;
    frames.push_back(frame);
  }
  ExpectKernelClean();

  RefFile ref = GiflibDecode(GetMemoryFile(kFile));
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), size_t(kPages));
  EXPECT_EQ(ref.loopCount, 3);
  EXPECT_EQ(ref.screenWidth, 40);
  for (int n = 0; n < kPages; ++n) {
    SCOPED_TRACE(n);
    ExpectGiflibPage(ref.pages[size_t(n)], frames[size_t(n)], n % 2 == 1);
  }

  std::vector<LoadedPage> pages = LoadAllPages(kFile, 8);
  ASSERT_GE(pages.size(), size_t(kPages));
  for (int n = 0; n < kPages; ++n) {
    SCOPED_TRACE(n);
    ExpectLoadedAs(pages[size_t(n)], frames[size_t(n)]);
  }
  EXPECT_EQ(Comment(kFile, 1), "frame 0");
  // Comments go on every tenth frame counted from 0, so frame 30 is found on page 31.
  EXPECT_EQ(Comment(kFile, 31), "frame 30");
  ExpectKernelClean();
}

// --- Size and speed against giflib's encoder ------------------------------

struct GiflibOutput {
  Bytes bytes;
  double seconds = 0;
};

// giflib's output callback: UserData is the pointer given to EGifOpen, and returning less than
// length would signal a write error.
int WriteToVector(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

GiflibOutput GiflibEncode(const IndexedImage& image, int bitsPerPixel) {
  GiflibOutput out;
  auto start = std::chrono::steady_clock::now();
  int error = 0;
  // The encoder keeps the address of out.bytes until it is closed, so out must stay in place until
  // then.
  GifFileType* gif = EGifOpen(&out.bytes, WriteToVector, &error);
  EXPECT_NE(gif, nullptr);
  // GifMakeMapObject needs a power of two entries; those past the image's palette stay black.
  std::vector<GifColorType> colors(size_t(1) << bitsPerPixel);
  for (size_t i = 0; i < colors.size() && i < image.palette.size(); ++i)
    colors[i] = {image.palette[i].r, image.palette[i].g, image.palette[i].b};
  ColorMapObject* map = GifMakeMapObject(int(colors.size()), colors.data());
  EGifPutScreenDesc(gif, image.width, image.height, bitsPerPixel, 0, map);
  EGifPutImageDesc(gif, 0, 0, image.width, image.height, false, nullptr);
  // EGifPutLine takes a writable buffer and may mask its values, so each row is copied out of the
  // const image first.
  std::vector<GifPixelType> row(size_t(image.width));
  for (int y = 0; y < image.height; ++y) {
    std::copy(image.pixels.begin() + long(y) * image.width,
              image.pixels.begin() + long(y + 1) * image.width, row.begin());
    EGifPutLine(gif, row.data(), image.width);
  }
  // Closing writes the trailer and frees gif, so it belongs inside the timed span. giflib keeps
  // its own copy of the colour map, which is why map is freed separately.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

// Frames for the comparison: synthetic pictures, and the first frames of
// real files from the corpus when it is there.
std::vector<std::pair<std::string, IndexedImage>> ComparisonFrames() {
  std::vector<std::pair<std::string, IndexedImage>> frames;
  frames.emplace_back("noise 1024x768", RandomImage(1024, 768, 8, 5));
  IndexedImage gradient = RandomImage(1024, 768, 8, 6);
  // Gives runs of four equal pixels and rows repeated three times, in contrast to the noise. The
  // sum wraps at 256: the last pixel is 255 + 255 = 510, stored as 254.
  for (int y = 0; y < gradient.height; ++y)
    for (int x = 0; x < gradient.width; ++x)
      gradient.pixels[size_t(y) * 1024 + size_t(x)] = uint8_t((x / 4 + y / 3) & 0xFF);
  frames.emplace_back("gradient 1024x768", gradient);
  for (const std::string& path : CorpusGifFiles()) {
    if (path.find("/giflib/original/pic/") == std::string::npos) continue;
    RefFile ref = GiflibDecode(ReadFileBytes(path));
    // Skips files giflib can't read and small pictures, such as 100x99 with 9900 pixels, where a
    // few fixed bytes would sway the size ratio.
    if (!ref.ok || ref.pages.empty() || ref.pages[0].width * ref.pages[0].height < 10000) continue;
    IndexedImage frame;
    frame.width = ref.pages[0].width;
    frame.height = ref.pages[0].height;
    frame.pixels = ref.pages[0].raster;
    frame.palette = ref.pages[0].palette;
    // The frame is saved at 8 bits per pixel, so its palette is filled up to 256 entries with
    // black.
    frame.palette.resize(256, Rgb{0, 0, 0});
    frames.emplace_back(path.substr(path.rfind('/') + 1), frame);
  }
  return frames;
}

TEST_F(RoundTripTest, OutputSizeWithinOnePercentOfGiflib) {
  for (auto& [name, frame] : ComparisonFrames()) {
    SCOPED_TRACE(name);
    SaveSettings settings;
    settings.bitsPerPixel = 8;
    constexpr int kRounds = 5;
    double ours = 1e30;
    SaveHost host(kFile, frame, settings);
    for (int round = 0; round < kRounds; ++round) {
      // Each round starts from an empty file, and emptying it stays outside the timed span.
      PutMemoryFile(kFile, {});
      auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(host.Run().status, FILTER_SUCCESS);
      // Keeping the fastest of five rounds reduces the effect of other load on the machine. The
      // times are only printed; the size is what the test asserts.
      ours = std::min(
          ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    double theirs = 1e30;
    GiflibOutput reference;
    for (int round = 0; round < kRounds; ++round) {
      reference = GiflibEncode(frame, 8);
      theirs = std::min(theirs, reference.seconds);
    }
    const Bytes bytes = GetMemoryFile(kFile);
    std::printf(
        "[ size     ] %-22s filter %8zu bytes, giflib %8zu bytes (%.4f); "
        "filter %.2f ms, giflib %.2f ms\n",
        name.c_str(), bytes.size(), reference.bytes.size(),
        double(bytes.size()) / double(reference.bytes.size()), ours * 1e3, theirs * 1e3);
    EXPECT_LE(double(bytes.size()), 1.01 * double(reference.bytes.size()));
    // A small output counts only if it still decodes to the same pixels.
    RefFile ref = GiflibDecode(bytes);
    ASSERT_TRUE(ref.ok);
    EXPECT_TRUE(ref.pages[0].raster == frame.pixels);
  }
}

}  // namespace
}  // namespace testgif
