// Edits of page attributes, the loop block and comments: each changes what
// it names and nothing else (other pages keep their bytes, every page its
// indices), and the comment in force at each page survives page edits.
#include <gtest/gtest.h>

#include <functional>

#include "../tools/HostTestSupport.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/PageEdits.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using testgif::GifBuilder;

std::vector<uint8_t> Ramp(int w, int h, int colours, int seed) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels.push_back(uint8_t((x * 3 + y * 5 + seed) % colours));
  return pixels;
}

// Four pages over a global table of 8 colours, a loop block, the file's
// comment in front of page 1 and a comment of its own in front of page 3.
// Page 2 has a local table of 4 colours and a transparent index, page 3 is
// interlaced, page 4 is placed at 3,2. `starts` receives the offset where
// each page's blocks begin, and the trailer's offset last.
std::string Fixture(std::vector<size_t>* starts) {
  GifBuilder b;
  b.HeaderWithGlobalTable(12, 9, 2).Loop(0);
  starts->push_back(b.Offset());
  b.Comment("file comment").GraphicControl(0x04, 10, 0).Image(0, 0, 12, 9, Ramp(12, 9, 8, 0), 3);
  starts->push_back(b.Offset());
  b.GraphicControl(0x09, 20, 3)
      .Image(2, 1, 6, 5, Ramp(6, 5, 4, 1), 2, 0x81, testgif::TestPalette(4));
  starts->push_back(b.Offset());
  b.Comment("third").GraphicControl(0x08, 30, 0);
  b.Image(0, 0, 12, 9, testgif::ToInterlacedOrder(Ramp(12, 9, 8, 2), 12, 9), 3, 0x40);
  starts->push_back(b.Offset());
  b.GraphicControl(0x04, 40, 0).Image(3, 2, 5, 4, Ramp(5, 4, 8, 3), 3);
  starts->push_back(b.Offset());
  b.Trailer();
  return std::string(b.bytes().begin(), b.bytes().end());
}

// The fixture written to a scratch folder.
struct FixtureFile {
  hosttest::ScratchDir dir;
  std::vector<size_t> starts;
  std::string original = Fixture(&starts);
  std::string path = dir / "anim.gif";
  FixtureFile() { Restore(); }
  void Restore() const { hosttest::WriteBytes(path, original); }
  // The bytes in front of page n's blocks and behind them are the old ones.
  void ExpectOtherPagesKept(int32_t n) const {
    const std::string bytes = hosttest::ReadText(path);
    const size_t head = starts[size_t(n - 1)], tail = original.size() - starts[size_t(n)];
    ASSERT_GE(bytes.size(), head + tail);
    EXPECT_EQ(bytes.substr(0, head), original.substr(0, head));
    EXPECT_EQ(bytes.substr(bytes.size() - tail), original.substr(starts[size_t(n)]));
  }
};

using Comments = std::vector<std::optional<std::string>>;

struct Snapshot {
  std::vector<Page> pages;
  std::vector<std::optional<std::string>> comments;  // in force at each page
  std::optional<uint32_t> loop;
};

Snapshot Take(const std::string& path) {
  GifReader gif(path);
  Snapshot s;
  s.loop = gif.loopCount();
  for (int32_t n = 1; n <= gif.pageCount(); ++n) {
    s.pages.push_back(gif.load(n));
    s.comments.push_back(gif.comment(n));
  }
  return s;
}

void ExpectSamePage(const Page& a, const Page& b, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(a.image.pixels, b.image.pixels);
  EXPECT_EQ(a.image.palette, b.image.palette);
  EXPECT_EQ(a.info.interlaced, b.info.interlaced);
  const PageAttributes &x = a.info.attributes, &y = b.info.attributes;
  EXPECT_EQ(x.left, y.left);
  EXPECT_EQ(x.top, y.top);
  EXPECT_EQ(x.delayMs, y.delayMs);
  EXPECT_EQ(x.disposal, y.disposal);
  EXPECT_EQ(x.transparentIndex, y.transparentIndex);
  EXPECT_EQ(x.userInput, y.userInput);
}

