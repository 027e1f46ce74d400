// Block readers: each consumes one element of the GIF stream at the current
// file position and leaves the position just behind it. Nothing is buffered
// ahead and no position is restored after a failure. The block walker on
// top of them steps from block to block for every walk over a file.
#include "Gif.h"

namespace {

constexpr uint32_t kGlobalHeadBytes = sizeof(_GIFGLOBALHEAD);
constexpr uint32_t kLocalHeadBytes = sizeof(_GIFLOCALHEAD);
constexpr int32_t kMaxColorEntries = 256;
constexpr int32_t kMinColorEntries = 2;
constexpr uint32_t kRgbBytes = 3;

constexpr uint8_t kControlDataLength = sizeof(_GIFCONTROLDATA);
constexpr uint8_t kTextHeadLength = sizeof(_GIFTEXTHEAD);
constexpr uint8_t kApplicationHeadLength = sizeof(_GIFAPPLICATIONHEAD);
constexpr uint8_t kLoopDataLength = sizeof(_NETSCAPEDATA);
constexpr uint8_t kLoopIdentifier[8] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E'};
constexpr uint8_t kLoopAuthCode[3] = {'2', '.', '0'};

}  // namespace

int32_t ReadGlobalHead(V_HFILE file, _GIFGLOBALHEAD* head) {
  if (V_RedirectedRead(file, head, kGlobalHeadBytes) != kGlobalHeadBytes) {
    return FILTER_READ_FAILED;
  }
  if (head->Signature[0] != 'G' || head->Signature[1] != 'I' || head->Signature[2] != 'F') {
    return FILTER_BAD_FORMAT;
  }
  return FILTER_SUCCESS;
}

int32_t ReadIntroducer(V_HFILE file, uint8_t* introducer) {
  uint8_t byte = 0;
  if (V_RedirectedRead(file, &byte, 1) != 1) return FILTER_READ_FAILED;
  // A zero where a block is due ends the stream like the trailer.
  if (byte == 0) byte = kGifTrailer;
  *introducer = byte;
  if (byte != kGifExtensionIntroducer && byte != kGifImageSeparator && byte != kGifTrailer) {
    return FILTER_BAD_FORMAT;
  }
  return FILTER_SUCCESS;
}

int32_t ReadLocalHead(V_HFILE file, _GIFLOCALHEAD* head) {
  if (V_RedirectedRead(file, head, kLocalHeadBytes) != kLocalHeadBytes) {
    return FILTER_READ_FAILED;
  }
  return FILTER_SUCCESS;
}

int32_t ReadColorTable(V_HFILE file, int32_t entries, tagRGBQUAD* palette) {
  // Callers pass 2^(N+1) from a flag byte; anything else would overrun the
  // raw buffer or the 256-entry table.
  if (entries < kMinColorEntries || entries > kMaxColorEntries) return FILTER_BAD_FORMAT;
  uint8_t raw[kMaxColorEntries * kRgbBytes];
  const uint32_t bytes = uint32_t(entries) * kRgbBytes;
  if (V_RedirectedRead(file, raw, bytes) != bytes) return FILTER_READ_FAILED;
  const uint8_t* rgb = raw;
  for (int32_t i = 0; i < entries; ++i, rgb += kRgbBytes) {
    palette[i].rgbRed = rgb[0];
    palette[i].rgbGreen = rgb[1];
    palette[i].rgbBlue = rgb[2];
    palette[i].rgbReserved = 0;
  }
  return FILTER_SUCCESS;
}

int32_t SkipColorTable(V_HFILE file, int32_t entries) {
  // A table cut short by the end of the file is noticed by the next read.
  V_RedirectedSeek(file, int64_t(entries) * kRgbBytes, V_SEEK_CUR);
  return FILTER_SUCCESS;
}

int32_t SkipImageData(V_HFILE file) {
  V_RedirectedSeek(file, 1, V_SEEK_CUR);  // LZW minimum code size
  return WalkSubBlocks(file, nullptr, nullptr);
}

int32_t SkipSubBlocks(V_HFILE file) {
  return WalkSubBlocks(file, nullptr, nullptr);
}

int32_t WalkSubBlocks(V_HFILE file, uint8_t** buffer, uint64_t* length) {
  const bool gathering = buffer != nullptr;
  uint8_t* gathered = nullptr;
  uint64_t total = 0;
  int32_t status = FILTER_SUCCESS;
  uint8_t blockLength = 0;

  if (gathering) *buffer = nullptr;
  if (V_RedirectedRead(file, &blockLength, 1) != 1) {
    status = FILTER_READ_FAILED;
  }
  while (status == FILTER_SUCCESS && blockLength != 0) {
    if (gathering) {
      // The buffer grows by exactly this sub-block's length.
      const size_t grown = size_t(total + blockLength);
      uint8_t* larger = static_cast<uint8_t*>(
          gathered == nullptr ? GIF_LOCAL_ALLOC(grown, 1) : GIF_LOCAL_REALLOC(gathered, grown));
      if (larger == nullptr) {
        status = FILTER_NO_MEMORY;
        break;
      }
      gathered = larger;
      if (V_RedirectedRead(file, gathered + total, blockLength) != blockLength) {
        status = FILTER_READ_FAILED;
        break;
      }
    } else {
      V_RedirectedSeek(file, blockLength, V_SEEK_CUR);
    }
    total += blockLength;
    if (V_RedirectedRead(file, &blockLength, 1) != 1) status = FILTER_READ_FAILED;
  }

  if (status == FILTER_SUCCESS) {
    if (gathering) {
      *buffer = gathered;
      gathered = nullptr;  // now the caller's
    }
    if (length != nullptr) *length = total;
    // Tell the caller whether the sequence was the last thing in the file.
    const int64_t position = V_RedirectedSeek(file, 0, V_SEEK_CUR);
    const int64_t size = V_RedirectedSeek(file, 0, V_SEEK_END);
    V_RedirectedSeek(file, position, V_SEEK_SET);
    if (position >= size) status = kGifEndOfFile;
  }
  if (gathered != nullptr) GIF_LOCAL_FREE(gathered);
  return status;
}

