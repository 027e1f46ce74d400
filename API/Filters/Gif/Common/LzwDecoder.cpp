// The LZW decoder: turns the code stream of one image into one byte per
// pixel, pulling data sub-blocks from the file as it needs them.
//
// The bit buffer holds two bytes carried over from the previous fill, then
// the data of one sub-block (of two when the first was too short for the
// next code). Strings are built in a small byte buffer from their last pixel
// backwards and copied out in one piece; only the pixels that do not fit into
// the caller's count go onto the pixel stack, for the next call.
#include <cstring>

#include "Gif.h"

namespace {

// Low-bit masks 2^n - 1 for n = 0 to 8, then zeros.
constexpr uint8_t mask_tab0[17] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

constexpr int32_t kCarriedBytes = 2;
constexpr int32_t kCarriedBits = 8 * kCarriedBytes;
constexpr int32_t kMaxCodeWidth = 13;  // minimum code size 12 starts at 13 bits
constexpr int32_t kLzwCodeLimit = kLzwTableEntries;
// Longest string a chain through distinct table entries can spell, plus the
// repeated first pixel of a code at or beyond the next free slot. A longer
// chain revisits an entry and never reaches a root.
constexpr int32_t kChainBytes = kLzwTableEntries + 2;

// Mask of the low `width` bits, 1 to 16.
inline uint32_t CodeMask(int32_t width) {
  if (width <= 8) return mask_tab0[width];
  return (uint32_t(mask_tab0[width - 8]) << 8) | mask_tab0[8];
}

enum : int32_t { kFillFailed = 0, kFillDone = 1, kFillReadError = 2 };

// Refills the bit buffer so that a code of CodeWidth bits can be read.
// kFillDone: the code can be read (possibly as the exactly fitting last code);
// kFillFailed: the data ended; kFillReadError: a sub-block could not be read.
int32_t FillBits(lzw_decoder* decoder, V_HFILE file) {
  uint8_t* input = decoder->InputBytes;
  input[0] = input[decoder->BufferedBytes - 2];
  input[1] = input[decoder->BufferedBytes - 1];
  int32_t length = ReadDataBlock(decoder, file, input + kCarriedBytes);
  if (length < 0) return kFillReadError;
  if (length == 0) decoder->DataDone = 1;
  decoder->BitPos += kCarriedBits - decoder->BitEnd;
  decoder->BufferedBytes = length + kCarriedBytes;
  decoder->BitEnd = 8 * decoder->BufferedBytes;
  if (decoder->BitPos + decoder->CodeWidth < decoder->BitEnd) return kFillDone;
  if (length != 0) {
    // The sub-block was too short for the code: a second one goes right
    // behind it. This happens only for a 1-byte sub-block, so the buffer
    // holds at most 2 + 1 + 255 bytes.
    int32_t second = ReadDataBlock(decoder, file, input + decoder->BufferedBytes);
    if (second < 0) return kFillReadError;
    if (second == 0) {
      decoder->DataDone = 1;
    } else {
      decoder->BufferedBytes += second;
      decoder->BitEnd += 8 * second;
      if (decoder->BitPos + decoder->CodeWidth < decoder->BitEnd) return kFillDone;
    }
  }
  // The data ended: a code that fits exactly is still read.
  return decoder->BitPos + decoder->CodeWidth == decoder->BitEnd ? kFillDone : kFillFailed;
}

// Pushes what a string code leaves on the stack when its chain is longer
// than the stack: the repeated first pixel, then suffixes until the stack is
// full. Only reached on corrupt data.
void FillStackForOverflow(lzw_decoder* decoder, const LzwTableEntry* table, int32_t code,
                          int32_t nextCode, int32_t oldCode, int32_t firstChar) {
  uint32_t* top = decoder->StackTop;
  if (code >= nextCode) {
    if (top < decoder->StackLimit) *top++ = uint32_t(firstChar);
    code = oldCode;
  }
  while (code >= decoder->ClearCode && code < kLzwCodeLimit && top < decoder->StackLimit) {
    *top++ = uint32_t(table[code].Suffix);
    code = table[code].Prefix;
  }
  decoder->StackTop = top;
}

}  // namespace

