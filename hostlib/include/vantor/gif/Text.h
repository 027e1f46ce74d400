// Short lines of text drawn with the kernel's drawing layer (the same font
// rendering that draws plain-text pages), for labels on pictures the tools
// make.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Image.h"
#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

// One line of text as a coverage mask: 1 where a glyph pixel is set.
struct TextMask {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bits;  // width * height values of 0 or 1
  bool At(int32_t x, int32_t y) const { return bits[size_t(y) * size_t(width) + size_t(x)] != 0; }
};

// Draws UTF-8 text in a monospace face whose character cell is `cellHeight`
// pixels high. An empty mask when the text is empty or no font is available.
TextMask RenderText(const std::string& utf8, int32_t cellHeight);

// Draws text with its top-left corner at (x, y), clipped to the image.
// Returns the width drawn in pixels.
int32_t DrawText(RgbaImage& image, int32_t x, int32_t y, const std::string& utf8,
                 int32_t cellHeight, Rgb colour);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
