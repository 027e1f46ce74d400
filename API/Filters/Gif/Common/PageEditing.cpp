// Page editing in place: locating the bytes of one page, moving a file's tail
// to open or close a range, moving a freshly appended page into the place of
// another, and fltDeletePage.
//
// A page, for editing, is one image together with the blocks in front of it
// since the previous image's block terminator. Page 1 starts at the first
// block after the file head that is not an application extension, so a loop
// block at the head stays with the head. The last page (-1) also takes every
// block between its image and the trailer.
//
// Offsets are 32-bit: files of 2 GiB or more are never edited.
#include <cstdint>

#include "Gif.h"

namespace {

constexpr int32_t kLastPage = -1;
constexpr uint32_t kNoPageStart = 0xFFFFFFFFu;
constexpr int64_t kMaxEditableLength = INT32_MAX;
constexpr uint32_t kTailBufferSize = 1024;
constexpr uint32_t kPageCopyBufferSize = 10240;

[[nodiscard]] bool ReadAt(V_HFILE file, int64_t offset, uint8_t* buffer, uint32_t count) {
  V_RedirectedSeek(file, offset, V_SEEK_SET);
  return V_RedirectedRead(file, buffer, count) == count;
}

[[nodiscard]] bool WriteAt(V_HFILE file, int64_t offset, const uint8_t* buffer, uint32_t count) {
  V_RedirectedSeek(file, offset, V_SEEK_SET);
  return V_RedirectedWrite(file, buffer, count) == count;
}

// Ends the file at length with the kernel's zero-length write and checks
// that it took.
[[nodiscard]] bool EndFileAt(V_HFILE file, int64_t length) {
  uint8_t none = 0;
  V_RedirectedSeek(file, length, V_SEEK_SET);
  V_RedirectedWrite(file, &none, 0);
  return V_RedirectedSeek(file, 0, V_SEEK_END) == length;
}

// Moves [source, length) down to target and ends the file behind it.
[[nodiscard]] int32_t CloseRange(V_HFILE file, int64_t source, int64_t target, int64_t length) {
  uint8_t buffer[kTailBufferSize];
  while (source < length) {
    const int64_t left = length - source;
    const uint32_t count = left < kTailBufferSize ? uint32_t(left) : kTailBufferSize;
    if (!ReadAt(file, source, buffer, count)) return FILTER_READ_FAILED;
    if (!WriteAt(file, target, buffer, count)) return FILTER_WRITE_FAILED;
    source += count;
    target += count;
  }
  return EndFileAt(file, target) ? FILTER_SUCCESS : FILTER_WRITE_FAILED;
}

// Lengthens the file by gap bytes, then moves [source, length) up by gap,
// copying from the end backwards so that no byte is overwritten before it
// has been moved. The gap keeps its old bytes (or zeros past the old end).
[[nodiscard]] int32_t OpenGap(V_HFILE file, int64_t source, int64_t gap, int64_t length) {
  uint8_t buffer[kTailBufferSize];
  V_SetMemory(buffer, 0, sizeof buffer);
  V_RedirectedSeek(file, length, V_SEEK_SET);
  for (int64_t owed = gap; owed > 0; owed -= kTailBufferSize) {
    const uint32_t count = owed < kTailBufferSize ? uint32_t(owed) : kTailBufferSize;
    if (V_RedirectedWrite(file, buffer, count) != count) {
      // Nothing has moved yet: give the file back its old length.
      (void)EndFileAt(file, length);
      return FILTER_WRITE_FAILED;
    }
  }
  const int64_t grown = V_RedirectedSeek(file, 0, V_SEEK_END);
  if (grown != length + gap) {
    (void)EndFileAt(file, length);
    return FILTER_WRITE_FAILED;
  }
  int64_t from = length;
  int64_t to = grown;
  while (from > source) {
    const int64_t left = from - source;
    const uint32_t count = left < kTailBufferSize ? uint32_t(left) : kTailBufferSize;
    from -= count;
    to -= count;
    if (!ReadAt(file, from, buffer, count)) return FILTER_READ_FAILED;
    if (!WriteAt(file, to, buffer, count)) return FILTER_WRITE_FAILED;
  }
  return FILTER_SUCCESS;
}

// Copies length bytes at from to to through buffer (kPageCopyBufferSize).
[[nodiscard]] int32_t CopyRange(V_HFILE file, int64_t from, int64_t to, uint32_t length,
                                uint8_t* buffer) {
  while (length > 0) {
    const uint32_t count = length < kPageCopyBufferSize ? length : kPageCopyBufferSize;
    if (!ReadAt(file, from, buffer, count)) return FILTER_READ_FAILED;
    if (!WriteAt(file, to, buffer, count)) return FILTER_WRITE_FAILED;
    from += count;
    to += count;
    length -= count;
  }
  return FILTER_SUCCESS;
}

// The work of MovePageIntoPlace, with the copy buffer already taken.
[[nodiscard]] int32_t MoveLastPage(V_HFILE file, int32_t pageNumber, int32_t replace,
                                   uint8_t* buffer) {
  uint32_t lastStart = 0, lastEnd = 0, pageStart = 0, pageEnd = 0;
  if (FindPageRange(file, kLastPage, &lastStart, &lastEnd) != FILTER_SUCCESS) {
    return kGifPageNotLocated;
  }
  // The file grows by at most the last page; keep every offset within 32 bits.
  const int64_t length = V_RedirectedSeek(file, 0, V_SEEK_END);
  if (length + (int64_t(lastEnd) - lastStart + 1) > kMaxEditableLength) return FILTER_WRITE_FAILED;

  if (replace) {
    if (FindPageRange(file, pageNumber, &pageStart, &pageEnd) != FILTER_SUCCESS) {
      return kGifPageNotLocated;
    }
    // The saved page already is page pageNumber.
    if (pageStart == lastStart) return FILTER_SUCCESS;
    const int32_t cut = MoveFileTail(file, int32_t(pageEnd + 1), int32_t(pageStart));
    if (cut != FILTER_SUCCESS) return cut;
    if (FindPageRange(file, kLastPage, &lastStart, &lastEnd) != FILTER_SUCCESS) {
      return kGifPageNotLocated;
    }
  }

  if (FindPageRange(file, pageNumber, &pageStart, &pageEnd) != FILTER_SUCCESS) {
    return kGifPageNotLocated;
  }
  // Inserting the last page in front of itself leaves the file as it is.
  if (pageStart == lastStart) return FILTER_SUCCESS;

  const uint32_t pageLength = lastEnd - lastStart + 1;
  const int32_t opened =
      MoveFileTail(file, int32_t(pageStart), int32_t(int64_t(pageStart) + pageLength));
  if (opened != FILTER_SUCCESS) return opened;

  // The last page now stands pageLength bytes further on; copy it into the
  // gap, then end the file with a trailer where its old copy began.
  const int64_t movedCopy = int64_t(lastStart) + pageLength;
  const int32_t copied = CopyRange(file, movedCopy, pageStart, pageLength, buffer);
  if (copied != FILTER_SUCCESS) return copied;
  const uint8_t trailer = kGifTrailer;
  if (!WriteAt(file, movedCopy, &trailer, 1)) return FILTER_WRITE_FAILED;
  return EndFileAt(file, movedCopy + 1) ? FILTER_SUCCESS : FILTER_WRITE_FAILED;
}

}  // namespace

