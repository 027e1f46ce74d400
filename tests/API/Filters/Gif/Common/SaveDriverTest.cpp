// fltSave end to end on memory files: records and callbacks, new file or
// page added to an existing one, the end of the file, and every failure path
// with the release callback and the kernel's accounting.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Gif.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "SaveHelpers.h"

namespace testgif {
namespace {

const std::u16string kFile = u"save-driver.gif";

class SaveDriverTest : public testing::Test {
 protected:
  // An empty memory file stands for a file that does not exist yet: the
  // create open then writes into memory rather than onto the disk.
  void SetUp() override { PutMemoryFile(kFile, {}); }
  void TearDown() override {
    V_MemoryFileRemove(kFile.c_str());
    V_ClearFaults();
  }
};

IndexedImage Small(int width, int height, int bitsPerPixel, uint32_t seed = 1) {
  return RandomImage(width, height, bitsPerPixel, seed);
}

// A file of `pages` pages written by fltSave itself at bitsPerPixel.
Bytes MakeFile(int pages, int bitsPerPixel, uint32_t optionFlags = 0) {
  for (int page = 1; page <= pages; ++page) {
    SaveSettings settings;
    settings.bitsPerPixel = bitsPerPixel;
    settings.optionFlags = optionFlags;
    settings.pageNumber = page;
    SaveResult result = SaveIndexed(kFile, Small(9, 7, bitsPerPixel, uint32_t(page)), settings);
    EXPECT_EQ(result.status, FILTER_SUCCESS);
  }
  return GetMemoryFile(kFile);
}

void ExpectEndsWithTrailer(const Bytes& bytes) {
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes[bytes.size() - 2], 0x00);
  EXPECT_EQ(bytes.back(), 0x3B);
}

TEST_F(SaveDriverTest, NullRecord) {
  EXPECT_EQ(fltSave(nullptr), FILTER_NULL_RECORD);
}

TEST_F(SaveDriverTest, RecordWithoutHostPartsCallsNothing) {
  // A record missing its bitmap, options, callbacks or file name cannot be
  // served; nothing is called or opened.
  for (int missing = 0; missing < 6; ++missing) {
    SCOPED_TRACE(missing);
    SaveHost host(kFile, Small(4, 4, 8), SaveSettings{});
    _SAVEDISPATCH* save = host.Dispatch();
    switch (missing) {
      case 0:
        save->Bitmap = nullptr;
        break;
      case 1:
        save->Options = nullptr;
        break;
      case 2:
        save->PrepareCallback = nullptr;
        break;
      case 3:
        save->ReleaseCallback = nullptr;
        break;
      case 4:
        save->RowCallback = nullptr;
        break;
      default:
        save->FileName = nullptr;
        break;
    }
    SaveResult result = host.Run();
    EXPECT_EQ(result.status, FILTER_NULL_RECORD);
    EXPECT_EQ(result.prepareCalls, 0);
    EXPECT_EQ(result.releaseCalls, 0);
    EXPECT_TRUE(GetMemoryFile(kFile).empty());
  }
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, BadBitsPerPixelCallsNothing) {
  const Bytes existing = MakeFile(1, 8);
  for (int bits : {9, 16, 24, 0, -1}) {
    SCOPED_TRACE(bits);
    SaveSettings settings;
    settings.bitsPerPixel = bits;
    SaveResult result = SaveIndexed(kFile, Small(4, 4, 1), settings);
    EXPECT_EQ(result.status, FILTER_BAD_BITS_PER_PIXEL);
    EXPECT_EQ(result.prepareCalls, 0);
    EXPECT_EQ(result.rowCalls, 0);
    EXPECT_EQ(result.releaseCalls, 0);
    EXPECT_EQ(GetMemoryFile(kFile), existing);
  }
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, FailingPrepareIsReturnedWithNoOtherCallback) {
  for (int32_t failure : {0, -3, -4242}) {
    SCOPED_TRACE(failure);
    SaveSettings settings;
    settings.prepareResult = failure;
    SaveResult result = SaveIndexed(kFile, Small(4, 4, 8), settings);
    EXPECT_EQ(result.status, failure);
    EXPECT_EQ(result.prepareCalls, 1);
    EXPECT_EQ(result.rowCalls, 0);
    EXPECT_EQ(result.releaseCalls, 0);
    EXPECT_TRUE(GetMemoryFile(kFile).empty()) << "nothing written";
  }
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, PrepareMayChangeTheFlags) {
  SaveSettings settings;
  settings.saveFlags = 0x10;
  settings.prepareSetsFlags = true;
  settings.preparedFlags = 0x12300;
  SaveResult result = SaveIndexed(kFile, Small(5, 3, 8), settings);
  ASSERT_EQ(result.status, FILTER_SUCCESS);
  EXPECT_EQ(result.flagsAfter, 0x12300u);
  EXPECT_EQ(result.rowFlags, (std::vector<uint32_t>(3, 0x12300u)));
  EXPECT_EQ(result.prepareCalls, 1);
  EXPECT_EQ(result.releaseCalls, 1);
  EXPECT_TRUE(result.rowArgsOk);
}

TEST_F(SaveDriverTest, NewFileLayout) {
  SaveSettings settings;
  settings.bitsPerPixel = 2;
  IndexedImage image = Small(3, 2, 2);
  SaveResult result = SaveIndexed(kFile, image, settings);
  ASSERT_EQ(result.status, FILTER_SUCCESS);
  Bytes bytes = GetMemoryFile(kFile);
  // Head, graphic control, descriptor with a 4-entry local table, code size 2.
  const Bytes head{'G', 'I', 'F', '8', '9', 'a', 3, 0, 2, 0, 0x11, 0, 0};
  ASSERT_GT(bytes.size(), 13u + 8 + 10 + 12 + 1);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 13), head);
  EXPECT_EQ(Bytes(bytes.begin() + 13, bytes.begin() + 21),
            (Bytes{0x21, 0xF9, 0x04, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 21, bytes.begin() + 31),
            (Bytes{0x2C, 0, 0, 0, 0, 3, 0, 2, 0, 0x81}));
  EXPECT_EQ(bytes[43], 2);
  SubBlockList data = ReadSubBlocks(bytes, 44, true);
  ASSERT_TRUE(data.ok);
  EXPECT_EQ(data.end, bytes.size() - 1);
  ExpectEndsWithTrailer(bytes);
  CodeTrace trace = TraceCodeStream(data.data, 2);
  ASSERT_TRUE(trace.ok);
  EXPECT_EQ(trace.pixels, image.pixels);
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, CodeSizeByteFollowsBitsPerPixel) {
  for (int bits = 1; bits <= 8; ++bits) {
    SCOPED_TRACE(bits);
    SaveSettings settings;
    settings.bitsPerPixel = bits;
    settings.optionFlags = GIFSAVE_GLOBAL_PALETTE;
    IndexedImage image = Small(6, 5, bits, uint32_t(bits));
    SaveResult result = SaveIndexed(kFile, image, settings);
    ASSERT_EQ(result.status, FILTER_SUCCESS);
    Bytes bytes = GetMemoryFile(kFile);
    // Head, global table, graphic control, descriptor (the page palette is
    // the global one, so no local table), then the code size byte.
    const size_t at = 13 + 3 * (size_t(1) << bits) + 8 + 10;
    ASSERT_GT(bytes.size(), at);
    EXPECT_EQ(bytes[at - 10], 0x2C);
    EXPECT_EQ(bytes[at - 1], 0x00) << "no local table";
    EXPECT_EQ(bytes[at], bits > 1 ? bits : 2);
    RefFile ref = GiflibDecode(bytes);
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ref.pages.size(), 1u);
    EXPECT_EQ(ref.pages[0].raster, image.pixels);
  }
}

