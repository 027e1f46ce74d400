// The LZW decoder: turns the code stream of one image into one byte per
// pixel, pulling data sub-blocks from the file as it needs them.
//
// The bit buffer holds two bytes carried over from the previous fill, then
// the data of one sub-block (of two when the first was too short for the
// next code).
//
// The string table keeps every entry's prefix code and suffix. Beside it, a
// string cache in the upper part of the caller's pixel stack keeps, for each
// entry of the current table, the string's length, its first pixel, its last
// chunk of up to 8 pixels and a link to the entry 8 pixels shorter whose last
// chunk is full. A cached string goes out 8 bytes per hop, from its last
// chunk back to its first. The lower part of the stack still holds the pixels
// that a row could not take, for the next call. Entries whose chain runs
// through entries of an earlier table (only after a clear code followed by a
// code the new table does not have) are marked uncached and are walked entry
// by entry along their prefixes.
#include <bit>
#include <cstring>

#include "Gif.h"

namespace {

static_assert(std::endian::native == std::endian::little,
              "pixel chunks and bit fields are read as little-endian words");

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
// A cached string is written in whole 8-byte chunks, up to 7 bytes past its
// end.
constexpr int32_t kChunkBytes = 8;
constexpr int32_t kChunkSlack = kChunkBytes - 1;

// The string cache: the stack's first kCarryEntries entries stay free for
// carried pixels (a row leaves at most one string less its first pixel, under
// 4096), then 4096 chunks of 8 bytes, then 4096 packed words of 32 bits.
constexpr int32_t kCarryEntries = 4096;
constexpr int32_t kCacheChunkOffset = kCarryEntries;
constexpr int32_t kCacheWordOffset = kCacheChunkOffset + 2 * kLzwTableEntries;
static_assert(kCacheWordOffset + kLzwTableEntries == kLzwStackEntries,
              "the cache fills the loader's pixel stack above the carried pixels");
// Only 8-bit pixel values fit the cache's bytes.
constexpr int32_t kMaxCachedCodeSize = 8;

// Cache word of an entry: bits 0-7 first pixel, 8-19 link, 20-31 length - 1.
constexpr uint32_t kWordLinkShift = 8;
constexpr uint32_t kWordLengthShift = 20;
constexpr uint32_t kWordFieldMask = 0xFFF;
constexpr uint32_t kWordFirstMask = 0xFF;
// Length field 0xFFF: the entry is not cached. No string of a table reaches
// that length.
constexpr uint32_t kUncached = kWordFieldMask << kWordLengthShift;
// Kept in the word of the clear code, which has no string: the cache belongs
// to the current table. It reads as uncached, so the clear code never passes
// for a cached string; a stack overflow overwrites it with pixel values,
// which are all below 2^16.
constexpr uint32_t kCacheSeal = kUncached | 0x5EA1;

// A run of cached strings keeps this many bytes of its stretch free past
// each string: its last chunk's overrun stays inside the stretch, and the 8
// bytes that go back at the run's end too.
constexpr int32_t kFastMargin = kChunkBytes + 1;

// A run of cached strings works on a stretch of the row of at most this
// many bytes, whose own bytes are copied aside first: a chunk may write over
// up to 7 of them past the last string, and they go back when the run ends.
constexpr int32_t kStretchBytes = 4096;
static_assert(kStretchBytes <= kChainBytes, "the string buffer holds the stretch's copy");

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, sizeof(v));
}

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

constexpr uint32_t RootWord(uint32_t value) {
  return value & kWordFirstMask;
}
inline bool IsCached(uint32_t word) {
  return word < kUncached;
}
inline uint32_t WordLength1(uint32_t word) {
  return word >> kWordLengthShift;
}
inline uint32_t WordLink(uint32_t word) {
  return (word >> kWordLinkShift) & kWordFieldMask;
}
inline uint32_t WordFirst(uint32_t word) {
  return word & kWordFirstMask;
}

struct StringCache {
  uint8_t* chunks = nullptr;  // 8 bytes per entry
  uint32_t* words = nullptr;  // null: no cache for this image

  uint64_t Chunk(uint32_t code) const { return Load64(chunks + size_t(code) * kChunkBytes); }
  void SetChunk(uint32_t code, uint64_t chunk) {
    Store64(chunks + size_t(code) * kChunkBytes, chunk);
  }

