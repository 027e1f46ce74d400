// Plain-text pages: the text of a plain-text extension is drawn into its
// grid of character cells with the kernel's drawing layer, one character per
// cell, as a one-bit image; each row of that image is then widened in place
// to the page's colour indices (foreground where a glyph pixel is set,
// background elsewhere) and handed to the load record's row callback.
#include <algorithm>

#include "Gif.h"

namespace {

// Bytes outside this range are drawn as spaces.
constexpr uint8_t kFirstDrawnByte = 0x20;
constexpr uint8_t kLastDrawnByte = 0xF7;
constexpr uint8_t kSpace = 0x20;

// Font and drawing-state values of the renderer.
constexpr int32_t kFontWeightNormal = 400;
constexpr uint32_t kCharsetOem = 255;
constexpr uint32_t kFixedPitch = 1;
constexpr uint32_t kTextColorWhite = 0xFFFFFF;  // glyph pixels become set bits
constexpr uint32_t kAlignLeftTop = 0;
constexpr uint32_t kDrawTopLeft = 0;

struct TextGrid {
  int32_t width;   // pixels
  int32_t height;  // pixels
  int32_t stride;  // bytes per monochrome row, a multiple of 2
  int32_t cellWidth;
  int32_t cellHeight;
};

// Draws one character per whole cell, row by row, left to right, until the
// text or the cells run out.
void LayOutText(HDC dc, const TextGrid& grid, const uint8_t* text, uint64_t length) {
  if (grid.cellWidth == 0 || grid.cellHeight == 0) return;  // no whole cells
  const int32_t columns = grid.width / grid.cellWidth;
  const int32_t rows = grid.height / grid.cellHeight;
  uint64_t next = 0;
  for (int32_t r = 0; r < rows && next < length; ++r) {
    const int32_t y = r * grid.cellHeight;
    for (int32_t c = 0; c < columns && next < length; ++c, ++next) {
      const int32_t x = c * grid.cellWidth;
      uint8_t byte = text[next];
      if (byte < kFirstDrawnByte || byte > kLastDrawnByte) byte = kSpace;
      // The byte's value is the UTF-16 code unit (U+0020 to U+00F7).
      const char16_t character = char16_t(byte);
      RECT rect;
      SetRect(&rect, x, y, x + 1, y + 1);
      // Grow the rectangle to the glyph's extent, so that drawing into it
      // does not clip the glyph at its cell.
      DrawTextW(dc, &character, 1, &rect, DT_CALCRECT);
      DrawTextW(dc, &character, 1, &rect, kDrawTopLeft);
    }
  }
}

// Draws the text into a monochrome bitmap of the grid and copies the
// bitmap's rows into mono (grid.height x grid.stride bytes). Every drawing
// object is released before it returns. FILTER_NO_MEMORY when the bitmap or
// the font cannot be created; failures of the device contexts and of the
// drawing calls only leave the bitmap as it is.
[[nodiscard]] int32_t DrawGrid(const TextGrid& grid, const uint8_t* text, uint64_t length,
                               uint8_t* mono) {
  int32_t status = FILTER_SUCCESS;
  HFONT font = nullptr;
  HBITMAP bitmap =
      V_WinCreateBitmap(grid.width, grid.height, 1, 1, nullptr, __LINE__, kGifSourceName);
  if (!bitmap) status = FILTER_NO_MEMORY;
  if (status == FILTER_SUCCESS) {
    font = V_WinCreateFontW(grid.cellHeight, grid.cellWidth, 0, 0, kFontWeightNormal, 0, 0, 0,
                            kCharsetOem, 0, 0, 0, kFixedPitch, nullptr, __LINE__, kGifSourceName);
    if (!font) status = FILTER_NO_MEMORY;
  }
  if (status == FILTER_SUCCESS) {
    HDC screen = V_WinCreateDCW(u"DISPLAY", nullptr, nullptr, nullptr, __LINE__, kGifSourceName);
    HDC memory = V_WinCreateCompatibleDC(screen, __LINE__, kGifSourceName);
    HGDIOBJ previousBitmap = SelectObject(memory, bitmap);
    HGDIOBJ previousFont = SelectObject(memory, font);
    SetTextColor(memory, kTextColorWhite);
    SetBkMode(memory, TRANSPARENT);
    SetTextAlign(memory, kAlignLeftTop);
    PatBlt(memory, 0, 0, grid.width, grid.height, BLACKNESS);
    if (text && length > 0) LayOutText(memory, grid, text, length);
    SelectObject(memory, previousBitmap);
    SelectObject(memory, previousFont);
    V_WinDeleteDC(memory, __LINE__, kGifSourceName);
    V_WinDeleteDC(screen, __LINE__, kGifSourceName);
  }
  if (font) V_WinDeleteObject(font, __LINE__, kGifSourceName);
  if (status == FILTER_SUCCESS) {
    const int32_t bytes = grid.height * grid.stride;
    const int32_t copied = bytes > 0 ? GetBitmapBits(bitmap, bytes, mono) : 0;
    // Rows the bitmap did not give stay background.
    if (copied < bytes)
      V_SetMemory(mono + std::max(copied, 0), 0, size_t(bytes - std::max(copied, 0)));
  }
  if (bitmap) V_WinDeleteObject(bitmap, __LINE__, kGifSourceName);
  return status;
}

// Widens one monochrome row in place to the page's pixels. Whole bytes of
// eight pixels go through a table of the eight pixels' output bytes when the
// output is 1, 2, 4 or 8 bits per pixel; the rest pixel by pixel. Work runs
// from the last pixel down, and pixel x never lands before bit x, so every
// monochrome bit is read before its place is written.
class RowWidener {
 public:
  RowWidener(int32_t bitsPerPixel, uint8_t foreground, uint8_t background)
      : bitsPerPixel_(bitsPerPixel), foreground_(foreground), background_(background) {
    const bool packed = bitsPerPixel >= 1 && bitsPerPixel <= 7;
    if (bitsPerPixel == 1 || bitsPerPixel == 2 || bitsPerPixel == 4)
      bytesPerGroup_ = bitsPerPixel;
    else if (!packed)
      bytesPerGroup_ = 8;  // one byte per pixel holding the whole index
    if (bytesPerGroup_ == 0) return;
    const int32_t bits = packed ? bitsPerPixel : 8;
    const uint32_t mask = packed ? (1u << bitsPerPixel) - 1 : 0xFFu;
    for (int32_t m = 0; m < 256; ++m) {
      uint64_t group = 0;  // the output bytes, first byte highest
      for (int32_t j = 0; j < 8; ++j) {
        const uint32_t index = ((m >> (7 - j)) & 1) ? foreground : background;
        group = (group << bits) | (index & mask);
      }
      for (int32_t k = 0; k < bytesPerGroup_; ++k)
        table_[m][k] = uint8_t(group >> (8 * (bytesPerGroup_ - 1 - k)));
    }
  }

