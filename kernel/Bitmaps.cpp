// Host bitmaps: pixel memory and palette kept in the handle's kernel fields,
// rows addressed in display order whatever the storage order.
#include <cstring>

#include "KernelInternal.h"
#include "VantorHost.h"

namespace {

// Rounds up to whole bytes: 10 pixels of 1 bit need (10 + 7) / 8 = 2. The 64-bit product keeps a
// large width from wrapping and passing the check in V_AllocateBitmap.
uint64_t MinimumRowBytes(const _BITMAPHANDLE* bitmap) {
  return (uint64_t(uint32_t(bitmap->Width)) * uint32_t(bitmap->BitsPerPixel) + 7) / 8;
}

// Storage address of display row nRow, or null when there is none.
uint8_t* RowAddress(_BITMAPHANDLE* bitmap, int32_t nRow) {
  if (!bitmap || !bitmap->Data || nRow < 0 || nRow >= bitmap->Height) return nullptr;
  // With 10 rows stored bottom-up, display row 0 is stored row 9.
  int32_t stored = bitmap->RowOrder == ROW_ORDER_BOTTOM_UP ? bitmap->Height - 1 - nRow : nRow;
  return bitmap->Data + uint64_t(stored) * bitmap->BytesPerLine;
}

}  // namespace

extern "C" {

// The caller fills in the dimensions, depth and BytesPerLine first. A rejected geometry leaves
// existing pixels alone, but once it is accepted they are freed before the new block is requested,
// so a failed allocation leaves the bitmap without pixels. Data must be null or a tracked block on
// entry.
VANTOR_KERNEL_API int32_t V_AllocateBitmap(_BITMAPHANDLE* pBitmap, uint32_t) {
  if (!pBitmap || pBitmap->Width <= 0 || pBitmap->Height <= 0 || pBitmap->BitsPerPixel <= 0 ||
      pBitmap->BitsPerPixel > 32 || pBitmap->BytesPerLine < MinimumRowBytes(pBitmap))
    return FILTER_NO_MEMORY;
  V_FreeBitmap(pBitmap);
  uint64_t bytes = uint64_t(pBitmap->BytesPerLine) * uint64_t(pBitmap->Height);
  auto* data = static_cast<uint8_t*>(VantorTrackedAlloc(bytes, V_BLOCK_BITMAP, true));
  if (!data) return FILTER_NO_MEMORY;
  pBitmap->Data = data;
  pBitmap->DataSize = bytes;
  return FILTER_SUCCESS;
}

// Leaves the palette and the geometry fields in place, so V_AllocateBitmap can call it and still
// use them. A second call returns early because Data is null.
VANTOR_KERNEL_API void V_FreeBitmap(_BITMAPHANDLE* pBitmap) {
  if (!pBitmap || !pBitmap->Data) return;
  VantorTrackedFree(pBitmap->Data);
  pBitmap->Data = nullptr;
  pBitmap->DataSize = 0;
  pBitmap->AccessCount = 0;
}

VANTOR_KERNEL_API int32_t V_AccessBitmap(_BITMAPHANDLE* pBitmap) {
  if (!pBitmap) return FILTER_NULL_RECORD;
  ++pBitmap->AccessCount;
  return FILTER_SUCCESS;
}

// A release without a matching access still succeeds; the count stops at zero.
VANTOR_KERNEL_API int32_t V_ReleaseBitmap(_BITMAPHANDLE* pBitmap) {
  if (!pBitmap) return FILTER_NULL_RECORD;
  if (pBitmap->AccessCount > 0) --pBitmap->AccessCount;
  return FILTER_SUCCESS;
}

// Copies at most one stored row and returns the number of bytes copied, which may be less than
// uBytes. The rest of the buffer is not touched.
VANTOR_KERNEL_API int32_t V_GetBitmapRow(_BITMAPHANDLE* pBitmap, uint8_t* pBuffer, int32_t nRow,
                                         uint32_t uBytes) {
  uint8_t* row = RowAddress(pBitmap, nRow);
  if (!row || !pBuffer) return FILTER_BAD_FORMAT;
  uint32_t count = uBytes < pBitmap->BytesPerLine ? uBytes : pBitmap->BytesPerLine;
  std::memcpy(pBuffer, row, count);
  return int32_t(count);
}

// A buffer shorter than the row replaces only its first bytes; the tail of the stored row keeps
// its old contents.
VANTOR_KERNEL_API int32_t V_PutBitmapRow(_BITMAPHANDLE* pBitmap, const uint8_t* pBuffer,
                                         int32_t nRow, uint32_t uBytes) {
  uint8_t* row = RowAddress(pBitmap, nRow);
  if (!row || !pBuffer) return FILTER_BAD_FORMAT;
  uint32_t count = uBytes < pBitmap->BytesPerLine ? uBytes : pBitmap->BytesPerLine;
  std::memcpy(row, pBuffer, count);
  return int32_t(count);
}

VANTOR_KERNEL_API int32_t V_SetBitmapNewPalette(_BITMAPHANDLE* pBitmap, const tagRGBQUAD* pPalette,
                                                int32_t nColors) {
  if (!pBitmap) return FILTER_NULL_RECORD;
  if (nColors < 0) nColors = 0;
  if (nColors > 256) nColors = 256;
  // The table has room for 256 entries whatever nColors is, so later calls reuse it without
  // reallocating.
  if (!pBitmap->PaletteData) {
    pBitmap->PaletteData = static_cast<tagRGBQUAD*>(
        VantorTrackedAlloc(256 * sizeof(tagRGBQUAD), V_BLOCK_BITMAP, true));
    if (!pBitmap->PaletteData) return FILTER_NO_MEMORY;
  }
  // Clearing the whole table first keeps entries of a longer earlier palette from surviving past
  // nColors.
  std::memset(pBitmap->PaletteData, 0, 256 * sizeof(tagRGBQUAD));
  if (pPalette && nColors)
    std::memcpy(pBitmap->PaletteData, pPalette, nColors * sizeof(tagRGBQUAD));
  pBitmap->PaletteColors = nColors;
  return FILTER_SUCCESS;
}

// Releases pixels and palette but not the handle structure itself, which stays with the caller.
VANTOR_KERNEL_API void V_DisposeBitmap(_BITMAPHANDLE* pBitmap) {
  if (!pBitmap) return;
  V_FreeBitmap(pBitmap);
  VantorTrackedFree(pBitmap->PaletteData);
  pBitmap->PaletteData = nullptr;
  pBitmap->PaletteColors = 0;
}

}  // extern "C"
