// fltLoad: decode one page and deliver it row by row.
//
// The page's whereabouts come from the ScanRecord in the load state (or from
// a scan made here). The loader applies the page's graphic control extension
// and palette to the host's bitmap description, then hands a plain-text page
// to the renderer or decodes the image data row by row, packing each row to
// the bitmap's bits per pixel. An interlaced image goes out in decoding order,
// or, when the host wants rows from the top down, is collected in the
// bitmap's memory first and delivered afterwards.
#include "Gif.h"

namespace {

constexpr uint8_t kControlTransparent = 0x01;
constexpr uint8_t kControlUserInput = 0x02;
constexpr int32_t kControlDisposalShift = 2;
constexpr uint32_t kControlDisposalMask = 7;
constexpr uint32_t kDelayMsPerUnit = 10;  // hundredths of a second to milliseconds
constexpr int32_t kMaxMinCodeSize = 12;
constexpr int32_t kPaletteEntries = 256;
constexpr int32_t kRowBufferBytesPerPixel = 4;
// A callback result that lets an interlaced image in decoding order go on.
constexpr int32_t kRowContinueInterlaced = 2;

// Step 4 of a load: the graphic control extension onto the bitmap.
[[nodiscard]] int32_t ApplyGraphicControl(V_HFILE file, const ScanRecord* scan,
                                          _BITMAPHANDLE* bitmap, uint32_t* transparentIndex) {
  *transparentIndex = 0;
  if (scan->ControlOffset == 0) return FILTER_SUCCESS;
  V_RedirectedSeek(file, int64_t(scan->ControlOffset), V_SEEK_SET);
  _GIFCONTROLDATA control{};
  const int32_t status = ReadControlData(file, &control);
  if (status != FILTER_SUCCESS) return status;
  uint32_t flags = bitmap->Flags & ~(BITMAP_TRANSPARENT | BITMAP_USER_INPUT);
  if (control.Flags & kControlTransparent) flags |= BITMAP_TRANSPARENT;
  if (control.Flags & kControlUserInput) flags |= BITMAP_USER_INPUT;
  bitmap->Flags = flags;
  bitmap->TransparentColor = COLORVALUE(control.TransparentIndex) | COLOR_INDEX_FLAG;
  bitmap->Delay = uint32_t(control.Delay) * kDelayMsPerUnit;
  bitmap->DisposalMethod =
      (uint32_t(control.Flags) >> kControlDisposalShift) & kControlDisposalMask;
  *transparentIndex = control.TransparentIndex;
  return FILTER_SUCCESS;
}

// Steps 5 and 6: the page palette and its entry count.
[[nodiscard]] int32_t BuildPalette(V_HFILE file, const ScanRecord* scan,
                                   const _BITMAPHANDLE* bitmap, tagRGBQUAD* palette,
                                   int32_t* colors) {
  V_RedirectedSeek(file, int64_t(scan->DataOffset), V_SEEK_SET);
  if (scan->LocalHead.Flags & kGifColorTableFlag) {
    V_SetMemory(palette, 0, kPaletteEntries * sizeof(tagRGBQUAD));
    *colors = ColorTableEntries(scan->LocalHead.Flags);
    return ReadColorTable(file, *colors, palette);
  }
  if (scan->GlobalHead.Flags & kGifColorTableFlag) {
    *colors = ColorTableEntries(scan->GlobalHead.Flags);
    V_CopyMemory(palette, scan->GlobalPalette, kPaletteEntries * sizeof(tagRGBQUAD));
    return FILTER_SUCCESS;
  }
  // No colour table in the file. Rows of other depths than 1 to 8 bits stay
  // one byte per pixel, so they get the 8-bit ramp.
  const int32_t bits = bitmap->BitsPerPixel;
  *colors = (bits >= 1 && bits <= 8) ? (1 << bits) : kPaletteEntries;
  GreyRamp(palette, *colors);
  return FILTER_SUCCESS;
}

// What an image page holds while it is decoded: one kernel block for the
// decoder's string table, its pixel stack, the rows of a batch and the row,
// in that order (each part's start aligned for its elements). Only the row
// is cleared: the decoder reads no table entry or stack slot it has not
// written, and a batch's rows go out only as far as it wrote them.
struct ImageBuffers {
  void* block = nullptr;
  LzwTableEntry* table = nullptr;
  uint32_t* stack = nullptr;
  uint8_t* batch = nullptr;
  uint8_t* row = nullptr;
};
constexpr size_t kTableBytes = size_t(kLzwTableEntries) * sizeof(LzwTableEntry);
constexpr size_t kStackBytes = size_t(kLzwStackEntries) * sizeof(uint32_t);
// Narrow images are decoded several rows per decoder call: a call costs
// about as much as a few hundred pixels, and a row ending inside a string
// puts the rest of it on the stack.
constexpr int32_t kBatchBytes = 4096;
static_assert(kTableBytes % alignof(uint32_t) == 0 && kStackBytes % alignof(uint64_t) == 0);

// Rows the image data gives one call at a time, several at once when the
// rows are narrow. Next hands out each decoded row in turn; a batch the
// data ends inside hands out its complete rows, then the decoder's failure.
class RowDecoder {
 public:
  RowDecoder(lzw_decoder* decoder, V_HFILE file, const ImageBuffers& buffers, int32_t width,
             int32_t height)
      : decoder_(decoder),
        file_(file),
        buffers_(buffers),
        width_(width),
        rowsPerBatch_(width > 0 && width <= kBatchBytes / 2 ? kBatchBytes / width : 1),
        rowsLeft_(height) {}

