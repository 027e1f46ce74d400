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

// How a PNG file reaches its name.
struct PngWriteOptions {
  // true: through a staging file that is synced and then renamed to the
  // name, so that the name shows the old file or the whole new one. false:
  // written straight to the name, which must not exist yet, and not synced;
  // for files in a folder of the caller's own that it makes durable as a
  // whole before anyone sees it (a file cut by a failure is removed).
  bool staged = true;
};

// An RGBA frame in the smallest kind of PNG that keeps every pixel: an
// 8-bit palette PNG, with tRNS marking the transparent entry, when it has at
// most 256 colours and each pixel is opaque or 0,0,0,0 (as composited GIF
// frames are); else RGBA, as WritePngRgba. Decoded to RGBA, both give the
// frame's pixels.
void WritePngFrame(const std::string& path, const RgbaImage& image, PngWriteOptions options = {});
void WritePngIndexed(const std::string& path, const IndexedImage& image,
                     std::optional<uint8_t> transparentIndex, PngWriteOptions options);

// RGBA rendering of a palette image (indices outside the palette are black).
RgbaImage ToRgba(const IndexedImage& image, std::optional<uint8_t> transparentIndex);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
