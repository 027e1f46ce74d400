// The reader at scale: pages read in order with one reader (each next page
// found from the codec's record of the last one) against pages read each
// with a fresh reader, files past the codec's counting limit, and the
// limits that keep small files from expanding without end.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "../tools/HostTestSupport.h"
#include "FilterDriver.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "vantor/gif/GifFile.h"

namespace {

using namespace Vantor::Gif;
using testgif::GifBuilder;

void ExpectSamePage(const Page& a, const Page& b) {
  EXPECT_EQ(a.info.page, b.info.page);
  EXPECT_EQ(a.info.width, b.info.width);
  EXPECT_EQ(a.info.height, b.info.height);
  EXPECT_EQ(a.info.bitsPerPixel, b.info.bitsPerPixel);
  EXPECT_EQ(a.info.compression, b.info.compression);
  EXPECT_EQ(a.info.plainText, b.info.plainText);
  EXPECT_EQ(a.info.colorCount, b.info.colorCount);
  EXPECT_EQ(a.info.attributes.left, b.info.attributes.left);
  EXPECT_EQ(a.info.attributes.top, b.info.attributes.top);
  EXPECT_EQ(a.info.attributes.delayMs, b.info.attributes.delayMs);
  EXPECT_EQ(a.info.attributes.disposal, b.info.attributes.disposal);
  EXPECT_EQ(a.info.attributes.transparentIndex, b.info.attributes.transparentIndex);
  EXPECT_EQ(a.info.attributes.userInput, b.info.attributes.userInput);
  EXPECT_EQ(a.image.palette, b.image.palette);
  EXPECT_EQ(a.damage.has_value(), b.damage.has_value());
  // Rows of a page cut by damage may hold whatever the decoder had at hand.
  if (!a.damage && !b.damage) {
    EXPECT_EQ(a.image.pixels, b.image.pixels);
  }
}

// Plain-text pages between image pages, control extensions on some,
// an interlaced page and a local table: every way a next page is reached.
testgif::Bytes MixedPages() {
  GifBuilder b;
  b.HeaderWithGlobalTable(40, 30, 2).Loop(0).Comment("head");
  for (int k = 0; k < 6; ++k) {
    std::vector<uint8_t> pixels(size_t(10 + k) * 7);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i + size_t(k)) % 8);
    if (k % 2 == 0) b.GraphicControl(uint8_t(0x04 | (k == 2 ? 1 : 0)), uint16_t(k * 3), 5);
    if (k == 3) {
      b.Image(uint8_t(k), 1, uint16_t(10 + k), 7, testgif::ToInterlacedOrder(pixels, 10 + k, 7), 3,
              0x40);
    } else if (k == 4) {
      b.Image(2, 2, uint16_t(10 + k), 7, pixels, 3, 0x82, testgif::TestPalette(8));
    } else {
      b.Image(uint8_t(k), 0, uint16_t(10 + k), 7, pixels, 3);
    }
    if (k == 1 || k == 4) {
      b.GraphicControl(0x08, 9, 0);
      b.PlainText(1, 2, 16, 8, 8, 8, 1, 0, "Hi");
    }
  }
  b.Trailer();
  return b.bytes();
}

