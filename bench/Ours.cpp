/*
 * Drives the codec through its info, load and save entry points and folds the decoded rows into
 * checksums that can be compared with another decoder's. Decoding carries one scan record from
 * page to page, loads each page with a duplicate of it, and hashes rows in a callback instead of
 * keeping a raster. Encoding goes the other way: pages are first packed into padded rows, then
 * saved one by one while callbacks hand the codec the bitmap, the palette and each row. Callbacks
 * find their state through pointers passed as 64-bit integers, so that state has to outlive the
 * codec call.
 */
#include "Ours.h"

#include <cstring>
#include <memory>

#include "Checksum.h"
#include "FilterHarness.h"
#include "VantorHost.h"

namespace bench {
namespace {

using Vantor::Harness::InfoOnce;
using Vantor::Harness::PaddedBytesPerLine;
using Vantor::Harness::ReleaseScan;

// The row callback's view of one load.
struct RowSink {
  // Reset before each load, since FoldRow only ever adds to it.
  uint64_t pageSum = 0;
  int width = 0;
  int bitsPerPixel = 8;
  // Holds at least one page width when the depth is below 8; FoldRow writes into it without
  // checking. It only grows, so later pages reuse it.
  std::vector<uint8_t> unpacked;
};

int32_t FoldRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t rowIndex, uint32_t,
                uint64_t userData) {
  auto* sink = reinterpret_cast<RowSink*>(uintptr_t(userData));
  const uint8_t* indices = row;
  if (sink->bitsPerPixel < 8) {
    Vantor::Harness::UnpackRow(row, sink->width, sink->bitsPerPixel, sink->unpacked.data());
    indices = sink->unpacked.data();
  }
  // Each row's term includes its index and the terms are summed, so the page sum is the same in
  // whatever order rows arrive. That is what lets OursDecode set AnyRowOrder.
  sink->pageSum += RowTerm(RowHash(indices, size_t(sink->width)), rowIndex);
  return FILTER_SUCCESS;
}

bool IsImagePage(const _FILEINFO& info) {
  return info.Compression[0] == u'L' && info.Compression[1] == u'Z' && info.Compression[2] == u'W';
}

// The host's side of one save; HostData1 points here.
struct SaveContext {
  _BITMAPHANDLE bitmap{};
  _SAVEFILESTRUCT saveFile{};
  // Borrowed from the PackedPicture and repointed for each page.
  const uint8_t* rows = nullptr;
};

// Hands back the host's own bitmap unconverted, along with the palette structure inside the
// context. Nothing is allocated here, which is why Release has nothing to free.
int32_t Prepare(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** prepared, int32_t, uint32_t*, uint64_t,
                int32_t, uint64_t hostData1, uint64_t, _SAVEFILESTRUCT** saveFile) {
  auto* context = reinterpret_cast<SaveContext*>(uintptr_t(hostData1));
  *prepared = bitmap;
  *saveFile = &context->saveFile;
  return FILTER_SUCCESS;
}

int32_t Release(_BITMAPHANDLE*, _BITMAPHANDLE**, uint32_t*, uint64_t, _SAVEFILESTRUCT**) {
  return FILTER_SUCCESS;
}

int32_t GiveRow(_BITMAPHANDLE* bitmap, _BITMAPHANDLE*, uint8_t* row, int32_t storageRow, int32_t,
                uint32_t, uint64_t hostData1, uint64_t, _SAVEFILESTRUCT*) {
  auto* context = reinterpret_cast<SaveContext*>(uintptr_t(hostData1));
  // The range check comes first because the row number becomes an offset into the packed rows. The
  // copy takes the whole BytesPerLine, padding included.
  if (storageRow < 0 || storageRow >= bitmap->Height) return FILTER_READ_FAILED;
  std::memcpy(row, context->rows + size_t(storageRow) * bitmap->BytesPerLine, bitmap->BytesPerLine);
  return FILTER_SUCCESS;
}

// Colours go in blue, green, red order. Entries past 256 are dropped, and a shorter palette leaves
// the remaining quads as they were.
void ToQuads(const std::vector<Rgb>& palette, tagRGBQUAD* out) {
  for (size_t i = 0; i < palette.size() && i < 256; ++i)
    out[i] = tagRGBQUAD{palette[i].b, palette[i].g, palette[i].r, 0};
}

}  // namespace

