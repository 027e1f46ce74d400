// Hostile files: shapes that claim far more than the file holds, loop the
// LZW table, or end at awkward places. Each goes through the entry point it
// aims at and must give its code, release everything and finish quickly.
// The fuzz targets' regression inputs (tests/fixtures/hostile) are replayed
// through the same entry points.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FilterDriver.h"
#include "Gif.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"

namespace {

using testgif::Bytes;
using testgif::GifBuilder;

const std::u16string kName = u"mem:hostile.gif";

// Under the sanitizers every row costs many times more: the plain-text grid
// whose size alone the file sets is then cut short by the host.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Generous: the slowest case runs in well under a second without
// sanitizers; the bound catches work that grows with the claimed sizes
// rather than with the file.
constexpr double kMaxSeconds = 20.0;

Bytes Codes(const std::vector<std::pair<int, int>>& codes) {
  testgif::BitPacker packer;
  for (auto [code, width] : codes) packer.Put(uint32_t(code), width);
  return packer.Finish();
}

// Header with a 256-entry global table, then one image descriptor.
GifBuilder ImageHead(uint16_t width, uint16_t height, uint8_t flags = 0) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(width, height, 7);
  gif.ImageDescriptor(0, 0, width, height, flags);
  return gif;
}

Bytes HugeDescriptor() {
  // A 65535 x 65535 image whose data is one clear code and a few pixels.
  GifBuilder gif = ImageHead(65535, 65535);
  gif.ImageData(8, Codes({{256, 9}, {1, 9}, {2, 9}, {3, 9}, {257, 9}}));
  gif.Trailer();
  return gif.bytes();
}

Bytes PlainTextGrid(uint16_t width, uint16_t height, const std::string& text) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(16, 16, 1);
  gif.PlainText(0, 0, width, height, 8, 16, 1, 0, text);
  gif.Trailer();
  return gif.bytes();
}

// After a clear code the first code names an entry left from the previous
// table; the next code (the new table's first free slot) then links that
// entry back to itself, so the string it names never reaches a root.
Bytes LoopingTable(uint8_t flags) {
  GifBuilder gif = ImageHead(100, 100, flags);
  gif.ImageData(8,
                Codes({{256, 9},
                       {0, 9},
                       {258, 9},
                       {259, 9},
                       {260, 9},
                       {256, 9},
                       {260, 9},
                       {258, 9},
                       {258, 9},
                       {257, 9}}),
                1);  // one-byte sub-blocks: the chain is read across many
  gif.Trailer();
  return gif.bytes();
}

Bytes ManyPages(int pages) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(1, 1, 0);
  const Bytes data = Codes({{4, 3}, {1, 3}, {5, 3}});
  for (int i = 0; i < pages; ++i) {
    gif.ImageDescriptor(0, 0, 1, 1);
    gif.ImageData(2, data);
  }
  gif.Trailer();
  return gif.bytes();
}

Bytes HugeComment(size_t bytes) {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(1, 1, 0);
  gif.Comment(std::string(bytes, 'c'));
  gif.Image(0, 0, 1, 1, {1}, 2);
  gif.Trailer();
  return gif.bytes();
}

Bytes LongApplicationBlock() {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(1, 1, 0);
  gif.Extension(0xFF, {Bytes(255, 'A')});
  gif.Image(0, 0, 1, 1, {1}, 2);
  gif.Trailer();
  return gif.bytes();
}

// A local colour table of 256 entries of which only 30 bytes are there.
Bytes TruncatedLocalTable() {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(4, 4, 0);
  gif.Image(0, 0, 1, 1, {1}, 2);
  gif.ImageDescriptor(0, 0, 4, 4, 0x87);
  gif.Raw(Bytes(30, 0x11));
  return gif.bytes();
}

Bytes WithCodeSize(int minCodeSize, const Bytes& stream, uint16_t width) {
  GifBuilder gif = ImageHead(width, 1);
  gif.ImageData(minCodeSize, stream);
  gif.Trailer();
  return gif.bytes();
}

// 8-bit codes at code size 7: the clear code fills the only data byte, so
// the data ends exactly where the first code after it is due.
Bytes EndsAtFirstCode() {
  return WithCodeSize(7, {0x80}, 4);
}

// Code size 8: the 9-bit clear code, then only 7 bits of the next code.
Bytes EndsInsideFirstCode() {
  return WithCodeSize(8, {0x00, 0x01}, 4);
}

