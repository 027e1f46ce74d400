// GifReader: a façade over the reader's parts (see ReaderParts.h). The
// opening of a file, and a page's read in its steps, tie them together.
#include <algorithm>

#include "GifGrammar.h"
#include "ReaderParts.h"
#include "VantorHost.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif {

namespace {

// The counting pass of fltInfo stops at this page; a file that reaches it
// may hold more pages.
constexpr int32_t kCountingPassLimit = 32767;

}  // namespace

GifReader::GifReader(const std::string& path, Limits limits)
    : impl_(std::make_unique<Impl>(path, limits)) {
  detail::ReadStreamInput(path, impl_->limits);
  impl_->Open();
}

GifReader::~GifReader() = default;

void GifReader::Impl::Open() {
  session.Open(path);
  const int64_t size = V_RedirectedSeek(session.handle(), 0, V_SEEK_END);
  budget.SetFileSize(size > 0 ? uint64_t(size) : 0);
  // Also a strict reading walks the blocks: a page's transparent index
  // beyond its colour table is learnt from there (see LoadScannedPage), and
  // edits read their source strictly, so without it they would rewrite such
  // a page with entry 0 transparent.
  index.Build(session.handle());
  _FILEINFO info{};
  int32_t result = session.TryDescribe(1, true, &info);
  if (result == FILTER_SUCCESS && session.scan() && info.TotalPages >= kCountingPassLimit) {
    // The counting pass stops here by design; going on to the end of the
    // file finds the last page, whose number is the page count.
    _FILEINFO last{};
    result = session.TryDescribe(INT32_MAX, false, &last);
    if (result == FILTER_SUCCESS && session.scan()) pageCount = last.PageNumber;
  } else if (result == FILTER_SUCCESS && session.scan()) {
    pageCount = info.TotalPages > 0 ? info.TotalPages : 1;
  }
  const detail::FileWalk& walk = index.walk();
  const bool imageless = pageCount == 0 && walk.pages.empty() && walk.trailer &&
                         walk.damage.empty() && limits.imagelessFiles;
  if (pageCount == 0 && !imageless) {
    if (limits.strict || !detail::IsDamage(result)) {
      if (result != FILTER_SUCCESS)
        throw Error(path, result, detail::UnreadableGifReason(path, result));
      throw Error(path, 0, "the codec kept no description of page 1");
    }
    CountAroundDamage(result);
    info = session.cached();
  }
  screenWidth = info.ScreenWidth;
  screenHeight = info.ScreenHeight;
  _GIFGLOBALHEAD head{};
  const bool headRead = V_RedirectedSeek(session.handle(), 0, V_SEEK_SET) == 0 &&
                        ReadGlobalHead(session.handle(), &head) == FILTER_SUCCESS;
  if (imageless) {
    // No page was described: the screen and its table come from the head.
    screenWidth = headRead ? head.ScreenWidth : 0;
    screenHeight = headRead ? head.ScreenHeight : 0;
    if (headRead && (head.Flags & kGifColorTableFlag)) {
      tagRGBQUAD table[256] = {};
      const int32_t entries = ColorTableEntries(head.Flags);
      if (ReadColorTable(session.handle(), entries, table) == FILTER_SUCCESS)
        globalPalette = detail::ToRgb(table, entries);
    }
    if (headRead) screenBits = (head.Flags & kGifTableSizeMask) + 1;
    return;
  }
  if (info.Flags & FILEINFO_LOOP) loopCount = info.LoopCount;
  // The logical screen descriptor's packed byte holds the table size field.
  if (headRead) screenBits = (head.Flags & kGifTableSizeMask) + 1;
  if ((info.Flags & FILEINFO_GLOBAL_PALETTE) == FILEINFO_GLOBAL_PALETTE)
    globalPalette = detail::ToRgb(info.Palette, 1 << screenBits);
  if ((info.Flags & FILEINFO_GLOBAL_PALETTE) == FILEINFO_GLOBAL_PALETTE &&
      ColorFlag(info.BackgroundColor) == ColorFlag(COLOR_INDEX_FLAG))
    backgroundIndex = ColorRed(info.BackgroundColor);
}

// The counting pass stops at the damage and reports only the failure, so the
// pages are reached one by one (each scan goes on from the page before)
// until the codec can go no further; the host's walk of the blocks then tells
// whether the last page reached is cut or the damage lies behind it.
void GifReader::Impl::CountAroundDamage(int32_t failure) {
  const detail::FileWalk& walk = index.walk();
  _FILEINFO info{};
  int32_t reached = 0;
  const size_t candidates = std::max<size_t>(walk.pages.size(), 1);
  for (size_t n = 1; n <= candidates; ++n) {
    if (session.TryDescribe(int32_t(n), false, &info) != FILTER_SUCCESS || !session.scan() ||
        info.PageNumber != int32_t(n))
      break;
    reached = int32_t(n);
  }
  if (reached == 0) {
    session.DropScan();
    throw Error(path, failure, detail::UnreadableGifReason(path, failure));
  }
  // Leave the state describing page 1, as after a successful opening.
  if (session.TryDescribe(1, false, &info) != FILTER_SUCCESS || !session.scan())
    ThrowFilterError(path, failure, "");
  pageCount = reached;
  // A file that ends right after an extension, without a trailer, lost
  // nothing: it reads like one that ends right after an image.
  if (failure == kGifEndOfFile && walk.damage.empty()) return;
  Damage found;
  found.truncated = walk.truncated || failure == FILTER_READ_FAILED;
  found.reason = found.truncated       ? "truncated"
                 : walk.damage.empty() ? FilterResultText(failure)
                                       : walk.damage;
  if (size_t(reached) <= walk.pages.size() && !walk.pages[size_t(reached) - 1].complete)
    found.page = reached;
  else
    found.afterPage = reached;
  damage.Note(found);
}