int32_t InitDecoder(lzw_decoder* decoder, int32_t minCodeSize, LzwTableEntry* table,
                    uint32_t* stack) {
  if (minCodeSize < 0 || minCodeSize > kMaxCodeWidth - 1) return FILTER_BAD_FORMAT;
  decoder->MinCodeSize = minCodeSize;
  decoder->CodeWidth = minCodeSize + 1;
  decoder->ClearCode = 1 << minCodeSize;
  decoder->EndCode = decoder->ClearCode + 1;
  decoder->NextCode = decoder->ClearCode + 2;
  decoder->WidthLimit = 1 << (minCodeSize + 1);
  decoder->FirstChar = 0;
  decoder->OldCode = 0;
  decoder->BitPos = 0;
  decoder->BitEnd = 0;
  decoder->BufferedBytes = kCarriedBytes;
  decoder->DataDone = 0;
  decoder->TerminatorSeen = 0;
  decoder->FirstCodePending = 1;
  std::memset(decoder->InputBytes, 0, sizeof(decoder->InputBytes));
  for (int32_t i = 0; i < decoder->ClearCode; ++i) {
    table[i].Prefix = 0;
    table[i].Suffix = i;
  }
  decoder->StackTop = stack;
  decoder->StackLimit = stack + decoder->StackSize;
  return 0;
}

int32_t ReadDataBlock(lzw_decoder* decoder, V_HFILE file, uint8_t* destination) {
  if (decoder->TerminatorSeen) return 0;
  uint8_t length = 0;
  if (V_RedirectedRead(file, &length, 1) != 1) return FILTER_READ_FAILED;
  if (length == 0) {
    decoder->TerminatorSeen = 1;
    return 0;
  }
  if (V_RedirectedRead(file, destination, length) != length) return FILTER_READ_FAILED;
  return length;
}

