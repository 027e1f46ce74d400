// vgif on small files that claim far more than they hold: `info` lists them
// at a cost that follows what they hold, and `extract` refuses, by default,
// those whose pages or screens would take gigabytes, naming the limit and
// the options that raise it, and does the work once an option allows it.
// Memory is the peak of the child process; the output says what was read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "HostileShapes.h"
#include "MiniJson.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::Json;
using hosttest::RunResult;
using hosttest::ScratchDir;
using testgif::Bytes;

// Peak memory a command may take on these files. Taking any of them at its
// word costs 256 MiB (the 2^28-pixel bomb's indices) to several GiB (a
// 16384 x 16384 screen as RGBA, the comment repeated for every page).
constexpr long kCheapMiB = 96;
constexpr size_t kCommentBytes = size_t(1) << 20;

// vgif run with its peak memory measured.
RunResult MeasuredVgif(const ScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), VGIF_TOOL);
  return hosttest::RunMeasured(args, dir.path());
}

std::string Write(const ScratchDir& dir, const std::string& name, const Bytes& bytes) {
  hosttest::WriteBytes(dir / name, std::string(bytes.begin(), bytes.end()));
  return dir / name;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool FolderHasFiles(const std::string& folder) {
  std::error_code ignored;
  return std::filesystem::exists(folder, ignored) && !std::filesystem::is_empty(folder, ignored);
}

struct Shape {
  const char* name;
  std::function<Bytes()> make;
  size_t maxFileBytes;  // how small the file is
  int32_t pages;
  int32_t screenSide;
  int32_t pageSide;  // width and height of page 1
  bool plainText;
};

const Shape kShapes[] = {
    {"comment-then-5000-pages",
     [] { return testgif::CommentThenOnePixelPages(kCommentBytes, 5000); }, 1200 * 1000, 5000, 1, 1,
     false},
    {"plain-text-grid-32767", [] { return testgif::PlainTextGridFile(32767, 32767); }, 54, 1, 1,
     32767, true},
    {"screen-16384-one-pixel", [] { return testgif::HugeScreenOnePixelPages(16384, 1, false); }, 41,
     1, 16384, 1, false},
    {"screen-16384-100-pages", [] { return testgif::HugeScreenOnePixelPages(16384, 100); }, 2400,
     100, 16384, 1, false},
    {"lzw-bomb-16384", [] { return testgif::LzwBomb(16384, 16384); }, 102 * 1000, 1, 16384, 16384,
     false},
};

TEST(HostileShapes, TheBombIsOneColourInAValidStreamPastAFullTable) {
  // 3000 x 3000 pixels: more than the 8.4 million the codes hold before the
  // table fills, so the stream goes on with a full table as the 2^28-pixel
  // bomb does for most of its length; both decoders read one colour.
  ScratchDir dir;
  const Bytes bytes = testgif::LzwBomb(3000, 3000);
  EXPECT_LT(bytes.size(), 6500u);
  const testgif::RefFile ref = testgif::GiflibDecode(bytes);
  ASSERT_TRUE(ref.ok) << "giflib error " << ref.error;
  ASSERT_EQ(ref.pages.size(), 1u);
  EXPECT_EQ(ref.pages[0].raster, std::vector<uint8_t>(size_t(3000) * 3000, 0));
  GifReader reader(Write(dir, "bomb.gif", bytes));
  const Page page = reader.load(1);
  EXPECT_FALSE(page.damage);
  EXPECT_TRUE(page.image.pixels == ref.pages[0].raster) << "indices differ from giflib's";
  EXPECT_LT(testgif::LzwBomb(16384, 16384).size(), 102u * 1000);
}

TEST(HostileShapes, InfoListsEachShapeWithoutDecodingWhatItClaims) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    ScratchDir dir;
    const Bytes bytes = shape.make();
    ASSERT_LE(bytes.size(), shape.maxFileBytes);
    const std::string gif = Write(dir, "shape.gif", bytes);

    const RunResult text = MeasuredVgif(dir, {"info", gif});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_LT(text.peakMiB, kCheapMiB) << "MiB at peak for info";
    const std::string side = std::to_string(shape.screenSide);
    EXPECT_EQ(text.out.substr(0, text.out.find('\n')),
              gif + ": GIF, screen " + side + "x" + side + ", no loop block, " +
                  std::to_string(shape.pages) + (shape.pages == 1 ? " page" : " pages"));
    EXPECT_EQ(Count(text.out, "\npage "), size_t(shape.pages));
    EXPECT_EQ(Count(text.out, "\npage " + std::to_string(shape.pages) + ": "), 1u);

    const RunResult json = MeasuredVgif(dir, {"info", gif, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_LT(json.peakMiB, kCheapMiB) << "MiB at peak for info --json";
    std::optional<Json> parsed = hosttest::ParseJson(json.out);
    ASSERT_TRUE(parsed) << json.out.substr(0, 300);
    const Json& j = *parsed;
    EXPECT_EQ(j["screen"]["width"].get<int64_t>(), shape.screenSide);
    EXPECT_EQ(j["page_count"].get<int64_t>(), shape.pages);
    ASSERT_EQ(j["pages"].size(), size_t(shape.pages));
    EXPECT_EQ(j["pages"][size_t(shape.pages - 1)]["page"].get<int64_t>(), shape.pages);
    const Json& first = j["pages"][0];
    EXPECT_EQ(first["width"].get<int64_t>(), shape.pageSide);
    EXPECT_EQ(first["height"].get<int64_t>(), shape.pageSide);
    EXPECT_EQ(first["kind"].get<std::string>(), shape.plainText ? "plain-text" : "image");
  }
}

TEST(HostileShapes, InfoShowsALargeCommentOnceWhereItStands) {
  ScratchDir dir;
  constexpr int32_t kPages = 5000;
  const std::string gif =
      Write(dir, "c.gif", testgif::CommentThenOnePixelPages(kCommentBytes, kPages));
  const std::string comment = testgif::ShapeComment(kCommentBytes);

  // Text: one line in front of page 1, its length and a readable start.
  const RunResult text = MeasuredVgif(dir, {"info", gif});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(Count(text.out, "comment ("), 1u);
  EXPECT_NE(
      text.out.find("\ncomment (1048576 bytes): \"" + comment.substr(0, 72) + "\"...\npage 1: "),
      std::string::npos)
      << text.out.substr(0, 300);
  EXPECT_EQ(Count(text.out, comment.substr(0, 200)), 0u) << "more than a readable start shown";

  // JSON: the whole text once, and every page pointing at it.
  const RunResult json = MeasuredVgif(dir, {"info", gif, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Count(json.out, comment.substr(0, 4096)), 1u);
  std::optional<Json> parsed = hosttest::ParseJson(json.out);
  ASSERT_TRUE(parsed);
  const Json& comments = (*parsed)["comments"];
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["page"].get<int64_t>(), 1);
  EXPECT_EQ(comments[0]["length"].get<int64_t>(), int64_t(kCommentBytes));
  EXPECT_TRUE(comments[0]["text"].get<std::string>() == comment) << "the comment's text differs";
  int32_t pointing = 0;
  for (const Json& page : (*parsed)["pages"])
    pointing += page["comment"].is_number() && page["comment"].get<int64_t>() == 0;
  EXPECT_EQ(pointing, kPages);

  // The comment at the last page is the same one, read once.
  const RunResult last = MeasuredVgif(dir, {"comment", gif, "--page", std::to_string(kPages)});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_LT(last.peakMiB, kCheapMiB);
  EXPECT_TRUE(last.out.compare(0, comment.size(), comment) == 0) << last.out.substr(0, 100);
}

// The message of a refusal by the pixel limit: the file, the limit and how to
// raise or lift it, on one line.
void ExpectRefusedByPixelLimit(const RunResult& run, const std::string& gif,
                               const std::string& limit, const std::string& what) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  ASSERT_EQ(run.ErrLines().size(), 1u) << run.err;
  const std::string line = run.ErrLines()[0];
  EXPECT_EQ(line.rfind("vgif: " + gif + ": ", 0), 0u) << line;
  for (const std::string& part :
       {what, "more than the limit of " + limit + " pixels",
        std::string("--max-pixels N raises the limit"), std::string("--no-limits lifts it")})
    EXPECT_NE(line.find(part), std::string::npos) << "'" << part << "' missing from: " << line;
}

