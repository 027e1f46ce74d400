// PNG files through libpng: RGBA frames and palette images.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "Errors.h"
#include "Image.h"
#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

struct PngImage {
  // A palette PNG of 8 bits or less reads as an IndexedImage (with the index
  // whose alpha is 0 in `transparentIndex`); everything else as RGBA.
  std::variant<IndexedImage, RgbaImage> image;
  std::optional<uint8_t> transparentIndex;
};

// Throws Error naming the path on failure.
PngImage ReadPng(const std::string& path);
RgbaImage ReadPngRgba(const std::string& path);
void WritePngRgba(const std::string& path, const RgbaImage& image);
// An 8-bit palette PNG whose pixel values are the image's indices unchanged;
// the palette is padded to cover every index; tRNS marks the transparent one.
void WritePngIndexed(const std::string& path, const IndexedImage& image,
                     std::optional<uint8_t> transparentIndex);

// RGBA rendering of a palette image (indices outside the palette are black).
RgbaImage ToRgba(const IndexedImage& image, std::optional<uint8_t> transparentIndex);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
