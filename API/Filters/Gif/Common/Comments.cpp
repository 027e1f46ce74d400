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

// Outcome of the walk besides the error codes.
constexpr int32_t kWalkGoesOn = 0;
constexpr int32_t kWalkStops = 1;

// A page block was met: stop once the count reaches the asked page.
[[nodiscard]] int32_t CountPage(const _COMMENTDISPATCH* comment, int32_t* pages) {
  if (comment->LoadOptions == nullptr) return FILTER_NULL_RECORD;
  ++*pages;
  return *pages >= comment->LoadOptions->PageNumber ? kWalkStops : kWalkGoesOn;
}

// What one block means to the comment walk. Gives kWalkGoesOn, kWalkStops
// or an error code; records where a comment's sub-blocks begin in
// *commentOffset.
[[nodiscard]] int32_t TakeBlock(GifBlockWalk* walk, const GifBlock& block,
                                const _COMMENTDISPATCH* comment, int32_t* pages,
                                int64_t* commentOffset) {
  if (block.Kind == kGifTrailerBlock) return *pages == 0 ? FILTER_BAD_FORMAT : kWalkStops;
  if (block.Kind == kGifImageBlock) {
    _GIFLOCALHEAD local;
    const int32_t head = ReadWalkedImageHead(walk, &local);
    if (head != FILTER_SUCCESS) return head;
    return CountPage(comment, pages);
  }
  if (block.Label == kGifLabelPlainText) {
    _GIFTEXTHEAD text;
    const int32_t head = ReadTextHead(WalkedFile(walk), &text);
    if (head != FILTER_SUCCESS) return head;
    return CountPage(comment, pages);
  }
  // The comment's sub-blocks begin right after the label.
  if (block.Label == kGifLabelComment) *commentOffset = block.Offset + 2;
  return kWalkGoesOn;
}

// Walks from the file position to the asked page: kWalkStops or an error
// code. The end of the file right after a block ends the stream as a
// trailer would.
[[nodiscard]] int32_t WalkToPage(V_HFILE file, const _COMMENTDISPATCH* comment,
                                 int64_t* commentOffset) {
  GifBlockWalk walk;
  BeginBlockWalk(&walk, file);
  int32_t pages = 0;
  for (;;) {
    GifBlock block;
    int32_t result = NextBlock(&walk, &block);
    if (result != FILTER_SUCCESS) return result;
    result = TakeBlock(&walk, block, comment, &pages, commentOffset);
    if (result != kWalkGoesOn) return result;
    const int32_t skipped = SkipBlock(&walk);
    if (skipped == kGifEndOfFile) return pages == 0 ? FILTER_BAD_FORMAT : kWalkStops;
    if (skipped != FILTER_SUCCESS) return skipped;
  }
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
    int64_t commentOffset = kNoComment;
    result = WalkToPage(file, comment, &commentOffset);
    if (result == kWalkStops) {
      result =
          commentOffset == kNoComment ? kNoCommentText : ReadComment(file, comment, commentOffset);
    }
  }
  V_RedirectedClose(file);
  return result;
}
