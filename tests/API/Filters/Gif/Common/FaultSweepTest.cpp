// Fault sweeps over every entry point: each operation runs once cleanly,
// then again with the k-th allocation failing, with reads coming up short at
// every file offset, with writes coming up short at every offset (saves and
// edits), and with the k-th drawing object failing (plain text), for every k
// until the operation no longer reaches the fault. Every result must be one
// that the path allows, nothing may stay allocated or open, the save host's
// release callback runs exactly once, and a result of 1 means exactly the
// output of the clean run.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "FilterDriver.h"
#include "Gif.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "SaveHelpers.h"

namespace {

using testgif::Bytes;
using testgif::GifBuilder;

const std::u16string kName = u"mem:sweep.gif";

enum Fault : int {
  kAllocation = 1,
  kShortRead = 2,
  kShortWrite = 4,
  kDrawObject = 8,
};

struct Outcome {
  int32_t status = 0;
  Bytes output;  // rows delivered, comment bytes, or the file after an edit
  int prepareCalls = 0;
  int releaseCalls = 0;
};

struct SweepCase {
  const char* name;
  std::function<Bytes()> file;  // the file the operation starts from
  std::function<Outcome()> run;
  int faults;                                                       // Fault bits swept
  std::set<int32_t> allocation, shortRead, shortWrite, drawObject;  // allowed failures
  // A short read may make a save give up adding to the file and write a new
  // file in its place (the existing file could not be walked to its end).
  bool newFileOnReadFault = false;
  size_t rows = 0;  // rows a load delivers (plain text: to tell the raster from the row log)
  bool fromCorpus = false;  // skipped when the shared corpus is absent
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.name;
}

// Three pages: a commented image with a graphic control extension, an
// interlaced image with a local colour table, a plain image; a loop block.
Bytes ThreePages() {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(12, 10, 3);
  gif.Loop(0);
  gif.Comment("first page");
  gif.GraphicControl(0x09, 7, 3);
  std::vector<uint8_t> a(12 * 10), b(10 * 10), c(6 * 4);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t((i * 7) % 16);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i / 3) % 8);
  for (size_t i = 0; i < c.size(); ++i) c[i] = uint8_t(i % 4);
  gif.Image(0, 0, 12, 10, a, 4);
  gif.Comment("second page");
  gif.Image(1, 0, 10, 10, testgif::ToInterlacedOrder(b, 10, 10), 3, 0x80 | 0x40 | 2,
            testgif::TestPalette(8));
  gif.GraphicControl(0x04, 0, 0);
  gif.Image(2, 2, 6, 4, c, 2);
  gif.Trailer();
  return gif.bytes();
}

Bytes PlainTextPage() {
  GifBuilder gif;
  gif.HeaderWithGlobalTable(24, 16, 1);
  gif.GraphicControl(0x01, 0, 0);
  gif.PlainText(0, 0, 24, 16, 8, 16, 1, 0, "Hi!");
  gif.Trailer();
  return gif.bytes();
}

// The first of these real files found; empty when none is there.
Bytes CorpusFile(std::initializer_list<const char*> candidates) {
  const std::string path = testgif::FirstCorpusPath(candidates);
  return path.empty() ? Bytes{} : testgif::ReadFileBytes(path);
}

// A five-page animation with comments, a loop and local tables; the
// larger collection's ten-page one when it is there.
Bytes CorpusAnimation() {
  return CorpusFile(
      {"gdk-pixbuf/tests/test-animation.gif", "pillow/Tests/images/multiple_comments.gif"});
}

// The page's pixels (the padding behind each row holds whatever the row
// buffer held), then the order and flags of the row calls.
Bytes RowsOf(const testgif::LoadedPage& page) {
  Bytes out;
  const uint32_t stride = page.bitmap.BytesPerLine;
  for (size_t at = 0; stride > 0 && at + stride <= page.raster.size(); at += stride) {
    const std::vector<uint8_t> pixels =
        testgif::UnpackRow(page.raster.data() + at, page.bitmap.Width, page.bitmap.BitsPerPixel);
    out.insert(out.end(), pixels.begin(), pixels.end());
  }
  for (uint32_t row : page.rowOrder) out.push_back(uint8_t(row));
  for (uint32_t flags : page.rowFlags) out.push_back(uint8_t(flags));
  return out;
}