int32_t IsLoopIdentifier(const uint8_t* identifier) {
  if (V_CompareMemory(identifier, kLoopIdentifier, sizeof(kLoopIdentifier)) != 0) return 0;
  return V_CompareMemory(identifier + sizeof(kLoopIdentifier), kLoopAuthCode,
                         sizeof(kLoopAuthCode)) == 0
             ? 1
             : 0;
}

int32_t ReadControlData(V_HFILE file, _GIFCONTROLDATA* control) {
  uint8_t length = 0;
  if (V_RedirectedRead(file, &length, 1) != 1) return FILTER_READ_FAILED;
  if (length != kControlDataLength) return FILTER_BAD_FORMAT;
  if (V_RedirectedRead(file, control, kControlDataLength) != kControlDataLength) {
    return FILTER_READ_FAILED;
  }
  return FILTER_SUCCESS;
}

int32_t ReadTextHead(V_HFILE file, _GIFTEXTHEAD* text) {
  uint8_t length = 0;
  if (V_RedirectedRead(file, &length, 1) != 1) return FILTER_READ_FAILED;
  if (length != kTextHeadLength) return FILTER_BAD_FORMAT;
  if (V_RedirectedRead(file, text, kTextHeadLength) != kTextHeadLength) return FILTER_READ_FAILED;
  return FILTER_SUCCESS;
}

int32_t ReadApplicationHead(V_HFILE file, _NETSCAPEDATA* loop, uint32_t* hasLoop) {
  uint8_t length = 0;
  if (V_RedirectedRead(file, &length, 1) != 1) return FILTER_READ_FAILED;
  if (length > kApplicationHeadLength) return FILTER_BAD_FORMAT;
  if (length == 0) {
    // The extension has no data: that byte was its terminator, which the
    // caller's skip then reads.
    V_RedirectedSeek(file, -1, V_SEEK_CUR);
    return FILTER_SUCCESS;
  }
  uint8_t identifier[kApplicationHeadLength] = {};
  if (V_RedirectedRead(file, identifier, length) != length) return FILTER_READ_FAILED;
  if (length != kApplicationHeadLength || !IsLoopIdentifier(identifier)) return FILTER_SUCCESS;
  if (V_RedirectedRead(file, &length, 1) != 1) return FILTER_READ_FAILED;
  if (length != kLoopDataLength) return FILTER_BAD_FORMAT;
  if (V_RedirectedRead(file, loop, kLoopDataLength) != kLoopDataLength) return FILTER_READ_FAILED;
  *hasLoop = 1;
  return FILTER_SUCCESS;
}

// --- Block walker ------------------------------------------------------------

namespace {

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
// only the length bytes are looked at.
[[nodiscard]] int32_t SkipSubBlockRun(GifBlockWalk* walk) {
  for (;;) {
    if (!Hold(walk, 1)) return FILTER_READ_FAILED;
    const uint8_t* const piece = walk->Piece;
    const uint64_t length = walk->PieceLength;
    uint64_t at = uint64_t(walk->Position - walk->PieceStart);
    uint32_t size = 0;
    do {
      size = piece[at];
      at += 1 + size;
    } while (size != 0 && at < length);
    walk->Position = walk->PieceStart + int64_t(at);
    if (size == 0) break;
  }
  return walk->Position >= walk->FileSize ? kGifEndOfFile : FILTER_SUCCESS;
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
  if (!Hold(walk, 1)) return FILTER_READ_FAILED;
  uint8_t introducer = *Held(walk);
  walk->Position += 1;
  // A zero where a block is due ends the stream like the trailer.
  if (introducer == 0) introducer = kGifTrailer;
  if (introducer == kGifImageSeparator) {
    block->Kind = kGifImageBlock;
  } else if (introducer == kGifTrailer) {
    block->Kind = kGifTrailerBlock;
  } else if (introducer == kGifExtensionIntroducer) {
    block->Kind = kGifExtensionBlock;
  } else {
    return FILTER_BAD_FORMAT;
  }
  walk->Kind = block->Kind;
  if (block->Kind == kGifExtensionBlock) {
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

int32_t SkipBlock(GifBlockWalk* walk) {
  Resync(walk);
  if (walk->Kind == kGifExtensionBlock) return SkipSubBlockRun(walk);
  if (walk->Kind != kGifImageBlock) return FILTER_SUCCESS;
  if (!walk->HeadRead) {
    if (!Hold(walk, kLocalHeadBytes)) return FILTER_READ_FAILED;
    walk->ImageFlags = Held(walk)[offsetof(_GIFLOCALHEAD, Flags)];
    walk->Position += kLocalHeadBytes;
  }
  // A table cut short by the end of the file is noticed by the next read.
  if (walk->ImageFlags & kGifColorTableFlag) {
    walk->Position += int64_t(ColorTableEntries(walk->ImageFlags)) * kRgbBytes;
  }
  walk->Position += 1;  // LZW minimum code size
  return SkipSubBlockRun(walk);
}

int64_t WalkPosition(GifBlockWalk* walk) {
  Resync(walk);
  return walk->Position;
}
