// GifReader: fltInfo and fltLoad driven with one _INFOLOADSTATE, the way the
// codec expects a host to walk a multi-page file.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "Internal.h"
#include "VantorHost.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif {

namespace {

// Row callback result that ends a load once the page attributes are known.
constexpr int32_t kStopAfterAttributes = 100;

struct RowSink {
  uint8_t* pixels = nullptr;  // width * height, or null when only attributes are wanted
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 8;
};

// Copies one delivered row into the page raster, unpacking rows of fewer
// than 8 bits per pixel (most significant bits first).
int32_t ReceiveRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t rowIndex, uint32_t,
                   uint64_t userData) {
  auto* sink = reinterpret_cast<RowSink*>(userData);
  if (!sink->pixels) return kStopAfterAttributes;
  if (!row || rowIndex < 0 || rowIndex >= sink->height) return FILTER_SUCCESS;
  uint8_t* out = sink->pixels + size_t(rowIndex) * size_t(sink->width);
  const int32_t bits = sink->bitsPerPixel;
  if (bits >= 8) {
    std::memcpy(out, row, size_t(sink->width));
    return FILTER_SUCCESS;
  }
  const uint32_t mask = (1u << bits) - 1;
  const uint64_t rowBytes = (uint64_t(sink->width) * uint64_t(bits) + 7) / 8;
  for (int32_t x = 0; x < sink->width; ++x) {
    uint64_t bit = uint64_t(x) * uint64_t(bits);
    uint64_t byte = bit >> 3;
    uint32_t unit = uint32_t(row[byte]) << 8;
    if (byte + 1 < rowBytes) unit |= row[byte + 1];
    out[x] = uint8_t((unit >> (16 - int(bit & 7) - bits)) & mask);
  }
  return FILTER_SUCCESS;
}

std::string Narrow(const char16_t* text, size_t capacity) {
  std::string out;
  for (size_t i = 0; i < capacity && text[i]; ++i) out += text[i] < 0x80 ? char(text[i]) : '?';
  return out;
}

std::vector<Rgb> ToRgb(const tagRGBQUAD* palette, int32_t count) {
  std::vector<Rgb> out;
  if (!palette || count <= 0) return out;
  out.reserve(size_t(count));
  for (int32_t i = 0; i < count && i < 256; ++i)
    out.push_back(Rgb{palette[i].rgbRed, palette[i].rgbGreen, palette[i].rgbBlue});
  return out;
}

}  // namespace

struct GifReader::State {
  std::u16string name;
  V_HFILE handle = V_INVALID_HFILE;
  _INFOLOADSTATE load{};
  _FILEINFO cached{};  // the description of the page load.Scan holds
  _LOADFILEOPTION options{};

  ~State() {
    DropScan();
    if (handle != V_INVALID_HFILE) V_RedirectedClose(handle);
  }
  void DropScan() {
    if (load.Scan) {
      int32_t ignored = detail::Codec().fltFreeData(load.Scan, DATATYPE_GLOBAL_MEMORY);
      (void)ignored;
      load.Scan = nullptr;
    }
  }
  // fltInfo for one page; keeps the scan record for the next call.
  _FILEINFO Describe(const std::string& path, int32_t page, bool countPages) {
    _FILEINFO info{};
    _INFODISPATCH dispatch{};
    dispatch.FileHandle = handle;
    dispatch.FileInfo = &info;
    dispatch.LoadState = &load;
    dispatch.LoadOptions = &options;
    options.PageNumber = page;
    load.WantedPage = page;
    load.Flags = countPages ? INFOLOAD_COUNT_PAGES : 0;
    load.CachedInfo = load.Scan ? &cached : nullptr;
    int32_t result = detail::Codec().fltInfo(&dispatch);
    load.Flags = 0;
    if (result != FILTER_SUCCESS) {
      DropScan();
      ThrowFilterError(path, result, "");
    }
    if (!load.Scan)
      throw Error(path, 0, "the codec kept no description of page " + std::to_string(page));
    cached = info;
    load.CachedInfo = &cached;
    return info;
  }
};