Outcome LoadOne(int page, int anyRowOrder, int bitsPerPixel) {
  testgif::LoadSetup setup;
  setup.countPages = true;
  setup.anyRowOrder = anyRowOrder;
  setup.bitsPerPixel = bitsPerPixel;
  const testgif::LoadedPage loaded = testgif::LoadPageWith(kName, page, setup);
  Outcome outcome;
  outcome.status = loaded.infoStatus != FILTER_SUCCESS ? loaded.infoStatus : loaded.loadStatus;
  outcome.output = RowsOf(loaded);
  return outcome;
}

Outcome LoadEveryPage() {
  Outcome outcome;
  outcome.status = FILTER_SUCCESS;
  for (const testgif::LoadedPage& page : testgif::LoadAllPages(kName, 8)) {
    const Bytes rows = RowsOf(page);
    outcome.output.insert(outcome.output.end(), rows.begin(), rows.end());
    if (page.infoStatus != FILTER_SUCCESS)
      outcome.status = page.infoStatus;
    else if (page.loadStatus != FILTER_SUCCESS)
      outcome.status = page.loadStatus;
  }
  return outcome;
}

Outcome Comment(int page) {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  Bytes buffer(64, 0);
  _COMMENTDISPATCH comment{};
  comment.FileName = kName.c_str();
  comment.CommentType = 3;
  comment.Buffer = buffer.data();
  comment.BufferSize = uint32_t(buffer.size());
  comment.LoadOptions = &options;
  Outcome outcome;
  outcome.status = fltComment(&comment);
  outcome.output = buffer;
  return outcome;
}

Outcome DeletePage(int page) {
  _DELETEPAGEDISPATCH remove{};
  remove.FileName = kName.c_str();
  remove.PageNumber = page;
  Outcome outcome;
  outcome.status = fltDeletePage(&remove);
  outcome.output = testgif::GetMemoryFile(kName);
  return outcome;
}

Outcome Save(uint32_t saveFlags, uint32_t optionFlags, int pageNumber) {
  testgif::SaveSettings settings;
  settings.bitsPerPixel = 4;
  settings.saveFlags = saveFlags;
  settings.optionFlags = optionFlags;
  settings.pageNumber = pageNumber;
  settings.hasComment = true;
  settings.comment = "saved";
  const testgif::IndexedImage image = testgif::RandomImage(9, 5, 4, 77);
  const testgif::SaveResult result = testgif::SaveIndexed(kName, image, settings);
  Outcome outcome;
  outcome.status = result.status;
  outcome.output = testgif::GetMemoryFile(kName);
  outcome.prepareCalls = result.prepareCalls;
  outcome.releaseCalls = result.releaseCalls;
  return outcome;
}

