// The host's walk of the blocks against the codec: the page descriptions
// and attributes GifReader::info takes from the walk, and the comment in
// force at each page that the walk finds, equal what loading the page and
// fltComment give, on every corpus file, cuts of them and hand-made shapes,
// with the walking reader's file read in each of the kernel's read sizes
// (the small ones on files of at most 64 KiB, which they read a byte or 13
// at a time).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include "FilterDriver.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "vantor/gif/GifFile.h"

namespace {

using namespace Vantor::Gif;
using testgif::Bytes;
using testgif::GifBuilder;

struct Shape {
  const char* name;
  Bytes bytes;
};

std::vector<uint8_t> Ramp(int width, int height, int colours) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i % size_t(colours));
  return pixels;
}

// Block layouts where the walk and the codec could part: control blocks
// that are doubled, misshapen or cut off from their page by a comment,
// pages without any colour table, tables of other depths than the
// screen's, indices beyond the table, positions past 32767, refused code
// sizes, stray bytes where a block is due, a loop block the codec refuses,
// plain text among images and comments everywhere.
std::vector<Shape> HandMadeShapes() {
  std::vector<Shape> shapes;
  auto add = [&](const char* name, GifBuilder& b) { shapes.push_back({name, b.bytes()}); };
  {
    GifBuilder b;
    b.HeaderWithGlobalTable(8, 8, 1).Comment("file").GraphicControl(0x05, 7, 1);
    b.GraphicControl(0x0A, 9, 3).Image(0, 0, 4, 4, Ramp(4, 4, 4), 2);
    b.GraphicControl(0x1D, 65535, 200).Comment("between").Image(1, 1, 3, 2, Ramp(3, 2, 4), 2);
    b.Comment("").Image(2, 2, 2, 2, Ramp(2, 2, 4), 2).Comment("after").Trailer();
    add("doubled control, comment between control and image, empty and trailing comments", b);
  }
  {
    GifBuilder b;
    b.Header(6, 6, 0x02).GraphicControl(0x01, 3, 9).Image(0, 0, 6, 6, Ramp(6, 6, 8), 3);
    b.Image(0, 0, 2, 2, Ramp(2, 2, 8), 3, 0x80 | 0x40 | 1, testgif::TestPalette(4));
    b.Header(0, 0).Trailer();  // junk after the trailer
    add("no global table: grey ramp of the file's depth; local table and interlacing", b);
  }
  {
    GifBuilder b;
    b.HeaderWithGlobalTable(4, 4, 0).Comment("c1").Comment("c2");
    b.GraphicControl(0x01, 0, 77).Image(0xFFFF, 0x8000, 2, 2, Ramp(2, 2, 2), 2);
    b.Image(0, 0, 2, 2, Ramp(2, 2, 16), 4, 0x80 | 3, testgif::TestPalette(16));
    b.Image(0, 0, 9, 1, Ramp(9, 1, 2), 2).Image(0, 0, 0, 3, {}, 2).Trailer();
    add("two comments in a row, index beyond the table, negative position, wider local table", b);
  }
  {
    GifBuilder b;
    b.HeaderWithGlobalTable(4, 4, 1).GraphicControl(0x04, 5, 0).Image(0, 0, 2, 2, Ramp(2, 2, 4));
    b.GraphicControl(0x08, 5, 0, 5).Image(0, 0, 2, 2, Ramp(2, 2, 4), 2);
    b.Image(0, 0, 2, 2, Ramp(2, 2, 4), 2).Trailer();
    add("control block of 5 bytes", b);
  }
  {
    GifBuilder b;
    b.HeaderWithGlobalTable(4, 4, 1).Image(0, 0, 2, 2, Ramp(2, 2, 4), 2);
    b.ImageDescriptor(0, 0, 2, 2).ImageData(13, Bytes{1, 2, 3});
    b.Image(0, 0, 2, 2, Ramp(2, 2, 4), 2).Trailer();
    add("code size 13", b);
  }
  {
    GifBuilder b;
    b.HeaderWithGlobalTable(4, 4, 1).Comment("one").Image(0, 0, 2, 2, Ramp(2, 2, 4), 2);
    b.Byte(0).Comment("two").Image(0, 0, 2, 2, Ramp(2, 2, 4), 2).Trailer();
    add("zero where a block is due", b);
  }
  {
    GifBuilder b;
    b.HeaderWithGlobalTable(4, 4, 1).Image(0, 0, 2, 2, Ramp(2, 2, 4), 2).Comment("x");
    b.Extension(0xFF, {Bytes{'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'}, Bytes{1, 0}});
    b.GraphicControl(0x04, 1, 0).Image(0, 0, 2, 2, Ramp(2, 2, 4), 2).Trailer();
    add("a loop block the codec refuses between pages", b);
  }
  {
    GifBuilder b;
    b.HeaderWithGlobalTable(40, 30, 2).Comment("head").GraphicControl(0x09, 4, 2);
    b.PlainText(1, 2, 16, 8, 8, 8, 1, 0, "Hi").Comment("text");
    b.GraphicControl(0x04, 6, 0).Image(3, 3, 5, 5, Ramp(5, 5, 8), 3);
    b.PlainText(0, 0, 8, 8, 8, 8, 1, 0, "x").Image(0, 0, 4, 4, Ramp(4, 4, 8), 3).Trailer();
    add("plain text among images", b);
  }
  {
    GifBuilder b;
    b.HeaderWithGlobalTable(4, 4, 1).GraphicControl(0x1F, 2, 3).Image(0, 0, 2, 2, Ramp(2, 2, 4), 2);
    b.Image(0, 0, 2, 2, Ramp(2, 2, 4), 2).Raw(Bytes{'!', 0xFE, 20, 'c', 'u', 't'});
    add("disposal 7 and a comment cut by the end of the file", b);
  }
  return shapes;
}

