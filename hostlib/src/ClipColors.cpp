// Colour reduction of new frames: the test for one palette over the whole
// clip, and the frames mapped to it in order so that unchanged pixels keep
// their index.
#include "vantor/gif/ClipColors.h"

#include <algorithm>
#include <stdexcept>

#include "vantor/gif/Png.h"
#include "vantor/gif/Quantizer.h"

namespace Vantor::Gif {

namespace {

// The number of distinct entries a palette frame uses, the transparent one among them.
size_t EntriesUsed(const IndexedImage& image) {
  std::vector<bool> used(256, false);
  for (uint8_t v : image.pixels) used[v] = true;
  return size_t(std::count(used.begin(), used.end(), true));
}

void TakeResult(Frame& frame, QuantizeResult&& result) {
  frame.attributes.transparentIndex = result.transparentIndex;
  frame.image = std::move(result.image);
}

}  // namespace

FrameColorReport ReduceFrameColors(std::vector<Frame>& frames, const FrameColorOptions& options) {
  if (options.colors != 0 && (options.colors < 2 || options.colors > 256))
    throw std::invalid_argument("the colour count must be 2 to 256");
  if (options.bitsPerPixel < 0 || options.bitsPerPixel > 8)
    throw std::invalid_argument("bits must be 1 to 8");
  size_t capacity = options.bitsPerPixel ? size_t(1) << options.bitsPerPixel : 256;
  if (options.colors) capacity = std::min(capacity, size_t(options.colors));
  // The entries a frame may bring, its transparent one among them. Without
  // a colour count a frame that fits a page of the depth stays exact, as
  // the optimiser keeps it.
  const size_t allowed =
      options.colors && options.spareEntry ? std::max<size_t>(1, capacity - 1) : capacity;

  if (options.colors)
    for (Frame& frame : frames)
      if (const auto* indexed = std::get_if<IndexedImage>(&frame.image);
          indexed && EntriesUsed(*indexed) > allowed)
        frame.image = ToRgba(*indexed, frame.attributes.transparentIndex);
  auto tooMany = [&](const Frame& frame) {
    const auto* rgba = std::get_if<RgbaImage>(&frame.image);
    return rgba && CountColors(*rgba, allowed + 1) > allowed;
  };
  if (std::none_of(frames.begin(), frames.end(), tooMany)) return {};

  PaletteScope scope = options.scope;
  ClipHistogram histogram;
  if (scope != PaletteScope::Frame)
    for (const Frame& frame : frames)
      if (const auto* rgba = std::get_if<RgbaImage>(&frame.image)) histogram.Add(*rgba);
  if (scope == PaletteScope::Automatic)
    scope = histogram.SharesColours() ? PaletteScope::Clip : PaletteScope::Frame;

  FrameColorReport report;
  if (scope == PaletteScope::Frame) {
    if (!options.colors) return report;
    QuantizeOptions q;
    q.maxColors = int32_t(allowed);
    q.dither = options.dither;
    for (Frame& frame : frames)
      if (tooMany(frame)) {
        TakeResult(frame, Quantize(std::get<RgbaImage>(frame.image), q));
        ++report.reducedFrames;
      }
    return report;
  }

  const bool transparentEntry = histogram.transparent();
  // The optimiser's transparency for unchanged pixels and the frames' own
  // transparent pixels share one entry.
  const size_t opaque =
      std::max<size_t>(1, capacity - (transparentEntry || options.spareEntry ? 1 : 0));
  ClipQuantizer quantizer(histogram.Palette(opaque), transparentEntry, options.dither,
                          histogram.NoiseLevel());
  for (Frame& frame : frames)
    if (const auto* rgba = std::get_if<RgbaImage>(&frame.image)) {
      TakeResult(frame, quantizer.Next(*rgba));
      ++report.reducedFrames;
    }
  report.clipPalette = true;
  return report;
}

}  // namespace Vantor::Gif