TEST(AttributeEdits, EachOptionChangesOnlyWhatItNames) {
  const FixtureFile file;
  const std::string& path = file.path;
  const Snapshot before = Take(path);
  ASSERT_EQ(before.pages.size(), 4u);

  struct Case {
    const char* name;
    int32_t page;
    AttributeChanges change;
    std::function<void(PageAttributes&)> expect;
  };
  auto with = [](auto set) {
    AttributeChanges c;
    set(c);
    return c;
  };
  const Case cases[] = {
      {"delay of page 2", 2, with([](AttributeChanges& c) { c.delayMs = 1234; }),
       [](PageAttributes& a) { a.delayMs = 1230; }},
      {"disposal of page 3", 3, with([](AttributeChanges& c) { c.disposal = 3; }),
       [](PageAttributes& a) { a.disposal = 3; }},
      {"position of page 4", 4, with([](AttributeChanges& c) {
         c.position = {{1, 0}};
       }),
       [](PageAttributes& a) { a.left = 1, a.top = 0; }},
      {"no transparency on page 2", 2,
       with([](AttributeChanges& c) { c.transparentIndex = std::optional<uint8_t>(); }),
       [](PageAttributes& a) { a.transparentIndex.reset(); }},
      {"transparency on page 1", 1,
       with([](AttributeChanges& c) { c.transparentIndex = std::optional<uint8_t>(5); }),
       [](PageAttributes& a) { a.transparentIndex = 5; }},
      {"user input on page 3", 3, with([](AttributeChanges& c) { c.userInput = true; }),
       [](PageAttributes& a) { a.userInput = true; }},
      {"last page by -1", -1, with([](AttributeChanges& c) { c.delayMs = 3; }),
       [](PageAttributes& a) { a.delayMs = 10; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.Restore();
    EditAttributes(path, {c.page}, c.change);
    const int32_t n = c.page == -1 ? 4 : c.page;
    const Snapshot after = Take(path);
    ASSERT_EQ(after.pages.size(), 4u);
    EXPECT_EQ(after.comments, before.comments);
    EXPECT_EQ(after.loop, before.loop);
    for (int32_t k = 1; k <= 4; ++k) {
      Page want = before.pages[size_t(k - 1)];
      if (k == n) c.expect(want.info.attributes);
      ExpectSamePage(after.pages[size_t(k - 1)], want, "page " + std::to_string(k));
    }
    file.ExpectOtherPagesKept(n);
  }
  testgif::ExpectKernelClean();
}

TEST(AttributeEdits, LoopAndEveryPageRewriteTheFileKeepingTheRest) {
  const FixtureFile file;
  const std::string& path = file.path;
  const Snapshot before = Take(path);

  EditAttributes(path, {}, {}, std::optional<uint16_t>(7));
  Snapshot after = Take(path);
  EXPECT_EQ(after.loop, 7u);
  EXPECT_EQ(after.comments, before.comments);
  for (size_t k = 0; k < 4; ++k) ExpectSamePage(after.pages[k], before.pages[k], "loop 7");

  EditAttributes(path, {}, {}, std::optional<uint16_t>());
  EXPECT_EQ(Take(path).loop, std::nullopt);

  AttributeChanges slow;
  slow.delayMs = 500;
  EditAttributes(path, {1, 2, 3, 4}, slow);
  after = Take(path);
  EXPECT_EQ(after.comments, before.comments);
  for (size_t k = 0; k < 4; ++k) {
    Page want = before.pages[k];
    want.info.attributes.delayMs = 500;
    ExpectSamePage(after.pages[k], want, "every page slower");
  }
  testgif::ExpectKernelClean();
}

TEST(AttributeEdits, RefusedEditsLeaveTheFileAsItWas) {
  const FixtureFile file;
  const std::string& path = file.path;
  AttributeChanges beyond, far, late;
  beyond.transparentIndex = std::optional<uint8_t>(4);  // page 2 has 4 colours
  far.position = {{70000, 0}};
  late.delayMs = 700000;
  AttributeChanges any;
  any.delayMs = 10;
  struct Case {
    const char* name;
    std::function<void()> edit;
  } cases[] = {
      {"transparent index past the colours", [&] { EditAttributes(path, {2}, beyond); }},
      {"position past 65535", [&] { EditAttributes(path, {1}, far); }},
      {"delay past 655350 ms", [&] { EditAttributes(path, {3}, late); }},
      {"no page 5", [&] { EditAttributes(path, {5}, any); }},
      {"no page 0", [&] { SetComment(path, 0, "x"); }},
      {"an empty comment", [&] { SetComment(path, 1, ""); }},
      {"a depth too small for the indices", [&] { ChangeDepth(path, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.edit(), Error);
    EXPECT_EQ(hosttest::ReadText(path), file.original);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.dir.path()),
                          std::filesystem::directory_iterator()),
            1)
      << "temporary files left behind";
  testgif::ExpectKernelClean();
}

const std::optional<std::string> kFile = "file comment", kThird = "third", kNone;

Frame Solid(uint8_t index) {
  IndexedImage image;
  image.width = 4;
  image.height = 3;
  image.pixels.assign(12, index);
  image.palette = {Rgb{1, 2, 3}, Rgb{4, 5, 6}, Rgb{7, 8, 9}, Rgb{10, 11, 12}};
  Frame f;
  f.image = image;
  return f;
}

TEST(CommentEdits, CommentsInForceSurvivePageEdits) {
  const FixtureFile file;
  const std::string& path = file.path;
  struct Case {
    const char* name;
    std::function<void()> edit;
    Comments expected;
  } cases[] = {
      {"replace page 1", [&] { ReplacePage(path, 1, Solid(1)); }, {kFile, kFile, kThird, kThird}},
      {"delete page 1", [&] { DeletePage(path, 1); }, {kFile, kThird, kThird}},
      {"insert at page 1",
       [&] { InsertPage(path, 1, Solid(1)); },
       {kFile, kFile, kFile, kThird, kThird}},
      {"replace page 3", [&] { ReplacePage(path, 3, Solid(2)); }, {kFile, kFile, kThird, kThird}},
      {"delete page 3", [&] { DeletePage(path, 3); }, {kFile, kFile, kThird}},
      {"delete page 2", [&] { DeletePage(path, 2); }, {kFile, kThird, kThird}},
      {"set page 1", [&] { SetComment(path, 1, "new"); }, {"new", "new", kThird, kThird}},
      {"set page 2", [&] { SetComment(path, 2, "two"); }, {kFile, "two", kThird, kThird}},
      {"set page 3", [&] { SetComment(path, 3, "3!"); }, {kFile, kFile, "3!", "3!"}},
      {"remove all", [&] { EXPECT_EQ(RemoveComments(path), 2u); }, {kNone, kNone, kNone, kNone}},
      {"insert, then remove all",
       [&] {
         InsertPage(path, 1, Solid(1));
         RemoveComments(path);
       },
       {kNone, kNone, kNone, kNone, kNone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file.Restore();
    c.edit();
    const Snapshot after = Take(path);
    EXPECT_EQ(after.comments, c.expected);
    EXPECT_EQ(after.loop, 0u);
    GifReader gif(path);
    EXPECT_EQ(gif.lastComment(), c.expected.back());
  }
  // A page that only had a comment saved again keeps its indices and the
  // pages behind it their bytes.
  file.Restore();
  const Snapshot before = Take(path);
  SetComment(path, 2, "two");
  const Snapshot after = Take(path);
  for (size_t k = 0; k < 4; ++k) ExpectSamePage(after.pages[k], before.pages[k], "set comment");
  file.ExpectOtherPagesKept(2);
  testgif::ExpectKernelClean();
}

TEST(CommentEdits, ACommentBehindTheLastPageIsRemovedToo) {
  hosttest::ScratchDir dir;
  GifBuilder b;
  b.HeaderWithGlobalTable(4, 4, 1).Image(0, 0, 4, 4, Ramp(4, 4, 4, 0), 2);
  b.Image(0, 0, 4, 4, Ramp(4, 4, 4, 1), 2).Comment("the end").Trailer();
  const std::string path = dir / "tail.gif";
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
  EXPECT_EQ(GifReader(path).lastComment(), "the end");
  const Snapshot before = Take(path);
  EXPECT_GE(RemoveComments(path), 1u);
  EXPECT_EQ(GifReader(path).lastComment(), std::nullopt);
  const Snapshot after = Take(path);
  ASSERT_EQ(after.pages.size(), 2u);
  for (size_t k = 0; k < 2; ++k) ExpectSamePage(after.pages[k], before.pages[k], "tail");
  testgif::ExpectKernelClean();
}

// Past a few comments the edit writes the file once instead of saving each
// commented page again; the pages must come through it as they were.
TEST(CommentEdits, ManyCommentsAreRemovedInOneRewrite) {
  hosttest::ScratchDir dir;
  GifBuilder b;
  b.HeaderWithGlobalTable(4, 4, 1);
  constexpr int kPages = 12;
  for (int k = 0; k < kPages; ++k)
    b.Comment("page " + std::to_string(k + 1)).Image(0, 0, 4, 4, Ramp(4, 4, 4, k % 4), 2);
  b.Comment("the end").Trailer();
  const std::string path = dir / "many.gif";
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
  ASSERT_EQ(GifReader(path).comments().size(), size_t(kPages) + 1);
  const Snapshot before = Take(path);
  EXPECT_EQ(RemoveComments(path), size_t(kPages));
  {
    GifReader after(path);
    EXPECT_TRUE(after.comments().empty());
    EXPECT_EQ(after.lastComment(), std::nullopt);
  }
  const Snapshot pages = Take(path);
  ASSERT_EQ(pages.pages.size(), size_t(kPages));
  for (size_t k = 0; k < size_t(kPages); ++k)
    ExpectSamePage(pages.pages[k], before.pages[k], "many comments");
  testgif::ExpectKernelClean();
}

TEST(DepthEdits, AppendingRefusesColoursThatDoNotFitUnlessTheDepthIsGiven) {
  hosttest::ScratchDir dir;
  const std::string path = dir / "two.gif";
  SaveOptions twoBits;
  twoBits.bitsPerPixel = 2;
  CreateGif(path, {Solid(0), Solid(3)}, twoBits);
  RgbaImage photo(8, 8);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 8; ++x) {
      uint8_t* p = photo.At(x, y);
      p[0] = uint8_t(x * 30), p[1] = uint8_t(y * 30), p[2] = 9, p[3] = 255;
    }
  Frame frame;
  frame.image = photo;
  const std::string before = hosttest::ReadText(path);
  try {
    AppendPage(path, frame);
    ADD_FAILURE() << "64 colours went into a 2-bit file";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("2 bits per pixel"), std::string::npos) << e.what();
  }
  EXPECT_EQ(hosttest::ReadText(path), before);

  const Snapshot old = Take(path);
  SaveOptions eight;
  eight.bitsPerPixel = 8;
  AppendPage(path, frame, eight);
  EXPECT_EQ(GifReader(path).screenBits(), 8);
  const Snapshot deeper = Take(path);
  ASSERT_EQ(deeper.pages.size(), 3u);
  for (size_t k = 0; k < 2; ++k) {
    const IndexedImage &got = deeper.pages[k].image, &was = old.pages[k].image;
    EXPECT_EQ(got.pixels, was.pixels);
    for (uint8_t v : got.pixels) EXPECT_EQ(got.palette.at(v), was.palette.at(v));
  }
  EXPECT_EQ(ToRgba(deeper.pages[2].image, std::nullopt).pixels, photo.pixels);  // all 64 kept

  ChangeDepth(path, 7);  // every index of every page is below 128
  EXPECT_EQ(GifReader(path).screenBits(), 7);
  testgif::ExpectKernelClean();
}

}  // namespace

// A comment in front of the loop block makes the loop block part of page 1's
// blocks: edits of page 1 keep it or are refused, never drop it.
TEST(CommentEdits, ALoopBlockBehindTheFirstCommentIsNeverDropped) {
  hosttest::ScratchDir dir;
  GifBuilder b;
  b.HeaderWithGlobalTable(4, 4, 1).Comment("first").Loop(2);
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 4, 4, Ramp(4, 4, 4, 0), 2);
  b.GraphicControl(0x04, 20, 0).Image(0, 0, 4, 4, Ramp(4, 4, 4, 1), 2).Trailer();
  const std::string original(b.bytes().begin(), b.bytes().end());
  const std::string path = dir / "loop.gif";
  hosttest::WriteBytes(path, original);
  const Snapshot before = Take(path);
  ASSERT_EQ(before.loop, 2u);

  AttributeChanges slower;
  slower.delayMs = 70;
  EditAttributes(path, {1}, slower);
  Snapshot after = Take(path);
  EXPECT_EQ(after.loop, 2u);
  EXPECT_EQ(after.comments, before.comments);
  EXPECT_EQ(after.pages[0].info.attributes.delayMs, 70u);

  hosttest::WriteBytes(path, original);
  SetComment(path, 1, "new");
  after = Take(path);
  EXPECT_EQ(after.loop, 2u);
  EXPECT_EQ(after.comments, (Comments{"new", "new"}));

  for (auto edit : {std::function<void()>([&] { ReplacePage(path, 1, Solid(1)); }),
                    std::function<void()>([&] { DeletePage(path, 1); })}) {
    hosttest::WriteBytes(path, original);
    EXPECT_THROW(edit(), Error);
    EXPECT_EQ(hosttest::ReadText(path), original);
  }
  testgif::ExpectKernelClean();
}

