/*
 * Parses a GIF's block structure in one forward pass and records its pages, comments and
 * application blocks without decoding pixels. BlockCursor tracks the position that bounds each
 * read and skip, while WalkPages branches on the introducer byte and then on the extension label.
 * A graphic control block waits in a pending record until the next image or plain-text block takes
 * it over. Damage ends the walk but keeps what was gathered before it. ReadComment works later and
 * on its own, from the offset and length stored in a WalkedComment.
 */
#include "PageWalk.h"

#include <algorithm>
#include <cstring>

namespace Vantor::Gif::detail {

namespace {

// Sequential reads over a kernel file that know the file's size, so that a
// skip past the end is seen as the truncation it is.
class BlockCursor {
 public:
  explicit BlockCursor(V_HFILE file) : file_(file) {
    int64_t size = V_RedirectedSeek(file, 0, V_SEEK_END);
    // A zero or negative result counts as an empty file, so the first Read fails and WalkPages
    // reports truncation.
    size_ = size > 0 ? uint64_t(size) : 0;
    V_RedirectedSeek(file, 0, V_SEEK_SET);
  }
  bool Read(void* out, uint32_t n) {
    // The position moves only after a full read. After a failure it may differ from the kernel's
    // own, so a caller must stop using the cursor.
    if (position_ + n > size_ || V_RedirectedRead(file_, out, n) != n) return false;
    position_ += n;
    return true;
  }
  bool Skip(uint64_t n) {
    // Landing exactly on the end is allowed: at 90 of 100 bytes Skip(10) succeeds, and the next
    // Read fails.
    if (position_ + n > size_) return false;
    position_ += n;
    return V_RedirectedSeek(file_, int64_t(position_), V_SEEK_SET) == int64_t(position_);
  }
  bool AtEnd() const { return position_ >= size_; }
  uint64_t position() const { return position_; }

