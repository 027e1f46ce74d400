// Lossless changes of an animation's geometry, made on its indices: crop,
// rotate and flip. Every page keeps its palette, its indices (moved, never
// recoloured), its disposal, transparent index, delay, interlacing and
// comment; the screen and the page positions move with the pixels. The new
// file shows the old frames with the same operation applied, exactly.
// Every transform here, resize and colors too, keeps the blocks the pages
// do not make (XMP, colour profiles and other application blocks, unknown
// extensions, further comments and those behind the last page) byte for
// byte, in front of the page that shows the one they stood in front of:
// a colour profile still holds for the same colours, and metadata that
// names the old size or orientation is left as the user wrote it.
//
//   Vantor::Gif::IndexGeometry turn;
//   turn.quarterTurns = 1;  // 90 degrees clockwise
//   Vantor::Gif::TransformGifFile("in.gif", "out.gif", turn);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Export.h"
#include "GifFile.h"
#include "Image.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

struct CropRect {
  uint32_t left = 0, top = 0, width = 0, height = 0;
};

// What happens to the screen: cropped first (none: the whole screen), then
// flipped, then turned clockwise by quarter turns.
struct IndexGeometry {
  std::optional<CropRect> crop;
  bool flipHorizontal = false;  // left and right change places
  bool flipVertical = false;    // top and bottom change places
  int32_t quarterTurns = 0;     // 0-3, clockwise
};

struct TransformReport {
  int32_t pagesBefore = 0;
  int32_t pagesAfter = 0;
  uint32_t screenWidth = 0;  // of the new file
  uint32_t screenHeight = 0;
  uint64_t bytesBefore = 0;
  uint64_t bytesAfter = 0;
};

// The rectangle of the screen that some frame of the file shows: the
// bounding box of every pixel a page draws (not at its transparent index)
// inside the screen. Throws Error when no page draws anything.
CropRect DrawnArea(const std::string& path, Limits limits = {});

// Writes `in` with `geometry` applied as `out` (which may be `in`: then in
// place, whole or not at all). A crop clips every page to the new screen; a
// page that falls wholly outside it is left out and its delay added to the
// page in front of it, unless the frame it shows differs from that page's
// (the page before clears or restores part of the new screen) or it carries
// a comment: then it stays as a one-pixel transparent page. Throws Error when
// the crop reaches outside the screen or is empty, and for a damaged file or
// one with plain-text pages.
TransformReport TransformGifFile(const std::string& in, const std::string& out,
                                 const IndexGeometry& geometry, Limits limits = {});

// Resampling a shown frame. Colours are averaged in linear light with alpha
// premultiplied, so a flat area keeps its colour, an edge against a
// transparent area keeps the colour of its opaque side, and a transparent
// area stays transparent; alpha below one half becomes transparent.
enum class ResizeFilter {
  Lanczos,  // windowed sinc (3 lobes), widened by the factor when shrinking; sharp when growing
  Box,      // area averaging: each new pixel the mean of the old pixels it covers
  Nearest,  // the old pixel nearest to each new pixel's centre: no new colours
};

RgbaImage Resample(const RgbaImage& frame, int32_t width, int32_t height, ResizeFilter filter);

struct ResizeOptions {
  uint32_t width = 0;  // the new screen, at least 1x1 and at most 65535 each way
  uint32_t height = 0;
  ResizeFilter filter = ResizeFilter::Lanczos;
  bool dither = true;  // when a frame's new colours must be reduced
  // Frames resampled and quantised at once: 0 one per core, 1 all on the
  // caller's thread. The file is the same either way.
  int32_t threads = 0;
  Limits limits;
};

// Writes `in` resized to the new screen as `out` (which may be `in`): every
// frame as shown is resampled, its colours reduced where they do not fit
// one table shared by the frames (a frame it serves badly gets its own),
// a new pixel within a few levels of the one before it keeps that one's
// colour, so still areas stay still, and the frames are optimised as
// `optimize` does. Delays, user-input flags, the loop count, comments and
// the other blocks stay. Frames are resampled on several threads, a few
// at a time in memory; the resampled animation is staged in a temporary
// file that the optimiser reads.
TransformReport ResizeGifFile(const std::string& in, const std::string& out,
                              const ResizeOptions& options);

struct ColorOptions {
  int32_t colors = 256;  // 2-256 entries, the transparent one among them
  bool local = false;    // one palette per page instead of one for the animation
  bool dither = true;    // error diffusion
  int32_t lossy = 0;     // the pages saved lossily at this level (Lossy.h), after the mapping
  int32_t threads = 0;   // frames mapped at once, as for ResizeOptions
  Limits limits;
};

// Writes `in` with at most `colors` colours as `out` (which may be `in`):
// one palette built from a sample of every frame, or with `local` one per
// frame; every frame as shown mapped to it and the frames optimised again
// as `optimize` does. Transparency, delays, user-input flags, the loop
// count and the comment in front of each page stay. A file whose pages can
// leave pixels transparent spends one entry on transparency.
TransformReport ReduceColorsGifFile(const std::string& in, const std::string& out,
                                    const ColorOptions& options);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
