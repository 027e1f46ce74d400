// fltLoad: page attributes onto the bitmap, palettes, row order and flags,
// callback results, damaged data with and without damage tolerance, the
// ScanRecord's fate, hostile sizes, and fault sweeps that must release
// everything and return only the loader's codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "FilterDriver.h"
#include "Gif.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"

namespace testgif {
namespace {

const std::u16string kName = u"mem:loader.gif";

// The pixel value depends only on position, seed and palette size, so a test can build the
// expected raster again instead of keeping a copy. Values stay below colors: with 16 colours, x =
// 2 and y = 1 give 14 + 13 + 0 + 2 = 29, which becomes 13. Rows lie top to bottom with no padding.
std::vector<uint8_t> Raster(int width, int height, int colors, int seed = 0) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      pixels[size_t(y) * width + x] = uint8_t((x * 7 + y * 13 + seed + (x * y) % 5) % colors);
  return pixels;
}

// Every pixel as its own 9-bit root code (m = 8), with a clear code every
// 250 codes so that the width stays 9 bits: the data then ends exactly where
// the pixels given end. The end code is optional.
Bytes RootCodes(const std::vector<uint8_t>& pixels, bool endCode) {
  BitPacker packer;
  // The clear code comes first, so the decoder starts from an empty table with 9-bit codes; 256 is
  // the first value above the 8-bit roots.
  packer.Put(256, 9);
  int sinceClear = 0;
  for (uint8_t p : pixels) {
    // After a clear code the next free entry is 258, and each code but the first adds one. After
    // 250 codes the next free entry is 258 + 249 = 507, still below 512, where codes would grow to
    // 10 bits and this fixed 9-bit packing would be misread.
    if (sinceClear == 250) {
      packer.Put(256, 9);
      sinceClear = 0;
    }
    packer.Put(p, 9);
    ++sinceClear;
  }
  // Without the end code 257 the stream simply stops after the last pixel given, so a decoder that
  // wants more pixels runs out of data instead of meeting a regular end.
  if (endCode) packer.Put(257, 9);
  return packer.Finish();
}

// Display rows of a delivered page, unpacked to one byte per pixel.
std::vector<uint8_t> Unpacked(const LoadedPage& page, int width, int height, int bits) {
  std::vector<uint8_t> out;
  // Rows start at multiples of the padded stride, not of the pixel width, so each is unpacked from
  // its own offset. The padding is left out of the result, which can then be compared with a
  // Raster directly.
  const uint32_t stride = PaddedBytesPerLine(width, bits);
  for (int y = 0; y < height; ++y) {
    std::vector<uint8_t> row = UnpackRow(page.raster.data() + size_t(y) * stride, width, bits);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// One image of width x height pixels after a global table of 2^(field+1)
// entries; interlaced images get their rows in stream order.
Bytes OneImage(int width, int height, const std::vector<uint8_t>& pixels, bool interlaced,
               int field = 7) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(uint16_t(width), uint16_t(height), field);
  // The encoder takes pixels in the order the file stores them. An interlaced image therefore
  // needs both the reordered rows and the 0x40 flag; with one of the two missing, the decoded rows
  // would land in the wrong places.
  std::vector<uint8_t> stream = interlaced ? ToInterlacedOrder(pixels, width, height) : pixels;
  // The LZW root size stays 8 whatever field is, so pixel values up to 255 can be encoded even
  // over a small table.
  gif.Image(0, 0, uint16_t(width), uint16_t(height), stream, 8, interlaced ? 0x40 : 0);
  gif.Trailer();
  return gif.bytes();
}

class PageLoaderTest : public ::testing::Test {
 protected:
  // Faults and memory files outlive a test body, and a failed ASSERT leaves the body early.
  // Clearing both here keeps one test's fault or file from reaching the next.
  void TearDown() override {
    V_ClearFaults();
    V_MemoryFileRemove(kName.c_str());
  }
};

// --- Graphic control extension ----------------------------------------------

struct ControlCase {
  const char* name;
  // When false, no control block is written, and flags, delay and index have no effect.
  bool hasControl;
  uint8_t flags;
  uint16_t delay;
  uint8_t index;
  uint32_t hostFlags;  // Bitmap.Flags before the load
  // Two bits are decided by the control block: 0x80 for transparency and 0x40 for user input. Each
  // is set or cleared to match the block, and the host's other bits stay.
  uint32_t wantFlags;
  // The palette index sits in the low byte under the marker 0x01000000, so index 5 is expected as
  // 0x01000005.
  COLORVALUE wantTransparent;
  // Ten times the delay stored in the block, which counts hundredths of a second: 7 becomes 70
  // milliseconds.
  uint32_t wantDelay;
  uint32_t wantDisposal;
};

class ControlOntoBitmap : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlOntoBitmap, SetsFlagsTransparencyDelayAndDisposal) {
  const ControlCase& c = GetParam();
  GifBuilder gif;
  gif.HeaderWithGlobalTable(4, 2, 3);  // 16 colours
  if (c.hasControl) gif.GraphicControl(c.flags, c.delay, c.index);
  gif.Image(0, 0, 4, 2, Raster(4, 2, 16), 8).Trailer();
  PutMemoryFile(kName, gif.bytes());