  // Caches entry `code`, the string of `oldCode` (cache word oldWord, last
  // chunk oldChunk) followed by `pixel`; returns its word and sets *chunk.
  uint32_t Add(uint32_t code, uint32_t oldCode, uint32_t oldWord, uint64_t oldChunk, uint32_t pixel,
               uint64_t* chunk) {
    uint32_t word = kUncached;
    *chunk = 0;
    if (IsCached(oldWord) && pixel <= kWordFirstMask) {
      const uint32_t length1 = WordLength1(oldWord) + 1;
      const uint32_t slot = length1 % kChunkBytes;
      // Bytes past a chunk's last pixel are kept zero, so the new pixel is
      // merged in; a pixel that opens a new chunk links back to the old
      // string, whose last chunk is full.
      const uint64_t merged = oldChunk | uint64_t(pixel) << (8 * slot);
      *chunk = slot != 0 ? merged : uint64_t(pixel);
      const uint32_t link = slot != 0 ? WordLink(oldWord) : oldCode;
      if (length1 < kWordFieldMask)
        word = WordFirst(oldWord) | link << kWordLinkShift | length1 << kWordLengthShift;
      SetChunk(code, *chunk);
    }
    words[code] = word;
    return word;
  }

  // Rebuilds the cache of the current table from the string table: the
  // roots and entries clearCode + 2 to nextCode - 1, each cached when its
  // prefix is a root or a cached entry below it.
  void Build(const LzwTableEntry* table, int32_t clearCode, int32_t nextCode) {
    for (int32_t root = 0; root < clearCode; ++root) {
      words[root] = RootWord(uint32_t(root));
      SetChunk(uint32_t(root), uint64_t(root));
    }
    const int32_t end = nextCode < kLzwTableEntries ? nextCode : kLzwTableEntries;
    for (int32_t code = clearCode + 2; code < end; ++code) {
      const int32_t prefix = table[code].Prefix;
      uint32_t prefixWord = kUncached;
      if (prefix >= 0 && prefix < clearCode)
        prefixWord = words[prefix];
      else if (prefix >= clearCode + 2 && prefix < code)
        prefixWord = words[prefix];
      uint64_t chunk = 0;
      const uint64_t prefixChunk = IsCached(prefixWord) ? Chunk(uint32_t(prefix)) : 0;
      (void)Add(uint32_t(code), uint32_t(prefix), prefixWord, prefixChunk,
                uint32_t(table[code].Suffix), &chunk);
    }
    words[clearCode] = kCacheSeal;
    words[clearCode + 1] = kUncached;  // the end code
  }

  // Writes the string of `code` (cache word `word`) at dst, last chunk first;
  // up to 7 bytes past the string's end are overwritten.
  void Emit(uint8_t* dst, uint32_t code, uint32_t word, uint64_t lastChunk) const {
    uint8_t* q = dst + (WordLength1(word) & ~uint32_t(kChunkBytes - 1));
    Store64(q, lastChunk);
    while (q != dst) {
      code = WordLink(word);
      word = words[code];
      q -= kChunkBytes;
      Store64(q, Chunk(code));
    }
  }
};

// The cache over the caller's stack, when the image can use it: a stack of
// the loader's size, pixel values of one byte, and the carried pixels below
// the cache.
StringCache CacheOf(const lzw_decoder* decoder, uint32_t* stack, const uint32_t* top) {
  StringCache cache;
  if (decoder->StackSize < kLzwStackEntries || decoder->MinCodeSize > kMaxCachedCodeSize ||
      top - stack > kCarryEntries)
    return cache;
  cache.chunks = reinterpret_cast<uint8_t*>(stack + kCacheChunkOffset);
  cache.words = stack + kCacheWordOffset;
  return cache;
}

// The decoder's state while it writes cached strings straight into the row.
struct FastState {
  int32_t bitPos;
  int32_t bitEnd;
  int32_t codeWidth;
  uint32_t codeMask;  // 2^codeWidth - 1, one less than the width's limit
  int32_t nextCode;
  int32_t oldCode;
  uint32_t oldWord;
  uint64_t oldChunk;
  int32_t written;
};

