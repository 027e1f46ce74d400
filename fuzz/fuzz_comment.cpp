// fltComment on a fuzzed file: several pages, each asked for the length
// only and with buffers that are too small, empty and large enough.
#include <algorithm>

#include "FuzzHost.h"

namespace {

constexpr char16_t kName[] = u"mem:fuzz-comment.gif";
constexpr int32_t kCommentTypeGif = 3;
constexpr int32_t kPages[] = {1, 2, 3, 40000};
constexpr uint32_t kBufferSizes[] = {0, 7, 300};

int32_t Comment(int32_t page, uint8_t* buffer, uint32_t bufferSize) {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  _COMMENTDISPATCH comment{};
  comment.FileName = kName;
  comment.CommentType = kCommentTypeGif;
  comment.Buffer = buffer;
  comment.BufferSize = bufferSize;
  comment.LoadOptions = &options;
  const int32_t status = fltComment(&comment);
  switch (status) {
    case FILTER_NO_MEMORY:
    case FILTER_READ_FAILED:
    case FILTER_BAD_FORMAT:
    case kGifEndOfFile:  // data that ends exactly at the end of the file
      break;
    default:
      if (status < 0) fuzzhost::Fail("fltComment result", status);
  }
  fuzzhost::CheckKernelClean(0);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::PutFile(kName, data, size);
  for (int32_t page : kPages) {
    const int32_t length = Comment(page, nullptr, 0);
    // The whole comment, in a buffer exactly as long.
    std::vector<uint8_t> whole(length > 0 ? static_cast<size_t>(length) : 0);
    if (length > 0 && Comment(page, whole.data(), uint32_t(length)) != length)
      fuzzhost::Fail("full read length", length);
    for (uint32_t bufferSize : kBufferSizes) {
      // Exactly bufferSize bytes (one guard byte for size 0), so that a copy
      // past its end is caught; a read gives the start of the comment.
      std::vector<uint8_t> buffer(bufferSize > 0 ? bufferSize : 1, 0xA5);
      const int32_t copied = Comment(page, buffer.data(), bufferSize);
      if (length > 0 && copied != length)
        fuzzhost::Fail("length differs between query and read", copied);
      if (bufferSize == 0 && buffer[0] != 0xA5) fuzzhost::Fail("copied into an empty buffer");
      const size_t compared = std::min<size_t>(bufferSize, whole.size());
      // 2 is also the walker's report of data that ends the file, which
      // copies nothing.
      if (length > 0 && length != kGifEndOfFile &&
          std::memcmp(buffer.data(), whole.data(), compared) != 0)
        fuzzhost::Fail("partial read differs from the comment's start");
    }
  }
  return 0;
}
