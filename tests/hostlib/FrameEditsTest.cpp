// Frame-exact edits: a replace, insert, delete or change of how one page
// shows leaves every frame it does not name as it was. The frames are
// composited from giflib's decoding of the files, independently of the
// host's compositor and of the edit code, on optimised animations of our
// own (every disposal, transparency, local tables, pages covering part of
// the screen) and on animations of the corpus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>

#include "../tools/HostTestSupport.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/PageEdits.h"

namespace {

using namespace Vantor::Gif;
using testgif::Bytes;

RgbaImage Filled(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  RgbaImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = image.At(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  return image;
}

void Box(RgbaImage& image, int x0, int y0, int w, int h, uint8_t r, uint8_t g, uint8_t b,
         uint8_t a = 255) {
  for (int y = y0; y < y0 + h && y < image.height; ++y)
    for (int x = x0; x < x0 + w && x < image.width; ++x) {
      uint8_t* p = image.At(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
}

// The frames stored as the optimiser stores them.
void WriteOptimised(const std::string& path, const std::vector<RgbaImage>& shown) {
  std::vector<ScreenFrame> frames;
  for (const RgbaImage& image : shown) frames.push_back(ScreenFrame{image, 100, false});
  PageSet set = OptimizeFrames(frames);
  SaveOptions options;
  options.screenWidth = set.screenWidth;
  options.screenHeight = set.screenHeight;
  options.bitsPerPixel = set.bitsPerPixel;
  CreateGif(path, set.pages, options);
}

// Ten frames of a black box moving over white.
void MovingBox(const std::string& path) {
  std::vector<RgbaImage> frames;
  for (int i = 0; i < 10; ++i) {
    frames.push_back(Filled(60, 20, 255, 255, 255));
    Box(frames.back(), i * 5, 6, 8, 8, 0, 0, 0);
  }
  WriteOptimised(path, frames);
}

// A sprite over a transparent screen that grows, shrinks and jumps, and a
// frame that is wholly transparent: pages are cleared (disposal 2) or put
// back (disposal 3) to make the transparent pixels.
void TransparentSprite(const std::string& path) {
  std::vector<RgbaImage> frames;
  const int places[][3] = {{0, 0, 6}, {4, 2, 6}, {10, 1, 3}, {2, 5, 8}, {0, 0, 0}, {12, 6, 4}};
  for (const auto& p : places) {
    frames.push_back(Filled(20, 12, 0, 0, 0, 0));
    Box(frames.back(), 3, 3, 4, 4, 0, 90, 200);  // a still part shown through every frame
    if (p[2] > 0) Box(frames.back(), p[0], p[1], p[2], p[2], 250, 180, 20);
    if (p[2] > 3) Box(frames.back(), p[0] + 1, p[1] + 1, 2, 2, 0, 0, 0, 0);  // a hole
  }
  WriteOptimised(path, frames);
}

// Frames of more colours together than one table holds: every page a table
// of its own; each frame changes a band of the screen.
void LocalTables(const std::string& path) {
  std::vector<RgbaImage> frames;
  RgbaImage screen = Filled(24, 16, 10, 10, 10);
  for (int f = 0; f < 5; ++f) {
    for (int y = f * 3; y < f * 3 + 4 && y < 16; ++y)
      for (int x = 0; x < 24; ++x) {
        uint8_t* p = screen.At(x, y);
        p[0] = uint8_t(40 * f + x), p[1] = uint8_t(7 * y + f), p[2] = uint8_t(200 - 9 * x);
      }
    frames.push_back(screen);
  }
  WriteOptimised(path, frames);
}

// A background that the first page draws, and a sprite on it that each
// later page draws and takes away again (disposal 3, back to the screen
// before it): a new first page changes every frame behind it, and no page
// planned again leaves the bare background the next one was drawn on, so
// every page behind it is planned again, more than are saved in place.
void SpriteOverBackground(const std::string& path) {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(30, 12, 3).Loop(0);
  std::vector<uint8_t> background;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 30; ++x) background.push_back(uint8_t((x / 4 + y / 3) % 7));
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 30, 12, background, 3);
  for (int f = 0; f < 13; ++f)
    b.GraphicControl(0x0C, 10, 0).Image(uint16_t(2 * f), 4, 4, 4, std::vector<uint8_t>(16, 7), 3);
  b.Trailer();
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
}

// Written block by block: pages covering part of the screen with each
// disposal (0 to 3), a transparent index, a local table, an interlaced page.
void HandMade(const std::string& path) {
  auto ramp = [](int w, int h, int colours, int seed) {
    std::vector<uint8_t> pixels;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) pixels.push_back(uint8_t((x * 3 + y * 5 + seed) % colours));
    return pixels;
  };
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(12, 9, 2).Loop(0);
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 12, 9, ramp(12, 9, 8, 0), 3);
  b.GraphicControl(0x09, 20, 3)
      .Image(2, 1, 6, 5, ramp(6, 5, 4, 1), 2, 0x81, testgif::TestPalette(4));
  b.GraphicControl(0x0D, 30, 2).Image(5, 3, 4, 4, ramp(4, 4, 8, 2), 3);
  b.GraphicControl(0x01, 40, 6);
  b.Image(1, 4, 8, 4, testgif::ToInterlacedOrder(ramp(8, 4, 8, 3), 8, 4), 3, 0x40);
  b.GraphicControl(0x04, 50, 0).Image(0, 0, 3, 3, ramp(3, 3, 8, 4), 3);
  b.Trailer();
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
}