// Byte distance from an entry's chunk to its word in the cache.
constexpr size_t kWordsFromChunks = size_t(kCacheWordOffset - kCacheChunkOffset) * 4;
static_assert(kWordsFromChunks == size_t(kChunkBytes) * kLzwTableEntries);

// Decodes codes while each one is a cached string (or the previous cached
// string plus its first pixel) that leaves kFastMargin bytes of the row
// free, and its bits are buffered. Stops in front of the first other code,
// leaving it unread. Every string is written in whole chunks, which may
// write up to 7 bytes past it; strings end at fastLimit + 1 or before, and
// their chunks at fastLimit + 8 or before.
void DecodeCachedStrings(FastState& state, const uint8_t* input, StringCache cache,
                         LzwTableEntry* table, uint8_t* output, int32_t fastLimit) {
  int32_t bitPos = state.bitPos;
  int32_t codeWidth = state.codeWidth;
  // A code can be read while bitPos is below bitLimit.
  int32_t bitLimit = state.bitEnd - codeWidth;
  uint32_t codeMask = state.codeMask;
  uint32_t nextCode = uint32_t(state.nextCode);
  uint32_t oldCode = uint32_t(state.oldCode);
  uint32_t oldWord = state.oldWord;
  uint64_t oldChunk = state.oldChunk;
  uint8_t* dst = output + state.written;
  // A string of length1 + 1 pixels fits while dst + length1 is not past it.
  const uint8_t* const dstLimit = output + fastLimit;
  uint8_t* const base = cache.chunks;
  auto chunkAt = [base](uint32_t code) { return Load64(base + size_t(code) * kChunkBytes); };
  auto wordAt = [base](uint32_t code) {
    return Load32(base + kWordsFromChunks + size_t(code) * sizeof(uint32_t));
  };

  while (bitPos < bitLimit) {
    const uint32_t code = (Load32(input + (bitPos >> 3)) >> (bitPos & 7)) & codeMask;
    uint32_t word;
    uint64_t chunk;
    uint32_t pixel;
    if (code < nextCode) {
      // The clear and end codes read as uncached.
      word = wordAt(code);
      if (word >= kUncached || dst + WordLength1(word) > dstLimit) break;
      chunk = chunkAt(code);
      pixel = WordFirst(word);
    } else {
      if (oldWord >= kUncached || dst + WordLength1(oldWord) + 1 > dstLimit) break;
      // Filled in with the entry added below, which is this string.
      word = kUncached;
      chunk = 0;
      pixel = WordFirst(oldWord);
    }
    bitPos += codeWidth;

    if (nextCode < uint32_t(kLzwTableEntries)) {
      // The new entry: the previous string and this string's first pixel.
      const uint64_t entry = uint64_t(pixel) << 32 | oldCode;
      std::memcpy(&table[nextCode], &entry, sizeof(entry));
      uint32_t addedWord = kUncached;
      uint64_t addedChunk = 0;
      if (oldWord < kUncached) {
        // One pixel longer; a pixel that opens a new chunk links back to
        // the previous string, whose last chunk is full.
        const uint32_t longer = oldWord + (1u << kWordLengthShift);
        const uint32_t slot = WordLength1(longer) % kChunkBytes;
        const uint64_t keep = slot != 0 ? ~uint64_t(0) : 0;
        addedChunk = (oldChunk & keep) | uint64_t(pixel) << (8 * slot);
        const uint32_t linkBits =
            slot != 0 ? (longer & (kWordFieldMask << kWordLinkShift)) : oldCode << kWordLinkShift;
        addedWord = (longer & ~(kWordFieldMask << kWordLinkShift)) | linkBits;
        Store64(base + size_t(nextCode) * kChunkBytes, addedChunk);
      }
      std::memcpy(base + kWordsFromChunks + size_t(nextCode) * sizeof(uint32_t), &addedWord,
                  sizeof(addedWord));
      if (code >= nextCode) {
        word = addedWord;
        chunk = addedChunk;
      }
      oldCode = code < nextCode ? code : nextCode;
      ++nextCode;
      if (nextCode > codeMask && codeMask < uint32_t(kLzwTableEntries - 1)) {
        codeMask = codeMask << 1 | 1;
        ++codeWidth;
        --bitLimit;
      }
    } else {
      oldCode = code;
    }
    oldWord = word;
    oldChunk = chunk;

    const uint32_t length1 = WordLength1(word);
    if (length1 < uint32_t(kChunkBytes)) {
      Store64(dst, chunk);
    } else {
      uint8_t* q = dst + (length1 & ~uint32_t(kChunkBytes - 1));
      Store64(q, chunk);
      uint32_t link = word;
      while (q != dst) {
        const uint32_t linked = WordLink(link);
        link = wordAt(linked);
        q -= kChunkBytes;
        Store64(q, chunkAt(linked));
      }
    }
    dst += length1 + 1;
  }

  state.bitPos = bitPos;
  state.codeWidth = codeWidth;
  state.codeMask = codeMask;
  state.nextCode = int32_t(nextCode);
  state.oldCode = int32_t(oldCode);
  state.oldWord = oldWord;
  state.oldChunk = oldChunk;
  state.written = int32_t(dst - output);
}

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
  StringCache cache = CacheOf(decoder, stack, stack);
  if (cache.words != nullptr) cache.Build(table, decoder->ClearCode, decoder->NextCode);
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