enum class Operation { kInfo, kLoad, kComment, kCommentLength, kDelete };

struct HostileCase {
  const char* name;
  std::function<Bytes()> build;
  Operation operation;
  int page;
  int32_t expected;
  // Load only: the host's bitmap (0: the page's size) and its settings.
  int32_t bitmapWidth = 0, bitmapHeight = 0;
  int bitsPerPixel = 8;
  int anyRowOrder = 1;
  // Further checks on what the operation gave.
  std::function<void(const testgif::LoadedPage&)> check = nullptr;
  // Load only: the row callback ends the load after this many rows (0: never).
  int stopAfterRows = 0;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

int32_t RunComment(int page, bool withBuffer) {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  std::vector<uint8_t> buffer(withBuffer ? 64 : 0);
  _COMMENTDISPATCH comment{};
  comment.FileName = kName.c_str();
  comment.CommentType = 3;
  comment.Buffer = withBuffer ? buffer.data() : nullptr;
  comment.BufferSize = uint32_t(buffer.size());
  comment.LoadOptions = &options;
  return fltComment(&comment);
}

int32_t RunCase(const HostileCase& c, testgif::LoadedPage* page) {
  switch (c.operation) {
    case Operation::kInfo:
    case Operation::kLoad: {
      testgif::LoadSetup setup;
      setup.countPages = c.operation == Operation::kInfo;
      setup.bitsPerPixel = c.bitsPerPixel;
      setup.anyRowOrder = c.anyRowOrder;
      if (c.bitmapWidth > 0) setup.width = c.bitmapWidth;
      if (c.bitmapHeight > 0) setup.height = c.bitmapHeight;
      if (c.stopAfterRows > 0) {
        const int32_t stopAt = c.stopAfterRows - 1;
        setup.onRow = [stopAt](int32_t row, uint32_t) { return row < stopAt ? 1 : 0; };
      }
      if (c.operation == Operation::kInfo) {
        // Only the scan: a bitmap of no rows gets nothing delivered.
        setup.width = 0;
        setup.height = 0;
      }
      *page = testgif::LoadPageWith(kName, c.page, setup);
      return c.operation == Operation::kInfo || page->infoStatus != FILTER_SUCCESS
                 ? page->infoStatus
                 : page->loadStatus;
    }
    case Operation::kCommentLength:
      return RunComment(c.page, false);
    case Operation::kComment: {
      const int32_t length = RunComment(c.page, false);
      const int32_t copied = RunComment(c.page, true);
      EXPECT_EQ(length, copied) << "the length query and the read disagree";
      return copied;
    }
    case Operation::kDelete: {
      _DELETEPAGEDISPATCH remove{};
      remove.FileName = kName.c_str();
      remove.PageNumber = c.page;
      return fltDeletePage(&remove);
    }
  }
  return 0;
}

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileFiles, GivesItsCodeQuicklyAndReleasesEverything) {
  const HostileCase& c = GetParam();
  const Bytes bytes = c.build();
  testgif::PutMemoryFile(kName, bytes);
  testgif::LoadedPage page;
  const auto started = std::chrono::steady_clock::now();
  const int32_t status = RunCase(c, &page);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(status, c.expected);
  EXPECT_LT(seconds, kMaxSeconds) << "file of " << bytes.size() << " bytes";
  if (c.check) c.check(page);
  testgif::ExpectKernelClean();
  V_MemoryFileRemove(kName.c_str());
}