  void Widen(uint8_t* row, int32_t width) const {
    const int32_t groups = bytesPerGroup_ != 0 ? width / 8 : 0;
    for (int32_t x = width - 1; x >= groups * 8; --x) {
      const bool set = (row[x >> 3] >> (7 - (x & 7))) & 1;
      PutPackedPixel(row, x, bitsPerPixel_, set ? foreground_ : background_);
    }
    for (int32_t i = groups - 1; i >= 0; --i) {
      const uint8_t* group = table_[row[i]];
      uint8_t* out = row + size_t(i) * size_t(bytesPerGroup_);
      for (int32_t k = 0; k < bytesPerGroup_; ++k) out[k] = group[k];
    }
  }

 private:
  int32_t bitsPerPixel_;
  uint8_t foreground_;
  uint8_t background_;
  int32_t bytesPerGroup_ = 0;  // 0: pixel by pixel only
  uint8_t table_[256][8] = {};
};

// Bytes of the row buffer: what the kernel gives for a row converted from
// one bit to the page's bits per pixel, and never less than the monochrome
// row or the widened row padded to 4 bytes (one byte per pixel outside 1 to
// 7 bits per pixel) or one row of the host's bitmap, so a host may read
// whole padded rows from it.
size_t RowBufferBytes(const TextGrid& grid, int32_t bitsPerPixel, uint32_t bytesPerLine) {
  const uint32_t kernelBytes = V_CalcConvertSize(grid.width, 1, grid.width, bitsPerPixel);
  const size_t pixelBits = bitsPerPixel >= 1 && bitsPerPixel <= 7 ? size_t(bitsPerPixel) : 8;
  const size_t widened = (size_t(grid.width) * pixelBits + 31) / 32 * 4;
  return std::max(
      {size_t(kernelBytes), widened, size_t(grid.stride), size_t(bytesPerLine), size_t(1)});
}

// Widens and delivers every row of the monochrome image, top to bottom.
[[nodiscard]] int32_t DeliverRows(_LOADDISPATCH* load, const TextGrid& grid, const uint8_t* mono,
                                  uint8_t* row, const RowWidener& widener) {
  for (int32_t y = 0; y < grid.height; ++y) {
    V_CopyMemory(row, mono + size_t(y) * size_t(grid.stride), size_t(grid.stride));
    widener.Widen(row, grid.width);
    uint32_t flags = FILTER_ROW_ALWAYS;
    if (y == 0) flags |= FILTER_ROW_FIRST;
    if (y == grid.height - 1) flags |= FILTER_ROW_LAST;
    const int32_t status =
        load->RowCallback(load->FileInfo, load->Bitmap, row, flags, y, 1, load->UserData);
    if (status != FILTER_SUCCESS) return status;
  }
  return FILTER_SUCCESS;
}

}  // namespace

