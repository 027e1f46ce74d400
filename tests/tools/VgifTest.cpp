// vgif end to end: help, errors as one line and exit 1, create -> info ->
// extract round trips, editing commands, and real corpus files checked
// against giflib and against the expected frames that come with them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "MiniJson.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::Json;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;

// Runs info with --json and parses what it prints. Nothing comes back both for a non-zero exit and
// for output that does not parse, so callers assert the result before they read it. A warning on
// standard error with exit 0 still yields the JSON.
std::optional<Json> InfoJson(const ScratchDir& dir, const std::string& file) {
  RunResult r = Vgif(dir, {"info", file, "--json"});
  if (r.status != 0) return std::nullopt;
  return hosttest::ParseJson(r.out);
}

// A failure: exit 1 and exactly one line on standard error, from vgif.
void ExpectOneLineFailure(const RunResult& r, const std::string& mustContain) {
  // A wrong status does not stop the checks: the error lines are still examined, and the message
  // shows them.
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = r.ErrLines();
  // ASSERT because lines[0] is read next. It leaves only this helper; the calling test carries on.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  EXPECT_EQ(lines[0].rfind("vgif: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(mustContain), std::string::npos) << lines[0];
}

// The empty name stands for the plain call, vgif --help, whose usage line then needs only the
// common beginning "usage: vgif ".
TEST(VgifHelp, EveryCommandHasHelp) {
  ScratchDir dir;
  for (std::string command : {"", "info", "extract", "create", "append", "insert", "replace",
                              "delete", "comment", "set"}) {
    SCOPED_TRACE(command);
    RunResult r = command.empty() ? Vgif(dir, {"--help"}) : Vgif(dir, {command, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: vgif " + command, 0), 0u) << r.out;
    EXPECT_TRUE(r.err.empty());
  }
}

// Help texts are read in a terminal of 80 columns: a longer line wraps
// mid-word there.
TEST(VgifHelp, FrameCommandsFitEightyColumns) {
  ScratchDir dir;
  for (std::string command : {"create", "append"}) {
    SCOPED_TRACE(command);
    RunResult r = Vgif(dir, {command, "--help"});
    // A failed run may print nothing, and the loop below would then have no line to measure.
    ASSERT_EQ(r.status, 0);
    std::istringstream text(r.out);
    for (std::string line; std::getline(text, line);) EXPECT_LE(line.size(), 80u) << line;
  }
}

// Index (x / 2 + y) % 5: stripes two pixels wide that move by one colour per row. Row 0 of a width
// of 8 is 0 0 1 1 2 2 3 3, row 1 is 1 1 2 2 3 3 4 4. The modulus equals the palette's length, so
// no pixel points past it.
IndexedImage Stripes(int32_t w, int32_t h) {
  IndexedImage image;
  image.width = w;
  image.height = h;
  image.palette = {Rgb{255, 0, 0}, Rgb{0, 255, 0}, Rgb{0, 0, 255}, Rgb{250, 250, 250},
                   Rgb{9, 9, 9}};
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) image.pixels.push_back(uint8_t((x / 2 + y) % 5));
  return image;
}

// A picture with holes: a pixel is clear where x * y leaves 1 when divided by 5, as at (1,1) or
// (2,3), while row 0 and column 0 stay opaque. Red and green encode the position, so at 12x9 each
// pixel has its own colour without wrapping (at most 220 and 240). Those 108 colours fit one GIF
// palette, which lets the round trip below expect exact pixels.
RgbaImage Spots(int32_t w, int32_t h) {
  RgbaImage image(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* p = image.At(x, y);
      bool clear = (x * y) % 5 == 1;
      p[0] = uint8_t(x * 20);
      p[1] = uint8_t(y * 30);
      p[2] = 77;
      p[3] = clear ? 0 : 255;
    }
  return image;
}

// The libraries vgif loads are found where it was installed and in the
// system's places, never in the folder it happens to run from: files there
// named like those libraries are neither opened nor in the way.
TEST(VgifStart, LibrariesAreNotLookedForInTheCurrentFolder) {
  ScratchDir dir;
  const std::string good = dir / "good.gif";
  std::vector<Frame> frames(1);
  frames[0].image = Stripes(8, 6);
  CreateGif(good, frames);
  // Each file holds plain text, so a loader that picked one up by name could not load it and the
  // run would fail.
  for (const char* name :
       {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1", "libpng16.so.16", "libz.so.1",
        "libfreetype.so.6", "libfontconfig.so.1", "libjpeg.so.62", "libdeflate.so.0"})
    hosttest::WriteBytes(dir / name, "not a library\n");
  // With sh -c, the first argument after the script becomes $0, here the folder, and the next $1,
  // here the tool. Passing the paths this way keeps them out of the script text, where they would
  // need quoting. The relative name good.gif resolves only if the cd worked.
  RunResult r = hosttest::Run(
      {"sh", "-c", "cd \"$0\" && exec \"$1\" info good.gif", dir.path(), VGIF_TOOL}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("good.gif: GIF, screen 8x6"), std::string::npos) << r.out;
}

TEST(VgifErrors, BadInputGivesExitOneAndOneLine) {
  ScratchDir dir;
  const std::string good = dir / "good.gif";
  std::vector<Frame> frames(1);
  // 40 x 30 is 1200 pixels, so the row with --max-pixels 100 below is over its limit. The file has
  // a single page, which the "only page" and "no page 2" rows depend on.
  frames[0].image = Stripes(40, 30);
  CreateGif(good, frames);
  // Kept to show at the end that none of the failing edits touched the file.
  const std::string bytes = hosttest::ReadText(good);
  // The first half keeps a valid header but loses the end of the data. The rows that use it pass
  // --strict, which turns this damage into an error.
  hosttest::WriteBytes(dir / "truncated.gif", bytes.substr(0, bytes.size() / 2));
  hosttest::WriteBytes(dir / "text.gif", "this is not a picture at all\n");
  hosttest::WriteBytes(dir / "empty.gif", "");
  // A command line and a text that its single error line must contain. a.png is never written
  // here, so the rows with --bits 9 and --threads 0 also show that the bad option is what gets
  // reported, not the absent frame. In the last row both frames are absent and the first one must
  // be named.
  struct Case {
    std::vector<std::string> args;
    std::string mention;
  } cases[] = {
      {{"info", dir / "missing.gif"}, dir / "missing.gif"},
      {{"info", dir / "text.gif"}, "not a GIF"},
      {{"info", dir / "empty.gif"}, dir / "empty.gif"},
      {{"info", dir / "truncated.gif", "--strict"}, "truncated"},
      {{"extract", dir / "truncated.gif", "--strict", "-o", dir / "x.png"}, dir / "truncated.gif"},
      {{"comment", dir / "missing.gif"}, dir / "missing.gif"},
      {{"delete", good, "--page", "1"}, "only page"},
      {{"delete", good, "--page", "7"}, "no page 7"},
      {{"extract", good, "--page", "2", "-o", dir / "x.png"}, "no page 2"},
      {{"extract", good, "--max-pixels", "100", "-o", dir / "x.png"}, "limit"},
      {{"append", good, dir / "text.gif"}, "PNG"},
      {{"create", dir / "new.gif", dir / "missing.png"}, dir / "missing.png"},
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"info"}, "missing FILE"},
      {{"info", good, "--bogus"}, "unknown option --bogus"},
      {{"extract", good}, "missing -o"},
      {{"extract", good, "--page", "abc", "-o", dir / "x.png"}, "--page"},
      {{"extract", good, "--page", "1", "--all", "-o", dir / "x"}, "--page N"},
      {{"delete", good}, "missing --page"},
      {{"insert", good, dir / "a.png"}, "missing --page"},
      {{"create", dir / "new.gif"}, "missing FRAME"},
      {{"create", dir / "new.gif", dir / "a.png", "--bits", "9"}, "--bits"},
      {{"create", dir / "new.gif", dir / "a.png", "--threads", "0"}, "--threads"},
      {{"append", good, dir / "missing.png", dir / "a.png"}, dir / "missing.png"},
  };
  for (const Case& c : cases) {
    // Prints the arguments with a failure, since the rows have no names of their own.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ExpectOneLineFailure(Vgif(dir, c.args), c.mention);
  }
  // One comparison after the loop covers the rows that try to delete from, append to or insert
  // into good.gif.
  EXPECT_EQ(hosttest::ReadText(good), bytes) << "a failed command changed the file";
}