// Pages whose local tables need more bits than the file's declared depth
// cannot be saved again in place (the codec adds pages at that depth only):
// the edits write the file anew instead, every page's indices unchanged.
TEST(AttributeEdits, PagesDeeperThanTheFileAreEditedByWritingItAnew) {
  hosttest::ScratchDir dir;
  GifBuilder b;
  b.Header(4, 4, 0x80).ColorTable(testgif::TestPalette(2)).Comment("c");
  b.Image(0, 0, 4, 4, Ramp(4, 4, 8, 0), 3, 0x82, testgif::TestPalette(8));
  b.Image(0, 0, 4, 4, Ramp(4, 4, 2, 1), 2).Trailer();
  const std::string path = dir / "deep.gif";
  hosttest::WriteBytes(path, std::string(b.bytes().begin(), b.bytes().end()));
  const Snapshot before = Take(path);
  AttributeChanges slower;
  slower.delayMs = 90;
  EditAttributes(path, {1}, slower);
  SetComment(path, 2, "second");
  Snapshot after = Take(path);
  EXPECT_EQ(after.comments, (Comments{"c", "second"}));
  Page want = before.pages[0];
  want.info.attributes.delayMs = 90;
  ExpectSamePage(after.pages[0], want, "page 1");
  // The global table grows to the new depth; the colours page 2 names stay.
  Page second = after.pages[1];
  ASSERT_GE(second.image.palette.size(), 2u);
  second.image.palette.resize(2);
  ExpectSamePage(second, before.pages[1], "page 2");
  EXPECT_EQ(RemoveComments(path), 2u);
  after = Take(path);
  EXPECT_EQ(after.comments, (Comments{kNone, kNone}));
  ExpectSamePage(after.pages[0], want, "page 1 without comments");
  testgif::ExpectKernelClean();
}