TEST(HostileShapes, ExtractRefusesTheBombsByDefaultAndWritesNothing) {
  struct Case {
    const char* shape;
    std::vector<std::string> options;
    std::string what;  // the claim refused
  } cases[] = {
      {"plain-text-grid-32767", {}, "page 1 is 32767x32767 (1073676289 pixels)"},
      {"plain-text-grid-32767", {"--raw"}, "page 1 is 32767x32767"},
      {"screen-16384-one-pixel", {}, "the screen is 16384x16384"},
      {"screen-16384-100-pages", {"--page", "100"}, "the screen is 16384x16384"},
      {"screen-16384-100-pages", {"--all"}, "the screen is 16384x16384"},
      {"lzw-bomb-16384", {}, "the screen is 16384x16384"},
      {"lzw-bomb-16384", {"--raw"}, "page 1 is 16384x16384 (268435456 pixels)"},
      {"lzw-bomb-16384", {"--raw", "--all"}, "page 1 is 16384x16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape + testing::PrintToString(c.options));
    const Shape* shape = nullptr;
    for (const Shape& s : kShapes)
      if (std::string(s.name) == c.shape) shape = &s;
    ASSERT_TRUE(shape);
    ScratchDir dir;
    const std::string gif = Write(dir, "shape.gif", shape->make());
    const bool all = std::find(c.options.begin(), c.options.end(), "--all") != c.options.end();
    const std::string output = all ? dir / "frames" : dir / "out.png";
    std::vector<std::string> args = {"extract", gif, "-o", output};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult run = MeasuredVgif(dir, args);
    ExpectRefusedByPixelLimit(run, gif, "67108864", c.what);
    EXPECT_LT(run.peakMiB, kCheapMiB) << "MiB at peak for a refusal";
    EXPECT_FALSE(all ? FolderHasFiles(output) : std::filesystem::exists(output))
        << "a refused extraction left output behind";
  }
}

TEST(HostileShapes, ExtractDoesTheWorkOnceAnOptionAllowsIt) {
  // Screens and pages of 1024 x 1024 in files of 41 bytes and 1 KB, beyond a
  // limit lowered to 250,000 pixels: the same refusal as the large ones get by
  // default, and with the limit raised or lifted the pixels an independent
  // decoder reads.
  struct Case {
    const char* name;
    Bytes file;
    bool raw;
    std::string what;
  } cases[] = {
      {"screen", testgif::HugeScreenOnePixelPages(1024, 1, false), false,
       "the screen is 1024x1024"},
      {"bomb", testgif::LzwBomb(1024, 1024), true, "page 1 is 1024x1024 (1048576 pixels)"},
      {"bomb-composited", testgif::LzwBomb(1024, 1024), false, "the screen is 1024x1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string gif = Write(dir, "shape.gif", c.file);
    const testgif::RefFile ref = testgif::GiflibDecode(c.file);
    ASSERT_TRUE(ref.ok) << "giflib error " << ref.error;
    ASSERT_EQ(ref.pages.size(), 1u);
    std::vector<std::string> base = {"extract", gif, "-o", dir / "out.png"};
    if (c.raw) base.push_back("--raw");

    std::vector<std::string> lowered = base;
    lowered.insert(lowered.end(), {"--max-pixels", "250000"});
    ExpectRefusedByPixelLimit(MeasuredVgif(dir, lowered), gif, "250000", c.what);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));

    for (std::vector<std::string> raised : {std::vector<std::string>{"--max-pixels", "1048576"},
                                            std::vector<std::string>{"--no-limits"}}) {
      SCOPED_TRACE(raised[0]);
      std::vector<std::string> args = base;
      args.insert(args.end(), raised.begin(), raised.end());
      const RunResult run = MeasuredVgif(dir, args);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_LT(run.peakMiB, kCheapMiB);
      const testgif::RefPage& page = ref.pages[0];
      if (c.raw) {
        const IndexedImage image = std::get<IndexedImage>(ReadPng(dir / "out.png").image);
        ASSERT_EQ(image.width, page.width);
        ASSERT_EQ(image.height, page.height);
        EXPECT_TRUE(image.pixels == page.raster) << "indices differ from giflib's";
        continue;
      }
      // The composited frame: the page's pixels in its palette's colours,
      // nothing elsewhere on the screen.
      const RgbaImage frame = ReadPngRgba(dir / "out.png");
      ASSERT_EQ(frame.width, ref.screenWidth);
      ASSERT_EQ(frame.height, ref.screenHeight);
      size_t wrong = 0;
      for (int32_t y = 0; y < frame.height; ++y)
        for (int32_t x = 0; x < frame.width; ++x) {
          const uint8_t* p = frame.At(x, y);
          const bool inside = x < page.width && y < page.height;
          const testgif::Rgb want =
              inside ? page.palette[page.raster[size_t(y) * size_t(page.width) + size_t(x)]]
                     : testgif::Rgb{0, 0, 0};
          wrong += p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != (inside ? 255 : 0);
        }
      EXPECT_EQ(wrong, 0u) << "pixels differ from giflib's page on a clear screen";
    }
  }
}

