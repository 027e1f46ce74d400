// Comparing two GIF files as a viewer shows them: screen size, loop count,
// page count, each page's delay and each composited frame (fully
// transparent pixels are equal whatever colour they carry). The raw form
// compares what the pages store instead: their rectangles, indices and
// palettes. The timeline form compares what is shown over time: each
// composited frame for as long as it stays on the screen, whichever pages
// show it, so two equal frames of 50 ms each equal one of 100 ms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "GifFile.h"
#include "Image.h"
#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

struct CompareOptions {
  bool raw = false;              // indices and palettes instead of composited frames
  size_t maxDifferences = 10;    // differences listed; comparing stops after that many
  bool keepFirstFrames = false;  // keep the first differing frame pair (for a picture)
  // What is shown over time instead of page by page: page counts and single
  // delays may differ, the frames shown at each moment and the total
  // duration may not. `pages` is not used then.
  bool timeline = false;
  // The pages (from 1) whose delays and frames are compared; empty: every
  // page. The others are still composited, for the frames after them.
  std::vector<int32_t> pages;
  Limits limits;
};

struct Difference {
  // "screen", "loop", "page_count", "delay", "pixels" (composited frames),
  // "rectangle", "palette", "indices" (raw pages), "duration" (timeline: the
  // two files' total display time)
  std::string kind;
  int32_t page = 0;        // 0 for the file-wide kinds; in a timeline, A's page
  int32_t x = -1, y = -1;  // first differing pixel, for pixels and indices
  std::string a, b;        // the two values as text
  uint64_t count = 0;      // differing pixels or entries on that page
  int32_t pageB = 0;       // in a timeline: B's page shown at the same time
  int64_t atMs = -1;       // in a timeline: when the frames start to differ
  // One line of text: "page 3: 17 pixels differ, first at 10,4: #ff0000ff vs
  // #00ff00ff"; in a timeline "at 1200 ms (page 3 vs page 2): 17 pixels ...".
  std::string Describe() const;
};

struct Comparison {
  bool same = true;
  std::vector<Difference> differences;
  // With keepFirstFrames: the frames (composited, or the raw pages as RGBA)
  // of the first page whose pixels differ.
  int32_t firstFramePage = 0;
  RgbaImage frameA, frameB;
};

// Throws Error when either file cannot be read.
Comparison CompareGifs(const std::string& pathA, const std::string& pathB,
                       const CompareOptions& options = {});

// A picture of a differing frame pair: A, B, and B dimmed with the pixels
// that differ in red, side by side over a checkerboard.
RgbaImage DifferencePicture(const RgbaImage& a, const RgbaImage& b);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
