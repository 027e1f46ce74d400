// ScanPages and fltInfo: walk the block stream to one page, record where
// its pieces lie in a ScanRecord and describe it in the host's _FILEINFO.
// Only headers and the global colour table are kept; the block walker steps
// over everything else.
#include <cstdint>

#include "Gif.h"

namespace {

constexpr int32_t kCountingPageNumber = 32767;  // the counting pass walks to this page
constexpr int32_t kFileFormatGif = 2;
constexpr uint32_t kLocalHeadEnd = 1 + sizeof(_GIFLOCALHEAD);  // ',' and the descriptor
constexpr uint32_t kExtensionHeadEnd = 2;                      // '!' and the label
constexpr uint32_t kTextHeadEnd = 3 + sizeof(_GIFTEXTHEAD);    // '!', label, length, header
constexpr COLORVALUE kPaletteIndexColor = COLOR_INDEX_FLAG;
constexpr size_t kCompressionChars = sizeof(_FILEINFO::Compression) / sizeof(char16_t);

// Where the walk ends up: still walking, or at the page to describe.
enum class WalkEnd { kContinue, kDescribe };

// Recorded offsets are 32-bit; a stream element beyond that cannot be
// described.
bool ToOffset(int64_t position, uint32_t* offset) {
  if (position < 0 || position > int64_t(UINT32_MAX)) return false;
  *offset = uint32_t(position);
  return true;
}

void DropCachedRecord(_INFOLOADSTATE* state) {
  if (state == nullptr) return;
  if (state->Scan != nullptr) GIF_GLOBAL_FREE(state->Scan);
  state->Scan = nullptr;
}

// A wide-string copy of at most capacity characters including the NUL.
void CopyWide(char16_t* destination, const char16_t* source, size_t capacity) {
  size_t i = 0;
  for (; i + 1 < capacity && source[i] != 0; ++i) destination[i] = source[i];
  destination[i] = 0;
}

// Walks the stream from the current position until the page numbered
// wanted (counting from *count), the trailer, or the end of the file right
// after a complete block. pending is the offset of the graphic control
// extension that applies to the next page met.
class PageWalker {
 public:
  PageWalker(V_HFILE file, ScanRecord* record, _INFOLOADSTATE* state, int32_t wanted, int32_t count,
             uint32_t pending)
      : file_(file),
        record_(record),
        state_(state),
        wanted_(wanted),
        count_(count),
        pending_(pending) {}

  [[nodiscard]] int32_t Walk() {
    BeginBlockWalk(&walk_, file_);
    int32_t status = FILTER_SUCCESS;
    WalkEnd end = WalkEnd::kContinue;
    while (status == FILTER_SUCCESS && end == WalkEnd::kContinue) {
      GifBlock block;
      status = NextBlock(&walk_, &block);
      if (status != FILTER_SUCCESS) break;
      if (block.Kind == kGifImageBlock) {
        status = Image(block, &end);
      } else if (block.Kind == kGifExtensionBlock) {
        status = Extension(block, &end);
      } else {
        status = Trailer(&end);
      }
      if (status == FILTER_SUCCESS && end == WalkEnd::kContinue) {
        status = AfterSkip(StreamEndAfter(block, SkipBlock(&walk_)), &end);
      }
    }
    return status;
  }

  int32_t count() const { return count_; }

 private:
  // Numbers the page that starts at pageOffset and records its control
  // extension; true when it is the page wanted.
  [[nodiscard]] bool CountPage(uint32_t pageOffset) {
    record_->PageOffset = pageOffset;
    record_->ControlOffset = pending_;
    if (count_ == 0) {
      record_->FirstPageOffset = pageOffset;
      record_->FirstControlOffset = pending_;
    }
    pending_ = 0;
    ++count_;
    return count_ >= wanted_;
  }

  // The end of the file right after a page's data ends the stream like a
  // trailer once a page was found; the page count is not known for certain
  // then and is left alone.
  [[nodiscard]] int32_t AfterSkip(int32_t skipped, WalkEnd* end) const {
    if (skipped == kGifEndOfFile) {
      if (count_ == 0) return FILTER_BAD_FORMAT;
      *end = WalkEnd::kDescribe;
      return FILTER_SUCCESS;
    }
    return skipped;
  }

  [[nodiscard]] int32_t Image(const GifBlock& block, WalkEnd* end) {
    uint32_t pageOffset = 0;
    uint32_t dataOffset = 0;
    if (!ToOffset(block.Offset, &pageOffset) ||
        !ToOffset(block.Offset + kLocalHeadEnd, &dataOffset) || count_ == INT32_MAX) {
      return FILTER_BAD_FORMAT;
    }
    const int32_t status = ReadWalkedImageHead(&walk_, &record_->LocalHead);
    if (status != FILTER_SUCCESS) return status;
    record_->DataOffset = dataOffset;
    record_->IsTextPage = 0;
    if (CountPage(pageOffset)) *end = WalkEnd::kDescribe;
    return FILTER_SUCCESS;
  }