namespace {

// Four pages with a loop block, comments in front of pages 1 and 3 (two in
// front of page 3), an application block of another program in front of
// page 2 and a comment behind the last page.
std::string CommentedFixture() {
  GifBuilder b;
  b.HeaderWithGlobalTable(12, 9, 2).Loop(0);
  b.Comment("first").GraphicControl(0x04, 10, 0).Image(0, 0, 12, 9, Ramp(12, 9, 8, 0), 3);
  b.Extension(0xFF, {{'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P'}, {1, 2, 3}});
  b.GraphicControl(0x09, 20, 3).Image(2, 1, 6, 5, Ramp(6, 5, 8, 1), 3);
  b.Comment("third-a").Comment("third").GraphicControl(0x08, 30, 0);
  b.Image(0, 0, 12, 9, Ramp(12, 9, 8, 2), 3);
  b.GraphicControl(0x04, 40, 0).Image(3, 2, 5, 4, Ramp(5, 4, 8, 3), 3);
  b.Comment("the end").Trailer();
  return std::string(b.bytes().begin(), b.bytes().end());
}

using Blocks = std::vector<std::pair<int32_t, std::string>>;

// Each comment block as (page it stands in front of, text), from one walk.
Blocks CommentBlocks(const std::string& path) {
  GifReader gif(path);
  Blocks out;
  for (size_t i = 0; i < gif.comments().size(); ++i)
    out.emplace_back(gif.comments()[i].firstPage, gif.commentText(i));
  return out;
}

std::vector<std::vector<uint8_t>> ShownFrames(const std::string& path) {
  GifReader gif(path);
  std::vector<std::vector<uint8_t>> out;
  for (ScreenFrame& f : ReadScreenFrames(gif)) out.push_back(std::move(f.image.pixels));
  return out;
}

}  // namespace