TEST_F(SaveDriverTest, PageOneWritesANewFileOverAnExistingGif) {
  const Bytes existing = MakeFile(3, 8);
  SaveSettings settings;
  settings.bitsPerPixel = 8;
  IndexedImage image = Small(2, 2, 8, 77);
  SaveResult result = SaveIndexed(kFile, image, settings);
  ASSERT_EQ(result.status, FILTER_SUCCESS);
  Bytes bytes = GetMemoryFile(kFile);
  EXPECT_LT(bytes.size(), existing.size()) << "the file ends at its new trailer";
  ExpectEndsWithTrailer(bytes);
  RefFile ref = GiflibDecode(bytes);
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), 1u);
  EXPECT_EQ(ref.pages[0].raster, image.pixels);
  EXPECT_EQ(ref.screenWidth, 2);
}

TEST_F(SaveDriverTest, AppendsToAFileOfTheSameBits) {
  struct Case {
    const char* name;
    uint32_t saveFlags;
    int pageNumber;
  };
  for (Case c : {Case{"flags bit 2", SAVE_APPEND, 1}, Case{"page 2", 0, 2},
                 Case{"page 9 with bit 2", SAVE_APPEND, 9}}) {
    SCOPED_TRACE(c.name);
    PutMemoryFile(kFile, {});
    SaveSettings first;
    first.bitsPerPixel = 4;
    first.optionFlags = GIFSAVE_GLOBAL_PALETTE | GIFSAVE_LOOP;
    first.loopCount = 7;
    IndexedImage page1 = Small(8, 8, 4, 1);
    ASSERT_EQ(SaveIndexed(kFile, page1, first).status, FILTER_SUCCESS);
    const Bytes before = GetMemoryFile(kFile);

    SaveSettings second;
    second.bitsPerPixel = 4;
    second.saveFlags = c.saveFlags;
    second.pageNumber = c.pageNumber;
    second.optionFlags = GIFSAVE_LOOP;  // does not reach an existing file
    second.loopCount = 99;
    second.screenWidth = 500;
    second.screenHeight = 500;
    IndexedImage page2 = Small(5, 6, 4, 2);
    page2.left = 2;
    page2.top = 1;
    SaveResult result = SaveIndexed(kFile, page2, second);
    ASSERT_EQ(result.status, FILTER_SUCCESS);
    EXPECT_EQ(result.releaseCalls, 1);
    Bytes after = GetMemoryFile(kFile);
    // Everything but the old trailer stays; the page starts where it stood.
    ASSERT_GT(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end() - 1, after.begin()));
    ExpectEndsWithTrailer(after);
    RefFile ref = GiflibDecode(after);
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ref.pages.size(), 2u);
    EXPECT_EQ(ref.pages[0].raster, page1.pixels);
    EXPECT_EQ(ref.pages[1].raster, page2.pixels);
    EXPECT_EQ(ref.pages[1].left, 2);
    EXPECT_EQ(ref.screenWidth, 8);
    EXPECT_EQ(ref.loopCount, 7);
  }
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, FileWithoutGlobalTableIsAddedToAtItsBits) {
  MakeFile(1, 3);  // no global table: the size field carries 3 bits
  SaveSettings settings;
  settings.bitsPerPixel = 3;
  settings.pageNumber = 2;
  IndexedImage image = Small(4, 4, 3, 5);
  ASSERT_EQ(SaveIndexed(kFile, image, settings).status, FILTER_SUCCESS);
  RefFile ref = GiflibDecode(GetMemoryFile(kFile));
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), 2u);
  EXPECT_EQ(ref.pages[1].raster, image.pixels);
}