TEST(ReaderInOrder, PagesEqualThoseOfAFreshReaderPerPage) {
  hosttest::ScratchDir dir;
  std::vector<std::string> files;
  const std::string mixed = dir / "mixed.gif";
  const testgif::Bytes bytes = MixedPages();
  hosttest::WriteBytes(mixed, std::string(bytes.begin(), bytes.end()));
  files.push_back(mixed);
  for (const std::string& f : testgif::CorpusGifFiles()) {
    std::error_code ec;
    if (std::filesystem::file_size(f, ec) <= (256 << 10) && !ec) files.push_back(f);
  }
  size_t compared = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    std::unique_ptr<GifReader> reader;
    try {
      reader = std::make_unique<GifReader>(file);
    } catch (const Error&) {
      continue;  // not readable at all: nothing to compare
    }
    const int32_t pages = std::min(reader->pageCount(), 40);
    for (int32_t n = 1; n <= pages; ++n) {
      SCOPED_TRACE(n);
      std::optional<Page> inOrder, fresh;
      std::string inOrderError, freshError;
      try {
        inOrder = reader->load(n);
      } catch (const Error& e) {
        inOrderError = e.what();
      }
      try {
        fresh = GifReader(file).load(n);
      } catch (const Error& e) {
        freshError = e.what();
      }
      EXPECT_EQ(inOrderError, freshError);
      ASSERT_EQ(inOrder.has_value(), fresh.has_value());
      if (inOrder) ExpectSamePage(*inOrder, *fresh);
      // The attributes alone, read in order, say what the load said.
      if (inOrder) {
        PageInfo quick = reader->info(n);
        EXPECT_EQ(quick.attributes.delayMs, inOrder->info.attributes.delayMs);
        EXPECT_EQ(quick.attributes.transparentIndex, inOrder->info.attributes.transparentIndex);
        EXPECT_EQ(quick.colorCount, inOrder->info.colorCount);
      }
      ++compared;
    }
    // Going back to an earlier page starts over and finds it again.
    if (pages >= 2) {
      std::optional<Page> again, fresh;
      try {
        again = reader->load(1);
      } catch (const Error&) {
      }
      try {
        fresh = GifReader(file).load(1);
      } catch (const Error&) {
      }
      ASSERT_EQ(again.has_value(), fresh.has_value());
      if (again) ExpectSamePage(*again, *fresh);
    }
  }
  EXPECT_GT(compared, 20u);
  testgif::ExpectKernelClean();
}

// The codec's loads read the file the reader opened, also once its name
// leads to another file (an edit that replaced it): the pages stay those of
// the file described, on one thread and on several.
TEST(ReaderInOrder, PagesComeFromTheOpenedFileAfterItsNameIsReplaced) {
  hosttest::ScratchDir dir;
  const std::string file = dir / "replaced.gif";
  const testgif::Bytes bytes = MixedPages();
  hosttest::WriteBytes(file, std::string(bytes.begin(), bytes.end()));
  std::vector<Page> expected;
  GifReader(file).forEachPage([&](const Page& p) {
    expected.push_back(p);
    return true;
  });
  ASSERT_GT(expected.size(), 4u);
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(threads);
    hosttest::WriteBytes(file, std::string(bytes.begin(), bytes.end()));
    GifReader reader(file);
    const std::string other = dir / "other.gif";
    GifBuilder small;
    small.HeaderWithGlobalTable(2, 2, 0).Image(0, 0, 2, 2, {1, 0, 0, 1}, 2).Trailer();
    hosttest::WriteBytes(other, std::string(small.bytes().begin(), small.bytes().end()));
    ASSERT_EQ(std::rename(other.c_str(), file.c_str()), 0);
    std::vector<Page> pages;
    ParallelOptions options;
    options.threads = threads;
    ReadPagesInParallel(
        reader,
        [&](const Page& p) {
          pages.push_back(p);
          return true;
        },
        options);
    ASSERT_EQ(pages.size(), expected.size());
    for (size_t i = 0; i < pages.size(); ++i) ExpectSamePage(pages[i], expected[i]);
    EXPECT_EQ(reader.comment(1), std::optional<std::string>("head"));
  }
  testgif::ExpectKernelClean();
}

std::vector<std::string> ReadableFiles(const std::string& mixed) {
  std::vector<std::string> files{mixed};
  for (const std::string& f : testgif::CorpusGifFiles()) {
    std::error_code ec;
    if (std::filesystem::file_size(f, ec) <= (512 << 10) && !ec) files.push_back(f);
  }
  return files;
}

// Every page through the callback, or the failure that ended the reading.
struct Visited {
  std::vector<Page> pages;
  std::string failure;
};
Visited ReadAll(const std::string& file, int32_t threads, Limits limits) {
  Visited out;
  try {
    GifReader reader(file, limits);
    ParallelOptions options;
    options.threads = threads;
    ReadPagesInParallel(
        reader,
        [&](const Page& p) {
          out.pages.push_back(p);
          return true;
        },
        options);
  } catch (const Error& e) {
    out.failure = e.Line();
  }
  return out;
}

