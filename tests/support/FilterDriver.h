// Test helper that drives fltInfo and fltLoad the way a host does: it opens
// the file, asks for one page's information, sets up a bitmap of the reported
// size and loads the page with the same state record, collecting every row
// the row callback receives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "FilterHarness.h"
#include "Gif.h"

namespace testgif {

struct LoadedPage {
  int32_t infoStatus = 0, loadStatus = 0;
  _FILEINFO info{};
  _BITMAPHANDLE bitmap{};  // attributes after the load (Data and PaletteData cleared)
  // Height rows of BytesPerLine bytes, display order, as delivered.
  std::vector<uint8_t> raster;
  std::vector<uint32_t> rowOrder;  // row index of each callback, in call order
  std::vector<uint32_t> rowFlags;  // flags of each callback, in call order
  tagRGBQUAD palette[256]{};       // the palette installed on the bitmap
  bool scanKept = false;           // the state still held a ScanRecord after fltLoad
};

// How LoadPageWith sets up the host side of a load.
struct LoadSetup {
  int bitsPerPixel = 8;
  int anyRowOrder = 1;
  uint32_t loadFlags = 0;
  bool countPages = false;
  // Host attribute fields of the bitmap before the load: Flags,
  // TransparentColor, Delay and DisposalMethod are copied from here.
  _BITMAPHANDLE initial{};
  // Bitmap size; negative: the Width/Height that fltInfo reports.
  int32_t width = -1, height = -1;
  // Result of each row callback (default: 1 for every row).
  std::function<int32_t(int32_t rowIndex, uint32_t flags)> onRow;
};
LoadedPage LoadPageWith(const std::u16string& name, int page, const LoadSetup& setup);

// fltInfo on a handle opened here and closed afterwards, as a host does;
// FILTER_OPEN_FAILED when the file cannot be opened.
int32_t RunInfo(const std::u16string& name, _FILEINFO* info, _INFOLOADSTATE* state,
                _LOADFILEOPTION* options);

// Opens name via V_RedirectedOpen, fltInfo for `page` (counting pass when
// countPages), sets up a bitmap of the reported Width/Height at bitsPerPixel
// (BytesPerLine = ((w*bpp+31)/32)*4), then fltLoad with the same
// _INFOLOADSTATE. Anything left in the state is released afterwards, and so
// is the bitmap's palette, so that callers can check the kernel is clean.
LoadedPage LoadPage(const std::u16string& name, int page, int bitsPerPixel = 8, int anyRowOrder = 1,
                    uint32_t loadFlags = 0, bool countPages = false);

// All pages in turn with ONE _INFOLOADSTATE (the protocol a host uses);
// stops at the first failure (the failing page is the last entry) or when the
// scanner reports a page number other than the one asked for (past the end).
std::vector<LoadedPage> LoadAllPages(const std::u16string& name, int bitsPerPixel = 8);

// Inverse of packing: width indices, one byte each, from a packed row.
std::vector<uint8_t> UnpackRow(const uint8_t* row, int width, int bitsPerPixel);

// fltComment's answer for a page: the comment in force there, found by the
// codec walking the file anew. result is the codec's failure (< 0) or 0.
struct CodecCommentResult {
  int32_t result = 0;
  std::optional<std::string> text;
};
CodecCommentResult CodecComment(const std::u16string& name, int32_t page);

using Vantor::Harness::PaddedBytesPerLine;

// The filter linked into the test programs, for the harness.
inline constexpr Vantor::Harness::LinkedFilter kLinkedFilter{&fltInfo, &fltLoad, &fltFreeData,
                                                             &fltSave};

}  // namespace testgif