int32_t FindPageRange(V_HFILE file, int32_t pageNumber, uint32_t* start, uint32_t* end) {
  _GIFGLOBALHEAD head;
  V_RedirectedSeek(file, 0, V_SEEK_SET);
  if (ReadGlobalHead(file, &head) != FILTER_SUCCESS) return kGifPageNotLocated;
  const int64_t fileLength = V_RedirectedSeek(file, 0, V_SEEK_END);
  if (fileLength > kMaxEditableLength) return kGifPageNotLocated;
  V_RedirectedSeek(file, int64_t(sizeof head), V_SEEK_SET);
  if (head.Flags & kGifColorTableFlag) SkipColorTable(file, ColorTableEntries(head.Flags));

  GifBlockWalk walk;
  BeginBlockWalk(&walk, file);
  uint32_t pageStart = kNoPageStart;
  uint32_t latestStart = kNoPageStart;  // page start of the latest image seen
  int32_t images = 0;
  for (;;) {
    GifBlock block;
    const int32_t next = NextBlock(&walk, &block);
    if (block.Kind == kGifNoBlock || block.Kind == kGifTrailerBlock) {
      // The stream ends here: only the last page can be asked for now.
      if (pageNumber != kLastPage || images == 0) return kGifPageNotLocated;
      *start = latestStart;
      *end = uint32_t(block.Offset - 1);
      return FILTER_SUCCESS;
    }
    if (next != FILTER_SUCCESS) return kGifPageNotLocated;

    if (block.Kind == kGifExtensionBlock) {
      if (block.Label != kGifLabelApplication && pageStart == kNoPageStart) {
        pageStart = uint32_t(block.Offset);
      }
      // An extension that runs to the end of the file leaves no trailer to
      // end a page at.
      if (SkipBlock(&walk) != FILTER_SUCCESS) return kGifPageNotLocated;
      continue;
    }

    if (pageStart == kNoPageStart) pageStart = uint32_t(block.Offset);
    const int32_t walked = SkipBlock(&walk);
    if (walked != FILTER_SUCCESS && walked != kGifEndOfFile) return kGifPageNotLocated;
    ++images;
    const uint32_t terminator = uint32_t(WalkPosition(&walk) - 1);
    // Data that runs to the very end of the file ends the last page there.
    if (images == pageNumber || (walked == kGifEndOfFile && pageNumber == kLastPage)) {
      *start = pageStart;
      *end = terminator;
      return FILTER_SUCCESS;
    }
    if (walked == kGifEndOfFile) return kGifPageNotLocated;
    latestStart = pageStart;
    pageStart = terminator + 1;
  }
}

