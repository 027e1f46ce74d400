// Frames from GIF files, JPEG files and a stream of PNG files as inputs of
// create, append, insert and replace; vgif cat and vgif select; extract
// --pages. Frames are compared with frames composited by giflib's reading
// of each file, independently of the host library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "GifBuilder.h"
#include "GiflibReference.h"
#include "HostTestSupport.h"
#include "vantor/gif/Png.h"

namespace {

using hosttest::RunResult;
using hosttest::ScratchDir;
using testgif::Bytes;

// An 8x6 animation drawing on what earlier pages leave: a full page, a
// partial page with transparent pixels, one with a local table that is
// cleared after it, one restored after it, and a strip along the bottom.
std::string MixedAnimation() {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(8, 6, 2).Loop(0);
  std::vector<uint8_t> full;
  for (int i = 0; i < 48; ++i) full.push_back(uint8_t(i % 8));
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 8, 6, full, 3);
  b.GraphicControl(0x05, 20, 0).Image(1, 1, 3, 3, {0, 5, 0, 6, 0, 7, 0, 1, 0}, 3);
  const std::vector<testgif::Rgb> local = {{250, 0, 0}, {0, 250, 0}, {0, 0, 250}, {9, 9, 9}};
  b.GraphicControl(0x08, 30, 0).Image(4, 4, 4, 2, {0, 1, 2, 3, 3, 2, 1, 0}, 2, 0x81, local);
  b.GraphicControl(0x0D, 40, 2).Image(0, 0, 2, 2, {2, 3, 4, 2}, 3);
  b.GraphicControl(0x04, 50, 0).Image(0, 5, 8, 1, {7, 6, 5, 4, 3, 2, 1, 0}, 3);
  b.Trailer();
  return std::string(b.bytes().begin(), b.bytes().end());
}

// A 4x3 animation of two full pages, looping 3 times.
std::string SmallAnimation() {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(4, 3, 1).Loop(3);
  b.GraphicControl(0x04, 70, 0).Image(0, 0, 4, 3, {0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3}, 2);
  b.GraphicControl(0x04, 80, 0).Image(0, 0, 4, 3, {3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1}, 2);
  b.Trailer();
  return std::string(b.bytes().begin(), b.bytes().end());
}

testgif::RefFile Decoded(const std::string& path) {
  return testgif::GiflibDecode(testgif::ReadFileBytes(path));
}

// A frame of a smaller screen on a larger one: at 0,0, the rest transparent.
Bytes OnScreen(const Bytes& frame, int width, int height, int screenWidth, int screenHeight) {
  Bytes out(size_t(screenWidth) * size_t(screenHeight) * 4, 0);
  for (int y = 0; y < height; ++y)
    std::copy_n(&frame[size_t(y) * size_t(width) * 4], size_t(width) * 4,
                &out[size_t(y) * size_t(screenWidth) * 4]);
  return out;
}

// The frames and delays of `path` as giflib shows them.
struct Shown {
  std::vector<Bytes> frames;
  std::vector<int> delays;
  int width = 0, height = 0, loop = -1;
};
Shown ShownBy(const std::string& path) {
  const testgif::RefFile ref = Decoded(path);
  EXPECT_TRUE(ref.ok) << path << " is not read by giflib";
  Shown s;
  s.frames = testgif::ReferenceFrames(ref);
  for (const testgif::RefPage& page : ref.pages) s.delays.push_back(page.delayCs);
  s.width = ref.screenWidth;
  s.height = ref.screenHeight;
  s.loop = ref.loopCount;
  return s;
}

// Writes the frames of `pages` (from 1) of `from` into `to`, in that order.
void Pick(const Shown& from, const std::vector<int>& pages, Shown& to) {
  for (int n : pages) {
    to.frames.push_back(from.frames[size_t(n) - 1]);
    to.delays.push_back(from.delays[size_t(n) - 1]);
  }
}