 private:
  V_HFILE file_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
};

// Passes sub-blocks up to and including the zero-length terminator; adds
// their data's length to *total when given.
bool SkipSubBlocks(BlockCursor& in, uint64_t* total = nullptr) {
  for (;;) {
    uint8_t length = 0;
    if (!in.Read(&length, 1)) return false;
    if (length == 0) return true;
    if (total) *total += length;
    if (!in.Skip(length)) return false;
  }
}

// Little-endian two's complement: the bytes FE FF give -2, whereas widths and heights are read as
// unsigned.
int16_t Signed16(const uint8_t* bytes) {
  return int16_t(uint16_t(bytes[0] | (bytes[1] << 8)));
}

}  // namespace

FileWalk WalkPages(V_HFILE file) {
  FileWalk walk;
  BlockCursor in(file);
  auto stop = [&walk](const char* why, bool truncated) {
    walk.damage = why;
    walk.truncated = truncated;
    return walk;
  };
  uint8_t head[13];
  if (!in.Read(head, sizeof head)) return stop("truncated", true);
  if (std::memcmp(head, "GIF", 3) != 0) return stop("not a GIF file", false);
  walk.screenFlags = head[10];
  // A packed byte of 0xF7 has the table bit set and a size field of 7, so 2 << 7 = 256 entries, or
  // 768 bytes to skip.
  const int32_t globalEntries = (head[10] & 0x80) ? 2 << (head[10] & 7) : 0;
  if (!in.Skip(uint64_t(globalEntries) * 3)) return stop("truncated", true);

  WalkedPage pending;           // the control block waiting for its page
  bool pageBlocksSeen = false;  // a block other than an application block since the last page
  for (;;) {
    uint8_t introducer = 0;
    if (!in.Read(&introducer, 1)) {
      // A file may end right after a block instead of with a trailer.
      return walk;
    }
    if (introducer == ';') {
      walk.trailer = true;
      return walk;
    }
    if (introducer == ',') {
      uint8_t descriptor[9];
      if (!in.Read(descriptor, sizeof descriptor)) return stop("truncated", true);
      WalkedPage page = pending;
      // A control block serves one page only; without this reset the next page would inherit its
      // delay and transparency.
      pending = WalkedPage{};
      pageBlocksSeen = false;
      page.left = Signed16(descriptor);
      page.top = Signed16(descriptor + 2);
      page.width = uint16_t(descriptor[4] | (descriptor[5] << 8));
      page.height = uint16_t(descriptor[6] | (descriptor[7] << 8));
      page.imageFlags = descriptor[8];
      page.comment = int32_t(walk.comments.size()) - 1;
      const uint8_t flags = descriptor[8];
      const int32_t localEntries = (flags & 0x80) ? 2 << (flags & 7) : 0;
      page.tableEntries = localEntries ? localEntries : globalEntries;
      // Listed before its data is checked, so a page cut off in its table or sub-blocks still
      // appears, with complete left false.
      walk.pages.push_back(page);
      if (!in.Skip(uint64_t(localEntries) * 3) || !in.Read(&walk.pages.back().codeSize, 1) ||
          !SkipSubBlocks(in))
        return stop("truncated", true);
      walk.pages.back().complete = true;
      continue;
    }
    // The length of an unknown block cannot be told, so there is no way to step over it.
    if (introducer != '!') return stop("an unknown block follows", false);
    uint8_t label = 0;
    if (!in.Read(&label, 1)) return stop("truncated", true);
    if (label == 0xFF) {
      WalkedApplication application;
      application.firstPage = int32_t(walk.pages.size()) + 1;
      application.withHead = walk.pages.empty() && !pageBlocksSeen;
      uint8_t length = 0;
      if (!in.Read(&length, 1)) return stop("truncated", true);
      if (length > 0) {
        char identifier[255];
        if (!in.Read(identifier, length)) return stop("truncated", true);
        application.identifier.assign(identifier, length);
        uint8_t dataLength = 0;
        if (!in.Read(&dataLength, 1)) return stop("truncated", true);
        application.loop = application.identifier == "NETSCAPE2.0" && dataLength == 3;
        // A zero data length was already the terminator; skipping sub-blocks after it would eat
        // into the next block.
        if (dataLength > 0 && (!in.Skip(dataLength) || !SkipSubBlocks(in)))
          return stop("truncated", true);
      }
      walk.applications.push_back(std::move(application));
      continue;
    }
    // Application blocks never get here, so several in a row can all have withHead, but one after
    // page 1's control block or comment cannot.
    pageBlocksSeen = true;
    if (label == 0xF9) {
      uint8_t length = 0;
      if (!in.Read(&length, 1)) return stop("truncated", true);
      // A second control block before the page replaces the first entirely.
      pending = WalkedPage{};
      if (length == 4) {
        uint8_t data[4];
        if (!in.Read(data, sizeof data)) return stop("truncated", true);
        pending.hasControl = true;
        pending.controlFlags = data[0];
        pending.transparentIndex = data[3];
        pending.delay = uint16_t(data[1] | (data[2] << 8));
      } else {
        // The codec refuses such a block when it loads the page.
        pending.controlMisshapen = true;
        if (!in.Skip(length)) return stop("truncated", true);
      }
      if (!SkipSubBlocks(in)) return stop("truncated", true);
      continue;
    }
    if (label == 0x01) {
      WalkedPage page = pending;
      pending = WalkedPage{};
      pageBlocksSeen = false;
      page.plainText = true;
      page.comment = int32_t(walk.comments.size()) - 1;
      // The 12-byte text header starts with the grid's position.
      uint8_t head[13];
      if (!in.Read(head, sizeof head)) return stop("truncated", true);
      if (head[0] != 12) return stop("a plain-text block of the wrong size", false);
      page.left = Signed16(head + 1);
      page.top = Signed16(head + 3);
      page.width = uint16_t(head[5] | head[6] << 8);
      page.height = uint16_t(head[7] | head[8] << 8);
      page.tableEntries = globalEntries;
      walk.pages.push_back(page);
      if (!SkipSubBlocks(in)) return stop("truncated", true);
      walk.pages.back().complete = true;
      continue;
    }
    if (label == 0xFE) {
      WalkedComment comment;
      comment.offset = in.position();
      comment.firstPage = int32_t(walk.pages.size()) + 1;
      if (!SkipSubBlocks(in, &comment.length)) return stop("truncated", true);
      // Reached only once the terminator was found, so a comment cut off by the file's end is not
      // listed.
      walk.comments.push_back(comment);
      continue;
    }
    // Other extensions are taken to be plain sub-block chains, which is enough to pass them.
    if (!SkipSubBlocks(in)) return stop("truncated", true);
  }
}

std::string ReadComment(V_HFILE file, const WalkedComment& comment, uint64_t maxBytes) {
  std::string text;
  const uint64_t wanted = comment.length < maxBytes ? comment.length : maxBytes;
  text.reserve(size_t(wanted));
  if (V_RedirectedSeek(file, int64_t(comment.offset), V_SEEK_SET) != int64_t(comment.offset))
    return text;
  uint8_t block[255];
  while (text.size() < wanted) {
    uint8_t length = 0;
    if (V_RedirectedRead(file, &length, 1) != 1 || length == 0) break;
    if (V_RedirectedRead(file, block, length) != length) break;
    // The last sub-block may be cut: with 255 and 100 bytes stored and maxBytes 300, the second
    // gives 300 - 255 = 45.
    const size_t take = size_t(std::min<uint64_t>(length, wanted - text.size()));
    text.append(reinterpret_cast<const char*>(block), take);
  }
  return text;
}

}  // namespace Vantor::Gif::detail
