#include "vantor/gif/Errors.h"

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
      return "more than 8 bits per pixel cannot be saved as GIF";
    case FILTER_DECODER_OVERFLOW:
      return "the image data is corrupt (LZW code chain too long)";
    case FILTER_PAGE_NOT_FOUND:
      return "no such page in the file";
    case 0:
      return "the codec stopped without finishing (page not found or operation cut short)";
    case 2:
      return "the file ends inside a block without a trailer";
    default:
      return "the codec reported error " + std::to_string(code);
  }
}

void ThrowFilterError(const std::string& path, int32_t code, const std::string& context) {
  throw Error(path, code, context + FilterResultText(code));
}

}  // namespace Vantor::Gif
