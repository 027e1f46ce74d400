// LZW encoder: codes the rows of one page as a GIF code stream, packed least
// significant bit first and written in data sub-blocks of 254 bytes.
//
// The dictionary is an open-addressing hash of HashSize slots keyed by
// (pixel << MaxCodeWidth) + prefix; the first slot is (pixel << shift) XOR
// prefix and collisions step backwards by HashSize - slot. When the code space
// is used up a clear code is written and the dictionary starts again.
#include <algorithm>

#include "Gif.h"

namespace {

// masks[n] keeps the low n bits of the bit buffer.
constexpr uint32_t masks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// Full sub-blocks carry this many data bytes.
constexpr int32_t kDataBlockBytes = 254;

// Hash constants of the standard tables: 5003 slots need four doublings to
// reach 65536, so the pixel is shifted by 8 - 4; keys put the pixel above
// the 12 bits of a prefix code.
constexpr int32_t kStandardShift = 4;
constexpr int32_t kStandardKeyShift = 12;

// Interlaced passes: first display row and step of each.
constexpr int32_t kPassFirstRow[4] = {0, 4, 2, 1};
constexpr int32_t kPassStep[4] = {8, 8, 4, 2};

// Writes the sub-block held in Block: its size byte, then its data. A short
// write leaves FILTER_WRITE_FAILED in writeStatus.
[[gnu::noinline]] void WriteBlock(LZW_ENCODER* encoder, V_HFILE file, int32_t* writeStatus) {
  const uint8_t size = uint8_t(encoder->BlockCount);
  const uint32_t count = uint32_t(encoder->BlockCount);
  if (V_RedirectedWrite(file, &size, 1) != 1) *writeStatus = FILTER_WRITE_FAILED;
  if (V_RedirectedWrite(file, encoder->Block, count) != count) *writeStatus = FILTER_WRITE_FAILED;
}

[[gnu::always_inline]] inline void PutBlockByte(LZW_ENCODER* encoder, V_HFILE file, uint8_t byte,
                                                int32_t* writeStatus) {
  encoder->Block[encoder->BlockCount++] = byte;
  if (encoder->BlockCount >= kDataBlockBytes) {
    WriteBlock(encoder, file, writeStatus);
    encoder->BlockCount = 0;
  }
}

// Appends one code at the current width, then widens the code (or sets it
// back after a clear code) once the code just written no longer leaves room
// for NextCode. The end code also flushes the bits and the last sub-block.
[[gnu::always_inline]] inline void WriteCode(LZW_ENCODER* encoder, V_HFILE file, int32_t code,
                                             int32_t* writeStatus) {
  uint32_t bits = encoder->BitBuffer & masks[encoder->BitCount];
  if (encoder->BitCount > 0) {
    bits |= uint32_t(code) << encoder->BitCount;
  } else {
    bits = uint32_t(code);
  }
  int32_t count = encoder->BitCount + encoder->CodeWidth;
  while (count >= 8) {
    PutBlockByte(encoder, file, uint8_t(bits), writeStatus);
    bits >>= 8;
    count -= 8;
  }
  encoder->BitBuffer = bits;
  encoder->BitCount = count;

  if (encoder->NextCode > encoder->MaxCode || encoder->ClearPending != 0) {
    if (encoder->ClearPending != 0) {
      encoder->CodeWidth = encoder->InitialWidth;
      encoder->MaxCode = (1 << encoder->CodeWidth) - 1;
      encoder->ClearPending = 0;
    } else {
      encoder->CodeWidth++;
      encoder->MaxCode = encoder->CodeWidth == encoder->MaxCodeWidth
                             ? int32_t(encoder->CodeLimit)
                             : (1 << encoder->CodeWidth) - 1;
    }
  }

  if (code == encoder->EndCode) {
    while (encoder->BitCount > 0) {
      PutBlockByte(encoder, file, uint8_t(encoder->BitBuffer), writeStatus);
      encoder->BitBuffer >>= 8;
      encoder->BitCount -= 8;
    }
    if (encoder->BlockCount > 0) {
      WriteBlock(encoder, file, writeStatus);
      encoder->BlockCount = 0;
    }
  }
}

inline void ClearHashTable(int32_t count, int32_t* hashTable) {
  std::fill_n(hashTable, count, -1);
}

[[gnu::always_inline]] inline void ResetCodeTable(LZW_ENCODER* encoder, V_HFILE file,
                                                  int32_t* hashTable, int32_t* writeStatus) {
  ClearHashTable(encoder->HashSize, hashTable);
  encoder->NextCode = encoder->ClearCode + 2;
  encoder->ClearPending = 1;
  WriteCode(encoder, file, encoder->ClearCode, writeStatus);
}

// Moves the display-row cursor to the next row to code: the next row, or
// the next row of the interlaced pass order, skipping passes without rows.
void NextRowIndex(const _SAVEDISPATCH* save, const _BITMAPHANDLE* bitmap, int32_t* pass,
                  int32_t* row) {
  if ((save->Options->Flags & GIFSAVE_INTERLACE) == 0) {
    ++*row;
    return;
  }
  *row += kPassStep[*pass];
  while (*row >= bitmap->Height && *pass < 3) {
    ++*pass;
    *row = kPassFirstRow[*pass];
  }
}

// Widens a row of `width` palette indices of kBits bits, packed most
// significant bit first, to one byte per index, in place. It runs from the
// last pixel back: pixel x reads bytes at or below x before byte x is
// written, so nothing is overwritten before it is read.
template <int32_t kBits>
void WidenIndices(uint8_t* row, int32_t width) {
  constexpr uint32_t kMask = (1u << kBits) - 1;
  for (int32_t x = width - 1; x >= 0; --x) {
    const uint32_t bit = uint32_t(x) * uint32_t(kBits);
    const uint32_t byte = bit >> 3;
    const uint32_t offset = bit & 7;
    uint32_t unit = uint32_t(row[byte]) << 8;
    // 1, 2 and 4 bits never straddle a byte boundary.
    if ((8 % kBits) != 0 && offset + kBits > 8) unit |= row[byte + 1];
    row[x] = uint8_t((unit >> (16 - offset - kBits)) & kMask);
  }
}

// The prepared row in one byte per pixel. The page palette stands on both
// sides of the conversion, so every pixel keeps its index: 8-bit rows are
// already in that form and packed index rows only need unpacking. Anything
// else goes to the kernel's conversion.
void WidenRow(uint8_t* row, const _BITMAPHANDLE* prepared, _SAVEFILESTRUCT* saveFile) {
  const int32_t width = prepared->Width;
  switch (width > 0 ? prepared->BitsPerPixel : 0) {
    case 8:
      return;
    case 1:
      return WidenIndices<1>(row, width);
    case 2:
      return WidenIndices<2>(row, width);
    case 3:
      return WidenIndices<3>(row, width);
    case 4:
      return WidenIndices<4>(row, width);
    case 5:
      return WidenIndices<5>(row, width);
    case 6:
      return WidenIndices<6>(row, width);
    case 7:
      return WidenIndices<7>(row, width);
    default:
      (void)V_ConvertBuffer(row, width, prepared->BitsPerPixel, 8, V_ORDER_RGB, V_ORDER_RGB,
                            saveFile->Palette, saveFile->Palette);
      return;
  }
}

// Asks the host for display row `row`, widens it to one byte per pixel and
// advances the cursor. Returns the row callback's result.
int32_t FetchRow(_SAVEDISPATCH* save, _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared,
                 uint8_t* buffer, uint32_t flags, uint64_t hostData1, uint64_t hostData2,
                 _SAVEFILESTRUCT* saveFile, int32_t* pass, int32_t* row) {
  const int32_t storageRow =
      bitmap->RowOrder == ROW_ORDER_BOTTOM_UP ? bitmap->Height - 1 - *row : *row;
  const int32_t status = save->RowCallback(bitmap, prepared, buffer, storageRow, 1, flags,
                                           hostData1, hostData2, saveFile);
  if (status != FILTER_SUCCESS) return status;
  WidenRow(buffer, prepared, saveFile);
  NextRowIndex(save, bitmap, pass, row);
  return FILTER_SUCCESS;
}

// The whole page, coded with the encoder state in `e`, a copy of the caller's
// record local to LzwEncode so that the compiler keeps it in registers
// between the rare calls out of the coding loop.
template <bool kStandardTables>
[[gnu::always_inline]] inline int32_t EncodePage(_SAVEDISPATCH* save, LZW_ENCODER& e, V_HFILE file,
                                                 _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared,
                                                 uint8_t* __restrict row, uint32_t flags,
                                                 uint64_t hostData1, uint64_t hostData2,
                                                 int32_t* __restrict hashTable,
                                                 uint32_t* __restrict codeTable,
                                                 _SAVEFILESTRUCT* saveFile) {
  LZW_ENCODER* const encoder = &e;
  int32_t writeStatus = FILTER_SUCCESS;
  const int32_t width = bitmap->Width;
  const int32_t height = bitmap->Height;

  // An empty bitmap has no rows to fetch: its code stream is a clear code
  // followed by the end code.
  if (width <= 0 || height <= 0) {
    ClearHashTable(encoder->HashSize, hashTable);
    WriteCode(encoder, file, encoder->ClearCode, &writeStatus);
    WriteCode(encoder, file, encoder->EndCode, &writeStatus);
    return writeStatus;
  }

  int32_t pass = 0;
  int32_t displayRow = 0;
  int32_t status = FetchRow(save, bitmap, prepared, row, flags, hostData1, hostData2, saveFile,
                            &pass, &displayRow);
  if (status != FILTER_SUCCESS) return status;

  int32_t prefix = row[0];
  int32_t first = 1;

  // The tables the save driver sets up (5003 slots, 12-bit codes) get the
  // hash constants folded in; any other set-up computes them.
  int32_t shift = 0;
  for (int32_t size = encoder->HashSize; size < 65536; size *= 2) ++shift;
  shift = kStandardTables ? kStandardShift : 8 - shift;
  const int32_t hashSize = kStandardTables ? kLzwHashSize : encoder->HashSize;
  const int32_t keyShift = kStandardTables ? kStandardKeyShift : encoder->MaxCodeWidth;

  ClearHashTable(hashSize, hashTable);
  WriteCode(encoder, file, encoder->ClearCode, &writeStatus);

  for (;;) {
    const uint8_t* pixel = row + first;
    const uint8_t* const rowEnd = row + width;
    while (pixel < rowEnd) {
      const int32_t c = *pixel++;
      const int32_t key = (c << keyShift) + prefix;
      int32_t i = (c << shift) ^ prefix;
      int32_t slot = hashTable[i];
      if (slot == key) {
        prefix = int32_t(codeTable[i]);
        continue;
      }
      if (slot >= 0) {
        const int32_t distance = i == 0 ? 1 : hashSize - i;
        for (;;) {
          i -= distance;
          if (i < 0) i += hashSize;
          slot = hashTable[i];
          if (slot == key || slot <= 0) break;
        }
        if (slot == key) {
          prefix = int32_t(codeTable[i]);
          continue;
        }
      }
      // Miss: the prefix goes out and the string gets the next code.
      WriteCode(encoder, file, prefix, &writeStatus);
      prefix = c;
      if (uint32_t(encoder->NextCode) < encoder->CodeLimit) {
        codeTable[i] = uint32_t(encoder->NextCode++);
        hashTable[i] = key;
      } else {
        ResetCodeTable(encoder, file, hashTable, &writeStatus);
      }
    }
    if (writeStatus != FILTER_SUCCESS) return writeStatus;
    if (displayRow >= height) break;
    status = FetchRow(save, bitmap, prepared, row, flags, hostData1, hostData2, saveFile, &pass,
                      &displayRow);
    if (status != FILTER_SUCCESS) return status;
    first = 0;
  }

  WriteCode(encoder, file, prefix, &writeStatus);
  WriteCode(encoder, file, encoder->EndCode, &writeStatus);
  return writeStatus;
}

}  // namespace

int32_t LzwEncode(_SAVEDISPATCH* save, LZW_ENCODER* encoder, int32_t initialWidth, V_HFILE file,
                  _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared, uint8_t* row, uint32_t flags,
                  uint64_t hostData1, uint64_t hostData2, int32_t* hashTable, uint32_t* codeTable,
                  _SAVEFILESTRUCT* saveFile) {
  LZW_ENCODER e = *encoder;
  e.InitialWidth = initialWidth;
  e.CodeWidth = initialWidth;
  e.MaxCode = (1 << initialWidth) - 1;
  e.ClearCode = 1 << (initialWidth - 1);
  e.EndCode = e.ClearCode + 1;
  e.NextCode = e.ClearCode + 2;
  e.ClearPending = 0;
  e.BlockCount = 0;

  const int32_t status =
      e.HashSize == kLzwHashSize && e.MaxCodeWidth == kStandardKeyShift
          ? EncodePage<true>(save, e, file, bitmap, prepared, row, flags, hostData1, hostData2,
                             hashTable, codeTable, saveFile)
          : EncodePage<false>(save, e, file, bitmap, prepared, row, flags, hostData1, hostData2,
                              hashTable, codeTable, saveFile);
  *encoder = e;
  return status;
}
