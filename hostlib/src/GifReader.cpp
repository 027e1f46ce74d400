// GifReader: fltInfo and fltLoad driven with one _INFOLOADSTATE, the way the
// codec expects a host to walk a multi-page file.
//
// The loader releases the scan record it is handed once it has loaded an
// image page. Each load therefore gets a copy of the record, and the
// original stays in the reader's state: the next fltInfo goes on from the
// page just read instead of from the file's head, so reading every page in
// order walks the file once.
//
// The loads open the file through a kernel alias of the reader's own handle:
// they share the file the reader opened, with no path lookup per page, and
// read that file even when its name has since been given to another.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "GifGrammar.h"
#include "Internal.h"
#include "PageWalk.h"
#include "VantorHost.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif {

namespace {

constexpr const char16_t* kTrackingName = u"hostlib/GifReader";

// The counting pass of fltInfo stops at this page; a file that reaches it
// may hold more pages.
constexpr int32_t kCountingPassLimit = 32767;

// Row callback result that ends a load once the page attributes are known.
constexpr int32_t kStopAfterAttributes = 100;

struct RowSink {
  bool attributesOnly = false;
  uint8_t* pixels = nullptr;       // width * height
  uint8_t* rowsDecoded = nullptr;  // height flags, set as rows arrive
  int32_t rowCount = 0;            // rows delivered
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 8;
};

// Copies one delivered row into the page raster, unpacking rows of fewer
// than 8 bits per pixel (most significant bits first).
int32_t ReceiveRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t, int32_t rowIndex, uint32_t,
                   uint64_t userData) {
  auto* sink = reinterpret_cast<RowSink*>(userData);
  if (sink->attributesOnly) return kStopAfterAttributes;
  if (!row || rowIndex < 0 || rowIndex >= sink->height) return FILTER_SUCCESS;
  ++sink->rowCount;
  if (sink->rowsDecoded) sink->rowsDecoded[rowIndex] = 1;
  if (sink->width == 0) return FILTER_SUCCESS;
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

// Results that say the file's bytes are wrong or missing, as opposed to a
// failure of the machine (memory, opening the file).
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
  sink.bitsPerPixel = bits;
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
  V_DisposeBitmap(&bitmap);
  if (!pixels && done.result == kStopAfterAttributes) done.result = FILTER_SUCCESS;
  return done;
}

void ThrowPageTooLarge(const std::string& path, int32_t page, int32_t width, int32_t height,
                       uint64_t limit) {
  const uint64_t area = uint64_t(uint32_t(width)) * uint32_t(height);
  throw LimitExceeded(path, 0, LimitExceeded::Kind::kPixelsPerPage, area, limit,
                      "page " + std::to_string(page) + " is " + std::to_string(width) + "x" +
                          std::to_string(height) + " (" + std::to_string(area) +
                          " pixels), more than the limit of " + std::to_string(limit) +
                          " pixels per page");
}

}  // namespace detail

struct GifReader::State {
  std::u16string name;
  // The name the codec's own opens of the file use: an alias of the
  // reader's handle when the kernel could make one (each load then shares
  // the open file instead of opening the path again), else the path.
  std::u16string loadName;
  bool aliased = false;
  V_HFILE handle = V_INVALID_HFILE;
  _INFOLOADSTATE load{};
  _FILEINFO cached{};  // the description of the page load.Scan holds
  _LOADFILEOPTION options{};
  detail::FileWalk walk;  // the host's own look at the blocks, for damage and control blocks

  ~State() {
    DropScan();
    if (aliased) V_FileAliasRemove(loadName.c_str());
    if (handle != V_INVALID_HFILE) V_RedirectedClose(handle);
  }
  void MakeAlias() {
    static std::atomic<uint64_t> made{0};
    std::u16string alias = detail::ToUtf16("alias:hostlib/GifReader/" + std::to_string(made++));
    aliased = V_FileAliasSet(alias.c_str(), handle) == 1;
    loadName = aliased ? std::move(alias) : name;
  }
  void DropScan() {
    FreeScan(load.Scan);
    load.Scan = nullptr;
  }
  // A load kept its record (a plain-text page, which also tells where the
  // page ends): that copy serves the next fltInfo in place of the original.
  void Adopt(ScanRecord* kept) {
    if (!kept) return;
    FreeScan(load.Scan);
    load.Scan = kept;
  }
  // fltInfo for one page; keeps the scan record for the next call.
  _FILEINFO Describe(const std::string& path, int32_t page, bool countPages) {
    _FILEINFO info{};
    int32_t result = TryDescribe(page, countPages, &info);
    if (result != FILTER_SUCCESS) ThrowFilterError(path, result, "");
    if (!load.Scan)
      throw Error(path, 0, "the codec kept no description of page " + std::to_string(page));
    return info;
  }
  // The same, giving the codec's result instead of throwing.
  int32_t TryDescribe(int32_t page, bool countPages, _FILEINFO* out) {
    _FILEINFO& info = *out;
    info = _FILEINFO{};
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
      return result;
    }
    if (load.Scan) {
      cached = info;
      load.CachedInfo = &cached;
    }
    return FILTER_SUCCESS;
  }
};

