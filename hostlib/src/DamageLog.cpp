/*
 * Keeps the damage nearest the start of a file and the set of pages found cut.
 */
#include "DamageLog.h"

namespace Vantor::Gif::detail {

void DamageLog::Note(const Damage& damage) {
  if (damage.page > 0) pages_.insert(damage.page);
  // Damage between pages sorts just behind afterPage: afterPage 3 gives 4, level with a cut in
  // page 4.
  auto order = [](const Damage& d) { return d.page > 0 ? d.page : d.afterPage + 1; };
  if (!first_ || order(damage) < order(*first_) ||
      (first_->page == damage.page && first_->rowsDecoded < 0))
    first_ = damage;
}

int32_t DamageLog::PageWithoutRows() const {
  return first_ && first_->page > 0 && first_->rowsDecoded < 0 ? first_->page : 0;
}

void DamageLog::PageWhole(int32_t page) {
  if (first_ && first_->page == page && first_->rowsDecoded < 0) {
    pages_.erase(page);
    first_->page = 0;
    first_->afterPage = page;
  }
}

}  // namespace Vantor::Gif::detail