  // Decodes the next row into row (its first width bytes): 0, or the
  // decoder's failure (negative), which every later call gives too.
  [[nodiscard]] int32_t Next(uint8_t* row) {
    if (rowsPerBatch_ == 1) {
      V_SetMemory(row, 0, size_t(width_ > 0 ? width_ : 0));
      return DecodePixels(decoder_, file_, buffers_.table, buffers_.stack, row, width_);
    }
    if (taken_ == ready_) {
      if (failure_ < 0) return failure_;
      const int32_t rows = rowsLeft_ < rowsPerBatch_ ? rowsLeft_ : rowsPerBatch_;
      rowsLeft_ -= rows;
      const int32_t decoded = DecodePixels(decoder_, file_, buffers_.table, buffers_.stack,
                                           buffers_.batch, rows * width_);
      failure_ = decoded < 0 ? decoded : 0;
      ready_ = failure_ == 0 ? rows : decoder_->Written / width_;
      taken_ = 0;
      if (ready_ == 0 && failure_ < 0) return failure_;
    }
    V_CopyMemory(row, buffers_.batch + size_t(taken_) * size_t(width_), size_t(width_));
    ++taken_;
    return 0;
  }

 private:
  lzw_decoder* const decoder_;
  const V_HFILE file_;
  const ImageBuffers buffers_;
  const int32_t width_;
  const int32_t rowsPerBatch_;
  int32_t rowsLeft_;
  int32_t ready_ = 0;  // rows of the batch decoded whole
  int32_t taken_ = 0;  // of them handed out
  int32_t failure_ = 0;
};

// Steps 11 to 22: decodes the image data and delivers (or collects) its
// rows. rowIndex receives the row index the loop ended at; rowLoopReached
// tells whether the loop was entered, after which the ScanRecord is gone.
[[nodiscard]] int32_t LoadImageRows(_LOADDISPATCH* load, V_HFILE file, int32_t collecting,
                                    int32_t interlaced, int32_t* rowIndex,
                                    int32_t* rowLoopReached) {
  _BITMAPHANDLE* bitmap = load->Bitmap;
  ScanRecord* scan = load->LoadState->Scan;
  ImageBuffers buffers;
  lzw_decoder decoder{};
  int32_t status = FILTER_SUCCESS;
  uint8_t minCodeSize = 0;

  // The row buffer is sized from both widths so that neither a wider image
  // descriptor nor the host's row length reaches past it.
  int64_t widest = int16_t(scan->LocalHead.Width);
  if (bitmap->Width > widest) widest = bitmap->Width;
  int64_t rowBytes = kRowBufferBytesPerPixel * widest;
  if (rowBytes < int64_t(bitmap->BytesPerLine)) rowBytes = int64_t(bitmap->BytesPerLine);
  if (rowBytes < 0) rowBytes = 0;

  if (V_RedirectedRead(file, &minCodeSize, 1) != 1) {
    status = FILTER_READ_FAILED;
  } else if ((buffers.block = GIF_LOCAL_ALLOC(
                  kTableBytes + kStackBytes + size_t(kBatchBytes) + size_t(rowBytes), 1)) ==
             nullptr) {
    status = FILTER_NO_MEMORY;
  } else if (minCodeSize > kMaxMinCodeSize) {
    status = FILTER_BAD_FORMAT;
  } else {
    auto* bytes = static_cast<uint8_t*>(buffers.block);
    buffers.table = reinterpret_cast<LzwTableEntry*>(bytes);
    buffers.stack = reinterpret_cast<uint32_t*>(bytes + kTableBytes);
    buffers.batch = bytes + kTableBytes + kStackBytes;
    buffers.row = buffers.batch + kBatchBytes;
    V_SetMemory(buffers.row, 0, size_t(rowBytes));
    decoder.StackSize = kLzwStackEntries;
  }

  if (status == FILTER_SUCCESS) {
    *rowLoopReached = 1;
    const int32_t height = bitmap->Height;
    const int32_t width = bitmap->Width;
    int32_t rowsLeft = height - 1;
    (void)InitDecoder(&decoder, minCodeSize, buffers.table, buffers.stack);
    RowDecoder rows(&decoder, file, buffers, width, height);
    int32_t row = 0;
    int32_t pass = 0;
    // A bitmap without rows gets none.
    bool more = row < height;
    while (more) {
      // A row the data ends inside (the file is cut, or an end code comes
      // before its last pixel) fails and is not delivered: the rows before
      // it are the page's rows the data holds. The buffer starts
      // zero-filled, so the padding of a packed or aligned row is 0.
      const int32_t decoded = rows.Next(buffers.row);
      if (decoded < 0) {
        status = decoded;
        break;
      }
      PackRow(buffers.row, width, bitmap->BitsPerPixel);
      status = FILTER_SUCCESS;
      bool advance = true;
      if (collecting) {
        (void)V_PutBitmapRow(bitmap, buffers.row, row, bitmap->BytesPerLine);
      } else {
        uint32_t flags = FILTER_ROW_ALWAYS;
        if (row == 0) flags |= FILTER_ROW_FIRST;
        if (rowsLeft == 0) flags |= FILTER_ROW_LAST;
        status =
            load->RowCallback(load->FileInfo, bitmap, buffers.row, flags, row, 1, load->UserData);
        --rowsLeft;
        advance = status == FILTER_SUCCESS || (status == kRowContinueInterlaced && interlaced);
      }
      if (!advance) break;
      if (interlaced) {
        NextInterlacedRow(&row, &pass, height);
      } else {
        ++row;
      }
      more = row < height;
    }
    *rowIndex = row;
  }

  if (*rowLoopReached) {
    // Leave the file just behind the image data.
    if (!decoder.TerminatorSeen) (void)SkipSubBlocks(file);
  }
  if (buffers.block != nullptr) GIF_LOCAL_FREE(buffers.block);
  if (*rowLoopReached) {
    GIF_GLOBAL_FREE(scan);
    load->LoadState->Scan = nullptr;
  }
  return status;
}

}  // namespace