  LoadSetup setup;
  setup.initial.Flags = c.hostFlags;
  // These values differ from what a control block would give in the cases below, so a field the
  // loader skipped, or one it overwrote without a block, shows up in the comparison.
  setup.initial.TransparentColor = 0x00ABCDEF;
  setup.initial.Delay = 1234;
  setup.initial.DisposalMethod = 0x55;
  LoadedPage page = LoadPageWith(kName, 1, setup);
  ExpectKernelClean();
  ASSERT_EQ(page.loadStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.bitmap.Flags, c.wantFlags);
  EXPECT_EQ(page.bitmap.TransparentColor, c.wantTransparent);
  EXPECT_EQ(page.bitmap.Delay, c.wantDelay);
  EXPECT_EQ(page.bitmap.DisposalMethod, c.wantDisposal);
  EXPECT_EQ(page.bitmap.ColorCount, 16);
  EXPECT_EQ(page.bitmap.RowOrder, 1);
  EXPECT_EQ(page.bitmap.Reserved68, 0);
  // A finished image load uses up the scan record, so the state no longer holds it.
  EXPECT_FALSE(page.scanKept);
}

// The packed byte holds disposal in bits 2 to 4, user input in bit 1 and transparency in bit 0.
// 0x09 is disposal 2 and transparent, so host flags 0x140 lose 0x40, gain 0x80 and become 0x180.
// With 16 colours, index 200 falls back to 0 when the transparency flag is set, but is passed on
// as 0xC8 when it is not. 0xFC leaves disposal 7 with both flags clear, and the largest delay,
// 65535, gives 655350, which needs more than 16 bits.
const ControlCase kControlCases[] = {
    {"NoExtensionLeavesTheHostFields", false, 0, 0, 0, 0x12C3, 0x12C3, 0x00ABCDEF, 1234, 0x55},
    {"DisposalTwoTransparent", true, 0x09, 7, 5, 0x140, 0x180, 0x01000005, 70, 2},
    {"DisposalOneUserInput", true, 0x06, 0, 0, 0x280, 0x240, 0x01000000, 0, 1},
    {"TransparentIndexBeyondThePalette", true, 0x01, 1, 200, 0, 0x80, 0x01000000, 10, 0},
    {"IndexBeyondThePaletteWithoutTheFlag", true, 0x00, 1, 200, 0, 0, 0x010000C8, 10, 0},
    {"ReservedBitsIgnored", true, 0xFC, 65535, 15, 0xC0, 0, 0x0100000F, 655350, 7},
};

// The case name becomes the end of the test's name, so names must be unique in their table and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Loader, ControlOntoBitmap, ::testing::ValuesIn(kControlCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageLoaderTest, ControlBlockSizeFiveFailsBeforeTheRows) {
  GifBuilder gif;
  // The last argument writes a block size of 5 where the format fixes 4. The scan still accepts
  // the page, and the fault is found when the load reads the block again.
  gif.HeaderWithGlobalTable(4, 2, 3).GraphicControl(0x09, 7, 5, 5);
  gif.Image(0, 0, 4, 2, Raster(4, 2, 16), 8).Trailer();
  PutMemoryFile(kName, gif.bytes());
  LoadedPage page = LoadPage(kName, 1);
  EXPECT_EQ(page.infoStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.loadStatus, FILTER_BAD_FORMAT);
  EXPECT_TRUE(page.rowOrder.empty());
  // A page refused before decoding starts leaves the scan record in the state. Once rows are being
  // decoded the record is used up even when the load fails, as DamagedData expects.
  EXPECT_TRUE(page.scanKept);
  ExpectKernelClean();
}

// --- Palettes ----------------------------------------------------------------

TEST_F(PageLoaderTest, LocalTableOfSizeFieldTwoGivesEightColours) {
  // All 24 channel values differ, so swapped channels or shifted entries cannot pass unnoticed.
  std::vector<Rgb> local = {{1, 2, 3},    {4, 5, 6},    {7, 8, 9},    {10, 11, 12},
                            {13, 14, 15}, {16, 17, 18}, {19, 20, 21}, {250, 251, 252}};
  GifBuilder gif;
  gif.HeaderWithGlobalTable(4, 2, 5);
  // 0x82 is the local table flag 0x80 plus size field 2, and 2^(2+1) gives 8 entries. The global
  // table above has 64, so a ColorCount of 8 shows that the local one was used. The position 3, 4
  // reaches past the 4 x 2 screen and is still reported as stored.
  gif.Image(3, 4, 4, 2, Raster(4, 2, 8), 8, 0x82, local).Trailer();
  PutMemoryFile(kName, gif.bytes());
  LoadedPage page = LoadPage(kName, 1);
  ExpectKernelClean();
  ASSERT_EQ(page.loadStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.bitmap.ColorCount, 8);
  EXPECT_EQ(page.bitmap.Left, 3);
  EXPECT_EQ(page.bitmap.Top, 4);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(page.palette[i].rgbRed, local[size_t(i)].r);
    EXPECT_EQ(page.palette[i].rgbGreen, local[size_t(i)].g);
    EXPECT_EQ(page.palette[i].rgbBlue, local[size_t(i)].b);
  }
  EXPECT_EQ(Unpacked(page, 4, 2, 8), Raster(4, 2, 8));
}

TEST_F(PageLoaderTest, FileWithoutColourTablesGetsAGreyRamp) {
  struct Case {
    int bits;
    int colors;
  } cases[] = {{1, 2}, {2, 4}, {4, 16}, {8, 256}};
  for (const Case& c : cases) {
    GifBuilder gif;
    // The pixels use just the values 0 and 1, so the same image fits all four depths. With no
    // colour table in the file, the depth the host asks for sets the length of the ramp.
    gif.Header(4, 2).Image(0, 0, 4, 2, Raster(4, 2, 2), 8).Trailer();
    PutMemoryFile(kName, gif.bytes());
    LoadedPage page = LoadPage(kName, 1, c.bits);
    ExpectKernelClean();
    ASSERT_EQ(page.loadStatus, FILTER_SUCCESS) << c.bits;
    EXPECT_EQ(page.bitmap.ColorCount, c.colors) << c.bits;
    for (int i = 0; i < c.colors; ++i) {
      // The ramp runs from 0 to 255 in whole-number steps: four colours give 0, 85, 170 and 255.
      // The divisor is not zero because the smallest case has two colours.
      const uint8_t level = uint8_t(i * 255 / (c.colors - 1));
      EXPECT_EQ(page.palette[i].rgbRed, level) << c.bits << " entry " << i;
      EXPECT_EQ(page.palette[i].rgbGreen, level);
      EXPECT_EQ(page.palette[i].rgbBlue, level);
    }
  }
}