TEST(VgifCreate, RoundTripThroughInfoAndExtract) {
  ScratchDir dir;
  // The first frame gives the screen its size, 30x20. The second, 12x9, covers only the upper left
  // corner, so the composited page 2 shows both.
  const IndexedImage first = Stripes(30, 20);
  const RgbaImage second = Spots(12, 9);
  WritePngIndexed(dir / "a.png", first, std::nullopt);
  WritePngRgba(dir / "b.png", second);
  const std::string gif = dir / "out.gif";
  RunResult r = Vgif(dir, {"create", gif, dir / "a.png", dir / "b.png", "--delay", "120", "--loop",
                           "0", "--comment", "made by a test", "--interlace", "--no-optimize"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The same command with one thread; apart from the file name, --threads is the only difference.
  RunResult one = Vgif(
      dir, {"create", dir / "one.gif", dir / "a.png", dir / "b.png", "--delay", "120", "--loop",
            "0", "--comment", "made by a test", "--interlace", "--no-optimize", "--threads", "1"});
  ASSERT_EQ(one.status, 0) << one.err;
  // EXPECT_TRUE on the comparison, so that a failure does not print two binary files.
  EXPECT_TRUE(hosttest::ReadText(dir / "one.gif") == hosttest::ReadText(gif))
      << "one thread and the default wrote different files";

  std::optional<Json> info = InfoJson(dir, gif);
  ASSERT_TRUE(info);
  const Json& j = *info;
  EXPECT_EQ(j["file"].get<std::string>(), gif);
  EXPECT_EQ(j["screen"]["width"].get<int64_t>(), 30);
  EXPECT_EQ(j["screen"]["height"].get<int64_t>(), 20);
  // The type is checked before the value is read: a loop count of 0 must be reported as a number.
  EXPECT_TRUE(j["loop"].is_number());
  EXPECT_EQ(j["loop"].get<int64_t>(), 0);
  ASSERT_EQ(j["page_count"].get<int64_t>(), 2);
  ASSERT_EQ(j["pages"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Json& p = j["pages"][i];
    EXPECT_EQ(p["page"].get<int64_t>(), int64_t(i + 1));
    EXPECT_EQ(p["delay_ms"].get<int64_t>(), 120);
    EXPECT_TRUE(p["interlaced"].get<bool>());
    EXPECT_EQ(p["compression"].get<std::string>(), "LZW-Interlaced");
    // A page's "comment" is an index into the file's "comments" list, not the text itself. Both
    // pages must lead to the text given once on the command line.
    EXPECT_EQ(j["comments"][size_t(p["comment"].get<int64_t>())]["text"].get<std::string>(),
              "made by a test");
    EXPECT_FALSE(p["user_input"].get<bool>());
    // Only presence is checked, because a value may be null: transparent_index is null for the
    // opaque first page below.
    for (const char* key : {"left", "top", "width", "height", "bits_per_pixel", "disposal",
                            "colors", "transparent_index"})
      EXPECT_TRUE(p.contains(key)) << key;
  }
  EXPECT_EQ(j["pages"][0]["width"].get<int64_t>(), 30);
  EXPECT_TRUE(j["pages"][0]["transparent_index"].is_null());
  EXPECT_EQ(j["pages"][1]["width"].get<int64_t>(), 12);
  EXPECT_TRUE(j["pages"][1]["transparent_index"].is_number());
  EXPECT_EQ(j["pages"][1]["disposal"].get<int64_t>(),
            2);  // see-through frames clear behind themselves

  // --raw: the page's own indices and palette.
  ASSERT_EQ(Vgif(dir, {"extract", gif, "--raw", "-o", dir / "raw1.png"}).status, 0);
  PngImage raw = ReadPng(dir / "raw1.png");
  // A palette image, not RGBA, must come back; the std::get below would throw otherwise.
  ASSERT_TRUE(std::holds_alternative<IndexedImage>(raw.image));
  const IndexedImage& back = std::get<IndexedImage>(raw.image);
  EXPECT_EQ(back.pixels, first.pixels);
  // Colours are compared through the indices in use, not palette against palette: GIF colour
  // tables have a power of two as their length, so five colours are stored in a longer table. at()
  // throws if the palette read back is too short for an index.
  for (uint8_t v : first.pixels) EXPECT_EQ(back.palette.at(v), first.palette[v]);

  // Composited page 2: the RGBA frame over page 1 where it is opaque.
  RunResult all = Vgif(dir, {"extract", gif, "--all", "-o", dir / "frames"});
  ASSERT_EQ(all.status, 0) << all.err;
  RgbaImage frame1 = ReadPngRgba(dir / "frames/page-001.png");
  RgbaImage frame2 = ReadPngRgba(dir / "frames/page-002.png");
  // Page 1 covers the whole screen and has no clear pixels, so its composited frame is simply the
  // first picture in RGBA.
  EXPECT_EQ(frame1.pixels, ToRgba(first, std::nullopt).pixels);
  // The loops below read up to x = 29, so a narrower frame must stop the test here.
  ASSERT_EQ(frame2.width, 30);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 30; ++x) {
      const uint8_t* got = frame2.At(x, y);
      // The bounds are tested before second.At is called, which keeps that read inside 12x9. At
      // (2,2) the product 4 makes the pixel opaque and the second frame shows; at (1,1) it is
      // clear and page 1 shows through; from x = 12 on, page 1 shows too.
      const uint8_t* want =
          (x < 12 && y < 9 && second.At(x, y)[3] == 255) ? second.At(x, y) : frame1.At(x, y);
      ASSERT_TRUE(std::equal(got, got + 4, want)) << x << "," << y;
    }
}

TEST(VgifCreate, ManyColoursAreQuantisedAndAFailedCreateLeavesNothing) {
  ScratchDir dir;
  // Red and green alone give each of the 4096 pixels its own colour, far more than the 256 a GIF
  // palette can hold, so create has to reduce them.
  RgbaImage photo(64, 64);
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      uint8_t* p = photo.At(x, y);
      p[0] = uint8_t(x * 4);
      p[1] = uint8_t(y * 4);
      p[2] = uint8_t((x * y) & 0xFF);
      p[3] = 255;
    }
  WritePngRgba(dir / "photo.png", photo);
  ASSERT_EQ(Vgif(dir, {"create", dir / "photo.gif", dir / "photo.png", "--dither"}).status, 0);
  std::optional<Json> info = InfoJson(dir, dir / "photo.gif");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["pages"][0]["bits_per_pixel"].get<int64_t>(), 8);

  // The PNG signature is correct and no chunk follows: the file looks like a PNG at first and
  // fails only when it is read further.
  hosttest::WriteBytes(dir / "broken.png", "\x89PNG\r\n\x1a\n but nothing after");
  const std::string out = dir / "never.gif";
  // The good frame comes first, so the command has one usable picture when it meets the broken
  // one. The message must name the broken one.
  ExpectOneLineFailure(Vgif(dir, {"create", out, dir / "photo.png", dir / "broken.png"}),
                       "broken.png");
  EXPECT_FALSE(std::filesystem::exists(out));
  // The output's absence is not enough: no file with ".vgif-" in its name may stay in the folder
  // either, whether from this failure or from the successful create before it.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".vgif-"), std::string::npos) << entry.path();
}