struct Decoded {
  testgif::RefFile ref;
  std::vector<Bytes> frames;
};

Decoded Decode(const std::string& path) {
  Decoded d;
  d.ref = testgif::GiflibDecode(testgif::ReadFileBytes(path));
  if (d.ref.ok) d.frames = testgif::ReferenceFrames(d.ref);
  return d;
}

enum class Edit { Replace, Insert, Delete, Disposal, Position, Transparent };
const char* Name(Edit e) {
  const char* const names[] = {"replace",  "insert",   "delete",
                               "disposal", "position", "transparent"};
  return names[int(e)];
}

// Applies the edit at `page` (page by page with `raw`); returns the pages
// saved again.
int32_t Apply(Edit edit, const std::string& path, int32_t page, const testgif::RefFile& before,
              bool raw = false) {
  Frame red;
  red.image = Filled(before.screenWidth, before.screenHeight, 255, 0, 0);
  red.attributes.delayMs = 70;
  const testgif::RefPage& p = before.pages[size_t(page - 1)];
  AttributeChanges changes;
  switch (edit) {
    case Edit::Replace:
      if (raw) return ReplacePage(path, page, red), 0;
      return ReplaceFrame(path, page, red).pagesSavedAgain;
    case Edit::Insert:
      if (raw) return InsertPage(path, page, red), 0;
      return InsertFrame(path, page, red).pagesSavedAgain;
    case Edit::Delete:
      if (raw) return DeletePage(path, page), 0;
      return DeleteFrame(path, page).pagesSavedAgain;
    case Edit::Disposal:
      changes.disposal = p.disposal == 2 ? 3 : 2;
      break;
    case Edit::Position:
      changes.position = std::make_pair(p.left + 1, p.top + 1);
      break;
    case Edit::Transparent: {
      const int first = p.raster.empty() ? 0 : p.raster[0];
      changes.transparentIndex =
          first == p.transparent ? std::optional<uint8_t>() : std::optional<uint8_t>(first);
      break;
    }
  }
  if (raw) return EditAttributes(path, {page}, changes), 0;
  return EditFrameAttributes(path, page, changes).pagesSavedAgain;
}

bool Refuses(Edit edit, const std::string& path, int32_t page, const testgif::RefFile& before,
             bool raw) {
  try {
    Apply(edit, path, page, before, raw);
    return false;
  } catch (const Error&) {
    return true;
  }
}

// Every frame the edit does not name is the old one; a replaced or
// inserted frame is the red screen. A refusal leaves the file as it was.
struct Outcome {
  int32_t savedAgain = 0;
  bool refused = false;
};

