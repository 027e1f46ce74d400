// The codec session (see CodecSession.h) and the load of one scanned page.
#include "CodecSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "GifGrammar.h"
#include "PageWalk.h"

namespace Vantor::Gif {

namespace {

constexpr const char16_t* kTrackingName = u"hostlib/GifReader";

// Row callback result that ends a load once the page attributes are known.
constexpr int32_t kStopAfterAttributes = 100;

struct RowSink {
  bool attributesOnly = false;
  uint8_t* pixels = nullptr;       // width * height
  uint8_t* rowsDecoded = nullptr;  // height flags, set as rows arrive
  int32_t rowCount = 0;            // rows delivered
  int32_t width = 0;
  int32_t height = 0;
};

// Copies one delivered row into the page raster. Pages are always loaded
// at 8 bits per pixel (see LoadScannedPage), so a row is one index a byte.
int32_t ReceiveRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t rowIndex, uint32_t,
                   uint64_t userData) {
  auto* sink = reinterpret_cast<RowSink*>(userData);
  if (sink->attributesOnly) return kStopAfterAttributes;
  if (!row || rowIndex < 0 || rowIndex >= sink->height) return FILTER_SUCCESS;
  ++sink->rowCount;
  if (sink->rowsDecoded) sink->rowsDecoded[rowIndex] = 1;
  if (sink->width == 0) return FILTER_SUCCESS;
  std::memcpy(sink->pixels + size_t(rowIndex) * size_t(sink->width), row, size_t(sink->width));
  return FILTER_SUCCESS;
}

std::string Narrow(const char16_t* text, size_t capacity) {
  std::string out;
  for (size_t i = 0; i < capacity && text[i]; ++i) out += text[i] < 0x80 ? char(text[i]) : '?';
  return out;
}

void FreeScan(ScanRecord* record) {
  if (!record) return;
  int32_t ignored = detail::Codec().fltFreeData(record, DATATYPE_GLOBAL_MEMORY);
  (void)ignored;
}

}  // namespace

