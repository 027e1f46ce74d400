// File names as bytes: the one conversion between a name's bytes and the
// kernel's UTF-16 gives back the very bytes, and vgif creates, lists,
// extracts and edits files whose names are UTF-8 or not; '-' reads
// standard input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "HostTestSupport.h"
#include "MiniJson.h"
#include "Utf.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;
using hosttest::RunResult;
using hosttest::ScratchDir;
using hosttest::Vgif;

TEST(NameConversion, EveryByteStringComesBackUnchanged) {
  std::vector<std::string> names;
  for (int a = 0; a < 256; ++a)
    for (int b = 0; b < 256; ++b) names.push_back(std::string{char(a), char(b)});
  for (const char* s : {"\xF0\x9F\x98\x80", "\xE2\x82\xAC\x80", "\xED\xA0\x80", "\xC0\xAF",
                        "\xF4\x90\x80\x80", "\xF0\x9F\x98", "a\xE9t\xE9.gif"})
    names.push_back(s);
  // ASCII goes over four characters at a time: a character of another kind
  // at each place of those groups, and names ending inside one.
  for (const char* other : {"\xC3\xA9", "\xFF", "\xF0\x9F\x98\x80"})
    for (size_t at = 0; at <= 9; ++at) {
      std::string name = "/tmp/name";
      name.insert(at, other);
      names.push_back(name);
      names.push_back(name.substr(0, at + 1));
    }
  for (const std::string& name : names) {
    const std::u16string wide = Vantor::Utf::BytesToUtf16(name);
    ASSERT_EQ(Vantor::Utf::Utf16ToBytes(wide), name) << testing::PrintToString(name);
  }
  // Valid UTF-8 gives its characters; any other byte its own lone surrogate.
  EXPECT_EQ(Vantor::Utf::BytesToUtf16("caf\xC3\xA9"), u"caf\u00E9");
  EXPECT_EQ(Vantor::Utf::BytesToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Vantor::Utf::BytesToUtf16("a\xFF"), (std::u16string{u'a', char16_t(0xDCFF)}));
  EXPECT_EQ(Vantor::Utf::BytesToUtf16("\xED\xA0\x80"),
            (std::u16string{char16_t(0xDCED), char16_t(0xDCA0), char16_t(0xDC80)}));
  // A lone surrogate no byte string gives stands for nothing on disk.
  EXPECT_EQ(Vantor::Utf::Utf16ToBytes(std::u16string{char16_t(0xD800)}), "\xEF\xBF\xBD");
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs of three equal indices over 8x6 pixels: seed 0 starts 0,0,0,1,1,1, seed 1 starts
// 1,1,1,2,2,2. Seeds 0 to 3 differ at every pixel, so a page mixed up with another cannot compare
// equal.
IndexedImage Squares(int seed) {
  IndexedImage image;
  image.width = 8;
  image.height = 6;
  image.palette = {Rgb{0, 0, 0}, Rgb{200, 10, 10}, Rgb{10, 200, 10}, Rgb{10, 10, 200}};
  for (int i = 0; i < 48; ++i) image.pixels.push_back(uint8_t((i / 3 + seed) % 4));
  return image;
}

TEST(FileNames, UtfAndOtherBytesThroughCreateInfoExtractAndDelete) {
  ScratchDir dir;
  WritePngIndexed(dir / "frame.png", Squares(0), std::nullopt);
  // Plain ASCII, valid UTF-8, bytes that never occur in UTF-8, and a stray byte together with a
  // valid character in one name.
  for (const std::string stem : {"plain", "caf\xC3\xA9", "bad\xFF\xFE", "latin\xE9-\xC3\xA9"}) {
    SCOPED_TRACE(testing::PrintToString(stem));
    const std::string frame = dir / (stem + ".png");
    std::filesystem::copy_file(dir / "frame.png", frame,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string gif = dir / (stem + ".gif");
    // The same PNG given twice makes two pages, so that the delete below still leaves one.
    RunResult created = Vgif(dir, {"create", gif, frame, frame, "--no-optimize"});
    ASSERT_EQ(created.status, 0) << created.err;
    ASSERT_TRUE(IsFile(gif));
    RunResult info = Vgif(dir, {"info", gif});
    EXPECT_EQ(info.status, 0) << info.err;
    // rfind with position 0 tests for a prefix: the output must begin with the name's own bytes,
    // not an escaped or replaced form.
    EXPECT_EQ(info.out.rfind(gif + ": GIF", 0), 0u) << info.out;
    EXPECT_NE(info.out.find("2 pages"), std::string::npos) << info.out;
    const std::string out = dir / (stem + "-out.png");
    RunResult extracted = Vgif(dir, {"extract", gif, "--raw", "-o", out});
    EXPECT_EQ(extracted.status, 0) << extracted.err;
    ASSERT_TRUE(IsFile(out));
    // std::get throws unless the PNG was read back as an indexed image, so this checks the kind of
    // image as well as its pixels.
    EXPECT_EQ(std::get<IndexedImage>(ReadPng(out).image).pixels, Squares(0).pixels);
    RunResult deleted = Vgif(dir, {"delete", gif, "--page", "2"});
    EXPECT_EQ(deleted.status, 0) << deleted.err;
    EXPECT_EQ(GifReader(gif).pageCount(), 1);
    // A name that is not there is reported as missing, by its own bytes.
    RunResult missing = Vgif(dir, {"info", dir / (stem + "-missing.gif")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(dir / (stem + "-missing.gif") + ": "), std::string::npos)
        << missing.err;
  }
}

// The last argument of Vgif is the file opened as the child's standard input. Runs with '-' are
// compared with the same file given by name or with the pixels it was made from.
TEST(StandardInput, DashReadsTheFileFromStandardInput) {
  ScratchDir dir;
  WritePngIndexed(dir / "a.png", Squares(1), std::nullopt);
  WritePngIndexed(dir / "b.png", Squares(2), std::nullopt);
  const std::string gif = dir / "in.gif";
  ASSERT_EQ(Vgif(dir, {"create", gif, dir / "a.png", dir / "b.png", "--comment", "from stdin",
                       "--no-optimize"})
                .status,
            0);
  RunResult info = Vgif(dir, {"info", "-"}, gif);
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out.rfind("-: GIF", 0), 0u) << info.out;
  // The first lines differ by design, '-' against the path, so the comparison starts at the first
  // line break.
  EXPECT_EQ(info.out.substr(info.out.find('\n')),
            Vgif(dir, {"info", gif}).out.substr(Vgif(dir, {"info", gif}).out.find('\n')));
  RunResult extracted =
      Vgif(dir, {"extract", "-", "--page", "2", "--raw", "-o", dir / "two.png"}, gif);
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(std::get<IndexedImage>(ReadPng(dir / "two.png").image).pixels, Squares(2).pixels);
  RunResult comment = Vgif(dir, {"comment", "-"}, gif);
  EXPECT_EQ(comment.status, 0) << comment.err;
  EXPECT_EQ(comment.out, "from stdin\n");
  // Several files at once, standard input among them, and one that fails.
  RunResult several = Vgif(dir, {"info", gif, "-", dir / "none.gif", "--json"}, gif);
  // One missing file sets the exit status, yet the JSON array is still written and only that file
  // gets an error line.
  EXPECT_EQ(several.status, 1);
  EXPECT_EQ(several.ErrLines().size(), 1u) << several.err;
  EXPECT_NE(several.err.find(dir / "none.gif"), std::string::npos);
  EXPECT_EQ(several.out.rfind("[{\"file\": ", 0), 0u) << several.out;
  // Without an input argument standard input is /dev/null, so the tool meets an empty file and
  // must name it as '-'.
  RunResult empty = Vgif(dir, {"info", "-"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err.rfind("vgif: -: ", 0), 0u) << empty.err;
}

// info --json gives the name's bytes that are not UTF-8 as "\\udcXX", the
// lone surrogate standing for the byte, so that the byte 0xE9 and the UTF-8
// "é" give different names, which the JSON reader reads back as the bytes.
TEST(FileNames, JsonKeepsNamesOfDifferentBytesApart) {
  ScratchDir dir;
  WritePngIndexed(dir / "frame.png", Squares(0), std::nullopt);
  const std::string latin = dir / "lat\xE9.gif", utf8 = dir / "lat\xC3\xA9.gif";
  const std::string cut = dir / "cut\xF0\x9F\x98.gif";  // a character that stops short
  for (const std::string& name : {latin, utf8, cut})
    ASSERT_EQ(Vgif(dir, {"create", name, dir / "frame.png"}).status, 0);
  RunResult info = Vgif(dir, {"info", "--json", latin, utf8, cut});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("lat\\udce9.gif\""), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("lat\xC3\xA9.gif\""), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("cut\\udcf0\\udc9f\\udc98.gif\""), std::string::npos) << info.out;
  const std::optional<hosttest::Json> parsed = hosttest::ParseJson(info.out);
  ASSERT_TRUE(parsed && parsed->is_array()) << info.out;
  ASSERT_EQ(parsed->size(), 3u);
  EXPECT_EQ((*parsed)[0]["file"].get<std::string>(), latin);
  EXPECT_EQ((*parsed)[1]["file"].get<std::string>(), utf8);
  EXPECT_EQ((*parsed)[2]["file"].get<std::string>(), cut);
  // Escaped characters beyond U+FFFF, as other writers of JSON give them.
  const auto pair = hosttest::ParseJson("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->get<std::string>(), "\xF0\x9F\x98\x80");
}

// A comment of bytes that are not UTF-8 goes through pages.json as text
// with those escapes and comes back byte for byte: every byte but NUL, and
// sequences that look like UTF-8 and are not (cut, overlong, surrogates,
// past U+10FFFF) beside ones that are.
TEST(FileNames, ManifestCarriesCommentBytesThatAreNotUtf8) {
  ScratchDir dir;
  WritePngIndexed(dir / "frame.png", Squares(0), std::nullopt);
  std::string everyByte;
  for (int c = 255; c >= 1; --c) everyByte += char(c);
  const std::string lookalikes =
      "caf\xE9 \xC3\xA9 \xC3 \xE2\x82 \xF0\x9F\x98\x80 \xF0\x9F\x98 \xC0\xAF \xED\xA0\x80 "
      "\xED\xB3\xA9 \xF4\x90\x80\x80 \\udce9 \xEF\xBF\xBD";
  for (const std::string& comment : {everyByte, lookalikes}) {
    SCOPED_TRACE(testing::PrintToString(comment));
    ASSERT_EQ(Vgif(dir, {"create", dir / "in.gif", dir / "frame.png", "--comment", comment}).status,
              0);
    std::filesystem::remove_all(dir / "p");
    RunResult extracted = Vgif(dir, {"extract", dir / "in.gif", "--all", "--raw", "-o", dir / "p"});
    ASSERT_EQ(extracted.status, 0) << extracted.err;
    const std::string manifest = hosttest::ReadText(dir / "p/pages.json");
    EXPECT_EQ(manifest.find("_hex"), std::string::npos) << "not written as text";
    RunResult created =
        Vgif(dir, {"create", dir / "again.gif", "--manifest", dir / "p/pages.json"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(GifReader(dir / "again.gif").comment(1), std::optional<std::string>(comment));
  }
  EXPECT_NE(hosttest::ReadText(dir / "p/pages.json").find("\"caf\\udce9 \xC3\xA9 \\udcc3 "),
            std::string::npos);
}

// Inputs that are not files to read in place, each command: the reason is
// what the input is, never a wrong "Permission denied" or an internal error.
TEST(StandardInput, ReasonsForDevicesDescriptorsAndMissingInputs) {
  ScratchDir dir;
  WritePngIndexed(dir / "frame.png", Squares(0), std::nullopt);
  const std::string gif = dir / "in.gif";
  ASSERT_EQ(Vgif(dir, {"create", gif, dir / "frame.png"}).status, 0);
  std::filesystem::create_directory(dir / "folder");
  const struct {
    std::string input;
    const char* reason;
  } inputs[] = {
      {"/dev/zero", "not a GIF file"},
      {"/dev/null", "the file is empty, not a GIF file"},
      {"/dev/fd/99999999999", "Bad file descriptor"},
      {"/dev/fd/77", "Bad file descriptor"},
      {dir / "missing.gif", "No such file or directory"},
      {dir / "folder", "is a directory"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"info"},
      {"comment"},
      {"extract", "-o", dir / "out.png"},
      {"sheet", "-o", dir / "out.png"},
      {"optimize", "-o", dir / "out.gif"},
      {"coalesce", "-o", dir / "out.gif"},
      {"diff", gif},
  };
  for (const auto& in : inputs) {
    for (std::vector<std::string> args : commands) {
      SCOPED_TRACE(in.input + ", " + args[0]);
      args.insert(args.begin() + 1, in.input);
      RunResult r = Vgif(dir, args);
      EXPECT_EQ(r.status, args[0] == "diff" ? 2 : 1);
      EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
      EXPECT_EQ(r.err.rfind("vgif: " + in.input + ": ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(in.reason), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir / "out.png") ||
                   std::filesystem::exists(dir / "out.gif"));
    }
  }
}

// A FIFO reads like standard input, for every reading command.
TEST(StandardInput, FifoIsReadAsAStream) {
  ScratchDir dir;
  WritePngIndexed(dir / "a.png", Squares(1), std::nullopt);
  WritePngIndexed(dir / "b.png", Squares(2), std::nullopt);
  const std::string gif = dir / "in.gif";
  ASSERT_EQ(Vgif(dir, {"create", gif, dir / "a.png", dir / "b.png", "--no-optimize"}).status, 0);
  const std::string bytes = hosttest::ReadText(gif);
  const std::string fifo = dir / "fifo";
  const std::vector<std::vector<std::string>> commands = {
      {"info", fifo},
      {"extract", fifo, "--page", "2", "--raw", "-o", dir / "two.png"},
      {"sheet", fifo, "-o", dir / "sheet.png"},
      {"coalesce", fifo, "-o", dir / "full.gif"},
      {"diff", fifo, gif},
  };
  for (const std::vector<std::string>& args : commands) {
    SCOPED_TRACE(args[0]);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::thread feeder([&] { hosttest::WriteBytes(fifo, bytes); });
    RunResult r = Vgif(dir, args);
    feeder.join();
    std::filesystem::remove(fifo);
    EXPECT_EQ(r.status, 0) << r.err;
    // The size before is the stream's, which no name on disk has.
    if (args[0] == "coalesce") {
      EXPECT_NE(r.out.find(": 2 pages, " + std::to_string(bytes.size()) + " -> "),
                std::string::npos)
          << r.out;
    }
  }
  EXPECT_EQ(std::get<IndexedImage>(ReadPng(dir / "two.png").image).pixels, Squares(2).pixels);
  EXPECT_EQ(Vgif(dir, {"diff", dir / "full.gif", gif}).status, 0);
}

}  // namespace