Visited ReadAll(const std::string& file, int32_t threads, bool strict) {
  Limits limits;
  limits.strict = strict;
  return ReadAll(file, threads, limits);
}

// Many small pages, so that threads take several pages at a time, with the
// data of one page in the middle cut short (`cut`) or not.
// The pages are large enough that the 40 go to the threads in three runs
// (pages 1-18, 19-36 and 37-40), the cut one inside the second.
std::string SmallPages(const hosttest::ScratchDir& dir, bool cut) {
  GifBuilder b;
  b.HeaderWithGlobalTable(64, 40, 2);
  size_t cutAt = 0;
  for (int k = 0; k < 40; ++k) {
    std::vector<uint8_t> pixels(size_t(64 * 40));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t((i * 3 + size_t(k)) % 8);
    if (k == 20) cutAt = b.Offset() + 14;  // inside the page's data
    b.Image(0, 0, 64, 40, pixels, 3);
  }
  b.Trailer();
  testgif::Bytes bytes = b.bytes();
  if (cut) bytes.resize(cutAt);
  const std::string file = dir / (cut ? "small-cut.gif" : "small.gif");
  hosttest::WriteBytes(file, std::string(bytes.begin(), bytes.end()));
  return file;
}

TEST(ReaderInParallel, PagesAndFailuresEqualThoseReadOnOneThread) {
  hosttest::ScratchDir dir;
  const std::string mixed = dir / "mixed.gif";
  const testgif::Bytes bytes = MixedPages();
  hosttest::WriteBytes(mixed, std::string(bytes.begin(), bytes.end()));
  size_t files = 0, pages = 0, failures = 0;
  std::vector<std::string> inputs = ReadableFiles(mixed);
  inputs.push_back(SmallPages(dir, false));
  inputs.push_back(SmallPages(dir, true));
  for (const std::string& file : inputs) {
    for (bool strict : {false, true}) {
      SCOPED_TRACE(file + (strict ? " strict" : ""));
      Visited one = ReadAll(file, 1, strict);
      Visited four = ReadAll(file, 4, strict);
      EXPECT_EQ(one.failure, four.failure);
      ASSERT_EQ(one.pages.size(), four.pages.size());
      for (size_t i = 0; i < one.pages.size(); ++i) ExpectSamePage(one.pages[i], four.pages[i]);
      ++files;
      pages += one.pages.size();
      failures += !one.failure.empty();
    }
  }
  EXPECT_GT(pages, 100u);
  EXPECT_GT(failures, 0u);  // damaged corpus files fail alike under strict reading
  // The cut page lies inside a run of pages: those in front of it arrive,
  // then the cut page read around its damage, or the failure.
  const Visited tolerant = ReadAll(inputs.back(), 4, false);
  ASSERT_EQ(tolerant.pages.size(), 21u);
  EXPECT_FALSE(tolerant.pages[19].damage.has_value());
  EXPECT_TRUE(tolerant.pages[20].damage.has_value());
  EXPECT_NE(ReadAll(inputs.back(), 4, true).failure, "");
  std::printf("%zu reads, %zu pages, %zu failures compared\n", files, pages, failures);
  testgif::ExpectKernelClean();
}