TEST(HostileShapes, CompositedFramesCountAgainstTheFileSize) {
  // 100 one-pixel pages on an 8192 x 8192 screen in 2.3 KB: each composited
  // frame is 2^26 pixels, within the page limit, but 100 of them are 6.7
  // billion from a file whose allowance is 2^28. They are refused before the
  // screen is allocated (256 MiB) or any frame is made or written.
  ScratchDir dir;
  const Bytes huge = testgif::HugeScreenOnePixelPages(8192, 100);
  const std::string gif = Write(dir, "huge.gif", huge);
  struct Case {
    std::vector<std::string> args;
    std::string output;  // what must not be there afterwards
    int status;
  } cases[] = {
      {{"extract", gif, "--page", "100", "-o", dir / "out.png"}, dir / "out.png", 1},
      {{"extract", gif, "--all", "-o", dir / "frames"}, dir / "frames", 1},
      {{"sheet", gif, "-o", dir / "sheet.png"}, dir / "sheet.png", 1},
      {{"diff", gif, gif, "-o", dir / "diff.png"}, dir / "diff.png", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    const RunResult refused = MeasuredVgif(dir, c.args);
    EXPECT_EQ(refused.status, c.status);
    ASSERT_EQ(refused.ErrLines().size(), 1u) << refused.err;
    const std::string line = refused.ErrLines()[0];
    for (const std::string& part :
         {"vgif: " + gif + ": ", std::string("compositing 100 pages of 8192x8192"),
          "file of " + std::to_string(huge.size()) + " bytes to 6710886400",
          std::string("more than the limit of 268435456 (4096 per byte of the file"),
          std::string("--no-limits lifts the limit")})
      EXPECT_NE(line.find(part), std::string::npos) << "'" << part << "' missing from: " << line;
    EXPECT_FALSE(FolderHasFiles(c.output) || std::filesystem::is_regular_file(c.output))
        << "a refused command left output behind";
    EXPECT_LT(refused.peakMiB, kCheapMiB);
  }
  // Every command the message comes from takes the option it names (doing
  // all of the work with it composites 2^28 pixels and more; extract below
  // does it once).
  const std::string small = Write(dir, "small.gif", testgif::HugeScreenOnePixelPages(64, 2));
  EXPECT_EQ(MeasuredVgif(dir, {"sheet", small, "--no-limits", "-o", dir / "s.png"}).status, 0);
  EXPECT_EQ(MeasuredVgif(dir, {"diff", small, small, "--no-limits"}).status, 0);

  // The same on a 2048 x 2048 screen (419 million pixels in all): the raw
  // page costs nothing, and lifting the limits composites all 100 frames.
  const Bytes bytes = testgif::HugeScreenOnePixelPages(2048, 100);
  const std::string many = Write(dir, "many.gif", bytes);
  const RunResult refused =
      MeasuredVgif(dir, {"extract", many, "--page", "100", "-o", dir / "out.png"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("to 419430400, more than the limit"), std::string::npos)
      << refused.err;
  const testgif::RefFile ref = testgif::GiflibDecode(bytes);
  ASSERT_TRUE(ref.ok);
  ASSERT_EQ(ref.pages.size(), 100u);
  const testgif::RefPage& hundredth = ref.pages[99];
  const testgif::Rgb last = hundredth.palette[hundredth.raster[0]];
  for (std::vector<std::string> way :
       {std::vector<std::string>{"--raw"}, std::vector<std::string>{"--no-limits"}}) {
    SCOPED_TRACE(way[0]);
    std::vector<std::string> args = {"extract", many, "--page", "100", "-o", dir / "out.png"};
    args.insert(args.end(), way.begin(), way.end());
    const RunResult run = MeasuredVgif(dir, args);
    ASSERT_EQ(run.status, 0) << run.err;
    const RgbaImage frame = ReadPngRgba(dir / "out.png");
    EXPECT_EQ(frame.width, way[0] == "--raw" ? 1 : 2048);
    const uint8_t* p = frame.At(0, 0);
    EXPECT_TRUE(p[0] == last.r && p[1] == last.g && p[2] == last.b && p[3] == 255);
  }
}

// Endless standard input that is not a GIF (vgif info - </dev/zero grew
// without bound): every reading command looks at the signature as the first
// bytes arrive and stops there.
TEST(VgifHostileShapes, EndlessStandardInputIsRefusedAtItsFirstBytes) {
  ScratchDir dir;
  const std::vector<std::vector<std::string>> commands = {
      {"info", "-"},
      {"extract", "-", "-o", dir / "out.png"},
      {"sheet", "-", "-o", dir / "sheet.png"},
      {"optimize", "-", "-o", dir / "out.gif"},
      {"diff", "-", "-"},
  };
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), VGIF_TOOL);
    const RunResult run = hosttest::RunMeasured(args, dir.path(), "/dev/zero");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "vgif: -: not a GIF file\n");
    EXPECT_LT(run.peakMiB, kCheapMiB);
  }
}

