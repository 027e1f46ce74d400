// The block walker: reads the file in pieces of kGifWalkPieceBytes and
// steps over sub-blocks inside the piece.
#include "GifGrammar.h"

namespace {

constexpr uint32_t kLocalHeadBytes = sizeof(_GIFLOCALHEAD);
constexpr uint32_t kRgbBytes = 3;

// Takes up the file's position when the caller has read from the file.
void Resync(GifBlockWalk* walk) {
  if (!walk->FileMoved) return;
  walk->Position = V_RedirectedSeek(walk->File, 0, V_SEEK_CUR);
  walk->FileMoved = 0;
}

// Makes count bytes from the walk's place available in the piece, reading
// the file from there when they are not held yet. False when the file
// cannot deliver them, where a read of exactly those bytes would have come
// back short.
[[gnu::noinline]] bool Refill(GifBlockWalk* walk, uint32_t count) {
  V_RedirectedSeek(walk->File, walk->Position, V_SEEK_SET);
  walk->PieceStart = walk->Position;
  walk->PieceLength = V_RedirectedRead(walk->File, walk->Piece, kGifWalkPieceBytes);
  return walk->PieceLength >= count;
}

[[nodiscard]] inline bool Hold(GifBlockWalk* walk, uint32_t count) {
  const int64_t at = walk->Position - walk->PieceStart;
  if (at >= 0 && at + int64_t(count) <= int64_t(walk->PieceLength)) return true;
  return Refill(walk, count);
}

const uint8_t* Held(const GifBlockWalk* walk) {
  return walk->Piece + (walk->Position - walk->PieceStart);
}

// Steps over a sequence of data sub-blocks up to and over its terminator;
// only the length bytes are looked at. Counting adds their lengths to
// *dataBytes; the walks that do not count keep the bare loop.
template <bool kCounting>
[[nodiscard]] int32_t SkipSubBlockRun(GifBlockWalk* walk, uint64_t* dataBytes) {
  uint64_t counted = 0;
  for (;;) {
    if (!Hold(walk, 1)) {
      if constexpr (kCounting) *dataBytes += counted;
      return FILTER_READ_FAILED;
    }
    const uint8_t* const piece = walk->Piece;
    const uint64_t length = walk->PieceLength;
    uint64_t at = uint64_t(walk->Position - walk->PieceStart);
    uint32_t size = 0;
    do {
      size = piece[at];
      at += 1 + size;
      if constexpr (kCounting) counted += size;
    } while (size != 0 && at < length);
    walk->Position = walk->PieceStart + int64_t(at);
    if (size == 0) break;
  }
  if constexpr (kCounting) *dataBytes += counted;
  return walk->Position >= walk->FileSize ? kGifEndOfFile : FILTER_SUCCESS;
}

// Steps over the image descriptor (unless read) and the local table of the
// image block just met; a table cut short by the end of the file is noticed
// by the next read.
[[nodiscard, gnu::always_inline]] inline bool PassImageHead(GifBlockWalk* walk) {
  if (!walk->HeadRead) {
    if (!Hold(walk, kLocalHeadBytes)) return false;
    walk->ImageFlags = Held(walk)[offsetof(_GIFLOCALHEAD, Flags)];
    walk->Position += kLocalHeadBytes;
  }
  if (walk->ImageFlags & kGifColorTableFlag) {
    walk->Position += int64_t(ColorTableEntries(walk->ImageFlags)) * kRgbBytes;
  }
  return true;
}

template <bool kCounting>
[[nodiscard]] int32_t SkipRest(GifBlockWalk* walk, uint64_t* dataBytes) {
  Resync(walk);
  if (walk->Kind == kGifExtensionBlock) {
    if (walk->BlockDone) return walk->Position >= walk->FileSize ? kGifEndOfFile : FILTER_SUCCESS;
    return SkipSubBlockRun<kCounting>(walk, dataBytes);
  }
  if (walk->Kind != kGifImageBlock) return FILTER_SUCCESS;
  if (!walk->DataReached) {
    if (!PassImageHead(walk)) return FILTER_READ_FAILED;
    walk->Position += 1;  // LZW minimum code size
  }
  return SkipSubBlockRun<kCounting>(walk, dataBytes);
}

}  // namespace