GifReader::GifReader(const std::string& path, Limits limits)
    : path_(path), limits_(limits), state_(std::make_unique<State>()) {
  state_->name = detail::ToUtf16(path);
  detail::ReadStreamInput(path, limits_);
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
  state_->MakeAlias();
  const int64_t size = V_RedirectedSeek(state_->handle, 0, V_SEEK_END);
  fileSize_ = size > 0 ? uint64_t(size) : 0;
  // Also a strict reading walks the blocks: a page's transparent index
  // beyond its colour table is learnt from there (see LoadScannedPage), and
  // edits read their source strictly, so without it they would rewrite such
  // a page with entry 0 transparent.
  EnsureWalk();
  _FILEINFO info{};
  int32_t result = state_->TryDescribe(1, true, &info);
  if (result == FILTER_SUCCESS && state_->load.Scan && info.TotalPages >= kCountingPassLimit) {
    // The counting pass stops here by design; going on to the end of the
    // file finds the last page, whose number is the page count.
    _FILEINFO last{};
    result = state_->TryDescribe(INT32_MAX, false, &last);
    if (result == FILTER_SUCCESS && state_->load.Scan) pageCount_ = last.PageNumber;
  } else if (result == FILTER_SUCCESS && state_->load.Scan) {
    pageCount_ = info.TotalPages > 0 ? info.TotalPages : 1;
  }
  const detail::FileWalk& walk = state_->walk;
  const bool imageless = pageCount_ == 0 && walk.pages.empty() && walk.trailer &&
                         walk.damage.empty() && limits_.imagelessFiles;
  if (pageCount_ == 0 && !imageless) {
    if (limits_.strict || !IsDamage(result)) {
      if (result != FILTER_SUCCESS)
        throw Error(path_, result, detail::UnreadableGifReason(path_, result));
      throw Error(path_, 0, "the codec kept no description of page 1");
    }
    CountAroundDamage(result);
    info = state_->cached;
  }
  screenWidth_ = info.ScreenWidth;
  screenHeight_ = info.ScreenHeight;
  _GIFGLOBALHEAD head{};
  const bool headRead = V_RedirectedSeek(state_->handle, 0, V_SEEK_SET) == 0 &&
                        ReadGlobalHead(state_->handle, &head) == FILTER_SUCCESS;
  if (imageless) {
    // No page was described: the screen and its table come from the head.
    screenWidth_ = headRead ? head.ScreenWidth : 0;
    screenHeight_ = headRead ? head.ScreenHeight : 0;
    if (headRead && (head.Flags & kGifColorTableFlag)) {
      tagRGBQUAD table[256] = {};
      const int32_t entries = ColorTableEntries(head.Flags);
      if (ReadColorTable(state_->handle, entries, table) == FILTER_SUCCESS)
        globalPalette_ = ToRgb(table, entries);
    }
    if (headRead) screenBits_ = (head.Flags & kGifTableSizeMask) + 1;
    return;
  }
  if (info.Flags & FILEINFO_LOOP) loopCount_ = info.LoopCount;
  // The logical screen descriptor's packed byte holds the table size field.
  if (headRead) screenBits_ = (head.Flags & kGifTableSizeMask) + 1;
  if ((info.Flags & FILEINFO_GLOBAL_PALETTE) == FILEINFO_GLOBAL_PALETTE)
    globalPalette_ = ToRgb(info.Palette, 1 << screenBits_);
  if ((info.Flags & FILEINFO_GLOBAL_PALETTE) == FILEINFO_GLOBAL_PALETTE &&
      ColorFlag(info.BackgroundColor) == ColorFlag(COLOR_INDEX_FLAG))
    backgroundIndex_ = ColorRed(info.BackgroundColor);
}

