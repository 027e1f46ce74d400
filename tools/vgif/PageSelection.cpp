/*
 * Turns page selections into page numbers in two steps. Parse needs no file: it checks the text
 * and stores signed bounds as written. Resolve then takes a page count, turns bounds counted from
 * the end into real pages and spells out the ranges; One does the same for commands that take a
 * single page.
 */
#include "PageSelection.h"

#include <cctype>

#include "CommandSupport.h"
#include "vantor/gif/Errors.h"

namespace vgif {

const char* const kSelectionWords =
    "a page number (3; -1 the last page, -2 the one before), a range (3-5, 2- to the end, "
    "-3--1, 10-1 backwards) or a list of them (1,4,-1)";

namespace {

// A page number with its sign at `text[at]`: digits, or '-' and digits.
std::optional<int64_t> Bound(const std::string& text, size_t& at) {
  // `at` moves on success alone, so a failed read leaves it at the start of the number.
  size_t i = at;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  const size_t digits = i;
  int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, which stops a long run of digits well before int64_t could
    // overflow.
    if (value > INT32_MAX) return std::nullopt;
    ++i;
  }
  // Refusing 0 leaves that value free to mean "to the end" in Item::last.
  if (i == digits || value == 0) return std::nullopt;
  at = i;
  return negative ? -value : value;
}

}  // namespace

PageSelection PageSelection::Parse(const std::string& command, const std::string& option,
                                   const std::string& text) {
  PageSelection s;
  s.command_ = command;
  s.option_ = option;
  s.text_ = text;
  auto refuse = [&]() {
    return UsageError{command,
                      option + " takes " + kSelectionWords + ", not '" + OneLine(text) + "'"};
  };
  size_t at = 0;
  for (;;) {
    Item item;
    const std::optional<int64_t> first = Bound(text, at);
    if (!first) throw refuse();
    item.first = *first;
    // In -3--1 the first Bound takes -3, this '-' marks the range, and the second Bound takes -1.
    if (at < text.size() && text[at] == '-') {
      ++at;
      if (at == text.size() || text[at] == ',') {
        item.last = 0;
      } else {
        const std::optional<int64_t> last = Bound(text, at);
        if (!last) throw refuse();
        item.last = *last;
      }
    }
    s.items_.push_back(item);
    if (at == text.size()) break;
    if (text[at] != ',') throw refuse();
    ++at;
  }
  return s;
}

std::vector<int32_t> PageSelection::Resolve(const std::string& file, int32_t count) const {
  auto page = [&](int64_t n) {
    // With 10 pages, -1 gives 10 and -10 gives 1; -11 gives 0 and is refused.
    const int64_t p = n < 0 ? int64_t(count) + 1 + n : n;
    if (p < 1 || p > count)
      throw Vantor::Gif::Error(file, 0,
                               "no page " + std::to_string(n) + " (the file has " +
                                   std::to_string(count) + (count == 1 ? " page)" : " pages)"));
    return int32_t(p);
  };
  std::vector<int32_t> pages;
  for (const Item& item : items_) {
    const int32_t first = page(item.first);
    if (!item.last) {
      pages.push_back(first);
      continue;
    }
    const int32_t last = *item.last == 0 ? count : page(*item.last);
    const int32_t step = first <= last ? 1 : -1;
    // The end is tested after the push, so both ends are included and 3-3 gives one page.
    for (int32_t p = first;; p += step) {
      pages.push_back(p);
      if (p == last) break;
    }
  }
  return pages;
}

int32_t PageSelection::One(const std::string& file, int32_t count) const {
  // An engaged `last` is enough to refuse, so even 3-3 is not taken as one page.
  if (items_.size() != 1 || items_.front().last)
    throw UsageError{command_, option_ +
                                   " names one page here (a number; -1 the last page), not '" +
                                   OneLine(text_) + "'"};
  return Resolve(file, count).front();
}

}  // namespace vgif
