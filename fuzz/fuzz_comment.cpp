// fltComment on a fuzzed file: several pages, each asked for the length
// only and with buffers that are too small, empty and large enough.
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
    for (uint32_t bufferSize : kBufferSizes) {
      // Exactly bufferSize bytes, so that a copy past its end is caught.
      std::vector<uint8_t> buffer(bufferSize);
      const int32_t copied = Comment(page, bufferSize ? buffer.data() : nullptr, bufferSize);
      if (bufferSize != 0 && length > 0 && copied != length)
        fuzzhost::Fail("length differs between query and read", copied);
    }
    // A buffer as long as the comment itself.
    if (length > 0) {
      std::vector<uint8_t> buffer(static_cast<size_t>(length));
      if (Comment(page, buffer.data(), uint32_t(length)) != length)
        fuzzhost::Fail("full read length", length);
    }
  }
  return 0;
}