DecodeResult OursDecode(Vantor::Internal::DefaultCodec& codec, const std::u16string& name,
                        int bitsPerPixel, int32_t* status) {
  DecodeResult result;
  auto info = std::make_unique<_FILEINFO>();
  // The entry points driven as GifReader drives them: fltInfo goes on from
  // the page its scan record and cached description are of, and fltLoad,
  // which takes the record it is given, gets a copy of its own. Handing
  // fltLoad the description's own record (as this driver did) left fltInfo
  // none, so that every page was a scan from the file's start.
  auto cached = std::make_unique<_FILEINFO>();
  auto loadInfo = std::make_unique<_FILEINFO>();
  _INFOLOADSTATE state{};
  _LOADFILEOPTION options{};
  state.Flags = INFOLOAD_COUNT_PAGES;
  RowSink sink;
  // One page is assumed until the first info call has counted them; its total then sets the loop's
  // bound and the counting flag is cleared.
  int32_t total = 1;
  *status = FILTER_SUCCESS;
  for (int page = 1; page <= total; ++page) {
    options.PageNumber = page;
    state.WantedPage = page;
    // The cached description belongs to the scan record, so it is offered only once such a record
    // exists; on page 1 there is none.
    state.CachedInfo = state.Scan ? cached.get() : nullptr;
    *status = InfoOnce(codec, name.c_str(), info.get(), &state, &options);
    if (*status != FILTER_SUCCESS) break;
    if (page == 1) {
      total = info->TotalPages;
      state.Flags = 0;
    }
    *cached = *info;
    if (info->PageNumber != page) break;

    _BITMAPHANDLE bitmap{};
    bitmap.Width = info->Width;
    bitmap.Height = info->Height;
    // A bitsPerPixel of 0 takes the depth the page itself reports.
    bitmap.BitsPerPixel = bitsPerPixel > 0 ? bitsPerPixel : info->BitsPerPixel;
    bitmap.BytesPerLine = PaddedBytesPerLine(bitmap.Width, bitmap.BitsPerPixel);
    sink.pageSum = 0;
    sink.width = bitmap.Width;
    sink.bitsPerPixel = bitmap.BitsPerPixel;
    if (sink.bitsPerPixel < 8 && sink.unpacked.size() < size_t(bitmap.Width))
      sink.unpacked.resize(size_t(bitmap.Width));

    _LOADDISPATCH load{};
    load.FileName = name.c_str();
    load.Bitmap = &bitmap;
    load.RowCallback = &FoldRow;
    load.UserData = uint64_t(uintptr_t(&sink));
    load.AnyRowOrder = 1;
    *loadInfo = *info;
    _INFOLOADSTATE loadState{};
    // state and loadState each release their own record, so the load gets a duplicate; sharing the
    // pointer would release it twice.
    loadState.Scan =
        state.Scan
            ? static_cast<ScanRecord*>(V_GlobalDuplicate(state.Scan, __LINE__, u"bench/Ours.cpp"))
            : nullptr;
    loadState.WantedPage = page;
    loadState.CachedInfo = loadState.Scan ? cached.get() : nullptr;
    load.FileInfo = loadInfo.get();
    load.LoadState = &loadState;
    load.LoadOptions = &options;
    *status = codec.fltLoad(&load);
    // Runs before the status check, so a failed load gives up its record and bitmap too.
    ReleaseScan(codec, &loadState);  // a record the load kept (a plain-text page)
    V_DisposeBitmap(&bitmap);
    if (*status != FILTER_SUCCESS) break;
    // A plain-text page (its storage kind names no LZW) is rendered text,
    // which giflib does not deliver: it stays out of the checksum.
    if (!IsImagePage(*info)) {
      ++result.textPages;
      continue;
    }
    result.checksum = FoldPage(result.checksum, sink.pageSum, bitmap.Width, bitmap.Height);
    // Widened before multiplying: 65535 x 65535 is 4294836225, too large for a signed 32-bit int.
    result.pixels += uint64_t(bitmap.Width) * uint64_t(bitmap.Height);
    // Indexed by image page, not file page, because text pages have already been skipped.
    result.pageBits.push_back(bitmap.BitsPerPixel);
    ++result.pages;
  }
  ReleaseScan(codec, &state);
  result.ok = *status == FILTER_SUCCESS;
  return result;
}