int32_t MoveFileTail(V_HFILE file, int32_t source, int32_t target) {
  if (source == target) return FILTER_SUCCESS;
  const int64_t length = V_RedirectedSeek(file, 0, V_SEEK_END);
  // Nothing stands behind an offset past the end of the file to be moved.
  if (source < 0 || target < 0 || source > length) return FILTER_READ_FAILED;
  if (target < source) return CloseRange(file, source, target, length);
  return OpenGap(file, source, int64_t(target) - source, length);
}

int32_t MovePageIntoPlace(V_HFILE file, int32_t pageNumber, int32_t replace) {
  // The copy buffer is taken before anything moves, so that running out of
  // memory leaves the saved page appended last in a valid file.
  auto* buffer = static_cast<uint8_t*>(GIF_LOCAL_ALLOC(kPageCopyBufferSize, 1));
  if (buffer == nullptr) return FILTER_NO_MEMORY;
  const int32_t result = MoveLastPage(file, pageNumber, replace, buffer);
  GIF_LOCAL_FREE(buffer);
  return result;
}

GIF_EXPORT int32_t fltDeletePage(_DELETEPAGEDISPATCH* deletePage) {
  if (deletePage == nullptr) return FILTER_NULL_RECORD;
  V_HFILE file = V_RedirectedOpen(deletePage->FileName, V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  if (file == V_INVALID_HFILE) return FILTER_OPEN_WRITE_FAILED;

  uint32_t start = 0, end = 0;
  int32_t result = FILTER_PAGE_NOT_FOUND;
  if (FindPageRange(file, deletePage->PageNumber, &start, &end) == FILTER_SUCCESS) {
    result = MoveFileTail(file, int32_t(end + 1), int32_t(start));
  }
  V_RedirectedClose(file);
  return result;
}
