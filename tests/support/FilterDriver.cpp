/*
 * Drives the linked GIF filter through its information, load and comment calls and gathers what
 * comes back into plain records that tests can compare. A page read runs the information call
 * first, since its reported size shapes the bitmap and raster, then the load with the same state
 * record, whose row callback writes into the result. LoadPageWith makes a fresh state for one
 * page, while LoadAllPages carries one state and one information record across the pages. Both
 * release the scan left in the state once loading is over.
 */
#include "FilterDriver.h"

#include <cstring>
#include <memory>

#include "GifGrammar.h"
#include "VantorHost.h"

namespace testgif {
namespace {

// What the row callback collects; reached through the load's UserData.
struct RowSink {
  LoadedPage* page = nullptr;
  uint32_t bytesPerLine = 0;
  int32_t height = 0;
  const std::function<int32_t(int32_t, uint32_t)>* onRow = nullptr;
};

// Logs each call's row index and flags before any check, so the result shows even calls whose row
// is not stored. The return value is the test's own onRow answer when one is set, which lets a
// test break off a load at a chosen row.
int32_t CollectRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t flags, int32_t rowIndex,
                   uint32_t, uint64_t userData) {
  auto* sink = reinterpret_cast<RowSink*>(uintptr_t(userData));
  sink->page->rowOrder.push_back(uint32_t(rowIndex));
  sink->page->rowFlags.push_back(flags);
  // The raster holds exactly height times bytesPerLine bytes, so a row index outside 0 to height -
  // 1 must not reach the copy. Rows are placed by index and not by arrival, which puts interlaced
  // deliveries in display order.
  if (rowIndex >= 0 && rowIndex < sink->height && sink->bytesPerLine > 0)
    std::memcpy(sink->page->raster.data() + size_t(rowIndex) * sink->bytesPerLine, row,
                sink->bytesPerLine);
  if (sink->onRow != nullptr && *sink->onRow) return (*sink->onRow)(rowIndex, flags);
  return FILTER_SUCCESS;
}

void ReleaseScan(_INFOLOADSTATE* state) {
  Vantor::Harness::ReleaseScan(kLinkedFilter, state);
}

// Loads the page the state and info describe into *page; the bitmap's
// palette is copied out and released.
void RunLoad(const std::u16string& name, LoadedPage* page, _FILEINFO* info, _INFOLOADSTATE* state,
             _LOADFILEOPTION* options, const LoadSetup& setup) {
  _BITMAPHANDLE bitmap{};
  bitmap.Flags = setup.initial.Flags;
  bitmap.TransparentColor = setup.initial.TransparentColor;
  bitmap.Delay = setup.initial.Delay;
  bitmap.DisposalMethod = setup.initial.DisposalMethod;
  bitmap.Width = setup.width >= 0 ? setup.width : info->Width;
  bitmap.Height = setup.height >= 0 ? setup.height : info->Height;
  bitmap.BitsPerPixel = setup.bitsPerPixel;
  // Rows are padded to four bytes: a width of 5 at 8 bits per pixel gives 8 bytes per line.
  bitmap.BytesPerLine = PaddedBytesPerLine(bitmap.Width, setup.bitsPerPixel);
  RowSink sink{page, bitmap.BytesPerLine, bitmap.Height, &setup.onRow};
  // Sized before the load because CollectRow copies into it without growing it; rows that never
  // arrive stay zero.
  page->raster.assign(size_t(bitmap.BytesPerLine) * size_t(bitmap.Height > 0 ? bitmap.Height : 0),
                      0);

  _LOADDISPATCH load{};
  load.FileName = name.c_str();
  load.Bitmap = &bitmap;
  load.RowCallback = &CollectRow;
  load.UserData = uint64_t(uintptr_t(&sink));
  load.AnyRowOrder = setup.anyRowOrder;
  load.FileInfo = info;
  load.LoadState = state;
  load.LoadOptions = options;
  page->loadStatus = fltLoad(&load);
  // Has to be read here, before the caller's ReleaseScan runs on the state.
  page->scanKept = state->Scan != nullptr;

  if (bitmap.PaletteData != nullptr)
    std::memcpy(page->palette, bitmap.PaletteData, sizeof(page->palette));
  // The copy would otherwise keep pointers to memory that belongs to the local bitmap, which is
  // disposed of just below.
  page->bitmap = bitmap;
  page->bitmap.Data = nullptr;
  page->bitmap.PaletteData = nullptr;
  V_DisposeBitmap(&bitmap);
}

}  // namespace

int32_t RunInfo(const std::u16string& name, _FILEINFO* info, _INFOLOADSTATE* state,
                _LOADFILEOPTION* options) {
  return Vantor::Harness::InfoOnce(kLinkedFilter, name.c_str(), info, state, options);
}