TEST(GreyRamp, SixteenEntriesStepBySeventeen) {
  tagRGBQUAD palette[256] = {};
  GreyRamp(palette, 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(palette[i].rgbGreen, 17 * i);
  EXPECT_EQ(palette[16].rgbGreen, 0) << "entries from n on are not set";
  // A ramp of one entry is black; more than 256 entries stop at 256.
  tagRGBQUAD one[256] = {};
  // A nonzero start value proves that the single entry is really written as black. It is also the
  // case in which a divisor of n - 1 would be zero.
  one[0].rgbRed = 9;
  GreyRamp(one, 1);
  EXPECT_EQ(one[0].rgbRed, 0);
  // The array has one entry more than the limit, and its marker 77 must survive a request for 4096
  // entries.
  tagRGBQUAD many[257] = {};
  many[256].rgbRed = 77;
  GreyRamp(many, 1 << 12);
  EXPECT_EQ(many[255].rgbRed, 255);
  EXPECT_EQ(many[256].rgbRed, 77);
}

// --- Image preparation -------------------------------------------------------

TEST_F(PageLoaderTest, CodeSizeAboveTwelveIsAFormatError) {
  // An interlaced image is either delivered in decoding order (1) or collected first (0). Both
  // ways must refuse the code size before the first row.
  for (int anyOrder : {1, 0}) {
    GifBuilder gif;
    gif.HeaderWithGlobalTable(4, 4, 1).ImageDescriptor(0, 0, 4, 4, 0x40);
    // The data itself is encoded for a root size of 2; just the size byte in front of it is wrong.
    // LZW codes in GIF are at most 12 bits wide, so a root size of 13 cannot be decoded.
    gif.ImageData(13, LzwEncode(Raster(4, 4, 4), 2)).Trailer();
    PutMemoryFile(kName, gif.bytes());
    LoadedPage page = LoadPage(kName, 1, 8, anyOrder);
    EXPECT_EQ(page.loadStatus, FILTER_BAD_FORMAT);
    EXPECT_TRUE(page.rowOrder.empty());
    EXPECT_TRUE(page.scanKept);
    ExpectKernelClean();
  }
}

TEST_F(PageLoaderTest, FileEndingAtTheCodeSizeByteIsAReadFailure) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(4, 4, 1).ImageDescriptor(0, 0, 4, 4);
  PutMemoryFile(kName, gif.bytes());
  LoadedPage page = LoadPage(kName, 1);
  // The file stops right after the image descriptor. That is enough for the scan to report the
  // page, so the missing code size byte is first noticed by the load.
  ASSERT_EQ(page.infoStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.loadStatus, FILTER_READ_FAILED);
  EXPECT_TRUE(page.scanKept);
  ExpectKernelClean();
}

// --- Row order and flags -----------------------------------------------------

struct OrderCase {
  const char* name;
  int height;
  bool interlaced;
  // 1 lets the loader deliver rows as they are decoded; 0 asks for them from top to bottom, which
  // makes it collect an interlaced image first.
  int anyRowOrder;
  // Row numbers in the order of the callbacks, with the flags of the same calls in the list below.
  std::vector<uint32_t> order;
  std::vector<uint32_t> flags;
};

class RowOrderAndFlags : public ::testing::TestWithParam<OrderCase> {};

TEST_P(RowOrderAndFlags, FollowTheInterlaceAndTheHostsChoice) {
  const OrderCase& c = GetParam();
  const int width = 5;
  std::vector<uint8_t> pixels = Raster(width, c.height, 256, c.height);
  PutMemoryFile(kName, OneImage(width, c.height, pixels, c.interlaced));
  LoadedPage page = LoadPage(kName, 1, 8, c.anyRowOrder);
  ExpectKernelClean();
  ASSERT_EQ(page.loadStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.rowOrder, c.order);
  EXPECT_EQ(page.rowFlags, c.flags);
  // The raster is the same for both orders because delivered rows are stored by their row number,
  // not by the order of arrival.
  EXPECT_EQ(Unpacked(page, width, c.height, 8), pixels);
}

// Interlacing sends rows 0, 8, then 4, then 2, 6, then the odd rows. Rows carry the flags 3, plus
// 4 on the first call and 8 on the last, so a single row has 3 + 4 + 8 = 15. First and last follow
// the calls and not the row numbers: with three rows in the order 0, 2, 1, it is row 1 that gets
// 11.
const OrderCase kOrderCases[] = {
    {"InterlacedTenRowsInDecodingOrder",
     10,
     true,
     1,
     {0, 8, 4, 2, 6, 1, 3, 5, 7, 9},
     {7, 3, 3, 3, 3, 3, 3, 3, 3, 11}},
    {"InterlacedTenRowsCollected",
     10,
     true,
     0,
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
     {7, 3, 3, 3, 3, 3, 3, 3, 3, 11}},
    {"InterlacedThreeRows", 3, true, 1, {0, 2, 1}, {7, 3, 11}},
    {"InterlacedOneRowInDecodingOrder", 1, true, 1, {0}, {15}},
    {"InterlacedOneRowCollected", 1, true, 0, {0}, {15}},
    {"OneRow", 1, false, 1, {0}, {15}},
    {"FourRows", 4, false, 0, {0, 1, 2, 3}, {7, 3, 3, 11}},
};

INSTANTIATE_TEST_SUITE_P(Loader, RowOrderAndFlags, ::testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageLoaderTest, PackedDepthsDeliverTheSameIndices) {
  // The odd width makes rows end inside a byte at depths 1 to 7: at 1 bit, 13 pixels take 13 bits,
  // one byte and 5 bits. At 8 bits the 13 bytes still need padding to reach a multiple of four.
  const int width = 13, height = 9;
  for (bool interlaced : {false, true}) {
    for (int bits = 1; bits <= 8; ++bits) {
      // Values stay below 2^bits, so packing to the smaller depth loses nothing and the unpacked
      // indices must match exactly, although the file's table keeps 256 entries.
      std::vector<uint8_t> pixels = Raster(width, height, 1 << bits, bits);
      PutMemoryFile(kName, OneImage(width, height, pixels, interlaced));
      // Interlaced images are asked for from top to bottom here, so packing is also tested on rows
      // that were collected first.
      LoadedPage page = LoadPage(kName, 1, bits, interlaced ? 0 : 1);
      ExpectKernelClean();
      ASSERT_EQ(page.loadStatus, FILTER_SUCCESS) << bits;
      EXPECT_EQ(Unpacked(page, width, height, bits), pixels) << bits << " bits";
    }
  }
}

