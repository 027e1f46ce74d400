// The page locator and fltDeletePage: the byte range of a page in a table of
// layouts, the exact bytes left after deleting it, and giflib reading the
// remaining frames; plus the failures of fltDeletePage and its reports of
// short writes and reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Gif.h"
#include "GiflibReference.h"
#include "KernelChecks.h"

namespace {

using testgif::Bytes;
using testgif::GifBuilder;

// The tests build GIF files in memory while noting the offsets where pages begin and end, then
// check FindPageRange and fltDeletePage against those offsets. Small builder functions make one
// Layout each, and kRanges ties a layout and a page number to the marks that bound the expected
// range. Both the locator test and the deletion test walk that table, so a new row covers both.
// Further tests inject open, write and read faults or run over corpus files. They share one memory
// file name, so each case must store its file again before it calls the filter.
const std::u16string kName = u"edit.gif";

// A file and the offsets noted while it was built.
struct Layout {
  Bytes bytes;
  // Offsets in rising order. One mark can serve as the end of a page and the start of the next,
  // and a mark may equal the file length.
  std::vector<size_t> marks;
};

// Builds a GIF step by step and records offsets on request. Mark, Picture and Noisy return the
// Marked object, but b() returns the inner builder, so once a chain has passed through b() it
// cannot mark again; the layouts then start a new statement from m.
class Marked {
 public:
  Marked() { b_.HeaderWithGlobalTable(16, 16, 1); }
  GifBuilder& b() { return b_; }
  Marked& Mark() {
    // The offset is that of the next block to be written, so Mark must be called before the block
    // it is meant to point at.
    marks_.push_back(b_.Offset());
    return *this;
  }
  // A small image of the 4-colour global table, its pixels told apart by k.
  Marked& Picture(int k, uint16_t width = 4, uint16_t height = 3) {
    std::vector<uint8_t> pixels(size_t(width) * height);
    // For k = 1 the pixels run 1, 3, 1, 3; for k = 2 they run 2, 1, 0, 3. The left position is k
    // too, so a wrong frame left after a deletion shows in both.
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * (k + 1) + k) % 4);
    b_.Image(uint16_t(k), 0, width, height, pixels, 2);
    return *this;
  }
  // A larger image with a local table, so that moves cross several buffers.
  Marked& Noisy(uint32_t seed) {
    const uint16_t width = 60, height = 50;
    std::vector<uint8_t> pixels(size_t(width) * height);
    uint32_t state = seed;
    for (auto& p : pixels) {
      state = state * 1103515245u + 12345u;
      // The noise compresses badly: 3000 pixels of 4 bits carry about 1500 bytes. The upper bits
      // of the state are used because the low bits of such a generator repeat after few steps.
      p = uint8_t((state >> 16) & 15);
    }
    b_.Image(0, 0, width, height, pixels, 4, 0x80 | 3, testgif::TestPalette(16));
    return *this;
  }
  Layout Done() { return {b_.bytes(), marks_}; }

 private:
  GifBuilder b_;
  std::vector<size_t> marks_;
};

// The loop block stands before mark 0, so deleting page 1 must leave it in place.
Layout LoopThenPages() {
  Marked m;
  m.b().Loop(0);
  m.Mark().b().GraphicControl(0, 10, 0);
  m.Picture(1).Mark().b().GraphicControl(0, 20, 0);
  m.Picture(2).Mark().b().Trailer();
  return m.Done();
}

// With a comment in front, the loop block no longer directly follows the head. Page 1 starts at
// the comment and takes the loop block with it.
Layout CommentBeforeLoop() {
  Marked m;
  m.Mark().b().Comment("head").Loop(3).GraphicControl(0, 10, 0);
  m.Picture(1).Mark().Picture(2).Mark().b().Trailer();
  return m.Done();
}

// Mark 0 lies behind the first image, so a page's leading comment and graphic control are inside
// its range, not at the tail of the page before.
Layout CommentsBetweenImages() {
  Marked m;
  m.Picture(1).Mark().b().Comment("first").GraphicControl(4, 5, 1);
  m.Picture(2).Mark().b().Comment("second");
  m.Picture(3).Mark().b().Trailer();
  return m.Done();
}

// Plain text draws on the screen but does not count as a page: there are two pages here, and the
// text goes with the second.
Layout PlainTextBeforeImage() {
  Marked m;
  m.Picture(1).Mark().b().PlainText(0, 0, 16, 8, 8, 8, 1, 0, "hi");
  m.Picture(2).Mark().b().Trailer();
  return m.Done();
}

