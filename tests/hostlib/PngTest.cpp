// PNG files written and read back through libpng: every pixel, the palette
// and the transparent entry come back as they went in, for images deflated
// whole and for those large enough to stream through libpng's own zlib;
// frames take the smallest kind of PNG that keeps their pixels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "../tools/HostTestSupport.h"
#include "vantor/gif/Png.h"

namespace {

using namespace Vantor::Gif;

// Mostly runs of a few values with noise between them, as decoded frames
// look; the noise keeps any one deflate choice from covering every byte.
std::vector<uint8_t> FramePixels(size_t count, uint32_t seed, int values) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(count);
  uint8_t run = 0;
  for (size_t i = 0; i < count; ++i) {
    if (random() % 16 == 0) run = uint8_t(random() % unsigned(values));
    out[i] = random() % 8 == 0 ? uint8_t(random() % unsigned(values)) : run;
  }
  return out;
}

struct Shape {
  const char* name;
  int32_t width, height;
};
// 1x1 and odd sizes; 1100x1000 RGBA and 2100x2100 indexed pass the 4 MiB
// past which rows are streamed instead of deflated in one piece.
constexpr Shape kRgbaShapes[] = {{"one pixel", 1, 1},  {"odd", 7, 3},
                                 {"one row", 4099, 1}, {"one column", 1, 3001},
                                 {"frame", 257, 130},  {"streamed", 1100, 1000}};
constexpr Shape kIndexedShapes[] = {
    {"one pixel", 1, 1}, {"odd", 7, 3}, {"frame", 257, 130}, {"streamed", 2100, 2100}};

TEST(PngFiles, RgbaPixelsComeBackExactly) {
  hosttest::ScratchDir dir;
  uint32_t seed = 1;
  for (const Shape& shape : kRgbaShapes) {
    SCOPED_TRACE(shape.name);
    RgbaImage image(shape.width, shape.height);
    image.pixels = FramePixels(image.pixels.size(), seed++, 256);
    WritePngRgba(dir / "rgba.png", image);
    PngImage back = ReadPng(dir / "rgba.png");
    ASSERT_TRUE(std::holds_alternative<RgbaImage>(back.image));
    const RgbaImage& rgba = std::get<RgbaImage>(back.image);
    EXPECT_EQ(rgba.width, shape.width);
    EXPECT_EQ(rgba.height, shape.height);
    EXPECT_TRUE(rgba.pixels == image.pixels);
    std::filesystem::remove(dir / "rgba.png");
  }
}

TEST(PngFiles, IndexedPixelsPaletteAndTransparencyComeBackExactly) {
  hosttest::ScratchDir dir;
  uint32_t seed = 100;
  for (const Shape& shape : kIndexedShapes)
    for (std::optional<uint8_t> clear : {std::optional<uint8_t>{}, std::optional<uint8_t>{5}}) {
      SCOPED_TRACE(std::string(shape.name) + (clear ? ", transparent 5" : ""));
      IndexedImage image;
      image.width = shape.width;
      image.height = shape.height;
      image.pixels = FramePixels(size_t(shape.width) * size_t(shape.height), seed++, 12);
      for (int i = 0; i < 12; ++i)
        image.palette.push_back(Rgb{uint8_t(i * 20), uint8_t(255 - i), uint8_t(i * 7)});
      WritePngIndexed(dir / "indexed.png", image, clear);
      PngImage back = ReadPng(dir / "indexed.png");
      ASSERT_TRUE(std::holds_alternative<IndexedImage>(back.image));
      const IndexedImage& indexed = std::get<IndexedImage>(back.image);
      EXPECT_EQ(indexed.width, shape.width);
      EXPECT_EQ(indexed.height, shape.height);
      EXPECT_TRUE(indexed.pixels == image.pixels);
      EXPECT_EQ(back.transparentIndex, clear);
      ASSERT_GE(indexed.palette.size(), image.palette.size());
      for (size_t i = 0; i < image.palette.size(); ++i)
        EXPECT_TRUE(indexed.palette[i].r == image.palette[i].r &&
                    indexed.palette[i].g == image.palette[i].g &&
                    indexed.palette[i].b == image.palette[i].b)
            << "entry " << i;
      std::filesystem::remove(dir / "indexed.png");
    }
}

// The colour type byte of a PNG file's IHDR.
int ColourType(const std::string& path) {
  const std::string bytes = hosttest::ReadText(path);
  return bytes.size() > 25 ? uint8_t(bytes[25]) : -1;
}