TEST(VgifEdit, AppendInsertReplaceDeleteAndComment) {
  ScratchDir dir;
  // The frames are 8, 9 and 10 pixels wide, so a page's width in the info output tells which frame
  // it came from.
  for (int i = 0; i < 3; ++i) {
    IndexedImage image = Stripes(8 + i, 6);
    std::fill(image.pixels.begin(), image.pixels.end(), uint8_t(i));
    WritePngIndexed(dir / ("f" + std::to_string(i) + ".png"), image, std::nullopt);
  }
  // The pages in order after each step: create f0; append f0 f1; insert at 1 f2 f0 f1; replace 3
  // f2 f0 f0; delete 1 f0 f0; the last append f0 f0 f2 f1 f2. Each step numbers its pages by the
  // result of the one before, so moving a step changes the widths expected further down.
  const std::string gif = dir / "edit.gif";
  // Three bits allow eight colours, enough for the five in the Stripes palette.
  ASSERT_EQ(Vgif(dir, {"create", gif, dir / "f0.png", "--bits", "3", "--comment", "first"}).status,
            0);
  RunResult r = Vgif(dir, {"append", gif, dir / "f1.png", "--delay", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2 pages"), std::string::npos) << r.out;
  // Page by page (--raw): the pages are the frames' pictures as they are.
  ASSERT_EQ(Vgif(dir, {"insert", gif, dir / "f2.png", "--page", "1", "--raw"}).status, 0);
  ASSERT_EQ(Vgif(dir, {"replace", gif, dir / "f0.png", "--page", "3", "--raw"}).status, 0);
  std::optional<Json> info = InfoJson(dir, gif);
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["page_count"].get<int64_t>(), 3);
  EXPECT_EQ((*info)["pages"][0]["width"].get<int64_t>(), 10);  // f2
  EXPECT_EQ((*info)["pages"][1]["width"].get<int64_t>(), 8);   // f0
  EXPECT_EQ((*info)["pages"][2]["width"].get<int64_t>(), 8);   // f0 in place of f1

  // The comment was given when f0 was page 1. It must now be found on page 2, having moved with
  // its page when f2 was inserted in front.
  RunResult comment = Vgif(dir, {"comment", gif, "--page", "2"});
  EXPECT_EQ(comment.status, 0);
  EXPECT_EQ(comment.out, "first\n");

  ASSERT_EQ(Vgif(dir, {"delete", gif, "--page", "1", "--raw"}).status, 0);
  info = InfoJson(dir, gif);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["page_count"].get<int64_t>(), 2);
  EXPECT_EQ((*info)["pages"][0]["width"].get<int64_t>(), 8);

  // Several frames in one append, in the order given; one thread or several
  // write the same file. (Stored as they are: optimised appends are tested
  // with the optimiser.)
  const std::string copy = dir / "copy.gif";
  // Copied before the append, so both runs start from the same bytes and their results can be
  // compared whole.
  std::filesystem::copy_file(gif, copy);
  r = Vgif(dir, {"append", gif, dir / "f2.png", dir / "f1.png", dir / "f2.png", "--no-optimize"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pages 3 to 5 appended"), std::string::npos) << r.out;
  ASSERT_EQ(Vgif(dir, {"append", copy, dir / "f2.png", dir / "f1.png", dir / "f2.png", "--threads",
                       "1", "--no-optimize"})
                .status,
            0);
  EXPECT_TRUE(hosttest::ReadText(gif) == hosttest::ReadText(copy));
  info = InfoJson(dir, gif);
  ASSERT_TRUE(info);
  ASSERT_EQ((*info)["page_count"].get<int64_t>(), 5);
  // Indices count from 0: 2 and 4 are pages 3 and 5, the first and last of the frames just
  // appended.
  for (int i : {2, 4}) EXPECT_EQ((*info)["pages"][i]["width"].get<int64_t>(), 10) << i;  // f2
  EXPECT_EQ((*info)["pages"][3]["width"].get<int64_t>(), 9);                             // f1
}

// ---------------------------------------------------------------------------
// Real files
// ---------------------------------------------------------------------------

std::vector<std::string> SmallCorpusFiles(size_t maxBytes) {
  std::vector<std::string> files;
  for (const std::string& f : testgif::CorpusGifFiles()) {
    std::error_code ec;
    // The overload with an error code does not throw, so a file whose size can't be read is left
    // out instead of ending the test. The && makes sure ec is looked at after file_size has set
    // it.
    if (std::filesystem::file_size(f, ec) <= maxBytes && !ec) files.push_back(f);
  }
  return files;
}

// True when each page's compression name starts with "LZW", which takes in "LZW-Interlaced". A
// file without pages also gives true. The corpus tests use it to leave out files that have other
// kinds of page.
bool AllImagePages(const Json& j) {
  for (const Json& p : j["pages"])
    if (p["compression"].get<std::string>().rfind("LZW", 0) != 0) return false;
  return true;
}

TEST(VgifCorpus, InfoAgreesWithGiflibAndExtractRawEqualsItsRaster) {
  // 1 << 20 bytes, that is 1 MiB, is the largest file taken.
  const std::vector<std::string> files = SmallCorpusFiles(1 << 20);
  ASSERT_FALSE(files.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  ScratchDir dir;
  size_t compared = 0, rasters = 0, refused = 0;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    RunResult r = Vgif(dir, {"info", file, "--json"});
    // Corpus files may be damaged, so a refusal is acceptable; any other status is not.
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
    // A refusal or a warning about damage: one line, naming the file.
    EXPECT_LE(r.ErrLines().size(), 1u) << r.err;
    if (!r.err.empty()) {
      EXPECT_EQ(r.err.rfind("vgif: " + file + ": ", 0), 0u) << r.err;
    }
    if (r.status == 1) {
      EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
      // What info refuses, extract must refuse too, again with the file named at the start of the
      // message.
      RunResult x = Vgif(dir, {"extract", file, "-o", dir / "refused.png"});
      EXPECT_EQ(x.status, 1);
      EXPECT_EQ(x.err.rfind("vgif: " + file + ": ", 0), 0u) << x.err;
      ++refused;
      continue;
    }
    std::optional<Json> j = hosttest::ParseJson(r.out);
    ASSERT_TRUE(j) << "not JSON: " << r.out.substr(0, 200);
    testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(file));
    // Without a giflib result there is nothing to compare with. Such files are skipped without
    // being counted, and the minimum counts at the end keep the test from passing on skips alone.
    if (!ref.ok || !AllImagePages(*j)) continue;
    ++compared;
    EXPECT_EQ((*j)["screen"]["width"].get<int64_t>(), ref.screenWidth);
    EXPECT_EQ((*j)["screen"]["height"].get<int64_t>(), ref.screenHeight);
    // Must hold before the loop, which uses one index for both page lists.
    ASSERT_EQ(size_t((*j)["page_count"].get<int64_t>()), ref.pages.size());
    uint64_t pixels = 0;
    bool coloured = !ref.globalPalette.empty();
    for (size_t i = 0; i < ref.pages.size(); ++i) {
      const Json& p = (*j)["pages"][i];
      EXPECT_EQ(p["width"].get<int64_t>(), ref.pages[i].width) << "page " << i + 1;
      EXPECT_EQ(p["height"].get<int64_t>(), ref.pages[i].height) << "page " << i + 1;
      // GIF stores positions as unsigned 16-bit numbers. Only 0 to 32767 is compared, the range in
      // which a signed and an unsigned reading agree; the same goes for top.
      if (ref.pages[i].left < 32768) {
        EXPECT_EQ(p["left"].get<int64_t>(), ref.pages[i].left) << "page " << i + 1;
      }
      if (ref.pages[i].top < 32768) {
        EXPECT_EQ(p["top"].get<int64_t>(), ref.pages[i].top) << "page " << i + 1;
      }
      // GIF delays are in hundredths of a second, so 12 there is 120 ms here.
      EXPECT_EQ(p["delay_ms"].get<int64_t>(), ref.pages[i].delayCs * 10) << "page " << i + 1;
      // Widened before multiplying, so that a large page can't overflow the product.
      pixels += uint64_t(ref.pages[i].width) * uint64_t(ref.pages[i].height);
      coloured = coloured && (ref.pages[i].width * ref.pages[i].height > 0) &&
                 (!ref.globalPalette.empty() || !ref.pages[i].palette.empty());
    }
    // Keeps the slower pixel comparison to files of at most 40 pages and 1 << 22 (4194304) pixels
    // in total.
    if (!coloured || ref.pages.size() > 40 || pixels > (1u << 22)) continue;
    // Every page's own pixels, as the palette PNGs that extract --raw writes.
    std::filesystem::remove_all(dir / "raw");
    RunResult x = Vgif(dir, {"extract", file, "--all", "--raw", "-o", dir / "raw"});
    ASSERT_EQ(x.status, 0) << x.err;
    for (size_t i = 0; i < ref.pages.size(); ++i) {
      char name[64];
      // The name extract --all gives its files: the page counted from 1 and padded to three
      // digits, so index 6 is page-007.png.
      std::snprintf(name, sizeof name, "raw/page-%03zu.png", i + 1);
      PngImage png = ReadPng(dir / name);
      ASSERT_TRUE(std::holds_alternative<IndexedImage>(png.image)) << name;
      EXPECT_EQ(std::get<IndexedImage>(png.image).pixels, ref.pages[i].raster) << name;
    }
    ++rasters;
  }
  std::printf("%zu corpus files: %zu compared with giflib, %zu rasters compared, %zu refused\n",
              files.size(), compared, rasters, refused);
  EXPECT_GT(compared, 100u);
  EXPECT_GT(rasters, 50u);
}

// extract --all writes each composited frame as the smallest PNG that
// keeps its pixels (palette, RGB, RGBA); decoded, every one equals the frame
// composited from giflib's pages. Several threads write the files.
TEST(VgifCorpus, ExtractAllFramesEqualTheFramesCompositedFromGiflib) {
  ScratchDir dir;
  size_t files = 0, frames = 0;
  std::map<int, size_t> kinds;  // PNG colour type -> files
  for (const std::string& file : SmallCorpusFiles(1 << 20)) {
    const testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(file));
    if (!ref.ok || ref.pages.empty() || ref.pages.size() > 40) continue;
    const uint64_t screen = uint64_t(ref.screenWidth) * uint64_t(ref.screenHeight);
    // Each composited frame has the size of the whole screen, however small its page, so the cost
    // is screen times pages. A 200x100 file of 40 pages comes to 800000 pixels and is taken.
    if (screen == 0 || screen * ref.pages.size() > (1u << 22)) continue;
    const RunResult described = Vgif(dir, {"info", file, "--json"});
    const std::optional<Json> info = hosttest::ParseJson(described.out);
    if (described.status != 0 || !info || !AllImagePages(*info)) continue;
    SCOPED_TRACE(file);
    // Frames left from the previous file have the same names and could otherwise stand in for ones
    // this run failed to write.
    std::filesystem::remove_all(dir / "frames");
    const RunResult x =
        Vgif(dir, {"extract", file, "--all", "--threads", "3", "-o", dir / "frames"});
    ASSERT_EQ(x.status, 0) << x.err;
    const std::vector<testgif::Bytes> want = testgif::ReferenceFrames(ref);
    for (size_t i = 0; i < want.size(); ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "frames/page-%03zu.png", i + 1);
      const RgbaImage got = ReadPngRgba(dir / name);
      ASSERT_EQ(got.width, ref.screenWidth) << name;
      ASSERT_EQ(got.height, ref.screenHeight) << name;
      EXPECT_TRUE(got.pixels == want[i]) << name;
      const std::string bytes = hosttest::ReadText(dir / name);
      // Byte 25 of a PNG is the colour type: 8 bytes of signature, 8 of chunk length and name, 4
      // each of width and height, 1 of bit depth. A shorter file counts as -1.
      ++kinds[bytes.size() > 25 ? uint8_t(bytes[25]) : -1];
      ++frames;
    }
    if (++files == 100) break;  // enough kinds of file, in a few seconds
  }
  std::printf("%zu files, %zu frames: %zu palette, %zu RGB, %zu RGBA PNGs\n", files, frames,
              kinds[3], kinds[2], kinds[6]);
  EXPECT_GT(files, 50u);
  EXPECT_GT(kinds[3], 0u);
  // No frame may have another colour type, such as greyscale, or be too short to have one: it
  // would be missing from this sum.
  EXPECT_EQ(kinds[3] + kinds[2] + kinds[6], frames);
}