// Mark 1 ends the image data and mark 2 stands at the trailer. Page 2 stops at mark 1, while page
// -1 runs on to mark 2 although it names the same image.
Layout BlocksAfterLastImage() {
  Marked m;
  m.Picture(1).Mark().b().GraphicControl(0, 1, 0);
  m.Picture(2).Mark().b().Comment("tail").Loop(1);
  m.Mark().b().Trailer();
  return m.Done();
}

Layout SingleImage() {
  Marked m;
  m.b().Loop(0);
  m.Mark().b().GraphicControl(0, 1, 0);
  m.Picture(1).Mark().b().Comment("after");
  m.Mark().b().Trailer();
  return m.Done();
}

// There is no trailer, so mark 2 is the file length and the last page ends on the last byte of the
// file.
Layout DataToEndOfFile() {
  Marked m;
  m.Mark().Picture(1).Mark().Picture(2).Mark();
  return m.Done();
}

// The zero byte stands where the trailer would be; it ends the last page and stays in the file
// after the deletion.
Layout ZeroByteTrailer() {
  Marked m;
  m.Picture(1).Mark().Picture(2).Mark().b().Byte(0);
  return m.Done();
}

// The file ends after a comment, without a trailer. Page 2 is complete and can be found by number,
// but page -1 is not located, as no end of the stream follows the comment.
Layout ExtensionToEndOfFile() {
  Marked m;
  m.Mark().Picture(1).Mark().Picture(2).Mark().b().Comment("open");
  return m.Done();
}

// The unknown byte ends the last page as a trailer would, and it stays behind with the real
// trailer.
Layout BadIntroducerAfterImages() {
  Marked m;
  m.Picture(1).Mark().Picture(2).Mark().b().Byte(0x99).Trailer();
  return m.Done();
}

Layout TruncatedSecondImage() {
  Marked m;
  m.Mark().Picture(1).Mark().Noisy(5);
  Layout layout = m.Done();
  // The cut falls inside the data of the second image, behind both marks, so the marks stay valid.
  // Page 1 can still be located because its end comes before the damage.
  layout.bytes.resize(layout.bytes.size() - 40);
  return layout;
}

Layout NotGif() {
  Layout layout = LoopThenPages();
  // This spoils the GIF signature and leaves the remaining bytes valid, so the refusal can come
  // only from the signature.
  layout.bytes[2] = 'X';
  return layout;
}

Layout LargePages() {
  Marked m;
  m.Mark().b().GraphicControl(0, 1, 0);
  m.Noisy(1).Mark().b().GraphicControl(0, 2, 0);
  m.Noisy(2).Mark().b().GraphicControl(0, 3, 0);
  m.Noisy(3).Mark().b().Trailer();
  return m.Done();
}

constexpr int kNotLocated = -1;

// Pages count from 1 and -1 means the last one, while deletedImage counts from 0. Marks are
// indexes into Layout::marks, so adding a mark to a builder shifts the numbers in its rows.
struct RangeCase {
  const char* name;
  Layout (*build)();
  int32_t page;
  int startMark;     // kNotLocated: FindPageRange gives 0
  int endMark;       // the range ends in front of this mark
  int deletedImage;  // frame index, as giflib counts, that the deletion removes
};