std::vector<HostileCase> Cases() {
  std::vector<HostileCase> cases;
  // A 4-gigapixel page in 800 bytes: described as it is; loaded into a
  // host bitmap of sane size, its data runs out on the first row.
  cases.push_back({"HugeDescriptorInfo", HugeDescriptor, Operation::kInfo, 1, FILTER_SUCCESS, 0, 0,
                   8, 1, [](const testgif::LoadedPage& p) {
                     EXPECT_EQ(p.info.Width, 65535);
                     EXPECT_EQ(p.info.Height, 65535);
                     const uint64_t imageSize =
                         p.info.ImageSize;  // packed field: copy before binding
                     EXPECT_EQ(imageSize, uint64_t(65536) * 65535);
                   }});
  cases.push_back({"HugeDescriptorLoad", HugeDescriptor, Operation::kLoad, 1, FILTER_READ_FAILED,
                   64, 64, 8, 1, [](const testgif::LoadedPage& p) {
                     // The end code comes three pixels into the first row: the
                     // data completes no row.
                     EXPECT_TRUE(p.rowOrder.empty());
                   }});
  cases.push_back({"HugeDescriptorInterlacedCollected",
                   [] {
                     GifBuilder gif = ImageHead(65535, 65535, 0x40);
                     gif.ImageData(8, Codes({{256, 9}, {1, 9}, {257, 9}}));
                     gif.Trailer();
                     return gif.bytes();
                   },
                   Operation::kLoad, 1, FILTER_READ_FAILED, 64, 64, 8, 0});
  // Plain-text grids: the largest the renderer takes, and one whose size is
  // negative as a signed 16-bit value.
  // The renderer draws and delivers the whole grid the file claims, whatever
  // the host's bitmap: a 60-byte file costs 32767 rows of 32767 pixels.
  // Under the sanitizers the host stops the load after a few rows.
  if (!kSanitized) {
    cases.push_back({"PlainTextGrid32767", [] { return PlainTextGrid(32767, 32767, "Hi"); },
                     Operation::kLoad, 1, FILTER_SUCCESS, 64, 64, 8, 1,
                     [](const testgif::LoadedPage& p) {
                       ASSERT_EQ(p.rowOrder.size(), 32767u);
                       EXPECT_EQ(p.rowFlags.back(), FILTER_ROW_ALWAYS | FILTER_ROW_LAST);
                     }});
  }
  cases.push_back({"PlainTextGrid32767StoppedByHost",
                   [] { return PlainTextGrid(32767, 32767, "Hi"); }, Operation::kLoad, 1, 0, 64, 64,
                   8, 1, [](const testgif::LoadedPage& p) { EXPECT_EQ(p.rowOrder.size(), 16u); },
                   16});
  cases.push_back({"PlainTextGridNegative", [] { return PlainTextGrid(0x8000, 0xFFFF, "Hi"); },
                   Operation::kLoad, 1, FILTER_BAD_FORMAT, 16, 16});
  // LZW strings that loop back on themselves overflow the pixel stack.
  cases.push_back({"LoopingTable", [] { return LoopingTable(0); }, Operation::kLoad, 1,
                   FILTER_DECODER_OVERFLOW});
  cases.push_back({"LoopingTableInterlacedCollected", [] { return LoopingTable(0x40); },
                   Operation::kLoad, 1, FILTER_DECODER_OVERFLOW, 0, 0, 4, 0,
                   [](const testgif::LoadedPage& p) {
                     EXPECT_TRUE(p.rowOrder.empty()) << "a failed collected image is not delivered";
                   }});
  // The counting pass stops at 32767 pages, early in a file of 40000.
  cases.push_back({"FortyThousandPages", [] { return ManyPages(40000); }, Operation::kInfo, 1,
                   FILTER_SUCCESS, 0, 0, 8, 1,
                   [](const testgif::LoadedPage& p) {
                     EXPECT_EQ(p.info.TotalPages, 32767);
                     EXPECT_EQ(p.info.PageNumber, 1);
                   }});
  cases.push_back({"FortyThousandPagesLast", [] { return ManyPages(40000); }, Operation::kInfo,
                   40000, FILTER_SUCCESS, 0, 0, 8, 1,
                   [](const testgif::LoadedPage& p) { EXPECT_EQ(p.info.PageNumber, 40000); }});
  cases.push_back({"FortyThousandPagesDeleteLast", [] { return ManyPages(40000); },
                   Operation::kDelete, -1, FILTER_SUCCESS});
  // A 16 MiB comment: its full length, and the first 64 bytes copied.
  // A 16 MiB comment: its length, and its first 64 bytes gathered through
  // one reallocation per 255-byte sub-block.
  cases.push_back({"SixteenMegabyteCommentLength", [] { return HugeComment(size_t(16) << 20); },
                   Operation::kCommentLength, 1, 16 << 20});
  cases.push_back({"SixteenMegabyteComment", [] { return HugeComment(size_t(16) << 20); },
                   Operation::kComment, 1, 16 << 20});
  // An application identifier block claiming 255 bytes.
  cases.push_back(
      {"LongApplicationBlockInfo", LongApplicationBlock, Operation::kInfo, 1, FILTER_BAD_FORMAT});
  cases.push_back({"LongApplicationBlockComment", LongApplicationBlock, Operation::kComment, 1, 0});
  cases.push_back(
      {"LongApplicationBlockDelete", LongApplicationBlock, Operation::kDelete, 1, FILTER_SUCCESS});
  // A local colour table that runs past the end of the file.
  cases.push_back(
      {"TruncatedLocalTableLoad", TruncatedLocalTable, Operation::kLoad, 2, FILTER_READ_FAILED});
  cases.push_back({"TruncatedLocalTableInfoPast", TruncatedLocalTable, Operation::kInfo, 3,
                   FILTER_READ_FAILED});
  cases.push_back({"TruncatedLocalTableDelete", TruncatedLocalTable, Operation::kDelete, -1,
                   FILTER_PAGE_NOT_FOUND});
  cases.push_back({"TruncatedLocalTableComment", TruncatedLocalTable, Operation::kComment, 3,
                   FILTER_READ_FAILED});
  // LZW minimum code sizes at and past the edges.
  cases.push_back({"CodeSize0",
                   [] {
                     return WithCodeSize(0, Codes({{1, 1}, {0, 1}, {0, 1}, {2, 2}}), 2);
                   },
                   Operation::kLoad, 1, FILTER_SUCCESS, 0, 0, 8, 1,
                   [](const testgif::LoadedPage& p) {
                     ASSERT_EQ(p.raster.size(), 4u);
                     EXPECT_EQ(p.raster[0], 0);
                     EXPECT_EQ(p.raster[1], 0);
                   }});
  cases.push_back({"CodeSize1",
                   [] {
                     return WithCodeSize(1, Codes({{2, 2}, {1, 2}, {0, 2}, {3, 3}}), 2);
                   },
                   Operation::kLoad, 1, FILTER_SUCCESS, 0, 0, 8, 1,
                   [](const testgif::LoadedPage& p) {
                     ASSERT_EQ(p.raster.size(), 4u);
                     EXPECT_EQ(p.raster[0], 1);
                     EXPECT_EQ(p.raster[1], 0);
                   }});
  cases.push_back(
      {"CodeSize12",
       [] {
         return WithCodeSize(12, Codes({{4096, 13}, {5, 13}, {6, 13}, {7, 13}, {4097, 13}}), 3);
       },
       Operation::kLoad, 1, FILTER_SUCCESS, 0, 0, 8, 1,
       [](const testgif::LoadedPage& p) {
         ASSERT_EQ(p.raster.size(), 4u);
         EXPECT_EQ(p.raster[0], 5);
         EXPECT_EQ(p.raster[1], 6);
         EXPECT_EQ(p.raster[2], 7);
       }});
  cases.push_back({"CodeSize13", [] { return WithCodeSize(13, Bytes(8, 0), 3); }, Operation::kLoad,
                   1, FILTER_BAD_FORMAT});
  // Data that ends where, or inside, the first code after a clear code.
  cases.push_back({"EndsAtFirstCode", EndsAtFirstCode, Operation::kLoad, 1, FILTER_BAD_FORMAT});
  cases.push_back(
      {"EndsInsideFirstCode", EndsInsideFirstCode, Operation::kLoad, 1, FILTER_READ_FAILED});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileFiles, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's bitmap may be wider than the page the scanner describes (a
// host that loads without asking first has to guess). Whatever row the
// filter hands over must then still hold a whole bitmap row: the callback
// may read BytesPerLine bytes of it.
struct RowSpan {
  uint32_t bytesPerLine = 0;
  bool inside = true;
  int rows = 0;
};

void FindBlock(const V_BLOCKINFO* block, void* context) {
  auto* probe = static_cast<std::pair<const uint8_t*, uint64_t>*>(context);
  const auto* start = static_cast<const uint8_t*>(block->address);
  if (probe->first >= start && probe->first < start + block->size)
    probe->second = uint64_t(start + block->size - probe->first);
}

int32_t MeasureRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t, uint32_t,
                   uint64_t userData) {
  auto* span = reinterpret_cast<RowSpan*>(uintptr_t(userData));
  std::pair<const uint8_t*, uint64_t> probe{row, 0};
  V_EnumerateBlocks(V_BLOCK_LOCAL | V_BLOCK_BITMAP, FindBlock, &probe);
  if (probe.second < span->bytesPerLine) span->inside = false;
  ++span->rows;
  return FILTER_SUCCESS;
}