TEST(Rewrites, KeepEveryBlockInFrontOfItsPage) {
  hosttest::ScratchDir dir;
  const std::string path = dir / "anim.gif";
  const std::string original = CommentedFixture();
  const Blocks kept = {{1, "first"}, {3, "third-a"}, {3, "third"}, {5, "the end"}};
  AttributeChanges slower;
  slower.delayMs = 500;
  Frame extra;
  {
    IndexedImage image;
    image.width = image.height = 2;
    image.pixels = {0, 1, 2, 3};
    image.palette = {Rgb{1, 1, 1}, Rgb{2, 2, 2}, Rgb{3, 3, 3}, Rgb{4, 4, 4}};
    extra.image = image;
  }
  struct Case {
    const char* name;
    std::function<void(LeftOut*)> edit;
    Blocks comments;
    LeftOut leftOut;
  } cases[] = {
      {"optimize", [&](LeftOut* l) { *l = OptimizeGifFile(path, path).leftOut; }, kept, {}},
      {"coalesce", [&](LeftOut* l) { *l = CoalesceGifFile(path, path).leftOut; }, kept, {}},
      {"set --loop",
       [&](LeftOut* l) { EditAttributes(path, {}, {}, std::optional<uint16_t>(5), {}, l); },
       kept,
       {}},
      {"set --all",
       [&](LeftOut* l) {
         EditAttributes(path, {1, 2, 3, 4}, slower, std::nullopt, {}, l);
       },
       kept,
       {}},
      {"a depth change", [&](LeftOut* l) { ChangeDepth(path, 5, {}, l); }, kept, {}},
      {"append at another depth",
       [&](LeftOut* l) {
         SaveOptions deeper;
         deeper.bitsPerPixel = 4;
         deeper.leftOut = l;
         AppendPage(path, extra, deeper);
       },
       {{1, "first"}, {3, "third-a"}, {3, "third"}, {5, "the end"}},
       {}},
      // Saving page 2 again in place takes the blocks in front of it with
      // the old page, and the codec's page move brings what stood behind the
      // last image along in front of the new one; both go back where they
      // stood.
      {"set one page",
       [&](LeftOut* l) { EditAttributes(path, {2}, slower, std::nullopt, {}, l); },
       kept,
       {}},
      {"comment --set in place",
       [&](LeftOut* l) { SetComment(path, 2, "two", {}, l); },
       {{1, "first"}, {2, "two"}, {3, "third-a"}, {3, "third"}, {5, "the end"}},
       {}},
      // Saving page 1 again puts the new page behind the application blocks
      // that lead the file, as the codec counts them to the head; the one
      // in front of page 2 goes back there.
      {"comment --remove", [&](LeftOut* l) { EXPECT_EQ(RemoveComments(path, {}, l), 3u); }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hosttest::WriteBytes(path, original);
    const std::vector<std::vector<uint8_t>> before = ShownFrames(path);
    LeftOut leftOut;
    c.edit(&leftOut);
    EXPECT_EQ(leftOut, c.leftOut);
    EXPECT_EQ(CommentBlocks(path), c.comments);
    std::vector<std::vector<uint8_t>> after = ShownFrames(path);
    ASSERT_GE(after.size(), before.size());
    after.resize(before.size());
    EXPECT_EQ(after, before);
    EXPECT_EQ(GifReader(path).loopCount(), std::string(c.name) == "set --loop" ? 5u : 0u);
  }
  testgif::ExpectKernelClean();
}

// Writing a real file anew leaves the comment in force at every page as the
// codec reads it, and behind the last page too unless a warning says it
// could not be kept.
TEST(Rewrites, CorpusFilesKeepTheCommentInForceAtEveryPage) {
  hosttest::ScratchDir dir;
  const std::string copy = dir / "copy.gif";
  size_t checked = 0;
  for (const std::string& path : testgif::CorpusGifFiles()) {
    const testgif::Bytes bytes = testgif::ReadFileBytes(path);
    const uint8_t label[] = {0x21, 0xFE};
    if (std::search(bytes.begin(), bytes.end(), label, label + 2) == bytes.end()) continue;
    hosttest::WriteBytes(copy, std::string(bytes.begin(), bytes.end()));
    std::vector<std::optional<std::string>> inForce;
    std::optional<std::string> last;
    std::optional<uint32_t> loop;
    try {
      Limits strict;
      strict.strict = true;
      GifReader gif(copy, strict);
      for (int32_t n = 1; n <= gif.pageCount(); ++n) {
        if (gif.describe(n).plainText) throw Error(path, 0, "plain text");
        gif.load(n);
        inForce.push_back(gif.comment(n));
      }
      last = gif.lastComment();
      loop = gif.loopCount();
    } catch (const Error&) {
      continue;  // damaged, or holding what the codec cannot save again
    }
    SCOPED_TRACE(testgif::CorpusRelative(path));
    LeftOut leftOut;
    EditAttributes(copy, {}, {}, loop ? std::optional<uint16_t>() : std::optional<uint16_t>(1), {},
                   &leftOut);
    GifReader after(copy);
    ASSERT_EQ(size_t(after.pageCount()), inForce.size());
    for (int32_t n = 1; n <= after.pageCount(); ++n)
      EXPECT_EQ(after.comment(n), inForce[size_t(n - 1)]) << "page " << n;
    bool lastLeftOut = false;
    for (const std::string& l : leftOut)
      lastLeftOut = lastLeftOut || l.find("behind the last page") != std::string::npos;
    if (!lastLeftOut) {
      EXPECT_EQ(after.lastComment(), last);
    }
    ++checked;
  }
  EXPECT_GT(checked, 10u) << "the corpus holds many commented files";
  testgif::ExpectKernelClean();
}