int32_t RenderPlainText(_LOADDISPATCH* load, V_HFILE file, const _GIFTEXTHEAD* text) {
  if (!load || !load->Bitmap || !text) return FILTER_NULL_RECORD;
  // The grid's size is read as signed 16-bit values; a grid of 32768 pixels
  // or more in either direction is refused as a format error.
  const int32_t gridWidth = int16_t(text->GridWidth);
  const int32_t gridHeight = int16_t(text->GridHeight);
  const TextGrid grid{gridWidth, gridHeight, ((gridWidth + 15) / 8) & ~1, text->CellWidth,
                      text->CellHeight};
  const int32_t bitsPerPixel = load->Bitmap->BitsPerPixel;
  const int64_t textStart = V_RedirectedSeek(file, 0, V_SEEK_CUR);

  int32_t status = FILTER_SUCCESS;
  uint8_t* row = nullptr;
  uint8_t* mono = nullptr;
  uint8_t* characters = nullptr;
  uint64_t length = 0;
  bool textWalked = false;

  if (grid.width < 0 || grid.height < 0) status = FILTER_BAD_FORMAT;
  if (status == FILTER_SUCCESS) {
    row = static_cast<uint8_t*>(
        GIF_LOCAL_ALLOC_INIT(RowBufferBytes(grid, bitsPerPixel, load->Bitmap->BytesPerLine), 1));
    if (!row) status = FILTER_NO_MEMORY;
  }
  if (status == FILTER_SUCCESS) {
    const size_t monoBytes = size_t(grid.height) * size_t(grid.stride);
    mono = static_cast<uint8_t*>(GIF_LOCAL_ALLOC(std::max(monoBytes, size_t(1)), 1));
    if (!mono) status = FILTER_NO_MEMORY;
  }
  if (status == FILTER_SUCCESS) {
    // Text whose sub-blocks end at the end of the file (no trailer behind
    // them) is complete and is rendered like any other.
    const int32_t walked = WalkSubBlocks(file, &characters, &length);
    if (walked == FILTER_SUCCESS || walked == kGifEndOfFile)
      textWalked = true;
    else
      status = walked;
  }
  if (status == FILTER_SUCCESS) status = DrawGrid(grid, characters, length, mono);
  if (status == FILTER_SUCCESS) {
    const RowWidener widener(bitsPerPixel, text->ForegroundIndex, text->BackgroundIndex);
    status = DeliverRows(load, grid, mono, row, widener);
  }

  // Leave the file behind the text's sub-blocks whenever they can be read,
  // so that the position recorded after this page is where the next block
  // begins, also when rendering stopped before the text was gathered.
  if (!textWalked && status != FILTER_READ_FAILED && textStart >= 0) {
    V_RedirectedSeek(file, textStart, V_SEEK_SET);
    (void)SkipSubBlocks(file);
  }
  if (characters) GIF_LOCAL_FREE(characters);
  if (mono) GIF_LOCAL_FREE(mono);
  if (row) GIF_LOCAL_FREE(row);
  return status;
}