// Only a page's own new disposal, position or transparency (with
// `setMayFail`) can make the frames behind it impossible to keep, unless the
// page-level edit itself is refused.
Outcome CheckEdit(const std::string& original, const std::string& scratch, Edit edit, int32_t page,
                  bool setMayFail = false) {
  SCOPED_TRACE(std::string(Name(edit)) + " at page " + std::to_string(page));
  const std::string bytes = hosttest::ReadText(original);
  hosttest::WriteBytes(scratch, bytes);
  const Decoded old = Decode(original);
  Outcome outcome;
  try {
    outcome.savedAgain = Apply(edit, scratch, page, old.ref);
  } catch (const Error& e) {
    EXPECT_TRUE(hosttest::ReadText(scratch) == bytes);
    const bool rawRefuses = Refuses(edit, scratch, page, old.ref, true);
    hosttest::WriteBytes(scratch, bytes);
    const bool set = edit == Edit::Disposal || edit == Edit::Position || edit == Edit::Transparent;
    EXPECT_TRUE(rawRefuses || (set && setMayFail)) << e.what();
    // Typed, so that the tool can point at the page-level edit that works.
    if (!rawRefuses) {
      EXPECT_NE(dynamic_cast<const FramesNotKept*>(&e), nullptr) << e.what();
    }
    outcome.refused = true;
    return outcome;
  }
  const Decoded now = Decode(scratch);
  EXPECT_TRUE(now.ref.ok) << "giflib error " << now.ref.error;
  if (!now.ref.ok) return outcome;
  // The old page each new page stands for (0: the edit's own frame).
  std::vector<size_t> origin;
  const size_t count = old.frames.size();
  for (size_t n = 1; n <= count; ++n) {
    if (edit == Edit::Delete && n == size_t(page)) continue;
    if (edit == Edit::Insert && n == size_t(page)) origin.push_back(0);
    origin.push_back(n == size_t(page) && edit != Edit::Insert && edit != Edit::Delete ? 0 : n);
  }
  if (edit == Edit::Insert && size_t(page) == count + 1) origin.push_back(0);
  EXPECT_EQ(now.frames.size(), origin.size());
  if (now.frames.size() != origin.size()) return outcome;
  const Bytes red = testgif::ReferenceFrames([&] {
                      testgif::RefFile r;
                      r.screenWidth = old.ref.screenWidth, r.screenHeight = old.ref.screenHeight;
                      testgif::RefPage p;
                      p.width = r.screenWidth, p.height = r.screenHeight;
                      p.raster.assign(size_t(p.width) * size_t(p.height), 0);
                      p.palette = {testgif::Rgb{255, 0, 0}};
                      r.pages.push_back(p);
                      return r;
                    }())
                        .front();
  for (size_t i = 0; i < origin.size(); ++i) {
    if (origin[i] == 0) {
      if (edit == Edit::Replace || edit == Edit::Insert) {
        EXPECT_TRUE(now.frames[i] == red) << "the new frame at page " << i + 1;
      }
      continue;
    }
    EXPECT_TRUE(now.frames[i] == old.frames[origin[i] - 1])
        << "page " << i + 1 << " no longer shows old page " << origin[i] << "'s frame";
    EXPECT_EQ(now.ref.pages[i].delayCs, old.ref.pages[origin[i] - 1].delayCs) << "page " << i + 1;
  }
  return outcome;
}

// Every edit at the first, a middle and the last page of each file.
int32_t CheckEveryEdit(const std::string& original, const std::string& scratch, bool setMayFail) {
  const Decoded old = Decode(original);
  EXPECT_TRUE(old.ref.ok);
  const int32_t count = int32_t(old.ref.pages.size());
  int32_t most = 0;
  for (Edit edit : {Edit::Replace, Edit::Insert, Edit::Delete, Edit::Disposal, Edit::Position,
                    Edit::Transparent})
    for (int32_t page : std::set<int32_t>{1, (count + 1) / 2, count}) {
      if (edit == Edit::Delete && count == 1) continue;
      most = std::max(most, CheckEdit(original, scratch, edit, page, setMayFail).savedAgain);
    }
  return most;
}