void BeginBlockWalk(GifBlockWalk* walk, V_HFILE file) {
  walk->File = file;
  walk->Position = V_RedirectedSeek(file, 0, V_SEEK_CUR);
  walk->FileSize = V_RedirectedSeek(file, 0, V_SEEK_END);
  walk->FileMoved = 0;
  walk->Kind = kGifNoBlock;
  walk->HeadRead = 0;
  walk->ImageFlags = 0;
  walk->DataReached = 0;
  walk->BlockDone = 0;
  walk->PieceStart = 0;
  walk->PieceLength = 0;
}

int32_t NextBlock(GifBlockWalk* walk, GifBlock* block) {
  Resync(walk);
  block->Kind = kGifNoBlock;
  block->Label = 0;
  block->Offset = walk->Position;
  walk->Kind = kGifNoBlock;
  walk->HeadRead = 0;
  walk->BlockDone = 0;
  walk->DataReached = 0;
  if (!Hold(walk, 1)) return FILTER_READ_FAILED;
  const GifBlockKind kind = BlockKindOf(*Held(walk));
  walk->Position += 1;
  if (kind == kGifNoBlock) return FILTER_BAD_FORMAT;
  block->Kind = kind;
  walk->Kind = kind;
  if (kind == kGifExtensionBlock) {
    if (!Hold(walk, 1)) return FILTER_READ_FAILED;
    block->Label = *Held(walk);
    walk->Position += 1;
  }
  return FILTER_SUCCESS;
}

int32_t ReadWalkedImageHead(GifBlockWalk* walk, _GIFLOCALHEAD* head) {
  Resync(walk);
  if (!Hold(walk, kLocalHeadBytes)) return FILTER_READ_FAILED;
  const uint8_t* bytes = Held(walk);
  head->Left = uint16_t(bytes[0] | bytes[1] << 8);
  head->Top = uint16_t(bytes[2] | bytes[3] << 8);
  head->Width = uint16_t(bytes[4] | bytes[5] << 8);
  head->Height = uint16_t(bytes[6] | bytes[7] << 8);
  head->Flags = bytes[8];
  walk->Position += kLocalHeadBytes;
  walk->HeadRead = 1;
  walk->ImageFlags = head->Flags;
  return FILTER_SUCCESS;
}

V_HFILE WalkedFile(GifBlockWalk* walk) {
  Resync(walk);
  V_RedirectedSeek(walk->File, walk->Position, V_SEEK_SET);
  walk->FileMoved = 1;
  return walk->File;
}

int32_t ReadWalkedCodeSize(GifBlockWalk* walk, uint8_t* codeSize) {
  Resync(walk);
  if (walk->Kind != kGifImageBlock || walk->DataReached) return FILTER_BAD_FORMAT;
  if (!PassImageHead(walk) || !Hold(walk, 1)) return FILTER_READ_FAILED;
  *codeSize = *Held(walk);
  walk->Position += 1;
  walk->DataReached = 1;
  return FILTER_SUCCESS;
}

int32_t ReadWalkedSubBlock(GifBlockWalk* walk, uint8_t* data, uint8_t* length) {
  Resync(walk);
  *length = 0;
  if (walk->BlockDone || !Hold(walk, 1)) return FILTER_READ_FAILED;
  const uint8_t size = *Held(walk);
  if (!Hold(walk, 1u + size)) return FILTER_READ_FAILED;
  V_CopyMemory(data, Held(walk) + 1, size);
  walk->Position += 1 + size;
  *length = size;
  if (size == 0) walk->BlockDone = 1;
  return FILTER_SUCCESS;
}

int32_t SkipBlock(GifBlockWalk* walk) {
  return SkipRest<false>(walk, nullptr);
}

int32_t SkipBlockCounting(GifBlockWalk* walk, uint64_t* dataBytes) {
  return SkipRest<true>(walk, dataBytes);
}

int64_t WalkPosition(GifBlockWalk* walk) {
  Resync(walk);
  return walk->Position;
}
