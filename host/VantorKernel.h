// Services of the host kernel (libVantor) that file filters call.
// All functions have C linkage; handles, sizes and flags are fixed-width.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VantorRecords.h"

#if defined(VANTOR_KERNEL_BUILD)
// Building the library with VANTOR_KERNEL_BUILD keeps these symbols exported even when the
// compiler hides symbols by default. Users of the header get an empty macro, because a plain
// declaration is enough to link against them.
#define VANTOR_KERNEL_API __attribute__((visibility("default")))
#else
#define VANTOR_KERNEL_API
#endif

// Open modes and share values of V_RedirectedOpen.
constexpr uint32_t V_OPEN_READ = 0;
constexpr uint32_t V_OPEN_READWRITE = 2;
// Contains the bit of V_OPEN_READWRITE plus 0x100. That extra bit has the same number as
// V_SHARE_READ, but mode and share are separate arguments of V_RedirectedOpen and must not be
// merged or swapped; the compiler sees two uint32_t values and will not object.
constexpr uint32_t V_OPEN_CREATE_READWRITE = 0x102;
constexpr uint32_t V_SHARE_READ = 0x100;
constexpr uint32_t V_SHARE_EXCLUSIVE = 0x80;

// Seek origins.
constexpr int32_t V_SEEK_SET = 0;
// The three origins have the same numbers as SEEK_SET, SEEK_CUR and SEEK_END of the C library.
constexpr int32_t V_SEEK_CUR = 1;
constexpr int32_t V_SEEK_END = 2;

// Pixel orders of V_ConvertBuffer for 24- and 32-bit colour rows; index
// rows (1 to 8 bits) ignore the order.
constexpr int32_t V_ORDER_RGB = 1;
constexpr int32_t V_ORDER_BGR = 2;

// Opaque drawing objects of the kernel's drawing layer.
struct V_DrawObject;
using HGDIOBJ = V_DrawObject*;
using HDC = V_DrawObject*;
using HBITMAP = V_DrawObject*;
using HFONT = V_DrawObject*;

#pragma pack(push, 1)
// Edges, not a size: the width is right - left and the height is bottom - top. The order of the
// fields is that of the arguments of SetRect.
struct RECT {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};
#pragma pack(pop)
static_assert(sizeof(RECT) == 16);

// Same value as in Win32, where DrawTextW with this flag sizes the rectangle to the text and draws
// nothing.
constexpr uint32_t DT_CALCRECT = 0x400;
constexpr uint32_t BLACKNESS = 0x42;
constexpr int32_t TRANSPARENT = 1;

