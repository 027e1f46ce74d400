// Moving a page that was just appended into the place of another: insert in
// front of page N and replace page N, first on hand-built files with the
// exact bytes expected, then through fltSave on files that fltSave made,
// read back by giflib and by fltInfo/fltLoad; failed writes and a failed copy
// buffer never pass for success.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FilterDriver.h"
#include "Gif.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "SaveHelpers.h"

namespace {

using testgif::Bytes;
using testgif::GifBuilder;

const std::u16string kName = u"move.gif";

constexpr int32_t kNotLocated = 0;

// --- Hand-built files: head, pages P1 P2 P3, the appended page S, trailer.

Bytes Noise(size_t count, uint32_t seed, int colors) {
  Bytes pixels(count);
  uint32_t state = seed;
  for (auto& p : pixels) {
    state = state * 1103515245u + 12345u;
    p = uint8_t((state >> 16) % uint32_t(colors));
  }
  return pixels;
}

Bytes Page(int k, uint16_t width, uint16_t height) {
  GifBuilder b;
  if (k % 2 == 0) b.Comment("page " + std::to_string(k));
  b.GraphicControl(0, uint16_t(k), 0);
  b.Image(0, 0, width, height, Noise(size_t(width) * height, uint32_t(k), 16), 4);
  return b.bytes();
}

struct Pages {
  Bytes head;
  std::vector<Bytes> page;  // P1, P2, P3, S
};

Pages MakePages() {
  Pages p;
  p.head = GifBuilder().HeaderWithGlobalTable(200, 200, 3).Loop(0).bytes();
  // S is longer than the page copy buffer; P2 longer than the tail buffer.
  p.page = {Page(1, 8, 8), Page(2, 60, 40), Page(3, 5, 5), Page(4, 150, 140)};
  return p;
}

Bytes Assemble(const Pages& p, const std::vector<int>& order) {
  Bytes file = p.head;
  for (int i : order) file.insert(file.end(), p.page[size_t(i)].begin(), p.page[size_t(i)].end());
  file.push_back(kGifTrailer);
  return file;
}

int32_t MoveInFile(int32_t page, int32_t replace) {
  V_HFILE file = V_RedirectedOpen(kName.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  EXPECT_NE(file, V_INVALID_HFILE);
  const int32_t result = MovePageIntoPlace(file, page, replace);
  V_RedirectedClose(file);
  return result;
}

struct MoveCase {
  int32_t page;
  int32_t replace;
  int32_t result;
  std::vector<int> order;  // indices into Pages::page; 3 is the saved page
};

std::string Describe(const MoveCase& c) {
  return std::string(c.replace ? "replace" : "insert") + " at " + std::to_string(c.page);
}

const std::vector<MoveCase> kMoves = {
    {1, 0, FILTER_SUCCESS, {3, 0, 1, 2}},  {2, 0, FILTER_SUCCESS, {0, 3, 1, 2}},
    {3, 0, FILTER_SUCCESS, {0, 1, 3, 2}},  {4, 0, FILTER_SUCCESS, {0, 1, 2, 3}},
    {-1, 0, FILTER_SUCCESS, {0, 1, 2, 3}}, {6, 0, kNotLocated, {0, 1, 2, 3}},
    {0, 0, kNotLocated, {0, 1, 2, 3}},     {1, 1, FILTER_SUCCESS, {3, 1, 2}},
    {2, 1, FILTER_SUCCESS, {0, 3, 2}},     {3, 1, FILTER_SUCCESS, {0, 1, 3}},
    {4, 1, FILTER_SUCCESS, {0, 1, 2, 3}},  {5, 1, kNotLocated, {0, 1, 2, 3}},
};

TEST(MovePageIntoPlace, GivesTheExactBytes) {
  const Pages pages = MakePages();
  const Bytes appended = Assemble(pages, {0, 1, 2, 3});
  for (const MoveCase& c : kMoves) {
    SCOPED_TRACE(Describe(c));
    testgif::PutMemoryFile(kName, appended);
    EXPECT_EQ(MoveInFile(c.page, c.replace), c.result);
    EXPECT_EQ(testgif::GetMemoryFile(kName), Assemble(pages, c.order))
        << "the file ends at its new trailer";
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

TEST(MovePageIntoPlace, FailedCopyBufferLeavesThePageLast) {
  const Pages pages = MakePages();
  const Bytes appended = Assemble(pages, {0, 1, 2, 3});
  for (const int32_t replace : {0, 1}) {
    testgif::PutMemoryFile(kName, appended);
    int32_t result;
    {
      testgif::FaultGuard fault(V_FAULT_ALLOCATION, 1);
      result = MoveInFile(2, replace);
    }
    EXPECT_EQ(result, FILTER_NO_MEMORY);
    EXPECT_EQ(testgif::GetMemoryFile(kName), appended);
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

// Every offset from the page's place to the end of the moved file takes a
// write; a write that falls short there is reported.
TEST(MovePageIntoPlace, ShortWritesAreReported) {
  const Pages pages = MakePages();
  const Bytes appended = Assemble(pages, {0, 1, 2, 3});
  const MoveCase cases[] = {kMoves[0], kMoves[1], kMoves[8], kMoves[7]};
  for (const MoveCase& c : cases) {
    const Bytes expected = Assemble(pages, c.order);
    size_t firstChange = 0;
    while (expected[firstChange] == appended[firstChange]) ++firstChange;
    for (size_t at = firstChange; at < expected.size(); at += 3) {
      SCOPED_TRACE(Describe(c) + ", short write at " + std::to_string(at));
      testgif::PutMemoryFile(kName, appended);
      int32_t result;
      {
        testgif::FaultGuard fault(V_FAULT_SHORT_WRITE, int64_t(at));
        result = MoveInFile(c.page, c.replace);
      }
      ASSERT_EQ(result, FILTER_WRITE_FAILED);
      testgif::ExpectKernelClean();
    }
  }
  V_MemoryFileRemove(kName.c_str());
}

TEST(MovePageIntoPlace, ShortReadsAreReported) {
  const Pages pages = MakePages();
  const Bytes appended = Assemble(pages, {0, 1, 2, 3});
  for (size_t at = 0; at < appended.size(); at += 11) {
    SCOPED_TRACE("short read at " + std::to_string(at));
    testgif::PutMemoryFile(kName, appended);
    int32_t result;
    {
      testgif::FaultGuard fault(V_FAULT_SHORT_READ, int64_t(at));
      result = MoveInFile(2, 0);
    }
    if (result == kNotLocated) {
      EXPECT_EQ(testgif::GetMemoryFile(kName), appended);
    } else {
      EXPECT_EQ(result, FILTER_READ_FAILED);
    }
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

// --- Through fltSave, on a three-page file that fltSave wrote.

std::vector<testgif::IndexedImage> Images() {
  return {testgif::RandomImage(20, 12, 8, 1), testgif::RandomImage(31, 17, 8, 2),
          testgif::RandomImage(9, 25, 8, 3), testgif::RandomImage(120, 110, 8, 4)};
}

Bytes ThreePageFile(const std::vector<testgif::IndexedImage>& images) {
  testgif::PutMemoryFile(kName, {});  // the first save writes over it
  for (int page = 1; page <= 3; ++page) {
    testgif::SaveSettings settings;
    settings.pageNumber = page;
    settings.hasComment = page == 2;
    settings.comment = "second";
    const testgif::SaveResult saved =
        testgif::SaveIndexed(kName, images[size_t(page - 1)], settings);
    EXPECT_EQ(saved.status, FILTER_SUCCESS) << "page " << page;
  }
  return testgif::GetMemoryFile(kName);
}

testgif::SaveResult SaveMoved(const testgif::IndexedImage& image, int32_t page,
                              uint32_t optionFlags, uint32_t saveFlags = 0) {
  testgif::SaveSettings settings;
  settings.pageNumber = page;
  settings.optionFlags = optionFlags;
  settings.saveFlags = saveFlags;
  return testgif::SaveIndexed(kName, image, settings);
}

void ExpectPageOrder(const std::vector<testgif::IndexedImage>& images,
                     const std::vector<int>& order) {
  const testgif::RefFile reference = testgif::GiflibDecode(testgif::GetMemoryFile(kName));
  ASSERT_TRUE(reference.ok) << "giflib error " << reference.error;
  ASSERT_EQ(reference.pages.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE("giflib page " + std::to_string(i + 1));
    const testgif::IndexedImage& image = images[size_t(order[i])];
    EXPECT_EQ(reference.pages[i].width, image.width);
    EXPECT_EQ(reference.pages[i].height, image.height);
    EXPECT_EQ(reference.pages[i].raster, image.pixels);
  }

  const std::vector<testgif::LoadedPage> loaded = testgif::LoadAllPages(kName);
  ASSERT_EQ(loaded.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    SCOPED_TRACE("loaded page " + std::to_string(i + 1));
    const testgif::IndexedImage& image = images[size_t(order[i])];
    ASSERT_EQ(loaded[i].loadStatus, FILTER_SUCCESS);
    ASSERT_EQ(loaded[i].bitmap.Width, image.width);
    ASSERT_EQ(loaded[i].bitmap.Height, image.height);
    const uint32_t stride = loaded[i].bitmap.BytesPerLine;
    for (int y = 0; y < image.height; ++y) {
      const auto row = loaded[i].raster.begin() + long(size_t(y) * stride);
      ASSERT_TRUE(std::equal(row, row + image.width,
                             image.pixels.begin() + long(size_t(y) * size_t(image.width))))
          << "row " << y;
    }
  }
}

TEST(SaveMovesPage, InsertAndReplaceKeepPageOrderAndPixels) {
  const std::vector<testgif::IndexedImage> images = Images();
  const Bytes threePages = ThreePageFile(images);
  ASSERT_FALSE(threePages.empty());
  testgif::PutMemoryFile(kName, threePages);
  ASSERT_EQ(SaveMoved(images[3], 4, 0, SAVE_APPEND).status, FILTER_SUCCESS);
  const size_t appendedLength = testgif::GetMemoryFile(kName).size();

  for (const MoveCase& c : kMoves) {
    if (c.page < 1) continue;  // fltSave appends for page numbers up to 1
    SCOPED_TRACE(Describe(c));
    testgif::PutMemoryFile(kName, threePages);
    const testgif::SaveResult saved =
        SaveMoved(images[3], c.page, c.replace ? GIFSAVE_REPLACE : GIFSAVE_INSERT);
    EXPECT_EQ(saved.status, c.result);
    EXPECT_EQ(saved.releaseCalls, 1);
    ExpectPageOrder(images, c.order);
    if (!c.replace) {
      EXPECT_EQ(testgif::GetMemoryFile(kName).size(), appendedLength);
    }
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

TEST(SaveMovesPage, AppendFlagKeepsThePageLast) {
  const std::vector<testgif::IndexedImage> images = Images();
  for (const uint32_t move : {GIFSAVE_INSERT, GIFSAVE_REPLACE}) {
    testgif::PutMemoryFile(kName, ThreePageFile(images));
    EXPECT_EQ(SaveMoved(images[3], 2, move, SAVE_APPEND).status, FILTER_SUCCESS);
    ExpectPageOrder(images, {0, 1, 2, 3});
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

// Repeated edits do not pile dead copies behind the trailer: replacing a
// page with an image of the same size leaves the file's length as it was.
TEST(SaveMovesPage, RepeatedReplacesKeepTheLength) {
  const std::vector<testgif::IndexedImage> images = Images();
  testgif::PutMemoryFile(kName, ThreePageFile(images));
  ASSERT_EQ(SaveMoved(images[1], 2, GIFSAVE_REPLACE).status, FILTER_SUCCESS);
  const size_t length = testgif::GetMemoryFile(kName).size();
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(SaveMoved(images[1], 2, GIFSAVE_REPLACE).status, FILTER_SUCCESS);
    EXPECT_EQ(testgif::GetMemoryFile(kName).size(), length) << "round " << round;
  }
  ExpectPageOrder(images, {0, 1, 2});
  testgif::ExpectKernelClean();
  V_MemoryFileRemove(kName.c_str());
}

// The copy buffer is the last block a moving save takes; when it cannot be
// had the save fails with the page appended last, in a file readers accept.
TEST(SaveMovesPage, FailedCopyBufferLeavesAValidFile) {
  const std::vector<testgif::IndexedImage> images = Images();
  const Bytes threePages = ThreePageFile(images);
  testgif::PutMemoryFile(kName, threePages);
  const uint64_t before = V_AllocationCount();
  ASSERT_EQ(SaveMoved(images[3], 2, GIFSAVE_INSERT).status, FILTER_SUCCESS);
  const int64_t allocations = int64_t(V_AllocationCount() - before);
  ASSERT_GT(allocations, 0);

  testgif::PutMemoryFile(kName, threePages);
  testgif::SaveResult saved;
  {
    testgif::FaultGuard fault(V_FAULT_ALLOCATION, allocations);
    saved = SaveMoved(images[3], 2, GIFSAVE_INSERT);
  }
  EXPECT_EQ(saved.status, FILTER_NO_MEMORY);
  EXPECT_EQ(saved.releaseCalls, 1);
  testgif::ExpectKernelClean();
  ExpectPageOrder(images, {0, 1, 2, 3});
  V_MemoryFileRemove(kName.c_str());
}

// Short writes over a moving save: from the place of page N to the end of
// the final file, every offset takes a write, so none may give success.
TEST(SaveMovesPage, ShortWritesNeverPassForSuccess) {
  const std::vector<testgif::IndexedImage> images = Images();
  const Bytes threePages = ThreePageFile(images);
  for (const MoveCase& c : {kMoves[0], kMoves[1], kMoves[8]}) {
    testgif::PutMemoryFile(kName, threePages);
    ASSERT_EQ(SaveMoved(images[3], c.page, c.replace ? GIFSAVE_REPLACE : GIFSAVE_INSERT).status,
              FILTER_SUCCESS);
    const Bytes expected = testgif::GetMemoryFile(kName);
    size_t firstChange = 0;
    while (expected[firstChange] == threePages[firstChange]) ++firstChange;
    for (size_t at = firstChange; at < expected.size(); at += 41) {
      SCOPED_TRACE(Describe(c) + ", short write at " + std::to_string(at));
      testgif::PutMemoryFile(kName, threePages);
      testgif::SaveResult saved;
      {
        testgif::FaultGuard fault(V_FAULT_SHORT_WRITE, int64_t(at));
        saved = SaveMoved(images[3], c.page, c.replace ? GIFSAVE_REPLACE : GIFSAVE_INSERT);
      }
      EXPECT_EQ(saved.status, FILTER_WRITE_FAILED);
      EXPECT_EQ(saved.releaseCalls, 1);
      testgif::ExpectKernelClean();
    }
  }
  V_MemoryFileRemove(kName.c_str());
}

}  // namespace