// The pixel budget is charged in page order and the page limit checked
// before a page is decoded, whichever thread finds the page: the same page
// is refused, after the same pages, as on one thread.
TEST(ReaderInParallel, LimitsRefuseTheSamePageAsOnOneThread) {
  hosttest::ScratchDir dir;
  GifBuilder b;
  b.HeaderWithGlobalTable(32, 32, 1);
  for (int k = 0; k < 60; ++k) {
    const int side = k == 40 ? 32 : 16;  // page 41 is larger than the others
    b.Image(0, 0, side, side, std::vector<uint8_t>(size_t(side * side), uint8_t(k % 2)), 2);
  }
  b.Trailer();
  const std::string file = dir / "limited.gif";
  hosttest::WriteBytes(file, std::string(b.bytes().begin(), b.bytes().end()));
  struct Case {
    const char* name;
    Limits limits;
    size_t visited;  // pages in front of the refused one
  };
  Limits budget;  // one pixel per byte of the file: about a quarter of the pages
  budget.maxPixelsPerFileByte = 1;
  budget.pixelAllowance = 0;
  Limits page;
  page.maxPixelsPerPage = 16 * 16;
  const size_t affordable = hosttest::ReadText(file).size() / (16 * 16);
  for (const Case& c :
       {Case{"pixels per file byte", budget, affordable}, Case{"pixels per page", page, 40}}) {
    SCOPED_TRACE(c.name);
    const Visited one = ReadAll(file, 1, c.limits);
    EXPECT_EQ(one.pages.size(), c.visited);
    EXPECT_NE(one.failure, "");
    for (int32_t threads : {2, 5}) {
      const Visited many = ReadAll(file, threads, c.limits);
      EXPECT_EQ(many.failure, one.failure) << threads << " threads";
      ASSERT_EQ(many.pages.size(), one.pages.size()) << threads << " threads";
      for (size_t i = 0; i < one.pages.size(); ++i) ExpectSamePage(many.pages[i], one.pages[i]);
    }
  }
  testgif::ExpectKernelClean();
}

// visit runs on the caller's thread while the threads find and decode the
// pages behind it with states of their own: it may read the reader, its
// comments and pages among them, and get what a read without threads gets.
TEST(ReaderInParallel, VisitMayUseTheReader) {
  hosttest::ScratchDir dir;
  const std::string mixed = dir / "mixed.gif";  // comments and plain text; one run
  const testgif::Bytes bytes = MixedPages();
  hosttest::WriteBytes(mixed, std::string(bytes.begin(), bytes.end()));
  for (const std::string& file : {mixed, SmallPages(dir, false)}) {
    SCOPED_TRACE(file);
    GifReader alone(file);
    GifReader reader(file);
    ParallelOptions options;
    options.threads = 4;
    int32_t seen = 0;
    ReadPagesInParallel(
        reader,
        [&](const Page& p) {
          EXPECT_EQ(p.info.page, ++seen);
          ExpectSamePage(reader.load(p.info.page), p);
          ExpectSamePage(alone.load(p.info.page), p);
          EXPECT_EQ(reader.comment(p.info.page), alone.comment(p.info.page));
          return true;
        },
        options);
    EXPECT_EQ(seen, reader.pageCount());
  }
  testgif::ExpectKernelClean();
}

// A failure on a thread's own path (its session's open, a scan record's
// copy, a load's buffers and palette) ends the read with the machine's
// reason after the pages in front of it, and leaves no block, handle or
// alias behind: every allocation of a read on one and on three threads
// fails in turn, and so do the opens of the sessions and loads. (A lost
// palette once gave pages without colours.)
TEST(ReaderInParallel, FailuresOnTheThreadsEndTheReadCleanly) {
  hosttest::ScratchDir dir;
  const std::string file = SmallPages(dir, false);
  const Visited whole = ReadAll(file, 1, false);
  ASSERT_EQ(whole.failure, "");
  // The fault is armed once the reader has opened the file.
  auto read = [&](int32_t threads, int32_t fault, int64_t value) {
    Visited out;
    try {
      GifReader reader(file);
      if (fault != V_FAULT_NONE) V_SetFault(fault, value);
      ParallelOptions options;
      options.threads = threads;
      ReadPagesInParallel(
          reader,
          [&](const Page& p) {
            out.pages.push_back(p);
            return true;
          },
          options);
    } catch (const Error& e) {
      out.failure = e.Line();
    }
    V_ClearFaults();
    return out;
  };
  auto expectPrefix = [&](const Visited& got) {
    ASSERT_LE(got.pages.size(), whole.pages.size());
    for (size_t i = 0; i < got.pages.size(); ++i) ExpectSamePage(got.pages[i], whole.pages[i]);
  };
  for (int32_t threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const uint64_t before = V_AllocationCount();
    (void)read(threads, V_FAULT_NONE, 0);
    const int64_t allocations = int64_t(V_AllocationCount() - before);
    int failed = 0;
    for (int64_t n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(n);
      const Visited got = read(threads, V_FAULT_ALLOCATION, n);
      expectPrefix(got);
      if (!got.failure.empty()) {
        ++failed;
        EXPECT_NE(got.failure.find("memory"), std::string::npos) << got.failure;
      } else {
        EXPECT_EQ(got.pages.size(), whole.pages.size());
      }
      testgif::ExpectKernelClean();
    }
    EXPECT_GT(failed, 0);
    const Visited opens = read(threads, V_FAULT_OPEN, 1);
    EXPECT_EQ(opens.pages.size(), 0u);
    EXPECT_NE(opens.failure, "");
    testgif::ExpectKernelClean();
  }
}

