// Writing many pages at once (CreateGif, AppendPages, and WriteExactGif and
// the edits that write a file anew) on one or several threads gives the file
// that one save per page in a row gives, and a page that fails fails the
// whole write with nothing left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "../../hostlib/src/ExactSave.h"
#include "../tools/HostTestSupport.h"
#include "KernelChecks.h"
#include "TestPictures.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/PageEdits.h"

namespace {

using namespace Vantor::Gif;

// Pages of different seeds differ in more than a shift of the stripes.
IndexedImage Pattern(int32_t w, int32_t h, int colours, int seed) {
  return hosttest::Pattern(w, h, colours, seed, {.blueWeight = 7, .scrambled = true});
}

RgbaImage Rgba(int32_t w, int32_t h, int seed) {
  RgbaImage image(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = image.At(x, y);
      const int k = (x / 2 + y + seed) % 6;
      p[0] = uint8_t(k * 40);
      p[1] = uint8_t(250 - k * 30);
      p[2] = uint8_t(seed * 20);
      p[3] = (x * y + seed) % 5 == 0 ? 0 : 255;
    }
  return image;
}

struct FrameSet {
  const char* name;
  std::vector<Frame> frames;
  SaveOptions options;
};

Frame Indexed(IndexedImage image, PageAttributes a = {}, bool interlaced = false) {
  Frame f;
  f.image = std::move(image);
  f.attributes = a;
  f.interlaced = interlaced;
  return f;
}

std::vector<FrameSet> FrameSets() {
  std::vector<FrameSet> sets;
  {
    FrameSet s{"loop and comment, one palette", {}, {}};
    for (int i = 0; i < 12; ++i) {
      PageAttributes a;
      a.delayMs = uint32_t(10 * i);
      a.disposal = uint32_t(i % 4);
      IndexedImage image = Pattern(23, 17, 16, 0);
      image.pixels[size_t(i)] = uint8_t(15 - i);  // one palette, other pixels
      s.frames.push_back(Indexed(image, a));
    }
    s.options.loopCount = 0;
    s.options.comment = "made at once";
    s.options.bitsPerPixel = 4;
    sets.push_back(std::move(s));
  }
  {
    FrameSet s{"local tables, positions, transparency", {}, {}};
    for (int i = 0; i < 9; ++i) {
      PageAttributes a;
      a.left = i;
      a.top = 2 * i;
      if (i % 2) a.transparentIndex = uint8_t(i % 5);
      a.userInput = i == 4;
      s.frames.push_back(Indexed(Pattern(11 + i, 7 + i, 5 + i, i), a));
    }
    s.options.loopCount = 7;
    s.options.bitsPerPixel = 4;
    sets.push_back(std::move(s));
  }
  {
    FrameSet s{"interlaced pages, some by frame, some by option", {}, {}};
    for (int i = 0; i < 7; ++i)
      s.frames.push_back(Indexed(Pattern(19, 29 + i, 200, i), {}, i % 3 == 0));
    s.options.bitsPerPixel = 8;
    sets.push_back(std::move(s));
  }
  {
    FrameSet s{"every page interlaced, two bits", {}, {}};
    for (int i = 0; i < 5; ++i) s.frames.push_back(Indexed(Pattern(13, 9, 4, i)));
    s.options.interlace = true;
    s.options.comment = "small";
    s.options.bitsPerPixel = 2;
    sets.push_back(std::move(s));
  }
  {
    FrameSet s{"RGBA frames with transparency", {}, {}};
    for (int i = 0; i < 6; ++i) {
      Frame f;
      f.image = Rgba(15, 10 + i, i);
      s.frames.push_back(std::move(f));
    }
    s.options.bitsPerPixel = 3;
    sets.push_back(std::move(s));
  }
  {
    // Large pages go one by one to the threads, small ones in runs; more
    // of either than there are pages in flight.
    FrameSet s{"more pages than pages in flight", {}, {}};
    for (int i = 0; i < 40; ++i)
      s.frames.push_back(Indexed(i % 3 ? Pattern(8, 6, 2, i) : Pattern(363, 363, 2, i)));
    s.options.bitsPerPixel = 1;
    sets.push_back(std::move(s));
  }
  {
    // A page writer encodes what it holds once it passes some 4 million
    // pixels: these are encoded in two parts.
    FrameSet s{"more pixels than a page writer holds", {}, {}};
    for (int i = 0; i < 6; ++i) s.frames.push_back(Indexed(Pattern(1024, 1024, 2, i)));
    s.options.bitsPerPixel = 1;
    sets.push_back(std::move(s));
  }
  return sets;
}

// The file that one save per page leaves: CreateGif of the first frame, then
// AppendPage of each other frame (each one save behind the file's trailer).
// The set's options with the screen that covers all its frames, for a file
// made of its first frame alone.
SaveOptions WholeScreen(const FrameSet& set) {
  SaveOptions options = set.options;
  for (const Frame& f : set.frames) {
    const auto [w, h] =
        std::visit([](const auto& im) { return std::pair(im.width, im.height); }, f.image);
    options.screenWidth = std::max(options.screenWidth, uint32_t(f.attributes.left + w));
    options.screenHeight = std::max(options.screenHeight, uint32_t(f.attributes.top + h));
  }
  return options;
}

std::string OneSaveAtATime(const std::string& path, const FrameSet& set) {
  CreateGif(path, {set.frames[0]}, WholeScreen(set));
  SaveOptions later = set.options;
  later.comment.reset();
  later.bitsPerPixel = 0;
  for (size_t i = 1; i < set.frames.size(); ++i) AppendPage(path, set.frames[i], later);
  return hosttest::ReadText(path);
}

size_t EntriesIn(const std::string& dir) {
  return size_t(std::distance(std::filesystem::directory_iterator(dir),
                              std::filesystem::directory_iterator()));
}

TEST(ManyPages, SameBytesAsOneSaveAtATime) {
  hosttest::ScratchDir dir;
  for (const FrameSet& set : FrameSets()) {
    SCOPED_TRACE(set.name);
    const std::string want = OneSaveAtATime(dir / "sequential.gif", set);
    ASSERT_GT(want.size(), 0u);
    for (int32_t threads : {1, 3, 8}) {
      SCOPED_TRACE(threads);
      SaveOptions options = set.options;
      options.threads = threads;
      size_t calls = 0;
      options.progress = [&](size_t done, size_t total) {
        EXPECT_EQ(done, ++calls);
        EXPECT_EQ(total, set.frames.size());
      };
      CreateGif(dir / "created.gif", set.frames, options);
      EXPECT_EQ(calls, set.frames.size());
      EXPECT_TRUE(hosttest::ReadText(dir / "created.gif") == want) << "CreateGif differs";

      // The same pages appended in one edit to a file holding the first.
      SaveOptions later = WholeScreen(set);
      later.threads = threads;
      CreateGif(dir / "appended.gif", {set.frames[0]}, later);
      later.comment.reset();
      later.bitsPerPixel = 0;
      AppendPages(dir / "appended.gif",
                  std::vector<Frame>(set.frames.begin() + 1, set.frames.end()), later);
      EXPECT_TRUE(hosttest::ReadText(dir / "appended.gif") == want) << "AppendPages differs";

      // The same pages handed one at a time to a page writer.
      SaveOptions streamed = WholeScreen(set);
      streamed.threads = threads;
      GifPageWriter writer(dir / "streamed.gif", streamed);
      for (const Frame& f : set.frames) writer.Add(f);
      EXPECT_EQ(writer.pages(), set.frames.size());
      writer.Finish();
      EXPECT_TRUE(hosttest::ReadText(dir / "streamed.gif") == want) << "GifPageWriter differs";
    }
  }
  EXPECT_EQ(EntriesIn(dir.path()), 4u) << "temporary files left behind";
  testgif::ExpectKernelClean();
}

// A page writer puts nothing in place until Finish has checked the file:
// dropped unfinished, refused by its check or by a page, it leaves the
// target as it was and nothing beside it.
TEST(ManyPages, AnUnfinishedPageWriterLeavesTheTargetAsItWas) {
  hosttest::ScratchDir dir;
  const std::string target = dir / "t.gif";
  hosttest::WriteBytes(target, "the old bytes");
  SaveOptions options;
  options.screenWidth = 40;
  options.screenHeight = 30;
  options.bitsPerPixel = 4;
  PageAttributes bad;
  bad.disposal = 9;
  enum Ending { kDropped, kCheckRefuses, kPageRefused };
  for (Ending ending : {kDropped, kCheckRefuses, kPageRefused}) {
    SCOPED_TRACE(ending);
    SaveOptions o = options;
    if (ending == kCheckRefuses)
      o.beforeCommit = [](const std::string&) { throw Error("", 0, "the check refuses"); };
    {
      GifPageWriter writer(target, o);
      // One large page (encoded on its own) and many small ones around it.
      writer.Add(Indexed(Pattern(40, 30, 16, 1)));
      for (int i = 0; i < 30; ++i) writer.Add(Indexed(Pattern(9, 7, 16, i)));
      if (ending == kCheckRefuses) {
        EXPECT_THROW(writer.Finish(), Error);
        EXPECT_THROW(writer.Add(Indexed(Pattern(9, 7, 16, 0))), Error) << "taken after a failure";
      }
      if (ending == kPageRefused) {
        try {
          writer.Add(Indexed(Pattern(9, 7, 16, 0), bad));
          ADD_FAILURE() << "a disposal above 7 was taken";
        } catch (const Error& e) {
          EXPECT_EQ(std::string(e.what()), "frame 32 has a disposal method above 7");
        }
        writer.Add(Indexed(Pattern(9, 7, 16, 0)));  // a refused shape leaves it usable
        EXPECT_EQ(writer.pages(), 32u);
      }
    }
    EXPECT_EQ(hosttest::ReadText(target), "the old bytes");
    EXPECT_EQ(EntriesIn(dir.path()), 1u) << "temporary files left behind";
  }
  EXPECT_THROW(GifPageWriter(target, SaveOptions{}), Error) << "no screen or depth given";
  testgif::ExpectKernelClean();
}

// An existing file with bytes past its trailer, more than the new pages
// take: each page is still added where one save would add it.
TEST(ManyPages, AppendBehindAFileWithBytesPastItsTrailer) {
  hosttest::ScratchDir dir;
  const std::vector<Frame> first = {Indexed(Pattern(9, 9, 4, 0))};
  std::vector<Frame> more;
  for (int i = 1; i < 5; ++i) more.push_back(Indexed(Pattern(9, 9, 4, i)));
  CreateGif(dir / "base.gif", first);
  const std::string padded = hosttest::ReadText(dir / "base.gif") + std::string(4000, 'x');
  hosttest::WriteBytes(dir / "sequential.gif", padded);
  for (const Frame& f : more) AppendPage(dir / "sequential.gif", f);
  hosttest::WriteBytes(dir / "at-once.gif", padded);
  SaveOptions options;
  options.threads = 4;
  AppendPages(dir / "at-once.gif", more, options);
  EXPECT_TRUE(hosttest::ReadText(dir / "at-once.gif") ==
              hosttest::ReadText(dir / "sequential.gif"));
  EXPECT_EQ(GifReader(dir / "at-once.gif").pageCount(), 5);
  testgif::ExpectKernelClean();
}

std::vector<Frame> SomePages(int count, int32_t size = 40) {
  std::vector<Frame> frames;
  for (int i = 0; i < count; ++i) frames.push_back(Indexed(Pattern(size, size * 3 / 4, 64, i)));
  return frames;
}

// Every kernel allocation of the write fails in turn, on whichever thread
// makes it: the write either fails with nothing left behind or, where the
// codec can do without the block, gives the whole file; a failed append
// leaves the file as it was.
TEST(ManyPages, FailedAllocationsFailTheWholeWrite) {
  hosttest::ScratchDir dir;
  const std::vector<Frame> frames = SomePages(6, 420);  // pages large enough to go one by one
  SaveOptions options;
  options.threads = 4;
  CreateGif(dir / "want.gif", frames, options);
  const std::string want = hosttest::ReadText(dir / "want.gif");
  CreateGif(dir / "base.gif", {frames[0]}, options);
  const std::string base = hosttest::ReadText(dir / "base.gif");
  const std::vector<Frame> rest(frames.begin() + 1, frames.end());
  for (const bool append : {false, true}) {
    SCOPED_TRACE(append ? "AppendPages" : "CreateGif");
    auto write = [&] {
      if (append)
        AppendPages(dir / "out.gif", rest, options);
      else
        CreateGif(dir / "out.gif", frames, options);
    };
    hosttest::WriteBytes(dir / "out.gif", base);
    const uint64_t before = V_AllocationCount();
    write();
    const int64_t allocations = int64_t(V_AllocationCount() - before);
    int failures = 0;
    for (int64_t n = 1; n <= allocations; ++n) {
      SCOPED_TRACE(n);
      hosttest::WriteBytes(dir / "out.gif", base);
      bool threw = false;
      {
        testgif::FaultGuard fault(V_FAULT_ALLOCATION, n);
        try {
          write();
        } catch (const Error& e) {
          threw = true;
          EXPECT_NE(e.Line().find("memory"), std::string::npos) << e.Line();
        }
      }
      testgif::ExpectKernelClean();
      ASSERT_EQ(EntriesIn(dir.path()), 3u) << "temporary files left behind";
      if (threw) {
        ++failures;
        EXPECT_TRUE(hosttest::ReadText(dir / "out.gif") == base) << "a failed write changed it";
      } else {
        EXPECT_TRUE(hosttest::ReadText(dir / "out.gif") == want);
      }
    }
    EXPECT_GT(failures, 2 * int(frames.size() - 1)) << "the sweep did not reach the pages";
  }
}

// Writes that store nothing from some offset on, in the file and in the
// pages' scratch files alike, fail the write.
TEST(ManyPages, ShortWritesFailTheWholeWrite) {
  hosttest::ScratchDir dir;
  const std::vector<Frame> frames = SomePages(6);
  SaveOptions options;
  options.threads = 3;
  for (int64_t offset : {0, 13, 200, 600}) {
    SCOPED_TRACE(offset);
    {
      testgif::FaultGuard fault(V_FAULT_SHORT_WRITE, offset);
      EXPECT_THROW(CreateGif(dir / "out.gif", frames, options), Error);
    }
    EXPECT_EQ(EntriesIn(dir.path()), 0u) << "something was left behind";
    testgif::ExpectKernelClean();
  }
}

// A real file-size limit that the first page fits under and the joined
// pages do not: the write fails with the system's reason, nothing is left.
TEST(ManyPages, FileSizeLimitFailsTheWriteWithItsReason) {
  hosttest::ScratchDir dir;
  const std::vector<Frame> frames = SomePages(8);
  CreateGif(dir / "one.gif", {frames[0]});
  const auto onePage = std::filesystem::file_size(dir / "one.gif");
  std::filesystem::remove(dir / "one.gif");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{rlim_t(onePage + 100), rlim_t(onePage + 100)};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    SaveOptions options;
    options.threads = 4;
    int status = 3;
    try {
      CreateGif(dir / "out.gif", frames, options);
      status = 1;
    } catch (const Error& e) {
      status = std::string(e.what()).find(std::strerror(EFBIG)) != std::string::npos ? 0 : 2;
    }
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure; 2: the reason was not the size limit";
  EXPECT_EQ(EntriesIn(dir.path()), 0u) << "something was left behind";
}

// Pages written exactly as given, in shapes that reach every way the
// later pages go: runs of many small pages and pages large enough to run
// alone, comments, local tables and the global one, interlacing.
struct ExactSet {
  const char* name;
  ExactHead head;
  std::vector<ExactPage> pages;
};

ExactPage Exact(IndexedImage image, PageAttributes a, bool local, const char* comment = nullptr) {
  ExactPage page;
  page.image = std::move(image);
  page.attributes = a;
  page.localPalette = local;
  if (comment) page.comment = comment;
  return page;
}

std::vector<ExactSet> ExactSets() {
  std::vector<ExactSet> sets;
  const IndexedImage globalPattern = Pattern(4, 4, 16, 99);
  {
    ExactSet s{"comments, local and global tables, transparency, interlacing", {}, {}};
    s.head.screenWidth = 60;
    s.head.screenHeight = 50;
    s.head.loopCount = 0;
    s.head.globalPalette = globalPattern.palette;
    s.head.bitsPerPixel = 4;
    for (int i = 0; i < 30; ++i) {
      PageAttributes a;
      a.left = i;
      a.delayMs = uint32_t(10 * i);
      a.disposal = uint32_t(i % 4);
      if (i % 4 == 1) a.transparentIndex = uint8_t(i % 16);
      IndexedImage image = Pattern(9 + i, 7 + i, 16, i);
      const bool local = i % 2 == 1;
      if (!local) image.palette = s.head.globalPalette;
      const std::string text = "page " + std::to_string(i + 1);
      ExactPage page = Exact(image, a, local, i % 3 == 0 ? text.c_str() : nullptr);
      page.interlaced = i % 5 == 2;
      s.pages.push_back(std::move(page));
    }
    sets.push_back(std::move(s));
  }
  {
    // Large pages run alone; the small ones between them in runs.
    ExactSet s{"large and small pages, no global table", {}, {}};
    s.head.screenWidth = s.head.screenHeight = 400;
    s.head.bitsPerPixel = 2;
    for (int i = 0; i < 24; ++i)
      s.pages.push_back(Exact(i % 4 ? Pattern(7, 5, 4, i) : Pattern(390, 380, 4, i), {}, true,
                              i % 7 == 0 ? "seventh" : nullptr));
    sets.push_back(std::move(s));
  }
  {
    ExactSet s{"one page", {}, {}};
    s.head.screenWidth = s.head.screenHeight = 8;
    s.head.bitsPerPixel = 3;
    s.pages.push_back(Exact(Pattern(8, 8, 8, 1), {}, true, "alone"));
    sets.push_back(std::move(s));
  }
  return sets;
}

// The file that one fltSave per page leaves: a new file with the first
// page, each later page appended behind its trailer.
std::string ExactOneSaveAtATime(const std::string& path, const ExactSet& set) {
  {
    detail::SafeOutput out(path, detail::SafeOutput::Kind::NewFile);
    const ExactHead& h = set.head;
    detail::SaveExactPage(out, set.pages[0], detail::Placement::NewFile, 1, 0, h.bitsPerPixel,
                          h.globalPalette, h);
    for (size_t i = 1; i < set.pages.size(); ++i)
      detail::SaveExactPage(out, set.pages[i], detail::Placement::Append, int32_t(i + 1), 0,
                            h.bitsPerPixel, h.globalPalette, h);
    out.Commit();
  }
  return hosttest::ReadText(path);
}

TEST(ExactPages, SameBytesAsOneSaveAtATime) {
  hosttest::ScratchDir dir;
  for (const ExactSet& set : ExactSets()) {
    SCOPED_TRACE(set.name);
    const std::string want = ExactOneSaveAtATime(dir / "sequential.gif", set);
    ASSERT_EQ(GifReader(dir / "sequential.gif").pageCount(), int32_t(set.pages.size()));
    size_t calls = 0;
    std::vector<size_t> asked;
    WriteExactGif(
        dir / "exact.gif", set.head, set.pages.size(),
        [&](size_t i) {
          asked.push_back(i);
          return set.pages[i];
        },
        [&](size_t done, size_t total) {
          EXPECT_EQ(done, ++calls);
          EXPECT_EQ(total, set.pages.size());
        });
    EXPECT_EQ(calls, set.pages.size());
    EXPECT_TRUE(hosttest::ReadText(dir / "exact.gif") == want) << "WriteExactGif differs";
    // Three passes over the pages (the depth and screen, the save, the
    // check), each front to back, however the threads took their turns: a
    // reader of the source never goes back to its start in between.
    EXPECT_EQ(asked.size(), 3 * set.pages.size());
    size_t backwards = 0;
    for (size_t k = 1; k < asked.size(); ++k) backwards += asked[k] <= asked[k - 1];
    EXPECT_EQ(backwards, 2u);

    // Writing the file anew gives it back byte for byte: the same pages
    // through the reader, each joined behind the head.
    EditAttributes(dir / "exact.gif", {}, {}, std::optional<uint16_t>(9), {});
    EditAttributes(dir / "exact.gif", {}, {}, set.head.loopCount, {});
    EXPECT_TRUE(hosttest::ReadText(dir / "exact.gif") == want) << "the rewrite differs";
  }
  EXPECT_EQ(EntriesIn(dir.path()), 2u) << "temporary files left behind";
  testgif::ExpectKernelClean();
}

// A first page whose own table is deeper than the file: the codec gives the
// file's head that page's depth, and every later page, saved at the file's
// depth, starts a new file instead of going behind it. The write is refused
// as one save per page in a row would have it, and nothing is written.
TEST(ExactPages, APageThatStartsANewFileFailsTheWrite) {
  hosttest::ScratchDir dir;
  ExactSet set{"first table deeper than the file", {}, {}};
  set.head.screenWidth = set.head.screenHeight = 6;
  set.head.bitsPerPixel = 2;
  IndexedImage first = Pattern(6, 6, 4, 0);
  first.palette.resize(16, Rgb{7, 7, 7});
  set.pages.push_back(Exact(first, {}, true));
  for (int i = 1; i < 5; ++i) set.pages.push_back(Exact(Pattern(6, 6, 4, i), {}, true));
  ExactOneSaveAtATime(dir / "sequential.gif", set);
  const int32_t sequentialPages = GifReader(dir / "sequential.gif").pageCount();
  ASSERT_LT(sequentialPages, int32_t(set.pages.size()));
  try {
    WriteExactGif(dir / "exact.gif", set.head, set.pages.size(),
                  [&](size_t i) { return set.pages[i]; });
    ADD_FAILURE() << "a file of " << sequentialPages << " pages was written for 5";
  } catch (const Error& e) {
    EXPECT_NE(e.Line().find("holds " + std::to_string(sequentialPages) + " pages instead of 5"),
              std::string::npos)
        << e.Line();
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "exact.gif"));
  testgif::ExpectKernelClean();
}

}  // namespace