TEST(FrameEdits, OwnAnimationsKeepEveryOtherFrame) {
  hosttest::ScratchDir dir;
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    bool setMayFail;
  } files[] = {
      {"box.gif", MovingBox, false},
      {"sprite.gif", TransparentSprite, true},
      {"local.gif", LocalTables, false},
      {"hand.gif", HandMade, true},
      {"background.gif", SpriteOverBackground, false},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir / f.name;
    f.make(path);
    CheckEveryEdit(path, dir / "edited.gif", f.setMayFail);
  }
}

// The reproducer: on the optimised box animation a red frame in place of
// page 3 saves the one page behind it again, and deleting page 3 leaves no
// trail of the box on the pages after it.
TEST(FrameEdits, ReplaceAndDeleteOnAnOptimisedAnimationTouchNoOtherFrame) {
  hosttest::ScratchDir dir;
  const std::string path = dir / "box.gif";
  MovingBox(path);
  const Decoded old = Decode(path);
  const Outcome replaced = CheckEdit(path, dir / "r.gif", Edit::Replace, 3);
  EXPECT_EQ(replaced.savedAgain, 1);
  CheckEdit(path, dir / "d.gif", Edit::Delete, 3);
  // The page-level edit shows what the frame-exact one mends.
  hosttest::WriteBytes(dir / "raw.gif", hosttest::ReadText(path));
  Frame red;
  red.image = Filled(60, 20, 255, 0, 0);
  ReplacePage(dir / "raw.gif", 3, red);
  EXPECT_FALSE(Decode(dir / "raw.gif").frames[3] == old.frames[3]);
  // A new first page under a sprite's background: every page behind it is
  // planned again, more than are saved in place, so the file is written
  // anew as they are planned.
  const std::string background = dir / "background.gif";
  SpriteOverBackground(background);
  EXPECT_EQ(CheckEdit(background, dir / "b.gif", Edit::Replace, 1).savedAgain, 13);
  EXPECT_EQ(CheckEdit(background, dir / "b.gif", Edit::Delete, 1).savedAgain, 13);
}