TEST(ReaderInParallel, StoppingEarlyAndManyPagesHoldFewPagesAtOnce) {
  hosttest::ScratchDir dir;
  GifBuilder b;
  b.HeaderWithGlobalTable(4, 4, 1);
  for (int k = 0; k < 300; ++k) b.Image(0, 0, 4, 4, std::vector<uint8_t>(16, uint8_t(k % 4)), 2);
  b.Trailer();
  const std::string file = dir / "many.gif";
  hosttest::WriteBytes(file, std::string(b.bytes().begin(), b.bytes().end()));
  int32_t seen = 0;
  {
    GifReader reader(file);
    ParallelOptions options;
    options.threads = 3;
    ReadPagesInParallel(
        reader,
        [&](const Page& p) {
          EXPECT_EQ(p.info.page, ++seen);
          EXPECT_EQ(p.image.pixels, std::vector<uint8_t>(16, uint8_t((seen - 1) % 4)));
          // Pages decoded ahead of this one are few, whatever the page count:
          // each holds a copy of its scan record until it is visited.
          EXPECT_LE(V_LiveBlockCount(V_BLOCK_GLOBAL), 1u + 2u * 3u + 3u);
          return seen < 200;
        },
        options);
  }
  EXPECT_EQ(seen, 200);
  testgif::ExpectKernelClean();
}

TEST(ReaderComments, TheWalkFindsTheCommentTheCodecReadsForEveryPage) {
  hosttest::ScratchDir dir;
  const std::string mixed = dir / "mixed.gif";
  const testgif::Bytes bytes = MixedPages();
  hosttest::WriteBytes(mixed, std::string(bytes.begin(), bytes.end()));
  size_t compared = 0, withComment = 0;
  for (const std::string& file : ReadableFiles(mixed)) {
    SCOPED_TRACE(file);
    std::unique_ptr<GifReader> reader;
    try {
      reader = std::make_unique<GifReader>(file);
    } catch (const Error&) {
      continue;
    }
    const int32_t pages = std::min(reader->pageCount(), 50);
    for (int32_t n = 1; n <= pages + 1; ++n) {
      const testgif::CodecCommentResult fromCodec =
          testgif::CodecComment(std::u16string(file.begin(), file.end()), n);
      if (fromCodec.result < 0) continue;  // the codec cannot walk that far
      const std::optional<std::string>& codec = fromCodec.text;
      EXPECT_EQ(reader->comment(n), codec) << n;
      std::optional<size_t> index = reader->commentIndex(n);
      ASSERT_EQ(codec.has_value(), index.has_value()) << n;
      if (!codec) continue;
      EXPECT_EQ(reader->commentText(*index), *codec) << n;
      EXPECT_EQ(reader->comments()[*index].length, codec->size()) << n;
      EXPECT_EQ(reader->commentText(*index, 3), codec->substr(0, 3)) << n;
      ++withComment;
    }
    ++compared;
  }
  EXPECT_GT(withComment, 10u);
  std::printf("%zu files, %zu pages with a comment\n", compared, withComment);
}

}  // namespace