TEST_F(PageLoaderTest, ZeroHeightPageDeliversNoRows) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(4, 4, 1).ImageDescriptor(0, 0, 4, 0);
  gif.ImageData(2, LzwEncode({}, 2)).Trailer();
  PutMemoryFile(kName, gif.bytes());
  LoadedPage page = LoadPage(kName, 1);
  EXPECT_EQ(page.loadStatus, FILTER_SUCCESS);
  EXPECT_TRUE(page.rowOrder.empty());
  // The record is used up although no row was delivered: success decides this here, not the number
  // of callbacks.
  EXPECT_FALSE(page.scanKept);
  ExpectKernelClean();
}

// --- Callback results --------------------------------------------------------

struct CallbackCase {
  const char* name;
  bool interlaced;
  int stopAtCall;  // 1-based call that returns `result`
  int32_t result;
  int32_t wantStatus;
  // The call that returns result is counted as well, so a load stopped at call 6 has 6 calls.
  size_t wantCalls;
};

class CallbackResults : public ::testing::TestWithParam<CallbackCase> {};

TEST_P(CallbackResults, EndOrContinueTheDelivery) {
  const CallbackCase& c = GetParam();
  PutMemoryFile(kName, OneImage(6, 10, Raster(6, 10, 256), c.interlaced));
  LoadSetup setup;
  int calls = 0;
  // Calls are counted instead of rows because interlaced rows arrive out of order. All calls but
  // the chosen one return 1, which lets the load go on.
  setup.onRow = [&](int32_t, uint32_t) { return ++calls == c.stopAtCall ? c.result : 1; };
  LoadedPage page = LoadPageWith(kName, 1, setup);
  EXPECT_EQ(page.loadStatus, c.wantStatus);
  EXPECT_EQ(page.rowOrder.size(), c.wantCalls);
  EXPECT_FALSE(page.scanKept);
  ExpectKernelClean();
}

// 0 and negative results end the load at once and become its status. 2 does the same in a plain
// image, but an interlaced one goes on to its last row and reports success. When the last row
// itself returns 2, no later call replaces it and 2 is the load's status.
const CallbackCase kCallbackCases[] = {
    {"ZeroOnTheSixthRowEndsTheLoad", false, 6, 0, 0, 6},
    {"TwoEndsAPlainLoad", false, 3, 2, 2, 3},
    {"TwoLetsAnInterlacedLoadGoOn", true, 3, 2, FILTER_SUCCESS, 10},
    {"TwoOnTheLastInterlacedRowIsTheResult", true, 10, 2, 2, 10},
    {"ErrorCodeEndsAnInterlacedLoad", true, 4, -123, -123, 4},
};

INSTANTIATE_TEST_SUITE_P(Loader, CallbackResults, ::testing::ValuesIn(kCallbackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageLoaderTest, CallbackStopWithDamageToleranceReportsSuccess) {
  PutMemoryFile(kName, OneImage(6, 10, Raster(6, 10, 256), false));
  LoadSetup setup;
  setup.loadFlags = LOADFILE_TOLERATE_DAMAGE;
  // Row 5 is the sixth call of a plain image, so six rows have been delivered when the callback
  // stops. The same stop without tolerance gives status 0, as the first callback case shows.
  setup.onRow = [](int32_t row, uint32_t) { return row == 5 ? 0 : 1; };
  LoadedPage page = LoadPageWith(kName, 1, setup);
  EXPECT_EQ(page.loadStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.rowOrder.size(), 6u);
  ExpectKernelClean();
}

// --- Damaged data --------------------------------------------------------------

struct DamageCase {
  const char* name;
  bool interlaced;
  int anyRowOrder;
  uint32_t loadFlags;
  int32_t wantStatus;
  size_t wantCalls;
};

class DamagedData : public ::testing::TestWithParam<DamageCase> {};

// 20 rows of 7 pixels whose data holds only the first ten rows in stream
// order (no end code): the eleventh row runs out.
TEST_P(DamagedData, EndsWithReadFailureUnlessTolerated) {
  const DamageCase& c = GetParam();
  const int width = 7, height = 20;
  std::vector<uint8_t> pixels = Raster(width, height, 256);
  std::vector<uint8_t> stream = c.interlaced ? ToInterlacedOrder(pixels, width, height) : pixels;
  // Cutting after the reordering keeps the first ten rows of the stream, not the top ten rows of
  // the picture. The 70 pixels and one clear code take 71 x 9 = 639 bits, which leaves one bit in
  // the last of 80 bytes, too little for another code.
  stream.resize(size_t(width) * 10);
  GifBuilder gif;
  gif.HeaderWithGlobalTable(width, height, 7);
  gif.ImageDescriptor(0, 0, width, height, c.interlaced ? 0x40 : 0);
  gif.ImageData(8, RootCodes(stream, false)).Trailer();
  PutMemoryFile(kName, gif.bytes());

  LoadedPage page = LoadPage(kName, 1, 8, c.anyRowOrder, c.loadFlags);
  EXPECT_EQ(page.loadStatus, c.wantStatus);
  EXPECT_EQ(page.rowOrder.size(), c.wantCalls);
  EXPECT_FALSE(page.scanKept);
  ExpectKernelClean();
  // A plain image has delivered rows 0 to 9 by then, whether or not damage is tolerated, so these
  // can be compared from the start of the raster.
  if (!c.interlaced) {
    std::vector<uint8_t> got = Unpacked(page, width, 10, 8);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), pixels.begin())) << "the ten decoded rows";
  } else if (c.wantCalls == size_t(height)) {
    // Collected and tolerated: the decoded rows are in place, rows 0, 8, 16,
    // 4, 12 and 2, 6, 10, 14, 18 among them.
    std::vector<uint8_t> got = Unpacked(page, width, height, 8);
    // The first pass gives three of these rows, the second two and the third five, which makes the
    // ten rows held by the data. The odd rows belong to the fourth pass, have no data and are not
    // compared.
    for (int y : {0, 8, 16, 4, 12, 2, 6, 10, 14, 18})
      EXPECT_TRUE(std::equal(got.begin() + y * width, got.begin() + (y + 1) * width,
                             pixels.begin() + y * width))
          << "row " << y;
  }
}

