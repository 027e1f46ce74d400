// The host's file index, walked with the grammar's block walker: it keeps
// only its own rules (what it records of each block, and that the end of
// the file right after a page loses nothing), and takes every reading of
// the stream, its quirks included, from the grammar as the filter does.
#include "PageWalk.h"

#include <algorithm>
#include <memory>

#include "GifGrammar.h"

namespace Vantor::Gif::detail {

namespace {

int16_t Signed16(uint16_t value) {
  return int16_t(value);
}

uint16_t Little16(const uint8_t* bytes) {
  return uint16_t(bytes[0] | (bytes[1] << 8));
}

constexpr uint8_t kControlDataLength = sizeof(_GIFCONTROLDATA);
constexpr uint8_t kTextHeadLength = sizeof(_GIFTEXTHEAD);
constexpr uint8_t kLoopDataLength = sizeof(_NETSCAPEDATA);
const std::string kLoopName(reinterpret_cast<const char*>(kGifLoopIdentifier),
                            sizeof kGifLoopIdentifier);

}  // namespace

FileWalk WalkPages(V_HFILE file) {
  FileWalk walk;
  auto stop = [&walk](const char* why, bool truncated) {
    walk.damage = why;
    walk.truncated = truncated;
    return walk;
  };
  const int64_t size = V_RedirectedSeek(file, 0, V_SEEK_END);
  V_RedirectedSeek(file, 0, V_SEEK_SET);
  _GIFGLOBALHEAD head{};
  const int32_t headRead = ReadGlobalHead(file, &head);
  if (headRead == FILTER_READ_FAILED) return stop("truncated", true);
  if (headRead != FILTER_SUCCESS) return stop("not a GIF file", false);
  walk.screenFlags = head.Flags;
  const int32_t globalEntries =
      (head.Flags & kGifColorTableFlag) ? ColorTableEntries(head.Flags) : 0;
  // The walker would take a global table cut by the end of the file for a
  // file that ends right after a block.
  if (size < int64_t(FileHeadBytes(head.Flags))) return stop("truncated", true);
  V_RedirectedSeek(file, int64_t(FileHeadBytes(head.Flags)), V_SEEK_SET);

  // The walker holds a piece of the file; a walk runs on threads with small
  // stacks too.
  auto walker = std::make_unique<GifBlockWalk>();
  GifBlockWalk* const w = walker.get();
  BeginBlockWalk(w, file);
  GifBlock block{};
  auto skipped = [w, &block](uint64_t* dataBytes = nullptr) {
    const int32_t status =
        StreamEndAfter(block, dataBytes ? SkipBlockCounting(w, dataBytes) : SkipBlock(w));
    return status == FILTER_SUCCESS || status == kGifEndOfFile;
  };

  WalkedPage pending;           // the control block waiting for its page
  bool pageBlocksSeen = false;  // a block other than an application block since the last page
  uint8_t data[kGifMaxSubBlock];
  uint8_t length = 0;
  for (;;) {
    block = GifBlock{};
    const int32_t status = NextBlock(w, &block);
    if (status != FILTER_SUCCESS) {
      // A file may end right after a block instead of with a trailer.
      if (block.Kind == kGifNoBlock && status == FILTER_READ_FAILED) return walk;
      if (block.Kind == kGifNoBlock) return stop("an unknown block follows", false);
      return stop("truncated", true);
    }
    if (block.Kind == kGifTrailerBlock) {
      walk.trailer = true;
      return walk;
    }
    if (block.Kind == kGifImageBlock) {
      _GIFLOCALHEAD descriptor{};
      if (ReadWalkedImageHead(w, &descriptor) != FILTER_SUCCESS) return stop("truncated", true);
      WalkedPage page = pending;
      pending = WalkedPage{};
      pageBlocksSeen = false;
      page.left = Signed16(descriptor.Left);
      page.top = Signed16(descriptor.Top);
      page.width = descriptor.Width;
      page.height = descriptor.Height;
      page.imageFlags = descriptor.Flags;
      page.offset = uint64_t(block.Offset);
      page.comment = int32_t(walk.comments.size()) - 1;
      const int32_t localEntries =
          (descriptor.Flags & kGifColorTableFlag) ? ColorTableEntries(descriptor.Flags) : 0;
      page.tableEntries = localEntries ? localEntries : globalEntries;
      walk.pages.push_back(page);
      if (ReadWalkedCodeSize(w, &walk.pages.back().codeSize) != FILTER_SUCCESS || !skipped())
        return stop("truncated", true);
      walk.pages.back().complete = true;
      continue;
    }
    const uint8_t label = block.Label;
    if (label == kGifLabelApplication) {
      WalkedApplication application;
      application.firstPage = int32_t(walk.pages.size()) + 1;
      application.withHead = walk.pages.empty() && !pageBlocksSeen;
      if (ReadWalkedSubBlock(w, data, &length) != FILTER_SUCCESS) return stop("truncated", true);
      if (length > 0) {
        application.identifier.assign(reinterpret_cast<const char*>(data), length);
        if (ReadWalkedSubBlock(w, data, &length) != FILTER_SUCCESS) return stop("truncated", true);
        application.loop = application.identifier == kLoopName && length == kLoopDataLength;
      }
      if (!skipped()) return stop("truncated", true);
      walk.applications.push_back(std::move(application));
      continue;
    }
    pageBlocksSeen = true;
    if (label == kGifLabelGraphicControl) {
      if (ReadWalkedSubBlock(w, data, &length) != FILTER_SUCCESS) return stop("truncated", true);
      pending = WalkedPage{};
      if (length == kControlDataLength) {
        pending.hasControl = true;
        pending.controlFlags = data[offsetof(_GIFCONTROLDATA, Flags)];
        pending.transparentIndex = data[offsetof(_GIFCONTROLDATA, TransparentIndex)];
        pending.delay = Little16(data + offsetof(_GIFCONTROLDATA, Delay));
      } else {
        // The codec refuses such a block when it loads the page.
        pending.controlMisshapen = true;
      }
      if (!skipped()) return stop("truncated", true);
      continue;
    }
    if (label == kGifLabelPlainText) {
      WalkedPage page = pending;
      pending = WalkedPage{};
      pageBlocksSeen = false;
      page.plainText = true;
      page.offset = uint64_t(block.Offset);
      page.comment = int32_t(walk.comments.size()) - 1;
      if (ReadWalkedSubBlock(w, data, &length) != FILTER_SUCCESS) return stop("truncated", true);
      if (length != kTextHeadLength) return stop("a plain-text block of the wrong size", false);
      page.left = Signed16(Little16(data + offsetof(_GIFTEXTHEAD, GridLeft)));
      page.top = Signed16(Little16(data + offsetof(_GIFTEXTHEAD, GridTop)));
      page.width = Little16(data + offsetof(_GIFTEXTHEAD, GridWidth));
      page.height = Little16(data + offsetof(_GIFTEXTHEAD, GridHeight));
      page.tableEntries = globalEntries;
      walk.pages.push_back(page);
      if (!skipped()) return stop("truncated", true);
      walk.pages.back().complete = true;
      continue;
    }
    if (label == kGifLabelComment) {
      WalkedComment comment;
      comment.offset = uint64_t(WalkPosition(w));
      comment.firstPage = int32_t(walk.pages.size()) + 1;
      if (!skipped(&comment.length)) return stop("truncated", true);
      walk.comments.push_back(comment);
      continue;
    }
    if (!skipped()) return stop("truncated", true);
  }
}

std::string ReadComment(V_HFILE file, const WalkedComment& comment, uint64_t maxBytes) {
  std::string text(size_t(std::min(comment.length, maxBytes)), '\0');
  if (V_RedirectedSeek(file, int64_t(comment.offset), V_SEEK_SET) != int64_t(comment.offset))
    return {};
  uint64_t got = 0;
  (void)ReadSubBlockData(file, reinterpret_cast<uint8_t*>(text.data()), text.size(), &got);
  text.resize(size_t(got));
  return text;
}

}  // namespace Vantor::Gif::detail
