// Where the encoder's pixels come from: the page's rows in coding order (top
// down, or the interlaced passes), each asked of the host's row callback and
// widened to one byte per pixel.
#pragma once

#include "Gif.h"
#include "LzwStatus.h"

namespace lzw {

class RowSource {
 public:
  // row: the buffer the rows are widened into, a byte per pixel.
  RowSource(_SAVEDISPATCH* save, _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared, uint8_t* row,
            uint32_t flags, uint64_t hostData1, uint64_t hostData2, _SAVEFILESTRUCT* saveFile);

  // Asks the host for the next row. kRowRefused: the callback failed (its
  // result in hostStatus()); kPixelOutOfRange: the row holds a pixel the
  // page's colour table does not have, which at the clear code or above would
  // also code as a control code or as a string and so decode as other pixels
  // than the host's. A row that fails is not coded.
  LzwStatus Next();

  const uint8_t* row() const { return row_; }
  int32_t width() const { return bitmap_->Width; }
  // The OR of the last row's pixels.
  uint32_t rowBits() const { return rowBits_; }
  // True once every row was delivered.
  bool Done() const { return displayRow_ >= bitmap_->Height; }
  int32_t hostStatus() const { return hostStatus_; }

 private:
  _SAVEDISPATCH* const save_;
  _BITMAPHANDLE* const bitmap_;
  _BITMAPHANDLE* const prepared_;
  uint8_t* const row_;
  const uint32_t flags_;
  const uint64_t hostData1_;
  const uint64_t hostData2_;
  _SAVEFILESTRUCT* const saveFile_;
  const uint32_t pixelLimit_;
  int32_t pass_ = 0;
  int32_t displayRow_ = 0;
  uint32_t rowBits_ = 0;
  int32_t hostStatus_ = FILTER_SUCCESS;
};

}  // namespace lzw
