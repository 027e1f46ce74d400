/*
 * Turns codec result codes into readable messages and into thrown Error objects. FilterResultText
 * maps a code alone, while UnreadableGifReason opens the file again and looks at its content to
 * give a more exact reason. That closer look goes from the header to the page walk, and the first
 * finding decides the text.
 */
#include "vantor/gif/Errors.h"

#include <algorithm>

#include "GifGrammar.h"
#include "Internal.h"
#include "PageWalk.h"
#include "VantorHost.h"
#include "VantorRecords.h"

namespace Vantor::Gif {

std::string FilterResultText(int32_t code) {
  switch (code) {
    case FILTER_SUCCESS:
      return "success";
    case FILTER_NO_MEMORY:
      return "not enough memory";
    case FILTER_WRITE_FAILED:
      return "writing the file failed (disk full or not writable?)";
    case FILTER_READ_FAILED:
      return "the file is truncated or could not be read";
    case FILTER_BAD_FORMAT:
      return "not a GIF file, or the file is damaged";
    case FILTER_OPEN_FAILED:
      return "cannot open the file for reading";
    case FILTER_NULL_RECORD:
      return "internal error: the codec was called without a record";
    case FILTER_OPEN_WRITE_FAILED:
      return "cannot open or create the file for writing";
    case FILTER_BAD_BITS_PER_PIXEL:
      return "the page does not fit its bits per pixel (GIF holds at most 8, and every pixel "
             "must index the page's colour table)";
    case FILTER_DECODER_OVERFLOW:
      return "the image data is corrupt (LZW code chain too long)";
    case FILTER_PAGE_NOT_FOUND:
      return "no such page in the file";
    case kGifPageNotLocated:
      return "the codec stopped without finishing (page not found or operation cut short)";
    case kGifEndOfFile:
      return "the file ends inside a block without a trailer";
    default:
      return "the codec reported error " + std::to_string(code);
  }
}

void ThrowFilterError(const std::string& path, int32_t code, const std::string& context) {
  // The context is joined without a separator, so callers must end it with their own.
  throw Error(path, code, context + FilterResultText(code));
}

namespace detail {

std::string UnreadableGifReason(const std::string& path, int32_t code) {
  const std::u16string name = ToUtf16(path);
  V_HFILE file = V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ);
  // With no content to examine, the code's own text has to do.
  if (file == V_INVALID_HFILE) return FilterResultText(code);
  char head[sizeof(_GIFGLOBALHEAD)] = {};
  const uint32_t got = V_RedirectedRead(file, head, sizeof head);
  // Only the bytes present are compared, so a file holding just "GI" is reported as truncated and
  // not as another format.
  const size_t compared = std::min<size_t>(got, 3);
  const char* truncated = "the file is truncated";
  std::string reason;
  if (got == 0) {
    reason = "the file is empty, not a GIF file";
  } else if (std::string(head, compared) != std::string("GIF", compared)) {
    reason = "not a GIF file";
  } else if (got < sizeof head) {
    reason = std::string(truncated) + " (it ends inside the GIF header)";
  } else {
    // The walk is worth doing only once a full header with the right signature has been read.
    const FileWalk walk = WalkPages(file);
    if (!walk.pages.empty()) {  // the first page is there; what the codec met lies further on
      if (code == FILTER_READ_FAILED || walk.truncated)
        reason = std::string(truncated) + " (it ends inside an image)";
      else if (!walk.damage.empty())
        reason = "the file is damaged (" + walk.damage + ")";
      else
        reason = code == FILTER_BAD_FORMAT ? "the file is damaged" : FilterResultText(code);
    } else if (walk.trailer) {
      // A trailer without pages is a complete but empty file, so this is tested before truncation.
      reason = "has no image (a GIF file without pages)";
    } else if (walk.truncated || walk.damage.empty()) {
      // No page, no trailer and no damage text also counts as ending too early.
      reason = std::string(truncated) + " (it ends before its first image)";
    } else {
      reason = "the file is damaged (" + walk.damage + ")";
    }
  }
  V_RedirectedClose(file);
  return reason;
}

}  // namespace detail

}  // namespace Vantor::Gif