// A few cuts through each small animation: inside a page's data, inside a
// table, right after a block.
std::vector<Shape> Cuts(const std::vector<std::string>& files) {
  std::vector<Shape> cuts;
  for (const std::string& file : files) {
    const Bytes bytes = testgif::ReadFileBytes(file);
    if (bytes.size() < 64 || bytes.size() > (48u << 10)) continue;
    testgif::RefFile ref = testgif::GiflibDecode(bytes);
    if (!ref.ok || ref.pages.size() < 2) continue;
    for (size_t k = 1; k <= 7; ++k)
      cuts.push_back({"cut", Bytes(bytes.begin(), bytes.begin() + long(bytes.size() * k / 8))});
  }
  return cuts;
}

struct Subject {
  std::string name;  // the path the reader opens, a file or a memory file
  std::string label;
  uint64_t size = 0;
};

// Read sizes a subject is walked at.
std::vector<int64_t> ReadSizesFor(const Subject& s) {
  std::vector<int64_t> sizes;
  for (int64_t size : testgif::kReadSizes)
    if (size >= 4096 || s.size <= (64u << 10)) sizes.push_back(size);
  return sizes;
}

std::vector<Subject> Subjects(const std::vector<Shape>& inMemory) {
  std::vector<Subject> subjects;
  for (size_t i = 0; i < inMemory.size(); ++i) {
    const std::string name = "walk-shape-" + std::to_string(i) + ".gif";
    SetMemoryFile(name, inMemory[i].bytes);
    subjects.push_back({name, inMemory[i].name, inMemory[i].bytes.size()});
  }
  for (const std::string& f : testgif::CorpusGifFiles())
    subjects.push_back({f, testgif::CorpusRelative(f), std::filesystem::file_size(f)});
  return subjects;
}

void ForgetMemoryFiles(const std::vector<Shape>& inMemory) {
  for (size_t i = 0; i < inMemory.size(); ++i)
    RemoveMemoryFile("walk-shape-" + std::to_string(i) + ".gif");
}

std::vector<Shape> MemorySubjects() {
  std::vector<Shape> shapes = HandMadeShapes();
  for (Shape& cut : Cuts(testgif::CorpusGifFiles())) shapes.push_back(std::move(cut));
  return shapes;
}

void ExpectSameInfo(const PageInfo& fromWalk, const PageInfo& loaded) {
  EXPECT_EQ(fromWalk.page, loaded.page);
  EXPECT_EQ(fromWalk.width, loaded.width);
  EXPECT_EQ(fromWalk.height, loaded.height);
  EXPECT_EQ(fromWalk.bitsPerPixel, loaded.bitsPerPixel);
  EXPECT_EQ(fromWalk.compression, loaded.compression);
  EXPECT_EQ(fromWalk.interlaced, loaded.interlaced);
  EXPECT_EQ(fromWalk.plainText, loaded.plainText);
  EXPECT_EQ(fromWalk.colorCount, loaded.colorCount);
  EXPECT_EQ(fromWalk.attributes.left, loaded.attributes.left);
  EXPECT_EQ(fromWalk.attributes.top, loaded.attributes.top);
  EXPECT_EQ(fromWalk.attributes.delayMs, loaded.attributes.delayMs);
  EXPECT_EQ(fromWalk.attributes.disposal, loaded.attributes.disposal);
  EXPECT_EQ(fromWalk.attributes.transparentIndex, loaded.attributes.transparentIndex);
  EXPECT_EQ(fromWalk.attributes.userInput, loaded.attributes.userInput);
}

