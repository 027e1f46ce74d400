#include "vantor/gif/Errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "Internal.h"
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

namespace detail {

namespace {

// Sequential reads and skips over a file descriptor, for walking block
// headers without loading the file.
class ByteWalker {
 public:
  explicit ByteWalker(int fd) : fd_(fd) {}
  // The next byte, or -1 at the end of the file (or on a read error).
  int Next() {
    if (at_ == length_) {
      ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got <= 0) return -1;
      length_ = size_t(got);
      at_ = 0;
    }
    ++offset_;
    return buffer_[at_++];
  }
  // Skips n bytes; false when the file ends first.
  bool Skip(uint64_t n) {
    while (n > 0) {
      if (at_ == length_) {
        off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0 || uint64_t(end) < offset_ + n) return false;
        ::lseek(fd_, off_t(offset_ + n), SEEK_SET);
        offset_ += n;
        return true;
      }
      uint64_t take = std::min<uint64_t>(n, length_ - at_);
      at_ += size_t(take);
      offset_ += take;
      n -= take;
    }
    return true;
  }
  // Skips a chain of data sub-blocks up to its terminator.
  bool SkipSubBlocks() {
    for (;;) {
      int size = Next();
      if (size < 0) return false;
      if (size == 0) return true;
      if (!Skip(uint64_t(size))) return false;
    }
  }
  uint64_t offset() const { return offset_; }

 private:
  int fd_;
  uint8_t buffer_[4096];
  size_t at_ = 0, length_ = 0;
  uint64_t offset_ = 0;
};

const char* const kTruncated = "the file is truncated";

}  // namespace

std::string UnreadableGifReason(const std::string& path, int32_t code) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FilterResultText(code);
  ByteWalker in(fd);
  uint8_t head[13];
  size_t got = 0;
  for (int b; got < sizeof head && (b = in.Next()) >= 0;) head[got++] = uint8_t(b);
  std::string reason;
  const char* signature = "GIF";
  const size_t shown = std::min<size_t>(got, 3);
  if (got == 0) {
    reason = "the file is empty, not a GIF file";
  } else if (std::string(reinterpret_cast<char*>(head), shown) != std::string(signature, shown)) {
    reason = "not a GIF file";
  } else if (got < sizeof head) {
    reason = std::string(kTruncated) + " (it ends inside the GIF header)";
  } else if ((head[10] & 0x80) && !in.Skip(3u << ((head[10] & 7) + 1))) {
    reason = std::string(kTruncated) + " (it ends inside the global colour table)";
  } else {
    for (bool walking = true; walking;) {
      const uint64_t at = in.offset();
      switch (in.Next()) {
        case -1:
          reason = std::string(kTruncated) + " (it ends before its first image)";
          walking = false;
          break;
        case '!':
          if (in.Next() < 0 || !in.SkipSubBlocks()) {
            reason = std::string(kTruncated) + " (it ends inside an extension block)";
            walking = false;
          }
          break;
        case ';':
        case 0:
          reason = "has no image (a GIF file without pages)";
          walking = false;
          break;
        case ',':
          // The first image is there; what the codec met is further on.
          reason = code == FILTER_READ_FAILED
                       ? std::string(kTruncated) + " (it ends inside an image)"
                       : FilterResultText(code);
          walking = false;
          break;
        default:
          reason = "the file is damaged (offset " + std::to_string(at) +
                   " holds a byte that starts no GIF block)";
          walking = false;
          break;
      }
    }
  }
  ::close(fd);
  return reason;
}

}  // namespace detail

}  // namespace Vantor::Gif
