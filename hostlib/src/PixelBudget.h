// The pixel budget of a reader: what the pages and composited frames made
// from one file may cost together, by the limits it was opened with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "PageWalk.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif::detail {

class PixelBudget {
 public:
  PixelBudget(const std::string& path, const Limits& limits) : path_(path), limits_(limits) {}

  void SetFileSize(uint64_t bytes) { fileSize_ = bytes; }
  uint64_t fileSize() const { return fileSize_; }
  // Pixels each page loaded from now on costs beyond its own.
  void SetFramePixels(uint64_t pixels) { framePixels_ = pixels; }
  uint64_t framePixels() const { return framePixels_; }

  // Throws LimitExceeded when `pixels` more than those made so far would
  // pass the limit of pixels per byte of the file; charges nothing.
  void Check(uint64_t pixels, const std::string& what) const;
  void Charge(uint64_t pixels, const std::string& what);
  // Whether a page of that size is within the limit of pixels per page.
  bool FitsPage(uint64_t area) const { return area <= limits_.maxPixelsPerPage; }
  // Charges a page about to be decoded, with its frame pixels (a page too
  // large must have been refused before: see FitsPage).
  void ChargePage(const PageInfo& info);
  // The refusal now of loading these pages (from 1), as each load would
  // charge them; `shapes` are the walked pages, and a page beyond them
  // counts only its frame pixels.
  void CheckPages(const std::vector<int32_t>& pages, const std::vector<WalkedPage>& shapes) const;

 private:
  uint64_t Budget() const;
  // Whether `pixels` more stay within the limit of pixels per file byte.
  bool Fits(uint64_t pixels) const;

  const std::string& path_;
  const Limits& limits_;
  uint64_t fileSize_ = 0;
  uint64_t charged_ = 0;
  uint64_t framePixels_ = 0;
};

// The refusal of a page of more than `limit` pixels.
[[noreturn]] void ThrowPageTooLarge(const std::string& path, int32_t page, int32_t width,
                                    int32_t height, uint64_t limit);

}  // namespace Vantor::Gif::detail