void ExpectSameFrames(const Shown& got, const Shown& want) {
  ASSERT_EQ(got.frames.size(), want.frames.size());
  for (size_t k = 0; k < got.frames.size(); ++k) {
    EXPECT_TRUE(got.frames[k] == want.frames[k]) << "frame " << k + 1;
    EXPECT_EQ(got.delays[k], want.delays[k]) << "frame " << k + 1;
  }
}

TEST(VgifSelect, WritesTheFramesInTheOrderGiven) {
  ScratchDir dir;
  hosttest::WriteBytes(dir / "a.gif", MixedAnimation());
  const Shown source = ShownBy(dir / "a.gif");
  ASSERT_EQ(source.frames.size(), 5u);
  const struct {
    const char* pages;
    std::vector<int> frames;
  } cases[] = {
      {"-1-1", {5, 4, 3, 2, 1}}, {"1,3,2,3", {1, 3, 2, 3}}, {"2-4", {2, 3, 4}}, {"5", {5}},
      {"4,4,1", {4, 4, 1}},      {"3-", {3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    const RunResult r =
        hosttest::Vgif(dir, {"select", dir / "a.gif", "--pages", c.pages, "-o", dir / "out.gif"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + (dir / "out.gif") + " (" + std::to_string(c.frames.size()) +
                         (c.frames.size() == 1 ? " page, " : " pages, ") +
                         std::to_string(std::filesystem::file_size(dir / "out.gif")) + " bytes)\n");
    Shown want;
    Pick(source, c.frames, want);
    const Shown got = ShownBy(dir / "out.gif");
    ExpectSameFrames(got, want);
    EXPECT_EQ(got.loop, 0);
    EXPECT_EQ(got.width, 8);
  }
  // In place, and to standard output with nothing else there.
  RunResult r = hosttest::Vgif(dir, {"select", dir / "a.gif", "--pages", "-1-1", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 6), "GIF89a");
  EXPECT_EQ(r.out.back(), ';');
  r = hosttest::Vgif(dir, {"select", dir / "a.gif", "--pages", "-1-1", "--loop", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  Shown reversed;
  Pick(source, {5, 4, 3, 2, 1}, reversed);
  const Shown got = ShownBy(dir / "a.gif");
  ExpectSameFrames(got, reversed);
  EXPECT_EQ(got.loop, -1);
  // A page the file does not have changes nothing.
  const std::string before = hosttest::ReadText(dir / "a.gif");
  r = hosttest::Vgif(dir, {"select", dir / "a.gif", "--pages", "2,9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no page 9 (the file has 5 pages)"), std::string::npos) << r.err;
  EXPECT_EQ(hosttest::ReadText(dir / "a.gif"), before);
}

// Reordered frames keep the file's blocks: its comment in front of the
// first frame, a page's block in front of the frame of that page.
TEST(VgifSelect, BlocksStayWithThePagesTheyStoodBefore) {
  ScratchDir dir;
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(4, 2, 1).Loop(0).Comment("whole file");
  const Bytes vendor = {'V', 'E', 'N', 'D', 'O', 'R', 'X', 'Y', '1', '.', '0'};
  for (uint8_t n = 0; n < 4; ++n) {
    if (n == 2) b.Extension(0xFF, {vendor, {n}});
    b.GraphicControl(0x04, 10, 0).Image(0, 0, 4, 2, std::vector<uint8_t>(8, n), 2);
  }
  b.Trailer();
  hosttest::WriteBytes(dir / "a.gif", std::string(b.bytes().begin(), b.bytes().end()));
  const RunResult r =
      hosttest::Vgif(dir, {"select", dir / "a.gif", "--pages", "-1-1", "-o", dir / "r.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  const testgif::RefFile ref = Decoded(dir / "r.gif");
  ASSERT_EQ(ref.pages.size(), 4u);
  const Bytes comment = {0x21, 0xFE, 10, 'w', 'h', 'o', 'l', 'e', ' ', 'f', 'i', 'l', 'e', 0};
  Bytes block = {0x21, 0xFF, 11};
  block.insert(block.end(), vendor.begin(), vendor.end());
  block.insert(block.end(), {1, 2, 0});
  for (size_t k = 0; k < 4; ++k) {
    const auto& in = ref.pages[k].extensions;
    EXPECT_EQ(std::count(in.begin(), in.end(), comment), k == 0 ? 1 : 0) << "page " << k + 1;
    // Old page 3 is the second frame of the reversal.
    EXPECT_EQ(std::count(in.begin(), in.end(), block), k == 1 ? 1 : 0) << "page " << k + 1;
  }
}

TEST(VgifCat, JoinsAnimationsOnTheLargerScreen) {
  ScratchDir dir;
  hosttest::WriteBytes(dir / "a.gif", MixedAnimation());
  hosttest::WriteBytes(dir / "small.gif", SmallAnimation());
  const Shown a = ShownBy(dir / "a.gif"), small = ShownBy(dir / "small.gif");
  RunResult r = hosttest::Vgif(
      dir, {"cat", dir / "small.gif", dir / "a.gif:2-1", dir / "small.gif", "-o", dir / "j.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.ErrLines().size(), 2u) << r.err;  // one warning for each smaller screen
  EXPECT_NE(r.err.find("small.gif: its screen of 4x3 is smaller than 8x6; its frames stand at "
                       "0,0, the rest transparent"),
            std::string::npos)
      << r.err;
  Shown want;
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t k = 0; k < small.frames.size(); ++k) {
      want.frames.push_back(OnScreen(small.frames[k], 4, 3, 8, 6));
      want.delays.push_back(small.delays[k]);
    }
    if (pass == 0) Pick(a, {2, 1}, want);
  }
  const Shown got = ShownBy(dir / "j.gif");
  ExpectSameFrames(got, want);
  EXPECT_EQ(got.loop, 0);  // forever, not the first file's count
  EXPECT_EQ(got.width, 8);
  EXPECT_EQ(got.height, 6);

  r = hosttest::Vgif(dir, {"cat", dir / "a.gif", dir / "a.gif", "--loop", "2", "--delay", "0.3s",
                           "-o", dir / "k.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  const Shown twice = ShownBy(dir / "k.gif");
  ASSERT_EQ(twice.frames.size(), 10u);
  EXPECT_TRUE(twice.frames[7] == a.frames[2]);
  EXPECT_EQ(twice.delays, std::vector<int>(10, 30));
  EXPECT_EQ(twice.loop, 2);

  // The first file's comment stays; another's is named as left out.
  testgif::GifBuilder commented;
  commented.HeaderWithGlobalTable(8, 6, 2).Comment("first words");
  commented.GraphicControl(0x04, 10, 0).Image(0, 0, 8, 6, std::vector<uint8_t>(48, 2), 3);
  commented.Trailer();
  hosttest::WriteBytes(dir / "c.gif",
                       std::string(commented.bytes().begin(), commented.bytes().end()));
  r = hosttest::Vgif(dir, {"cat", dir / "c.gif", dir / "c.gif", "-o", dir / "cc.gif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "vgif: warning: " + (dir / "c.gif") +
                       ": its comment or application block is left out; the joined file keeps "
                       "those of " +
                       (dir / "c.gif") + "\n");
  const testgif::RefFile joined = Decoded(dir / "cc.gif");
  ASSERT_EQ(joined.pages.size(), 2u);
  const Bytes words = {0x21, 0xFE, 11, 'f', 'i', 'r', 's', 't', ' ', 'w', 'o', 'r', 'd', 's', 0};
  EXPECT_EQ(std::count(joined.pages[0].extensions.begin(), joined.pages[0].extensions.end(), words),
            1);
  EXPECT_EQ(std::count(joined.pages[1].extensions.begin(), joined.pages[1].extensions.end(), words),
            0);

  // Pictures are create's; the output rule holds.
  hosttest::WriteBytes(dir / "p.png", std::string("\x89PNG\r\n\x1a\n", 8));
  r = hosttest::Vgif(dir, {"cat", dir / "a.gif", dir / "p.png", "-o", dir / "n.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("p.png: not a GIF file but a PNG one"), std::string::npos) << r.err;
  r = hosttest::Vgif(dir, {"cat", dir / "a.gif", dir / "small.gif", "-o", dir / "small.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(hosttest::ReadText(dir / "small.gif"), SmallAnimation());
  EXPECT_FALSE(std::filesystem::exists(dir / "n.gif"));
}

// GIF files as frames of create, append and insert: each of their frames as
// shown, with its delay; replace takes one frame.
TEST(VgifFrameInputs, GifFramesGoInAsShown) {
  ScratchDir dir;
  hosttest::WriteBytes(dir / "a.gif", MixedAnimation());
  const Shown a = ShownBy(dir / "a.gif");
  RunResult r = hosttest::Vgif(dir, {"create", dir / "c.gif", dir / "a.gif:-1-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  Shown want;
  Pick(a, {5, 4, 3, 2, 1}, want);
  ExpectSameFrames(ShownBy(dir / "c.gif"), want);

  // A name that exists is that file, colon and all.
  std::filesystem::copy_file(dir / "a.gif", dir / "a.gif:2");
  r = hosttest::Vgif(dir, {"append", dir / "c.gif", dir / "a.gif:2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pages 6 to 10 appended (10 pages)"), std::string::npos) << r.out;
  Pick(a, {1, 2, 3, 4, 5}, want);
  ExpectSameFrames(ShownBy(dir / "c.gif"), want);

  r = hosttest::Vgif(dir, {"insert", dir / "c.gif", dir / "a.gif:3", "--page", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  want.frames.insert(want.frames.begin() + 1, a.frames[2]);
  want.delays.insert(want.delays.begin() + 1, a.delays[2]);
  ExpectSameFrames(ShownBy(dir / "c.gif"), want);

  r = hosttest::Vgif(dir,
                     {"replace", dir / "c.gif", dir / "a.gif:-1", "--page", "1", "--delay", "90"});
  ASSERT_EQ(r.status, 0) << r.err;
  want.frames[0] = a.frames[4];
  want.delays[0] = 9;
  ExpectSameFrames(ShownBy(dir / "c.gif"), want);

  const std::string before = hosttest::ReadText(dir / "c.gif");
  r = hosttest::Vgif(dir, {"replace", dir / "c.gif", dir / "a.gif", "--page", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a.gif: gives 5 frames; replace takes one (name it: "), std::string::npos)
      << r.err;
  r = hosttest::Vgif(dir, {"insert", dir / "c.gif", dir / "a.gif", "--page", "1", "--raw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--raw applies to one inserted frame"), std::string::npos) << r.err;
  r = hosttest::Vgif(dir, {"create", dir / "x.gif", dir / "a.gif:2-x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(":LIST takes a page number"), std::string::npos) << r.err;
  r = hosttest::Vgif(dir, {"create", dir / "x.gif", dir / "a.gif:7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a.gif: no page 7 (the file has 5 pages)"), std::string::npos) << r.err;
  EXPECT_EQ(hosttest::ReadText(dir / "c.gif"), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.gif"));
}

// Several frames inserted in one edit: each drawn on the one before, every
// other frame as it was, the file's comment and application blocks kept in
// front of the pages they stood before.
TEST(VgifFrameInputs, InsertingSeveralFramesKeepsTheOthersAndTheBlocks) {
  ScratchDir dir;
  hosttest::WriteBytes(dir / "a.gif", MixedAnimation());
  const Shown a = ShownBy(dir / "a.gif");
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(8, 6, 2).Loop(0).Comment("the file's own words");
  b.GraphicControl(0x04, 10, 0).Image(0, 0, 8, 6, std::vector<uint8_t>(48, 3), 3);
  const Bytes vendor = {'V', 'E', 'N', 'D', 'O', 'R', 'X', 'Y', '1', '.', '0'};
  b.Extension(0xFF, {vendor, {1, 2, 3}});
  b.GraphicControl(0x04, 20, 0).Image(2, 2, 2, 2, {1, 1, 1, 1}, 3);
  b.Trailer();
  hosttest::WriteBytes(dir / "e.gif", std::string(b.bytes().begin(), b.bytes().end()));
  const Shown e = ShownBy(dir / "e.gif");
  const RunResult r =
      hosttest::Vgif(dir, {"insert", dir / "e.gif", dir / "a.gif:4-5", "--page", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("pages inserted as pages 2 to 3"), std::string::npos) << r.out;
  Shown want;
  Pick(e, {1}, want);
  // a's frame 4 is see-through where a's third page was cleared: there it
  // shows e's first frame, on which it is drawn. It is cleared after it, so
  // frame 5 shows as it did in a.gif.
  Bytes fourth = a.frames[3];
  for (size_t i = 0; i < fourth.size(); i += 4)
    if (fourth[i + 3] == 0) std::copy_n(&e.frames[0][i], 4, &fourth[i]);
  want.frames.push_back(fourth);
  want.delays.push_back(a.delays[3]);
  Pick(a, {5}, want);
  Pick(e, {2}, want);
  const Shown got = ShownBy(dir / "e.gif");
  ExpectSameFrames(got, want);
  const testgif::RefFile ref = Decoded(dir / "e.gif");
  ASSERT_EQ(ref.pages.size(), 4u);
  const Bytes comment = {0x21, 0xFE, 20,  't', 'h', 'e', ' ', 'f', 'i', 'l', 'e', '\'',
                         's',  ' ',  'o', 'w', 'n', ' ', 'w', 'o', 'r', 'd', 's', 0};
  const auto& first = ref.pages[0].extensions;
  EXPECT_NE(std::find(first.begin(), first.end(), comment), first.end()) << "the comment";
  Bytes block = {0x21, 0xFF, 11};
  block.insert(block.end(), vendor.begin(), vendor.end());
  block.insert(block.end(), {3, 1, 2, 3, 0});
  const auto& last = ref.pages[3].extensions;
  EXPECT_NE(std::find(last.begin(), last.end(), block), last.end()) << "the vendor's block";
}

TEST(VgifFrameInputs, NeitherPngNorGifIsNamed) {
  ScratchDir dir;
  hosttest::WriteBytes(dir / "a.gif", MixedAnimation());
  std::filesystem::create_directory(dir / "folder");
  hosttest::WriteBytes(dir / "notes.txt", "some words\n");
  hosttest::WriteBytes(dir / "empty.png", "");
  const struct {
    std::string input, why;
  } inputs[] = {
      {dir / "folder", " (a folder)"},
      {dir / "notes.txt", ""},
      {dir / "empty.png", " (the file is empty)"},
  };
  for (const auto& input : inputs)
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"create", dir / "new.gif", input.input},
             {"append", dir / "a.gif", input.input},
             {"insert", dir / "a.gif", input.input, "--page", "2"},
             {"replace", dir / "a.gif", input.input, "--page", "2"}}) {
      SCOPED_TRACE(command[0] + " " + input.input);
      const RunResult r = hosttest::Vgif(dir, command);
      EXPECT_EQ(r.status, 1);
      ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
      EXPECT_EQ(r.ErrLines()[0],
                "vgif: " + input.input + ": not a PNG or GIF file, nor a JPEG file" + input.why);
      EXPECT_EQ(hosttest::ReadText(dir / "a.gif"), MixedAnimation());
      EXPECT_FALSE(std::filesystem::exists(dir / "new.gif"));
    }
}

// RGB pixels of a w x h gradient.
std::vector<uint8_t> Gradient(int w, int h, int shift) {
  std::vector<uint8_t> rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      rgb.insert(rgb.end(), {uint8_t(x * 16 + shift), uint8_t(y * 20), uint8_t(128 + shift)});
  return rgb;
}

std::string JpegOf(const std::vector<uint8_t>& rgb, int w, int h) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = JDIMENSION(w);
  info.image_height = JDIMENSION(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < h; ++y) {
    JSAMPROW row = const_cast<JSAMPROW>(&rgb[size_t(y) * size_t(w) * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string bytes(reinterpret_cast<char*>(out), size);
  std::free(out);
  return bytes;
}

// The JPEG as libjpeg decodes it, as an opaque RGBA image.
Vantor::Gif::RgbaImage DecodedJpeg(const std::string& bytes) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Vantor::Gif::RgbaImage image(int32_t(info.output_width), int32_t(info.output_height));
  std::vector<uint8_t> row(size_t(info.output_width) * 3);
  while (info.output_scanline < info.output_height) {
    const int32_t y = int32_t(info.output_scanline);
    JSAMPROW p = row.data();
    jpeg_read_scanlines(&info, &p, 1);
    for (int32_t x = 0; x < image.width; ++x) {
      std::copy_n(&row[size_t(x) * 3], 3, image.At(x, y));
      image.At(x, y)[3] = 255;
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

// A JPEG frame and PNG frames on standard input (a file and a FIFO) give
// the file that the same frames as PNG files give.
TEST(VgifFrameInputs, JpegAndPngStreamGiveTheFileOfPngFiles) {
  ScratchDir dir;
  std::vector<std::string> pngs;
  std::string stream;
  for (int k = 0; k < 3; ++k) {
    const std::string jpeg = JpegOf(Gradient(12, 10, k * 9), 12, 10);
    hosttest::WriteBytes(dir / ("f" + std::to_string(k) + ".jpg"), jpeg);
    pngs.push_back(dir / ("f" + std::to_string(k) + ".png"));
    Vantor::Gif::WritePngRgba(pngs.back(), DecodedJpeg(jpeg));
    stream += hosttest::ReadText(pngs.back());
  }
  hosttest::WriteBytes(dir / "stream", stream);
  const std::vector<std::string> options = {"--delay", "40"};
  auto create = [&](const std::string& out, std::vector<std::string> frames,
                    const std::string& input = "/dev/null") {
    std::vector<std::string> args = {"create", out};
    args.insert(args.end(), frames.begin(), frames.end());
    args.insert(args.end(), options.begin(), options.end());
    const RunResult r = hosttest::Vgif(dir, args, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return hosttest::ReadText(out);
  };
  const std::string fromPngs = create(dir / "pngs.gif", pngs);
  ASSERT_FALSE(fromPngs.empty());
  EXPECT_EQ(create(dir / "jpegs.gif", {dir / "f0.jpg", dir / "f1.jpg", dir / "f2.jpg"}), fromPngs);
  EXPECT_EQ(create(dir / "mixed.gif", {pngs[0], dir / "f1.jpg", pngs[2]}), fromPngs);
  EXPECT_EQ(create(dir / "stdin.gif", {"-"}, dir / "stream"), fromPngs);

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = ::open((dir / "fifo").c_str(), O_WRONLY);
    // Written in small pieces, so that PNG files straddle the reads.
    for (size_t at = 0; fd >= 0 && at < stream.size(); at += 7)
      if (::write(fd, stream.data() + at, std::min<size_t>(7, stream.size() - at)) < 0) break;
    if (fd >= 0) ::close(fd);
  });
  const std::string fromFifo = create(dir / "fifo.gif", {dir / "fifo"});
  writer.join();
  EXPECT_EQ(fromFifo, fromPngs);

  // A stream cut inside a PNG file and a JPEG cut short are refused, each
  // named, rather than made into frames of what is left.
  hosttest::WriteBytes(dir / "cut", stream.substr(0, stream.size() - 30));
  RunResult r = hosttest::Vgif(dir, {"create", dir / "cut.gif", "-"}, dir / "cut");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vgif: -: not a readable PNG file"), std::string::npos) << r.err;
  const std::string jpeg = hosttest::ReadText(dir / "f1.jpg");
  hosttest::WriteBytes(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  r = hosttest::Vgif(dir, {"create", dir / "cut.gif", dir / "cut.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cut.jpg: not a readable JPEG file: "), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "cut.gif"));
}

TEST(VgifExtract, PagesOfAListGoIntoAFolderAllOrNothing) {
  ScratchDir dir;
  hosttest::WriteBytes(dir / "a.gif", MixedAnimation());
  RunResult r = hosttest::Vgif(dir, {"extract", dir / "a.gif", "--all", "-o", dir / "all"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(threads);
    std::filesystem::remove_all(dir / "some");
    r = hosttest::Vgif(dir, {"extract", dir / "a.gif", "--pages", "-1,2-3,2", "--threads", threads,
                             "-o", dir / "some"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote 3 pages to " + (dir / "some") + "\n");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "some"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"page-002.png", "page-003.png", "page-005.png"}));
    for (const std::string& name : names)
      EXPECT_EQ(hosttest::ReadText(dir / ("some/" + name)),
                hosttest::ReadText(dir / ("all/" + name)))
          << name;
  }
  r = hosttest::Vgif(dir, {"extract", dir / "a.gif", "--pages", "4", "--raw", "-o", dir / "raw"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "raw/page-004.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "raw/pages.json"));
  // A page the file does not have leaves no folder.
  r = hosttest::Vgif(dir, {"extract", dir / "a.gif", "--pages", "1,6", "-o", dir / "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));
  r = hosttest::Vgif(dir, {"extract", dir / "a.gif", "--pages", "1", "--all", "-o", dir / "none"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("give --pages LIST or --all, not both"), std::string::npos) << r.err;
}

// `pages` pages of 160x160, each shifting a pattern of 64 colours.
std::string LongAnimation(int pages) {
  testgif::GifBuilder b;
  b.HeaderWithGlobalTable(160, 160, 5).Loop(0);
  for (int n = 0; n < pages; ++n) {
    std::vector<uint8_t> pixels;
    for (int y = 0; y < 160; ++y)
      for (int x = 0; x < 160; ++x) pixels.push_back(uint8_t((x / 4 + y / 4 + n) % 64));
    b.GraphicControl(0x04, 4, 0).Image(0, 0, 160, 160, pixels, 6);
  }
  b.Trailer();
  return std::string(b.bytes().begin(), b.bytes().end());
}

// A reversal keeps the chosen frames compressed on disk, not in memory: ten
// times the pages cost no more than a few more frames (400 frames of
// 160x160 hold 39 MiB as RGBA; measured: 10 MiB for 40 pages, 16 for 400).
// Relative, as a sanitizer build adds to every allocation.
TEST(VgifSelect, ReversingHoldsAFewFramesWhateverThePageCount) {
  ScratchDir dir;
  hosttest::WriteBytes(dir / "short.gif", LongAnimation(40));
  hosttest::WriteBytes(dir / "long.gif", LongAnimation(400));
  long peak[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    const RunResult r =
        hosttest::RunMeasured({VGIF_TOOL, "select", dir / (i ? "long.gif" : "short.gif"), "--pages",
                               "-1-1", "-o", dir / "out.gif"},
                              dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    peak[i] = r.peakMiB;
    const testgif::RefFile out = Decoded(dir / "out.gif");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.pages.size(), i ? 400u : 40u);
  }
  EXPECT_LE(peak[1], peak[0] * 3 / 2 + 8)
      << peak[0] << " MiB for 40 pages, " << peak[1] << " MiB for 400";
}

// A PNG stream of `frames` pictures of w x h: a drifting gradient of more
// colours than a page holds (so the clip's palette is built over them) with
// a square moving across it.
std::string PngStream(const ScratchDir& dir, int w, int h, int frames) {
  std::string stream;
  for (int k = 0; k < frames; ++k) {
    Vantor::Gif::RgbaImage image(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = image.At(x, y);
        const bool square = x >= k % w && x < k % w + 12 && y >= 20 && y < 32;
        p[0] = square ? 250 : uint8_t(x * 2 + k % 5);
        p[1] = square ? 20 : uint8_t(y * 2);
        p[2] = uint8_t((x + y + k) % 256);
        p[3] = 255;
      }
    Vantor::Gif::WritePngRgba(dir / "frame.png", image);
    stream += hosttest::ReadText(dir / "frame.png");
  }
  return stream;
}

// create of a stream of frames reads them again for each step instead of
// holding them: ten times the frames cost no more than a few more (300
// frames of 120x120 hold 16 MiB as RGBA, as much again composited, where
// the streamed create measured 18 MiB for 30 frames and 30 for 300, the
// writer's queue of encoded pages filling), and the file shows every frame. Relative, as a
// sanitizer build adds to every allocation.
TEST(VgifCreate, StreamOfFramesHoldsAFewWhateverTheirNumber) {
  ScratchDir dir;
  const int counts[2] = {30, 300};
  long peak[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    hosttest::WriteBytes(dir / "stream", PngStream(dir, 120, 120, counts[i]));
    const RunResult r = hosttest::RunMeasured(
        {VGIF_TOOL, "create", dir / "out.gif", "-", "--delay", "40"}, dir.path(), dir / "stream");
    ASSERT_EQ(r.status, 0) << r.err;
    peak[i] = r.peakMiB;
    const testgif::RefFile out = Decoded(dir / "out.gif");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.pages.size(), size_t(counts[i]));
  }
  EXPECT_LE(peak[1], peak[0] * 3 / 2 + 10)
      << peak[0] << " MiB for " << counts[0] << " frames, " << peak[1] << " MiB for " << counts[1];
}

}  // namespace

namespace {

// append of a stream of frames walks them for each step instead of holding
// them: ten times the frames cost no more than a few more (300 frames of
// 120x120 hold 16 MiB as RGBA, as much again composited), and the file
// shows every page. Relative, as a sanitizer build adds to every allocation.
TEST(VgifAppend, StreamOfFramesHoldsAFewWhateverTheirNumber) {
  ScratchDir dir;
  const int counts[2] = {30, 300};
  long peak[2] = {0, 0};
  hosttest::WriteBytes(dir / "base-stream", PngStream(dir, 120, 120, 2));
  for (int i = 0; i < 2; ++i) {
    RunResult r = hosttest::Vgif(dir, {"create", dir / "anim.gif", "-", "--bits", "8", "--force"},
                                 dir / "base-stream");
    ASSERT_EQ(r.status, 0) << r.err;
    hosttest::WriteBytes(dir / "stream", PngStream(dir, 120, 120, counts[i]));
    r = hosttest::RunMeasured({VGIF_TOOL, "append", dir / "anim.gif", "-", "--delay", "40",
                               "--colors", "200", "--palette", "clip"},
                              dir.path(), dir / "stream");
    ASSERT_EQ(r.status, 0) << r.err;
    peak[i] = r.peakMiB;
    const testgif::RefFile out = Decoded(dir / "anim.gif");
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.pages.size(), size_t(2 + counts[i]));
  }
  EXPECT_LE(peak[1], peak[0] * 3 / 2 + 10)
      << peak[0] << " MiB for " << counts[0] << " frames, " << peak[1] << " MiB for " << counts[1];
}

}  // namespace