class WiderBitmap : public ::testing::TestWithParam<int> {};

TEST_P(WiderBitmap, RowBufferHoldsAWholeBitmapRow) {
  const int gridWidth = GetParam();
  // The fuzz target's find: a 5-pixel text grid loaded into a 16-pixel
  // bitmap by a host that let the loader scan for the page.
  GifBuilder gif;
  gif.HeaderWithGlobalTable(40, 8, 1);
  gif.PlainText(0, 0, uint16_t(gridWidth), 1, 8, 8, 1, 0, "Hello");
  gif.Image(0, 0, 2, 1, {1, 0}, 2);
  gif.Trailer();
  testgif::PutMemoryFile(kName, gif.bytes());

  _BITMAPHANDLE bitmap{};
  bitmap.Width = 16;
  bitmap.Height = 1;
  bitmap.BitsPerPixel = 8;
  bitmap.BytesPerLine = 16;
  RowSpan span{bitmap.BytesPerLine};
  _FILEINFO info{};
  _INFOLOADSTATE state{};
  state.CachedInfo = &info;
  _LOADFILEOPTION options{};
  options.PageNumber = 1;
  _LOADDISPATCH load{};
  load.FileName = kName.c_str();
  load.Bitmap = &bitmap;
  load.RowCallback = MeasureRow;
  load.UserData = uint64_t(uintptr_t(&span));
  load.AnyRowOrder = 1;
  load.FileInfo = &info;
  load.LoadState = &state;
  load.LoadOptions = &options;
  EXPECT_EQ(fltLoad(&load), FILTER_SUCCESS);
  EXPECT_EQ(span.rows, 1);
  EXPECT_TRUE(span.inside) << "the row handed over is shorter than one bitmap row";
  if (state.Scan != nullptr) (void)fltFreeData(state.Scan, DATATYPE_GLOBAL_MEMORY);
  V_DisposeBitmap(&bitmap);
  testgif::ExpectKernelClean();
}