GifReader::~GifReader() = default;

// The counting pass stops at the damage and reports only the failure, so the
// pages are reached one by one (each scan goes on from the page before)
// until the codec can go no further; the host's walk of the blocks then tells
// whether the last page reached is cut or the damage lies behind it.
void GifReader::CountAroundDamage(int32_t failure) {
  const detail::FileWalk& walk = state_->walk;
  _FILEINFO first{}, info{};
  int32_t reached = 0;
  const size_t candidates = std::max<size_t>(walk.pages.size(), 1);
  for (size_t n = 1; n <= candidates; ++n) {
    if (state_->TryDescribe(int32_t(n), false, &info) != FILTER_SUCCESS || !state_->load.Scan ||
        info.PageNumber != int32_t(n))
      break;
    if (n == 1) first = info;
    reached = int32_t(n);
  }
  if (reached == 0) {
    state_->DropScan();
    throw Error(path_, failure, detail::UnreadableGifReason(path_, failure));
  }
  // Leave the state describing page 1, as after a successful opening.
  if (state_->TryDescribe(1, false, &info) != FILTER_SUCCESS || !state_->load.Scan)
    ThrowFilterError(path_, failure, "");
  pageCount_ = reached;
  // A file that ends right after an extension, without a trailer, lost
  // nothing: it reads like one that ends right after an image.
  if (failure == kGifEndOfFile && walk.damage.empty()) return;
  Damage damage;
  damage.truncated = walk.truncated || failure == FILTER_READ_FAILED;
  damage.reason = damage.truncated      ? "truncated"
                  : walk.damage.empty() ? FilterResultText(failure)
                                        : walk.damage;
  if (size_t(reached) <= walk.pages.size() && !walk.pages[size_t(reached) - 1].complete)
    damage.page = reached;
  else
    damage.afterPage = reached;
  NoteDamage(damage);
}

void GifReader::NoteDamage(const Damage& damage) {
  if (damage.page > 0) damagedPages_.insert(damage.page);
  auto order = [](const Damage& d) { return d.page > 0 ? d.page : d.afterPage + 1; };
  if (!damage_ || order(damage) < order(*damage_) ||
      (damage_->page == damage.page && damage_->rowsDecoded < 0))
    damage_ = damage;
}

std::optional<Damage> GifReader::damage() {
  if (damage_ && damage_->page > 0 && damage_->rowsDecoded < 0) {
    try {
      load(damage_->page);
    } catch (const Error&) {
      // Too large for the limits, or not readable at all: the row count stays unknown.
    }
  }
  return damage_;
}

void GifReader::CheckPage(int32_t page) const {
  if (page < 1 || page > pageCount_)
    throw Error(path_, FILTER_PAGE_NOT_FOUND,
                "no page " + std::to_string(page) + " (the file has " + std::to_string(pageCount_) +
                    (pageCount_ == 1 ? " page)" : " pages)"));
}

PageInfo GifReader::describe(int32_t page) {
  CheckPage(page);
  return detail::DescribeFromInfo(state_->Describe(path_, page, false));
}

void GifReader::chargePixels(uint64_t pixels, const std::string& what) {
  checkPixelAllowance(pixels, what);
  pixelsCharged_ += pixels;
}

void GifReader::expectFrames(uint32_t width, uint32_t height, int32_t frames) {
  setFramePixels(uint64_t(width) * height);
  checkPixelAllowance(uint64_t(std::max(frames, 0)) * framePixels_,
                      "compositing " + std::to_string(frames) + (frames == 1 ? " page" : " pages") +
                          " of " + std::to_string(width) + "x" + std::to_string(height));
  std::vector<int32_t> pages(size_t(std::max(frames, 0)));
  for (size_t i = 0; i < pages.size(); ++i) pages[i] = int32_t(i + 1);
  expectPages(pages);
}

