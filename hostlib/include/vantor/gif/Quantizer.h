// Turns RGBA pixels into a palette image of at most 2^bits colours: the
// exact colours when they fit, otherwise a median-cut palette built in the
// Oklab perceptual space and refined by k-means, with error diffusion
// (serpentine Floyd-Steinberg in sRGB, on by default) that keeps the tone of
// every area and never reaches for an entry more than one palette step from
// the pixel's own colour. Pixels with alpha below 128 share one transparent
// index. For video-like clips, ClipHistogram builds one palette from every
// frame and ClipQuantizer maps the frames to it, keeping the index of each
// pixel that did not change beyond noise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Export.h"
#include "Image.h"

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

// The colours of a clip, added frame by frame in memory of a fixed size
// whatever the number of frames (cells of 4 levels a channel with the sums
// of their colours, and the frame before to measure noise against), and
// from them one palette for the whole clip.
class ClipHistogram {
 public:
  ClipHistogram();
  void Add(const RgbaImage& frame);
  // At most `colors` opaque entries (1-256).
  std::vector<Rgb> Palette(size_t colors) const;
  bool transparent() const { return transparent_; }
  size_t frames() const { return frames_; }
  // Whether the frames look like one clip, so that one palette serves them
  // better than one each: in at least three quarters of the pairs of
  // neighbouring frames, 90% of the later frame's opaque pixels lie in
  // colour cells (16 levels a channel) that the earlier frame uses too.
  // False for one frame.
  bool SharesColours() const;
  // How far (in levels of any channel) still pixels move from frame to frame
  // with the source's noise: 0 for a clean source, at most 8.
  int NoiseLevel() const;

 private:
  std::vector<uint64_t> count_;
  std::vector<std::array<uint64_t, 3>> sum_;
  std::vector<bool> lastUsed_;     // the cells of the frame before
  std::vector<uint8_t> previous_;  // the frame before
  int32_t width_ = 0, height_ = 0;
  std::array<uint64_t, 17> smallMoves_{};  // pixels by their largest channel change, up to 16
  size_t frames_ = 0, sharingPairs_ = 0;
  bool transparent_ = false;
};

// Maps the frames of a clip, in order, to one palette (with error diffusion
// when `dither`). A pixel whose colour stayed within `noise` levels (in
// every channel; ClipHistogram::NoiseLevel) of the colour it had when its
// index was chosen keeps that index, so still areas stay index-identical
// from frame to frame and an optimiser can leave them out; one that moved a
// little more keeps it while the entry still serves its colour. Every result
// has the palette given plus, when `transparentEntry`, a last entry for the
// pixels with alpha below 128. Holds one frame's state.
class ClipQuantizer {
 public:
  ClipQuantizer(std::vector<Rgb> palette, bool transparentEntry, bool dither, int noise = 0);
  QuantizeResult Next(const RgbaImage& frame);

 private:
  std::vector<Rgb> palette_;
  bool transparentEntry_, dither_;
  int noise_ = 0, tolerance_ = 0;
  int32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> anchor_, indices_;
};

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
