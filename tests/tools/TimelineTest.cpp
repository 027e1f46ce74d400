// What is shown over time: optimize --merge-duplicates, diff --timeline and
// set --speed, each checked against frames giflib composites on its own;
// the note about rounded delays, once per command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GifBuilder.h"
#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "MiniJson.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using hosttest::Json;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;
using testgif::Bytes;
using testgif::GifBuilder;

// One frame of a test animation: a 4x3 screen, the left half in one
// colour, the right half in another (so that an optimiser's page covers
// part of the screen), for delayCs hundredths of a second.
struct Shown {
  // Indices into the global colour table, not colours; the tests use 0 to 3.
  uint8_t left, right;
  // Sixteen bits wide, like the delay field of a GIF control block, so one page can hold at most
  // 65535 hundredths.
  uint16_t delayCs;
  const char* comment = nullptr;  // in front of the page
};

// Builds a looping GIF in memory with one page per entry. Each page repaints the full screen, so
// the source itself has no partial pages and a frame's picture does not depend on the pages before
// it.
Bytes Animation(const std::vector<Shown>& frames) {
  GifBuilder b;
  b.HeaderWithGlobalTable(4, 3, 1).Loop(0);
  for (const Shown& f : frames) {
    if (f.comment) b.Comment(f.comment);
    // Disposal sits in bits 2 to 4 of the packed byte, so 1 << 2 is method 1, which leaves the
    // page on screen.
    b.GraphicControl(1 << 2, f.delayCs, 0);  // keep
    std::vector<uint8_t> pixels;
    // Row by row, columns 0 and 1 left, 2 and 3 right: each half is 2 x 3 = 6 pixels, the count
    // DiffJson expects when one half changes.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) pixels.push_back(x < 2 ? f.left : f.right);
    b.Image(0, 0, 4, 3, pixels, 2);
  }
  b.Trailer();
  return b.bytes();
}

// Returns the full path, so that a call can be used directly as a command argument.
std::string Write(const ScratchDir& dir, const std::string& name, const Bytes& bytes) {
  hosttest::WriteBytes(dir / name, std::string(bytes.begin(), bytes.end()));
  return dir / name;
}

// A file's frames as giflib decodes and the test's own compositor draws
// them, with each page's delay.
struct Timeline {
  std::vector<Bytes> frames;
  // Parallel to frames: entry i is the delay of page i + 1, in hundredths of a second.
  std::vector<int> delaysCs;
};

// A failed decode is reported but does not stop the caller, since a fatal assertion cannot be used
// in a function that returns a value. Callers that index the frames check their number first.
Timeline GiflibTimeline(const std::string& path) {
  const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(path));
  EXPECT_TRUE(ref.ok) << path << ": giflib error " << ref.error;
  Timeline t;
  t.frames = testgif::ReferenceFrames(ref);
  for (const testgif::RefPage& page : ref.pages) t.delaysCs.push_back(page.delayCs);
  return t;
}

