// Lossy compression: a page's indices changed, each to a colour near its
// own, so that the LZW coder of the save finds longer strings. The page is
// then saved exactly as any other, so the file stays a GIF every decoder
// reads; only the colours shown move, each by at most the level's bound.
//
//   Vantor::Gif::LossyOptions lossy;
//   lossy.level = 20;  // no pixel's colour moves farther than 20
//   lossy.transparentIndex = page.attributes.transparentIndex;
//   Vantor::Gif::MakeLossy(image, lossy);
//
// The level is a distance in RGB, 0-255 a channel: a pixel may show any
// colour of the palette whose Euclidean distance from its own colour is at
// most the level (20 moves a grey by up to 11 in each channel, or 20 in one).
// Level 0 leaves every index as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Export.h"
#include "Image.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

constexpr int32_t kMaxLossyLevel = 255;

// Whether `shown` is close enough to `wanted` for `level`.
bool WithinLossyBound(Rgb shown, Rgb wanted, int32_t level);

struct LossyOptions {
  int32_t level = 0;  // 0-255, see above
  // Pixels at this index stay there, and no other pixel goes to it.
  std::optional<uint8_t> transparentIndex;
  // The order the save codes the rows in: an interlaced page's rows go in
  // four passes, and the strings the coder finds follow that order.
  bool interlaced = false;
  // The page's depth (bits per pixel): where the coder's table starts, and
  // so when it fills and starts again, and the indices a pixel may take
  // (below 2^codeBits; raised where the page's own indices need more).
  int32_t codeBits = 8;
  // Entries the pixels may be moved to: the first `colours` of the palette
  // (0: all). Entries past it may be padding that a local table leaves out.
  size_t colours = 0;
};

// Rewrites image.pixels in place and returns how many changed. Each pixel
// keeps an index whose palette colour is within the bound of its own
// colour; transparent pixels stay transparent and opaque ones opaque;
// indices past the palette stay as they are. The cost grows with the
// pixels (and, for a large level, the palette's size), never with their
// square: the coder's table is followed as the save will build it, and
// each string chosen among those the table has that suit the pixels ahead,
// for the fewest codes per pixel at the least error against the colours
// around them (which, on a dithered page, undoes dither rather than adding
// to it). Threads may call it at once: each keeps its own buffers from one
// call to the next (those of a page over 1,048,576 pixels are let go).
size_t MakeLossy(IndexedImage& image, const LossyOptions& options);

// Whether a frame shows `wanted` within the level's bound: the same size,
// transparent (alpha below 128) where it is, and elsewhere each colour
// within the bound of the wanted one. Level 0 asks for the same colours.
bool ShowsWithinLossyBound(const RgbaImage& shown, const RgbaImage& wanted, int32_t level);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
