// Composites the pages of an animation onto its logical screen the way
// viewers show them: the canvas starts transparent, every page is drawn at
// its position with its transparent index left out, and its disposal method
// is applied before the next page is drawn (0/1 keep it, 2 clears its
// rectangle to transparent, 3 puts back the canvas from before the page).
// Pages reaching outside the screen are clipped.
#pragma once

#include <cstdint>

#include "GifFile.h"
#include "Image.h"
#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

class Compositor {
 public:
  // Throws Error when the screen has more pixels than the limits allow.
  Compositor(uint32_t screenWidth, uint32_t screenHeight, Limits limits = {});
  // The constructor's refusal alone, for a caller with more to check before
  // the screen is allocated.
  static void CheckScreen(uint32_t screenWidth, uint32_t screenHeight, const Limits& limits);
  // A screen that starts as `start` instead of transparent (the rest of an
  // animation drawn over what its first part left).
  explicit Compositor(RgbaImage start) : canvas_(std::move(start)) {}

  // Draws the page and returns the frame as shown while the page is on screen.
  const RgbaImage& Add(const Page& page);
  // The same for an RGBA page with these attributes: alpha below 128 leaves
  // the canvas, any other alpha draws the colour opaque.
  const RgbaImage& Add(const RgbaImage& image, const PageAttributes& attributes);
  const RgbaImage& frame() const { return canvas_; }
  // The canvas as the next page finds it: the last page's disposal applied.
  RgbaImage Next() const;

 private:
  void ApplyPendingDisposal();
  void BeginPage(const PageAttributes& attributes);
  void EndPage(const PageAttributes& attributes, int32_t width, int32_t height);

  RgbaImage canvas_;
  RgbaImage saved_;  // canvas before a page with disposal 3
  bool restorePending_ = false;
  bool clearPending_ = false;
  int32_t clearLeft_ = 0, clearTop_ = 0, clearWidth_ = 0, clearHeight_ = 0;
};

// The screen size used for compositing: the file's, or when it is zero the
// size that covers the first page.
void CompositeScreenSize(GifReader& reader, uint32_t* width, uint32_t* height);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
