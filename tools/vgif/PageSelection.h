// Pages as the user names them with --page and --pages: a number (3; -1 is
// the last page, -2 the one before it), a range (3-5, 2- to the end, -3--1,
// 10-1 backwards) or a list of these (1,4,-1), resolved against the file's
// page count in the order written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vgif {

class PageSelection {
 public:
  // Throws UsageError naming `option` and what it accepts when `text` is
  // not a selection.
  static PageSelection Parse(const std::string& command, const std::string& option,
                             const std::string& text);

  // The pages named, from 1, in the order written (a page named twice comes
  // twice). Throws Error naming `file` for a page the file does not have.
  std::vector<int32_t> Resolve(const std::string& file, int32_t count) const;
  // The one page named; throws UsageError when the selection may name
  // several (a range or a list), for commands that take one page.
  int32_t One(const std::string& file, int32_t count) const;
  const std::string& text() const { return text_; }

 private:
  struct Item {
    int64_t first = 0;            // from 1, or from the end when negative
    std::optional<int64_t> last;  // engaged for a range; 0: to the end
  };
  std::string command_, option_, text_;
  std::vector<Item> items_;
};

// What --page and --pages accept, for help texts and messages.
extern const char* const kSelectionWords;

}  // namespace vgif
