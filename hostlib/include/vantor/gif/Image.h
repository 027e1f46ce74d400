// Plain image types of the host library: palette images as a GIF page holds
// them and RGBA images as they are shown or read from PNG files.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>
#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// One byte per pixel, rows from the top; each value indexes `palette`.
struct IndexedImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height indices
  std::vector<Rgb> palette;     // the colours the indices name
};

// Four bytes per pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes

  RgbaImage() = default;
  RgbaImage(int32_t w, int32_t h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4, 0) {}
  uint8_t* At(int32_t x, int32_t y) {
    return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
  }
  const uint8_t* At(int32_t x, int32_t y) const {
    return pixels.data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
  }
};

// PageAttributes::disposal: what becomes of a page's rectangle before the
// next page is drawn, by the values a GIF file holds (4 to 7 are reserved and
// leave the page as the first two do).
enum Disposal : uint32_t {
  kDisposalUnspecified = 0,
  kDisposalKeep = 1,
  kDisposalClearToBackground = 2,  // cleared to transparent
  kDisposalRestorePrevious = 3,    // the canvas as it was before the page
};

// What a page says about its place in an animation.
struct PageAttributes {
  int32_t left = 0;  // position on the logical screen
  int32_t top = 0;
  uint32_t delayMs = 0;   // display time; GIF keeps hundredths of a second
  uint32_t disposal = 0;  // 0, 1 leave the page; 2 clear to transparent; 3 restore the canvas
  std::optional<uint8_t> transparentIndex;
  bool userInput = false;  // the viewer waits for input before going on
};

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