// The stages of one call, in order:
//   1. pixels a previous call left on the stack go out first;
//   2. the decoder's state moves into locals; the string cache is checked
//      (a stack overflow may have overwritten it) and the previous string's
//      cache word looked up;
//   3. until count pixels are written, per code:
//      a. while the row has room, a run of cached strings
//         (DecodeCachedStrings) takes as many codes as it can;
//      b. the next code is read: a clear code (or the first code of the
//         data) resets the table, the end code reads the remaining
//         sub-blocks and ends the data;
//      c. the code's string comes from the cache or from walking its chain;
//         a chain that never reaches a root, a 13-bit code or a string longer
//         than the stack ends the call;
//      d. the string goes into the row, and what does not fit onto the stack;
//   4. the locals go back into the decoder.
// The stages stay in one function so that the hot state stays in its
// locals from one code to the next.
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
  if (written == count) return 0;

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
  uint8_t chain[kChainBytes + kChunkSlack];
  uint8_t* const chainEnd = chain + kChainBytes;

  // A cache that a stack overflow overwrote is rebuilt.
  StringCache cache = CacheOf(decoder, stack, top);
  const bool cached = cache.words != nullptr;
  if (cached && cache.words[clearCode] != kCacheSeal) cache.Build(table, clearCode, nextCode);
  // The previous string's cache word and last chunk. OldCode is below
  // NextCode (an entry of the current table) unless it is a first code that
  // named no entry.
  uint32_t oldWord = kUncached;
  uint64_t oldChunk = 0;
  if (cached && oldCode >= 0 &&
      (oldCode < clearCode ||
       (oldCode >= clearCode + 2 && oldCode < nextCode && oldCode < kLzwTableEntries))) {
    oldWord = cache.words[oldCode];
    if (IsCached(oldWord)) oldChunk = cache.Chunk(uint32_t(oldCode));
  }

  // Strings written in chunks may run up to 7 bytes into the rest of the
  // row. A run of them works on a stretch of the row whose bytes are copied
  // into the string buffer first; the bytes past the last string go back
  // from there before anything else is written or the call returns, so that
  // pixels not yet decoded stay as they were.
  int32_t stretchStart = 0;
  bool overrun = false;
  auto settle = [&] {
    if (overrun) {
      Store64(output + written, Load64(chain + (written - stretchStart)));
      overrun = false;
    }
  };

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
    // The buffer holds at most 258 bytes of its 280, so four bytes can be
    // read at any held position.
    code = int32_t((Load32(input + (bitPos >> 3)) >> (bitPos & 7)) & codeMask);
    bitPos += codeWidth;
    return true;
  };

  auto addEntry = [&](int32_t pixel, uint64_t* chunk) -> uint32_t {
    table[nextCode].Prefix = oldCode;
    table[nextCode].Suffix = pixel;
    uint32_t word = kUncached;
    if (cached)
      word = cache.Add(uint32_t(nextCode), uint32_t(oldCode), oldWord, oldChunk, uint32_t(pixel),
                       chunk);
    ++nextCode;
    if (nextCode >= widthLimit && widthLimit < kLzwTableEntries) {
      widthLimit <<= 1;
      ++codeWidth;
      codeMask = CodeMask(codeWidth);
    }
    return word;
  };

  while (written < count) {
    if (cached && !firstCodePending && count - written > kFastMargin) {
      stretchStart = written;
      const int32_t stretch = count - written < kStretchBytes ? count - written : kStretchBytes;
      std::memcpy(chain, output + written, size_t(stretch));
      overrun = true;
      FastState fast{bitPos,  bitEnd,  codeWidth, codeMask, nextCode,
                     oldCode, oldWord, oldChunk,  written};
      DecodeCachedStrings(fast, input, cache, table, output, written + stretch - kFastMargin);
      bitPos = fast.bitPos;
      codeWidth = fast.codeWidth;
      codeMask = fast.codeMask;
      nextCode = fast.nextCode;
      widthLimit = int32_t(codeMask) + 1;
      oldCode = fast.oldCode;
      oldWord = fast.oldWord;
      oldChunk = fast.oldChunk;
      written = fast.written;
      // The first pixel of a cached string is in its word.
      if (IsCached(oldWord)) firstChar = int32_t(WordFirst(oldWord));
    }

    int32_t code;
    if (!readCode(code)) {
      status = FILTER_READ_FAILED;
      break;
    }

    if (code == clearCode || firstCodePending) {
      settle();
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
        oldWord = kUncached;
        if (cached && code < clearCode) {
          oldWord = RootWord(uint32_t(code));
          oldChunk = uint64_t(code);
        }
        continue;
      }
      // An end code in its place ends the data as anywhere else.
    }

    if (code == endCode) {
      settle();
      // The rest of the row stays unwritten; the data's remaining sub-blocks
      // are read up to the terminator, leaving the bit buffer as it is.
      uint8_t discard[256];
      int32_t length = 1;
      while (length > 0) length = ReadDataBlock(decoder, file, discard);
      status = length < 0 ? FILTER_READ_FAILED : 0;
      break;
    }

    uint8_t* p;
    int32_t length;
    int32_t c = code;
    uint32_t word = kUncached;
    uint64_t chunk = 0;
    if (cached) {
      if (code < nextCode) {
        word = cache.words[code];
        if (IsCached(word)) {
          chunk = cache.Chunk(uint32_t(code));
          firstChar = int32_t(WordFirst(word));
          if (nextCode < kLzwTableEntries) {
            uint64_t unused;
            (void)addEntry(firstChar, &unused);
          }
        }
      } else if (IsCached(oldWord)) {
        // The previous string plus its own first pixel: the entry about to
        // be added, so it is added first and written like any other.
        c = nextCode;
        word = addEntry(firstChar, &chunk);
      }
    }

    settle();
    if (IsCached(word)) {
      // A cached string that the run of cached strings did not take: at
      // the row's end, or behind a refill of the bit buffer.
      oldCode = c;
      oldWord = word;
      oldChunk = chunk;
      length = int32_t(WordLength1(word)) + 1;
      p = chainEnd - length;
      cache.Emit(p, uint32_t(c), word, chunk);
    } else {
      // An uncached string: walk its chain from the last pixel back to the
      // root.
      int32_t walk = code;
      p = chainEnd;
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
      length = int32_t(chainEnd - p);
      if (length > int32_t(decoder->StackLimit - top)) {
        // The whole string would not fit on the stack.
        FillStackForOverflow(decoder, table, code, nextCode, oldCode, firstChar);
        top = decoder->StackTop;
        status = FILTER_DECODER_OVERFLOW;
        break;
      }
      firstChar = walk;
      if (nextCode < kLzwTableEntries) {
        uint64_t unused;
        (void)addEntry(firstChar, &unused);
      }
      oldCode = c;
      if (cached) {
        // c is below NextCode now: an entry of the current table.
        oldWord = cache.words[c];
        oldChunk = IsCached(oldWord) ? cache.Chunk(uint32_t(c)) : 0;
      }
    }

    const int32_t room = count - written;
    if (length <= room) {
      std::memcpy(output + written, p, size_t(length));
      written += length;
    } else {
      std::memcpy(output + written, p, size_t(room));
      written = count;
      // The rest waits on the stack, first pixel on top.
      for (int32_t i = length - 1; i >= room; --i) *top++ = p[i];
    }
  }
  settle();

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