// Standard input that is a file is read in place like a named file, so a
// file larger than the bound below costs no more than its name would (it
// was held in memory whole).
TEST(VgifHostileShapes, StandardInputFromAFileIsReadInPlace) {
  ScratchDir dir;
  const std::string file =
      Write(dir, "long-comment.gif", testgif::CommentThenOnePixelPages(size_t(128) << 20, 2));
  const RunResult fromFile = hosttest::RunMeasured({VGIF_TOOL, "info", "-"}, dir.path(), file);
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_NE(fromFile.out.find("2 pages"), std::string::npos) << fromFile.out;
  EXPECT_LT(fromFile.peakMiB, kCheapMiB);
}

// The frame tools hold a few composited frames, whatever the number of
// pages: each command on six pages of 4096 x 4096 (a frame is 64 MiB as
// RGBA; 53 KB of file) whose disposal restores the screen before each (the
// compositors keep a second frame), and on 100,000 pages of one pixel
// (2.3 MB), under a bound in frames the test states for each. Holding every
// frame, as the tools once did, takes six frames or more on the first and
// some 100 MiB on the second.
constexpr long kFrameMiB = 64;
#if defined(__SANITIZE_ADDRESS__)
constexpr long kToolBaseMiB = 160;  // the sanitizer's shadow and allocator
#else
constexpr long kToolBaseMiB = 64;
#endif

