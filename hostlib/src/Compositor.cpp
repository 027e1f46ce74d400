/*
 * Builds the frames a viewer sees by drawing GIF pages one after another onto a canvas. Each Add
 * first carries out the disposal left by the previous page (BeginPage), draws the clipped page,
 * then notes its own clearing (EndPage). Disposal is thus delayed by one page, and the canvas
 * between calls shows the latest page as displayed. Pages must be added in file order, and the
 * returned reference is to the canvas itself, which the next Add changes.
 */
#include "vantor/gif/Compositor.h"

#include <algorithm>
#include <cstring>

namespace Vantor::Gif {

namespace {
// The part of a w x h rectangle at (left, top) that lies on the screen.
struct Clip {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // screen coordinates, x1/y1 exclusive
};
// Works in 64 bits so that left + w cannot overflow. On a screen 10 wide, left -5 and w 20 give 0
// to 10; left 20 and w 5 give 10 to 10, which is empty.
Clip ClipTo(int64_t left, int64_t top, int64_t w, int64_t h, int64_t screenW, int64_t screenH) {
  Clip c;
  c.x0 = int32_t(std::clamp<int64_t>(left, 0, screenW));
  c.y0 = int32_t(std::clamp<int64_t>(top, 0, screenH));
  c.x1 = int32_t(std::clamp<int64_t>(left + w, 0, screenW));
  c.y1 = int32_t(std::clamp<int64_t>(top + h, 0, screenH));
  return c;
}
}  // namespace

void Compositor::CheckScreen(uint32_t screenWidth, uint32_t screenHeight, const Limits& limits) {
  // Multiplied in 64 bits, as the product of two 32-bit sides may not fit in 32.
  uint64_t area = uint64_t(screenWidth) * uint64_t(screenHeight);
  if (area > limits.maxPixelsPerPage)
    throw LimitExceeded("", 0, LimitExceeded::Kind::kPixelsPerPage, area, limits.maxPixelsPerPage,
                        "the screen is " + std::to_string(screenWidth) + "x" +
                            std::to_string(screenHeight) + ", more than the limit of " +
                            std::to_string(limits.maxPixelsPerPage) + " pixels");
}

Compositor::Compositor(uint32_t screenWidth, uint32_t screenHeight, Limits limits) {
  CheckScreen(screenWidth, screenHeight, limits);
  canvas_ = RgbaImage(int32_t(screenWidth), int32_t(screenHeight));
}

void Compositor::ApplyPendingDisposal() {
  // At most one of the two actions is pending, since both are set from one page's disposal. The
  // swap avoids a copy; saved_ is filled anew before it is used again.
  if (restorePending_) {
    canvas_.pixels.swap(saved_.pixels);
    restorePending_ = false;
  }
  if (clearPending_) {
    for (int32_t y = clearTop_; y < clearTop_ + clearHeight_; ++y)
      std::memset(canvas_.At(clearLeft_, y), 0, size_t(clearWidth_) * 4);
    clearPending_ = false;
  }
}

// Gives the canvas as the next page will find it, without changing any state. It must mirror
// ApplyPendingDisposal.
RgbaImage Compositor::Next() const {
  RgbaImage next = restorePending_ ? saved_ : canvas_;
  if (clearPending_)
    for (int32_t y = clearTop_; y < clearTop_ + clearHeight_; ++y)
      std::memset(next.At(clearLeft_, y), 0, size_t(clearWidth_) * 4);
  return next;
}

void Compositor::BeginPage(const PageAttributes& a) {
  ApplyPendingDisposal();
  if ((a.disposal & 7) == kDisposalRestorePrevious) {
    // Saved after the earlier disposal and before this page draws, so the restore removes this
    // page alone.
    saved_ = canvas_;
    restorePending_ = true;
  }
}

void Compositor::EndPage(const PageAttributes& a, int32_t w, int32_t h) {
  if ((a.disposal & 7) == kDisposalClearToBackground) {
    Clip c = ClipTo(a.left, a.top, std::max(w, 0), std::max(h, 0), canvas_.width, canvas_.height);
    // A rectangle wholly off the screen leaves nothing to clear. Clearing writes zero bytes, so
    // the area becomes transparent and takes no background colour.
    clearPending_ = c.x1 > c.x0 && c.y1 > c.y0;
    clearLeft_ = c.x0;
    clearTop_ = c.y0;
    clearWidth_ = c.x1 - c.x0;
    clearHeight_ = c.y1 - c.y0;
  }
}

const RgbaImage& Compositor::Add(const Page& page) {
  const PageAttributes& a = page.info.attributes;
  const IndexedImage& image = page.image;
  BeginPage(a);
  const int32_t w = image.width, h = image.height;
  // An image whose pixel data does not match its size draws nothing, but its disposal still
  // applies to the declared rectangle.
  const bool complete = w > 0 && h > 0 && image.pixels.size() == size_t(w) * size_t(h);
  Clip clip =
      ClipTo(a.left, a.top, complete ? w : 0, complete ? h : 0, canvas_.width, canvas_.height);
  // Colours of all 256 indices: entries past the palette draw black.
  uint8_t colours[256][4] = {};
  for (size_t i = 0; i < 256; ++i) {
    colours[i][3] = 255;
    if (i < image.palette.size()) {
      colours[i][0] = image.palette[i].r;
      colours[i][1] = image.palette[i].g;
      colours[i][2] = image.palette[i].b;
    }
  }
  // -1 matches no index, as indices run from 0 to 255.
  const int transparent = a.transparentIndex ? int(*a.transparentIndex) : -1;
  // Rows after damage were never decoded: the screen shows what was under them.
  const bool partial = page.rowsDecoded.size() == size_t(h);
  for (int32_t y = clip.y0; y < clip.y1; ++y) {
    if (partial && !page.rowsDecoded[size_t(y - a.top)]) continue;
    const uint8_t* src =
        image.pixels.data() + size_t(y - a.top) * size_t(w) + size_t(clip.x0 - a.left);
    uint8_t* dst = canvas_.At(clip.x0, y);
    for (int32_t x = clip.x0; x < clip.x1; ++x, ++src, dst += 4) {
      if (*src == transparent) continue;
      std::memcpy(dst, colours[*src], 4);
    }
  }
  EndPage(a, w, h);
  return canvas_;
}

const RgbaImage& Compositor::Add(const RgbaImage& image, const PageAttributes& a) {
  BeginPage(a);
  const int32_t w = image.width, h = image.height;
  const bool complete = w > 0 && h > 0 && image.pixels.size() == size_t(w) * size_t(h) * 4;
  Clip clip =
      ClipTo(a.left, a.top, complete ? w : 0, complete ? h : 0, canvas_.width, canvas_.height);
  for (int32_t y = clip.y0; y < clip.y1; ++y) {
    const uint8_t* src = image.At(clip.x0 - a.left, y - a.top);
    uint8_t* dst = canvas_.At(clip.x0, y);
    for (int32_t x = clip.x0; x < clip.x1; ++x, src += 4, dst += 4) {
      // Alpha is reduced to drawn or not drawn: 127 leaves the canvas alone, 128 is drawn fully
      // opaque.
      if (src[3] < 128) continue;
      std::memcpy(dst, src, 3);
      dst[3] = 255;
    }
  }
  EndPage(a, w, h);
  return canvas_;
}

// A zero side is replaced by the far edge of page 1: left 10 and width 50 give 60. The sides are
// filled separately, and one can still come out as 0, so callers must check.
void CompositeScreenSize(GifReader& reader, uint32_t* width, uint32_t* height) {
  *width = reader.screenWidth();
  *height = reader.screenHeight();
  if (*width != 0 && *height != 0) return;
  PageInfo first = reader.info(1);
  int64_t right = int64_t(first.attributes.left) + first.width;
  int64_t bottom = int64_t(first.attributes.top) + first.height;
  if (*width == 0) *width = uint32_t(std::clamp<int64_t>(right, 0, 65535));
  if (*height == 0) *height = uint32_t(std::clamp<int64_t>(bottom, 0, 65535));
}

}  // namespace Vantor::Gif