// Rows sent while decoding reach the host before the damage is met, hence 10 calls even on
// failure. A collected image is sent after decoding, so damage means 0 calls, or all 20 when it is
// tolerated, although just ten rows were decoded.
const DamageCase kDamageCases[] = {
    {"PlainRows", false, 1, 0, FILTER_READ_FAILED, 10},
    {"PlainRowsTolerated", false, 1, LOADFILE_TOLERATE_DAMAGE, FILTER_SUCCESS, 10},
    {"InterlacedInDecodingOrder", true, 1, 0, FILTER_READ_FAILED, 10},
    {"InterlacedCollectedIsNotDelivered", true, 0, 0, FILTER_READ_FAILED, 0},
    // Reported as loaded, the collected image reaches the host whole.
    {"InterlacedCollectedTolerated", true, 0, LOADFILE_TOLERATE_DAMAGE, FILTER_SUCCESS, 20},
};

INSTANTIATE_TEST_SUITE_P(Loader, DamagedData, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PageLoaderTest, AnEndCodeInsideARowFailsThatRow) {
  // The end code comes after 3.5 rows: the data holds rows 0 to 2, which
  // are delivered; row 3 has no pixels past its half and is not.
  const int width = 8, height = 6;
  std::vector<uint8_t> pixels = Raster(width, height, 256, 1);
  std::vector<uint8_t> stream(pixels.begin(), pixels.begin() + 3 * width + 4);
  GifBuilder gif;
  gif.HeaderWithGlobalTable(width, height, 7).ImageDescriptor(0, 0, width, height);
  gif.ImageData(8, RootCodes(stream, true)).Trailer();
  PutMemoryFile(kName, gif.bytes());
  LoadedPage page = LoadPage(kName, 1);
  EXPECT_EQ(page.loadStatus, FILTER_READ_FAILED);
  EXPECT_EQ(page.rowOrder, std::vector<uint32_t>({0, 1, 2}));
  // The four pixels of the cut row are left out: 28 pixels were encoded and 24 are expected back.
  const std::vector<uint8_t> want(stream.begin(), stream.begin() + 3 * width);
  EXPECT_EQ(Unpacked(page, width, 3, 8), want);
  ExpectKernelClean();
}

// --- Rows of damaged pages do not depend on the heap ---------------------------

// Every page of a file, loaded with damage tolerated, as a host reads it;
// up to the first page of more than maxPixels.
std::vector<LoadedPage> TolerantPages(int bitsPerPixel, int anyRowOrder,
                                      int64_t maxPixels = INT64_MAX) {
  std::vector<LoadedPage> pages;
  LoadSetup setup;
  setup.bitsPerPixel = bitsPerPixel;
  setup.anyRowOrder = anyRowOrder;
  setup.loadFlags = LOADFILE_TOLERATE_DAMAGE;
  // The upper limit bounds the time spent on long animations; most loops end earlier, at the first
  // page number the file does not have.
  for (int number = 1; number <= 64; ++number) {
    if (maxPixels != INT64_MAX) {
      // The page's size from fltInfo alone, before a raster is made for it.
      _FILEINFO info{};
      _INFOLOADSTATE state{};
      _LOADFILEOPTION options{};
      options.PageNumber = number;
      state.WantedPage = number;
      state.CachedInfo = &info;
      const int32_t status = RunInfo(kName, &info, &state, &options);
      // The probe leaves a scan record in its own local state. It must be released before the
      // state goes out of scope, or it would count as a leak in the kernel check.
      Vantor::Harness::ReleaseScan(kLinkedFilter, &state);
      // The product is taken in 64 bits: a page of 65535 x 65535 has 4,294,836,225 pixels, more
      // than 32 bits signed can hold.
      if (status == FILTER_SUCCESS && int64_t(info.Width) * info.Height > maxPixels) break;
    }
    LoadedPage page = LoadPageWith(kName, number, setup);
    // A page number that differs from the one asked for marks the end of the file. A failed load
    // does not end the loop: its page is kept, so that its status and rows are compared too.
    if (page.infoStatus != FILTER_SUCCESS || page.info.PageNumber != number) break;
    pages.push_back(std::move(page));
  }
  return pages;
}

// The same pages loaded once over memory filled with 0x00 and once with
// 0xFF (every block the filter and kernel take without asking for zeros)
// are delivered alike, byte for byte: rows, padding, order, flags, results.
void ExpectRowsIndependentOfTheHeap(const std::string& what, int bitsPerPixel, int anyRowOrder,
                                    int64_t maxPixels = INT64_MAX) {
  V_SetFault(V_FAULT_FILL_ALLOCATIONS, 0x00);
  std::vector<LoadedPage> zeros = TolerantPages(bitsPerPixel, anyRowOrder, maxPixels);
  V_SetFault(V_FAULT_FILL_ALLOCATIONS, 0xFF);
  std::vector<LoadedPage> ones = TolerantPages(bitsPerPixel, anyRowOrder, maxPixels);
  // The fill is switched off before the first ASSERT, which returns early when it fails and would
  // otherwise leave the fill on for later tests.
  V_SetFault(V_FAULT_FILL_ALLOCATIONS, -1);
  // This has to stop the function, because the loop indexes both lists up to the length of the
  // first.
  ASSERT_EQ(zeros.size(), ones.size()) << what;
  for (size_t i = 0; i < zeros.size(); ++i) {
    const std::string where = what + ", page " + std::to_string(i + 1);
    EXPECT_EQ(zeros[i].loadStatus, ones[i].loadStatus) << where;
    EXPECT_EQ(zeros[i].rowOrder, ones[i].rowOrder) << where;
    EXPECT_EQ(zeros[i].rowFlags, ones[i].rowFlags) << where;
    // Comparing inside EXPECT_TRUE keeps whole rasters out of the failure message. The padding at
    // the row ends is part of the comparison, so bytes left over from the heap are noticed there
    // too.
    EXPECT_TRUE(zeros[i].raster == ones[i].raster) << where << ": rows differ";
    // The whole palette array is compared, including entries beyond the page's ColorCount and the
    // fourth byte of each entry.
    EXPECT_EQ(0, std::memcmp(zeros[i].palette, ones[i].palette, sizeof(zeros[i].palette))) << where;
  }
  ExpectKernelClean();
}

