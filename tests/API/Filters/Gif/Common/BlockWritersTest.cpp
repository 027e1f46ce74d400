// Block writers: the exact bytes of every block a save writes besides the
// image data, and a short write at every byte of each.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Gif.h"
#include "KernelChecks.h"
#include "SaveHelpers.h"

namespace testgif {
namespace {

// Drives each writer with a hand-built save state and compares what lands in a memory file with
// byte lists written out by hand, so a change in layout shows up as a literal mismatch. A test
// sets up settings and a small page, wraps them in a SaveHost, and passes a lambda around the
// writer under test to Capture, which returns status and bytes. Several tests then give the same
// lambda to ExpectShortWritesFail, which replays it once per output offset. For that reason the
// lambda must give the same output on each run. The memory file name is shared by all runs, and
// each run creates and removes it.
const std::u16string kOut = u"block-writers-out.bin";

// Status and bytes are kept together because a failed write still leaves a partial file, whose
// length is checked as well as the error code.
struct Written {
  int32_t status = 0;
  Bytes bytes;
};

// Runs one writer against a fresh memory file.
Written Capture(const std::function<int32_t(V_HFILE)>& write, int64_t shortWriteAt = -1) {
  // Starting from an empty file keeps bytes of an earlier run out of the comparison.
  PutMemoryFile(kOut, {});
  V_HFILE file = V_RedirectedOpen(kOut.c_str(), V_OPEN_CREATE_READWRITE, V_SHARE_READ);
  EXPECT_NE(file, V_INVALID_HFILE);
  Written out;
  {
    // The guard lives only for the inner block, so the fault can hit the writer's own writes but
    // not the open before it or the close and read-back after it. The default of -1 is what the
    // success runs use.
    FaultGuard guard(V_FAULT_SHORT_WRITE, shortWriteAt);
    out.status = write(file);
  }
  V_RedirectedClose(file);
  // The content is read after the close and before the removal; the removal frees the name for the
  // next run.
  out.bytes = GetMemoryFile(kOut);
  V_MemoryFileRemove(kOut.c_str());
  return out;
}

// Every short write position of a writer gives FILTER_WRITE_FAILED.
void ExpectShortWritesFail(const std::function<int32_t(V_HFILE)>& write, size_t length) {
  // length has to be the full size of the good output, usually taken from a first Capture. The
  // writer runs once per offset, from 0 up to the last byte, so a block of 8 bytes costs 8 runs.
  for (size_t at = 0; at < length; ++at) {
    SCOPED_TRACE(at);
    Written out = Capture(write, int64_t(at));
    EXPECT_EQ(out.status, FILTER_WRITE_FAILED);
    // A writer that ignored the failure and carried on with later blocks would leave more than at
    // bytes, even if it returned the right status at the end.
    EXPECT_LE(out.bytes.size(), at);
  }
  ExpectKernelClean();
}

// All pixels are index 0 because these writers are tested on headers and tables only; size and
// palette length are what the tests vary.
IndexedImage Page(int width, int height, int colors) {
  IndexedImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(size_t(width) * size_t(height), 0);
  image.palette = TestPalette(colors);
  return image;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Gives the on-disk form of a colour table: three bytes per entry in the order red, green, blue,
// with no fourth byte.
Bytes TableBytes(const std::vector<Rgb>& colors) {
  Bytes bytes;
  for (const Rgb& c : colors) bytes.insert(bytes.end(), {c.r, c.g, c.b});
  return bytes;
}

TEST(BlockWritersTest, BitsForColors) {
  // The expected value is the smallest number of bits from 1 to 8 whose power of two holds the
  // colours. 16 fits 4 bits, 17 needs 5. Zero and negative counts are held at 1, and counts above
  // 256 at 8.
  const std::pair<int32_t, int32_t> cases[] = {{-5, 1},  {0, 1},   {1, 1},   {2, 1},   {3, 2},
                                               {4, 2},   {5, 3},   {8, 3},   {9, 4},   {16, 4},
                                               {17, 5},  {32, 5},  {33, 6},  {64, 6},  {65, 7},
                                               {128, 7}, {129, 8}, {256, 8}, {257, 8}, {100000, 8}};
  for (auto [colors, bits] : cases) EXPECT_EQ(BitsForColors(colors), bits) << colors;
}

TEST(BlockWritersTest, SamePalette) {
  tagRGBQUAD a[256]{}, b[256]{};
  for (int i = 0; i < 256; ++i) {
    a[i] = {uint8_t(i), uint8_t(i * 3), uint8_t(i * 7), 0};
    b[i] = a[i];
    b[i].rgbReserved = 0x55;  // the fourth byte is not compared
  }
  EXPECT_EQ(SamePalette(a, b, 256, 256), 1);
  // Different counts make palettes unequal even though all the colours here match.
  EXPECT_EQ(SamePalette(a, b, 256, 255), 0);
  EXPECT_EQ(SamePalette(a, b, 0, 0), 1);
  EXPECT_EQ(SamePalette(a, b, 4, 4), 1);
  // Changes one bit in entry 3. A count of 4 covers entries 0 to 3 and sees it; a count of 3 stops
  // at entry 2 and must still report equality.
  b[3].rgbGreen ^= 1;
  EXPECT_EQ(SamePalette(a, b, 4, 4), 0);
  EXPECT_EQ(SamePalette(a, b, 3, 3), 1);
}

TEST(BlockWritersTest, FileHeadWithoutGlobalTableAt8Bits) {
  SaveSettings settings;
  settings.bitsPerPixel = 8;
  SaveHost host(u"x.gif", Page(300, 200, 256), settings);
  tagRGBQUAD filePalette[256]{};
  int32_t bits = 0;
  Written out = Capture([&](V_HFILE file) {
    return WriteFileHead(host.Dispatch(), file, host.SaveFile(), host.Bitmap(), filePalette, &bits);
  });
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  // Sizes are stored low byte first: 300 is 0x012C and 200 is 0x00C8. The packed byte 0x77 holds
  // bits minus one, 7, in both the colour resolution and the table size fields, with the top bit
  // clear because no global table follows.
  EXPECT_EQ(out.bytes,
            (Bytes{'G', 'I', 'F', '8', '9', 'a', 0x2C, 0x01, 0xC8, 0x00, 0x77, 0x00, 0x00}));
  EXPECT_EQ(bits, 8);
  for (const tagRGBQUAD& entry : filePalette) EXPECT_EQ(entry.rgbRed | entry.rgbGreen, 0);
}

TEST(BlockWritersTest, FileHeadGlobalBitsFollowColourCount) {
  // Without a global table the bits are the larger of the colour count's
  // and the saved bits per pixel.
  struct Case {
    int bitsPerPixel, colors, bits;
    uint8_t packed;
  };
  // 20 colours need 5 bits, more than the 2 saved, giving 0x44 (4 in both fields). 3 colours need
  // only 2 bits, so the saved 6 wins and gives 0x55. With 2 colours at 1 bit both fields are 0.
  for (Case c : {Case{2, 20, 5, 0x44}, Case{6, 3, 6, 0x55}, Case{1, 2, 1, 0x00}}) {
    SaveSettings settings;
    settings.bitsPerPixel = c.bitsPerPixel;
    SaveHost host(u"x.gif", Page(4, 4, c.colors), settings);
    tagRGBQUAD filePalette[256]{};
    int32_t bits = 0;
    Written out = Capture([&](V_HFILE file) {
      return WriteFileHead(host.Dispatch(), file, host.SaveFile(), host.Bitmap(), filePalette,
                           &bits);
    });
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    // 13 bytes are the 6-byte signature plus the 7-byte screen descriptor, so this also proves
    // that no table was written.
    ASSERT_EQ(out.bytes.size(), 13u);
    EXPECT_EQ(out.bytes[10], c.packed);
    EXPECT_EQ(bits, c.bits);
  }
}

TEST(BlockWritersTest, FileHeadWithGlobalTableAndLoop) {
  SaveSettings settings;
  settings.bitsPerPixel = 4;
  settings.optionFlags = GIFSAVE_GLOBAL_PALETTE | GIFSAVE_LOOP;
  settings.loopCount = 300;
  settings.screenWidth = 640;
  settings.screenHeight = 480;
  settings.globalPalette = TestPalette(16);
  IndexedImage image = Page(10, 10, 16);
  image.palette[0] = {1, 2, 3};  // the page palette is not the global one
  SaveHost host(u"x.gif", image, settings);
  tagRGBQUAD filePalette[256]{};
  int32_t bits = 0;
  auto write = [&](V_HFILE file) {
    return WriteFileHead(host.Dispatch(), file, host.SaveFile(), host.Bitmap(), filePalette, &bits);
  };
  Written out = Capture(write);
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  // 640 is 0x0280 and 480 is 0x01E0, low byte first. 0xB3 is the table flag 0x80 plus 3 in both
  // size fields, for 4 bits. The table must come before the loop extension, since a reader expects
  // it straight after the descriptor.
  Bytes expected = Concat({{'G', 'I', 'F', '8', '9', 'a', 0x80, 0x02, 0xE0, 0x01, 0xB3, 0, 0},
                           TableBytes(TestPalette(16)),
                           {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                            0x03, 0x01, 0x2C, 0x01, 0x00}});
  EXPECT_EQ(out.bytes, expected);
  // The parts are the 13-byte head, 16 entries of 3 bytes, and the loop extension of 3 + 11 + 5
  // bytes.
  EXPECT_EQ(out.bytes.size(), 13u + 48u + 19u);
  EXPECT_EQ(bits, 4);
  // The caller's palette must receive the table that was written, because page heads are later
  // compared against it to decide on a local table.
  EXPECT_EQ(filePalette[5].rgbRed, 15);
  EXPECT_EQ(filePalette[5].rgbGreen, 25);
  ExpectShortWritesFail(write, expected.size());
}

TEST(BlockWritersTest, PagePaletteBecomesGlobalWithBit30) {
  SaveSettings settings;
  settings.bitsPerPixel = 2;
  settings.optionFlags = GIFSAVE_GLOBAL_PALETTE | GIFSAVE_PAGE_PALETTE_IS_GLOBAL;
  // These greys differ from the page's colours, so finding TestPalette(4) after the 13-byte head
  // shows that the page palette replaced them.
  settings.globalPalette = {{9, 9, 9}, {8, 8, 8}, {7, 7, 7}, {6, 6, 6}};
  SaveHost host(u"x.gif", Page(3, 3, 4), settings);
  tagRGBQUAD filePalette[256]{};
  int32_t bits = 0;
  Written out = Capture([&](V_HFILE file) {
    return WriteFileHead(host.Dispatch(), file, host.SaveFile(), host.Bitmap(), filePalette, &bits);
  });
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  EXPECT_EQ(Bytes(out.bytes.begin() + 13, out.bytes.end()), TableBytes(TestPalette(4)));
  EXPECT_EQ(host.Options()->GlobalPalette[3].rgbGreen, 15);  // written into the host's options
}

TEST(BlockWritersTest, ScreenSizeAndBackground) {
  struct Case {
    uint32_t screenWidth, screenHeight;
    uint16_t expectWidth, expectHeight;
    uint32_t optionFlags;
    COLORVALUE background;
    int expectIndex;  // -1: ask the kernel
  };
  // The screen size is used only when both sides are nonzero; 640 by 0 falls back to the page's 10
  // by 7. With the background option set, a colour whose fourth component is 1 carries a palette
  // index in its red part, here 9. Other colours are searched for in a palette.
  const Case cases[] = {
      {640, 0, 10, 7, 0, 0, 0},
      {0, 480, 10, 7, 0, 0, 0},
      {640, 480, 640, 480, 0, MakeColorValue(9, 0, 0, 1), 0},  // bit 2 clear: index 0
      {0, 0, 10, 7, GIFSAVE_BACKGROUND, MakeColorValue(9, 0, 0, 1), 9},
      {0, 0, 10, 7, GIFSAVE_BACKGROUND, MakeColorValue(30, 50, 70), -1},
      {0, 0, 10, 7, GIFSAVE_BACKGROUND | GIFSAVE_GLOBAL_PALETTE, MakeColorValue(0, 0, 255), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screenWidth << " " << c.optionFlags);
    SaveSettings settings;
    settings.bitsPerPixel = 4;
    settings.screenWidth = c.screenWidth;
    settings.screenHeight = c.screenHeight;
    settings.optionFlags = c.optionFlags;
    settings.backgroundColor = c.background;
    settings.globalPalette = {{0, 0, 0}, {0, 0, 250}, {10, 10, 10}};
    SaveHost host(u"x.gif", Page(10, 7, 16), settings);
    tagRGBQUAD filePalette[256]{};
    int32_t bits = 0;
    Written out = Capture([&](V_HFILE file) {
      return WriteFileHead(host.Dispatch(), file, host.SaveFile(), host.Bitmap(), filePalette,
                           &bits);
    });
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    EXPECT_EQ(out.bytes[6] | out.bytes[7] << 8, c.expectWidth);
    EXPECT_EQ(out.bytes[8] | out.bytes[9] << 8, c.expectHeight);
    int expectIndex = c.expectIndex;
    if (expectIndex < 0) {
      // The search has to use the palette the writer used: the global one when that option is set,
      // otherwise the page's. The count of 16 follows from the 4 bits per pixel set above.
      const tagRGBQUAD* searched = (c.optionFlags & GIFSAVE_GLOBAL_PALETTE) != 0
                                       ? host.Options()->GlobalPalette
                                       : host.SaveFile()->Palette;
      expectIndex =
          int(uint8_t(V_FindPaletteIndex(searched, 16, ColorRed(c.background),
                                         ColorGreen(c.background), ColorBlue(c.background))));
    }
    EXPECT_EQ(out.bytes[11], expectIndex);
    EXPECT_EQ(out.bytes[12], 0);
  }
}

TEST(BlockWritersTest, LoopExtension) {
  struct Case {
    uint32_t optionFlags;
    uint16_t count;
    Bytes tail;  // empty: nothing written
  };
  // The option flag decides whether the block is written, not the count: a count of 0 still
  // produces a block, while 300 without the flag produces none. The tail is the sub-block size 3,
  // the id 1, the count low byte first, and the terminator.
  const Case cases[] = {
      {GIFSAVE_LOOP, 0, {0x03, 0x01, 0x00, 0x00, 0x00}},
      {GIFSAVE_LOOP, 300, {0x03, 0x01, 0x2C, 0x01, 0x00}},
      {GIFSAVE_LOOP, 0xFFFF, {0x03, 0x01, 0xFF, 0xFF, 0x00}},
      {0, 300, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    SaveSettings settings;
    settings.optionFlags = c.optionFlags;
    settings.loopCount = c.count;
    SaveHost host(u"x.gif", Page(1, 1, 2), settings);
    auto write = [&](V_HFILE file) { return WriteLoopExtension(host.Dispatch(), file); };
    Written out = Capture(write);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    if (c.tail.empty()) {
      EXPECT_TRUE(out.bytes.empty());
      continue;
    }
    Bytes expected =
        Concat({{0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, c.tail});
    EXPECT_EQ(out.bytes, expected);
    ExpectShortWritesFail(write, expected.size());
  }
}

TEST(BlockWritersTest, ControlExtension) {
  struct Case {
    uint32_t bitmapFlags, disposal, delay;
    COLORVALUE transparent;
    Bytes expected;
  };
  // The flags byte is disposal shifted left by 2, plus 2 for user input and 1 for transparency.
  // Disposal 15 is cut to 7, so the last case gives 28 + 2 + 1 = 0x1F, and the extra 0x100 flag
  // has no effect. Delays go from milliseconds to hundredths, rounding down: 655370 becomes 65537,
  // whose low 16 bits are 1.
  const Case cases[] = {
      // Plain page: the block is still written.
      {0, 0, 0, 0, {0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}},
      // Transparent index from the red byte, delay 1234 ms -> 123.
      {BITMAP_TRANSPARENT,
       2,
       1234,
       MakeColorValue(9, 77, 66, 1),
       {0x21, 0xF9, 0x04, 0x09, 0x7B, 0x00, 0x09, 0x00}},
      // Transparent flag clear: index 0 whatever the colour; user input, 5 ms -> 0.
      {BITMAP_USER_INPUT,
       1,
       5,
       MakeColorValue(9, 0, 0, 1),
       {0x21, 0xF9, 0x04, 0x06, 0x00, 0x00, 0x00, 0x00}},
      // Disposal keeps its low three bits; the delay its low 16 bits.
      {BITMAP_USER_INPUT | BITMAP_TRANSPARENT | 0x100,
       15,
       655370,
       MakeColorValue(200, 0, 0, 1),
       {0x21, 0xF9, 0x04, 0x1F, 0x01, 0x00, 0xC8, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bitmapFlags << " " << c.delay);
    SaveHost host(u"x.gif", Page(2, 2, 16), SaveSettings{});
    host.Bitmap()->Flags = c.bitmapFlags;
    host.Bitmap()->DisposalMethod = c.disposal;
    host.Bitmap()->Delay = c.delay;
    host.Bitmap()->TransparentColor = c.transparent;
    auto write = [&](V_HFILE file) {
      return WriteControlExtension(host.Dispatch(), file, host.Bitmap(), host.SaveFile());
    };
    Written out = Capture(write);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    EXPECT_EQ(out.bytes, c.expected);
    ExpectShortWritesFail(write, c.expected.size());
  }
}

TEST(BlockWritersTest, TransparentColourSearchedInPagePalette) {
  IndexedImage image = Page(2, 2, 16);
  // Puts pure blue at a known index. The transparent colour below has no index marker, so the
  // writer must find this entry by searching.
  image.palette[11] = {0, 0, 255};
  SaveSettings settings;
  settings.bitsPerPixel = 4;
  SaveHost host(u"x.gif", image, settings);
  host.Bitmap()->Flags = BITMAP_TRANSPARENT;
  host.Bitmap()->TransparentColor = MakeColorValue(0, 0, 255);
  Written out = Capture([&](V_HFILE file) {
    return WriteControlExtension(host.Dispatch(), file, host.Bitmap(), host.SaveFile());
  });
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  const uint32_t kernelIndex = V_FindPaletteIndex(host.SaveFile()->Palette, 16, 0, 0, 255);
  // Byte 6 is the transparent index, after the 3-byte introducer, the flags and the 2-byte delay.
  // It is checked against the kernel's search and against 11, so a search that went wrong the same
  // way in both places would still be caught.
  EXPECT_EQ(out.bytes[6], uint8_t(kernelIndex));
  EXPECT_EQ(out.bytes[6], 11);
}

TEST(BlockWritersTest, CommentExtension) {
  struct Case {
    size_t length;
    bool present;
    std::vector<int> blocks;
  };
  // Data is cut into sub-blocks of at most 255 bytes, so 600 becomes 255 + 255 + 90. An empty
  // comment that is present still gives an extension with only a terminator, 3 bytes in all, while
  // an absent one writes nothing even though text is set.
  const Case cases[] = {{600, true, {255, 255, 90}},
                        {0, true, {}},
                        {255, true, {255}},
                        {1, true, {1}},
                        {5, false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SaveSettings settings;
    settings.hasComment = c.present;
    for (size_t i = 0; i < c.length; ++i) settings.comment.push_back(char('a' + i % 26));
    SaveHost host(u"x.gif", Page(1, 1, 2), settings);
    auto write = [&](V_HFILE file) { return WriteCommentExtension(host.Dispatch(), file); };
    Written out = Capture(write);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    if (!c.present) {
      EXPECT_TRUE(out.bytes.empty());
      continue;
    }
    ASSERT_GE(out.bytes.size(), 3u);
    EXPECT_EQ(out.bytes[0], 0x21);
    EXPECT_EQ(out.bytes[1], 0xFE);
    SubBlockList list = ReadSubBlocks(out.bytes, 2, true);
    ASSERT_TRUE(list.ok);
    // The list must end exactly at the end of the output, so nothing may follow the terminator.
    EXPECT_EQ(list.end, out.bytes.size());
    EXPECT_EQ(list.sizes, c.blocks);
    EXPECT_EQ(std::string(list.data.begin(), list.data.end()), settings.comment);
    // Only the longest case is replayed with faults; its 606 bytes already cover size bytes, full
    // and partial blocks, and the terminator.
    if (c.length == 600) ExpectShortWritesFail(write, out.bytes.size());
  }
}

TEST(BlockWritersTest, SubBlocksWithAndWithoutTerminator) {
  // 510 is exactly two full sub-blocks, the case where an extra empty block could slip in. Each
  // block adds a size byte, giving 512 bytes, and the terminator at offset 512 makes 513.
  Bytes data(510, 0x42);
  SaveHost host(u"x.gif", Page(1, 1, 2), SaveSettings{});
  Written terminated =
      Capture([&](V_HFILE file) { return WriteSubBlocks(file, data.data(), data.size(), 1); });
  ASSERT_EQ(terminated.status, FILTER_SUCCESS);
  EXPECT_EQ(terminated.bytes.size(), 513u);
  EXPECT_EQ(terminated.bytes[0], 255);
  EXPECT_EQ(terminated.bytes[256], 255);
  EXPECT_EQ(terminated.bytes[512], 0);
  Written open =
      Capture([&](V_HFILE file) { return WriteSubBlocks(file, data.data(), data.size(), 0); });
  EXPECT_EQ(open.bytes.size(), 512u);
  Written empty = Capture([&](V_HFILE file) { return WriteSubBlocks(file, data.data(), 0, 1); });
  EXPECT_EQ(empty.bytes, (Bytes{0x00}));
}

// Page head: descriptor packed byte and local table, against the file palette.
TEST(BlockWritersTest, PageHeadLocalTableChoice) {
  struct Case {
    const char* name;
    int colors;      // page palette entries (ColorCount)
    int globalBits;  // bits of the file palette
    bool hasGlobal;
    bool differ;  // page colours differ from the file palette
    uint32_t options;
    uint8_t packed;
    size_t tableEntries;
  };
  // The local table is left out only when a global table exists, the colour count equals the full
  // size of the file palette, and the colours match. So 255 colours against 256 entries still get
  // a table, padded to 256. 20 colours round up to 32 entries, and 0xC4 is the table flag 0x80,
  // interlace 0x40 and size field 4.
  const Case cases[] = {
      {"equal 256", 256, 8, true, false, 0, 0x00, 0},
      {"equal 256 interlaced", 256, 8, true, false, GIFSAVE_INTERLACE, 0x40, 0},
      {"255 colours", 255, 8, true, false, 0, 0x87, 256},
      {"2 colours differ", 2, 1, true, true, 0, 0x80, 2},
      {"2 colours equal", 2, 1, true, false, 0, 0x00, 0},
      {"no global table", 16, 4, false, false, 0, 0x83, 16},
      {"20 colours", 20, 8, true, false, GIFSAVE_INTERLACE, 0xC4, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexedImage image = Page(300, 2, c.colors);
    // 70000 is 0x11170, so the descriptor is expected to hold 0x1170, stored as 0x70, 0x11.
    image.left = 70000;  // low 16 bits
    image.top = 3;
    SaveSettings settings;
    settings.optionFlags = c.options;
    SaveHost host(u"x.gif", image, settings);
    tagRGBQUAD filePalette[256]{};
    // The file palette starts as a copy of the page's, so the colours match unless the case asks
    // for a difference. Entry 1 is the one altered because it lies inside even the 2-colour
    // palettes.
    V_CopyMemory(filePalette, host.SaveFile()->Palette, sizeof(filePalette));
    if (c.differ) filePalette[1].rgbBlue ^= 0x10;
    auto write = [&](V_HFILE file) {
      return WritePageHead(host.Dispatch(), file, host.SaveFile(), host.Bitmap(), filePalette,
                           c.globalBits, c.hasGlobal ? 1 : 0);
    };
    Written out = Capture(write);
    ASSERT_EQ(out.status, FILTER_SUCCESS);
    // Graphic control, then the separator and descriptor.
    ASSERT_EQ(out.bytes.size(), 8u + 10u + c.tableEntries * 3);
    EXPECT_EQ(Bytes(out.bytes.begin() + 8, out.bytes.begin() + 18),
              (Bytes{0x2C, 0x70, 0x11, 0x03, 0x00, 0x2C, 0x01, 0x02, 0x00, c.packed}));
    std::vector<Rgb> table(image.palette);
    // Resizing pads with black up to the power of two, as the writer must, and empties the list
    // for cases without a local table.
    table.resize(c.tableEntries, Rgb{0, 0, 0});
    EXPECT_EQ(Bytes(out.bytes.begin() + 18, out.bytes.end()), TableBytes(table));
    ExpectShortWritesFail(write, out.bytes.size());
  }
}

TEST(BlockWritersTest, PageHeadOrderWithComment) {
  SaveSettings settings;
  settings.hasComment = true;
  settings.comment = "hello";
  SaveHost host(u"x.gif", Page(1, 1, 2), settings);
  tagRGBQUAD filePalette[256]{};
  Written out = Capture([&](V_HFILE file) {
    return WritePageHead(host.Dispatch(), file, host.SaveFile(), host.Bitmap(), filePalette, 1, 0);
  });
  ASSERT_EQ(out.status, FILTER_SUCCESS);
  // The comment comes first so that the graphic control block stands directly before the image it
  // applies to. With no global table, the 2-colour page brings its own table, hence 0x80.
  Bytes expected = Concat({{0x21, 0xFE, 0x05, 'h', 'e', 'l', 'l', 'o', 0x00},
                           {0x21, 0xF9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
                           {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80},
                           TableBytes(TestPalette(2))});
  EXPECT_EQ(out.bytes, expected);
}

}  // namespace
}  // namespace testgif