InfoResult OursInfo(Vantor::Internal::DefaultCodec& codec, const std::u16string& name, int page) {
  InfoResult result;
  auto info = std::make_unique<_FILEINFO>();
  _INFOLOADSTATE state{};
  _LOADFILEOPTION options{};
  state.CachedInfo = info.get();
  state.Flags = INFOLOAD_COUNT_PAGES;
  state.WantedPage = page;
  options.PageNumber = page;
  // The same record serves as cached description and as output; the results are copied out
  // whatever the status.
  result.status = InfoOnce(codec, name.c_str(), info.get(), &state, &options);
  result.pageNumber = info->PageNumber;
  result.totalPages = info->TotalPages;
  ReleaseScan(codec, &state);
  return result;
}

PackedPicture PackPicture(const Picture& picture) {
  PackedPicture packed;
  const int bits = picture.bitsPerPixel;
  for (const Page& page : picture.pages) {
    const uint32_t bytesPerLine = PaddedBytesPerLine(page.width, bits);
    std::vector<uint8_t> rows(size_t(bytesPerLine) * size_t(page.height), 0);
    for (int y = 0; y < page.height; ++y) {
      uint8_t* out = rows.data() + size_t(y) * bytesPerLine;
      const uint8_t* in = page.pixels.data() + size_t(y) * size_t(page.width);
      if (bits == 8) {
        std::memcpy(out, in, size_t(page.width));
        continue;
      }
      for (int x = 0; x < page.width; ++x) {
        const size_t bit = size_t(x) * size_t(bits);
        // The index is placed in a 16-bit window whose high byte is the current output byte. With
        // 3 bits and x = 2, bit is 6 and the shift 7: index 5 becomes 0x280, so this byte gains
        // 0x02 and the next 0x80. Indices must be below 2^bits, as higher bits would run into the
        // neighbouring pixel.
        const uint32_t shifted = uint32_t(in[x]) << (16 - (bit & 7) - size_t(bits));
        out[bit >> 3] |= uint8_t(shifted >> 8);
        // Touches the next byte only when the index straddles the boundary, so the last pixel
        // never writes past its row.
        if ((bit & 7) + size_t(bits) > 8) out[(bit >> 3) + 1] |= uint8_t(shifted);
      }
    }
    packed.rows.push_back(std::move(rows));
    packed.bytesPerLine.push_back(bytesPerLine);
  }
  return packed;
}

