#include "FileIndex.h"

#include <algorithm>

#include "GifGrammar.h"

namespace Vantor::Gif::detail {

namespace {

// Largest LZW minimum code size the loader accepts.
constexpr uint8_t kLargestCodeSize = 12;

}  // namespace

void FileIndex::Build(V_HFILE file) {
  walk_ = WalkPages(file);
  comments_.clear();
  for (const WalkedComment& c : walk_.comments)
    comments_.push_back(CommentInfo{c.firstPage, c.length});
  applications_.clear();
  for (const WalkedApplication& a : walk_.applications)
    applications_.push_back(ApplicationInfo{a.identifier, a.firstPage, a.withHead, a.loop});
}

const WalkedPage* FileIndex::page(int32_t page) const {
  const std::vector<WalkedPage>& walked = walk_.pages;
  return page >= 1 && size_t(page) <= walked.size() ? &walked[size_t(page) - 1] : nullptr;
}

std::vector<uint64_t> FileIndex::PageAreas() const {
  std::vector<uint64_t> areas;
  areas.reserve(walk_.pages.size());
  for (const WalkedPage& page : walk_.pages) areas.push_back(uint64_t(page.width) * page.height);
  return areas;
}

void ApplyWalkedControl(const WalkedPage& walked, PageAttributes* a) {
  if (!walked.hasControl) return;
  a->delayMs = uint32_t(walked.delay) * 10;
  a->disposal = (walked.controlFlags >> kGifControlDisposalShift) & kGifControlDisposalMask;
  a->userInput = (walked.controlFlags & kGifControlUserInput) != 0;
  if (walked.controlFlags & kGifControlTransparent) a->transparentIndex = walked.transparentIndex;
}

std::optional<PageInfo> FileIndex::ImageInfo(int32_t page) const {
  const WalkedPage* walked = this->page(page);
  if (!walked || walked->plainText || !walked->complete || walked->controlMisshapen ||
      walked->codeSize > kLargestCodeSize)
    return std::nullopt;
  const uint8_t screenFlags = walk_.screenFlags;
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

std::optional<size_t> FileIndex::CommentIndex(int32_t page) const {
  const std::vector<WalkedPage>& pages = walk_.pages;
  int32_t index = -1;
  if (page >= 1 && size_t(page) <= pages.size())
    index = pages[size_t(page) - 1].comment;
  else if (page > int32_t(pages.size()))
    index = int32_t(comments_.size()) - 1;  // beyond the last page: the file's last comment
  if (index < 0 || comments_[size_t(index)].length == 0) return std::nullopt;
  return size_t(index);
}

std::string FileIndex::CommentText(V_HFILE file, size_t index, uint64_t maxBytes) const {
  if (index >= walk_.comments.size()) return {};
  return ReadComment(file, walk_.comments[index], maxBytes);
}

}  // namespace Vantor::Gif::detail
