// The host's file index (hostlib's walk of the blocks) against the filter's
// own reading of the same bytes: every page the filter's scanner reaches
// stands in the index at the offset the scanner records, with the same kind
// and descriptor; where the scanner finds the stream's end the index ends
// there too, without damage; where the scanner runs out of file the index
// says the file is truncated; and the comment fltComment gives for a page is
// the one the index has in force there, byte for byte.
#include <string>

#include "FuzzHost.h"
#include "PageWalk.h"

namespace {

constexpr char16_t kName[] = u"mem:fuzz-index.gif";
constexpr int32_t kCommentTypeGif = 3;
constexpr int32_t kMaxPagesCompared = 64;
constexpr uint32_t kMaxCommentCompared = 4096;

using Vantor::Gif::detail::FileWalk;
using Vantor::Gif::detail::WalkedPage;

FileWalk Index() {
  V_HFILE file = V_RedirectedOpen(kName, V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) fuzzhost::Fail("memory file did not open");
  FileWalk walk = Vantor::Gif::detail::WalkPages(file);
  V_RedirectedClose(file);
  return walk;
}

std::string IndexComment(const FileWalk& walk, int32_t index, uint64_t maxBytes) {
  V_HFILE file = V_RedirectedOpen(kName, V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) fuzzhost::Fail("memory file did not open");
  std::string text = Vantor::Gif::detail::ReadComment(file, walk.comments[size_t(index)], maxBytes);
  V_RedirectedClose(file);
  return text;
}

// fltComment's answer for a page: its length, and its text when it fits.
int32_t FilterComment(int32_t page, std::string* text) {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  std::vector<uint8_t> buffer(kMaxCommentCompared);
  _COMMENTDISPATCH comment{};
  comment.FileName = kName;
  comment.CommentType = kCommentTypeGif;
  comment.Buffer = buffer.data();
  comment.BufferSize = uint32_t(buffer.size());
  comment.LoadOptions = &options;
  const int32_t status = fltComment(&comment);
  if (status > 0 && uint32_t(status) <= buffer.size())
    text->assign(reinterpret_cast<const char*>(buffer.data()), size_t(status));
  return status;
}

void CompareComment(const FileWalk& walk, int32_t page) {
  std::string fromFilter;
  const int32_t length = FilterComment(page, &fromFilter);
  fuzzhost::CheckKernelClean(0);
  // 2 is also fltComment's report of data that ends the file; its other
  // failures are codes below zero.
  if (length < 0 || length == kGifEndOfFile) return;
  const int32_t index = walk.pages[size_t(page) - 1].comment;
  const uint64_t indexLength = index >= 0 ? walk.comments[size_t(index)].length : 0;
  if (indexLength != uint64_t(length)) fuzzhost::Fail("comment length differs at page", page);
  if (length > 0 && uint32_t(length) <= kMaxCommentCompared &&
      IndexComment(walk, index, uint64_t(length)) != fromFilter)
    fuzzhost::Fail("comment text differs at page", page);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::PutFile(kName, data, size);
  const FileWalk walk = Index();
  fuzzhost::CheckKernelClean(0);

  // The filter's pages one by one with one state, as a host reads them.
  V_HFILE file = V_RedirectedOpen(kName, V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) fuzzhost::Fail("memory file did not open");
  _INFOLOADSTATE state{};
  _FILEINFO info{};
  state.CachedInfo = &info;
  int32_t reached = 0;
  int32_t status = FILTER_SUCCESS;
  bool ended = false;  // the scanner met the stream's end behind the last page
  for (int32_t page = 1; page <= kMaxPagesCompared; ++page) {
    _LOADFILEOPTION options{};
    options.PageNumber = page;
    state.WantedPage = page;
    _INFODISPATCH dispatch{};
    dispatch.FileHandle = file;
    dispatch.FileInfo = &info;
    dispatch.LoadState = &state;
    dispatch.LoadOptions = &options;
    status = fltInfo(&dispatch);
    if (status != FILTER_SUCCESS) break;
    if (info.PageNumber != page) {
      ended = true;
      break;
    }
    reached = page;
    if (size_t(page) > walk.pages.size())
      fuzzhost::Fail("the index lacks a page the filter reads", page);
    const WalkedPage& walked = walk.pages[size_t(page) - 1];
    const ScanRecord* record = state.Scan;
    if (walked.offset != record->PageOffset) fuzzhost::Fail("page offset differs at page", page);
    if (walked.plainText != (record->IsTextPage != 0)) fuzzhost::Fail("page kind differs", page);
    if (uint16_t(walked.left) != record->LocalHead.Left ||
        uint16_t(walked.top) != record->LocalHead.Top || walked.width != record->LocalHead.Width ||
        walked.height != record->LocalHead.Height)
      fuzzhost::Fail("page position or size differs at page", page);
    if (!walked.plainText && walked.imageFlags != record->LocalHead.Flags)
      fuzzhost::Fail("image flags differ at page", page);
  }
  if (state.Scan != nullptr) GIF_GLOBAL_FREE(state.Scan);
  V_RedirectedClose(file);
  fuzzhost::CheckKernelClean(0);

  if (ended && (walk.pages.size() != size_t(reached) || !walk.damage.empty()))
    fuzzhost::Fail("the index goes on where the filter's stream ends", int64_t(walk.pages.size()));
  // The filter runs out of file where the index finds it truncated, or,
  // before any page, where the file ends right after the head or a block,
  // which the index takes for a file with no more pages.
  const bool endedWithoutTrailer =
      walk.damage.empty() && !walk.trailer && walk.pages.size() == size_t(reached);
  if (status == FILTER_READ_FAILED && reached < kMaxPagesCompared && !walk.truncated &&
      !endedWithoutTrailer)
    fuzzhost::Fail("the filter ran out of file where the index did not", reached);
  for (int32_t page = 1; page <= reached && page <= 8; ++page) CompareComment(walk, page);
  return 0;
}