TEST_F(PageLoaderTest, CutFilesDeliverTheSameRowsWhateverTheMemoryHeld) {
  // Files of odd widths (padded rows), interlaced, several pages, and one
  // whose data holds end codes inside rows; each cut at eighths of its
  // length and just before its trailer.
  const char* files[] = {
      "giflib/original/pic/treescap-interlaced.gif",
      "giflib/original/pic/porsche.gif",
      "giflib/original/doc/whatsinagif/sample_2_animation.gif",
      "image-gif/tests/crashtest/issue-117-out-of-range.gif",
  };
  // Unpacked and packed rows are each covered, with and without collecting, since these ways fill
  // different buffers.
  struct Depth {
    int bits;
    int anyRowOrder;
  } depths[] = {{8, 1}, {8, 0}, {4, 1}, {1, 0}};
  int loaded = 0;
  for (const char* relative : files) {
    const std::string path = CorpusPath(relative);
    ASSERT_FALSE(path.empty()) << relative;
    const Bytes whole = ReadFileBytes(path);
    ASSERT_GT(whole.size(), 16u) << relative;
    std::vector<size_t> cuts;
    // Whole-number eighths: a file of 1000 bytes is cut at 125, 250 and so on up to 875, and then
    // at 999. The size check above keeps the shortest cut at two bytes or more.
    for (size_t eighth = 1; eighth < 8; ++eighth) cuts.push_back(whole.size() * eighth / 8);
    cuts.push_back(whole.size() - 1);
    for (size_t cut : cuts) {
      PutMemoryFile(kName, Bytes(whole.begin(), whole.begin() + ptrdiff_t(cut)));
      for (const Depth& d : depths) {
        const std::string what = std::string(relative) + " cut at " + std::to_string(cut) + ", " +
                                 std::to_string(d.bits) + " bits, any row order " +
                                 std::to_string(d.anyRowOrder);
        ExpectRowsIndependentOfTheHeap(what, d.bits, d.anyRowOrder);
        ++loaded;
      }
    }
  }
  // Four files, eight cuts and four depths make 128 runs; the count fails if a loop is shortened
  // by mistake.
  EXPECT_EQ(loaded, 4 * 8 * 4);
}

TEST_F(PageLoaderTest, RealFilesDeliverTheSameRowsWhateverTheMemoryHeld) {
  // The decoder's table, stack and rows are never cleared for a page. Every
  // real file (the damaged ones among them: codes beyond the table, first
  // codes above the roots, early clear and end codes) of at most 256 KiB,
  // its first 64 pages, gives the same rows over memory that held zeros
  // and over memory that held 0xFF bytes, up to a page of more than 2^20
  // pixels.
  int loaded = 0;
  for (const std::string& path : CorpusGifFiles()) {
    const Bytes whole = ReadFileBytes(path);
    // Skipped files are not counted in loaded, so the lower bound at the end speaks of files
    // really compared.
    if (whole.size() > 256 * 1024) continue;
    PutMemoryFile(kName, whole);
    ExpectRowsIndependentOfTheHeap(CorpusRelative(path), 8, 1, int64_t(1) << 20);
    ++loaded;
  }
  // Without this bound, an empty or misplaced corpus would let the test pass with nothing loaded.
  EXPECT_GT(loaded, 400);
}

TEST_F(PageLoaderTest, EndCodesInsideRowsEndThePageBeforeThatRow) {
  // An end code inside the first row, in the middle of a later row, inside
  // the last row and right after the first pixel of an interlaced image:
  // the rows before it are delivered as the data holds them, the row it
  // cuts and every row after it are not, and the page is damaged (loaded
  // when damage is tolerated and a row came out).
  struct Case {
    const char* name;
    int width, height;
    size_t pixelsBeforeEnd;
    bool interlaced;
  } cases[] = {
      {"FirstRow", 13, 5, 6, false},
      {"FourthRow", 7, 9, 3 * 7 + 2, false},
      {"LastPixelMissing", 7, 9, 7 * 9 - 1, false},
      {"InterlacedFirstPixel", 9, 11, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> pixels = Raster(c.width, c.height, 256, 3);
    // The interlaced case needs no reordering: it keeps a single pixel, and pixel 0 comes first in
    // both orders.
    std::vector<uint8_t> stream(pixels.begin(), pixels.begin() + ptrdiff_t(c.pixelsBeforeEnd));
    GifBuilder gif;
    gif.HeaderWithGlobalTable(uint16_t(c.width), uint16_t(c.height), 7);
    gif.ImageDescriptor(0, 0, uint16_t(c.width), uint16_t(c.height), c.interlaced ? 0x40 : 0);
    gif.ImageData(8, RootCodes(stream, true)).Trailer();
    PutMemoryFile(kName, gif.bytes());
    // Whole rows before the end code, rounded down: 6 / 13 is 0, 23 / 7 is 3, 62 / 7 is 8 and 1 /
    // 9 is 0.
    const uint32_t rowsHeld = uint32_t(c.pixelsBeforeEnd / size_t(c.width));
    for (int anyRowOrder : {1, 0}) {
      SCOPED_TRACE("any row order " + std::to_string(anyRowOrder));
      ExpectRowsIndependentOfTheHeap(c.name, 8, anyRowOrder);
      EXPECT_EQ(LoadPage(kName, 1, 8, anyRowOrder).loadStatus, FILTER_READ_FAILED);
      LoadedPage page = LoadPage(kName, 1, 8, anyRowOrder, LOADFILE_TOLERATE_DAMAGE);
      // Tolerance needs at least one complete row to turn damage into success; with none, the read
      // failure stands.
      EXPECT_EQ(page.loadStatus, rowsHeld > 0 ? FILTER_SUCCESS : FILTER_READ_FAILED);
      if (c.interlaced) {
        // Not even the first row is complete, so a collected image is withheld too. DamagedData
        // shows the other side: after ten complete rows, the collected image is delivered whole.
        EXPECT_TRUE(page.rowOrder.empty());
        continue;
      }
      std::vector<uint32_t> rows;
      for (uint32_t y = 0; y < rowsHeld; ++y) rows.push_back(y);
      EXPECT_EQ(page.rowOrder, rows);
      const std::vector<uint8_t> want(stream.begin(),
                                      stream.begin() + ptrdiff_t(rowsHeld * uint32_t(c.width)));
      EXPECT_EQ(Unpacked(page, c.width, int(rowsHeld), 8), want);
    }
  }
  ExpectKernelClean();
}

// --- Pages, scan records and host records -------------------------------------

TEST_F(PageLoaderTest, PlainTextPageKeepsItsScanRecord) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(40, 40, 1);
  // Two characters in cells of 8 x 8 fill the 16 x 8 text grid, which gives the 8 rows expected
  // below.
  gif.PlainText(5, 6, 16, 8, 8, 8, 1, 0, "Hi").Trailer();
  PutMemoryFile(kName, gif.bytes());
  LoadedPage page = LoadPage(kName, 1);
  EXPECT_EQ(page.loadStatus, FILTER_SUCCESS);
  EXPECT_EQ(page.bitmap.Left, 5);
  EXPECT_EQ(page.bitmap.Top, 6);
  EXPECT_EQ(page.rowOrder.size(), 8u);
  // Unlike an image page, a text page leaves its scan record in the state after a successful load,
  // so whoever owns the state still has to release it.
  EXPECT_TRUE(page.scanKept);
  ExpectKernelClean();
}

