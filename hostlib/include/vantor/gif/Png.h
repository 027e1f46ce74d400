// PNG files through libpng: RGBA frames and palette images.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Errors.h"
#include "Export.h"
#include "Image.h"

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
// The next PNG file of a stream of them (as image2pipe writes PNG frames),
// its bytes asked of `read`, which fills up to n bytes and returns how many
// (0 at the end of the stream). Only the bytes of this PNG file are asked
// for, up to its IEND chunk, so calling it again reads the next one.
// Errors name the stream as `name`.
PngImage ReadPngStream(const std::string& name,
                       const std::function<size_t(uint8_t*, size_t)>& read);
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
