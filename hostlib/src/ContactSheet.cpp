/*
 * Draws an overview sheet of many frames: a header strip above a grid of thumbnails, each with its
 * page's rectangle outlined and a short label beneath. LayOutSheet fixes all sizes from the screen
 * size and the expected count, and the ContactSheet constructor allocates the sheet from that. Add
 * then fills the cells in call order, row by row. Thumbnail does the scaling and lays transparency
 * over a checker pattern, so its results are opaque.
 */
#include "vantor/gif/ContactSheet.h"

#include <algorithm>
#include <cmath>

#include "vantor/gif/Text.h"

namespace Vantor::Gif {

namespace {

constexpr int32_t kPadding = 6;
constexpr int32_t kLabelCell = 11;  // text cell height of labels and the header
constexpr int32_t kMaxEnlargement = 8;
constexpr int32_t kCheckerSquare = 8;
constexpr int32_t kMinSheetWidth = 320;
constexpr Rgb kBackground{40, 40, 40};
constexpr Rgb kLabelColour{230, 230, 230};
constexpr Rgb kHeaderColour{255, 255, 255};
constexpr Rgb kOutlineColour{255, 0, 200};

int32_t DefaultThumbnailSize(int32_t count) {
  if (count <= 12) return 240;
  if (count <= 48) return 160;
  if (count <= 200) return 120;
  return 96;
}

const char* ShortDisposal(uint32_t disposal) {
  switch (disposal) {
    case kDisposalUnspecified:
      return "none";
    case kDisposalKeep:
      return "keep";
    case kDisposalClearToBackground:
      return "clear";
    case kDisposalRestorePrevious:
      return "prev";
    default:
      return "?";
  }
}

// x1 and y1 are exclusive. The rectangle is clipped to the image, and one that ends up empty or
// reversed draws nothing.
void Fill(RgbaImage& image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb c) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, image.width), y1 = std::min(y1, image.height);
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) {
      uint8_t* p = image.At(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
}

}  // namespace

int32_t SheetLayout::PictureX(int32_t index) const {
  // Cells run left to right, then down: with 4 columns, index 5 is column 1 of row 1. The max
  // guards against dividing by zero in a layout that was never filled.
  return kPadding + (index % std::max(columns, 1)) * cellWidth;
}

int32_t SheetLayout::PictureY(int32_t index) const {
  return headerHeight + (index / std::max(columns, 1)) * cellHeight;
}

SheetLayout LayOutSheet(uint32_t screenWidth, uint32_t screenHeight, int32_t count,
                        const SheetOptions& options) {
  SheetLayout l;
  count = std::max(count, 1);
  const int32_t size =
      options.thumbnailSize > 0 ? options.thumbnailSize : DefaultThumbnailSize(count);
  const uint32_t w = std::max<uint32_t>(screenWidth, 1), h = std::max<uint32_t>(screenHeight, 1);
  const uint32_t longer = std::max(w, h);
  if (longer <= uint32_t(size)) {
    // Small screens grow by a whole factor, so every source pixel becomes an equal square: 64x32
    // at size 240 gives factor 3 and 192x96.
    const int32_t factor =
        std::clamp<int32_t>(int32_t(uint32_t(size) / longer), 1, kMaxEnlargement);
    l.thumbWidth = int32_t(w) * factor;
    l.thumbHeight = int32_t(h) * factor;
  } else {
    // The longer side becomes `size` and the other follows in proportion, 640x480 at 240 giving
    // 240x180. At least one pixel remains, even for a 1000x1 screen.
    l.thumbWidth = std::max<int32_t>(1, int32_t(std::lround(double(w) * size / longer)));
    l.thumbHeight = std::max<int32_t>(1, int32_t(std::lround(double(h) * size / longer)));
  }
  l.labelHeight = kLabelCell;
  // Narrow thumbnails still get a cell with room for a label.
  l.cellWidth = std::max(l.thumbWidth, 8 * kLabelCell) + kPadding;
  l.cellHeight = l.thumbHeight + 2 + kLabelCell + kPadding;
  if (options.columns > 0) {
    l.columns = std::min(options.columns, count);
  } else {
    // About 16:10 overall.
    const double ideal = std::sqrt(double(count) * l.cellHeight / l.cellWidth * 1.6);
    l.columns = std::clamp<int32_t>(int32_t(std::lround(ideal)), 1, count);
  }
  // Rounds up so that a partly filled last row still gets its space.
  l.rows = (count + l.columns - 1) / l.columns;
  l.headerHeight = kPadding + kLabelCell + kPadding;
  l.width = std::max(kPadding + l.columns * l.cellWidth, kMinSheetWidth);
  l.height = l.headerHeight + l.rows * l.cellHeight;
  return l;
}

Rgb CheckerColour(int32_t x, int32_t y) {
  const bool light = ((x / kCheckerSquare) + (y / kCheckerSquare)) % 2 == 0;
  return light ? Rgb{204, 204, 204} : Rgb{153, 153, 153};
}

