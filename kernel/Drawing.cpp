// Drawing layer placeholder: no drawing objects can be created yet.
#include "KernelInternal.h"
#include "VantorHost.h"

extern "C" {
VANTOR_KERNEL_API HDC V_WinCreateDCW(const char16_t*, const char16_t*, const char16_t*,
                                     const void*, int32_t, const char16_t*) {
  return nullptr;
}
VANTOR_KERNEL_API HDC V_WinCreateCompatibleDC(HDC, int32_t, const char16_t*) { return nullptr; }
VANTOR_KERNEL_API HBITMAP V_WinCreateBitmap(int32_t, int32_t, uint32_t, uint32_t, const void*,
                                            int32_t, const char16_t*) {
  return nullptr;
}
VANTOR_KERNEL_API HFONT V_WinCreateFontW(int32_t, int32_t, int32_t, int32_t, int32_t, uint32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, const char16_t*, int32_t,
                                         const char16_t*) {
  return nullptr;
}
VANTOR_KERNEL_API int32_t V_WinDeleteDC(HDC, int32_t, const char16_t*) { return 0; }
VANTOR_KERNEL_API int32_t V_WinDeleteObject(HGDIOBJ, int32_t, const char16_t*) { return 0; }
VANTOR_KERNEL_API HGDIOBJ SelectObject(HDC, HGDIOBJ) { return nullptr; }
VANTOR_KERNEL_API uint32_t SetTextColor(HDC, uint32_t) { return 0; }
VANTOR_KERNEL_API int32_t SetBkMode(HDC, int32_t) { return 0; }
VANTOR_KERNEL_API uint32_t SetTextAlign(HDC, uint32_t) { return 0; }
VANTOR_KERNEL_API int32_t PatBlt(HDC, int32_t, int32_t, int32_t, int32_t, uint32_t) { return 0; }
VANTOR_KERNEL_API int32_t GetBitmapBits(HBITMAP, int32_t, void*) { return 0; }
VANTOR_KERNEL_API int32_t SetRect(RECT* rect, int32_t left, int32_t top, int32_t right,
                                  int32_t bottom) {
  if (!rect) return 0;
  *rect = RECT{left, top, right, bottom};
  return 1;
}
VANTOR_KERNEL_API int32_t DrawTextW(HDC, const char16_t*, int32_t, RECT*, uint32_t) { return 0; }
VANTOR_KERNEL_API uint64_t V_LiveDrawObjectCount(void) { return 0; }
VANTOR_KERNEL_API void V_SetFontFile(const char*) {}
}