void GifReader::Impl::CheckPage(int32_t page) const {
  if (page < 1 || page > pageCount)
    throw Error(path, FILTER_PAGE_NOT_FOUND,
                "no page " + std::to_string(page) + " (the file has " + std::to_string(pageCount) +
                    (pageCount == 1 ? " page)" : " pages)"));
}

PageInfo GifReader::Impl::Describe(int32_t page) {
  CheckPage(page);
  return detail::DescribeFromInfo(session.Describe(path, page, false));
}

detail::PreparedPage GifReader::Impl::Prepare(int32_t page, bool pixels) {
  detail::PreparedPage prepared;
  prepared.page.info = Describe(page);
  if (pixels) {
    const PageInfo& info = prepared.page.info;
    if (!budget.FitsPage(uint64_t(uint32_t(info.width)) * uint64_t(uint32_t(info.height)))) {
      session.DropScan();
      detail::ThrowPageTooLarge(path, info.page, info.width, info.height, limits.maxPixelsPerPage);
    }
    budget.ChargePage(info);
  }
  prepared.info = session.cached();
  prepared.record.reset(detail::CopyScanRecord(session.scan()));
  if (!prepared.record)
    throw Error(path, FILTER_NO_MEMORY,
                "page " + std::to_string(page) + ": " + FilterResultText(FILTER_NO_MEMORY));
  prepared.walked = index.page(page);
  prepared.name = &session.loadName();
  return prepared;
}

Page GifReader::Impl::Finish(detail::PreparedPage& prepared, const detail::LoadResult& loaded,
                             bool pixels, bool inOrder) {
  Page out = std::move(prepared.page);
  const int32_t page = out.info.page;
  const int32_t result = loaded.result;
  // Read in order, the record a load kept (a plain-text page's, which knows
  // where the page ends) serves the next scan; otherwise the scan has moved on.
  if (inOrder && result == FILTER_SUCCESS)
    session.Adopt(loaded.kept);
  else
    detail::ReleaseScanRecord(loaded.kept);

  if (result != FILTER_SUCCESS) {
    if (inOrder) session.DropScan();
    if (limits.strict || !detail::IsDamage(result))
      ThrowFilterError(path, result, "page " + std::to_string(page) + ": ");
    Damage found;
    found.page = page;
    found.truncated = result == FILTER_READ_FAILED;
    // The file is a GIF (its head and page were read): a format failure
    // here lies in the page's image data.
    found.reason = found.truncated               ? "truncated"
                   : result == FILTER_BAD_FORMAT ? "the page's image data is damaged"
                                                 : FilterResultText(result);
    if (pixels) found.rowsDecoded = loaded.rowCount;
    damage.Note(found);
    out.damage = found;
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
    damage.PageWhole(page);
  }
  return out;
}

Page GifReader::Impl::Read(int32_t page, bool pixels) {
  detail::PreparedPage prepared = Prepare(page, pixels);
  detail::LoadResult loaded = detail::LoadPrepared(prepared, pixels);
  return Finish(prepared, loaded, pixels, true);
}

std::optional<PageInfo> GifReader::Impl::InfoFromWalk(int32_t page) const {
  // A strict reader leaves every judgement to the codec; so do pages whose
  // blocks the codec would refuse, which then fail as they always did.
  if (limits.strict) return std::nullopt;
  return index.ImageInfo(page);
}

const std::string& GifReader::path() const {
  return impl_->path;
}
uint32_t GifReader::screenWidth() const {
  return impl_->screenWidth;
}
uint32_t GifReader::screenHeight() const {
  return impl_->screenHeight;
}
std::optional<uint32_t> GifReader::loopCount() const {
  return impl_->loopCount;
}
int32_t GifReader::pageCount() const {
  return impl_->pageCount;
}
const std::vector<Rgb>& GifReader::globalPalette() const {
  return impl_->globalPalette;
}
int32_t GifReader::screenBits() const {
  return impl_->screenBits;
}
std::optional<uint8_t> GifReader::backgroundIndex() const {
  return impl_->backgroundIndex;
}
uint64_t GifReader::fileSize() const {
  return impl_->budget.fileSize();
}
const Limits& GifReader::limits() const {
  return impl_->limits;
}
void GifReader::setFramePixels(uint64_t pixels) {
  impl_->budget.SetFramePixels(pixels);
}
int32_t GifReader::completePages() const {
  return impl_->pageCount - impl_->damage.damagedPages();
}