void GreyRamp(tagRGBQUAD* palette, int32_t entries) {
  if (entries > kPaletteEntries) entries = kPaletteEntries;
  if (entries == 1) {
    palette[0] = tagRGBQUAD{0, 0, 0, 0};
    return;
  }
  for (int32_t i = 0; i < entries; ++i) {
    const uint8_t level = uint8_t(i * 255 / (entries - 1));
    palette[i] = tagRGBQUAD{level, level, level, 0};
  }
}

int32_t DeliverBufferedRows(_FILEINFO* info, _BITMAPHANDLE* bitmap, LOADROWCALLBACK callback,
                            uint64_t userData) {
  auto* buffer = static_cast<uint8_t*>(GIF_LOCAL_ALLOC(bitmap->BytesPerLine, 1));
  if (buffer == nullptr) return FILTER_NO_MEMORY;
  (void)V_AccessBitmap(bitmap);
  int32_t status = FILTER_SUCCESS;
  const int32_t height = bitmap->Height;
  for (int32_t row = 0; row < height && status == FILTER_SUCCESS; ++row) {
    (void)V_GetBitmapRow(bitmap, buffer, row, bitmap->BytesPerLine);
    uint32_t flags = FILTER_ROW_ALWAYS;
    if (row == 0) flags |= FILTER_ROW_FIRST;
    if (row == height - 1) flags |= FILTER_ROW_LAST;
    status = callback(info, bitmap, buffer, flags, row, 1, userData);
  }
  (void)V_ReleaseBitmap(bitmap);
  GIF_LOCAL_FREE(buffer);
  return status;
}