TEST_F(SaveDriverTest, ExistingFileThatCannotTakeThePageIsWrittenAnew) {
  struct Case {
    const char* name;
    Bytes existing;
  };
  GifBuilder otherBits;
  otherBits.HeaderWithGlobalTable(4, 4, 3).Image(0, 0, 2, 2, {1, 2, 3, 4}, 4).Trailer();
  GifBuilder extensionAtEnd;
  extensionAtEnd.HeaderWithGlobalTable(4, 4, 7).Image(0, 0, 2, 2, {1, 2, 3, 4}).Comment("tail");
  GifBuilder badIntroducer;
  badIntroducer.HeaderWithGlobalTable(4, 4, 7).Image(0, 0, 2, 2, {1, 2, 3, 4}).Byte('x');
  GifBuilder truncated;
  truncated.HeaderWithGlobalTable(4, 4, 7).Image(0, 0, 2, 2, {1, 2, 3, 4});
  Bytes cut = truncated.bytes();
  cut.resize(cut.size() - 3);
  Bytes notGif(3000, 'z');
  const Case cases[] = {{"global table of 4 bits", otherBits.bytes()},
                        {"extension running to the end", extensionAtEnd.bytes()},
                        {"bad introducer", badIntroducer.bytes()},
                        {"image data cut short", cut},
                        {"not a GIF file", notGif},
                        {"empty file", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutMemoryFile(kFile, c.existing);
    SaveSettings settings;
    settings.bitsPerPixel = 8;
    settings.saveFlags = SAVE_APPEND;
    IndexedImage image = Small(3, 3, 8, 8);
    SaveResult result = SaveIndexed(kFile, image, settings);
    ASSERT_EQ(result.status, FILTER_SUCCESS);
    Bytes bytes = GetMemoryFile(kFile);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), (Bytes{'G', 'I', 'F', '8', '9', 'a'}));
    EXPECT_EQ(bytes[6], 3) << "the new file's own screen";
    ExpectEndsWithTrailer(bytes);
    RefFile ref = GiflibDecode(bytes);
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ref.pages.size(), 1u);
    EXPECT_EQ(ref.pages[0].raster, image.pixels);
  }
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, LastImageWithoutTrailerIsKeptWhole) {
  // The old image's data runs to the very end of the file; the new page goes
  // after its block terminator.
  GifBuilder gif;
  gif.HeaderWithGlobalTable(4, 4, 7).Image(0, 0, 2, 2, {1, 2, 3, 4});
  const Bytes existing = gif.bytes();
  PutMemoryFile(kFile, existing);
  SaveSettings settings;
  settings.bitsPerPixel = 8;
  settings.saveFlags = SAVE_APPEND;
  IndexedImage image = Small(3, 3, 8, 8);
  ASSERT_EQ(SaveIndexed(kFile, image, settings).status, FILTER_SUCCESS);
  Bytes bytes = GetMemoryFile(kFile);
  ASSERT_GT(bytes.size(), existing.size());
  EXPECT_TRUE(std::equal(existing.begin(), existing.end(), bytes.begin()));
  RefFile ref = GiflibDecode(bytes);
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), 2u);
  EXPECT_EQ(ref.pages[0].raster, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(ref.pages[1].raster, image.pixels);
}