  [[nodiscard]] int32_t Extension(const GifBlock& block, WalkEnd* end) {
    switch (block.Label) {
      case kGifLabelPlainText:
        return PlainText(block, end);
      case kGifLabelGraphicControl:
        // Applies to the next page; the length byte follows the label.
        record_->ControlOffset = 0;
        return ToOffset(block.Offset + kExtensionHeadEnd, &pending_) ? FILTER_SUCCESS
                                                                     : FILTER_BAD_FORMAT;
      case kGifLabelApplication:
        return ReadApplicationHead(WalkedFile(&walk_), &record_->LoopData, &record_->HasLoop);
      default:
        return FILTER_SUCCESS;
    }
  }

  [[nodiscard]] int32_t PlainText(const GifBlock& block, WalkEnd* end) {
    uint32_t pageOffset = 0;
    uint32_t dataOffset = 0;
    if (!ToOffset(block.Offset, &pageOffset) ||
        !ToOffset(block.Offset + kTextHeadEnd, &dataOffset) || count_ == INT32_MAX) {
      return FILTER_BAD_FORMAT;
    }
    _GIFTEXTHEAD* text = &record_->TextHead;
    const int32_t status = ReadTextHead(WalkedFile(&walk_), text);
    if (status != FILTER_SUCCESS) return status;
    record_->LocalHead.Left = text->GridLeft;
    record_->LocalHead.Top = text->GridTop;
    record_->LocalHead.Width = text->GridWidth;
    record_->LocalHead.Height = text->GridHeight;
    record_->LocalHead.Flags = 0;
    record_->DataOffset = dataOffset;
    record_->IsTextPage = 1;
    if (CountPage(pageOffset)) *end = WalkEnd::kDescribe;
    return FILTER_SUCCESS;
  }

  [[nodiscard]] int32_t Trailer(WalkEnd* end) {
    if (count_ == 0) return FILTER_BAD_FORMAT;  // no page in the stream
    if (state_ != nullptr) state_->PageCount = uint32_t(count_);
    *end = WalkEnd::kDescribe;
    return FILTER_SUCCESS;
  }

