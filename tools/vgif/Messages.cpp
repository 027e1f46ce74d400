/*
 * Builds the text the user sees for a library error: the error's own words and, for limits, depth
 * and frames that cannot be kept, the way past it. The hint is chosen by the error's dynamic type,
 * so an error of another type comes out with its words unchanged.
 */
#include "Messages.h"

namespace vgif {

using namespace Vantor::Gif;

std::string ErrorReason(const Error& e) {
  const std::string reason = e.what();
  if (const auto* limit = dynamic_cast<const LimitExceeded*>(&e)) {
    switch (limit->kind()) {
      case LimitExceeded::Kind::kPixelsPerPage:
        return reason + "; --max-pixels N raises the limit, --no-limits lifts it";
      case LimitExceeded::Kind::kPixelsPerFileByte:
        return reason + ". --no-limits lifts the limit";
      case LimitExceeded::Kind::kStreamBytes:
        return reason + "; --no-limits lifts it";
    }
  }
  if (dynamic_cast<const DepthExceeded*>(&e))
    return reason +
           "; give the depth (--bits) to reduce its colours to that or to save the file again at "
           "a greater depth, or create the file anew";
  if (dynamic_cast<const FramesNotKept*>(&e)) return reason + "; --raw edits the page alone";
  return reason;
}

std::string ErrorLine(const Error& e) {
  return e.path().empty() ? ErrorReason(e) : e.path() + ": " + ErrorReason(e);
}

}  // namespace vgif
