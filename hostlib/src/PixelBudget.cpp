/*
 * Holds the pixels made from one file to a ceiling that grows with the file's size, and refuses by
 * throwing LimitExceeded. Budget works the ceiling out afresh on each call; Check and Fits compare
 * it with the running total charged_, Charge and ChargePage add to that total once the comparison
 * passes, and CheckPages asks about a whole list without adding. The file size and frame pixels
 * have to be set before the pages they apply to are charged. charged_ has no lock, so charges
 * belong on one thread.
 */
#include "PixelBudget.h"

#include <algorithm>

namespace Vantor::Gif::detail {

// The larger of the flat allowance and limit times file size: 1000 bytes at 100 pixels per byte
// with an allowance of 50000 give 100000. A size of 0 leaves the allowance alone.
uint64_t PixelBudget::Budget() const {
  uint64_t budget = limits_.pixelAllowance;
  // Dividing first shows whether the product would overflow; if so the budget becomes UINT64_MAX.
  if (fileSize_ != 0 && limits_.maxPixelsPerFileByte <= UINT64_MAX / fileSize_)
    budget = std::max(budget, limits_.maxPixelsPerFileByte * fileSize_);
  else if (fileSize_ != 0)
    budget = UINT64_MAX;
  return budget;
}

bool PixelBudget::Fits(uint64_t pixels) const {
  // A limit of 0 turns the budget off.
  if (limits_.maxPixelsPerFileByte == 0) return true;
  const uint64_t budget = Budget();
  // The first test keeps budget - pixels from wrapping below zero; charged_ + pixels is avoided
  // because it could overflow.
  return pixels <= budget && charged_ <= budget - pixels;
}

void PixelBudget::Check(uint64_t pixels, const std::string& what) const {
  if (limits_.maxPixelsPerFileByte == 0) return;
  const uint64_t budget = Budget();
  if (pixels > budget || charged_ > budget - pixels)
    throw LimitExceeded(
        path_, 0, LimitExceeded::Kind::kPixelsPerFileByte,
        pixels > UINT64_MAX - charged_ ? UINT64_MAX : charged_ + pixels, budget,
        what + " would bring the pixels made from this file of " + std::to_string(fileSize_) +
            " bytes to " + std::to_string(charged_ + pixels) + ", more than the limit of " +
            std::to_string(budget) + " (" + std::to_string(limits_.maxPixelsPerFileByte) +
            " per byte of the file, at least " + std::to_string(limits_.pixelAllowance) +
            "); such a file expands far beyond its size");
}

void PixelBudget::Charge(uint64_t pixels, const std::string& what) {
  Check(pixels, what);
  // Reached only when Check did not throw, so a refused charge leaves the total as it was.
  charged_ += pixels;
}

void PixelBudget::ChargePage(const PageInfo& info) {
  const uint64_t area = uint64_t(uint32_t(info.width)) * uint64_t(uint32_t(info.height));
  const uint64_t pixels = area + framePixels_;
  // The description of the page is made only for a refusal: a file of many
  // small pages charges one per page, on the thread that visits the pages.
  if (!Fits(pixels)) Check(pixels, "decoding page " + std::to_string(info.page));
  charged_ += pixels;
}

void PixelBudget::CheckPages(const std::vector<int32_t>& pages,
                             const std::vector<WalkedPage>& shapes) const {
  if (pages.empty()) return;
  // A page listed twice counts twice.
  uint64_t total = 0;
  for (int32_t page : pages) {
    uint64_t area = 0;
    if (page >= 1 && size_t(page) <= shapes.size()) {
      const WalkedPage& shape = shapes[size_t(page) - 1];
      area = uint64_t(shape.width) * shape.height;
      // The refusal the load of the page gives first.
      if (!FitsPage(area))
        ThrowPageTooLarge(path_, page, int32_t(shape.width), int32_t(shape.height),
                          limits_.maxPixelsPerPage);
    }
    const uint64_t pixels = area + framePixels_;
    // Stops at UINT64_MAX instead of wrapping to a small total that would pass.
    total = pixels > UINT64_MAX - total ? UINT64_MAX : total + pixels;
  }
  const bool one = pages.size() == 1;
  Check(total, "decoding " + std::to_string(pages.size()) + (one ? " page" : " pages") +
                   (framePixels_ == 0 ? ""
                    : one             ? " and compositing its frame"
                                      : " and compositing their frames"));
}

void ThrowPageTooLarge(const std::string& path, int32_t page, int32_t width, int32_t height,
                       uint64_t limit) {
  // Widened before multiplying: 100000x100000 needs more than 32 bits.
  const uint64_t area = uint64_t(uint32_t(width)) * uint32_t(height);
  throw LimitExceeded(path, 0, LimitExceeded::Kind::kPixelsPerPage, area, limit,
                      "page " + std::to_string(page) + " is " + std::to_string(width) + "x" +
                          std::to_string(height) + " (" + std::to_string(area) +
                          " pixels), more than the limit of " + std::to_string(limit) +
                          " pixels per page");
}

}  // namespace Vantor::Gif::detail
