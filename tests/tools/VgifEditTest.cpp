// vgif set, comment --set/--remove, the page editing details (kept delays and
// comments, --page -1, rounded delays, depth refusals, screen warnings) and
// the round trip extract --all --raw -> create --manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "GifBuilder.h"
#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "MiniJson.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/FrameInputs.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::Json;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;

// Runs info --json on the file and hands back the parsed object. The checks here are EXPECT
// because a function with a return value cannot use ASSERT; if parsing fails the caller gets an
// empty Json and its own lookups go on from that.
Json Info(const ScratchDir& dir, const std::string& file) {
  RunResult r = Vgif(dir, {"info", file, "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::optional<Json> j = hosttest::ParseJson(r.out);
  EXPECT_TRUE(j) << r.out.substr(0, 200);
  return j.value_or(Json{});
}

// The raw indices of every page, as extract --raw writes them.
std::vector<std::vector<uint8_t>> RawPages(const ScratchDir& dir, const std::string& file) {
  // The loop below finds pages by asking which files exist, so pages left by an earlier call on a
  // longer file would be counted as pages of this one.
  std::filesystem::remove_all(dir / "raw-check");
  RunResult r = Vgif(dir, {"extract", file, "--all", "--raw", "-o", dir / "raw-check"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::vector<uint8_t>> pages;
  // Stops at the first number without a file. The two zeros are literal, so the names have three
  // digits for pages 1 to 9; at n = 10 this would ask for page-0010.png. std::get throws if a page
  // was not written as a palette PNG.
  for (int n = 1; std::filesystem::exists(dir / ("raw-check/page-00" + std::to_string(n) + ".png"));
       ++n)
    pages.push_back(std::get<IndexedImage>(
                        ReadPng(dir / ("raw-check/page-00" + std::to_string(n) + ".png")).image)
                        .pixels);
  // Empty if nothing was extracted, which is why a caller that compares two results should first
  // check the number of pages, as VgifSet does.
  return pages;
}

// Three pages over a 3-bit table with a comment, written without
// optimisation so that every page is a full frame of its own.
std::string ThreePages(const ScratchDir& dir) {
  // The inputs f0.png to f2.png stay in the directory, and the tests use them again as frames to
  // insert, append or replace with.
  for (int i = 0; i < 3; ++i) {
    IndexedImage image;
    image.width = 10;
    image.height = 8;
    // Eight entries fill a 3-bit table exactly: index 7 can be named by --transparent, 8 cannot,
    // and a ninth colour does not fit.
    image.palette = {Rgb{0, 0, 0},     Rgb{255, 0, 0},   Rgb{0, 255, 0},   Rgb{0, 0, 255},
                     Rgb{255, 255, 0}, Rgb{0, 255, 255}, Rgb{255, 0, 255}, Rgb{9, 9, 9}};
    // Each frame is the same run of indices begun three further on: the first pixel is 0, 3 and 6
    // in frames 0, 1 and 2. The three pages therefore differ in their raw indices, and a page that
    // was swapped or lost shows up in a comparison.
    for (int p = 0; p < 80; ++p) image.pixels.push_back(uint8_t((p + i * 3) % 8));
    WritePngIndexed(dir / ("f" + std::to_string(i) + ".png"), image, std::nullopt);
  }
  const std::string gif = dir / "three.gif";
  // The comma list gives one delay to each page. They differ so that the tests can tell whose
  // delay a new page took over.
  RunResult r = Vgif(dir, {"create", gif, dir / "f0.png", dir / "f1.png", dir / "f2.png",
                           "--no-optimize", "--delay", "100,200,300", "--comment", "hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  return gif;
}

// Runs set with one option at a time and compares the info output before and after, key by key, so
// that a side effect on another page or another attribute fails as well. The refusals that follow
// must leave the file byte for byte as it was.
TEST(VgifSet, EachOptionChangesOnlyWhatItNames) {
  ScratchDir dir;
  const std::string gif = ThreePages(dir);
  const std::string original = hosttest::ReadText(gif);
  const Json before = Info(dir, gif);
  const auto rawBefore = RawPages(dir, gif);
  ASSERT_EQ(rawBefore.size(), 3u);
  // One command with the one value it should change. Delays are stored in hundredths of a second,
  // so 1234 ms reads back as 1230, and --page -1 on three pages means page 3.
  struct Case {
    std::vector<std::string> args;
    int page;  // from 1; 0: the file
    std::string key;
    std::string value;  // as info --json prints it
  } cases[] = {
      {{"--page", "2", "--delay", "1234"}, 2, "delay_ms", "1230"},
      {{"--page", "-1", "--disposal", "previous"}, 3, "disposal", "3"},
      {{"--page", "1", "--disposal", "2"}, 1, "disposal", "2"},
      {{"--page", "2", "--position", "0,0"}, 2, "left", "0"},
      {{"--page", "3", "--transparent", "7"}, 3, "transparent_index", "7"},
      {{"--page", "1", "--user-input", "yes"}, 1, "user_input", "true"},
      {{"--loop", "3"}, 0, "loop", "3"},
  };
  // Brings numbers, booleans, null and strings to one text form so that a single table column can
  // hold every expected value. An array or object would make the last get throw.
  auto text = [](const Json& v) {
    return v.is_number()    ? std::to_string(v.get<int64_t>())
           : v.is_boolean() ? std::string(v.get<bool>() ? "true" : "false")
           : v.is_null()    ? std::string("null")
                            : v.get<std::string>();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Each case starts from the untouched file; otherwise the change made by one case would count
    // as an unwanted difference in the next.
    hosttest::WriteBytes(gif, original);
    std::vector<std::string> args = {"set", gif};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Vgif(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json after = Info(dir, gif);
    // The loop count belongs to the file and not to a page, so it is checked outside the page
    // loop: changed when page is 0, the old value otherwise.
    EXPECT_EQ(text(after["loop"]), c.page == 0 ? c.value : text(before["loop"]));
    ASSERT_EQ(after["page_count"].get<int64_t>(), 3);
    for (size_t k = 0; k < 3; ++k)
      for (const auto& [key, value] : before["pages"][k].items()) {
        // k counts from 0 and Case::page from 1. With page 0 no k matches, so a case about the
        // file expects every page key unchanged.
        const bool named = int(k + 1) == c.page && key == c.key;
        EXPECT_EQ(text(after["pages"][k][key]), named ? c.value : text(value))
            << "page " << k + 1 << " " << key;
      }
    // Attributes live beside the image data, so even --transparent 7 must leave the stored indices
    // alone.
    EXPECT_EQ(RawPages(dir, gif), rawBefore);
  }
  hosttest::WriteBytes(gif, original);
  // Continues on one file: first all delays, then the loop block is taken out, and the raw pages
  // are compared after both.
  ASSERT_EQ(Vgif(dir, {"set", gif, "--all", "--delay", "70"}).status, 0);
  const Json slow = Info(dir, gif);
  for (size_t k = 0; k < 3; ++k) EXPECT_EQ(slow["pages"][k]["delay_ms"].get<int64_t>(), 70);
  ASSERT_EQ(Vgif(dir, {"set", gif, "--loop", "none"}).status, 0);
  EXPECT_TRUE(Info(dir, gif)["loop"].is_null());
  EXPECT_EQ(RawPages(dir, gif), rawBefore);

  hosttest::WriteBytes(gif, original);
  // A command line that must fail and a piece of the message it must give. Transparent index 8 is
  // the first one past the eight-entry table, and page 4 the first past the three pages.
  struct Refusal {
    std::vector<std::string> args;
    std::string mention;
  } refusals[] = {
      {{"set", gif}, "nothing to change"},
      {{"set", gif, "--delay", "10"}, "--page N or --all"},
      {{"set", gif, "--page", "4", "--delay", "10"}, "no page 4"},
      {{"set", gif, "--page", "1", "--disposal", "sideways"}, "--disposal"},
      {{"set", gif, "--page", "1", "--transparent", "8"}, "names none"},
      {{"set", gif, "--page", "1", "--position", "3"}, "X,Y"},
      {{"set", gif, "--page", "1", "--all", "--delay", "1"}, "not both"},
      {{"comment", gif, "--set", "x", "--remove"}, "not both"},
  };
  // The file is not written again between these commands. The last check in the loop shows it
  // unchanged, so each refusal also starts from the original bytes.
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = Vgif(dir, c.args);
    EXPECT_EQ(r.status, 1);
    // One line of error output per refusal; ASSERT comes first so that the text is searched only
    // when there is exactly one.
    ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.mention), std::string::npos) << r.err;
    EXPECT_EQ(hosttest::ReadText(gif), original);
  }
}

// A GIF comment stays in force until another one replaces it, so the page that carries it matters
// to the pages behind it. The steps run on one file in sequence, each starting from what the one
// before left, and the order cannot be changed without working out the expected comments again.
TEST(VgifComment, SetRemoveAndTheFilesCommentAcrossPageOneEdits) {
  ScratchDir dir;
  const std::string gif = ThreePages(dir);
  auto commentAt = [&](const std::string& page) {
    return Vgif(dir, {"comment", gif, "--page", page}).out;
  };
  // The comment sits in front of page 1. Replacing that page, putting a new one before it and
  // deleting it must each pass the comment on to whatever is page 1 afterwards.
  ASSERT_EQ(Vgif(dir, {"replace", gif, dir / "f2.png", "--page", "1"}).status, 0);
  EXPECT_EQ(commentAt("1"), "hello\n");
  ASSERT_EQ(Vgif(dir, {"insert", gif, dir / "f1.png", "--page", "1"}).status, 0);
  EXPECT_EQ(commentAt("1"), "hello\n");
  ASSERT_EQ(Vgif(dir, {"delete", gif, "--page", "1"}).status, 0);
  EXPECT_EQ(commentAt("1"), "hello\n");
  ASSERT_EQ(Vgif(dir, {"replace", gif, dir / "f2.png", "--page", "1", "--comment", "other"}).status,
            0);
  // The last page has no comment of its own here; it reports the one given with the new page 1.
  EXPECT_EQ(commentAt("-1"), "other\n");

  RunResult set = Vgif(dir, {"comment", gif, "--set", "second page", "--page", "2"});
  // Setting a comment at page 2 splits the file: page 1 keeps the old text, while pages 2 and 3
  // read the new one.
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(commentAt("1"), "other\n");
  EXPECT_EQ(commentAt("2"), "second page\n");
  EXPECT_EQ(commentAt("3"), "second page\n");
  const Json info = Info(dir, gif);
  // A page's comment field is an index into the file's comments list, not the text itself, so it
  // takes two lookups to reach the string.
  EXPECT_EQ(info["comments"][size_t(info["pages"][1]["comment"].get<int64_t>())]["text"]
                .get<std::string>(),
            "second page");

  // Without --page the whole file is cleared. Two comments are present, at pages 1 and 2, and the
  // message counts two pages; page 3 merely had the second one in force.
  RunResult removed = Vgif(dir, {"comment", gif, "--remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("2 pages saved again"), std::string::npos) << removed.out;
  for (const char* page : {"1", "2", "3"}) EXPECT_EQ(commentAt(page), "") << page;
  // A second removal has nothing left to take out and says so on standard output.
  EXPECT_NE(Vgif(dir, {"comment", gif, "--remove"}).out.find("no comment"), std::string::npos);
}

// Commands that write the file anew keep every block in front of its page,
// the ones the codec cannot write among them, and have nothing to warn of.
TEST(VgifEdit, RewritesKeepWhatTheCodecCannotWrite) {
  // Builds the file block by block, because it needs blocks that create would not write: an
  // application extension between the two images and a comment after the last one.
  ScratchDir dir;
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(6, 4, 1).Loop(0).Comment("one");
  b.Image(0, 0, 6, 4, std::vector<uint8_t>(24, 1), 2);
  // An application extension has the label 0xFF and an eleven-byte identifier, here "XMP DataXMP",
  // followed by its data blocks, in this case a single byte.
  b.Extension(0xFF, {{'X', 'M', 'P', ' ', 'D', 'a', 't', 'a', 'X', 'M', 'P'}, {7}});
  // This comment stands between the last image and the trailer, so no page has it in force; it is
  // easily lost by code that copies the file page by page.
  b.Image(0, 0, 6, 4, std::vector<uint8_t>(24, 2), 2).Comment("tail").Trailer();
  const std::string original(b.bytes().begin(), b.bytes().end());
  const std::string gif = dir / "a.gif";
  const std::vector<std::vector<std::string>> commands = {{"optimize", gif},
                                                          {"coalesce", gif},
                                                          {"set", gif, "--loop", "3"},
                                                          {"set", gif, "--all", "--delay", "70"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args.back());
    hosttest::WriteBytes(gif, original);
    RunResult r = Vgif(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing was dropped, so there must be no warning, even though the commands succeed.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Vgif(dir, {"comment", gif, "--page", "1"}).out, "one\n");
    // No comment stands between the two images, so page 2 still reports the first one. Were the
    // tail moved ahead of page 2, this would read "tail".
    EXPECT_EQ(Vgif(dir, {"comment", gif, "--page", "2"}).out, "one\n");
    const Json info = Info(dir, gif);
    // Exactly two: the first must not be written once per page, and the tail must still be there.
    ASSERT_EQ(info["comments"].size(), 2u) << info.dump();
    EXPECT_EQ(info["comments"][1]["text"].get<std::string>(), "tail");
  }
}

// Follows one file through a series of edits. Page numbers and counts in the later checks depend
// on the steps before them: three pages grow to five, to six with the odd delay, back to five
// after the delete, then to seven with the two photos.
TEST(VgifEdit, DelaysPagesDepthAndScreen) {
  ScratchDir dir;
  const std::string gif = ThreePages(dir);
  // Replaced and inserted pages keep the delay of the page whose place they
  // take; appended ones that of the last page.
  ASSERT_EQ(Vgif(dir, {"replace", gif, dir / "f0.png", "--page", "2"}).status, 0);
  // The new page takes place 3 and its 300 ms, pushing the old last page to place 4. The append
  // then copies 300 ms again, which gives 100, 200, 300, 300, 300.
  ASSERT_EQ(Vgif(dir, {"insert", gif, dir / "f0.png", "--page", "-1"}).status, 0);
  ASSERT_EQ(Vgif(dir, {"append", gif, dir / "f0.png"}).status, 0);
  Json info = Info(dir, gif);
  std::vector<int64_t> delays;
  for (const Json& p : info["pages"]) delays.push_back(p["delay_ms"].get<int64_t>());
  EXPECT_EQ(delays, (std::vector<int64_t>{100, 200, 300, 300, 300}));

  // A delay GIF cannot keep is rounded, with one note.
  RunResult odd = Vgif(dir, {"append", gif, dir / "f1.png", "--delay", "1234"});
  // Rounding is not an error: the command succeeds, and the single line on standard error names
  // the delay that was kept.
  ASSERT_EQ(odd.status, 0) << odd.err;
  ASSERT_EQ(odd.ErrLines().size(), 1u) << odd.err;
  EXPECT_NE(odd.err.find("1230 ms"), std::string::npos) << odd.err;
  RunResult tiny = Vgif(dir, {"set", gif, "--page", "-1", "--delay", "3"});
  ASSERT_EQ(tiny.status, 0) << tiny.err;
  // Index 5 is the last of six pages. 3 ms rounded to the nearest hundredth would be no delay at
  // all, so the smallest delay above zero, 10 ms, is expected instead.
  EXPECT_EQ(Info(dir, gif)["pages"][5]["delay_ms"].get<int64_t>(), 10);
  // 120 ms is exactly 12 hundredths, so there is nothing to note.
  EXPECT_EQ(Vgif(dir, {"create", dir / "round.gif", dir / "f0.png", "--delay", "120"}).err, "");

  // --page -1 is the last page for every command that takes --page.
  ASSERT_EQ(Vgif(dir, {"extract", gif, "--page", "-1", "--raw", "-o", dir / "last.png"}).status, 0);
  // The last page came from f1.png in the append above, so its raw indices must match that input.
  // After the replace below they must match f2.png.
  EXPECT_EQ(std::get<IndexedImage>(ReadPng(dir / "last.png").image).pixels,
            std::get<IndexedImage>(ReadPng(dir / "f1.png").image).pixels);
  ASSERT_EQ(Vgif(dir, {"replace", gif, dir / "f2.png", "--page", "-1"}).status, 0);
  ASSERT_EQ(Vgif(dir, {"extract", gif, "--page", "-1", "--raw", "-o", dir / "last.png"}).status, 0);
  EXPECT_EQ(std::get<IndexedImage>(ReadPng(dir / "last.png").image).pixels,
            std::get<IndexedImage>(ReadPng(dir / "f2.png").image).pixels);
  ASSERT_EQ(Vgif(dir, {"delete", gif, "--page", "-1"}).status, 0);
  EXPECT_EQ(Info(dir, gif)["page_count"].get<int64_t>(), 5);

  // A frame with more colours than the file's depth is refused with the
  // depth named, unless --bits says what to do.
  RgbaImage photo(10, 8);
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 10; ++x) {
      uint8_t* p = photo.At(x, y);
      // Red goes up to 225 and green to 210 without wrapping, so each of the 80 pixels has a
      // colour of its own, ten times what a 3-bit table holds.
      p[0] = uint8_t(x * 25), p[1] = uint8_t(y * 30), p[2] = 40, p[3] = 255;
    }
  WritePngRgba(dir / "photo.png", photo);
  const std::string before = hosttest::ReadText(gif);
  RunResult refused = Vgif(dir, {"append", gif, dir / "photo.png"});
  // The message has to name both the depth that stands in the way and the option that settles it,
  // and the file must not have been touched.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("3 bits per pixel"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--bits"), std::string::npos) << refused.err;
  EXPECT_EQ(hosttest::ReadText(gif), before);
  // With the file's own depth named, the photo is reduced to fit and becomes page 6. With 8 bits
  // it keeps its colours as page 7, but the depth is shared, so page 1 then reports 8 bits too.
  ASSERT_EQ(Vgif(dir, {"append", gif, dir / "photo.png", "--bits", "3"}).status, 0);
  EXPECT_EQ(Info(dir, gif)["pages"][5]["bits_per_pixel"].get<int64_t>(), 3);
  ASSERT_EQ(Vgif(dir, {"append", gif, dir / "photo.png", "--bits", "8"}).status, 0);
  info = Info(dir, gif);
  EXPECT_EQ(info["page_count"].get<int64_t>(), 7);
  EXPECT_EQ(info["pages"][6]["bits_per_pixel"].get<int64_t>(), 8);
  EXPECT_EQ(info["pages"][0]["bits_per_pixel"].get<int64_t>(),
            8);  // the file was written again at 8 bits
  ASSERT_EQ(Vgif(dir, {"extract", gif, "--page", "7", "--raw", "-o", dir / "p7.png"}).status, 0);
  const IndexedImage seventh = std::get<IndexedImage>(ReadPng(dir / "p7.png").image);
  EXPECT_EQ(ToRgba(seventh, std::nullopt).pixels, photo.pixels);  // all 80 colours kept

  // A frame larger than the screen is added with a warning.
  RgbaImage wide(30, 4);
  // Starts at 3 and steps by 4 to set the alpha bytes alone, making the frame opaque.
  for (size_t i = 3; i < wide.pixels.size(); i += 4) wide.pixels[i] = 255;
  WritePngRgba(dir / "wide.png", wide);
  // 30 pixels are wider than the 10-pixel screen. The page is still appended, so status 0 comes
  // together with one warning line.
  RunResult warned = Vgif(dir, {"append", gif, dir / "wide.png"});
  ASSERT_EQ(warned.status, 0) << warned.err;
  ASSERT_EQ(warned.ErrLines().size(), 1u) << warned.err;
  EXPECT_NE(warned.err.find("warning"), std::string::npos);
  EXPECT_NE(warned.err.find("10x8 screen"), std::string::npos) << warned.err;
}

// Everything that must come back: screen, loop, and per page the attributes,
// interlacing and the comment in force, and the composited frames.
void ExpectSameFile(const std::string& a, const std::string& b) {
  // Walks both files page by page in step, comparing attributes first and then the composited
  // screens.
  GifReader x(a), y(b);
  EXPECT_EQ(x.screenWidth(), y.screenWidth());
  EXPECT_EQ(x.screenHeight(), y.screenHeight());
  EXPECT_EQ(x.loopCount(), y.loopCount());
  // ASSERT leaves the function here, since the loop below loads the same page number from both
  // files and would run past the end of the shorter one.
  ASSERT_EQ(x.pageCount(), y.pageCount());
  uint32_t w = 0, h = 0;
  CompositeScreenSize(x, &w, &h);
  // Both canvases take their size from the first file; the screen sizes were compared above.
  Compositor cx(w, h), cy(w, h);
  // Pages count from 1 and must be added in order, because each composited frame builds on the
  // ones before it.
  for (int32_t n = 1; n <= x.pageCount(); ++n) {
    SCOPED_TRACE("page " + std::to_string(n));
    const Page p = x.load(n), q = y.load(n);
    const PageAttributes &u = p.info.attributes, &v = q.info.attributes;
    EXPECT_EQ(u.left, v.left);
    EXPECT_EQ(u.top, v.top);
    EXPECT_EQ(p.info.width, q.info.width);
    EXPECT_EQ(p.info.height, q.info.height);
    EXPECT_EQ(u.delayMs, v.delayMs);
    EXPECT_EQ(u.disposal, v.disposal);
    EXPECT_EQ(u.transparentIndex, v.transparentIndex);
    EXPECT_EQ(u.userInput, v.userInput);
    EXPECT_EQ(p.info.interlaced, q.info.interlaced);
    EXPECT_EQ(x.comment(n), y.comment(n));
    // A screen without area has nothing to composite, but the page attributes above are still
    // compared.
    if (w > 0 && h > 0) {
      // Stops at the first difference: the later frames build on this one and would repeat the
      // same failure.
      ASSERT_EQ(cx.Add(p).pixels, cy.Add(q).pixels);
    }
  }
}

// Commands that write a file anew from what they read of it refuse a damaged
// file: read around its damage, it would come back without the part it lost.
// Ten frames of a black box moving over white, made with create (optimised,
// so each page after the first holds what changed): a red frame in place of
// page 3 differs from the old file at page 3 alone, and with --raw the red
// shows through the later pages as well; deleting page 3 leaves the later
// frames as they were, with no trail of the box.
TEST(VgifEdit, ReplaceAndDeleteKeepTheFramesTheyDoNotName) {
  ScratchDir dir;
  std::vector<std::string> create = {"create", dir / "o.gif"};
  for (int i = 0; i < 10; ++i) {
    RgbaImage frame(60, 20);
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 60; ++x) {
        // The box is 8 by 8 pixels and moves 5 to the right per frame: columns 10 to 17 in frame
        // 2, 45 to 52 in frame 9. Neighbouring positions overlap by 3 columns, so a change covers
        // both the old and the new place.
        const uint8_t v = x >= i * 5 && x < i * 5 + 8 && y >= 6 && y < 14 ? 0 : 255;
        std::fill_n(frame.At(x, y), 3, v);
        frame.At(x, y)[3] = 255;
      }
    const std::string name = dir / ("f" + std::to_string(i) + ".png");
    WritePngRgba(name, frame);
    create.push_back(name);
  }
  RgbaImage red(60, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 60; ++x) {
      uint8_t* p = red.At(x, y);
      p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
    }
  WritePngRgba(dir / "title.png", red);
  create.insert(create.end(), {"--delay", "100"});
  ASSERT_EQ(Vgif(dir, create).status, 0);
  // One copy for each edit, with o.gif kept untouched as the reference for every diff.
  for (const char* name : {"r.gif", "raw.gif", "d.gif"})
    std::filesystem::copy_file(dir / "o.gif", dir / name);

  RunResult replaced = Vgif(dir, {"replace", dir / "r.gif", dir / "title.png", "--page", "3"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  // Page 4 held only what changed from the old page 3, so on top of the red frame it would be
  // wrong; it is the one page stored again. Page 5 and those after it build on page 4's restored
  // picture and stay as they were.
  EXPECT_EQ(replaced.out, dir / "r.gif" +
                              ": page 3 replaced (10 pages); 1 page stored again to "
                              "keep the other frames\n");
  RunResult diff = Vgif(dir, {"diff", dir / "o.gif", dir / "r.gif"});
  // 1200 is 60 times 20, the whole frame: neither white nor black equals red. There is no second
  // line, so pages 4 to 10 look as before.
  EXPECT_EQ(diff.out, "page 3: 1200 pixels differ, first at 0,0: #ffffffff vs #ff0000ff\n");
  ASSERT_EQ(
      Vgif(dir, {"replace", dir / "raw.gif", dir / "title.png", "--page", "3", "--raw"}).status, 0);
  EXPECT_NE(Vgif(dir, {"diff", dir / "o.gif", dir / "raw.gif"}).out.find("page 4:"),
            std::string::npos);
  // diff --pages compares the pages named only (composited on all before them).
  RunResult some = Vgif(dir, {"diff", dir / "o.gif", dir / "raw.gif", "--pages", "-6,4"});
  // A negative number counts from the end: -6 of ten pages is page 5, so pages 4 and 5 are
  // compared. The report begins with page 4 although it was named second, and diff exits with 1
  // when frames differ.
  EXPECT_EQ(some.status, 1);
  EXPECT_EQ(some.out.substr(0, 7), "page 4:") << some.out;
  EXPECT_EQ(some.out.find("page 3:"), std::string::npos) << some.out;
  EXPECT_EQ(some.out.find("page 6:"), std::string::npos) << some.out;
  RunResult before = Vgif(dir, {"diff", dir / "o.gif", dir / "raw.gif", "--pages", "1-2"});
  // Pages 1 and 2 come before the replaced page and cannot be affected by it; equal frames give
  // status 0.
  EXPECT_EQ(before.status, 0) << before.out;
  EXPECT_EQ(before.out, "same frames\n");

  ASSERT_EQ(Vgif(dir, {"delete", dir / "d.gif", "--page", "3"}).status, 0);
  // After the deletion, page n of d.gif stands for page n + 1 of o.gif. Page 3 is the one right
  // behind the gap, and page 9 is the last, where anything left over from earlier pages would show
  // too.
  for (int page : {3, 9}) {
    const std::string was = dir / "was.png", is = dir / "is.png";
    ASSERT_EQ(Vgif(dir, {"extract", dir / "o.gif", "--page", std::to_string(page + 1), "-o", was,
                         "--force"})
                  .status,
              0);
    ASSERT_EQ(
        Vgif(dir, {"extract", dir / "d.gif", "--page", std::to_string(page), "-o", is, "--force"})
            .status,
        0);
    EXPECT_EQ(ReadPngRgba(was).pixels, ReadPngRgba(is).pixels) << "page " << page;
  }
}

// What create writes when the user says little: several frames loop
// forever (--loop none: no loop block), one frame has no loop block; a
// delay is milliseconds unless it names its unit, and --fps gives one; the
// edits read delays the same way.
TEST(VgifCreate, LoopsForeverAndReadsDelaysWithTheirUnits) {
  ScratchDir dir;
  for (int i = 0; i < 2; ++i) {
    RgbaImage frame(4, 4);
    // Every fourth byte is alpha and set to 255; the others are 0 in the first frame and 40 in the
    // second, so the two frames differ and neither is transparent.
    for (size_t k = 0; k < frame.pixels.size(); ++k) frame.pixels[k] = k % 4 == 3 ? 255 : 40 * i;
    WritePngRgba(dir / ("f" + std::to_string(i) + ".png"), frame);
  }
  const std::string gif = dir / "out.gif", a = dir / "f0.png", b = dir / "f1.png";
  // Options with the loop count and first delay expected from them. A loop count of 0 repeats
  // forever, which is not the same as having no loop block. Frame rates become delays by 1000 /
  // fps: 25 gives 40 ms and 12.5 gives 80 ms.
  const struct {
    std::vector<std::string> options;
    bool twoFrames;
    int loop;  // -1: no loop block
    int delayMs;
  } cases[] = {
      {{}, true, 0, 0},
      {{}, false, -1, 0},
      {{"--loop", "none"}, true, -1, 0},
      {{"--loop", "3"}, true, 3, 0},
      {{"--loop", "0"}, false, 0, 0},
      {{"--delay", "100"}, true, 0, 100},
      {{"--delay", "100ms"}, true, 0, 100},
      {{"--delay", "10cs"}, true, 0, 100},
      {{"--delay", "0.1s"}, true, 0, 100},
      {{"--delay", "1.25s"}, true, 0, 1250},
      {{"--delay", "12.5cs"}, true, 0, 130},  // 125 ms, kept in hundredths
      {{"--fps", "25"}, true, 0, 40},
      {{"--fps", "12.5"}, true, 0, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    std::vector<std::string> args = {"create", gif, a};
    if (c.twoFrames) args.push_back(b);
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back("--force");
    RunResult r = Vgif(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json info = Info(dir, gif);
    // A file without a loop block shows null in the JSON, and get<int64_t> on null would throw,
    // hence the separate branch.
    if (c.loop < 0)
      EXPECT_TRUE(info["loop"].is_null());
    else
      EXPECT_EQ(info["loop"].get<int64_t>(), c.loop);
    EXPECT_EQ(info["pages"][0]["delay_ms"].get<int64_t>(), c.delayMs);
  }
  // Each of these must be turned down with one line that names an option. 656s is 65600
  // hundredths, more than the 65535 a GIF delay field can hold; 655.35 s would be the most. "10,"
  // ends in an empty entry, and --delay with --fps gives the delay twice.
  for (const std::vector<std::string>& wrong :
       std::vector<std::vector<std::string>>{{"--delay", "1.5x"},
                                             {"--delay", ".5s"},
                                             {"--delay", "5."},
                                             {"--delay", "-10"},
                                             {"--delay", "656s"},
                                             {"--delay", "10,"},
                                             {"--delay", "10", "--fps", "5"},
                                             {"--fps", "0"},
                                             {"--fps", "fast"},
                                             {"--loop", "never"}}) {
    SCOPED_TRACE(testing::PrintToString(wrong));
    std::vector<std::string> args = {"create", gif, a, b, "--force"};
    args.insert(args.end(), wrong.begin(), wrong.end());
    RunResult r = Vgif(dir, args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("create: --"), std::string::npos) << r.err;
  }
  // The file still has the two pages from the last accepted case above, so -1 is index 1, and the
  // page appended next is index 2 with 1000 / 20 = 50 ms.
  ASSERT_EQ(Vgif(dir, {"set", gif, "--page", "-1", "--delay", "0.5s"}).status, 0);
  EXPECT_EQ(Info(dir, gif)["pages"][1]["delay_ms"].get<int64_t>(), 500);
  ASSERT_EQ(Vgif(dir, {"append", gif, a, "--fps", "20"}).status, 0);
  EXPECT_EQ(Info(dir, gif)["pages"][2]["delay_ms"].get<int64_t>(), 50);
}

TEST(VgifEdit, RewritesRefuseADamagedFileAndLeaveIt) {
  ScratchDir dir;
  const std::string whole = hosttest::ReadText(ThreePages(dir));
  // Takes off the one-byte trailer and the 19 bytes before it, so the file breaks off before its
  // proper end.
  const std::string cut = whole.substr(0, whole.size() - 20);
  const std::vector<std::vector<std::string>> commands = {
      {"optimize", "FILE"},
      {"coalesce", "FILE"},
      {"set", "FILE", "--loop", "3"},
      {"set", "FILE", "--all", "--delay", "500"},
      {"comment", "FILE", "--set", "new"},
      {"comment", "FILE", "--remove"}};
  // Taken by value, because FILE is replaced by the real path in this copy while the table stays
  // as it is.
  for (std::vector<std::string> args : commands) {
    const std::string file = dir / "cut.gif";
    hosttest::WriteBytes(file, cut);
    for (std::string& a : args)
      if (a == "FILE") a = file;
    RunResult r = Vgif(dir, args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args.back() << ": " << r.out << r.err;
    // A refused command must not leave a half-written or repaired file behind; the bytes have to
    // be the damaged ones.
    EXPECT_EQ(hosttest::ReadText(file), cut) << args[0] << " " << args.back();
    // The message names the user's file, not a staging copy.
    EXPECT_EQ(r.err.rfind("vgif: " + file + ": ", 0), 0u) << r.err;
  }
}

TEST(VgifRoundTrip, ExtractRawThenCreateManifestRebuildsTheFile) {
  ScratchDir dir;
  std::vector<std::string> files = {ThreePages(dir)};
  // Gives page 2 an offset, a transparent index, a disposal and the user-input flag, so that at
  // least one file makes the manifest carry more than plain defaults.
  ASSERT_EQ(Vgif(dir, {"set", files[0], "--page", "2", "--position", "3,2", "--transparent", "0",
                       "--disposal", "3", "--user-input", "yes"})
                .status,
            0);
  for (const std::string& f : testgif::CorpusGifFiles()) {
    std::error_code ec;
    // Skips files above 256 KiB. On an error file_size returns the largest possible value, which
    // the first comparison already catches.
    if (std::filesystem::file_size(f, ec) > (256u << 10) || ec) continue;
    testgif::RefFile ref = testgif::GiflibDecode(testgif::ReadFileBytes(f));
    // Requires giflib to read the file and between 1 and 40 pages, which bounds the running time
    // and keeps broken inputs out of the count.
    if (!ref.ok || ref.pages.empty() || ref.pages.size() > 40) continue;
    files.push_back(f);
  }
  size_t rebuilt = 0;
  std::vector<std::string> refused;
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    // Clears the pages of the previous file, so that pages.json and the images it refers to belong
    // to this one.
    std::filesystem::remove_all(dir / "raw");
    RunResult x = Vgif(dir, {"extract", file, "--all", "--raw", "-o", dir / "raw"});
    if (x.status != 0) continue;  // not every page has pixels
    std::optional<Json> manifest = hosttest::ParseJson(hosttest::ReadText(dir / "raw/pages.json"));
    ASSERT_TRUE(manifest);
    bool plain = false;
    for (const Json& p : (*manifest)["pages"]) plain = plain || p.contains("plain_text");
    if (plain) continue;  // the codec writes image pages only
    RunResult c = Vgif(dir, {"create", dir / "again.gif", "--manifest", dir / "raw/pages.json"});
    if (c.status != 0) {
      // Refusals are gathered instead of ending the test at once, so that a run lists each of them
      // before the final check fails.
      refused.push_back(file + ": " + c.err);
      continue;
    }
    ExpectSameFile(file, dir / "again.gif");
    ++rebuilt;
  }
  std::printf("%zu files rebuilt from their manifests, %zu refused\n", rebuilt, refused.size());
  for (const std::string& r : refused) std::printf("  %s", r.c_str());
  // Files skipped inside the loop still count in files.size(), so this fails if most were passed
  // over without a rebuild. With just the home-made file it asks for 1 > 0.
  EXPECT_GT(rebuilt, files.size() / 2);
  EXPECT_TRUE(refused.empty());
}

// The append as it was made with every frame held: the frames of the inputs
// read whole, optimised against the file's last frame (OptimizeAppendedFrames)
// unless --no-optimize or another depth, and appended in one AppendPages.
void AppendHeld(const std::string& file, const std::vector<std::string>& inputs,
                std::optional<uint32_t> delay, int32_t bits, bool optimise, int32_t threads) {
  std::vector<Frame> frames;
  for (const std::string& input : inputs) {
    FrameInput in(input);
    while (std::optional<Frame> f = in.Next()) {
      // A GIF input keeps its own delays unless one was given; pictures have none and get the
      // given delay or 0. For example, frames.gif at 70 ms keeps 70 without --delay and becomes 50
      // with --delay 50.
      if (in.kind() != FrameInputKind::Gif || delay) f->attributes.delayMs = delay.value_or(0);
      frames.push_back(std::move(*f));
    }
  }
  GifReader existing(file);
  // Optimising needs more than one new frame and an unchanged depth: bits 0 names no depth, and 4
  // passes when screenBits() is also 4. In other cases the frames are appended as read.
  if (optimise && frames.size() > 1 && (bits == 0 || bits == existing.screenBits())) {
    FrameOptions options;
    // Reducing colours is allowed only when a depth was asked for.
    options.quantizeWhereNeeded = bits != 0;
    frames = OptimizeAppendedFrames(existing, frames, options).pages;
  }
  SaveOptions save;
  save.bitsPerPixel = bits;
  save.threads = threads;
  AppendPages(file, frames, save);
}

TEST(VgifAppend, WalkedFramesMakeTheFileTheHeldFramesMade) {
  // Opaque frames (so that no frame read changes the disposal of the one
  // before): a spot moving over stripes, in four colours or in many, and a
  // GIF file made of the four-colour ones with delays of its own.
  ScratchDir dir;
  std::vector<std::string> few, many;
  for (int k = 0; k < 5; ++k) {
    RgbaImage fewColours(36, 30), manyColours(36, 30);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 36; ++x) {
        const bool spot = x >= 5 * k && x < 5 * k + 7 && y >= 8 && y < 16;
        uint8_t* p = fewColours.At(x, y);
        // Two reds times two greens make the four colours. The spot is 7 columns wide and starts
        // at 5k, so even in frame 4 it ends at column 26, inside the 36.
        p[0] = spot ? 220 : 20, p[1] = uint8_t(y % 6 < 3 ? 40 : 200), p[2] = 90, p[3] = 255;
        uint8_t* q = manyColours.At(x, y);
        // The ramp's red reaches at most 35 * 7 + 4 = 249, so the spot's 250 never blends into it.
        // Adding k shifts the ramp by one level per frame, so the background changes everywhere
        // between frames.
        q[0] = spot ? 250 : uint8_t(x * 7 + k), q[1] = uint8_t(y * 8), q[2] = 60, q[3] = 255;
      }
    few.push_back(dir / ("few" + std::to_string(k) + ".png"));
    many.push_back(dir / ("many" + std::to_string(k) + ".png"));
    WritePngRgba(few.back(), fewColours);
    WritePngRgba(many.back(), manyColours);
  }
  std::vector<std::string> create = {"create", dir / "frames.gif"};
  create.insert(create.end(), few.begin(), few.end());
  create.insert(create.end(), {"--delay", "70"});
  ASSERT_EQ(Vgif(dir, create).status, 0);
  // Inputs and options of one append, used twice: as command-line arguments and as arguments of
  // AppendHeld. An empty delay or bits 0 means that the option is left off the command line.
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    std::optional<uint32_t> delay;
    int32_t bits;
    bool optimise;
  } cases[] = {
      {"frames that fit", {few[1], few[2], few[3], few[4]}, 40, 0, true},
      {"--bits", {many[1], many[2], many[3]}, 40, 4, true},
      {"a GIF's frames", {dir / "frames.gif"}, std::nullopt, 0, true},
      {"a GIF and pictures", {few[4], dir / "frames.gif", few[0]}, 50, 0, true},
      {"--no-optimize", {few[1], few[2], few[3]}, 40, 0, false},
  };
  for (const Case& c : cases)
    for (int32_t threads : {1, 8}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      // The file the frames go on: the first four-colour frame at four bits.
      ASSERT_EQ(Vgif(dir, {"create", dir / "walked.gif", few[0], "--bits", "4", "--delay", "30",
                           "--force"})
                    .status,
                0);
      // Both ways of appending must start from identical bytes, or the comparison below would say
      // nothing. Earlier rounds leave held.gif behind, hence the overwrite.
      std::filesystem::copy_file(dir / "walked.gif", dir / "held.gif",
                                 std::filesystem::copy_options::overwrite_existing);
      std::vector<std::string> append = {"append", dir / "walked.gif"};
      append.insert(append.end(), c.inputs.begin(), c.inputs.end());
      if (c.delay) append.insert(append.end(), {"--delay", std::to_string(*c.delay)});
      if (c.bits) append.insert(append.end(), {"--bits", std::to_string(c.bits)});
      if (!c.optimise) append.push_back("--no-optimize");
      append.insert(append.end(), {"--threads", std::to_string(threads)});
      const RunResult r = Vgif(dir, append);
      ASSERT_EQ(r.status, 0) << r.err;
      AppendHeld(dir / "held.gif", c.inputs, c.delay, c.bits, c.optimise, threads);
      // Byte for byte, so page rectangles, tables and compressed data must all agree, with one
      // thread as with eight.
      EXPECT_EQ(hosttest::ReadText(dir / "walked.gif"), hosttest::ReadText(dir / "held.gif"));
      const testgif::RefFile walked =
          testgif::GiflibDecode(testgif::ReadFileBytes(dir / "walked.gif"));
      EXPECT_TRUE(walked.ok);
      // Each input adds at least one page to the one already there: four pictures give five pages.
      // This also rules out two files that agree because neither received anything.
      EXPECT_GT(walked.pages.size(), c.inputs.size());
    }
}

}  // namespace
