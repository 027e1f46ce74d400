// fltComment: the comment extension in force at a page.
//
// The walk counts images and plain-text extensions as pages and stops at the
// block whose count reaches the asked page number, right after its header.
// The comment in force there is the latest comment extension that began
// before that point, however many pages back it stands. A stream that ends
// right after a block's sub-blocks, without a trailer, ends the walk as a
// trailer would, and a comment whose sub-blocks run to the end of the file
// is delivered like any other.
#include <cstdint>

#include "Gif.h"

namespace {

constexpr int64_t kNoComment = -1;
constexpr int32_t kNoCommentText = 0;  // no comment, or an empty one
constexpr uint8_t kTextHeadSize = sizeof(_GIFTEXTHEAD);

// Outcome of the walk besides the error codes.
constexpr int32_t kWalkGoesOn = 0;
constexpr int32_t kWalkStops = 1;

// A page block was met: stop once the count reaches the asked page.
[[nodiscard]] int32_t CountPage(const _COMMENTDISPATCH* comment, int32_t* pages) {
  if (comment->LoadOptions == nullptr) return FILTER_NULL_RECORD;
  ++*pages;
  return *pages >= comment->LoadOptions->PageNumber ? kWalkStops : kWalkGoesOn;
}

// Skips an extension's sub-blocks; the end of the file right behind them
// ends the stream as a trailer would.
[[nodiscard]] int32_t SkipExtensionData(V_HFILE file, int32_t pages) {
  const int32_t walked = SkipSubBlocks(file);
  if (walked == kGifEndOfFile) return pages == 0 ? FILTER_BAD_FORMAT : kWalkStops;
  return walked == FILTER_SUCCESS ? kWalkGoesOn : walked;
}

// Reads one block at the file position. Gives kWalkGoesOn, kWalkStops or an
// error code; records where a comment's sub-blocks begin in *commentOffset.
[[nodiscard]] int32_t WalkBlock(V_HFILE file, const _COMMENTDISPATCH* comment, int32_t* pages,
                                int64_t* commentOffset) {
  uint8_t introducer = 0;
  const int32_t read = ReadIntroducer(file, &introducer);
  if (read != FILTER_SUCCESS) return read;

  if (introducer == kGifTrailer) return *pages == 0 ? FILTER_BAD_FORMAT : kWalkStops;

  if (introducer == kGifImageSeparator) {
    _GIFLOCALHEAD local;
    const int32_t head = ReadLocalHead(file, &local);
    if (head != FILTER_SUCCESS) return head;
    const int32_t counted = CountPage(comment, pages);
    if (counted != kWalkGoesOn) return counted;
    if (local.Flags & kGifColorTableFlag) SkipColorTable(file, ColorTableEntries(local.Flags));
    const int32_t walked = SkipImageData(file);
    if (walked == kGifEndOfFile) return kWalkStops;
    return walked == FILTER_SUCCESS ? kWalkGoesOn : walked;
  }

  uint8_t label = 0;
  if (V_RedirectedRead(file, &label, 1) != 1) return FILTER_READ_FAILED;
  if (label == kGifLabelPlainText) {
    uint8_t blockSize = 0;
    if (V_RedirectedRead(file, &blockSize, 1) != 1) return FILTER_READ_FAILED;
    if (blockSize != kTextHeadSize) return FILTER_BAD_FORMAT;
    _GIFTEXTHEAD text;
    if (V_RedirectedRead(file, &text, sizeof text) != sizeof text) return FILTER_READ_FAILED;
    const int32_t counted = CountPage(comment, pages);
    if (counted != kWalkGoesOn) return counted;
  } else if (label == kGifLabelComment) {
    *commentOffset = V_RedirectedSeek(file, 0, V_SEEK_CUR);
  }
  return SkipExtensionData(file, *pages);
}

// Gives the comment's length, copying as much of it as fits into Buffer.
[[nodiscard]] int32_t ReadComment(V_HFILE file, const _COMMENTDISPATCH* comment,
                                  int64_t commentOffset) {
  V_RedirectedSeek(file, commentOffset, V_SEEK_SET);
  uint64_t length = 0;
  uint8_t* gathered = nullptr;
  int32_t walked = WalkSubBlocks(file, comment->Buffer == nullptr ? nullptr : &gathered, &length);
  if (walked == kGifEndOfFile) walked = FILTER_SUCCESS;
  if (walked == FILTER_SUCCESS && gathered != nullptr) {
    const uint64_t count = length < comment->BufferSize ? length : comment->BufferSize;
    V_CopyMemory(comment->Buffer, gathered, size_t(count));
  }
  if (gathered != nullptr) GIF_LOCAL_FREE(gathered);
  if (walked != FILTER_SUCCESS) return walked;
  return length > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(length);
}

}  // namespace

GIF_EXPORT int32_t fltComment(_COMMENTDISPATCH* comment) {
  if (comment == nullptr) return FILTER_NULL_RECORD;
  if (comment->CommentType != COMMENT_TYPE_GIF) return kNoCommentText;
  V_HFILE file = V_RedirectedOpen(comment->FileName, V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) return FILTER_OPEN_FAILED;

  _GIFGLOBALHEAD head;
  V_RedirectedSeek(file, 0, V_SEEK_SET);
  int32_t result = ReadGlobalHead(file, &head);
  if (result == FILTER_SUCCESS) {
    if (head.Flags & kGifColorTableFlag) SkipColorTable(file, ColorTableEntries(head.Flags));
    int32_t pages = 0;
    int64_t commentOffset = kNoComment;
    do {
      result = WalkBlock(file, comment, &pages, &commentOffset);
    } while (result == kWalkGoesOn);
    if (result == kWalkStops) {
      result =
          commentOffset == kNoComment ? kNoCommentText : ReadComment(file, comment, commentOffset);
    }
  }
  V_RedirectedClose(file);
  return result;
}