std::vector<SweepCase> Cases() {
  const int reads = kAllocation | kShortRead;
  const int edits = kAllocation | kShortRead | kShortWrite;
  return {
      {"LoadInterlacedCollected",
       ThreePages,
       [] { return LoadOne(2, 0, 4); },
       reads,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED},
       {},
       {}},
      {"LoadInDecodingOrder",
       ThreePages,
       [] { return LoadOne(2, 1, 1); },
       reads,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED},
       {},
       {}},
      {"LoadEveryPageWithOneState",
       ThreePages,
       LoadEveryPage,
       reads,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED},
       {},
       {}},
      {"LoadPlainText",
       PlainTextPage,
       [] { return LoadOne(1, 1, 8); },
       reads | kDrawObject,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED},
       {},
       {FILTER_NO_MEMORY},
       false,
       16},
      {"CommentOfPage3",
       ThreePages,
       [] { return Comment(3); },
       reads,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED},
       {},
       {}},
      {"DeletePage2",
       ThreePages,
       [] { return DeletePage(2); },
       edits,
       {},
       {FILTER_PAGE_NOT_FOUND, FILTER_READ_FAILED},
       {FILTER_WRITE_FAILED},
       {}},
      {"DeleteLastPage",
       ThreePages,
       [] { return DeletePage(-1); },
       edits,
       {},
       {FILTER_PAGE_NOT_FOUND, FILTER_READ_FAILED},
       {FILTER_WRITE_FAILED},
       {}},
      {"SaveNewFile",
       [] { return Bytes{}; },
       [] { return Save(0, 0, 1); },
       edits,
       {FILTER_NO_MEMORY},
       {},
       {FILTER_WRITE_FAILED},
       {}},
      {"SaveAppend",
       ThreePages,
       [] { return Save(SAVE_APPEND, 0, 1); },
       edits,
       {FILTER_NO_MEMORY},
       {},
       {FILTER_WRITE_FAILED},
       {},
       true},
      {"SaveInsertAtPage2",
       ThreePages,
       [] { return Save(0, GIFSAVE_INSERT, 2); },
       edits,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED, 0},
       {FILTER_WRITE_FAILED},
       {},
       true},
      {"SaveReplacePage2",
       ThreePages,
       [] { return Save(0, GIFSAVE_REPLACE, 2); },
       edits,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED, 0},
       {FILTER_WRITE_FAILED},
       {},
       true},
      // Real files: an animation with comments and a loop, and an
      // interlaced picture, every page read with one state; the animation
      // with a page deleted and a page inserted.
      {"CorpusAnimationEveryPage",
       CorpusAnimation,
       LoadEveryPage,
       reads,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED},
       {},
       {},
       false,
       0,
       true},
      {"CorpusInterlacedEveryPage",
       [] { return CorpusFile({"giflib/original/pic/treescap-interlaced.gif"}); },
       LoadEveryPage,
       reads,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED},
       {},
       {},
       false,
       0,
       true},
      {"CorpusAnimationDeletePage5",
       CorpusAnimation,
       [] { return DeletePage(5); },
       edits,
       {},
       {FILTER_PAGE_NOT_FOUND, FILTER_READ_FAILED},
       {FILTER_WRITE_FAILED},
       {},
       false,
       0,
       true},
      {"CorpusAnimationCommentPage4",
       CorpusAnimation,
       [] { return Comment(4); },
       reads,
       {FILTER_NO_MEMORY},
       {FILTER_READ_FAILED},
       {},
       {},
       false,
       0,
       true},
  };
}

class FaultSweep : public ::testing::TestWithParam<SweepCase> {
 protected:
  void SetUp() override {
    V_ClearFaults();
    start_ = GetParam().file();
    if (GetParam().fromCorpus && start_.empty())
      GTEST_SKIP() << "test file not found in " << VANTOR_TEST_CORPUS_DIR;
  }
  void TearDown() override { V_MemoryFileRemove(kName.c_str()); }

  Outcome RunOnce() {
    if (start_.empty()) {
      V_MemoryFileRemove(kName.c_str());
    } else {
      testgif::PutMemoryFile(kName, start_);
    }
    return GetParam().run();
  }