std::optional<Damage> GifReader::damage() {
  if (const int32_t page = impl_->damage.PageWithoutRows()) {
    try {
      load(page);
    } catch (const Error&) {
      // Too large for the limits, or not readable at all: the row count stays unknown.
    }
  }
  return impl_->damage.first();
}

PageInfo GifReader::describe(int32_t page) {
  return impl_->Describe(page);
}

void GifReader::expectFrames(uint32_t width, uint32_t height, int32_t frames) {
  setFramePixels(uint64_t(width) * height);
  impl_->budget.Check(uint64_t(std::max(frames, 0)) * impl_->budget.framePixels(),
                      "compositing " + std::to_string(frames) + (frames == 1 ? " page" : " pages") +
                          " of " + std::to_string(width) + "x" + std::to_string(height));
  std::vector<int32_t> pages(size_t(std::max(frames, 0)));
  for (size_t i = 0; i < pages.size(); ++i) pages[i] = int32_t(i + 1);
  expectPages(pages);
}

void GifReader::expectPages(const std::vector<int32_t>& pages) {
  impl_->budget.CheckPages(pages, impl_->index.walk().pages);
}

PageInfo GifReader::info(int32_t page) {
  impl_->CheckPage(page);
  // An image page's description and attributes lie in its blocks, which
  // the walk has read: no scan or load per page.
  if (std::optional<PageInfo> walked = impl_->InfoFromWalk(page)) return *walked;
  // The codec learns a plain-text page's attributes only by drawing its
  // whole grid, whatever size the file claims; the walk of the blocks has
  // read them already.
  const detail::WalkedPage* walked = impl_->index.page(page);
  if (!walked || !walked->plainText) return impl_->Read(page, false).info;
  PageInfo out = describe(page);
  if (!out.plainText) return impl_->Read(page, false).info;
  PageAttributes& a = out.attributes;
  a.left = walked->left;
  a.top = walked->top;
  detail::ApplyWalkedControl(*walked, &a);
  out.colorCount = walked->tableEntries > 0                        ? walked->tableEntries
                   : out.bitsPerPixel >= 1 && out.bitsPerPixel < 8 ? 1 << out.bitsPerPixel
                                                                   : 256;
  return out;
}

Page GifReader::load(int32_t page) {
  return impl_->Read(page, true);
}

void GifReader::forEachPage(const std::function<bool(const Page&)>& visit) {
  for (int32_t page = 1; page <= impl_->pageCount; ++page)
    if (!visit(load(page))) break;
}

const std::vector<ApplicationInfo>& GifReader::applications() {
  return impl_->index.applications();
}

std::vector<ExtensionInfo> GifReader::extensions() {
  const detail::BlockLayout layout = detail::WalkBlocks(impl_->session.handle());
  const std::vector<ApplicationInfo>& applications = impl_->index.applications();
  std::vector<ExtensionInfo> out;
  size_t application = 0;
  for (const detail::WalkedBlock& block : layout.blocks) {
    if (block.image || block.label == kGifLabelGraphicControl || block.label == kGifLabelComment ||
        block.label == kGifLabelPlainText)
      continue;
    ExtensionInfo e;
    e.label = block.label;
    e.firstPage = block.page;
    e.bytes = block.end - block.offset;
    // Both walks meet the application blocks in file order.
    if (block.label == kGifLabelApplication && application < applications.size()) {
      e.identifier = applications[application].identifier;
      e.loop = applications[application].loop;
      ++application;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool GifReader::localTable(int32_t page) {
  const detail::WalkedPage* walked = impl_->index.page(page);
  return walked && !walked->plainText && (walked->imageFlags & kGifColorTableFlag) != 0;
}

const std::vector<CommentInfo>& GifReader::comments() {
  return impl_->index.comments();
}

std::optional<size_t> GifReader::commentIndex(int32_t page) {
  return impl_->index.CommentIndex(page);
}

std::string GifReader::commentText(size_t index, uint64_t maxBytes) {
  return impl_->index.CommentText(impl_->session.handle(), index, maxBytes);
}

// Comments are read from the walk of the blocks, which holds each one's
// place and length: one exact read of its text, with no second look for
// how the codec answers a comment that runs into the end of the file.
std::optional<std::string> GifReader::comment(int32_t page) const {
  const std::optional<size_t> index = impl_->index.CommentIndex(page);
  if (!index) return std::nullopt;
  return impl_->index.CommentText(impl_->session.handle(), *index, UINT64_MAX);
}

std::optional<std::string> GifReader::lastComment() const {
  return comment(INT32_MAX);
}

void SetMemoryFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  V_MemoryFileSet(detail::ToUtf16(name).c_str(), bytes.data(), bytes.size());
}

void RemoveMemoryFile(const std::string& name) {
  V_MemoryFileRemove(detail::ToUtf16(name).c_str());
}

}  // namespace Vantor::Gif