// The test suite's .conf files: [config] input, width, height, frames and
// one [frameN] section per frame with `pixels = X.rgba` or `image = X.png`.
std::map<std::string, std::map<std::string, std::string>> ReadConf(const std::string& path) {
  // Section name to key to value. A repeated key keeps its last value, and keys ahead of the first
  // section go under the empty name.
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::istringstream in(hosttest::ReadText(path));
  std::string section, line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // For "[frame1]" the bracket is at 7, so six characters from position 1 are taken: "frame1".
      section = line.substr(1, line.find(']') - 1);
      continue;
    }
    auto eq = line.find(" = ");
    // Cut at the first " = ", so a later one stays part of the value. Lines without it are
    // ignored.
    if (eq != std::string::npos) sections[section][line.substr(0, eq)] = line.substr(eq + 3);
  }
  return sections;
}

// Test-suite files that end inside a block (an image descriptor without its
// colour table or data, or no image at all): read around the damage, with a
// warning, and shown as the suite expects.
const std::set<std::string> kDamaged = {"image-zero-height", "image-zero-width", "image-zero-size"};

TEST(VgifCorpus, CompositedFramesEqualTheExpectedFrames) {
  const std::string suite = testgif::CorpusPath("gif-test-suite-ancell/test-suite");
  ASSERT_FALSE(suite.empty()) << "no test suite in " << VANTOR_TEST_CORPUS_DIR;
  ScratchDir dir;
  size_t checked = 0, frames = 0;
  std::vector<std::string> mismatched;
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    if (entry.path().extension() != ".conf") continue;
    // Not const, because conf[...] adds an absent section or key as empty. That is how a file
    // without a frame list reaches the names.empty() check below and is passed over.
    auto conf = ReadConf(entry.path().string());
    const std::string gif = suite + "/" + conf["config"]["input"];
    std::vector<std::string> names;
    std::istringstream list(conf["config"]["frames"]);
    for (std::string name; std::getline(list, name, ',');) names.push_back(name);
    if (names.empty()) continue;
    SCOPED_TRACE(gif);
    // Cleared for each file, since the exists check below must not find a page of the file before.
    std::filesystem::remove_all(dir / "frames");
    RunResult r = Vgif(dir, {"extract", gif, "--all", "-o", dir / "frames"});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << r.err;
    const std::string test = entry.path().stem().string();
    if (test == "no-data") {
      // No page at all: nothing to show, refused with the reason.
      ExpectOneLineFailure(r, "no image");
      continue;
    }
    if (kDamaged.count(test)) {
      // Damage is read around by default, with exit 0 and one warning that names the file;
      // --strict turns the same input into a failure. The strict run gets the same output folder,
      // so if it removed or altered the frames already there, the comparison below would notice.
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
      EXPECT_NE(r.err.find(gif + ": "), std::string::npos) << r.err;
      ExpectOneLineFailure(Vgif(dir, {"extract", gif, "--all", "--strict", "-o", dir / "frames"}),
                           conf["config"]["input"]);
    }
    if (r.status != 0) {
      // Recorded instead of asserted, so one refused file does not end the run and the summary can
      // list them together. The last character cut off is the line end of the message.
      mismatched.push_back(test + " (" + r.err.substr(0, r.err.size() - 1) + ")");
      continue;
    }
    // The suite counts displayed frames: a page shown for no time is drawn
    // together with the pages after it, unless the file has no delays at all
    // and is shown as an animation anyway (force-animation).
    std::optional<Json> info = InfoJson(dir, gif);
    ASSERT_TRUE(info);
    // Delays of 0, 100, 0 and 50 ms give pages 1 and 3 (from 0): each is the point at which a
    // displayed frame is complete. The last page counts even with no delay, as nothing after it
    // could complete the frame.
    std::vector<size_t> shown;  // the page (from 0) that completes each frame
    const auto& pages = (*info)["pages"];
    for (size_t n = 0; n < pages.size(); ++n)
      if (conf["config"]["force-animation"] == "yes" || pages[n]["delay_ms"].get<int64_t>() > 0 ||
          n + 1 == pages.size())
        shown.push_back(n);
    // The counts must agree first, as the loop uses one index for both lists. After that the first
    // difference ends the loop.
    bool same = shown.size() == names.size();
    for (size_t i = 0; same && i < names.size(); ++i) {
      auto& f = conf[names[i]];
      const int32_t w = int32_t(std::stol(conf["config"]["width"])),
                    h = int32_t(std::stol(conf["config"]["height"]));
      // Stays empty if the section has neither key, and then no frame with pixels can equal it.
      // Both sources give four bytes per pixel, row after row, the layout of RgbaImage.
      std::string expected;
      if (f.count("pixels"))
        expected = hosttest::ReadText(suite + "/" + f["pixels"]);
      else if (f.count("image"))
        expected.assign(
            reinterpret_cast<const char*>(ReadPngRgba(suite + "/" + f["image"]).pixels.data()),
            size_t(w) * size_t(h) * 4);
      char name[64];
      // shown holds indices from 0 and the files count from 1. Pages that complete no displayed
      // frame are also written by --all, but are not looked at.
      std::snprintf(name, sizeof name, "frames/page-%03zu.png", shown[i] + 1);
      if (!std::filesystem::exists(dir / name)) {
        same = false;
        break;
      }
      RgbaImage got = ReadPngRgba(dir / name);
      std::string gotBytes(reinterpret_cast<const char*>(got.pixels.data()), got.pixels.size());
      // The size is compared too: 2x8 and 4x4 pictures have equally many bytes.
      if (got.width != w || got.height != h || gotBytes != expected) same = false;
      ++frames;
    }
    if (!same) mismatched.push_back(entry.path().filename().string());
    ++checked;
  }
  std::printf("%zu test-suite files, %zu frames compared; differing:", checked, frames);
  for (const std::string& m : mismatched) std::printf(" %s", m.c_str());
  std::printf("\n");
  // Counts the files that got as far as the comparison, so a suite that is mostly skipped or
  // refused fails here.
  EXPECT_GT(checked, 40u);
  EXPECT_TRUE(mismatched.empty());
}

}  // namespace