TEST_F(SaveDriverTest, ZeroTrailerAndBytesAfterTrailer) {
  // A zero byte where an introducer is expected stands for the trailer; the
  // new page starts on it.
  GifBuilder gif;
  gif.HeaderWithGlobalTable(4, 4, 7).Image(0, 0, 2, 2, {1, 2, 3, 4}).Byte(0).Raw({9, 9, 9});
  PutMemoryFile(kFile, gif.bytes());
  const size_t trailerAt = gif.bytes().size() - 4;
  SaveSettings settings;
  settings.pageNumber = 2;
  IndexedImage image = Small(3, 3, 8, 8);
  ASSERT_EQ(SaveIndexed(kFile, image, settings).status, FILTER_SUCCESS);
  Bytes bytes = GetMemoryFile(kFile);
  EXPECT_EQ(bytes[trailerAt], 0x21) << "the graphic control extension replaces the trailer";
  RefFile ref = GiflibDecode(bytes);
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), 2u);
}

TEST_F(SaveDriverTest, FailingRowCallbackEndsTheFile) {
  for (int failing : {0, 1, 5}) {
    SCOPED_TRACE(failing);
    PutMemoryFile(kFile, {});
    SaveSettings settings;
    settings.failRowCall = failing;
    settings.rowFailResult = -1234;
    SaveResult result = SaveIndexed(kFile, Small(700, 8, 8, 3), settings);
    EXPECT_EQ(result.status, -1234);
    EXPECT_EQ(result.rowCalls, failing + 1);
    EXPECT_EQ(result.releaseCalls, 1);
    ExpectEndsWithTrailer(GetMemoryFile(kFile));
  }
  ExpectKernelClean();
}

// --- Pixels the page's colour table does not have -----------------------------