TEST_F(PageLoaderTest, AllPagesThroughOneState) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(6, 5, 7);
  std::vector<std::vector<uint8_t>> rasters;
  for (int n = 0; n < 3; ++n) {
    rasters.push_back(Raster(6, 5, 256, n * 31));
    // Shifting n by 2 puts it into the disposal bits, so pages 1 to 3 get disposal 0, 1 and 2 and
    // delays of 10, 20 and 30. A value carried over from the page before would be seen.
    gif.GraphicControl(uint8_t(n << 2), uint16_t(n + 1), 0);
    // The interlaced page stands between two plain ones, so a row order kept from one page to the
    // next would spoil the third.
    std::vector<uint8_t> stream = n == 1 ? ToInterlacedOrder(rasters.back(), 6, 5) : rasters.back();
    gif.Image(0, 0, 6, 5, stream, 8, n == 1 ? 0x40 : 0);
  }
  gif.PlainText(0, 0, 8, 8, 8, 8, 1, 0, "x");
  gif.Trailer();
  PutMemoryFile(kName, gif.bytes());
  std::vector<LoadedPage> pages = LoadAllPages(kName);
  ExpectKernelClean();
  // The text block counts as a page of its own, after the three images.
  ASSERT_EQ(pages.size(), 4u);
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(pages[size_t(n)].loadStatus, FILTER_SUCCESS);
    EXPECT_EQ(pages[size_t(n)].bitmap.DisposalMethod, uint32_t(n));
    EXPECT_EQ(pages[size_t(n)].bitmap.Delay, uint32_t(n + 1) * 10);
    EXPECT_EQ(Unpacked(pages[size_t(n)], 6, 5, 8), rasters[size_t(n)]) << "page " << n + 1;
  }
  EXPECT_EQ(pages[3].loadStatus, FILTER_SUCCESS);
  EXPECT_EQ(pages[3].rowOrder.size(), 8u);
}

// Runs fltLoad directly with an empty state.
int32_t LoadWithoutScan(_FILEINFO* info, uint32_t loadFlags, _INFOLOADSTATE* state) {
  _BITMAPHANDLE bitmap{};
  bitmap.Width = 4;
  bitmap.Height = 2;
  bitmap.BitsPerPixel = 8;
  bitmap.BytesPerLine = 4;
  _LOADFILEOPTION options{};
  options.PageNumber = 1;
  options.Flags = loadFlags;
  _LOADDISPATCH load{};
  load.FileName = kName.c_str();
  load.Bitmap = &bitmap;
  load.RowCallback = [](_FILEINFO*, _BITMAPHANDLE*, uint8_t*, uint32_t, int32_t, uint32_t,
                        uint64_t) { return int32_t(FILTER_SUCCESS); };
  // May be null. The loader needs this record for its own scan, which is why one caller passes
  // none.
  load.FileInfo = info;
  load.LoadState = state;
  load.LoadOptions = &options;
  int32_t status = fltLoad(&load);
  // The bitmap lives on the stack, but what the load attached to it does not, so it is disposed of
  // on failure as well as on success.
  V_DisposeBitmap(&bitmap);
  return status;
}

TEST_F(PageLoaderTest, ScansForThePageWhenTheStateHasNone) {
  PutMemoryFile(kName, OneImage(4, 2, Raster(4, 2, 256), false));
  _FILEINFO info{};
  _INFOLOADSTATE state{};
  state.CachedInfo = &info;
  EXPECT_EQ(LoadWithoutScan(&info, 0, &state), FILTER_SUCCESS);
  // The record started out zeroed, so the width can come only from the scan made inside fltLoad.
  // The record of that scan is gone from the state afterwards, which lets the next call start
  // without one.
  EXPECT_EQ(info.Width, 4);
  EXPECT_TRUE(state.Scan == nullptr);
  // Without file information to fill there is no scan.
  EXPECT_EQ(LoadWithoutScan(nullptr, 0, &state), FILTER_NULL_RECORD);
  ExpectKernelClean();
}

TEST_F(PageLoaderTest, ToleratedScanWithoutAPageIsAFormatError) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(4, 2, 1).Trailer();
  PutMemoryFile(kName, gif.bytes());
  _FILEINFO info{};
  _INFOLOADSTATE state{};
  state.CachedInfo = &info;
  EXPECT_EQ(LoadWithoutScan(&info, 0, &state), FILTER_BAD_FORMAT);
  // Tolerance helps with damaged pages, but there is no page here, so it must not turn the result
  // into success.
  EXPECT_EQ(LoadWithoutScan(&info, LOADFILE_TOLERATE_DAMAGE, &state), FILTER_BAD_FORMAT);
  EXPECT_TRUE(state.Scan == nullptr);
  ExpectKernelClean();
}

