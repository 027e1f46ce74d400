// LzwEncode on its own: the exact code stream, sub-block cutting, the table
// reset at 4096 codes, the row order it asks the host for, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "Gif.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "SaveHelpers.h"

namespace testgif {
namespace {

// Drives LzwEncode directly and checks its raw output, which is length-prefixed sub-blocks with no
// GIF header around them and no closing zero block. Encode sets up a host, tables and a memory
// file, makes the call, and hands back the status, the bytes written and the host's record of row
// requests. Small images are compared with hand-packed codes; larger ones are decoded again by
// ReadSubBlocks and TraceCodeStream, or by giflib. All runs use the same memory file name, so each
// one must finish with it before the next begins.
const std::u16string kOut = u"lzw-encoder-out.bin";

struct Encoded {
  int32_t status = 0;
  Bytes bytes;  // everything LzwEncode wrote
  SaveResult calls;
};

// Runs LzwEncode over the image as the save driver would, into a memory file.
Encoded Encode(const IndexedImage& image, int bitsPerPixel, uint32_t optionFlags = 0,
               int rowOrder = ROW_ORDER_TOP_DOWN, int failRowCall = -1, int64_t shortWriteAt = -1) {
  SaveSettings settings;
  settings.bitsPerPixel = bitsPerPixel;
  settings.optionFlags = optionFlags;
  settings.rowOrder = rowOrder;
  settings.failRowCall = failRowCall;
  SaveHost host(u"unused.gif", image, settings);
  _BITMAPHANDLE* bitmap = host.Bitmap();
  _SAVEDISPATCH* save = host.Dispatch();

  PutMemoryFile(kOut, {});
  V_HFILE file = V_RedirectedOpen(kOut.c_str(), V_OPEN_CREATE_READWRITE, V_SHARE_READ);
  // A non-fatal check, because gtest's ASSERT macros need a function returning void.
  EXPECT_NE(file, V_INVALID_HFILE);

  LZW_ENCODER encoder{};
  encoder.MaxCodeWidth = 12;
  encoder.CodeLimit = 4096;
  encoder.HashSize = kLzwHashSize;
  // Both tables start out filled with a non-zero pattern, so the expected streams come out only if
  // the encoder does not count on cleared memory.
  std::vector<int32_t> hashTable(kLzwHashSize, 0x7777);
  std::vector<uint32_t> codeTable(kLzwHashSize, 0x7777);
  // At least one byte, so that row.data() points at real storage even for an image of width 0.
  std::vector<uint8_t> row(std::max<size_t>({bitmap->BytesPerLine, size_t(image.width), 1}));
  // GIF has no LZW code size below 2, so 1-bit images use 2 as well: clear is 4, end is 5 and the
  // first codes are 3 bits wide.
  const int codeSize = bitsPerPixel > 1 ? bitsPerPixel : 2;

  Encoded out;
  {
    // The inner scope ends the guard's life right after the encoder returns, so closing the file
    // and reading it back run without the fault.
    FaultGuard guard(V_FAULT_SHORT_WRITE, shortWriteAt);
    out.status = LzwEncode(save, &encoder, codeSize + 1, file, bitmap, bitmap, row.data(),
                           save->Flags, save->HostData1, save->HostData2, hashTable.data(),
                           codeTable.data(), host.SaveFile());
  }
  V_RedirectedClose(file);
  out.bytes = GetMemoryFile(kOut);
  out.calls = host.Result();
  V_MemoryFileRemove(kOut.c_str());
  return out;
}

IndexedImage Solid(int width, int height, uint8_t index, int colors) {
  IndexedImage image;
  image.width = width;
  image.height = height;
  // Widening before the multiplication keeps it out of int range trouble; a zero width or height
  // gives an empty pixel vector.
  image.pixels.assign(size_t(width) * size_t(height), index);
  image.palette = TestPalette(colors);
  return image;
}

TEST(LzwEncoderTest, FourZeroPixelsAtCodeSizeTwo) {
  // clear 4, 0, string 6, 0 at 3 bits, end 5 at 4 bits.
  Encoded out = Encode(Solid(4, 1, 0, 4), 2);
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  // 0x02 is the sub-block length. Packed from the lowest bit up, 4, 0, 6, 0 fill 12 bits and the
  // end code 5 the top four: 0x84, 0x51. The end code is wider because entries 6 and 7 are taken
  // by then and the next one, 8, needs 4 bits.
  EXPECT_EQ(out.bytes, (Bytes{0x02, 0x84, 0x51}));
}

TEST(LzwEncoderTest, OnePixelImage) {
  struct Case {
    int bitsPerPixel;
    uint8_t index;
  };
  for (Case c : {Case{1, 1}, Case{2, 3}, Case{4, 9}, Case{8, 200}}) {
    SCOPED_TRACE(c.bitsPerPixel);
    const int codeSize = c.bitsPerPixel > 1 ? c.bitsPerPixel : 2;
    const int width = codeSize + 1;
    BitPacker packer;
    packer.Put(1u << codeSize, width);
    packer.Put(c.index, width);
    // Still at the starting width, since the first pixel code after a clear adds no table entry.
    // At 8 bits that makes 256, 200, 257 in 9 bits each: 27 bits, so 4 data bytes.
    packer.Put((1u << codeSize) + 1, width);
    Bytes data = packer.Finish();
    Bytes expected{uint8_t(data.size())};
    expected.insert(expected.end(), data.begin(), data.end());

    Encoded out = Encode(Solid(1, 1, c.index, 1 << c.bitsPerPixel), c.bitsPerPixel);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    EXPECT_EQ(out.bytes, expected);
    EXPECT_EQ(out.calls.rowCalls, 1);
  }
}

// Sub-blocks hold 254 bytes except the last, which holds 1 to 254; the data
// decodes to the pixels.
void ExpectWellCut(const Encoded& out, const IndexedImage& image, int codeSize) {
  SubBlockList blocks = ReadSubBlocks(out.bytes, 0, false);
  ASSERT_TRUE(blocks.ok);
  // The blocks must use up the output exactly. The encoder leaves the zero terminator to its
  // caller, so a stray byte behind the last block fails here.
  ASSERT_EQ(blocks.end, out.bytes.size());
  ASSERT_FALSE(blocks.sizes.empty());
  for (size_t i = 0; i + 1 < blocks.sizes.size(); ++i) ASSERT_EQ(blocks.sizes[i], 254) << i;
  EXPECT_GE(blocks.sizes.back(), 1);
  EXPECT_LE(blocks.sizes.back(), 254);
  // An ASSERT that fails in this helper returns from the helper only; the calling test goes on.
  CodeTrace trace = TraceCodeStream(blocks.data, codeSize);
  ASSERT_TRUE(trace.ok);
  EXPECT_TRUE(trace.sawEnd);
  EXPECT_EQ(trace.codes.front(), 1 << codeSize);
  EXPECT_EQ(trace.pixels, image.pixels);
}

TEST(LzwEncoderTest, FullSubBlocksOf254Bytes) {
  IndexedImage image = RandomImage(300, 40, 8, 7);
  Encoded out = Encode(image, 8);
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  ExpectWellCut(out, image, 8);
  EXPECT_GT(out.bytes.size(), 10u * 255u);
}

TEST(LzwEncoderTest, StreamOfExactMultipleOf254EndsWithFullBlock) {
  // Search widths of a noisy row until the code stream is a multiple of 254.
  bool found = false;
  for (int width = 200; width < 3000 && !found; ++width) {
    IndexedImage image = RandomImage(width, 1, 8, uint32_t(width));
    Encoded out = Encode(image, 8);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    // A full block takes 255 bytes with its length byte, so a total of 510, for example, means two
    // full blocks and no shorter one after them.
    if (out.bytes.size() % 255 != 0) continue;
    found = true;
    SCOPED_TRACE(width);
    ExpectWellCut(out, image, 8);
    SubBlockList blocks = ReadSubBlocks(out.bytes, 0, false);
    EXPECT_EQ(blocks.sizes.back(), 254);
    EXPECT_NE(out.bytes.back(), 0) << "no empty sub-block from the encoder";
  }
  // Without this the test would pass having checked nothing if no width gave a matching length.
  EXPECT_TRUE(found);
}

TEST(LzwEncoderTest, ResetAfterCode4095) {
  IndexedImage image = RandomImage(256, 256, 8, 99);
  Encoded out = Encode(image, 8);
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  SubBlockList blocks = ReadSubBlocks(out.bytes, 0, false);
  ASSERT_TRUE(blocks.ok);
  CodeTrace trace = TraceCodeStream(blocks.data, 8);
  ASSERT_TRUE(trace.ok);
  ASSERT_EQ(trace.pixels, image.pixels);

  int resets = 0;
  // Starts at 1 to pass over the opening clear code, and stops one short of the end so that i + 1
  // stays in range.
  for (size_t i = 1; i + 1 < trace.codes.size(); ++i) {
    if (trace.codes[i] != 256) continue;
    ++resets;
    SCOPED_TRACE(i);
    // The table was full, the prefix and the clear code went out at 12 bits,
    // and the following codes are 9 bits wide again.
    EXPECT_EQ(trace.nextCode[i], 4096);
    EXPECT_EQ(trace.widths[i - 1], 12);
    EXPECT_EQ(trace.widths[i], 12);
    EXPECT_EQ(trace.widths[i + 1], 9);
    // 256 and 257 are clear and end, so 258 is the first free code after a reset.
    EXPECT_EQ(trace.nextCode[i + 1], 258);
  }
  // Filling the table once takes 4096 - 258 = 3838 new entries. A second reset shows that the
  // encoder also starts over correctly from a table it has already reset.
  EXPECT_GE(resets, 2);
}

TEST(LzwEncoderTest, DecodesLikeGiflibAtEveryDepth) {
  struct Case {
    int width, height, bitsPerPixel;
    uint32_t optionFlags;
    int rowOrder;
  };
  const Case cases[] = {
      {1, 1, 1, 0, 1},   {7, 3, 1, 0, 1},    {33, 17, 2, GIFSAVE_INTERLACE, 1},
      {5, 9, 3, 0, 4},   {64, 64, 4, 0, 1},  {101, 13, 5, GIFSAVE_INTERLACE, 4},
      {250, 2, 6, 0, 1}, {17, 300, 7, 0, 1}, {640, 480, 8, GIFSAVE_INTERLACE, 1},
      {1, 500, 8, 0, 4}, {2000, 3, 8, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bpp " << c.bitsPerPixel
                                    << " flags " << c.optionFlags << " order " << c.rowOrder);
    IndexedImage image = RandomImage(c.width, c.height, c.bitsPerPixel, uint32_t(c.width * 31));
    Encoded out = Encode(image, c.bitsPerPixel, c.optionFlags, c.rowOrder);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    const int codeSize = c.bitsPerPixel > 1 ? c.bitsPerPixel : 2;
    const bool interlaced = (c.optionFlags & GIFSAVE_INTERLACE) != 0;
    // An interlaced stream holds the rows in pass order, so its pixels would not compare equal to
    // the image; those cases rely on giflib's raster below.
    if (!interlaced) ExpectWellCut(out, image, codeSize);

    GifBuilder gif;
    // In the descriptor's flags 0x80 announces a local colour table, 0x40 interlacing, and the low
    // three bits hold the table size as bits minus one: 5 bits interlaced gives 0xC4 and 32
    // entries. The code size byte goes before the encoder's output and the zero terminator after
    // it, as LzwEncode writes neither.
    gif.Header(uint16_t(c.width), uint16_t(c.height))
        .ImageDescriptor(0, 0, uint16_t(c.width), uint16_t(c.height),
                         uint8_t(0x80 | (interlaced ? 0x40 : 0) | (c.bitsPerPixel - 1)))
        .ColorTable(image.palette)
        .Byte(uint8_t(codeSize))
        .Raw(out.bytes)
        .Byte(0)
        .Trailer();
    RefFile ref = GiflibDecode(gif.bytes());
    ASSERT_TRUE(ref.ok) << ref.error;
    ASSERT_EQ(ref.pages.size(), 1u);
    EXPECT_EQ(ref.pages[0].raster, image.pixels);
  }
}

TEST(LzwEncoderTest, InterlacedRowOrder) {
  struct Case {
    int height;
    std::vector<int32_t> rows;
  };
  // The four passes start at rows 0, 4, 2, 1 with steps 8, 8, 4, 2. A pass whose first row lies
  // beyond the image must be skipped: height 3 has no row 4, so row 2 follows row 0.
  const Case cases[] = {
      {1, {0}},
      {2, {0, 1}},
      {3, {0, 2, 1}},
      {5, {0, 4, 2, 1, 3}},
      {8, {0, 4, 2, 6, 1, 3, 5, 7}},
      {9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
      {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    Encoded out = Encode(RandomImage(3, c.height, 2, 5), 2, GIFSAVE_INTERLACE);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    EXPECT_EQ(out.calls.rowsRequested, c.rows);

    // Bottom-up storage asks for the mirrored storage rows.
    Encoded flipped =
        Encode(RandomImage(3, c.height, 2, 5), 2, GIFSAVE_INTERLACE, ROW_ORDER_BOTTOM_UP);
    std::vector<int32_t> mirrored;
    // For height 5, rows 0, 4, 2, 1, 3 become storage rows 4, 0, 2, 3, 1.
    for (int32_t row : c.rows) mirrored.push_back(c.height - 1 - row);
    EXPECT_EQ(flipped.calls.rowsRequested, mirrored);
    EXPECT_EQ(flipped.bytes, out.bytes);
  }
}

TEST(LzwEncoderTest, BottomUpStorageCodesTheSamePicture) {
  IndexedImage image = RandomImage(37, 3, 4, 12);
  Encoded topDown = Encode(image, 4);
  Encoded bottomUp = Encode(image, 4, 0, ROW_ORDER_BOTTOM_UP);
  ASSERT_EQ(topDown.status, FILTER_SUCCESS);
  ASSERT_EQ(bottomUp.status, FILTER_SUCCESS);
  EXPECT_EQ(topDown.calls.rowsRequested, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(bottomUp.calls.rowsRequested, (std::vector<int32_t>{2, 1, 0}));
  EXPECT_EQ(topDown.bytes, bottomUp.bytes);
}

TEST(LzwEncoderTest, FailingRowCallbackStopsWithItsResult) {
  IndexedImage image = RandomImage(1500, 4, 8, 3);
  Encoded whole = Encode(image, 8);
  ASSERT_EQ(whole.status, FILTER_SUCCESS);
  for (int failing : {0, 2}) {
    SCOPED_TRACE(failing);
    Encoded out = Encode(image, 8, 0, ROW_ORDER_TOP_DOWN, failing);
    // The value comes from the host's failing callback and must arrive unchanged, not turned into
    // one of the filter's own codes.
    EXPECT_EQ(out.status, -4242);
    // failing counts calls from 0, so the failing call is itself included and no further row may
    // be requested after it.
    EXPECT_EQ(out.calls.rowCalls, failing + 1);
    // Only the full sub-blocks of the rows coded so far went out: a strict
    // prefix of the complete stream, without its end code.
    ASSERT_LT(out.bytes.size(), whole.bytes.size());
    EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.end(), whole.bytes.begin()));
    EXPECT_EQ(out.bytes.size() % 255, 0u);
    if (failing == 0) {
      // The clear code may be pending by now, but a block that is not full must not be written on
      // failure.
      EXPECT_TRUE(out.bytes.empty());
    } else {
      EXPECT_GE(out.bytes.size(), 255u * 4);
    }
  }
}

TEST(LzwEncoderTest, ShortWriteIsReported) {
  IndexedImage image = RandomImage(200, 30, 8, 21);
  Encoded whole = Encode(image, 8);
  ASSERT_EQ(whole.status, FILTER_SUCCESS);
  // Taken as file offsets, these hit the first length byte, the first data byte, the last byte of
  // block one, the first byte of block two, the middle of block three (510 to 764), and the very
  // last byte, which belongs to the final flush.
  for (int64_t at : {int64_t(0), int64_t(1), int64_t(254), int64_t(255), int64_t(700),
                     int64_t(whole.bytes.size() - 1)}) {
    SCOPED_TRACE(at);
    Encoded out = Encode(image, 8, 0, ROW_ORDER_TOP_DOWN, -1, at);
    EXPECT_EQ(out.status, FILTER_WRITE_FAILED);
  }
}

TEST(LzwEncoderTest, EmptyBitmapCodesClearAndEndWithoutRows) {
  for (auto [width, height] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{0, 0}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    IndexedImage image = Solid(width, height, 0, 16);
    Encoded out = Encode(image, 4);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    EXPECT_EQ(out.calls.rowCalls, 0);
    BitPacker packer;
    packer.Put(16, 5);
    // Clear 16 and end 17 at 5 bits make 10 bits, so the whole output is 0x02, 0x30, 0x02.
    packer.Put(17, 5);
    Bytes data = packer.Finish();
    Bytes expected{uint8_t(data.size())};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(out.bytes, expected);
  }
}

TEST(LzwEncoderTest, LeavesNothingAllocated) {
  Encoded out = Encode(RandomImage(50, 50, 8, 1), 8);
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  // By now Encode has closed its handle, removed the memory file and destroyed its host.
  ExpectKernelClean();
}

}  // namespace
}  // namespace testgif