// A frame of `colours` opaque colours (none of them black unless
// `opaqueBlack`), each met once and then in runs with noise; with
// `clearEvery`, every that many pixels after those 0,0,0,0; `partial` makes one pixel half
// transparent and `tinted` one fully transparent pixel not black.
struct FrameCase {
  const char* name;
  int32_t width, height;
  int colours;
  int clearEvery;  // 0: no transparent pixel
  bool opaqueBlack, partial, tinted;
  int colourType;  // what WritePngFrame writes
};
constexpr int kPalette = 3, kRgb = 2, kRgba = 6;
constexpr FrameCase kFrameCases[] = {
    {"one colour", 1, 1, 1, 0, false, false, false, kPalette},
    {"256 colours", 64, 40, 256, 0, false, false, false, kPalette},
    {"255 colours and clear", 64, 40, 255, 7, false, false, false, kPalette},
    {"256 colours and clear", 64, 40, 256, 7, false, false, false, kRgb},
    {"all clear", 5, 3, 1, 1, false, false, false, kPalette},
    {"257 colours", 64, 40, 257, 0, false, false, false, kRgb},
    {"many colours with black", 300, 200, 5000, 0, true, false, false, kRgb},
    {"many colours and clear", 300, 200, 5000, 11, false, false, false, kRgb},
    {"many colours, clear and black", 300, 200, 5000, 11, true, false, false, kRgba},
    {"half transparent", 30, 20, 4, 0, false, true, false, kRgba},
    {"clear but tinted", 30, 20, 4, 5, false, false, true, kRgba},
    {"streamed, many colours and clear", 1300, 1100, 5000, 13, false, false, false, kRgb},
};

RgbaImage MakeFrame(const FrameCase& c, uint32_t seed) {
  RgbaImage image(c.width, c.height);
  const std::vector<uint8_t> picks =
      FramePixels(image.pixels.size() / 4, seed, std::min(c.colours, 256));
  std::mt19937 random(seed);
  for (size_t i = 0; i < picks.size(); ++i) {
    // Colour k of c.colours: every colour is met once in order, then picks.
    const uint32_t k =
        i < size_t(c.colours) ? uint32_t(i) : uint32_t(picks[i]) * 7919u % uint32_t(c.colours);
    uint8_t* p = image.pixels.data() + i * 4;
    p[0] = uint8_t(k);
    p[1] = uint8_t(k >> 8);
    p[2] = uint8_t(1 + k % 200);  // never black
    p[3] = 255;
    if (c.clearEvery && (i >= size_t(c.colours) || c.colours == 1) &&
        (i % size_t(c.clearEvery) == 0 || random() % 64 == 0))
      std::memset(p, 0, 4);
  }
  if (c.opaqueBlack) std::memcpy(image.pixels.data() + 4, "\0\0\0\xff", 4);
  if (c.partial) image.pixels[3] = 128;
  if (c.tinted) std::memcpy(image.pixels.data(), "\x05\x05\x05\0", 4);
  return image;
}

TEST(PngFiles, FramesTakeTheSmallestKindThatKeepsEveryPixel) {
  hosttest::ScratchDir dir;
  uint32_t seed = 200;
  for (const FrameCase& c : kFrameCases) {
    SCOPED_TRACE(c.name);
    const RgbaImage image = MakeFrame(c, seed++);
    for (bool staged : {true, false}) {
      const std::string path = dir / (staged ? "staged.png" : "unstaged.png");
      PngWriteOptions options;
      options.staged = staged;
      WritePngFrame(path, image, options);
      EXPECT_EQ(ColourType(path), c.colourType);
      const RgbaImage back = ReadPngRgba(path);
      EXPECT_EQ(back.width, c.width);
      EXPECT_EQ(back.height, c.height);
      EXPECT_TRUE(back.pixels == image.pixels) << (staged ? "staged" : "unstaged");
      std::filesystem::remove(path);
    }
  }
}

// Written straight to its name, a file never replaces another, and a write
// that fails (here at a file-size limit) leaves no file of that name.
TEST(PngFiles, AnUnstagedWriteTakesOnlyAFreeNameAndLeavesNothingWhenItFails) {
  hosttest::ScratchDir dir;
  const FrameCase noisy = kFrameCases[6];
  const RgbaImage image = MakeFrame(noisy, 7);
  PngWriteOptions direct;
  direct.staged = false;
  const std::string taken = dir / "taken.png";
  hosttest::WriteBytes(taken, "older bytes");
  EXPECT_THROW(WritePngFrame(taken, image, direct), Error);
  EXPECT_EQ(hosttest::ReadText(taken), "older bytes");

  const std::string cut = dir / "cut.png";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{rlim_t(16 * 1024), rlim_t(16 * 1024)};  // far below the frame's PNG
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int status = 3;
    try {
      WritePngFrame(cut, image, direct);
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
  EXPECT_FALSE(std::filesystem::exists(cut));
}

}  // namespace
