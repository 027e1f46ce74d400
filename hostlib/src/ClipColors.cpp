// Colour reduction of new frames: the test for one palette over the whole
// clip, and the frames mapped to it in order so that unchanged pixels keep
// their index.
#include "vantor/gif/ClipColors.h"

#include <algorithm>
#include <optional>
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

struct VANTOR_GIF_HIDDEN FrameColorReducer::State {
  FrameColorOptions options;
  size_t capacity = 256;
  // The entries a frame may bring, its transparent one among them. Without
  // a colour count a frame that fits a page of the depth stays exact, as
  // the optimiser keeps it.
  size_t allowed = 256;
  bool anyTooMany = false;
  bool surveyed = false;  // the scope is chosen
  PaletteScope scope = PaletteScope::Automatic;
  ClipHistogram histogram;
  std::optional<ClipQuantizer> quantizer;
  std::vector<Rgb> palette;  // the clip's, and what its quantiser starts from
  bool transparentClip = false;
  int noise = 0;
  FrameColorReport report;

  // Palette frames that use more entries than allowed are reduced as RGBA.
  bool Unpacks(const Frame& frame) const {
    const auto* indexed = std::get_if<IndexedImage>(&frame.image);
    return options.colors && indexed && EntriesUsed(*indexed) > allowed;
  }
  bool TooMany(const RgbaImage& rgba) const { return CountColors(rgba, allowed + 1) > allowed; }
  bool TooMany(const Frame& frame) const {
    const auto* rgba = std::get_if<RgbaImage>(&frame.image);
    return rgba && TooMany(*rgba);
  }
  void ChooseScope() {
    surveyed = true;
    if (!anyTooMany) return;
    scope = options.scope;
    if (scope == PaletteScope::Automatic)
      scope = histogram.SharesColours() ? PaletteScope::Clip : PaletteScope::Frame;
    if (scope != PaletteScope::Clip) return;
    const bool transparentEntry = histogram.transparent();
    // The optimiser's transparency for unchanged pixels and the frames' own
    // transparent pixels share one entry.
    const size_t opaque =
        std::max<size_t>(1, capacity - (transparentEntry || options.spareEntry ? 1 : 0));
    palette = histogram.Palette(opaque);
    transparentClip = transparentEntry;
    noise = histogram.NoiseLevel();
    StartClip();
    report.clipPalette = true;
  }
  void StartClip() {
    quantizer.emplace(palette, transparentClip, options.dither, noise);
    report.reducedFrames = 0;
  }
};

FrameColorReducer::FrameColorReducer(const FrameColorOptions& options)
    : state_(std::make_unique<State>()) {
  if (options.colors != 0 && (options.colors < 2 || options.colors > 256))
    throw std::invalid_argument("the colour count must be 2 to 256");
  if (options.bitsPerPixel < 0 || options.bitsPerPixel > 8)
    throw std::invalid_argument("bits must be 1 to 8");
  State& s = *state_;
  s.options = options;
  s.capacity = options.bitsPerPixel ? size_t(1) << options.bitsPerPixel : 256;
  if (options.colors) s.capacity = std::min(s.capacity, size_t(options.colors));
  s.allowed =
      options.colors && options.spareEntry ? std::max<size_t>(1, s.capacity - 1) : s.capacity;
}

FrameColorReducer::~FrameColorReducer() = default;

void FrameColorReducer::Survey(const Frame& frame) {
  State& s = *state_;
  std::optional<RgbaImage> unpacked;
  if (s.Unpacks(frame))
    unpacked = ToRgba(std::get<IndexedImage>(frame.image), frame.attributes.transparentIndex);
  const RgbaImage* rgba = unpacked ? &*unpacked : std::get_if<RgbaImage>(&frame.image);
  if (!rgba) return;
  s.anyTooMany = s.anyTooMany || s.TooMany(*rgba);
  if (s.options.scope != PaletteScope::Frame) s.histogram.Add(*rgba);
}

void FrameColorReducer::Reduce(Frame& frame) {
  State& s = *state_;
  if (!s.surveyed) s.ChooseScope();
  if (s.Unpacks(frame))
    frame.image = ToRgba(std::get<IndexedImage>(frame.image), frame.attributes.transparentIndex);
  if (!s.anyTooMany) return;
  if (s.quantizer) {
    if (const auto* rgba = std::get_if<RgbaImage>(&frame.image)) {
      TakeResult(frame, s.quantizer->Next(*rgba));
      ++s.report.reducedFrames;
    }
    return;
  }
  if (!s.options.colors || !s.TooMany(frame)) return;
  QuantizeOptions q;
  q.maxColors = int32_t(s.allowed);
  q.dither = s.options.dither;
  TakeResult(frame, Quantize(std::get<RgbaImage>(frame.image), q));
  ++s.report.reducedFrames;
}

void FrameColorReducer::Restart() {
  State& s = *state_;
  if (!s.surveyed) return;
  if (s.quantizer) s.StartClip();
  s.report.reducedFrames = 0;
}

const FrameColorReport& FrameColorReducer::report() const {
  return state_->report;
}

FrameColorReport ReduceFrameColors(std::vector<Frame>& frames, const FrameColorOptions& options) {
  FrameColorReducer reducer(options);
  for (const Frame& frame : frames) reducer.Survey(frame);
  for (Frame& frame : frames) reducer.Reduce(frame);
  return reducer.report();
}

}  // namespace Vantor::Gif