GifReader::GifReader(const std::string& path, Limits limits)
    : path_(path), limits_(limits), state_(std::make_unique<State>()) {
  state_->name = detail::ToUtf16(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    throw Error(path, FILTER_OPEN_FAILED, "is a directory, not a GIF file");
  state_->handle = V_RedirectedOpen(state_->name.c_str(), V_OPEN_READ, V_SHARE_READ);
  if (state_->handle == V_INVALID_HFILE) {
    int error = errno;
    std::string reason = ::stat(path.c_str(), &st) != 0 ? std::strerror(errno)
                                                        : std::strerror(error ? error : EACCES);
    throw Error(path, FILTER_OPEN_FAILED, "cannot open: " + reason);
  }
  _FILEINFO info{};
  try {
    info = state_->Describe(path_, 1, true);
  } catch (const Error& e) {
    if (e.code() == 0) throw;
    throw Error(path_, e.code(), detail::UnreadableGifReason(path_, e.code()));
  }
  screenWidth_ = info.ScreenWidth;
  screenHeight_ = info.ScreenHeight;
  if (info.Flags & FILEINFO_LOOP) loopCount_ = info.LoopCount;
  pageCount_ = info.TotalPages > 0 ? info.TotalPages : 1;
  // The logical screen descriptor's packed byte holds the table size field.
  uint8_t head[13] = {};
  if (V_RedirectedSeek(state_->handle, 0, V_SEEK_SET) == 0 &&
      V_RedirectedRead(state_->handle, head, sizeof head) == sizeof head)
    screenBits_ = (head[10] & 7) + 1;
  if ((info.Flags & FILEINFO_GLOBAL_PALETTE) == FILEINFO_GLOBAL_PALETTE)
    globalPalette_ = ToRgb(info.Palette, 1 << screenBits_);
  if ((info.Flags & FILEINFO_GLOBAL_PALETTE) == FILEINFO_GLOBAL_PALETTE &&
      ColorFlag(info.BackgroundColor) == ColorFlag(COLOR_INDEX_FLAG))
    backgroundIndex_ = ColorRed(info.BackgroundColor);
}

GifReader::~GifReader() = default;

void GifReader::CheckPage(int32_t page) const {
  if (page < 1 || page > pageCount_)
    throw Error(path_, FILTER_PAGE_NOT_FOUND,
                "no page " + std::to_string(page) + " (the file has " + std::to_string(pageCount_) +
                    (pageCount_ == 1 ? " page)" : " pages)"));
}

PageInfo GifReader::describe(int32_t page) {
  CheckPage(page);
  _FILEINFO info = state_->Describe(path_, page, false);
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

Page GifReader::Read(int32_t page, bool pixels) {
  Page out;
  out.info = describe(page);
  const _FILEINFO& info = state_->cached;
  const uint64_t area = uint64_t(uint32_t(out.info.width)) * uint64_t(uint32_t(out.info.height));
  if (pixels && area > limits_.maxPixelsPerPage) {
    state_->DropScan();
    throw Error(path_, 0,
                "page " + std::to_string(page) + " is " + std::to_string(out.info.width) + "x" +
                    std::to_string(out.info.height) + ", more than the limit of " +
                    std::to_string(limits_.maxPixelsPerPage) + " pixels per page");
  }

  // Files with a global table decode at 8 bits so that every index arrives
  // unchanged; files without one use the depth the file declares, which
  // also sizes the grey ramp the codec supplies when a page has no table.
  const bool global = (info.Flags & FILEINFO_GLOBAL_PALETTE) == FILEINFO_GLOBAL_PALETTE;
  int32_t bits = global ? 8 : info.BitsPerPixel;
  if (bits < 1 || bits > 8) bits = 8;

  _BITMAPHANDLE bitmap{};
  bitmap.Width = out.info.width;
  bitmap.Height = out.info.height;
  bitmap.BitsPerPixel = bits;
  bitmap.BytesPerLine =
      uint32_t(((uint64_t(uint32_t(bitmap.Width)) * uint32_t(bits) + 31) / 32) * 4);

  RowSink sink;
  sink.width = out.info.width;
  sink.height = out.info.height;
  sink.bitsPerPixel = bits;
  if (pixels) {
    out.image.width = out.info.width;
    out.image.height = out.info.height;
    out.image.pixels.assign(size_t(area), 0);
    sink.pixels = out.image.pixels.data();
  }

  _FILEINFO loadInfo = info;
  _LOADDISPATCH load{};
  load.FileName = state_->name.c_str();
  load.Bitmap = &bitmap;
  load.RowCallback = &ReceiveRow;
  load.UserData = reinterpret_cast<uint64_t>(&sink);
  load.AnyRowOrder = 1;  // interlaced rows go straight to their place in the raster
  load.FileInfo = &loadInfo;
  load.LoadState = &state_->load;
  load.LoadOptions = &state_->options;
  state_->options.PageNumber = page;
  int32_t result = detail::Codec().fltLoad(&load);

  out.info.colorCount = bitmap.ColorCount;
  out.image.palette = ToRgb(bitmap.PaletteData, std::min(bitmap.ColorCount, bitmap.PaletteColors));
  out.info.attributes.left = bitmap.Left;
  out.info.attributes.top = bitmap.Top;
  out.info.attributes.delayMs = bitmap.Delay;
  out.info.attributes.disposal = bitmap.DisposalMethod;
  out.info.attributes.userInput = (bitmap.Flags & BITMAP_USER_INPUT) != 0;
  if (bitmap.Flags & BITMAP_TRANSPARENT)
    out.info.attributes.transparentIndex = ColorRed(bitmap.TransparentColor);
  V_DisposeBitmap(&bitmap);

  const bool stopped = !pixels && result == kStopAfterAttributes;
  if (result != FILTER_SUCCESS && !stopped) {
    state_->DropScan();
    ThrowFilterError(path_, result, "page " + std::to_string(page) + ": ");
  }
  return out;
}

PageInfo GifReader::info(int32_t page) {
  return Read(page, false).info;
}

Page GifReader::load(int32_t page) {
  return Read(page, true);
}

void GifReader::forEachPage(const std::function<bool(const Page&)>& visit) {
  for (int32_t page = 1; page <= pageCount_; ++page)
    if (!visit(load(page))) break;
}

std::optional<std::string> GifReader::comment(int32_t page) const {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  _COMMENTDISPATCH dispatch{};
  dispatch.FileName = state_->name.c_str();
  dispatch.CommentType = COMMENT_TYPE_GIF;
  dispatch.LoadOptions = &options;
  int32_t length = detail::Codec().fltComment(&dispatch);
  if (length < 0) ThrowFilterError(path_, length, "reading the comment: ");
  if (length == 0) return std::nullopt;
  // The codec also answers 2 for a comment that runs into the end of the
  // file, without copying anything: fill the buffer twice with different
  // bytes to tell that apart from a real two-byte comment.
  std::string text(size_t(length), '\0');
  dispatch.Buffer = reinterpret_cast<uint8_t*>(text.data());
  dispatch.BufferSize = uint32_t(length);
  int32_t got = detail::Codec().fltComment(&dispatch);
  if (got < 0) ThrowFilterError(path_, got, "reading the comment: ");
  if (got == 2 && length == 2) {
    std::string probe(2, '\xFF');
    dispatch.Buffer = reinterpret_cast<uint8_t*>(probe.data());
    int32_t again = detail::Codec().fltComment(&dispatch);
    (void)again;
    if (text == std::string(2, '\0') && probe == std::string(2, '\xFF')) return std::nullopt;
  }
  return text;
}

std::optional<std::string> GifReader::lastComment() const {
  return comment(INT32_MAX);
}

}  // namespace Vantor::Gif
