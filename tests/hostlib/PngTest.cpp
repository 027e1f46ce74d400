// PNG files written and read back through libpng: every pixel, the palette
// and the transparent entry come back as they went in, for images deflated
// whole and for those large enough to stream through libpng's own zlib.
#include <gtest/gtest.h>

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

}  // namespace