const RangeCase kRanges[] = {
    {"loop block stays with the head", LoopThenPages, 1, 0, 1, 0},
    {"second of two", LoopThenPages, 2, 1, 2, 1},
    {"last of two", LoopThenPages, -1, 1, 2, 1},
    {"page 0", LoopThenPages, 0, kNotLocated, 0, 0},
    {"past the end", LoopThenPages, 3, kNotLocated, 0, 0},
    {"below -1", LoopThenPages, -2, kNotLocated, 0, 0},
    {"comment in front of the loop block goes with page 1", CommentBeforeLoop, 1, 0, 1, 0},
    {"page 2 takes the comment and control in front of it", CommentsBetweenImages, 2, 0, 1, 1},
    {"page 3 takes the second comment", CommentsBetweenImages, 3, 1, 2, 2},
    {"plain text belongs to the next image", PlainTextBeforeImage, 2, 0, 1, 1},
    {"plain text is not a page", PlainTextBeforeImage, 3, kNotLocated, 0, 0},
    {"last page takes blocks up to the trailer", BlocksAfterLastImage, -1, 0, 2, 1},
    {"numbered page stops at its terminator", BlocksAfterLastImage, 2, 0, 1, 1},
    {"single image by number", SingleImage, 1, 0, 1, 0},
    {"single image as the last page", SingleImage, -1, 0, 2, 0},
    {"data to the end of the file, first page", DataToEndOfFile, 1, 0, 1, 0},
    {"data to the end of the file, that page", DataToEndOfFile, 2, 1, 2, 1},
    {"data to the end of the file, last page", DataToEndOfFile, -1, 1, 2, 1},
    {"data to the end of the file, past it", DataToEndOfFile, 3, kNotLocated, 0, 0},
    {"zero byte ends the stream", ZeroByteTrailer, -1, 0, 1, 1},
    {"zero byte, past the end", ZeroByteTrailer, 3, kNotLocated, 0, 0},
    {"extension to the end of the file, numbered page", ExtensionToEndOfFile, 2, 1, 2, 1},
    {"extension to the end of the file, last page", ExtensionToEndOfFile, -1, kNotLocated, 0, 0},
    {"bad introducer ends the last page", BadIntroducerAfterImages, -1, 0, 1, 1},
    {"bad introducer, past the end", BadIntroducerAfterImages, 3, kNotLocated, 0, 0},
    {"truncated file, page before the damage", TruncatedSecondImage, 1, 0, 1, 0},
    {"truncated file, damaged page", TruncatedSecondImage, 2, kNotLocated, 0, 0},
    {"truncated file, last page", TruncatedSecondImage, -1, kNotLocated, 0, 0},
    {"not a GIF file", NotGif, 1, kNotLocated, 0, 0},
    {"large first page", LargePages, 1, 0, 1, 0},
    {"large middle page", LargePages, 2, 1, 2, 1},
    {"large last page", LargePages, -1, 2, 3, 2},
};

// Opens the file for reading only, so locating cannot change the bytes that a following deletion
// works on.
int32_t Locate(int32_t page, uint32_t* start, uint32_t* end) {
  V_HFILE file = V_RedirectedOpen(kName.c_str(), V_OPEN_READ, V_SHARE_READ);
  EXPECT_NE(file, V_INVALID_HFILE);
  const int32_t result = FindPageRange(file, page, start, end);
  V_RedirectedClose(file);
  return result;
}

int32_t DeletePage(int32_t page) {
  _DELETEPAGEDISPATCH record{};
  record.FileName = kName.c_str();
  record.PageNumber = page;
  return fltDeletePage(&record);
}

// The size check comes first because the loop indexes both lists. A failed ASSERT leaves only this
// helper, not the calling test.
void ExpectSameFrames(const std::vector<testgif::RefPage>& actual,
                      const std::vector<testgif::RefPage>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(actual[i].left, expected[i].left);
    EXPECT_EQ(actual[i].width, expected[i].width);
    EXPECT_EQ(actual[i].height, expected[i].height);
    EXPECT_EQ(actual[i].raster, expected[i].raster);
    EXPECT_EQ(actual[i].delayCs, expected[i].delayCs);
  }
}