namespace detail {

PageInfo DescribeFromInfo(const _FILEINFO& info) {
  PageInfo out;
  out.page = info.PageNumber;
  out.width = info.Width;
  out.height = info.Height;
  out.bitsPerPixel = info.BitsPerPixel;
  out.compression = Narrow(info.Compression, 20);
  out.interlaced = (info.Flags & FILEINFO_INTERLACED) != 0;
  out.plainText = out.compression.rfind("LZW", 0) != 0;
  return out;
}

ScanRecord* CopyScanRecord(const ScanRecord* record) {
  return static_cast<ScanRecord*>(V_GlobalDuplicate(record, __LINE__, kTrackingName));
}

void ReleaseScanRecord(ScanRecord* record) {
  FreeScan(record);
}

LoadResult LoadScannedPage(const std::u16string& name, const _FILEINFO& info, ScanRecord* record,
                           bool pixels, const WalkedPage* walked, Page* out) {
  LoadResult done;
  // Pages decode at 8 bits so that every index arrives as the file holds it,
  // also a value beyond the colour table (an out-of-range transparent index
  // among them), which a narrower row would fold onto a real entry.
  const bool global = (info.Flags & FILEINFO_GLOBAL_PALETTE) == FILEINFO_GLOBAL_PALETTE;
  const int32_t bits = 8;

  _BITMAPHANDLE bitmap{};
  bitmap.Width = out->info.width;
  bitmap.Height = out->info.height;
  bitmap.BitsPerPixel = bits;
  bitmap.BytesPerLine =
      uint32_t(((uint64_t(uint32_t(bitmap.Width)) * uint32_t(bits) + 31) / 32) * 4);

  RowSink sink;
  sink.attributesOnly = !pixels;
  sink.width = out->info.width;
  sink.height = out->info.height;
  if (pixels) {
    out->image.width = out->info.width;
    out->image.height = out->info.height;
    out->image.pixels.assign(size_t(uint32_t(sink.width)) * size_t(uint32_t(sink.height)), 0);
    out->rowsDecoded.assign(size_t(std::max(out->info.height, 0)), 0);
    sink.pixels = out->image.pixels.data();
    sink.rowsDecoded = out->rowsDecoded.data();
  }

  _FILEINFO loadInfo = info;
  _FILEINFO cachedInfo = info;
  _INFOLOADSTATE state{};
  state.Scan = record;
  state.WantedPage = info.PageNumber;
  state.CachedInfo = &cachedInfo;
  _LOADFILEOPTION options{};
  options.PageNumber = info.PageNumber;
  _LOADDISPATCH load{};
  load.FileName = name.c_str();
  load.Bitmap = &bitmap;
  load.RowCallback = &ReceiveRow;
  load.UserData = reinterpret_cast<uint64_t>(&sink);
  load.AnyRowOrder = 1;  // interlaced rows go straight to their place in the raster
  load.FileInfo = &loadInfo;
  load.LoadState = &state;
  load.LoadOptions = &options;
  done.result = detail::Codec().fltLoad(&load);
  // A plain-text page leaves its record in the state, with the offset where
  // the page ends; so does a load that failed before decoding.
  done.kept = state.Scan;
  done.rowCount = sink.rowCount;

  out->info.colorCount = bitmap.ColorCount;
  out->image.palette = ToRgb(bitmap.PaletteData, std::min(bitmap.ColorCount, bitmap.PaletteColors));
  // A page without any colour table gets the codec's grey ramp of the
  // bitmap's depth; the file declares a smaller one, which is what the
  // page's values mean: ramp entry i of n is i * 255 / (n - 1).
  if (!global && bitmap.ColorCount == 256 && info.BitsPerPixel >= 1 && info.BitsPerPixel < 8) {
    const int32_t entries = 1 << info.BitsPerPixel;
    out->info.colorCount = entries;
    out->image.palette.clear();
    for (int32_t i = 0; i < entries; ++i) {
      const uint8_t grey = uint8_t(entries == 1 ? 0 : i * 255 / (entries - 1));
      out->image.palette.push_back(Rgb{grey, grey, grey});
    }
  }
  out->info.attributes.left = bitmap.Left;
  out->info.attributes.top = bitmap.Top;
  out->info.attributes.delayMs = bitmap.Delay;
  out->info.attributes.disposal = bitmap.DisposalMethod;
  out->info.attributes.userInput = (bitmap.Flags & BITMAP_USER_INPUT) != 0;
  if (bitmap.Flags & BITMAP_TRANSPARENT) {
    out->info.attributes.transparentIndex = ColorRed(bitmap.TransparentColor);
    // The codec names index 0 when the file's index lies outside the colour
    // table, which keeps a palette look-up in bounds but would turn every
    // pixel of entry 0 into a hole. The file means its own index: pixels of
    // that value are the transparent ones, and no real entry is.
    if (walked && walked->hasControl && (walked->controlFlags & kGifControlTransparent) &&
        walked->transparentIndex >= bitmap.ColorCount &&
        *out->info.attributes.transparentIndex == 0)
      out->info.attributes.transparentIndex = walked->transparentIndex;
  }
  // The loader does not look at whether the bitmap's palette could be
  // made: a page whose colours did not arrive is a failure of memory, not a
  // page without colours.
  const bool paletteLost =
      bitmap.ColorCount > 0 && (!bitmap.PaletteData || bitmap.PaletteColors <= 0);
  V_DisposeBitmap(&bitmap);
  if (!pixels && done.result == kStopAfterAttributes) done.result = FILTER_SUCCESS;
  if (done.result == FILTER_SUCCESS && paletteLost) done.result = FILTER_NO_MEMORY;
  return done;
}

bool IsDamage(int32_t result) {
  return result == FILTER_READ_FAILED || result == FILTER_BAD_FORMAT ||
         result == FILTER_DECODER_OVERFLOW || result == kGifEndOfFile;
}

std::vector<Rgb> ToRgb(const tagRGBQUAD* palette, int32_t count) {
  std::vector<Rgb> out;
  if (!palette || count <= 0) return out;
  out.reserve(size_t(count));
  for (int32_t i = 0; i < count && i < 256; ++i)
    out.push_back(Rgb{palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue});
  return out;
}

LoadResult LoadPrepared(PreparedPage& prepared, bool pixels) {
  return LoadScannedPage(*prepared.name, prepared.info, prepared.record.release(), pixels,
                         prepared.walked, &prepared.page);
}

CodecSession::~CodecSession() {
  DropScan();
  if (aliased_) V_FileAliasRemove(loadName_.c_str());
  if (handle_ != V_INVALID_HFILE) V_RedirectedClose(handle_);
}

void CodecSession::Open(const std::string& path) {
  name_ = ToUtf16(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw Error(path, FILTER_OPEN_FAILED, "is a directory, not a GIF file");
  handle_ = V_RedirectedOpen(name_.c_str(), V_OPEN_READ, V_SHARE_READ);
  if (handle_ == V_INVALID_HFILE) {
    int error = errno;
    std::string reason = ::stat(path.c_str(), &st) != 0 ? std::strerror(errno)
                                                        : std::strerror(error ? error : EACCES);
    throw Error(path, FILTER_OPEN_FAILED, "cannot open: " + reason);
  }
  MakeAlias();
}

void CodecSession::OpenShared(const CodecSession& owner, const std::string& path) {
  handle_ = V_RedirectedOpen(owner.loadName().c_str(), V_OPEN_READ, V_SHARE_READ);
  if (handle_ == V_INVALID_HFILE)
    throw Error(path, FILTER_OPEN_FAILED,
                std::string("cannot open: ") + std::strerror(errno ? errno : EACCES));
  name_ = owner.loadName();
  MakeAlias();
}

void CodecSession::MakeAlias() {
  static std::atomic<uint64_t> made{0};
  std::u16string alias = ToUtf16("alias:hostlib/GifReader/" + std::to_string(made++));
  aliased_ = V_FileAliasSet(alias.c_str(), handle_) == 1;
  loadName_ = aliased_ ? std::move(alias) : name_;
}

void CodecSession::DropScan() {
  FreeScan(load_.Scan);
  load_.Scan = nullptr;
}

void CodecSession::Adopt(ScanRecord* kept) {
  if (!kept) return;
  FreeScan(load_.Scan);
  load_.Scan = kept;
}

_FILEINFO CodecSession::Describe(const std::string& path, int32_t page, bool countPages) {
  _FILEINFO info{};
  int32_t result = TryDescribe(page, countPages, &info);
  if (result != FILTER_SUCCESS) ThrowFilterError(path, result, "");
  if (!load_.Scan)
    throw Error(path, 0, "the codec kept no description of page " + std::to_string(page));
  return info;
}

int32_t CodecSession::TryDescribe(int32_t page, bool countPages, _FILEINFO* out) {
  _FILEINFO& info = *out;
  info = _FILEINFO{};
  _INFODISPATCH dispatch{};
  dispatch.FileHandle = handle_;
  dispatch.FileInfo = &info;
  dispatch.LoadState = &load_;
  dispatch.LoadOptions = &options_;
  options_.PageNumber = page;
  load_.WantedPage = page;
  load_.Flags = countPages ? INFOLOAD_COUNT_PAGES : 0;
  load_.CachedInfo = load_.Scan ? &cached_ : nullptr;
  int32_t result = Codec().fltInfo(&dispatch);
  load_.Flags = 0;
  if (result != FILTER_SUCCESS) {
    DropScan();
    return result;
  }
  if (load_.Scan) {
    cached_ = info;
    load_.CachedInfo = &cached_;
  }
  return FILTER_SUCCESS;
}

}  // namespace detail

}  // namespace Vantor::Gif
