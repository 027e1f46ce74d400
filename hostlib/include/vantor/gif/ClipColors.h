// Colour reduction of the frames of a new animation before they are
// optimised: at most N colours a page, from one palette for the whole clip
// (ClipHistogram, ClipQuantizer) or from one palette a frame.
//
//   std::vector<Frame> frames = ...;  // RGBA pictures, e.g. from video
//   ReduceFrameColors(frames, {.colors = 128});
//   PageSet pages = OptimizeFrames(CompositeFrames(frames, 0, 0), ...);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Export.h"
#include "GifFile.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

enum class PaletteScope {
  Automatic,  // Clip when the frames share most colours (ClipHistogram::SharesColours)
  Clip,       // one palette built from every frame; unchanged pixels keep their index
  Frame,      // one palette for each frame
};

struct FrameColorOptions {
  // At most this many palette entries used by each page, 2-256 (in Clip,
  // by the whole animation); 0: as many as a page holds, and frames that fit
  // in 256 colours are left exact.
  int32_t colors = 0;
  int32_t bitsPerPixel = 0;  // pages of at most this depth, 1-8; 0: 8
  bool dither = true;
  PaletteScope scope = PaletteScope::Automatic;
  // One entry of the N kept free, for the transparency an optimiser gives
  // the unchanged pixels of a page.
  bool spareEntry = false;
};

struct FrameColorReport {
  size_t reducedFrames = 0;  // frames given a palette of their own or the clip's
  bool clipPalette = false;  // the clip's palette was used
};

// Replaces the RGBA frames of `frames` whose colours do not fit (and, when
// options.colors is given, palette frames that use more entries) by palette
// frames. Without options.colors and in Frame scope nothing is done: the
// optimiser reduces what does not fit in a page of the depth, page by page. Frames that fit stay
// exact unless the clip's palette is used, which maps every RGBA frame.
FrameColorReport ReduceFrameColors(std::vector<Frame>& frames, const FrameColorOptions& options);

// ReduceFrameColors over frames given one at a time, twice, for frames too
// many to hold: every frame is surveyed in order, then every frame, the
// same ones in the same order, is reduced; each comes out as
// ReduceFrameColors would leave it. Memory of a fixed size (the clip's
// histogram and the quantiser's one frame of state), whatever the number
// of frames.
class FrameColorReducer {
 public:
  // Throws std::invalid_argument for a colour count or depth out of range.
  explicit FrameColorReducer(const FrameColorOptions& options);
  ~FrameColorReducer();
  FrameColorReducer(const FrameColorReducer&) = delete;
  FrameColorReducer& operator=(const FrameColorReducer&) = delete;

  void Survey(const Frame& frame);
  void Reduce(Frame& frame);
  // The next Reduce is of the first frame again, reduced as it was the
  // first time: for frames walked more than once.
  void Restart();
  // After the last Reduce: what was done.
  const FrameColorReport& report() const;

 private:
  struct VANTOR_GIF_HIDDEN State;
  std::unique_ptr<State> state_;
};

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