void GifReader::expectPages(const std::vector<int32_t>& pages) {
  if (pages.empty()) return;
  // The sizes from the walk of the blocks, as PageAreas reads them.
  const detail::FileWalk own = walked_ ? detail::FileWalk{} : detail::WalkPages(state_->handle);
  const std::vector<detail::WalkedPage>& shapes = walked_ ? state_->walk.pages : own.pages;
  uint64_t total = 0;
  for (int32_t page : pages) {
    uint64_t area = 0;
    if (page >= 1 && size_t(page) <= shapes.size()) {
      const detail::WalkedPage& shape = shapes[size_t(page) - 1];
      area = uint64_t(shape.width) * shape.height;
      // The refusal the load of the page gives first.
      if (area > limits_.maxPixelsPerPage)
        detail::ThrowPageTooLarge(path_, page, int32_t(shape.width), int32_t(shape.height),
                                  limits_.maxPixelsPerPage);
    }
    const uint64_t pixels = area + framePixels_;
    total = pixels > UINT64_MAX - total ? UINT64_MAX : total + pixels;
  }
  const bool one = pages.size() == 1;
  checkPixelAllowance(total, "decoding " + std::to_string(pages.size()) +
                                 (one ? " page" : " pages") +
                                 (framePixels_ == 0 ? ""
                                  : one             ? " and compositing its frame"
                                                    : " and compositing their frames"));
}

void GifReader::checkPixelAllowance(uint64_t pixels, const std::string& what) const {
  if (limits_.maxPixelsPerFileByte != 0) {
    uint64_t budget = limits_.pixelAllowance;
    if (fileSize_ != 0 && limits_.maxPixelsPerFileByte <= UINT64_MAX / fileSize_)
      budget = std::max(budget, limits_.maxPixelsPerFileByte * fileSize_);
    else if (fileSize_ != 0)
      budget = UINT64_MAX;
    if (pixels > budget || pixelsCharged_ > budget - pixels)
      throw LimitExceeded(
          path_, 0, LimitExceeded::Kind::kPixelsPerFileByte,
          pixels > UINT64_MAX - pixelsCharged_ ? UINT64_MAX : pixelsCharged_ + pixels, budget,
          what + " would bring the pixels made from this file of " + std::to_string(fileSize_) +
              " bytes to " + std::to_string(pixelsCharged_ + pixels) + ", more than the limit of " +
              std::to_string(budget) + " (" + std::to_string(limits_.maxPixelsPerFileByte) +
              " per byte of the file, at least " + std::to_string(limits_.pixelAllowance) +
              "); such a file expands far beyond its size");
  }
}

void GifReader::CheckPixels(const PageInfo& info) {
  const uint64_t area = uint64_t(uint32_t(info.width)) * uint64_t(uint32_t(info.height));
  if (area > limits_.maxPixelsPerPage) {
    state_->DropScan();
    detail::ThrowPageTooLarge(path_, info.page, info.width, info.height, limits_.maxPixelsPerPage);
  }
  chargePixels(area + framePixels_, "decoding page " + std::to_string(info.page));
}

const detail::WalkedPage* GifReader::Walked(int32_t page) const {
  const std::vector<detail::WalkedPage>& walked = state_->walk.pages;
  return page >= 1 && size_t(page) <= walked.size() ? &walked[size_t(page) - 1] : nullptr;
}

detail::PreparedPage GifReader::Prepare(int32_t page, bool pixels) {
  detail::PreparedPage prepared;
  prepared.page.info = describe(page);
  if (pixels) CheckPixels(prepared.page.info);
  prepared.info = state_->cached;
  prepared.record.reset(detail::CopyScanRecord(state_->load.Scan));
  if (!prepared.record)
    throw Error(path_, FILTER_NO_MEMORY,
                "page " + std::to_string(page) + ": " + FilterResultText(FILTER_NO_MEMORY));
  prepared.walked = Walked(page);
  prepared.name = &state_->loadName;
  return prepared;
}

detail::LoadResult detail::LoadPrepared(PreparedPage& prepared, bool pixels) {
  return LoadScannedPage(*prepared.name, prepared.info, prepared.record.release(), pixels,
                         prepared.walked, &prepared.page);
}