// Runs optimize --merge-duplicates on each case and compares the written pages with the source
// frames they should show. A run of equal neighbours adds up its delays: in the first case 10 + 10
// + 10 gives 30 for source frame 0, frame 3 keeps 10, and frames 4 and 5 give 20. The same pair of
// files then goes through diff with and without --timeline, which ties the two features together.
TEST(MergeDuplicates, NeighbouringEqualFramesBecomeOnePageShownAsLong) {
  struct Case {
    const char* name;
    std::vector<Shown> frames;
    std::vector<size_t> shows;  // for each page written, the source frame it shows
    // A comment starts a new page, but later equal frames still join that page: 10, then 10 + 10 =
    // 20. In the split case 40000 + 30000 would pass 65535, so the second frame opens a page of
    // its own and takes the third: 30000 + 1 = 30001.
    std::vector<int> delaysCs;  // and its delay
  } const cases[] = {
      {"runs of equal frames",
       {{0, 0, 10}, {0, 0, 10}, {0, 0, 10}, {0, 1, 10}, {2, 1, 10}, {2, 1, 10}},
       {0, 3, 4},
       {30, 10, 20}},
      {"nothing to merge", {{0, 1, 10}, {1, 1, 20}, {1, 2, 30}}, {0, 1, 2}, {10, 20, 30}},
      {"equal frames apart stay apart",
       {{0, 1, 10}, {1, 1, 10}, {0, 1, 10}},
       {0, 1, 2},
       {10, 10, 10}},
      {"a page with its own comment stays",
       {{0, 1, 10}, {0, 1, 10, "title"}, {0, 1, 10}},
       {0, 1},
       {10, 20}},
      {"a sum past what one page holds is split",
       {{3, 3, 40000}, {3, 3, 30000}, {3, 3, 1}, {0, 0, 5}},
       {0, 1, 3},
       {40000, 30001, 5}},
      {"frames shown for no time", {{1, 1, 0}, {1, 1, 0}, {1, 2, 5}}, {0, 2}, {0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string in = Write(dir, "in.gif", Animation(c.frames));
    const std::string out = dir / "out.gif";
    RunResult r = Vgif(dir, {"optimize", in, "--merge-duplicates", "-o", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(
        r.out.find(std::to_string(c.shows.size()) + (c.shows.size() == 1 ? " page" : " pages")),
        std::string::npos)
        << r.out;

    const Timeline source = GiflibTimeline(in), merged = GiflibTimeline(out);
    // Must be fatal: the loop below indexes merged.frames by the expected page number.
    ASSERT_EQ(merged.frames.size(), c.shows.size());
    EXPECT_EQ(merged.delaysCs, c.delaysCs);
    for (size_t i = 0; i < c.shows.size(); ++i)
      EXPECT_TRUE(merged.frames[i] == source.frames[c.shows[i]]) << "page " << i + 1;

    // Over time the two files are one; page by page they are not, unless
    // nothing was merged.
    RunResult timeline = Vgif(dir, {"diff", "--timeline", in, out});
    EXPECT_EQ(timeline.status, 0) << timeline.out;
    EXPECT_EQ(timeline.out, "same frames\n");
    // Equal sizes mean that no frame was merged, and only then does the plain diff exit with 0.
    EXPECT_EQ(Vgif(dir, {"diff", in, out}).status, c.shows.size() == c.frames.size() ? 0 : 1);
    // Comments stay in front of the page that shows their frame.
    std::vector<int32_t> want, got;
    // Pages count from 1. In the "title" case source frame 1 is shown by the second page, so want
    // is {2}; in the cases without comments both lists must be empty.
    for (size_t i = 0; i < c.shows.size(); ++i)
      if (c.frames[c.shows[i]].comment) want.push_back(int32_t(i + 1));
    Vantor::Gif::GifReader reader(out);
    for (const Vantor::Gif::CommentInfo& comment : reader.comments())
      got.push_back(comment.firstPage);
    EXPECT_EQ(got, want);
  }
}

// Red, red, blue: the second red page merges into the first, although an application block stands
// between them. That block and the comment after the last page belong to no surviving page of
// their own, so a merge could easily drop them.
TEST(MergeDuplicates, BlocksInFrontOfAMergedFrameAndBehindTheLastPageStay) {
  ScratchDir dir;
  GifBuilder b;
  b.HeaderWithGlobalTable(4, 3, 1).Loop(0);
  const std::vector<uint8_t> red(12, 1), blue(12, 2);
  b.GraphicControl(1 << 2, 10, 0).Image(0, 0, 4, 3, red, 2);
  // Marks where the vendor block begins, so that its exact bytes can be cut out before anything
  // else is appended.
  const size_t at = b.Offset();
  // 0xFF is the label of an application extension, whose first sub-block holds 11 bytes: eight of
  // identifier and three of authentication code.
  b.Extension(0xFF, {Bytes{'V', 'E', 'N', 'D', 'O', 'R', 'A', 'P', '1', '.', '0'}, Bytes(40, 7)});
  const Bytes vendor(b.bytes().begin() + long(at), b.bytes().end());
  b.GraphicControl(1 << 2, 10, 0).Image(0, 0, 4, 3, red, 2);
  b.GraphicControl(1 << 2, 10, 0).Image(0, 0, 4, 3, blue, 2);
  b.Comment("behind the last page");
  b.Trailer();
  const std::string in = Write(dir, "in.gif", b.bytes());
  const std::string out = dir / "out.gif";
  RunResult r = Vgif(dir, {"optimize", in, "--merge-duplicates", "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "") << "nothing is left out";
  const std::string written = hosttest::ReadText(out);
  EXPECT_NE(written.find(std::string(vendor.begin(), vendor.end())), std::string::npos)
      << "the vendor's block, byte for byte";
  Vantor::Gif::GifReader reader(out);
  EXPECT_EQ(reader.pageCount(), 2);
  ASSERT_EQ(reader.comments().size(), 1u);
  // The output has two pages, so 3, one past the last, means that the comment follows them all.
  EXPECT_EQ(reader.comments()[0].firstPage, 3);
  EXPECT_EQ(reader.commentText(0), "behind the last page");
  EXPECT_EQ(GiflibTimeline(out).delaysCs, (std::vector<int>{20, 10}));
}

// Checks the JSON and the text form of diff --timeline against the same expected first difference.
// Pages are matched by the moment they are shown, not by number: in "a frame that comes later"
// file a moves to page 2 at 100 ms while b stays on page 1 until 200 ms. Both files last 200 ms
// there, so the difference is in pixels and not in duration.
TEST(DiffTimeline, ComparesWhatIsShownAtEachMoment) {
  struct Case {
    const char* name;
    std::vector<Shown> a, b;
    // The first difference: its kind, when and at which pages (0: none).
    const char* kind;
    // Also selects the checks below: -1 stands for a difference without a moment, where the totals
    // are compared instead of the pages.
    int64_t atMs;
    int64_t pageA, pageB;
    int64_t valueA, valueB;  // for "duration": the two totals in ms
  } const cases[] = {
      {"one long frame equals two short ones",
       {{0, 1, 20}, {2, 2, 10}},
       {{0, 1, 10}, {0, 1, 10}, {2, 2, 10}},
       nullptr,
       0,
       0,
       0,
       0,
       0},
      {"the same frames, shown longer",
       {{0, 1, 10}, {1, 1, 10}},
       {{0, 1, 10}, {1, 1, 20}},
       "duration",
       -1,
       0,
       0,
       200,
       300},
      {"a frame that comes later",
       {{0, 1, 10}, {1, 1, 10}},
       {{0, 1, 20}, {1, 1, 0}},
       "pixels",
       100,
       2,
       1,
       0,
       0},
      {"a frame shown for an instant",
       {{0, 1, 10}, {2, 2, 0}, {1, 1, 10}},
       {{0, 1, 10}, {1, 1, 10}},
       "pixels",
       100,
       2,
       2,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string a = Write(dir, "a.gif", Animation(c.a));
    const std::string b = Write(dir, "b.gif", Animation(c.b));
    RunResult r = Vgif(dir, {"diff", "--timeline", "--json", a, b});
    ASSERT_EQ(r.status, c.kind ? 1 : 0) << r.out << r.err;
    std::optional<Json> j = hosttest::ParseJson(r.out);
    ASSERT_TRUE(j) << r.out;
    EXPECT_EQ((*j)["same"].get<bool>(), c.kind == nullptr);
    if (!c.kind) {
      EXPECT_EQ((*j)["differences"].size(), 0u);
      // There is no first difference to look at when the files are the same.
      continue;
    }
    ASSERT_GE((*j)["differences"].size(), 1u);
    const Json& d = (*j)["differences"][size_t(0)];
    EXPECT_EQ(d["kind"].get<std::string>(), c.kind);
    if (c.atMs >= 0) {
      EXPECT_EQ(d["at_ms"].get<int64_t>(), c.atMs);
      EXPECT_EQ(d["page"].get<int64_t>(), c.pageA);
      EXPECT_EQ(d["page_b"].get<int64_t>(), c.pageB);
      EXPECT_GT(d["count"].get<int64_t>(), 0);
    } else {
      EXPECT_EQ(d["a"].get<int64_t>(), c.valueA);
      EXPECT_EQ(d["b"].get<int64_t>(), c.valueB);
    }
    // The text form says the same.
    RunResult text = Vgif(dir, {"diff", "--timeline", a, b});
    EXPECT_EQ(text.status, 1);
    const std::string first = text.out.substr(0, text.out.find('\n'));
    // rfind with position 0 matches only at the start of the line, so the wording after the colon
    // is left open.
    if (c.atMs >= 0)
      EXPECT_EQ(
          first.rfind("at " + std::to_string(c.atMs) + " ms (page " + std::to_string(c.pageA) +
                          " vs page " + std::to_string(c.pageB) + "): ",
                      0),
          0u)
          << first;
    else
      EXPECT_EQ(first, "duration " + std::to_string(c.valueA) + " ms vs " +
                           std::to_string(c.valueB) + " ms");
  }
}

// Page 1 differs only in delay, 10 against 20 hundredths, reported as 100 and 200 ms. Page 2
// differs only in its right half. The third page of b has no partner and shows up in the page
// count.
TEST(DiffJson, NumbersAreNumbers) {
  ScratchDir dir;
  const std::string a = Write(dir, "a.gif", Animation({{0, 1, 10}, {1, 1, 10}}));
  const std::string b = Write(dir, "b.gif", Animation({{0, 1, 20}, {1, 2, 10}, {1, 2, 10}}));
  RunResult r = Vgif(dir, {"diff", "--json", a, b});
  ASSERT_EQ(r.status, 1) << r.err;
  std::optional<Json> j = hosttest::ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  // Record which kinds were seen; without them a kind missing from the output would skip its
  // checks unnoticed.
  bool pageCount = false, delay = false, pixels = false;
  for (const Json& d : (*j)["differences"]) {
    const std::string kind = d["kind"].get<std::string>();
    if (kind == "page_count") {
      pageCount = true;
      EXPECT_EQ(d["a"].get<int64_t>(), 2);
      EXPECT_EQ(d["b"].get<int64_t>(), 3);
    } else if (kind == "delay") {
      delay = true;
      EXPECT_EQ(d["a"].get<int64_t>(), 100);
      EXPECT_EQ(d["b"].get<int64_t>(), 200);
    } else if (kind == "pixels") {
      pixels = true;
      EXPECT_TRUE(d["a"].is_string()) << "a colour stays text";
      EXPECT_EQ(d["count"].get<int64_t>(), 6);
    }
  }
  EXPECT_TRUE(pageCount && delay && pixels) << r.out;
}

// A delay is divided by the speed and rounded to whole hundredths: 250 ms at speed 2 is 125 ms,
// kept as 13. A delay above zero never falls to zero, so 10 ms at speed 100 stays at 1, while a
// delay of 0 stays 0. Pages outside the selection keep their delays.
TEST(SetSpeed, ScalesEveryNamedDelayAndKeepsTheFrames) {
  const std::vector<Shown> frames = {{0, 1, 10}, {1, 1, 25}, {1, 2, 0}, {2, 2, 1}};
  struct Case {
    std::vector<std::string> args;
    std::vector<int> delaysCs;
    const char* note;  // the one note line, or nullptr for none
  } const cases[] = {
      {{"--all", "--speed", "2"},
       {5, 13, 0, 1},
       "vgif: note: GIF keeps delays in hundredths of a second; 125 ms is kept as 130 ms, 5 ms "
       "as 10 ms"},
      {{"--all", "--speed", "0.5"}, {20, 50, 0, 2}, nullptr},
      {{"--page", "2", "--speed", "3"},
       {10, 8, 0, 1},
       "vgif: note: GIF keeps delays in hundredths of a second; 83 ms is kept as 80 ms"},
      {{"--pages", "2-", "--speed", "100"},
       {10, 1, 0, 1},
       "vgif: note: GIF keeps delays in hundredths of a second; 3 ms is kept as 10 ms, 1 ms "
       "as 10 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ScratchDir dir;
    const std::string gif = Write(dir, "a.gif", Animation(frames));
    // An untouched copy to compare with, because set rewrites a.gif in place.
    const std::string before = Write(dir, "before.gif", Animation(frames));
    std::vector<std::string> args = {"set", gif};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Vgif(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares the whole of standard error, so a second note, or a note where every delay fits
    // exactly, fails the test.
    EXPECT_EQ(r.err, c.note ? std::string(c.note) + "\n" : std::string());
    const Timeline was = GiflibTimeline(before), now = GiflibTimeline(gif);
    EXPECT_EQ(now.delaysCs, c.delaysCs);
    EXPECT_TRUE(now.frames == was.frames);
  }
  ScratchDir dir;
  const std::string gif = Write(dir, "a.gif", Animation(frames));
  // Speeds out of range or not numeric, conflicting options and a missing page selection. 101 lies
  // just past the 100 accepted above.
  for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--all", "--speed", "0"},
                                                {"--all", "--speed", "fast"},
                                                {"--all", "--speed", "101"},
                                                {"--all", "--speed", "-2"},
                                                {"--all", "--speed", "2", "--delay", "100"},
                                                {"--page", "1", "--pages", "2", "--speed", "2"},
                                                {"--speed", "2"}}) {
    SCOPED_TRACE(testing::PrintToString(wrong));
    std::vector<std::string> args = {"set", gif};
    args.insert(args.end(), wrong.begin(), wrong.end());
    RunResult r = Vgif(dir, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
  }
  // All the refused commands ran on this one file, so the original delays show that none of them
  // changed it.
  EXPECT_EQ(GiflibTimeline(gif).delaysCs, (std::vector<int>{10, 25, 0, 1}));
}

// At 15 frames a second each of the 20 pages lasts 1000 / 15 = 66.7 ms, named as 67 and stored as
// 7 hundredths. The rounding applies to every page, yet the note must appear once.
TEST(RoundedDelays, OneNoteForTheWholeCommand) {
  ScratchDir dir;
  std::vector<std::string> args = {"create", dir / "v.gif"};
  for (int i = 0; i < 20; ++i) {
    Vantor::Gif::RgbaImage frame(4, 4);
    for (size_t k = 0; k < frame.pixels.size(); k += 4) {
      // Gives each frame its own red value, at most 19 * 12 = 228, which still fits a byte.
      frame.pixels[k] = uint8_t(i * 12);
      frame.pixels[k + 3] = 255;
    }
    const std::string name = dir / ("f" + std::to_string(i) + ".png");
    Vantor::Gif::WritePngRgba(name, frame);
    args.push_back(name);
  }
  args.insert(args.end(), {"--fps", "15"});
  RunResult r = Vgif(dir, args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "vgif: note: GIF keeps delays in hundredths of a second; 67 ms is kept as 70 ms\n");
}

}  // namespace