int32_t DecodePixels(lzw_decoder* decoder, V_HFILE file, LzwTableEntry* table, uint32_t* stack,
                     uint8_t* output, int32_t count) {
  if (count <= 0) return 0;
  int32_t written = 0;

  // Pixels left on the stack by the previous call come first.
  uint32_t* top = decoder->StackTop;
  if (top > stack) {
    int32_t run = int32_t(top - stack) < count ? int32_t(top - stack) : count;
    for (int32_t i = 0; i < run; ++i) output[i] = uint8_t(top[-1 - i]);
    top -= run;
    written = run;
    decoder->StackTop = top;
  }

  // The hot state lives in locals: stores to the output may alias the
  // decoder record, and would otherwise force a reload after every pixel.
  const int32_t clearCode = decoder->ClearCode;
  const int32_t endCode = decoder->EndCode;
  const int32_t minCodeSize = decoder->MinCodeSize;
  // Non-root codes below this bound have a table entry.
  const uint32_t tableSpan = uint32_t(kLzwCodeLimit - clearCode);
  const uint8_t* input = decoder->InputBytes;
  int32_t bitPos = decoder->BitPos;
  int32_t bitEnd = decoder->BitEnd;
  int32_t codeWidth = decoder->CodeWidth;
  int32_t nextCode = decoder->NextCode;
  int32_t widthLimit = decoder->WidthLimit;
  int32_t oldCode = decoder->OldCode;
  int32_t firstChar = decoder->FirstChar;
  uint32_t firstCodePending = decoder->FirstCodePending;
  uint32_t codeMask = CodeMask(codeWidth);
  int32_t status = 0;
  uint8_t chain[kChainBytes];
  uint8_t* const chainEnd = chain + kChainBytes;

  // Reads the next code into `code`; false when the data ran out or a read
  // failed.
  auto readCode = [&](int32_t& code) -> bool {
    if (bitPos + codeWidth >= bitEnd) {
      decoder->BitPos = bitPos;
      decoder->CodeWidth = codeWidth;
      int32_t fill = FillBits(decoder, file);
      bitPos = decoder->BitPos;
      bitEnd = decoder->BitEnd;
      if (fill != kFillDone) return false;
    }
    const uint8_t* p = input + (bitPos >> 3);
    uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    code = int32_t((bits >> (bitPos & 7)) & codeMask);
    bitPos += codeWidth;
    return true;
  };

  while (written < count) {
    int32_t code;
    if (!readCode(code)) {
      status = FILTER_READ_FAILED;
      break;
    }

    if (code == clearCode || firstCodePending) {
      // Root entries are never overwritten (new entries start above the end
      // code), so resetting the table is resetting its bounds.
      codeWidth = minCodeSize + 1;
      widthLimit = 1 << codeWidth;
      nextCode = clearCode + 2;
      codeMask = CodeMask(codeWidth);
      top = stack;
      // A run of clear codes is one clear; the code after it opens the new
      // table.
      while (code == clearCode) {
        if (decoder->DataDone && bitPos >= bitEnd) {
          status = FILTER_BAD_FORMAT;
          break;
        }
        if (!readCode(code)) {
          status = FILTER_READ_FAILED;
          break;
        }
      }
      if (status != 0) break;
      if (code != endCode) {
        // The first code of a new table stands for itself.
        oldCode = code;
        firstChar = code;
        output[written++] = uint8_t(code);
        firstCodePending = 0;
        continue;
      }
      // An end code in its place ends the data as anywhere else.
    }

    if (code == endCode) {
      // The rest of the row stays unwritten; the data's remaining sub-blocks
      // are read up to the terminator, leaving the bit buffer as it is.
      uint8_t discard[256];
      int32_t length = 1;
      while (length > 0) length = ReadDataBlock(decoder, file, discard);
      status = length < 0 ? FILTER_READ_FAILED : 0;
      break;
    }

    // A string code: walk its chain from the last pixel back to the root.
    int32_t c = code;
    int32_t walk = code;
    uint8_t* p = chainEnd;
    if (code >= nextCode) {
      c = nextCode;
      *--p = uint8_t(firstChar);
      walk = oldCode;
    }
    while (uint32_t(walk - clearCode) < tableSpan) {
      if (p == chain + 1) break;  // revisits an entry: never reaches a root
      *--p = uint8_t(table[walk].Suffix);
      walk = table[walk].Prefix;
    }
    if (walk >= clearCode) {
      if (walk >= kLzwCodeLimit) {
        // Only a 13-bit code can name no table entry.
        status = FILTER_BAD_FORMAT;
      } else {
        FillStackForOverflow(decoder, table, code, nextCode, oldCode, firstChar);
        top = decoder->StackTop;
        status = FILTER_DECODER_OVERFLOW;
      }
      break;
    }
    *--p = uint8_t(walk);
    const int32_t length = int32_t(chainEnd - p);
    if (length > int32_t(decoder->StackLimit - top)) {
      // The whole string would not fit on the stack.
      FillStackForOverflow(decoder, table, code, nextCode, oldCode, firstChar);
      top = decoder->StackTop;
      status = FILTER_DECODER_OVERFLOW;
      break;
    }
    firstChar = walk;
    if (nextCode < kLzwTableEntries) {
      table[nextCode].Prefix = oldCode;
      table[nextCode].Suffix = firstChar;
      ++nextCode;
      if (nextCode >= widthLimit && widthLimit < kLzwTableEntries) {
        widthLimit <<= 1;
        ++codeWidth;
        codeMask = CodeMask(codeWidth);
      }
    }
    oldCode = c;

    const int32_t room = count - written;
    if (length <= room) {
      if (length <= 8) {
        for (int32_t i = 0; i < length; ++i) output[written + i] = p[i];
      } else {
        std::memcpy(output + written, p, size_t(length));
      }
      written += length;
    } else {
      std::memcpy(output + written, p, size_t(room));
      written = count;
      // The rest waits on the stack, first pixel on top.
      for (int32_t i = length - 1; i >= room; --i) *top++ = p[i];
    }
  }

  decoder->BitPos = bitPos;
  decoder->BitEnd = bitEnd;
  decoder->CodeWidth = codeWidth;
  decoder->NextCode = nextCode;
  decoder->WidthLimit = widthLimit;
  decoder->OldCode = oldCode;
  decoder->FirstChar = firstChar;
  decoder->FirstCodePending = firstCodePending;
  decoder->StackTop = top;
  return status;
}
