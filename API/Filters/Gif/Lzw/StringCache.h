// The decoder's string cache, in the upper part of the caller's pixel stack:
// for each entry of the current table, the string's length, its first
// pixel, its last chunk of up to 8 pixels and a link to the entry 8 pixels
// shorter whose last chunk is full. A cached string goes out 8 bytes per
// hop, from its last chunk back to its first. The lower part of the stack
// still holds the pixels that a row could not take, for the next call.
// Entries whose chain runs through entries of an earlier table (only after a
// clear code followed by a code the new table does not have) are marked
// uncached and are walked entry by entry along their prefixes.
#pragma once

#include <bit>
#include <cstring>

#include "Gif.h"

namespace lzw {

static_assert(std::endian::native == std::endian::little,
              "pixel chunks and bit fields are read as little-endian words");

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

}  // namespace lzw