struct FrameTool {
  const char* name;
  std::vector<std::string> args;  // after the file; SELF: the file again, DIR, OUT.*: outputs
  long frames;                    // frames the bound allows on the large pages
};

const std::vector<FrameTool>& FrameTools() {
  static const std::vector<FrameTool> tools = {
      {"extract --all", {"--all", "-o", "DIR"}, 4},
      {"extract --page -1", {"--page", "-1", "-o", "OUT.png"}, 3},
      {"diff", {"SELF"}, 4},
      {"sheet", {"-o", "OUT.png"}, 3},
      {"optimize", {"-o", "OUT.gif"}, 7},
      {"coalesce", {"-o", "OUT.gif"}, 6},
  };
  return tools;
}

RunResult RunFrameTool(const ScratchDir& dir, const std::string& gif, const FrameTool& tool,
                       std::vector<std::string> extra = {}) {
  const std::string name = tool.name;
  std::vector<std::string> args = {name.substr(0, name.find(' ')), gif};
  for (const std::string& a : tool.args)
    args.push_back(a == "SELF"              ? gif
                   : a == "DIR"             ? dir / "frames"
                   : a.rfind("OUT", 0) == 0 ? dir / a
                                            : a);
  args.insert(args.end(), extra.begin(), extra.end());
  const RunResult r = MeasuredVgif(dir, args);
  std::filesystem::remove_all(dir / "frames");
  return r;
}

