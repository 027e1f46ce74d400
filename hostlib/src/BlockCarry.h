// Blocks the codec's save has no way to write (application blocks other
// than the loop block, extensions of labels it does not know, a second
// comment in front of a page, a comment behind the last page), carried byte
// for byte from a file into the file a rewrite made of its pages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Vantor::Gif::detail {

// How the pages of a rewritten file stand to those of its source: for new
// page i, origin[i - 1] is the source page it shows, or 0 for a page the
// rewrite made. Empty: page i shows source page i.
using PageOrigin = std::vector<int32_t>;

// The new page in front of which what stood in front of source page
// `page` (1 to sourcePages + 1, one past the last for the blocks behind it)
// goes: the page that shows it, else the first page behind where it stood.
int32_t CarriedPage(const PageOrigin& origin, int32_t page, int32_t sourcePages, int32_t newPages);

// Inserts into the file at `filePath` (`displayPath` names it in messages)
// every comment, application block other than the loop block and unknown
// extension of the file at `sourcePath` that it does not hold already, in
// front of the page CarriedPage gives (a comment in front of the page's
// other comments, the others in front of its control block), in their
// source order. Comments in front of a source page for which
// `commentEdited` is true are not carried. Throws Error naming
// `displayPath` when the file cannot be read or written; a source that
// cannot be walked to its end carries nothing.
void CarryBlocks(const std::string& displayPath, const std::string& sourcePath,
                 const std::string& filePath, const PageOrigin& origin,
                 const std::function<bool(int32_t)>& commentEdited = {});

}  // namespace Vantor::Gif::detail