INSTANTIATE_TEST_SUITE_P(GridWidths, WiderBitmap, ::testing::Values(0, 5, 15));

// Inputs the fuzz targets found, replayed through every entry point: each
// gives one of the codes its path allows and leaves nothing behind.
TEST(HostileFixtures, ReplayThroughEveryEntryPoint) {
  const std::filesystem::path dir =
      std::filesystem::path(VANTOR_SOURCE_DIR) / "tests" / "fixtures" / "hostile";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no fixtures at " << dir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".gif") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const Bytes bytes = testgif::ReadFileBytes(entry.path().string());
    ++files;
    for (int page = 1; page <= 3; ++page) {
      for (int anyRowOrder = 0; anyRowOrder <= 1; ++anyRowOrder) {
        testgif::PutMemoryFile(kName, bytes);
        testgif::LoadSetup setup;
        setup.countPages = true;
        setup.anyRowOrder = anyRowOrder;
        const testgif::LoadedPage loaded = testgif::LoadPageWith(kName, page, setup);
        for (int32_t status : {loaded.infoStatus, loaded.loadStatus}) {
          EXPECT_TRUE(status == FILTER_SUCCESS || status == FILTER_NO_MEMORY ||
                      status == FILTER_READ_FAILED || status == FILTER_BAD_FORMAT ||
                      status == FILTER_DECODER_OVERFLOW || status == 0)
              << "status " << status;
        }
        testgif::ExpectKernelClean();
      }
      const int32_t comment = RunComment(page, true);
      EXPECT_TRUE(comment >= 0 || comment == FILTER_READ_FAILED || comment == FILTER_BAD_FORMAT)
          << comment;
      testgif::ExpectKernelClean();
    }
    for (int page : {1, 2, -1}) {
      testgif::PutMemoryFile(kName, bytes);
      _DELETEPAGEDISPATCH remove{};
      remove.FileName = kName.c_str();
      remove.PageNumber = page;
      const int32_t status = fltDeletePage(&remove);
      EXPECT_TRUE(status == FILTER_SUCCESS || status == FILTER_PAGE_NOT_FOUND) << status;
      testgif::ExpectKernelClean();
    }
  }
  V_MemoryFileRemove(kName.c_str());
  EXPECT_GT(files, 0);
}

}  // namespace