// Several pages deleted in one edit, named in any order: the frames left
// are the old ones without them, on files where each deletion changes what
// the next page is drawn on; a raw deletion removes the same pages alone.
TEST(FrameEdits, DeletingSeveralPagesKeepsTheFramesLeft) {
  hosttest::ScratchDir dir;
  for (auto make : {MovingBox, TransparentSprite}) {
    const std::string path = dir / "anim.gif", edited = dir / "edited.gif";
    make(path);
    const Decoded old = Decode(path);
    const std::vector<std::vector<int32_t>> cases = {{2, 3}, {-1, 1, 4}, {5, 2}};
    for (const std::vector<int32_t>& gone : cases) {
      hosttest::WriteBytes(edited, hosttest::ReadText(path));
      DeleteFrames(edited, gone);
      const Decoded now = Decode(edited);
      ASSERT_TRUE(now.ref.ok);
      std::vector<Bytes> want;
      const int32_t count = int32_t(old.frames.size());
      for (int32_t n = 1; n <= count; ++n)
        if (std::find(gone.begin(), gone.end(), n) == gone.end() &&
            !(n == count && std::find(gone.begin(), gone.end(), -1) != gone.end()))
          want.push_back(old.frames[size_t(n - 1)]);
      EXPECT_TRUE(now.frames == want) << gone.size() << " pages from " << gone.front();
      hosttest::WriteBytes(edited, hosttest::ReadText(path));
      DeletePages(edited, gone);
      EXPECT_EQ(Decode(edited).ref.pages.size(), want.size());
    }
    EXPECT_THROW(DeleteFrames(edited, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Error);
  }
}

// Kernel writes failing as on a full device, or coming back short, at
// offsets spread over each frame-exact edit's writes (the page-level edit,
// each page saved again, the deeper rewrite): the edit either gives the
// clean run's file or fails naming the file with the reason, the file then
// unchanged and nothing left beside it.
TEST(FrameEdits, FailedWritesFailTheEditAndKeepTheFile) {
  hosttest::ScratchDir dir;
  const std::string target = dir / "anim.gif";
  Frame red;
  red.image = Filled(60, 20, 255, 0, 0);
  const struct {
    const char* name;
    void (*make)(const std::string&);
    std::function<void()> run;
  } edits[] = {
      {"ReplaceFrame", MovingBox, [&] { ReplaceFrame(target, 3, red); }},
      {"InsertFrame", MovingBox, [&] { InsertFrame(target, 5, red); }},
      {"DeleteFrames", MovingBox,
       [&] {
         DeleteFrames(target, {3, 7});
       }},
      // Every page behind a new background planned again: written anew.
      {"ReplaceFrame of the background", SpriteOverBackground,
       [&] { ReplaceFrame(target, 1, red); }},
      {"EditFrameAttributes", MovingBox,
       [&] {
         AttributeChanges moved;
         moved.position = std::make_pair(2, 1);
         EditFrameAttributes(target, 4, moved);
       }},
  };
  const struct {
    int32_t kind;
    const char* reason;
  } faults[] = {{V_FAULT_WRITE_BACK, std::strerror(ENOSPC)},
                {V_FAULT_SHORT_WRITE, std::strerror(EIO)}};
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.name);
    edit.make(target);
    const std::string original = hosttest::ReadText(target);
    edit.run();
    const std::string clean = hosttest::ReadText(target);
    ASSERT_FALSE(clean == original);
    for (const auto& fault : faults) {
      int failures = 0;
      // Offsets in the file being written, over all of it.
      const size_t span = std::max(clean.size(), original.size()),
                   step = std::max<size_t>(1, span / 40);
      for (size_t at = 0; at <= span + step; at += step) {
        SCOPED_TRACE("fault " + std::to_string(fault.kind) + " at " + std::to_string(at));
        hosttest::WriteBytes(target, original);
        bool threw = false;
        {
          testgif::FaultGuard guard(fault.kind, int64_t(at));
          try {
            edit.run();
          } catch (const Error& e) {
            threw = true;
            EXPECT_EQ(e.path(), target);
            EXPECT_NE(e.Line().find(fault.reason), std::string::npos) << e.Line();
          }
        }
        testgif::ExpectKernelClean();
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
          ++entries;
        ASSERT_EQ(entries, 1u) << "a temporary file was left behind";
        if (threw) {
          ++failures;
          EXPECT_TRUE(hosttest::ReadText(target) == original) << "a failed edit changed the file";
        } else {
          EXPECT_TRUE(hosttest::ReadText(target) == clean) << "success with other bytes";
        }
      }
      EXPECT_GT(failures, 5) << "the faults did not reach the writes";
    }
  }
}

TEST(FrameEdits, CorpusAnimationsKeepEveryOtherFrame) {
  hosttest::ScratchDir dir;
  int32_t most = 0;
  size_t files = 0;
  for (const char* name : {
           "pillow/Tests/images/dispose_bgnd.gif",
           "pillow/Tests/images/dispose_prev.gif",
           "pillow/Tests/images/dispose_none.gif",
           "pillow/Tests/images/dispose_bgnd_transparency.gif",
           "pillow/Tests/images/transparent_dispose.gif",
           "gif-test-suite-ancell/test-suite/dispose-restore-previous.gif",
           "gif-test-suite-ancell/test-suite/dispose-restore-background.gif",
           "gif-test-suite-ancell/test-suite/animation-multi-image.gif",
           "giflib/original/pic/welcome2.gif",
           "giflib/original/pic/fire.gif",
           "libgd/tests/gif/gif-conformance/valid/anim_10frame.gif",
           "libgd/tests/gif/gif-conformance/valid/mixed_ct.gif",
       }) {
    const std::string path = testgif::CorpusPath(name);
    if (path.empty()) continue;
    SCOPED_TRACE(name);
    ++files;
    most = std::max(most, CheckEveryEdit(path, dir / "edited.gif", true));
  }
  EXPECT_GE(files, 10u);
  std::cout << "frame-exact edits on " << files << " corpus animations: at most " << most
            << " pages saved again by one edit\n";
}

}  // namespace
