/*
 * Turns a UTF-8 string into a pixel mask through GDI and paints that mask into an RGBA image.
 * RenderText measures the text in a memory device context, draws it white on black into a
 * monochrome bitmap of the measured size, then unpacks the rows to one byte per pixel. DrawText
 * calls it and writes an opaque colour wherever the mask is set, clipped to the image.
 */
#include "vantor/gif/Text.h"

#include <algorithm>

#include "Internal.h"
#include "VantorKernel.h"

namespace Vantor::Gif {

namespace {

constexpr char16_t kSourceName[] = u"hostlib/src/Text";
constexpr int32_t kFontWeightNormal = 400;
constexpr uint32_t kFixedPitch = 1;
constexpr uint32_t kTextColourWhite = 0xFFFFFF;  // glyph pixels become set bits
constexpr uint32_t kDrawSingleLine = 0x20;

// The drawing objects of one rendering, released on every path.
struct DrawingObjects {
  HDC screen = nullptr;
  HDC memory = nullptr;
  HFONT font = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previousFont = nullptr;
  HGDIOBJ previousBitmap = nullptr;
  ~DrawingObjects() {
    // GDI does not delete a bitmap or font that is still selected into a device context, so the
    // previous objects go back in first.
    if (memory && previousBitmap) SelectObject(memory, previousBitmap);
    if (memory && previousFont) SelectObject(memory, previousFont);
    if (memory) V_WinDeleteDC(memory, __LINE__, kSourceName);
    if (screen) V_WinDeleteDC(screen, __LINE__, kSourceName);
    if (bitmap) V_WinDeleteObject(bitmap, __LINE__, kSourceName);
    if (font) V_WinDeleteObject(font, __LINE__, kSourceName);
  }
};

}  // namespace

TextMask RenderText(const std::string& utf8, int32_t cellHeight) {
  TextMask mask;
  const std::u16string text = detail::ToUtf16(utf8);
  if (text.empty() || cellHeight <= 0) return mask;
  DrawingObjects d;
  d.screen = V_WinCreateDCW(u"DISPLAY", nullptr, nullptr, nullptr, __LINE__, kSourceName);
  d.memory = V_WinCreateCompatibleDC(d.screen, __LINE__, kSourceName);
  d.font = V_WinCreateFontW(cellHeight, 0, 0, 0, kFontWeightNormal, 0, 0, 0, 0, 0, 0, 0,
                            kFixedPitch, nullptr, __LINE__, kSourceName);
  if (!d.memory || !d.font) return mask;
  d.previousFont = SelectObject(d.memory, d.font);
  RECT extent;
  SetRect(&extent, 0, 0, 1, 1);
  // DT_CALCRECT draws nothing; it only grows the rectangle to the text's size, which sizes the
  // bitmap below.
  if (DrawTextW(d.memory, text.c_str(), int32_t(text.size()), &extent,
                DT_CALCRECT | kDrawSingleLine) == 0)
    return mask;
  const int32_t width = std::max(extent.right - extent.left, 0);
  const int32_t height = std::max(extent.bottom - extent.top, 0);
  if (width == 0 || height == 0) return mask;
  d.bitmap = V_WinCreateBitmap(width, height, 1, 1, nullptr, __LINE__, kSourceName);
  if (!d.bitmap) return mask;
  d.previousBitmap = SelectObject(d.memory, d.bitmap);
  SetTextColor(d.memory, kTextColourWhite);
  // An opaque background would fill the text cell with the background colour, white by default,
  // and set those bits too.
  SetBkMode(d.memory, TRANSPARENT);
  // A bitmap created without initial bits has undefined contents, so it is cleared before drawing.
  PatBlt(d.memory, 0, 0, width, height, BLACKNESS);
  RECT place;
  SetRect(&place, 0, 0, width, height);
  DrawTextW(d.memory, text.c_str(), int32_t(text.size()), &place, kDrawSingleLine);
  // Monochrome rows are padded to 16 bits, most significant bit first.
  const size_t stride = (size_t(width) + 15) / 16 * 2;
  std::vector<uint8_t> mono(stride * size_t(height), 0);
  const int32_t copied = GetBitmapBits(d.bitmap, int32_t(mono.size()), mono.data());
  if (copied <= 0) return mask;
  mask.width = width;
  mask.height = height;
  mask.bits.assign(size_t(width) * size_t(height), 0);
  // Pixel x = 10 sits in byte 1 of its row and is shifted down by 7 - 2 = 5.
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x)
      mask.bits[size_t(y) * size_t(width) + size_t(x)] =
          (mono[size_t(y) * stride + size_t(x) / 8] >> (7 - x % 8)) & 1;
  return mask;
}

// Returns the full mask width even when part of the text was clipped, so a caller can advance by
// it.
int32_t DrawText(RgbaImage& image, int32_t x, int32_t y, const std::string& utf8,
                 int32_t cellHeight, Rgb colour) {
  const TextMask mask = RenderText(utf8, cellHeight);
  for (int32_t row = 0; row < mask.height; ++row) {
    const int32_t ty = y + row;
    if (ty < 0 || ty >= image.height) continue;
    for (int32_t col = 0; col < mask.width; ++col) {
      const int32_t tx = x + col;
      if (tx < 0 || tx >= image.width || !mask.At(col, row)) continue;
      uint8_t* p = image.At(tx, ty);
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
      p[3] = 255;
    }
  }
  return mask.width;
}

}  // namespace Vantor::Gif