extern "C" {

// Files. A read or write that returns fewer bytes than asked has failed;
// a write of 0 bytes ends the file at the current position.
VANTOR_KERNEL_API V_HFILE V_RedirectedOpen(const char16_t* pFile, uint32_t mode, uint32_t share);
// The count is unsigned, so no result is negative; compare it with nSize. A read that runs past
// the end of the file comes back short and therefore counts as failed.
VANTOR_KERNEL_API uint32_t V_RedirectedRead(V_HFILE fd, void* pBuffer, uint32_t nSize);
// A caller that writes a computed length has to skip the call when the length is 0: at position
// 100 of a 250-byte file such a write leaves 100 bytes. A full count does not prove that the bytes
// reached the file, since the handle may still hold them in its buffer.
VANTOR_KERNEL_API uint32_t V_RedirectedWrite(V_HFILE fd, const void* pBuffer, uint32_t nSize);
// Positions are signed 64-bit, so a seek from V_SEEK_CUR or V_SEEK_END can step back and files may
// pass 4 GB, although one read or write moves at most 4294967295 bytes.
VANTOR_KERNEL_API int64_t V_RedirectedSeek(V_HFILE fd, int64_t pos, int32_t origin);
// Buffered bytes may be written back here, so a write can still fail at this point. A host that
// needs the reason closes with V_RedirectedCloseWithError or asks V_FileWriteError afterwards.
VANTOR_KERNEL_API int32_t V_RedirectedClose(V_HFILE fd);

// Tracked memory. line and fileName name the caller, for the tracking.
VANTOR_KERNEL_API void* V_LocalAlloc(size_t num, size_t size, int32_t line,
                                     const char16_t* fileName);
VANTOR_KERNEL_API void* V_LocalAllocInit(size_t num, size_t size, int32_t line,
                                         const char16_t* fileName);
// Takes one total in bytes where the allocators above take a count and an element size. A caller
// that grows an array multiplies for itself and must keep the product from overflowing.
VANTOR_KERNEL_API void* V_LocalRealloc(void* ptr, size_t size, int32_t line,
                                       const char16_t* fileName);
VANTOR_KERNEL_API void V_LocalFree(void* ptr, int32_t line, const char16_t* fileName);
// Global blocks are counted apart from local ones (V_BLOCK_GLOBAL and V_BLOCK_LOCAL), so a block
// goes back through the free function of its own kind.
VANTOR_KERNEL_API void* V_GlobalAllocInit(size_t num, size_t size, int32_t line,
                                          const char16_t* fileName);
VANTOR_KERNEL_API void V_GlobalFree(void* ptr, int32_t line, const char16_t* fileName);

VANTOR_KERNEL_API void V_MemorySet(void* pDest, int32_t value, size_t n);
VANTOR_KERNEL_API void V_MemoryCopy(void* pDest, const void* pSrc, size_t n);
VANTOR_KERNEL_API int32_t V_MemoryCompare(const void* pA, const void* pB, size_t n);

// Bitmaps.
VANTOR_KERNEL_API int32_t V_AllocateBitmap(_BITMAPHANDLE* pBitmap, uint32_t uMemory);
VANTOR_KERNEL_API void V_FreeBitmap(_BITMAPHANDLE* pBitmap);
// Calls nest and AccessCount in the bitmap record keeps the depth: two calls need two
// V_ReleaseBitmap calls.
VANTOR_KERNEL_API int32_t V_AccessBitmap(_BITMAPHANDLE* pBitmap);
VANTOR_KERNEL_API int32_t V_ReleaseBitmap(_BITMAPHANDLE* pBitmap);
VANTOR_KERNEL_API int32_t V_GetBitmapRow(_BITMAPHANDLE* pBitmap, uint8_t* pBuffer, int32_t nRow,
                                         uint32_t uBytes);
VANTOR_KERNEL_API int32_t V_PutBitmapRow(_BITMAPHANDLE* pBitmap, const uint8_t* pBuffer,
                                         int32_t nRow, uint32_t uBytes);
// nColors counts four-byte entries, not bytes: 16 colours are 64 bytes. The kernel's palette has
// room for 256.
VANTOR_KERNEL_API int32_t V_SetBitmapNewPalette(_BITMAPHANDLE* pBitmap, const tagRGBQUAD* pPalette,
                                                int32_t nColors);

// Colour.
VANTOR_KERNEL_API uint32_t V_FindPaletteIndex(const tagRGBQUAD* pPalette, uint32_t uColors,
                                              uint32_t uRed, uint32_t uGreen, uint32_t uBlue);
// Converts in place, so pBuffer must hold the larger of the two rows. A row of 100 pixels going
// from 8 to 24 bits grows from 100 to at least 300 bytes.
VANTOR_KERNEL_API int32_t V_ConvertBuffer(uint8_t* pBuffer, int32_t nWidth,
                                          int32_t nBitsPerPixelSrc, int32_t nBitsPerPixelDst,
                                          int32_t nOrderSrc, int32_t nOrderDst,
                                          const tagRGBQUAD* pPaletteSrc,
                                          const tagRGBQUAD* pPaletteDst);
VANTOR_KERNEL_API uint32_t V_CalcConvertSize(int32_t nInWidth, int32_t nInBitsPixel,
                                             int32_t nOutWidth, int32_t nOutBitsPixel);

// Drawing: tracked creation and deletion of drawing objects.
VANTOR_KERNEL_API HDC V_WinCreateDCW(const char16_t* driver, const char16_t* device,
                                     const char16_t* output, const void* mode, int32_t line,
                                     const char16_t* fileName);
// Creation can fail, and V_FAULT_DRAW_OBJECT provokes this in tests, so check the handle before
// drawing on it.
VANTOR_KERNEL_API HDC V_WinCreateCompatibleDC(HDC dc, int32_t line, const char16_t* fileName);
VANTOR_KERNEL_API HBITMAP V_WinCreateBitmap(int32_t width, int32_t height, uint32_t planes,
                                            uint32_t bitsPerPixel, const void* bits, int32_t line,
                                            const char16_t* fileName);
VANTOR_KERNEL_API HFONT V_WinCreateFontW(int32_t height, int32_t width, int32_t escapement,
                                         int32_t orientation, int32_t weight, uint32_t italic,
                                         uint32_t underline, uint32_t strikeOut, uint32_t charSet,
                                         uint32_t outPrecision, uint32_t clipPrecision,
                                         uint32_t quality, uint32_t pitchAndFamily,
                                         const char16_t* faceName, int32_t line,
                                         const char16_t* fileName);
VANTOR_KERNEL_API int32_t V_WinDeleteDC(HDC dc, int32_t line, const char16_t* fileName);
// HDC, HBITMAP, HFONT and HGDIOBJ are one pointer type, so the compiler accepts a device context
// here. Keeping contexts for V_WinDeleteDC and bitmaps and fonts for this call is up to the
// caller.
VANTOR_KERNEL_API int32_t V_WinDeleteObject(HGDIOBJ object, int32_t line, const char16_t* fileName);

// Drawing calls made directly on the objects above.
VANTOR_KERNEL_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
VANTOR_KERNEL_API uint32_t SetTextColor(HDC dc, uint32_t color);
VANTOR_KERNEL_API int32_t SetBkMode(HDC dc, int32_t mode);
VANTOR_KERNEL_API uint32_t SetTextAlign(HDC dc, uint32_t align);
// Takes a width and a height where SetRect takes edges: the area of SetRect(&r, 2, 3, 12, 8) is x
// 2, y 3, width 10, height 5.
VANTOR_KERNEL_API int32_t PatBlt(HDC dc, int32_t x, int32_t y, int32_t width, int32_t height,
                                 uint32_t rop);
VANTOR_KERNEL_API int32_t GetBitmapBits(HBITMAP bitmap, int32_t count, void* bits);
VANTOR_KERNEL_API int32_t SetRect(RECT* rect, int32_t left, int32_t top, int32_t right,
                                  int32_t bottom);
VANTOR_KERNEL_API int32_t DrawTextW(HDC dc, const char16_t* text, int32_t count, RECT* rect,
                                    uint32_t format);

}  // extern "C"

// Convenience forms used by filters.
inline void V_SetMemory(void* pDest, int32_t value, size_t n) {
  // The forms below are inline so that several source files can include this header without
  // duplicate definitions. They add no checks: pointers and sizes reach the kernel as given.
  V_MemorySet(pDest, value, n);
}
inline void V_CopyMemory(void* pDest, const void* pSrc, size_t n) {
  V_MemoryCopy(pDest, pSrc, n);
}
inline int32_t V_CompareMemory(const void* pA, const void* pB, size_t n) {
  // The kernel's result is passed on unchanged, and both blocks must hold at least n bytes.
  return V_MemoryCompare(pA, pB, n);
}