Page GifReader::Finish(detail::PreparedPage& prepared, const detail::LoadResult& loaded,
                       bool pixels, bool inOrder) {
  Page out = std::move(prepared.page);
  const int32_t page = out.info.page;
  const int32_t result = loaded.result;
  // Read in order, the record a load kept (a plain-text page's, which knows
  // where the page ends) serves the next scan; otherwise the scan has moved on.
  if (inOrder && result == FILTER_SUCCESS)
    state_->Adopt(loaded.kept);
  else
    FreeScan(loaded.kept);

  if (result != FILTER_SUCCESS) {
    if (inOrder) state_->DropScan();
    if (limits_.strict || !IsDamage(result))
      ThrowFilterError(path_, result, "page " + std::to_string(page) + ": ");
    Damage damage;
    damage.page = page;
    damage.truncated = result == FILTER_READ_FAILED;
    // The file is a GIF (its head and page were read): a format failure
    // here lies in the page's image data.
    damage.reason = damage.truncated              ? "truncated"
                    : result == FILTER_BAD_FORMAT ? "the page's image data is damaged"
                                                  : FilterResultText(result);
    if (pixels) damage.rowsDecoded = loaded.rowCount;
    NoteDamage(damage);
    out.damage = damage;
    // Rows the data does not reach hold nothing of the page: with a
    // transparent index they are transparent, so that the page's own
    // pixels (extract --raw) show them as a composited frame does, as what
    // lies under them; without one they stay index 0.
    const std::optional<uint8_t> clear = out.info.attributes.transparentIndex;
    if (pixels && clear && *clear != 0 && out.image.width > 0) {
      const size_t width = size_t(out.image.width);
      for (size_t y = 0; y < out.rowsDecoded.size(); ++y)
        if (!out.rowsDecoded[y])
          std::fill_n(out.image.pixels.begin() + long(y * width), width, *clear);
    }
  }
  if (pixels && !out.damage) {
    out.rowsDecoded.clear();
    // A page the walk saw cut can still decode whole when only the end of
    // its data is missing: the damage then lies behind it.
    if (damage_ && damage_->page == page && damage_->rowsDecoded < 0) {
      damagedPages_.erase(page);
      damage_->page = 0;
      damage_->afterPage = page;
    }
  }
  return out;
}

Page GifReader::Read(int32_t page, bool pixels) {
  detail::PreparedPage prepared = Prepare(page, pixels);
  detail::LoadResult loaded = detail::LoadPrepared(prepared, pixels);
  return Finish(prepared, loaded, pixels, true);
}

namespace {

// What the loader makes of a walked page's control block.
void ApplyWalkedControl(const detail::WalkedPage& walked, PageAttributes* a) {
  if (!walked.hasControl) return;
  a->delayMs = uint32_t(walked.delay) * 10;
  a->disposal = (walked.controlFlags >> kGifControlDisposalShift) & kGifControlDisposalMask;
  a->userInput = (walked.controlFlags & kGifControlUserInput) != 0;
  if (walked.controlFlags & kGifControlTransparent) a->transparentIndex = walked.transparentIndex;
}

// Largest LZW minimum code size the loader accepts.
constexpr uint8_t kLargestCodeSize = 12;

}  // namespace

std::optional<PageInfo> GifReader::InfoFromWalk(int32_t page) const {
  // A strict reader leaves every judgement to the codec; so do pages whose
  // blocks the codec would refuse, which then fail as they always did.
  const detail::WalkedPage* walked = limits_.strict ? nullptr : Walked(page);
  if (!walked || walked->plainText || !walked->complete || walked->controlMisshapen ||
      walked->codeSize > kLargestCodeSize)
    return std::nullopt;
  const uint8_t screenFlags = state_->walk.screenFlags;
  const uint8_t flags = walked->imageFlags;
  PageInfo out;
  out.page = page;
  out.width = walked->width;
  out.height = walked->height;
  // The scan's depth: the larger of the two table size fields, whether or
  // not the tables are there.
  out.bitsPerPixel = std::max(screenFlags & kGifTableSizeMask, flags & kGifTableSizeMask) + 1;
  out.interlaced = (flags & kGifInterlaceFlag) != 0;
  out.compression = out.interlaced ? "LZW-Interlaced" : "LZW-NonInterlaced";
  out.plainText = false;
  PageAttributes& a = out.attributes;
  a.left = walked->left;
  a.top = walked->top;
  ApplyWalkedControl(*walked, &a);
  // The loader's colour count: the table in force, or its 8-bit grey ramp
  // that the host cuts to the file's depth (see LoadScannedPage).
  const bool localTable = (flags & kGifColorTableFlag) != 0,
             globalTable = (screenFlags & kGifColorTableFlag) != 0;
  const int32_t loaderColors = localTable || globalTable ? walked->tableEntries : 256;
  out.colorCount = !globalTable && loaderColors == 256 && out.bitsPerPixel < 8
                       ? 1 << out.bitsPerPixel
                       : loaderColors;
  // The transparent index stays the file's, also beyond the table, as
  // LoadScannedPage restores it.
  return out;
}