TEST(FindPageRange, LocatesThePageOfEachLayout) {
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(c.name);
    const Layout layout = c.build();
    testgif::PutMemoryFile(kName, layout.bytes);
    // The odd start values show whether the locator really wrote both results.
    uint32_t start = 0xABCD, end = 0xABCD;
    const int32_t result = Locate(c.page, &start, &end);
    if (c.startMark == kNotLocated) {
      EXPECT_EQ(result, 0);
    } else {
      ASSERT_EQ(result, FILTER_SUCCESS);
      EXPECT_EQ(start, layout.marks[size_t(c.startMark)]);
      // FindPageRange reports the last byte of the page, not the one behind it: marks at 100 and
      // 150 mean start 100 and end 149.
      EXPECT_EQ(end, layout.marks[size_t(c.endMark)] - 1);
    }
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

TEST(DeletePage, RemovesExactlyThePageRange) {
  int comparedWithGiflib = 0;
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(c.name);
    const Layout layout = c.build();
    const Bytes& before = layout.bytes;
    testgif::PutMemoryFile(kName, before);
    const int32_t result = DeletePage(c.page);
    const Bytes after = testgif::GetMemoryFile(kName);
    testgif::ExpectKernelClean();
    if (c.startMark == kNotLocated) {
      EXPECT_EQ(result, FILTER_PAGE_NOT_FOUND);
      EXPECT_EQ(after, before) << "the file must stay unchanged";
      continue;
    }
    ASSERT_EQ(result, FILTER_SUCCESS);
    const size_t start = layout.marks[size_t(c.startMark)];
    const size_t next = layout.marks[size_t(c.endMark)];
    EXPECT_EQ(after.size(), before.size() - (next - start));
    Bytes expected(before.begin(), before.begin() + long(start));
    expected.insert(expected.end(), before.begin() + long(next), before.end());
    EXPECT_EQ(after, expected);

    const testgif::RefFile reference = testgif::GiflibDecode(before);
    // giflib is consulted only where it reads the original and a frame is left to compare; the
    // byte check above has already covered the other layouts.
    if (!reference.ok || reference.pages.size() < 2) continue;
    const testgif::RefFile remaining = testgif::GiflibDecode(after);
    ASSERT_TRUE(remaining.ok) << "giflib error " << remaining.error;
    std::vector<testgif::RefPage> frames = reference.pages;
    frames.erase(frames.begin() + c.deletedImage);
    ExpectSameFrames(remaining.pages, frames);
    ++comparedWithGiflib;
    // A loop block goes only where it stands inside the deleted range.
    const bool loopDeleted = (c.build == CommentBeforeLoop && c.page == 1) ||
                             (c.build == BlocksAfterLastImage && c.page == -1);
    // A loop count of -1 means that giflib found no loop block.
    EXPECT_EQ(remaining.loopCount, loopDeleted ? -1 : reference.loopCount);
  }
  // Guards against the frame comparison being skipped for nearly the whole table.
  EXPECT_GE(comparedWithGiflib, 10) << "giflib must read most layouts";
  V_MemoryFileRemove(kName.c_str());
}

// Page 1 is deleted three times because the remaining pages move up by one number after each
// deletion. What is left is the head up to mark 0 and the trailer, and then neither 1 nor -1 finds
// a page.
TEST(DeletePage, DeletingEveryPageInTurnLeavesTheHead) {
  const Layout layout = LargePages();
  testgif::PutMemoryFile(kName, layout.bytes);
  for (int left = 3; left > 0; --left) {
    SCOPED_TRACE("pages left " + std::to_string(left));
    ASSERT_EQ(DeletePage(1), FILTER_SUCCESS);
    testgif::ExpectKernelClean();
  }
  Bytes expected(layout.bytes.begin(), layout.bytes.begin() + long(layout.marks[0]));
  expected.push_back(kGifTrailer);
  EXPECT_EQ(testgif::GetMemoryFile(kName), expected);
  EXPECT_EQ(DeletePage(1), FILTER_PAGE_NOT_FOUND);
  EXPECT_EQ(DeletePage(-1), FILTER_PAGE_NOT_FOUND);
  testgif::ExpectKernelClean();
  V_MemoryFileRemove(kName.c_str());
}

TEST(DeletePage, RecordAndOpenFailures) {
  EXPECT_EQ(fltDeletePage(nullptr), FILTER_NULL_RECORD);
  _DELETEPAGEDISPATCH record{};
  record.FileName = u"no such file.gif";
  record.PageNumber = 1;
  EXPECT_EQ(fltDeletePage(&record), FILTER_OPEN_WRITE_FAILED);
  testgif::PutMemoryFile(kName, LoopThenPages().bytes);
  {
    // The file exists this time, so the result comes from the injected open fault. It must be the
    // same code as for a missing file, with the contents untouched.
    testgif::FaultGuard fault(V_FAULT_OPEN, 1);
    EXPECT_EQ(DeletePage(1), FILTER_OPEN_WRITE_FAILED);
  }
  EXPECT_EQ(testgif::GetMemoryFile(kName), LoopThenPages().bytes);
  testgif::ExpectKernelClean();
  V_MemoryFileRemove(kName.c_str());
}