TEST_F(SaveDriverTest, PixelsBeyondTheColourTableAreRefused) {
  // A host whose prepared rows (one byte per pixel here) carry a value that
  // the saved depth's colour table lacks: one past its last entry, the clear
  // code, the end code, a string code, 255. The save stops at that row with
  // FILTER_BAD_BITS_PER_PIXEL and asks for no further row; the table's last
  // entry in the same place saves and decodes as given.
  struct Place {
    int row, column;
  } places[] = {{0, 0}, {4, 6}, {8, 12}};
  const int width = 13, height = 9;
  int refused = 0, saved = 0;
  for (int bits = 1; bits <= 8; ++bits) {
    const int limit = 1 << bits;
    std::set<int> values = {limit - 1};
    for (int value : {limit, limit + 1, limit + 2, 2 * limit, 255})
      if (value >= limit && value <= 255) values.insert(value);
    if (bits == 1) values.insert({4, 5});  // the clear and end codes of code size 2
    for (const Place& place : places) {
      for (int value : values) {
        SCOPED_TRACE(testing::Message() << bits << " bits, value " << value << " at row "
                                        << place.row << " column " << place.column);
        PutMemoryFile(kFile, {});
        IndexedImage image = Small(width, height, bits, uint32_t(bits * 31 + value));
        image.palette.resize(256, Rgb{9, 9, 9});
        image.pixels[size_t(place.row) * width + size_t(place.column)] = uint8_t(value);
        SaveSettings settings;
        settings.bitsPerPixel = 8;
        SaveHost host(kFile, image, settings);
        host.Dispatch()->BitsPerPixel = bits;
        const SaveResult result = host.Run();
        EXPECT_EQ(result.prepareCalls, 1);
        EXPECT_EQ(result.releaseCalls, 1);
        const Bytes bytes = GetMemoryFile(kFile);
        if (value < limit) {
          EXPECT_EQ(result.status, FILTER_SUCCESS);
          const RefFile ref = GiflibDecode(bytes);
          ASSERT_TRUE(ref.ok);
          ASSERT_EQ(ref.pages.size(), 1u);
          EXPECT_EQ(ref.pages[0].raster, image.pixels);
          ++saved;
        } else {
          EXPECT_EQ(result.status, FILTER_BAD_BITS_PER_PIXEL);
          EXPECT_EQ(result.rowCalls, place.row + 1);
          ExpectEndsWithTrailer(bytes);
          ++refused;
        }
      }
    }
  }
  EXPECT_EQ(saved, 8 * 3);
  EXPECT_EQ(refused, 34 * 3);
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, OpenFailure) {
  FaultGuard guard(V_FAULT_OPEN, 1);
  SaveSettings settings;
  settings.pageNumber = 3;  // tries the append open first, then the create open
  SaveResult result = SaveIndexed(kFile, Small(4, 4, 8), settings);
  EXPECT_EQ(result.status, FILTER_OPEN_WRITE_FAILED);
  EXPECT_EQ(result.prepareCalls, 1);
  EXPECT_EQ(result.rowCalls, 0);
  EXPECT_EQ(result.releaseCalls, 1);
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, EmptyBitmapSavesAPageWithoutPixels) {
  for (auto [width, height] : {std::pair{0, 4}, std::pair{4, 0}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    IndexedImage image;
    image.width = width;
    image.height = height;
    image.palette = TestPalette(2);
    SaveSettings settings;
    settings.bitsPerPixel = 1;
    SaveResult result = SaveIndexed(kFile, image, settings);
    ASSERT_EQ(result.status, FILTER_SUCCESS);
    EXPECT_EQ(result.rowCalls, 0);
    EXPECT_EQ(result.releaseCalls, 1);
    Bytes bytes = GetMemoryFile(kFile);
    // Code size 2, then clear (4) and end (5) at 3 bits in one byte: 0x2C.
    const Bytes tail{0x02, 0x01, 0x2C, 0x00, 0x3B};
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_EQ(Bytes(bytes.end() - long(tail.size()), bytes.end()), tail);
  }
  ExpectKernelClean();
}

// A short write at every offset of a save reports FILTER_WRITE_FAILED, with
// the release callback called once and nothing left behind.
TEST_F(SaveDriverTest, ShortWriteAtEveryOffset) {
  struct Case {
    const char* name;
    int existingPages;
    SaveSettings settings;
  };
  SaveSettings full;
  full.bitsPerPixel = 4;
  full.optionFlags = GIFSAVE_GLOBAL_PALETTE | GIFSAVE_LOOP;
  full.hasComment = true;
  full.comment = std::string(300, 'c');
  SaveSettings append;
  append.bitsPerPixel = 4;
  append.saveFlags = SAVE_APPEND;
  append.hasComment = true;
  append.comment = "appended";
  for (const Case& c : {Case{"new file", 0, full}, Case{"appended page", 2, append}}) {
    SCOPED_TRACE(c.name);
    PutMemoryFile(kFile, {});
    const Bytes existing = c.existingPages > 0 ? MakeFile(c.existingPages, 4) : Bytes{};
    const IndexedImage image = Small(120, 40, 4, 4);
    ASSERT_EQ(SaveIndexed(kFile, image, c.settings).status, FILTER_SUCCESS);
    const size_t total = GetMemoryFile(kFile).size();
    const size_t first = existing.empty() ? 0 : existing.size() - 1;
    for (size_t at = first; at < total; ++at) {
      SCOPED_TRACE(at);
      PutMemoryFile(kFile, existing);
      SaveResult result;
      {
        FaultGuard guard(V_FAULT_SHORT_WRITE, int64_t(at));
        result = SaveIndexed(kFile, image, c.settings);
      }
      ASSERT_EQ(result.status, FILTER_WRITE_FAILED);
      ASSERT_EQ(result.prepareCalls, 1);
      ASSERT_EQ(result.releaseCalls, 1);
      ASSERT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), 0u);
      ASSERT_EQ(OpenHandles(), 0u);
    }
  }
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, AllocationFailureAtEachAllocation) {
  for (bool appending : {false, true}) {
    SCOPED_TRACE(appending);
    SaveSettings settings;
    settings.pageNumber = appending ? 2 : 1;
    const IndexedImage image = Small(30, 30, 8);
    PutMemoryFile(kFile, {});
    if (appending) MakeFile(1, 8);
    ASSERT_EQ(SaveIndexed(kFile, image, settings).status, FILTER_SUCCESS);
    const Bytes clean = GetMemoryFile(kFile);

    int failures = 0;
    for (int64_t n = 1; n < 50; ++n) {
      SCOPED_TRACE(n);
      PutMemoryFile(kFile, {});
      if (appending) MakeFile(1, 8);
      SaveResult result;
      {
        FaultGuard guard(V_FAULT_ALLOCATION, n);
        result = SaveIndexed(kFile, image, settings);
      }
      ASSERT_EQ(result.releaseCalls, 1);
      ASSERT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), 0u);
      ASSERT_EQ(OpenHandles(), 0u);
      if (result.status == FILTER_SUCCESS) {
        // An allocation the save can do without (the walk's read buffer)
        // changes nothing in the file.
        EXPECT_EQ(GetMemoryFile(kFile), clean);
        continue;
      }
      ASSERT_EQ(result.status, FILTER_NO_MEMORY);
      ++failures;
    }
    // The row buffer and the two encoder tables.
    EXPECT_EQ(failures, 3);
  }
  ExpectKernelClean();
}