  // One faulted run: its result is the clean one (the fault was not
  // reached or did not matter) or one of the allowed failures.
  void Check(const Outcome& clean, const Outcome& faulted, const std::set<int32_t>& allowed,
             int32_t kind) {
    const SweepCase& c = GetParam();
    testgif::ExpectKernelClean();
    if (faulted.prepareCalls > 0) {
      EXPECT_EQ(faulted.releaseCalls, 1) << "release callback";
    }
    if (faulted.status == clean.status) {
      if (faulted.output == clean.output) return;
      if (kind == V_FAULT_DRAW_OBJECT && faulted.status == FILTER_SUCCESS &&
          faulted.output.size() == clean.output.size()) {
        // A device context that cannot be made leaves the grid undrawn: the
        // same rows, all of the background index.
        const size_t raster = clean.output.size() - 2 * c.rows;
        for (size_t i = 0; i < raster; ++i) EXPECT_EQ(faulted.output[i], 0) << "pixel " << i;
        return;
      }
      if (kind == V_FAULT_SHORT_READ && c.newFileOnReadFault && faulted.status == FILTER_SUCCESS) {
        // The save wrote a new file in place of the one it could not walk:
        // a readable GIF file of one page.
        const testgif::RefFile ref = testgif::GiflibDecode(faulted.output);
        EXPECT_TRUE(ref.ok);
        EXPECT_EQ(ref.pages.size(), 1u);
        return;
      }
      size_t first = 0;
      while (first < faulted.output.size() && first < clean.output.size() &&
             faulted.output[first] == clean.output[first])
        ++first;
      ADD_FAILURE() << "result " << faulted.status
                    << " as in the clean run, other output: " << faulted.output.size()
                    << " bytes against " << clean.output.size() << ", first difference at "
                    << first;
      return;
    }
    EXPECT_TRUE(allowed.count(faulted.status) != 0) << "result " << faulted.status;
  }

  template <typename Each>
  void Sweep(int32_t kind, int64_t first, int64_t last, const Outcome& clean,
             const std::set<int32_t>& allowed, Each each) {
    int failures = 0;
    for (int64_t value = first; value <= last; ++value) {
      SCOPED_TRACE("fault " + std::to_string(kind) + " at " + std::to_string(value));
      Outcome faulted;
      {
        testgif::FaultGuard guard(kind, value);
        faulted = RunOnce();
      }
      Check(clean, faulted, allowed, kind);
      if (faulted.status != clean.status) ++failures;
      each(value, faulted);
      if (HasFailure()) return;  // one broken offset is enough to report
    }
    // A sweep whose faults never change the result tests nothing.
    if (!allowed.empty()) {
      EXPECT_GT(failures, 0) << "no fault of kind " << kind << " changed the result";
    }
  }

  Bytes start_;
};

TEST_P(FaultSweep, EveryFaultGivesAnAllowedResultAndReleasesEverything) {
  const SweepCase& c = GetParam();
  const uint64_t allocationsBefore = V_AllocationCount();
  const Outcome clean = RunOnce();
  const uint64_t allocations = V_AllocationCount() - allocationsBefore;
  testgif::ExpectKernelClean();
  ASSERT_TRUE(clean.status == FILTER_SUCCESS || clean.status > 0) << clean.status;
  if (clean.prepareCalls > 0) {
    ASSERT_EQ(clean.releaseCalls, 1);
  }
  const auto nothing = [](int64_t, const Outcome&) {};

  if (c.faults & kAllocation) {
    // One more than the clean run makes: that fault is never reached.
    Sweep(V_FAULT_ALLOCATION, 1, int64_t(allocations) + 1, clean, c.allocation,
          [&](int64_t k, const Outcome& o) {
            if (k == int64_t(allocations) + 1) {
              EXPECT_EQ(o.status, clean.status);
            }
          });
  }
  if (c.faults & kShortRead) {
    // Past the last byte of the larger of the file before and after.
    const int64_t end = int64_t(std::max(start_.size(), clean.output.size()));
    Sweep(V_FAULT_SHORT_READ, 0, end + 1, clean, c.shortRead, nothing);
  }
  if (c.faults & kShortWrite) {
    const int64_t end = int64_t(clean.output.size());
    Sweep(V_FAULT_SHORT_WRITE, 0, end + 1, clean, c.shortWrite,
          [&](int64_t offset, const Outcome& o) {
            // A write that came up short is never reported as success.
            if (offset < end && o.output != clean.output) {
              EXPECT_NE(o.status, FILTER_SUCCESS);
            }
          });
  }
  if (c.faults & kDrawObject) {
    Sweep(V_FAULT_DRAW_OBJECT, 1, 6, clean, c.drawObject, nothing);
  }
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, FaultSweep, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