TEST(HostileShapes, FrameToolsHoldAFewFramesOfLargePages) {
  ScratchDir dir;
  const std::string gif = Write(dir, "large.gif", testgif::OneColourScreenPages(4096, 6, 3));
  for (const FrameTool& tool : FrameTools()) {
    SCOPED_TRACE(tool.name);
    const RunResult r = RunFrameTool(dir, gif, tool);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LE(r.peakMiB, tool.frames * kFrameMiB + kToolBaseMiB) << "MiB at peak";
  }
  // What the rewrites made (coalesce last) shows the same frames.
  EXPECT_EQ(MeasuredVgif(dir, {"diff", gif, dir / "OUT.gif"}).status, 0);

  // Forty such pages raw, decoded on every thread: the pages decoded ahead
  // of the one written come to a few frames' worth, not two per thread
  // (once 650 MB on 15 threads).
  const std::string forty = Write(dir, "forty.gif", testgif::OneColourScreenPages(4096, 40));
  const RunResult raw = RunFrameTool(dir, forty, FrameTools()[0], {"--raw"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_LE(raw.peakMiB, 6 * kFrameMiB + kToolBaseMiB) << "MiB at peak for extract --all --raw";
}

TEST(HostileShapes, FrameToolsHoldAFewFramesOfManyPages) {
  ScratchDir dir;
  const std::string many = Write(dir, "many.gif", testgif::HugeScreenOnePixelPages(8, 100000));
  const std::string some = Write(dir, "some.gif", testgif::HugeScreenOnePixelPages(8, 2000));
  for (const FrameTool& tool : FrameTools()) {
    SCOPED_TRACE(tool.name);
    // Two thousand files show what a folder of them costs; a sheet of every
    // page is refused for its size before it is allocated (once 3 GB).
    const bool all = tool.args[0] == "--all", sheet = std::string(tool.name) == "sheet";
    const RunResult r = RunFrameTool(dir, all ? some : many, tool);
    if (sheet) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("the sheet would be"), std::string::npos) << r.err;
    } else {
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_LE(r.peakMiB, kToolBaseMiB) << "MiB at peak";
  }
  const RunResult shown = RunFrameTool(dir, many, FrameTools()[3], {"--pages", "99001-"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_LE(shown.peakMiB, kToolBaseMiB);
}

// extract --all decides once, before it writes anything, by the rule each
// page's load applies: four 8192 x 8192 pages in 109 KB pass the count of
// their frames alone (2^28 pixels) but not with the pages' own pixels, and
// are refused before a page is decoded, with no file written.
TEST(HostileShapes, ExtractAllIsRefusedBeforeItsFirstFile) {
  ScratchDir dir;
  const Bytes bytes = testgif::OneColourScreenPages(8192, 4);
  const std::string gif = Write(dir, "four.gif", bytes);
  for (std::vector<std::string> options :
       {std::vector<std::string>{}, std::vector<std::string>{"--threads", "1"}}) {
    std::vector<std::string> args = {"extract", gif, "--all", "-o", dir / "frames"};
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = MeasuredVgif(dir, args);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("decoding 4 pages and compositing their frames would bring the pixels "
                         "made from this file of " +
                         std::to_string(bytes.size()) + " bytes to 536870912"),
              std::string::npos)
        << r.err;
    EXPECT_LT(r.peakMiB, kCheapMiB);
    EXPECT_FALSE(std::filesystem::exists(dir / "frames")) << "the refused run left a folder";
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename().string().find(".vgif-"), std::string::npos) << entry.path();
  }
}

}  // namespace