uint64_t OursEncode(Vantor::Internal::DefaultCodec& codec, const Picture& picture,
                    const PackedPicture& packed, const std::u16string& name, int32_t* status) {
  const bool memoryFile = name.rfind(u"mem:", 0) == 0;
  // Page 1 must start a new file, so leftovers of an earlier run under this name go first.
  if (memoryFile) V_MemoryFileRemove(name.c_str());
  auto context = std::make_unique<SaveContext>();
  auto options = std::make_unique<GifSaveOptions>();
  auto dispatch = std::make_unique<_SAVEDISPATCH>();
  _HOSTCOMMENT comments{};
  ToQuads(picture.global, options->GlobalPalette);
  options->ScreenWidth = uint32_t(picture.screenWidth);
  options->ScreenHeight = uint32_t(picture.screenHeight);
  *status = FILTER_SUCCESS;
  for (size_t k = 0; k < picture.pages.size() && *status == FILTER_SUCCESS; ++k) {
    const Page& page = picture.pages[k];
    _BITMAPHANDLE& bitmap = context->bitmap;
    bitmap = _BITMAPHANDLE{};
    bitmap.Width = page.width;
    bitmap.Height = page.height;
    bitmap.BitsPerPixel = picture.bitsPerPixel;
    bitmap.BytesPerLine = packed.bytesPerLine[k];
    bitmap.RowOrder = ROW_ORDER_TOP_DOWN;
    bitmap.Left = page.left;
    bitmap.Top = page.top;
    // Hundredths of a second become thousandths: 5 turns into 50.
    bitmap.Delay = page.delayCs * 10;
    bitmap.DisposalMethod = uint32_t(page.disposal);
    if (page.transparent >= 0) {
      bitmap.Flags |= BITMAP_TRANSPARENT;
      bitmap.TransparentColor = COLOR_INDEX_FLAG | uint32_t(page.transparent & 0xFF);
    }
    context->rows = packed.rows[k].data();
    // Cleared for each page so that a short palette does not keep colours of the page before.
    context->saveFile = _SAVEFILESTRUCT{};
    ToQuads(page.palette.empty() ? picture.global : page.palette, context->saveFile.Palette);
    context->saveFile.ColorCount = 1 << picture.bitsPerPixel;

    options->Flags = GIFSAVE_GLOBAL_PALETTE | (picture.loop ? GIFSAVE_LOOP : 0) |
                     (page.interlaced ? GIFSAVE_INTERLACE : 0);
    options->PageNumber = int32_t(k + 1);

    *dispatch = _SAVEDISPATCH{};
    dispatch->FileName = name.c_str();
    dispatch->Bitmap = &bitmap;
    dispatch->BitsPerPixel = picture.bitsPerPixel;
    // Only the first page creates the file; the others are appended, so pages must be saved in
    // order.
    dispatch->Flags = k == 0 ? 0 : SAVE_APPEND;
    dispatch->HostData1 = uint64_t(uintptr_t(context.get()));
    dispatch->Comments = &comments;
    dispatch->Options = options.get();
    dispatch->PrepareCallback = &Prepare;
    dispatch->ReleaseCallback = &Release;
    dispatch->RowCallback = &GiveRow;
    *status = codec.fltSave(dispatch.get());
  }
  if (*status != FILTER_SUCCESS) return 0;
  if (!memoryFile) return 0;
  // A null buffer of length 0 asks just for the size.
  const int64_t size = V_MemoryFileGet(name.c_str(), nullptr, 0);
  return size > 0 ? uint64_t(size) : 0;
}

std::vector<uint8_t> MemoryFileBytes(const std::u16string& name) {
  const int64_t size = V_MemoryFileGet(name.c_str(), nullptr, 0);
  std::vector<uint8_t> bytes(size > 0 ? size_t(size) : 0);
  if (size > 0) V_MemoryFileGet(name.c_str(), bytes.data(), bytes.size());
  return bytes;
}

// Builds the sums just as FoldRow and OursDecode do, from the unpacked indices, so a faithful
// decode of all pages gives an equal value.
uint64_t PictureChecksum(const Picture& picture) {
  uint64_t checksum = 0;
  for (const Page& page : picture.pages) {
    uint64_t pageSum = 0;
    for (int y = 0; y < page.height; ++y)
      pageSum += RowTerm(
          RowHash(page.pixels.data() + size_t(y) * size_t(page.width), size_t(page.width)), y);
    checksum = FoldPage(checksum, pageSum, page.width, page.height);
  }
  return checksum;
}

}  // namespace bench