TEST_F(PageLoaderTest, NullRecordsAndMissingFiles) {
  EXPECT_EQ(fltLoad(nullptr), FILTER_NULL_RECORD);
  _LOADDISPATCH load{};
  EXPECT_EQ(fltLoad(&load), FILTER_NULL_RECORD);
  LoadedPage page = LoadPage(u"mem:does-not-exist.gif", 1);
  EXPECT_NE(page.infoStatus, FILTER_SUCCESS);
  _BITMAPHANDLE bitmap{};
  _INFOLOADSTATE state{};
  _LOADFILEOPTION options{};
  load.FileName = u"/nonexistent/dir/none.gif";
  load.Bitmap = &bitmap;
  load.LoadState = &state;
  load.LoadOptions = &options;
  // FileInfo is null here too, yet the missing file is what gets reported: opening comes before
  // the check that the scan has a record to fill.
  EXPECT_EQ(fltLoad(&load), FILTER_OPEN_FAILED);
  ExpectKernelClean();
}

// --- Hostile sizes -----------------------------------------------------------

TEST_F(PageLoaderTest, DescriptorAndBitmapWidthsThatDisagreeStayInTheRowBuffer) {
  // Widths of 0x8000 and 0xFFFF would be negative as signed 16-bit values, and 0x7FFF is the
  // largest that is not. The other cases have a bitmap far wider than the image, a width of zero
  // on either side, or more rows than the two the descriptor declares.
  struct Case {
    uint16_t descriptorWidth;
    int32_t bitmapWidth;
    int32_t bitmapHeight;
    int bits;
  } cases[] = {
      {0xFFFF, 3, 2, 8}, {0x8000, 5, 3, 4}, {4, 100, 3, 8},    {4, 333, 2, 3},
      {0, 17, 2, 8},     {9, 0, 2, 8},      {0x7FFF, 2, 1, 1}, {2, 1, 40, 8},
  };
  for (const Case& c : cases) {
    GifBuilder gif;
    gif.HeaderWithGlobalTable(8, 8, 7).ImageDescriptor(0, 0, c.descriptorWidth, 2);
    // The data always holds 32 pixels, whatever width the descriptor claims, so some cases run out
    // of data and others have pixels left over.
    gif.ImageData(8, LzwEncode(Raster(16, 2, 256), 8)).Trailer();
    PutMemoryFile(kName, gif.bytes());
    LoadSetup setup;
    setup.width = c.bitmapWidth;
    setup.height = c.bitmapHeight;
    setup.bitsPerPixel = c.bits;
    LoadedPage page = LoadPageWith(kName, 1, setup);
    int32_t s = page.loadStatus;
    // Either result will do, since the sizes decide whether the data suffices. What matters is
    // that no other code comes back and that the kernel check after it passes.
    EXPECT_TRUE(s == FILTER_SUCCESS || s == FILTER_READ_FAILED) << s;
    ExpectKernelClean();
  }
}

// --- Fault sweeps --------------------------------------------------------------

struct SweepFile {
  const char* name;
  bool interlaced;
  int anyRowOrder;
};

class FaultSweeps : public ::testing::TestWithParam<SweepFile> {
 protected:
  void TearDown() override {
    V_ClearFaults();
    V_MemoryFileRemove(kName.c_str());
  }
};

TEST_P(FaultSweeps, AllocationFailuresGiveNoMemoryAndReleaseEverything) {
  const SweepFile& f = GetParam();
  PutMemoryFile(kName, OneImage(9, 12, Raster(9, 12, 256), f.interlaced));
  // A run without faults counts the allocations, and the sweep then makes each of them fail in
  // turn.
  uint64_t before = V_AllocationCount();
  ASSERT_EQ(LoadPage(kName, 1, 8, f.anyRowOrder).loadStatus, FILTER_SUCCESS);
  const int64_t allocations = int64_t(V_AllocationCount() - before);
  ASSERT_GT(allocations, 0);
  std::set<int32_t> seen;
  // The step past the count sets a fault that is not reached, so that load must succeed. It
  // confirms that the count was right.
  for (int64_t k = 1; k <= allocations + 1; ++k) {
    // The page is declared outside the guard's scope, so its results can be checked after the
    // fault has ended.
    LoadedPage page;
    {
      FaultGuard fault(V_FAULT_ALLOCATION, k);
      page = LoadPage(kName, 1, 8, f.anyRowOrder);
    }
    // A failed fltInfo leaves no load to judge, so its status is taken; otherwise the load's
    // status counts.
    int32_t s = page.infoStatus != FILTER_SUCCESS ? page.infoStatus : page.loadStatus;
    seen.insert(s);
    EXPECT_TRUE(s == FILTER_SUCCESS || s == FILTER_NO_MEMORY) << "allocation " << k << ": " << s;
    if (k > allocations) {
      EXPECT_EQ(s, FILTER_SUCCESS);
    }
    ExpectKernelClean();
  }
  // Success is accepted at each step, so this line is what proves that at least one fault was
  // really hit.
  EXPECT_TRUE(seen.count(FILTER_NO_MEMORY));
}

TEST_P(FaultSweeps, ShortReadsGiveReadFailureAndReleaseEverything) {
  const SweepFile& f = GetParam();
  Bytes file = OneImage(9, 12, Raster(9, 12, 256), f.interlaced);
  PutMemoryFile(kName, file);
  std::set<int32_t> seen;
  // The last offset is the file's length, one past its final byte. Offsets the loader does not
  // read may still give success, which is why the set must hold at least one read failure at the
  // end.
  for (int64_t k = 0; k <= int64_t(file.size()); ++k) {
    LoadedPage page;
    {
      FaultGuard fault(V_FAULT_SHORT_READ, k);
      page = LoadPage(kName, 1, 8, f.anyRowOrder);
    }
    int32_t s = page.infoStatus != FILTER_SUCCESS ? page.infoStatus : page.loadStatus;
    seen.insert(s);
    EXPECT_TRUE(s == FILTER_SUCCESS || s == FILTER_READ_FAILED) << "offset " << k << ": " << s;
    ExpectKernelClean();
  }
  EXPECT_TRUE(seen.count(FILTER_READ_FAILED));
}

// These are the three ways rows reach the host: plain, interlaced as decoded and interlaced after
// collecting. Each has its own point at which memory and reads can fail.
INSTANTIATE_TEST_SUITE_P(Loader, FaultSweeps,
                         ::testing::Values(SweepFile{"Plain", false, 1},
                                           SweepFile{"InterlacedInDecodingOrder", true, 1},
                                           SweepFile{"InterlacedCollected", true, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace testgif