// info() of every page, read in order with one reader, against the page
// loaded whole by another: the loader's attributes and the scan's
// description. Pages refused outright (by the limits) have nothing to
// compare.
TEST(PageWalk, PageInfoEqualsWhatLoadingThePageGives) {
  const std::vector<Shape> inMemory = MemorySubjects();
  size_t files = 0, pages = 0, refused = 0;
  for (const Subject& s : Subjects(inMemory))
    for (int64_t readSize : ReadSizesFor(s)) {
      SCOPED_TRACE(s.label + " (" + s.name + ") " + testgif::ReadSizeName(readSize));
      std::unique_ptr<GifReader> described, loaded;
      try {
        // Describing costs nothing whatever the page claims; loading keeps
        // to the default limits, which refuse the bombs among the fuzz finds.
        {
          testgif::FaultGuard reads(V_FAULT_READ_SIZE, readSize);
          described = std::make_unique<GifReader>(s.name, Limits::None());
        }
        loaded = std::make_unique<GifReader>(s.name);
      } catch (const Error&) {
        continue;  // not readable at all
      }
      ASSERT_EQ(described->pageCount(), loaded->pageCount());
      ++files;
      for (int32_t n = 1; n <= described->pageCount(); ++n) {
        SCOPED_TRACE(n);
        const PageInfo info = described->info(n);
        std::optional<Page> page;
        try {
          page = loaded->load(n);
        } catch (const Error&) {
          ++refused;
          continue;
        }
        ExpectSameInfo(info, page->info);
        ++pages;
      }
    }
  ForgetMemoryFiles(inMemory);
  std::printf("%zu files, %zu pages compared, %zu loads refused\n", files, pages, refused);
  EXPECT_GT(pages, 1000u);
  testgif::ExpectKernelClean();
}

// The comment in force at every page as the walk finds it (commentIndex and
// commentText) against fltComment's answer for that page, which walks the
// file anew each time. A comment goes with the pages behind it up to the
// next comment, whichever blocks stand between.
TEST(PageWalk, CommentInForceEqualsTheCodecsAtEveryPage) {
  const std::vector<Shape> inMemory = MemorySubjects();
  size_t pages = 0, withComment = 0;
  for (const Subject& s : Subjects(inMemory))
    for (int64_t readSize : ReadSizesFor(s)) {
      SCOPED_TRACE(s.label + " (" + s.name + ") " + testgif::ReadSizeName(readSize));
      std::unique_ptr<GifReader> reader;
      try {
        testgif::FaultGuard reads(V_FAULT_READ_SIZE, readSize);
        reader = std::make_unique<GifReader>(s.name, Limits::None());
      } catch (const Error&) {
        continue;
      }
      std::map<size_t, std::string> texts;
      for (int32_t n = 1; n <= reader->pageCount(); ++n) {
        SCOPED_TRACE(n);
        const testgif::CodecCommentResult codec =
            testgif::CodecComment(std::u16string(s.name.begin(), s.name.end()), n);
        ASSERT_EQ(codec.result, 0);
        const std::optional<std::string>& fromCodec = codec.text;
        EXPECT_EQ(reader->comment(n), fromCodec);
        std::optional<std::string> fromWalk;
        if (std::optional<size_t> index = reader->commentIndex(n)) {
          if (!texts.count(*index)) texts[*index] = reader->commentText(*index);
          fromWalk = texts[*index];
        }
        EXPECT_EQ(fromWalk, fromCodec);
        ++pages;
        withComment += fromCodec.has_value();
      }
    }
  ForgetMemoryFiles(inMemory);
  std::printf("%zu pages compared, %zu with a comment in force\n", pages, withComment);
  EXPECT_GT(withComment, 50u);
  testgif::ExpectKernelClean();
}

}  // namespace