LoadedPage LoadPage(const std::u16string& name, int page, int bitsPerPixel, int anyRowOrder,
                    uint32_t loadFlags, bool countPages) {
  LoadSetup setup;
  setup.bitsPerPixel = bitsPerPixel;
  setup.anyRowOrder = anyRowOrder;
  setup.loadFlags = loadFlags;
  setup.countPages = countPages;
  return LoadPageWith(name, page, setup);
}

LoadedPage LoadPageWith(const std::u16string& name, int page, const LoadSetup& setup) {
  LoadedPage result;
  _INFOLOADSTATE state{};
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  options.Flags = setup.loadFlags;
  state.WantedPage = page;
  state.Flags = setup.countPages ? INFOLOAD_COUNT_PAGES : 0;
  state.CachedInfo = &result.info;

  result.infoStatus = RunInfo(name, &result.info, &state, &options);
  if (result.infoStatus == FILTER_SUCCESS)
    RunLoad(name, &result, &result.info, &state, &options, setup);
  // Runs after a failed information call too, when no load took place.
  ReleaseScan(&state);
  return result;
}

std::vector<LoadedPage> LoadAllPages(const std::u16string& name, int bitsPerPixel) {
  std::vector<LoadedPage> pages;
  _INFOLOADSTATE state{};
  _LOADFILEOPTION options{};
  // One file information record for the whole read: CachedInfo must keep
  // describing the page the cached ScanRecord belongs to.
  auto info = std::make_unique<_FILEINFO>();
  state.CachedInfo = info.get();
  // The upper bound only keeps the loop finite; normally a failure or a page number that differs
  // from the request ends it.
  for (int page = 1; page <= 100000; ++page) {
    options.PageNumber = page;
    state.WantedPage = page;
    LoadedPage current;
    current.infoStatus = RunInfo(name, info.get(), &state, &options);
    current.info = *info;
    if (current.infoStatus != FILTER_SUCCESS) {
      pages.push_back(std::move(current));
      break;
    }
    // Asking for page 4 of a three-page file ends here, and nothing is added for page 4.
    if (info->PageNumber != page) break;  // past the last page
    LoadSetup setup;
    setup.bitsPerPixel = bitsPerPixel;
    RunLoad(name, &current, info.get(), &state, &options, setup);
    // Taken again because the load was handed the same record and may have changed it.
    current.info = *info;
    bool failed = current.loadStatus != FILTER_SUCCESS;
    pages.push_back(std::move(current));
    if (failed) break;
  }
  ReleaseScan(&state);
  return pages;
}

std::vector<uint8_t> UnpackRow(const uint8_t* row, int width, int bitsPerPixel) {
  std::vector<uint8_t> pixels(width > 0 ? size_t(width) : 0);
  // Depths outside 1 to 7 are treated as one byte per pixel, so the first width bytes are the
  // indices already.
  if (bitsPerPixel < 1 || bitsPerPixel > 7) {
    if (width > 0) std::memcpy(pixels.data(), row, size_t(width));
    return pixels;
  }
  Vantor::Harness::UnpackRow(row, width, bitsPerPixel, pixels.data());
  return pixels;
}

CodecCommentResult CodecComment(const std::u16string& name, int32_t page) {
  CodecCommentResult out;
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  _COMMENTDISPATCH dispatch{};
  dispatch.FileName = name.c_str();
  dispatch.CommentType = COMMENT_TYPE_GIF;
  dispatch.LoadOptions = &options;
  // With no buffer set, this first call yields only the length; the second call fills a buffer of
  // that size. A length of 0 leaves text unset with result 0, and a negative one becomes the
  // result.
  const int32_t length = fltComment(&dispatch);
  if (length <= 0) {
    out.result = length;
    return out;
  }
  std::string text(size_t(length), '\0');
  dispatch.Buffer = reinterpret_cast<uint8_t*>(text.data());
  dispatch.BufferSize = uint32_t(length);
  const int32_t got = fltComment(&dispatch);
  if (got < 0 && got != kGifEndOfFile) {
    out.result = got;
    return out;
  }
  // The codec also answers 2 for a comment that runs into the end of the
  // file, without copying anything: a second read into other bytes tells
  // that apart from a real two-byte comment.
  if (got == kGifEndOfFile && length == 2) {
    std::string probe(2, '\xFF');
    dispatch.Buffer = reinterpret_cast<uint8_t*>(probe.data());
    (void)fltComment(&dispatch);
    // If the zero-filled buffer is still zero and the 0xFF-filled one still 0xFF, neither call
    // wrote anything, so no comment is reported. A real comment would have put the same two bytes
    // in both.
    if (text == std::string(2, '\0') && probe == std::string(2, '\xFF')) return out;
  }
  out.text = std::move(text);
  return out;
}

}  // namespace testgif
