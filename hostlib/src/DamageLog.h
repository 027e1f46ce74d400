// The damage log of a reader: the first damage found in the file, at
// opening or by loading a page, and the pages found cut.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "vantor/gif/GifFile.h"

namespace Vantor::Gif::detail {

class DamageLog {
 public:
  // Keeps the damage when it lies in front of the one kept so far, or
  // tells the rows of the page that one cuts.
  void Note(const Damage& damage);
  const std::optional<Damage>& first() const { return first_; }
  // The page the first damage cuts when its rows are not known yet; 0 else.
  int32_t PageWithoutRows() const;
  // The page decoded whole: damage the walk placed in it lies behind it
  // (only the end of its data is missing).
  void PageWhole(int32_t page);
  int32_t damagedPages() const { return int32_t(pages_.size()); }

 private:
  std::optional<Damage> first_;
  std::set<int32_t> pages_;
};

}  // namespace Vantor::Gif::detail