TEST_F(SaveDriverTest, InsertAndReplaceMoveTheSavedPage) {
  struct Case {
    const char* name;
    uint32_t optionFlags;
    uint32_t saveFlags;
    int pageNumber;
    int32_t status;
    std::vector<int> order;  // seed of each page after the save; 0: the saved page
  };
  const Case cases[] = {
      {"insert at 2", GIFSAVE_INSERT, 0, 2, FILTER_SUCCESS, {1, 0, 2, 3}},
      {"replace 2", GIFSAVE_REPLACE, 0, 2, FILTER_SUCCESS, {1, 0, 3}},
      {"replace 4", GIFSAVE_REPLACE, 0, 4, FILTER_SUCCESS, {1, 2, 3, 0}},
      {"insert at 6", GIFSAVE_INSERT, 0, 6, 0, {1, 2, 3, 0}},
      {"insert with bit 2", GIFSAVE_INSERT, SAVE_APPEND, 2, FILTER_SUCCESS, {1, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutMemoryFile(kFile, {});
    MakeFile(3, 8);
    SaveSettings settings;
    settings.optionFlags = c.optionFlags;
    settings.saveFlags = c.saveFlags;
    settings.pageNumber = c.pageNumber;
    IndexedImage saved = Small(9, 7, 8, 100);
    SaveResult result = SaveIndexed(kFile, saved, settings);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.releaseCalls, 1);
    RefFile ref = GiflibDecode(GetMemoryFile(kFile));
    ASSERT_TRUE(ref.ok);
    ASSERT_EQ(ref.pages.size(), c.order.size());
    for (size_t i = 0; i < c.order.size(); ++i) {
      const IndexedImage expected = c.order[i] == 0 ? saved : Small(9, 7, 8, uint32_t(c.order[i]));
      EXPECT_EQ(ref.pages[i].raster, expected.pixels) << "page " << i + 1;
    }
  }
  ExpectKernelClean();
}

// A read failing anywhere in the walk of the existing file makes the save
// write a new file instead; nothing is left open or allocated.
TEST_F(SaveDriverTest, ShortReadWhileWalkingTheExistingFile) {
  const Bytes existing = MakeFile(3, 8, GIFSAVE_LOOP);
  const IndexedImage image = Small(6, 6, 8, 42);
  for (size_t at = 0; at <= existing.size(); ++at) {
    SCOPED_TRACE(at);
    PutMemoryFile(kFile, existing);
    SaveSettings settings;
    settings.saveFlags = SAVE_APPEND;
    SaveResult result;
    {
      FaultGuard guard(V_FAULT_SHORT_READ, int64_t(at));
      result = SaveIndexed(kFile, image, settings);
    }
    ASSERT_EQ(result.status, FILTER_SUCCESS);
    ASSERT_EQ(result.releaseCalls, 1);
    RefFile ref = GiflibDecode(GetMemoryFile(kFile));
    ASSERT_TRUE(ref.ok);
    // The walk reads up to the old trailer; a fault at or before it starts
    // the file afresh, one past it leaves the append intact.
    ASSERT_EQ(ref.pages.size(), at < existing.size() ? 1u : 4u);
    EXPECT_EQ(ref.pages.back().raster, image.pixels);
  }
  ExpectKernelClean();
}

// Appending to every file of the corpus: never a crash or a leak, and the
// result always ends with the saved page that giflib can read.
TEST_F(SaveDriverTest, AppendToCorpusFiles) {
  const std::vector<std::string> files = CorpusGifFiles();
  ASSERT_FALSE(files.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  const IndexedImage image = Small(5, 4, 8, 11);
  int appended = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const Bytes original = ReadFileBytes(path);
    PutMemoryFile(kFile, original);
    SaveSettings settings;
    settings.saveFlags = SAVE_APPEND;
    SaveResult result = SaveIndexed(kFile, image, settings);
    ASSERT_EQ(result.status, FILTER_SUCCESS);
    ASSERT_EQ(result.releaseCalls, 1);
    ASSERT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), 0u);
    ASSERT_EQ(OpenHandles(), 0u);
    const Bytes after = GetMemoryFile(kFile);
    if (after.size() > 13 && original.size() > 13 &&
        std::equal(original.begin(), original.begin() + 13, after.begin()))
      ++appended;
    RefFile before = GiflibDecode(original);
    RefFile ref = GiflibDecode(after);
    // Files giflib reads whole stay readable with the page added (or are
    // replaced by a new file); the saved page is the last one either way.
    if (before.ok) {
      ASSERT_TRUE(ref.ok);
      EXPECT_EQ(ref.pages.back().raster, image.pixels);
    }
  }
  std::printf("[ corpus   ] %zu files, %d kept their head and got the page appended\n",
              files.size(), appended);
  EXPECT_GT(appended, 0);
}

}  // namespace
}  // namespace testgif
