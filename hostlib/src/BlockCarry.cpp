// Carrying blocks from a source file into its rewrite: the source and the
// new file are walked with the grammar's walker, the blocks the new file
// lacks are read whole from the source, and the new file's bytes are moved
// back (from its end, so that no second copy is needed) to make room for
// them, each written with the grammar's block writer.
#include "BlockCarry.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <unordered_map>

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
  int32_t page = 0;        // in the file it was read from; for the source's, then the new file's
  int32_t sourcePage = 0;  // the source's blocks: the page they stood in front of there
  uint64_t offset = 0;     // in the file it was read from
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

// Bytes moved at a time when the new file's blocks make room or close up.
constexpr size_t kPieceBytes = size_t(1) << 16;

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
  // Takes the byte ranges `ranges` out of the file, moving what follows
  // each to the front, and ends the file behind the rest.
  void Remove(std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    const int64_t size = V_RedirectedSeek(handle_, 0, V_SEEK_END);
    if (size < 0) throw Error(display_, FILTER_READ_FAILED, "cannot read the new file's size");
    std::vector<uint8_t> piece(kPieceBytes);
    uint64_t to = ranges.front().first;
    for (size_t k = 0; k < ranges.size(); ++k) {
      const uint64_t from = ranges[k].second;
      const uint64_t until = k + 1 < ranges.size() ? ranges[k + 1].first : uint64_t(size);
      for (uint64_t at = from; at < until;) {
        const size_t count = size_t(std::min<uint64_t>(piece.size(), until - at));
        Read(at, piece.data(), count);
        Write(to, piece.data(), count);
        at += count;
        to += count;
      }
    }
    // A write of no bytes ends the file where it stands.
    Write(to, piece.data(), 0);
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
    h.page = h.sourcePage = b.page;
    h.offset = b.offset;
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
  BlockLayout layout;
  std::vector<HeldBytes> present;
  std::vector<int64_t> matchOf;
  // A block the new file holds in front of the same page as the source is
  // kept where it is. One it holds elsewhere was dragged there by a page
  // move of the codec (what stood behind the last image comes along in
  // front of the page it moves): it is taken out, and written again where
  // it belongs. Once they are out, the file is walked again.
  bool removed = false;
  for (bool moved = true; moved;) {
    layout = WalkBlocks(file.get());
    if (!layout.complete) {
      if (removed)
        throw Error(displayPath, FILTER_WRITE_FAILED,
                    "moving its blocks back where they stood left the file unreadable");
      return;
    }
    for (size_t i = 0; i < carried.size(); ++i)
      carried[i].page = CarriedPage(origin, carried[i].sourcePage, sourcePages, layout.pages);
    present = HeldBlocks(file, layout);
    matchOf.assign(carried.size(), -1);
    // The new file's blocks by their bytes, each list in file order; a
    // block found is taken off its lists' fronts as it is used.
    std::unordered_map<std::string_view, std::deque<size_t>> byBytes;
    std::map<std::pair<int32_t, std::string_view>, std::deque<size_t>> byPage;
    for (size_t j = 0; j < present.size(); ++j) {
      byBytes[present[j].bytes].push_back(j);
      byPage[{present[j].page, present[j].bytes}].push_back(j);
    }
    std::vector<bool> used(present.size(), false);
    auto take = [&used](std::deque<size_t>& list) -> int64_t {
      while (!list.empty() && used[list.front()]) list.pop_front();
      if (list.empty()) return -1;
      const size_t j = list.front();
      list.pop_front();
      used[j] = true;
      return int64_t(j);
    };
    for (size_t i = 0; i < carried.size(); ++i) {
      auto at = byPage.find({carried[i].page, carried[i].bytes});
      if (at != byPage.end()) matchOf[i] = take(at->second);
    }
    std::vector<std::pair<uint64_t, uint64_t>> removals;
    for (size_t i = 0; i < carried.size(); ++i) {
      if (matchOf[i] >= 0) continue;
      auto at = byBytes.find(carried[i].bytes);
      if (at == byBytes.end()) continue;
      const int64_t j = take(at->second);
      if (j < 0) continue;
      const HeldBytes& p = present[size_t(j)];
      removals.emplace_back(p.offset, p.offset + p.bytes.size());
    }
    moved = !removals.empty();
    if (moved) file.Remove(std::move(removals));
    removed = removed || moved;
  }
  if (std::find(matchOf.begin(), matchOf.end(), -1) == matchOf.end()) {
    file.Close();
    return;
  }

  // A page's control block, or the page itself when it has none right in
  // front of it: where the blocks carried in front of a page go when none
  // of the blocks that followed them there is in the new file.
  std::vector<uint64_t> pageAt(size_t(layout.pages) + 2, layout.end);
  for (const WalkedBlock& b : layout.blocks) {
    const size_t p = size_t(b.page);
    if (b.image || b.label == kGifLabelPlainText) {
      if (pageAt[p] == layout.end) pageAt[p] = b.offset;
    } else {
      pageAt[p] = b.label == kGifLabelGraphicControl ? b.offset : layout.end;
    }
  }
  // Otherwise in front of the first block that followed them in front of
  // the same page and stands in front of it in the new file: the source's
  // order holds, and with it the comment in force at the page.
  // The blocks of a page the rewrite left out go in front of everything of
  // the page behind it, so that what stood in front of that page, its
  // comment among them, stays in force there.
  std::vector<uint64_t> groupAt(size_t(layout.pages) + 2, layout.end);
  {
    uint64_t previousEnd = 0;
    bool first = true;
    for (const WalkedBlock& b : layout.blocks) {
      const size_t p = size_t(b.page);
      // The application blocks that lead the file (the loop block) stay
      // first; page 1's blocks follow them.
      const bool leading = p == 1 && b.label == kGifLabelApplication && first;
      if (groupAt[p] == layout.end && !leading) groupAt[p] = p == 1 ? b.offset : previousEnd;
      if (!leading) first = false;
      if (b.image || b.label == kGifLabelPlainText) previousEnd = b.end;
    }
  }
  auto shown = [&origin](int32_t sourcePage) {
    return origin.empty() || std::find(origin.begin(), origin.end(), sourcePage) != origin.end();
  };
  std::vector<Insertion> insertions;
  for (size_t i = 0; i < carried.size(); ++i) {
    if (matchOf[i] >= 0) continue;
    const HeldBytes& h = carried[i];
    if (h.sourcePage <= sourcePages && h.page <= layout.pages && !shown(h.sourcePage)) {
      insertions.push_back({groupAt[size_t(h.page)], &h.bytes});
      continue;
    }
    uint64_t at = pageAt[size_t(h.page)];
    for (size_t k = i + 1; k < carried.size() && carried[k].sourcePage == h.sourcePage; ++k)
      if (matchOf[k] >= 0 && present[size_t(matchOf[k])].page == h.page) {
        at = present[size_t(matchOf[k])].offset;
        break;
      }
    insertions.push_back({at, &h.bytes});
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
  std::vector<uint8_t> piece(kPieceBytes);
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
