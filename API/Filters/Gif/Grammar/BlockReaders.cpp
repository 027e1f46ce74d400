// Element readers: each consumes one element of the GIF stream at the
// current file position and leaves the position just behind it. Nothing is
// buffered ahead and no position is restored after a failure.
#include "GifGrammar.h"

namespace {

// Turns stream bytes into packed records, a palette or gathered data. The file position is the
// only state carried between calls, so callers must call in stream order. Records inside a
// sub-block are read only after their length byte has been checked. Runs of data go through
// WalkSubBlocks, which the two data skippers call without outputs, or through ReadSubBlockData
// when the caller supplies the buffer.
constexpr uint32_t kGlobalHeadBytes = sizeof(_GIFGLOBALHEAD);
constexpr uint32_t kLocalHeadBytes = sizeof(_GIFLOCALHEAD);
constexpr int32_t kMaxColorEntries = 256;
constexpr int32_t kMinColorEntries = 2;
constexpr uint32_t kRgbBytes = 3;

// These struct sizes (4, 12, 11 and 3) are compared with length bytes in the stream, so changing a
// packed struct changes which files are accepted.
constexpr uint8_t kControlDataLength = sizeof(_GIFCONTROLDATA);
constexpr uint8_t kTextHeadLength = sizeof(_GIFTEXTHEAD);
constexpr uint8_t kApplicationHeadLength = sizeof(_GIFAPPLICATIONHEAD);
constexpr uint8_t kLoopDataLength = sizeof(_NETSCAPEDATA);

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
  // The byte is stored even when it names no block, so the caller has it beside FILTER_BAD_FORMAT.
  // A zero is stored as 0x3B, which leaves callers one trailer value to test.
  const GifBlockKind kind = BlockKindOf(byte);
  *introducer = kind == kGifTrailerBlock ? kGifTrailer : byte;
  return kind == kGifNoBlock ? FILTER_BAD_FORMAT : FILTER_SUCCESS;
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
  // Reading into raw first keeps palette untouched when the table is cut short; 256 entries fill
  // all 768 bytes of it.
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

// An empty run succeeds with a null *buffer and a zero length. kGifEndOfFile is a success too: the
// outputs are set and the buffer belongs to the caller.
int32_t WalkSubBlocks(V_HFILE file, uint8_t** buffer, uint64_t* length) {
  const bool gathering = buffer != nullptr;
  uint8_t* gathered = nullptr;
  uint64_t total = 0;
  int32_t status = FILTER_SUCCESS;
  uint8_t blockLength = 0;

  // Cleared before the first read, so a failure at any later point leaves the caller with null and
  // nothing to free.
  if (gathering) *buffer = nullptr;
  if (V_RedirectedRead(file, &blockLength, 1) != 1) {
    status = FILTER_READ_FAILED;
  }
  while (status == FILTER_SUCCESS && blockLength != 0) {
    if (gathering) {
      // The buffer grows by exactly this sub-block's length.
      const size_t grown = size_t(total + blockLength);
      uint8_t* larger = static_cast<uint8_t*>(
          gathered == nullptr ? V_LocalAlloc(grown, 1, __LINE__, kGifGrammarSourceName)
                              : V_LocalRealloc(gathered, grown, __LINE__, kGifGrammarSourceName));
      // The new pointer is kept apart from gathered, so a failed allocation does not overwrite the
      // old one and the free at the end still gets it.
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
    // The total is also the write offset of the next sub-block: after lengths 255 and 10 it is
    // 265.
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
    // The size is found by moving to the end, so the position must be put back for the next
    // reader.
    const int64_t size = V_RedirectedSeek(file, 0, V_SEEK_END);
    V_RedirectedSeek(file, position, V_SEEK_SET);
    if (position >= size) status = kGifEndOfFile;
  }
  if (gathered != nullptr) V_LocalFree(gathered, __LINE__, kGifGrammarSourceName);
  return status;
}

int32_t ReadSubBlockData(V_HFILE file, uint8_t* data, uint64_t capacity, uint64_t* length) {
  uint64_t got = 0;
  int32_t status = FILTER_SUCCESS;
  while (got < capacity) {
    uint8_t size = 0;
    if (V_RedirectedRead(file, &size, 1) != 1) {
      status = FILTER_READ_FAILED;
      break;
    }
    if (size == 0) break;
    // With capacity 300 and sub-blocks of 255 and 100 bytes, the second pass takes 45.
    const uint32_t take = uint32_t(size < capacity - got ? size : capacity - got);
    const uint32_t read = V_RedirectedRead(file, data + got, take);
    got += read;
    if (read != take) {
      status = FILTER_READ_FAILED;
      break;
    }
    // Steps over the other 55 bytes of that example, so the position is on a length byte when the
    // full buffer ends the loop.
    if (take < size) V_RedirectedSeek(file, int64_t(size - take), V_SEEK_CUR);
  }
  *length = got;
  return status;
}

int32_t IsLoopIdentifier(const uint8_t* identifier) {
  return V_CompareMemory(identifier, kGifLoopIdentifier, sizeof(kGifLoopIdentifier)) == 0 ? 1 : 0;
}

// The block terminator stays unread, for the caller's skip to consume.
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

// *hasLoop is set but never cleared here, so the caller must zero it first.
int32_t ReadApplicationHead(V_HFILE file, _NETSCAPEDATA* loop, uint32_t* hasLoop) {
  uint8_t length = 0;
  if (V_RedirectedRead(file, &length, 1) != 1) return FILTER_READ_FAILED;
  // Checked before the read because identifier holds just 11 bytes.
  if (length > kApplicationHeadLength) return FILTER_BAD_FORMAT;
  if (length == 0) {
    // The extension has no data: that byte was its terminator, which the
    // caller's skip then reads.
    V_RedirectedSeek(file, -1, V_SEEK_CUR);
    return FILTER_SUCCESS;
  }
  uint8_t identifier[kApplicationHeadLength] = {};
  if (V_RedirectedRead(file, identifier, length) != length) return FILTER_READ_FAILED;
  // A shorter or different identifier is no error: the sub-blocks behind it are left for the
  // caller to skip.
  if (length != kApplicationHeadLength || !IsLoopIdentifier(identifier)) return FILTER_SUCCESS;
  if (V_RedirectedRead(file, &length, 1) != 1) return FILTER_READ_FAILED;
  if (length != kLoopDataLength) return FILTER_BAD_FORMAT;
  if (V_RedirectedRead(file, loop, kLoopDataLength) != kLoopDataLength) return FILTER_READ_FAILED;
  *hasLoop = 1;
  return FILTER_SUCCESS;
}
