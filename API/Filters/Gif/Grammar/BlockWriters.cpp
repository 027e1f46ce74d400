// Block writers: each writes one whole element of the GIF stream at the
// file position from values already in the stream's own terms.
#include "GifGrammar.h"

namespace {

// Serialises records and data into GIF blocks, with every byte going out through WriteBlockBytes,
// whose short-write check is the only source of failure. A function stops at the first failure and
// leaves what it already wrote in the file. Callers supply the order of blocks; an image needs its
// head, the local table its flags announce, the code size byte and then the sub-blocks.
constexpr uint8_t kControlBlockSize = sizeof(_GIFCONTROLDATA);
constexpr uint8_t kApplicationBlockSize = sizeof(_GIFAPPLICATIONHEAD);
constexpr uint8_t kLoopBlockSize = sizeof(_NETSCAPEDATA);
constexpr int32_t kMaxColorEntries = 256;
constexpr uint32_t kRgbBytes = 3;

}  // namespace

int32_t WriteBlockBytes(V_HFILE file, const void* data, uint32_t count) {
  return V_RedirectedWrite(file, data, count) == count ? FILTER_SUCCESS : FILTER_WRITE_FAILED;
}

int32_t WriteColorTable(V_HFILE file, int32_t entries, const tagRGBQUAD* palette) {
  uint8_t table[kMaxColorEntries * kRgbBytes];
  // A negative count writes nothing and succeeds. The count is not rounded up to a power of two,
  // so it must match the announced size field: five colours give 15 bytes, while a field of 2
  // announces 8 entries, or 24 bytes.
  const int32_t count = entries < 0 ? 0 : (entries > kMaxColorEntries ? kMaxColorEntries : entries);
  for (int32_t i = 0; i < count; ++i) {
    table[kRgbBytes * i] = palette[i].rgbRed;
    table[kRgbBytes * i + 1] = palette[i].rgbGreen;
    table[kRgbBytes * i + 2] = palette[i].rgbBlue;
  }
  return WriteBlockBytes(file, table, uint32_t(count) * kRgbBytes);
}

int32_t WriteSubBlocks(V_HFILE file, const uint8_t* data, uint64_t length, int32_t terminate) {
  while (length > 0) {
    // 600 bytes go out as 255, 255 and 90. The size is never zero here; a zero would end the run
    // for a reader.
    const uint8_t size = uint8_t(length < kGifMaxSubBlock ? length : kGifMaxSubBlock);
    if (WriteBlockBytes(file, &size, 1) != FILTER_SUCCESS) return FILTER_WRITE_FAILED;
    if (WriteBlockBytes(file, data, size) != FILTER_SUCCESS) return FILTER_WRITE_FAILED;
    data += size;
    length -= size;
  }
  // Without the terminator the run stays open, and a further call can add to it.
  if (terminate != 0) {
    const uint8_t terminator = 0;
    return WriteBlockBytes(file, &terminator, 1);
  }
  return FILTER_SUCCESS;
}

int32_t WriteCommentBlock(V_HFILE file, const uint8_t* data, uint64_t length) {
  const uint8_t label[2] = {kGifExtensionIntroducer, kGifLabelComment};
  const int32_t status = WriteBlockBytes(file, label, sizeof(label));
  if (status != FILTER_SUCCESS) return status;
  return WriteSubBlocks(file, data, length, 1);
}

int32_t WriteControlBlock(V_HFILE file, const _GIFCONTROLDATA* control) {
  const uint8_t label[2] = {kGifExtensionIntroducer, kGifLabelGraphicControl};
  int32_t status = WriteBlockBytes(file, label, sizeof(label));
  if (status != FILTER_SUCCESS) return status;
  // The size byte, the four data bytes, then the block terminator.
  uint8_t block[2 + kControlBlockSize];
  block[0] = kControlBlockSize;
  V_CopyMemory(block + 1, control, kControlBlockSize);
  block[1 + kControlBlockSize] = 0;
  // Bytes 0 to 4 go first, then the terminator at index 5.
  status = WriteBlockBytes(file, block, 1 + kControlBlockSize);
  if (status != FILTER_SUCCESS) return status;
  return WriteBlockBytes(file, block + 1 + kControlBlockSize, 1);
}

int32_t WriteLoopBlock(V_HFILE file, uint16_t loopCount) {
  // Introducer and label; the identifier sub-block; the loop sub-block; the
  // terminator.
  uint8_t block[2 + 1 + kApplicationBlockSize + 1 + kLoopBlockSize + 1];
  uint8_t* at = block;
  *at++ = kGifExtensionIntroducer;
  *at++ = kGifLabelApplication;
  *at++ = kApplicationBlockSize;
  for (uint8_t byte : kGifLoopIdentifier) *at++ = byte;
  *at++ = kLoopBlockSize;
  *at++ = kGifLoopSubBlockId;
  *at++ = uint8_t(loopCount);
  *at++ = uint8_t(loopCount >> 8);
  *at = 0;
  // 2 + 1 + 11 + 1 + 3 + 1 bytes; the offsets 2, 14 and 18 below rest on this layout.
  static_assert(sizeof(block) == 19);

  int32_t status = WriteBlockBytes(file, block, 2);
  if (status == FILTER_SUCCESS)
    status = WriteBlockBytes(file, block + 2, 1 + kApplicationBlockSize);
  if (status == FILTER_SUCCESS) status = WriteBlockBytes(file, block + 14, 1 + kLoopBlockSize);
  if (status == FILTER_SUCCESS) status = WriteBlockBytes(file, block + 18, 1);
  return status;
}

int32_t WriteImageHead(V_HFILE file, const _GIFLOCALHEAD* head) {
  const uint8_t separator = kGifImageSeparator;
  const int32_t status = WriteBlockBytes(file, &separator, 1);
  if (status != FILTER_SUCCESS) return status;
  // The packed struct goes out as it lies in memory, so its 16-bit fields reach the file low byte
  // first only on a little-endian host.
  return WriteBlockBytes(file, head, sizeof(*head));
}

int32_t WriteTrailer(V_HFILE file) {
  const uint8_t trailer = kGifTrailer;
  return WriteBlockBytes(file, &trailer, 1);
}