// Each output pixel averages the block of source pixels it covers on an axis that shrinks, and
// repeats the nearest earlier one on an axis that grows. An empty frame returns the new image
// undrawn.
RgbaImage Thumbnail(const RgbaImage& frame, int32_t width, int32_t height) {
  RgbaImage out(width, height);
  if (frame.width <= 0 || frame.height <= 0) return out;
  const bool shrinkX = width < frame.width, shrinkY = height < frame.height;
  for (int32_t y = 0; y < height; ++y) {
    const int32_t sy0 = int32_t(int64_t(y) * frame.height / height);
    const int32_t sy1 =
        shrinkY ? std::max(int32_t(int64_t(y + 1) * frame.height / height), sy0 + 1) : sy0 + 1;
    for (int32_t x = 0; x < width; ++x) {
      const int32_t sx0 = int32_t(int64_t(x) * frame.width / width);
      // Blocks meet without gap or overlap: 10 columns shrunk to 4 are split as 0-2, 2-5, 5-7 and
      // 7-10, ends exclusive. At least one pixel is taken, so n is never 0 below.
      const int32_t sx1 =
          shrinkX ? std::max(int32_t(int64_t(x + 1) * frame.width / width), sx0 + 1) : sx0 + 1;
      // Premultiplied sums, so that transparent pixels add no colour.
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int32_t sy = sy0; sy < sy1; ++sy)
        for (int32_t sx = sx0; sx < sx1; ++sx) {
          const uint8_t* p = frame.At(sx, sy);
          r += uint64_t(p[0]) * p[3];
          g += uint64_t(p[1]) * p[3];
          b += uint64_t(p[2]) * p[3];
          a += p[3];
          ++n;
        }
      const Rgb under = CheckerColour(x, y);
      // The checker colour fills whatever alpha leaves uncovered, and total / 2 rounds to nearest.
      // One red pixel of alpha 128 over 204 gives (255 * 128 + 204 * 127 + 127) / 255 = 230 for
      // red and 102 for green.
      const uint64_t total = 255 * n, uncovered = total - a;
      uint8_t* q = out.At(x, y);
      q[0] = uint8_t((r + uint64_t(under.r) * uncovered + total / 2) / total);
      q[1] = uint8_t((g + uint64_t(under.g) * uncovered + total / 2) / total);
      q[2] = uint8_t((b + uint64_t(under.b) * uncovered + total / 2) / total);
      q[3] = 255;
    }
  }
  return out;
}

ContactSheet::ContactSheet(uint32_t screenWidth, uint32_t screenHeight, int32_t count,
                           const SheetOptions& options)
    : layout_(LayOutSheet(screenWidth, screenHeight, count, options)),
      screenWidth_(std::max<uint32_t>(screenWidth, 1)),
      screenHeight_(std::max<uint32_t>(screenHeight, 1)),
      sheet_(layout_.width, layout_.height) {
  Fill(sheet_, 0, 0, sheet_.width, sheet_.height, kBackground);
}

void ContactSheet::SetHeader(const std::string& text) {
  // The strip is wiped first, so a second call replaces the earlier text.
  Fill(sheet_, 0, 0, sheet_.width, layout_.headerHeight, kBackground);
  DrawText(sheet_, kPadding, kPadding, text, kLabelCell, kHeaderColour);
}

void ContactSheet::Add(const RgbaImage& frame, const PageInfo& page) {
  const SheetLayout& l = layout_;
  // Frames beyond the grid are ignored. The grid may hold more than the expected count: 10 frames
  // in 4 columns leave 12 cells.
  if (added_ >= l.columns * l.rows) return;
  const int32_t x0 = l.PictureX(added_), y0 = l.PictureY(added_);
  ++added_;
  const RgbaImage thumb = Thumbnail(frame, l.thumbWidth, l.thumbHeight);
  for (int32_t y = 0; y < thumb.height; ++y)
    std::copy_n(thumb.At(0, y), size_t(thumb.width) * 4, sheet_.At(x0, y0 + y));

  // The page's own rectangle, in thumbnail pixels and clipped to it.
  const PageAttributes& a = page.attributes;
  auto toX = [&](int64_t v) {
    return int32_t(std::clamp<int64_t>(v * l.thumbWidth / int64_t(screenWidth_), 0, l.thumbWidth));
  };
  auto toY = [&](int64_t v) {
    return int32_t(
        std::clamp<int64_t>(v * l.thumbHeight / int64_t(screenHeight_), 0, l.thumbHeight));
  };
  const int32_t left = toX(a.left), top = toY(a.top);
  // Keeps the outline at least one pixel wide. On a 640 wide screen with a 240 wide thumbnail,
  // left 100 and width 1 both scale to 37, so right becomes 38.
  const int32_t right = std::max(toX(int64_t(a.left) + page.width), left + 1);
  const int32_t bottom = std::max(toY(int64_t(a.top) + page.height), top + 1);
  if (left < l.thumbWidth && top < l.thumbHeight && page.width > 0 && page.height > 0) {
    const int32_t r = std::min(right, l.thumbWidth), b = std::min(bottom, l.thumbHeight);
    Fill(sheet_, x0 + left, y0 + top, x0 + r, y0 + top + 1, kOutlineColour);
    Fill(sheet_, x0 + left, y0 + b - 1, x0 + r, y0 + b, kOutlineColour);
    Fill(sheet_, x0 + left, y0 + top, x0 + left + 1, y0 + b, kOutlineColour);
    Fill(sheet_, x0 + r - 1, y0 + top, x0 + r, y0 + b, kOutlineColour);
  }

  std::string label = std::to_string(page.page) + " " + std::to_string(a.delayMs) + "ms " +
                      ShortDisposal(a.disposal);
  if (page.plainText) label += " text";
  // Labels are clipped to their cell so that long ones do not run into the next.
  RgbaImage text(l.cellWidth - kPadding, l.labelHeight);
  for (size_t i = 0; i < text.pixels.size(); i += 4) {
    text.pixels[i] = kBackground.r, text.pixels[i + 1] = kBackground.g;
    text.pixels[i + 2] = kBackground.b, text.pixels[i + 3] = 255;
  }
  DrawText(text, 0, 0, label, kLabelCell, kLabelColour);
  const int32_t labelY = y0 + l.thumbHeight + 2;
  for (int32_t y = 0; y < text.height && labelY + y < sheet_.height; ++y)
    std::copy_n(text.At(0, y), size_t(text.width) * 4, sheet_.At(x0, labelY + y));
}

}  // namespace Vantor::Gif
