// Turns RGBA pixels into a palette image of at most 2^bits colours: the
// exact colours when they fit, otherwise a median-cut palette built in the
// Oklab perceptual space and refined by k-means, with error diffusion
// (serpentine Floyd-Steinberg in sRGB, on by default) that keeps the tone of
// every area. Pixels with alpha below 128 share one transparent index.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Image.h"
#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

struct QuantizeOptions {
  int32_t bits = 8;    // palette of at most 2^bits entries, 1-8
  bool dither = true;  // only used when the colours had to be reduced
  // When every opaque colour is found in this palette (and, if the image has
  // transparent pixels, the palette has a transparent index) it is used as is.
  const std::vector<Rgb>* preferredPalette = nullptr;
  std::optional<uint8_t> preferredTransparent;
  // At most this many entries (the transparent one among them); 0: 2^bits.
  int32_t maxColors = 0;
  // Every pixel mapped to this palette (with error diffusion when `dither`),
  // whatever colours the image has; a transparent entry is added behind it
  // when the image has transparent pixels. For one palette shared by many
  // images. At most 2^bits entries, one fewer when one is needed for
  // transparency.
  const std::vector<Rgb>* fixedPalette = nullptr;
};

struct QuantizeResult {
  IndexedImage image;
  std::optional<uint8_t> transparentIndex;
  bool exact = false;  // every colour kept
};

QuantizeResult Quantize(const RgbaImage& rgba, const QuantizeOptions& options);

// Number of distinct opaque colours plus one if any pixel is transparent,
// counting up to `stopAt` at most.
size_t CountColors(const RgbaImage& rgba, size_t stopAt);

// Colour difference of two sRGB colours in Oklab, scaled so that 1.0 is a
// just-noticeable difference (about 0.01 in Oklab units).
double PerceptualDistance(Rgb a, Rgb b);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
