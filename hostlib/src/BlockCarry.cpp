// Carrying blocks from a source file into its rewrite: the source and the
// new file are walked with the grammar's walker, the blocks the new file
// lacks are read whole from the source, and the new file's bytes are moved
// back (from its end, so that no second copy is needed) to make room for
// them, each written with the grammar's block writer.
#include "BlockCarry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "GifGrammar.h"
#include "Internal.h"
#include "PageWalk.h"
#include "VantorHost.h"
#include "vantor/gif/Errors.h"

namespace Vantor::Gif::detail {

namespace {

// A block carried or compared: its bytes, introducer to terminator.
struct HeldBytes {
  bool comment = false;
  int32_t page = 0;
  std::string bytes;
};

// Bytes of an extension in front of its first sub-block: introducer, label.
constexpr size_t kExtensionHeadBytes = sizeof kGifExtensionIntroducer + sizeof kGifLabelApplication;

bool IsLoopBlock(const std::string& bytes) {
  // The codec writes the loop block from the loop count; the source's own
  // is never carried beside it.
  const size_t identifierAt = kExtensionHeadBytes + 1;
  const size_t dataLengthAt = identifierAt + sizeof kGifLoopIdentifier;
  if (bytes.size() <= dataLengthAt + 1) return false;
  return uint8_t(bytes[kExtensionHeadBytes]) == sizeof kGifLoopIdentifier &&
         std::memcmp(bytes.data() + identifierAt, kGifLoopIdentifier, sizeof kGifLoopIdentifier) ==
             0 &&
         uint8_t(bytes[dataLengthAt]) == sizeof(_NETSCAPEDATA) &&
         uint8_t(bytes[dataLengthAt + 1]) == kGifLoopSubBlockId;
}

class OpenFile {
 public:
  OpenFile(const std::string& display, const std::string& path, bool write)
      : display_(display),
        handle_(V_RedirectedOpen(ToUtf16(path).c_str(), write ? V_OPEN_READWRITE : V_OPEN_READ,
                                 write ? V_SHARE_EXCLUSIVE : V_SHARE_READ)) {
    if (handle_ == V_INVALID_HFILE)
      throw Error(display_, FILTER_OPEN_FAILED, "cannot open the file to carry its blocks over");
  }
  ~OpenFile() {
    if (handle_ != V_INVALID_HFILE) V_RedirectedClose(handle_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  V_HFILE get() const { return handle_; }

  void Read(uint64_t at, void* data, size_t count) {
    if (V_RedirectedSeek(handle_, int64_t(at), V_SEEK_SET) != int64_t(at) ||
        V_RedirectedRead(handle_, data, uint32_t(count)) != count)
      throw Error(display_, FILTER_READ_FAILED, "cannot read the blocks to carry over");
  }
  void Write(uint64_t at, const void* data, size_t count) {
    if (V_RedirectedSeek(handle_, int64_t(at), V_SEEK_SET) != int64_t(at) ||
        WriteBlockBytes(handle_, data, uint32_t(count)) != FILTER_SUCCESS)
      Fail();
  }
  // Closes the file, throwing with the system's reason for any write that
  // did not reach it.
  void Close() {
    const V_HFILE closing = handle_;
    handle_ = V_INVALID_HFILE;
    if (const int32_t error = V_RedirectedCloseWithError(closing)) ThrowWriteFailed(error);
  }

 private:
  [[noreturn]] void Fail() {
    const V_HFILE closing = handle_;
    handle_ = V_INVALID_HFILE;
    ThrowWriteFailed(V_RedirectedCloseWithError(closing));
  }
  [[noreturn]] void ThrowWriteFailed(int32_t error) {
    throw Error(display_, FILTER_WRITE_FAILED,
                "cannot write the blocks carried over: " +
                    (error > 0 ? SystemReason(error) : std::string("a short write")));
  }
  const std::string& display_;
  V_HFILE handle_;
};

// The blocks of a file that a rewrite may lose, read whole.
std::vector<HeldBytes> HeldBlocks(OpenFile& file, const BlockLayout& layout) {
  std::vector<HeldBytes> held;
  for (const WalkedBlock& b : layout.blocks) {
    if (b.image || b.label == kGifLabelGraphicControl || b.label == kGifLabelPlainText) continue;
    HeldBytes h;
    h.comment = b.label == kGifLabelComment;
    h.page = b.page;
    h.bytes.resize(size_t(b.end - b.offset));
    file.Read(b.offset, h.bytes.data(), h.bytes.size());
    if (b.label == kGifLabelApplication && IsLoopBlock(h.bytes)) continue;
    held.push_back(std::move(h));
  }
  return held;
}

struct Insertion {
  uint64_t at = 0;
  const std::string* bytes = nullptr;
};

}  // namespace

int32_t CarriedPage(const PageOrigin& origin, int32_t page, int32_t sourcePages, int32_t newPages) {
  if (page > sourcePages) return newPages + 1;
  if (origin.empty()) return std::min(page, newPages + 1);
  // The head's blocks stay in front of whatever page now comes first.
  if (page == 1) return 1;
  for (size_t i = 0; i < origin.size(); ++i)
    if (origin[i] == page) return int32_t(i) + 1;
  int32_t shownBefore = 0;  // the source page the pages so far stand for
  for (size_t i = 0; i < origin.size(); ++i) {
    const int32_t standsFor = origin[i] ? origin[i] : shownBefore + 1;
    if (standsFor >= page) return int32_t(i) + 1;
    if (origin[i]) shownBefore = origin[i];
  }
  return newPages + 1;
}

void CarryBlocks(const std::string& displayPath, const std::string& sourcePath,
                 const std::string& filePath, const PageOrigin& origin,
                 const std::function<bool(int32_t)>& commentEdited) {
  std::vector<HeldBytes> carried;
  int32_t sourcePages = 0;
  {
    OpenFile source(displayPath, sourcePath, false);
    const BlockLayout layout = WalkBlocks(source.get());
    if (!layout.complete) return;
    sourcePages = layout.pages;
    carried = HeldBlocks(source, layout);
  }
  std::erase_if(carried, [&](const HeldBytes& h) {
    return h.comment && commentEdited && commentEdited(h.page);
  });
  if (carried.empty()) return;

  OpenFile file(displayPath, filePath, true);
  const BlockLayout layout = WalkBlocks(file.get());
  if (!layout.complete) return;
  for (HeldBytes& h : carried) h.page = CarriedPage(origin, h.page, sourcePages, layout.pages);

  // What the new file holds already is not carried again: first a block of
  // the same bytes in front of the same page, then one anywhere (a page
  // edit of the codec may have kept it where it moved the page).
  {
    std::vector<HeldBytes> present = HeldBlocks(file, layout);
    std::vector<bool> kept(carried.size(), false), used(present.size(), false);
    for (bool samePage : {true, false})
      for (size_t i = 0; i < carried.size(); ++i) {
        if (kept[i]) continue;
        for (size_t j = 0; j < present.size(); ++j)
          if (!used[j] && present[j].bytes == carried[i].bytes &&
              (!samePage || present[j].page == carried[i].page)) {
            kept[i] = used[j] = true;
            break;
          }
      }
    std::vector<HeldBytes> missing;
    for (size_t i = 0; i < carried.size(); ++i)
      if (!kept[i]) missing.push_back(std::move(carried[i]));
    carried.swap(missing);
  }
  if (carried.empty()) return;

  // Where each page's blocks begin: comments go in front of the page's
  // first comment, the others in front of its control block (or the page
  // itself), so that the comment in force at the page stays the one the
  // new file gives it.
  std::vector<uint64_t> commentAt(size_t(layout.pages) + 2, layout.end),
      otherAt(size_t(layout.pages) + 2, layout.end);
  {
    std::vector<bool> commentSeen(size_t(layout.pages) + 2, false);
    for (const WalkedBlock& b : layout.blocks) {
      const size_t p = size_t(b.page);
      if (b.image || b.label == kGifLabelPlainText) {
        // A page's control block stands right in front of it.
        if (otherAt[p] == layout.end) otherAt[p] = b.offset;
        if (!commentSeen[p]) commentAt[p] = otherAt[p];
        continue;
      }
      if (b.label == kGifLabelGraphicControl) otherAt[p] = b.offset;
      if (b.label != kGifLabelGraphicControl) otherAt[p] = layout.end;
      if (b.label == kGifLabelComment && !commentSeen[p]) {
        commentSeen[p] = true;
        commentAt[p] = b.offset;
      }
    }
  }
  std::vector<Insertion> insertions;
  for (const HeldBytes& h : carried) {
    const size_t p = size_t(h.page);
    insertions.push_back({h.comment ? commentAt[p] : otherAt[p], &h.bytes});
  }
  std::stable_sort(insertions.begin(), insertions.end(),
                   [](const Insertion& a, const Insertion& b) { return a.at < b.at; });

  // From the back: each run of the file's bytes behind an insertion moves
  // by the bytes inserted in front of it, copied from its end so that
  // nothing is overwritten before it is read.
  const int64_t size = V_RedirectedSeek(file.get(), 0, V_SEEK_END);
  if (size < 0) throw Error(displayPath, FILTER_READ_FAILED, "cannot read the new file's size");
  uint64_t shift = 0;
  for (const Insertion& i : insertions) shift += i.bytes->size();
  std::vector<uint8_t> piece(size_t(1) << 16);
  uint64_t runEnd = uint64_t(size);
  for (size_t k = insertions.size(); k-- > 0;) {
    const uint64_t runStart = insertions[k].at;
    for (uint64_t end = runEnd; end > runStart;) {
      const uint64_t count = std::min<uint64_t>(piece.size(), end - runStart);
      file.Read(end - count, piece.data(), size_t(count));
      file.Write(end - count + shift, piece.data(), size_t(count));
      end -= count;
    }
    shift -= insertions[k].bytes->size();
    file.Write(runStart + shift, insertions[k].bytes->data(), insertions[k].bytes->size());
    runEnd = runStart;
  }
  file.Close();
}

}  // namespace Vantor::Gif::detail
