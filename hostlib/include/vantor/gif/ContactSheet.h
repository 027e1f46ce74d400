// A contact sheet: every composited frame of an animation as a labelled
// thumbnail in a grid, with a header line about the file. Frames are shrunk
// into the sheet as they arrive, so a long animation costs the sheet and one
// frame, not all its frames.
#pragma once

#include <cstdint>
#include <string>

#include "GifFile.h"
#include "Image.h"
#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

struct SheetOptions {
  int32_t columns = 0;        // 0: chosen from the number of thumbnails
  int32_t thumbnailSize = 0;  // longer side of a thumbnail in pixels; 0: chosen from the count
};

// Where things go on a sheet; all in sheet pixels.
struct SheetLayout {
  int32_t columns = 0, rows = 0;
  int32_t thumbWidth = 0, thumbHeight = 0;  // the frame's picture in a cell
  int32_t cellWidth = 0, cellHeight = 0;    // picture, label and spacing
  int32_t headerHeight = 0;
  int32_t labelHeight = 0;  // text cell height of labels and header
  int32_t width = 0, height = 0;
  // Top-left corner of the picture of the thumbnail with this index (from 0).
  int32_t PictureX(int32_t index) const;
  int32_t PictureY(int32_t index) const;
};

// The grid for `count` thumbnails of a screen of the given size.
SheetLayout LayOutSheet(uint32_t screenWidth, uint32_t screenHeight, int32_t count,
                        const SheetOptions& options);

class ContactSheet {
 public:
  ContactSheet(uint32_t screenWidth, uint32_t screenHeight, int32_t count,
               const SheetOptions& options = {});
  const SheetLayout& layout() const { return layout_; }

  // The header line ("anim.gif  320x240  12 pages  loops forever  2.40 s").
  void SetHeader(const std::string& text);
  // Puts the next thumbnail: the composited frame over a checkerboard, the
  // page's own rectangle outlined, and a label with its number, delay and
  // disposal below it.
  void Add(const RgbaImage& frame, const PageInfo& page);
  const RgbaImage& image() const { return sheet_; }

 private:
  SheetLayout layout_;
  uint32_t screenWidth_, screenHeight_;
  int32_t added_ = 0;
  RgbaImage sheet_;
};

// The frame shrunk (area average) or enlarged (whole multiples, nearest
// pixel) to width x height, composited over a grey checkerboard of 8-pixel
// squares, opaque.
RgbaImage Thumbnail(const RgbaImage& frame, int32_t width, int32_t height);

// The colour of the checkerboard under a thumbnail's pixel.
Rgb CheckerColour(int32_t x, int32_t y);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