PageInfo GifReader::info(int32_t page) {
  CheckPage(page);
  // An image page's description and attributes lie in its blocks, which
  // the walk has read: no scan or load per page.
  if (std::optional<PageInfo> walked = InfoFromWalk(page)) return *walked;
  // The codec learns a plain-text page's attributes only by drawing its
  // whole grid, whatever size the file claims; the walk of the blocks has
  // read them already.
  const detail::WalkedPage* walked = Walked(page);
  if (!walked || !walked->plainText) return Read(page, false).info;
  PageInfo out = describe(page);
  if (!out.plainText) return Read(page, false).info;
  PageAttributes& a = out.attributes;
  a.left = walked->left;
  a.top = walked->top;
  ApplyWalkedControl(*walked, &a);
  out.colorCount = walked->tableEntries > 0                        ? walked->tableEntries
                   : out.bitsPerPixel >= 1 && out.bitsPerPixel < 8 ? 1 << out.bitsPerPixel
                                                                   : 256;
  return out;
}

void GifReader::EnsureWalk() {
  if (walked_) return;
  state_->walk = detail::WalkPages(state_->handle);
  walked_ = true;
  comments_.clear();
  for (const detail::WalkedComment& c : state_->walk.comments)
    comments_.push_back(CommentInfo{c.firstPage, c.length});
  applications_.clear();
  for (const detail::WalkedApplication& a : state_->walk.applications)
    applications_.push_back(ApplicationInfo{a.identifier, a.firstPage, a.withHead, a.loop});
}

const std::vector<ApplicationInfo>& GifReader::applications() {
  EnsureWalk();
  return applications_;
}

std::vector<uint64_t> GifReader::PageAreas() {
  // A reader that has not walked the file keeps not having walked it: what
  // it knows from the walk (a transparent index beyond the table) stays
  // what it was.
  const detail::FileWalk own = walked_ ? detail::FileWalk{} : detail::WalkPages(state_->handle);
  const std::vector<detail::WalkedPage>& pages = walked_ ? state_->walk.pages : own.pages;
  std::vector<uint64_t> areas;
  areas.reserve(pages.size());
  for (const detail::WalkedPage& page : pages) areas.push_back(uint64_t(page.width) * page.height);
  return areas;
}

const std::vector<CommentInfo>& GifReader::comments() {
  EnsureWalk();
  return comments_;
}

std::optional<size_t> GifReader::commentIndex(int32_t page) {
  EnsureWalk();
  const std::vector<detail::WalkedPage>& pages = state_->walk.pages;
  int32_t index = -1;
  if (page >= 1 && size_t(page) <= pages.size())
    index = pages[size_t(page) - 1].comment;
  else if (page > int32_t(pages.size()))
    index = int32_t(comments_.size()) - 1;  // beyond the last page: the file's last comment
  if (index < 0 || comments_[size_t(index)].length == 0) return std::nullopt;
  return size_t(index);
}

std::string GifReader::commentText(size_t index, uint64_t maxBytes) {
  EnsureWalk();
  if (index >= state_->walk.comments.size()) return {};
  return detail::ReadComment(state_->handle, state_->walk.comments[index], maxBytes);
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
  dispatch.FileName = state_->loadName.c_str();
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
  if (got == kGifEndOfFile && length == 2) {
    std::string probe(2, '\xFF');
    dispatch.Buffer = reinterpret_cast<uint8_t*>(probe.data());
    int32_t again = detail::Codec().fltComment(&dispatch);
    (void)again;
    if (text == std::string(2, '\0') && probe == std::string(2, '\xFF')) return std::nullopt;
  }
  return text;
}

void SetMemoryFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  V_MemoryFileSet(detail::ToUtf16(name).c_str(), bytes.data(), bytes.size());
}

void RemoveMemoryFile(const std::string& name) {
  V_MemoryFileRemove(detail::ToUtf16(name).c_str());
}

std::optional<std::string> GifReader::lastComment() const {
  return comment(INT32_MAX);
}

}  // namespace Vantor::Gif