  V_HFILE file_;
  GifBlockWalk walk_{};
  ScanRecord* record_;
  _INFOLOADSTATE* state_;
  int32_t wanted_;
  int32_t count_;
  uint32_t pending_;
};

void FillFileInfo(const ScanRecord* record, const _LOADFILEOPTION* options, _FILEINFO* info,
                  int32_t pageNumber, int32_t totalPages) {
  const _GIFGLOBALHEAD& global = record->GlobalHead;
  const _GIFLOCALHEAD& local = record->LocalHead;
  const bool hasGlobalTable = (global.Flags & kGifColorTableFlag) != 0;
  const int32_t globalBits = global.Flags & kGifTableSizeMask;
  const int32_t localBits = local.Flags & kGifTableSizeMask;
  const int32_t bitsPerPixel = (globalBits > localBits ? globalBits : localBits) + 1;

  info->Format = kFileFormatGif;
  info->Width = local.Width;
  info->Height = local.Height;
  info->BitsPerPixel = bitsPerPixel;
  info->ImageSize = (uint64_t(bitsPerPixel) * local.Width + 31) / 32 * 4 * local.Height;
  info->RowOrder = ROW_ORDER_TOP_DOWN;
  info->Reserved1104 = 0;
  info->PageNumber = pageNumber;
  if (totalPages != 0) info->TotalPages = totalPages;
  info->HostValue1 = options->HostValue1;
  info->HostValue2 = options->HostValue2;

  info->Flags |= FILEINFO_MULTIPAGE_FORMAT;
  if (hasGlobalTable) info->Flags |= FILEINFO_GLOBAL_PALETTE;
  if (record->HasLoop) info->Flags |= FILEINFO_LOOP;
  if (local.Flags & kGifInterlaceFlag) info->Flags |= FILEINFO_INTERLACED;

  if (record->HasLoop) info->LoopCount = record->LoopData.LoopCount;
  info->ScreenWidth = global.ScreenWidth;
  info->ScreenHeight = global.ScreenHeight;
  if (hasGlobalTable) {
    info->BackgroundColor = kPaletteIndexColor + global.BackgroundIndex;
    V_CopyMemory(info->Palette, record->GlobalPalette, sizeof(info->Palette));
  }

  const bool interlaced = (info->Flags & FILEINFO_INTERLACED) != 0;
  const char16_t* compression;
  if (record->IsTextPage) {
    compression = interlaced ? u"Interlaced" : u"NonInterlaced";
  } else {
    compression = interlaced ? u"LZW-Interlaced" : u"LZW-NonInterlaced";
  }
  CopyWide(info->Compression, compression, kCompressionChars);
}

// The scanner proper. *tolerated, when given, tells whether a failure was
// reported as success under the damage-tolerance flag.
int32_t ScanStream(V_HFILE file, _LOADFILEOPTION* options, _FILEINFO* info, _INFOLOADSTATE* state,
                   bool* tolerated) {
  if (options == nullptr || info == nullptr) return FILTER_NULL_RECORD;

  // A cached record is only usable with the number of the page it
  // describes. Take that number now: the counting pass below may fill the
  // very _FILEINFO it lives in.
  if (state != nullptr && state->Scan != nullptr && state->CachedInfo == nullptr) {
    DropCachedRecord(state);
  }
  const bool cached = state != nullptr && state->Scan != nullptr;
  const int32_t cachedPage = cached ? state->CachedInfo->PageNumber : 0;

  bool headerRead = false;
  int32_t totalPages = 0;
  if (state != nullptr && (state->Flags & INFOLOAD_COUNT_PAGES)) {
    const int32_t hostPage = options->PageNumber;
    options->PageNumber = kCountingPageNumber;
    // The pass describes the last page; its interlace bit says nothing
    // about the page wanted here.
    const uint32_t interlaceBefore = info->Flags & FILEINFO_INTERLACED;
    bool passTolerated = false;
    const int32_t counted = ScanStream(file, options, info, nullptr, &passTolerated);
    options->PageNumber = hostPage;
    info->Flags = (info->Flags & ~FILEINFO_INTERLACED) | interlaceBefore;
    if (counted != FILTER_SUCCESS) {
      DropCachedRecord(state);
      return counted;
    }
    // A pass that failed under damage tolerance counted nothing.
    if (!passTolerated) totalPages = info->PageNumber;
    headerRead = true;
  }

  ScanRecord* record = nullptr;
  int32_t status = FILTER_SUCCESS;
  int32_t count = 0;
  uint32_t pending = 0;
  bool walk = true;
  if (cached) {
    record = state->Scan;
    const int32_t wantedPage = state->WantedPage;
    if (cachedPage == wantedPage && cachedPage >= 1) {
      count = cachedPage;
      walk = false;
    } else if (record->ResumeOffset != 0 && cachedPage >= 1 &&
               int64_t(cachedPage) + 1 == wantedPage) {
      count = cachedPage;
      if (int64_t(record->ResumeOffset) >= V_RedirectedSeek(file, 0, V_SEEK_END)) {
        walk = false;  // the cached page ends the file: it is the last page
      } else {
        V_RedirectedSeek(file, record->ResumeOffset, V_SEEK_SET);
      }
    } else if (cachedPage >= 1 && cachedPage < wantedPage) {
      // The cached page is met again and counted as cachedPage, with the
      // control extension already known for it.
      V_RedirectedSeek(file, record->PageOffset, V_SEEK_SET);
      count = cachedPage - 1;
      pending = record->ControlOffset;
    } else {
      V_RedirectedSeek(file, record->FirstPageOffset, V_SEEK_SET);
      count = 0;
      pending = record->FirstControlOffset;
    }
  } else {
    record = static_cast<ScanRecord*>(GIF_GLOBAL_ALLOC_INIT(1, sizeof(ScanRecord)));
    if (record == nullptr) return FILTER_NO_MEMORY;
    V_RedirectedSeek(file, 0, V_SEEK_SET);
    status = ReadGlobalHead(file, &record->GlobalHead);
    if (status == FILTER_SUCCESS) {
      headerRead = true;
      const uint8_t flags = record->GlobalHead.Flags;
      if (flags & kGifColorTableFlag) {
        status = ReadColorTable(file, ColorTableEntries(flags), record->GlobalPalette);
      }
    }
  }

  if (status == FILTER_SUCCESS && walk) {
    PageWalker walker(file, record, state, options->PageNumber, count, pending);
    status = walker.Walk();
    count = walker.count();
  }

  if (status == FILTER_SUCCESS) {
    record->ResumeOffset = 0;
    FillFileInfo(record, options, info, count, totalPages);
    if (state != nullptr) {
      state->Scan = record;
    } else {
      GIF_GLOBAL_FREE(record);
    }
  } else {
    GIF_GLOBAL_FREE(record);
    if (state != nullptr) state->Scan = nullptr;
    if ((options->Flags & LOADFILE_TOLERATE_DAMAGE) && headerRead) {
      status = FILTER_SUCCESS;
      if (tolerated != nullptr) *tolerated = true;
    }
  }
  return status;
}

}  // namespace

int32_t ScanPages(V_HFILE file, _LOADFILEOPTION* options, _FILEINFO* info, _INFOLOADSTATE* state) {
  return ScanStream(file, options, info, state, nullptr);
}

GIF_EXPORT int32_t fltInfo(_INFODISPATCH* info) {
  if (info == nullptr) return FILTER_NULL_RECORD;
  return ScanPages(info->FileHandle, info->LoadOptions, info->FileInfo, info->LoadState);
}