GIF_EXPORT int32_t fltLoad(_LOADDISPATCH* load) {
  if (load == nullptr || load->Bitmap == nullptr || load->LoadState == nullptr ||
      load->LoadOptions == nullptr)
    return FILTER_NULL_RECORD;
  V_HFILE file = V_RedirectedOpen(load->FileName, V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) return FILTER_OPEN_FAILED;

  _BITMAPHANDLE* bitmap = load->Bitmap;
  _INFOLOADSTATE* state = load->LoadState;
  tagRGBQUAD palette[kPaletteEntries];
  int32_t colors = 0;
  uint32_t transparentIndex = 0;
  int32_t collecting = 0;
  int32_t interlaced = 0;
  int32_t bitmapAllocated = 0;
  int32_t rowLoopReached = 0;
  int32_t rowIndex = 0;
  int32_t status = FILTER_SUCCESS;

  ScanRecord* scan = state->Scan;
  if (scan == nullptr) {
    // The scanner fills the host's file information, which must be there.
    status = load->FileInfo == nullptr ? FILTER_NULL_RECORD
                                       : ScanPages(file, load->LoadOptions, load->FileInfo, state);
    // A scan that tolerated damage may leave no page to load.
    if (status == FILTER_SUCCESS && (scan = state->Scan) == nullptr) status = FILTER_BAD_FORMAT;
  }
  if (status == FILTER_SUCCESS) status = ApplyGraphicControl(file, scan, bitmap, &transparentIndex);
  if (status == FILTER_SUCCESS) status = BuildPalette(file, scan, bitmap, palette, &colors);
  if (status == FILTER_SUCCESS) {
    interlaced = (scan->LocalHead.Flags & kGifInterlaceFlag) != 0;
    collecting = interlaced && load->AnyRowOrder == 0 && !scan->IsTextPage;
    if (collecting) {
      status = V_AllocateBitmap(bitmap, 1);
      if (status == FILTER_SUCCESS) {
        bitmapAllocated = 1;
        (void)V_AccessBitmap(bitmap);
      }
    }
  }
  if (status == FILTER_SUCCESS) {
    bitmap->ColorCount = colors;
    if ((bitmap->Flags & BITMAP_TRANSPARENT) && transparentIndex >= uint32_t(colors))
      bitmap->TransparentColor = COLOR_INDEX_FLAG;
    bitmap->Left = int16_t(scan->LocalHead.Left);
    bitmap->Top = int16_t(scan->LocalHead.Top);
    if (colors > 0) (void)V_SetBitmapNewPalette(bitmap, palette, colors);
    bitmap->RowOrder = ROW_ORDER_TOP_DOWN;
    bitmap->Reserved68 = 0;

    if (scan->IsTextPage) {
      status = RenderPlainText(load, file, &scan->TextHead);
      scan->ResumeOffset = uint32_t(V_RedirectedSeek(file, 0, V_SEEK_CUR));
    } else {
      status = LoadImageRows(load, file, collecting, interlaced, &rowIndex, &rowLoopReached);
    }
  }
  V_RedirectedClose(file);

  const bool tolerated =
      rowLoopReached && rowIndex > 0 && (load->LoadOptions->Flags & LOADFILE_TOLERATE_DAMAGE);
  if (bitmapAllocated) {
    (void)V_ReleaseBitmap(bitmap);
    // A damaged image that is reported as loaded still reaches the host,
    // with the rows that were decoded.
    if (rowLoopReached && (status == FILTER_SUCCESS || tolerated))
      status = DeliverBufferedRows(load->FileInfo, bitmap, load->RowCallback, load->UserData);
    V_FreeBitmap(bitmap);
  }
  if (tolerated) status = FILTER_SUCCESS;
  return status;
}