// A write that falls short anywhere the deletion writes is reported, never
// taken for success.
TEST(DeletePage, ShortWritesAreReported) {
  const Layout layout = LargePages();
  for (const int32_t page : {1, 2}) {
    const size_t start = layout.marks[size_t(page - 1)];
    const size_t next = layout.marks[size_t(page)];
    const size_t newLength = layout.bytes.size() - (next - start);
    // The tail is moved down to start, so the deletion writes the offsets from start up to the new
    // length. A fault outside that range would never be reached and the deletion would succeed.
    for (size_t at = start; at < newLength; ++at) {
      SCOPED_TRACE("page " + std::to_string(page) + " short write at " + std::to_string(at));
      // A failed move may leave the file half changed, so it is stored afresh for each offset.
      testgif::PutMemoryFile(kName, layout.bytes);
      int32_t result;
      {
        testgif::FaultGuard fault(V_FAULT_SHORT_WRITE, int64_t(at));
        result = DeletePage(page);
      }
      ASSERT_EQ(result, FILTER_WRITE_FAILED);
      testgif::ExpectKernelClean();
    }
  }
  V_MemoryFileRemove(kName.c_str());
}

// A read that fails anywhere in the file either stops the locator (nothing
// changed) or the move (reported); it never gives success.
TEST(DeletePage, ShortReadsAreReported) {
  const Layout layout = LargePages();
  for (size_t at = 0; at < layout.bytes.size(); at += 7) {
    SCOPED_TRACE("short read at " + std::to_string(at));
    testgif::PutMemoryFile(kName, layout.bytes);
    int32_t result;
    {
      testgif::FaultGuard fault(V_FAULT_SHORT_READ, int64_t(at));
      result = DeletePage(2);
    }
    // A fault up to the end of page 2 meets the locator, which must leave the file alone. Later
    // faults meet only the move; the contents are not compared there because part of the tail may
    // already have moved.
    if (result == FILTER_PAGE_NOT_FOUND) {
      EXPECT_EQ(testgif::GetMemoryFile(kName), layout.bytes);
    } else {
      EXPECT_EQ(result, FILTER_READ_FAILED);
    }
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

// Real files: whatever the file, a deletion either removes exactly the
// located range or leaves the file as it was; where giflib reads the file,
// it reads the other frames unchanged afterwards.
TEST(DeletePage, CorpusFilesKeepTheirOtherFrames) {
  const std::vector<std::string> files = testgif::CorpusGifFiles();
  ASSERT_FALSE(files.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  int compared = 0;
  for (const std::string& path : files) {
    const Bytes before = testgif::ReadFileBytes(path);
    const testgif::RefFile reference = testgif::GiflibDecode(before);
    const int frames = int(reference.pages.size());
    for (const int32_t page : {1, 2, -1, frames + 1}) {
      SCOPED_TRACE(path + " page " + std::to_string(page));
      // The deletion works on a copy in memory, so the corpus files themselves are not changed.
      testgif::PutMemoryFile(kName, before);
      uint32_t start = 0, end = 0;
      // The expected range comes from the locator itself. This test therefore checks that both
      // functions agree, and leaves the judgement of the range to giflib below.
      const int32_t located = Locate(page, &start, &end);
      const int32_t result = DeletePage(page);
      const Bytes after = testgif::GetMemoryFile(kName);
      testgif::ExpectKernelClean();
      if (located != FILTER_SUCCESS) {
        ASSERT_EQ(result, FILTER_PAGE_NOT_FOUND);
        ASSERT_EQ(after, before);
        continue;
      }
      ASSERT_EQ(result, FILTER_SUCCESS);
      ASSERT_LE(start, end);
      ASSERT_LT(end, before.size());
      Bytes expected(before.begin(), before.begin() + start);
      // end is the last byte of the page, so the kept part resumes at end + 1. The checks above
      // ensure that this does not pass the end of the file.
      expected.insert(expected.end(), before.begin() + end + 1, before.end());
      ASSERT_EQ(after, expected);
      if (!reference.ok || frames < 2 || page > frames) continue;
      const testgif::RefFile remaining = testgif::GiflibDecode(after);
      ASSERT_TRUE(remaining.ok) << "giflib error " << remaining.error;
      std::vector<testgif::RefPage> kept = reference.pages;
      // Page -1 removes the last frame; with 5 frames that is index 4, and page 2 removes index 1.
      kept.erase(kept.begin() + (page == -1 ? frames - 1 : page - 1));
      ExpectSameFrames(remaining.pages, kept);
      ++compared;
    }
  }
  EXPECT_GT(compared, 50) << "giflib must read the frames left in many corpus files";
  V_MemoryFileRemove(kName.c_str());
}

}  // namespace
