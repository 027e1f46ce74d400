#include "RowSource.h"

#include <cstring>

namespace lzw {
namespace {

// Pixel values the page can hold: its colour table has 2^BitsPerPixel
// entries. A record without a depth of 1 to 8 bits is bounded by the byte
// only.
uint32_t PagePixelLimit(const _SAVEDISPATCH* save) {
  const int32_t bits = save->BitsPerPixel;
  return bits >= 1 && bits <= 8 ? 1u << bits : 256u;
}

// The OR of the row's first width pixels: below a power of two exactly
// when every pixel is.
uint32_t RowIndexBits(const uint8_t* row, int32_t width) {
  uint64_t any = 0;
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    uint64_t eight;
    std::memcpy(&eight, row + x, sizeof(eight));
    any |= eight;
  }
  for (; x < width; ++x) any |= row[x];
  any |= any >> 32;
  any |= any >> 16;
  any |= any >> 8;
  return uint32_t(any & 0xFF);
}

}  // namespace

RowSource::RowSource(_SAVEDISPATCH* save, _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared,
                     uint8_t* row, uint32_t flags, uint64_t hostData1, uint64_t hostData2,
                     _SAVEFILESTRUCT* saveFile)
    : save_(save),
      bitmap_(bitmap),
      prepared_(prepared),
      row_(row),
      flags_(flags),
      hostData1_(hostData1),
      hostData2_(hostData2),
      saveFile_(saveFile),
      pixelLimit_(PagePixelLimit(save)) {}

LzwStatus RowSource::Next() {
  const int32_t storageRow =
      bitmap_->RowOrder == ROW_ORDER_BOTTOM_UP ? bitmap_->Height - 1 - displayRow_ : displayRow_;
  hostStatus_ = save_->RowCallback(bitmap_, prepared_, row_, storageRow, 1, flags_, hostData1_,
                                   hostData2_, saveFile_);
  if (hostStatus_ != FILTER_SUCCESS) return LzwStatus::kRowRefused;
  // One byte per pixel, through the kernel's conversion with the page
  // palette on both sides, so every pixel keeps its index.
  (void)V_ConvertBuffer(row_, prepared_->Width, prepared_->BitsPerPixel, 8, V_ORDER_RGB,
                        V_ORDER_RGB, saveFile_->Palette, saveFile_->Palette);
  rowBits_ = RowIndexBits(row_, bitmap_->Width);
  if (rowBits_ >= pixelLimit_) return LzwStatus::kPixelOutOfRange;
  if ((save_->Options->Flags & GIFSAVE_INTERLACE) == 0)
    ++displayRow_;
  else
    NextInterlacedRow(&displayRow_, &pass_, bitmap_->Height);
  return LzwStatus::kOk;
}

}  // namespace lzw
