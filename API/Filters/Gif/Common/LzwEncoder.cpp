// LZW encoder: codes the rows of one page as a GIF code stream, packed least
// significant bit first and written in data sub-blocks of 254 bytes.
//
// The dictionary is an open-addressing hash of HashSize slots keyed by
// (pixel << MaxCodeWidth) + prefix; the first slot is (pixel << shift) XOR
// prefix and collisions step backwards by HashSize - slot. When the code space
// is used up a clear code is written and the dictionary starts again.
//
// The coding loop keeps the whole coder state in locals: codes gather in a
// 64-bit accumulator that goes to the sub-block 32 bits at a time. At every
// row boundary the complete bytes are moved into the sub-block, so that what
// has been written when the host is asked for a row, and when coding stops,
// is exactly what a byte-at-a-time coder would have written by then.
#include <algorithm>
#include <bit>
#include <cstring>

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
// the 12 bits of a prefix code, and 4096 codes fill the table.
constexpr int32_t kStandardShift = 4;
constexpr int32_t kStandardKeyShift = 12;
constexpr uint32_t kStandardCodeLimit = 4096;

// Widest initial code (5 bits per pixel) for which the coder asks a prefix's
// most recent child before the hash table.
constexpr int32_t kRecentChildrenMaxWidth = 6;

// Writes one sub-block: its size byte, then its data. A short write leaves
// FILTER_WRITE_FAILED in writeStatus.
[[gnu::noinline]] void WriteBlock(V_HFILE file, const uint8_t* block, int32_t blockCount,
                                  int32_t* writeStatus) {
  const uint8_t size = uint8_t(blockCount);
  const uint32_t count = uint32_t(blockCount);
  if (V_RedirectedWrite(file, &size, 1) != 1) *writeStatus = FILTER_WRITE_FAILED;
  if (V_RedirectedWrite(file, block, count) != count) *writeStatus = FILTER_WRITE_FAILED;
}

inline void ClearHashTable(int32_t count, int32_t* hashTable) {
  std::fill_n(hashTable, count, -1);
}

// Empties the packed entries of the standard tables (see EncodePage).
inline void ClearEntries(uint32_t* entries) {
  std::fill_n(entries, kLzwHashSize, 0u);
}

// Forgets the recent children kept in the code table (see EncodePage).
inline void ClearRecentChildren(uint32_t* recent) {
  std::fill_n(recent, kStandardCodeLimit, 0u);
}

[[gnu::always_inline]] inline void StoreLittle32(uint8_t* out, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof(value));
  } else {
    out[0] = uint8_t(value);
    out[1] = uint8_t(value >> 8);
    out[2] = uint8_t(value >> 16);
    out[3] = uint8_t(value >> 24);
  }
}

// Moves the display-row cursor to the next row to code: the next row, or
// the next row of the interlaced pass order, skipping passes without rows.
void NextRowIndex(const _SAVEDISPATCH* save, const _BITMAPHANDLE* bitmap, int32_t* pass,
                  int32_t* row) {
  if ((save->Options->Flags & GIFSAVE_INTERLACE) == 0) {
    ++*row;
    return;
  }
  NextInterlacedRow(row, pass, bitmap->Height);
}

// The prepared row in one byte per pixel, through the kernel's conversion
// with the page palette on both sides, so every pixel keeps its index.
void WidenRow(uint8_t* row, const _BITMAPHANDLE* prepared, _SAVEFILESTRUCT* saveFile) {
  (void)V_ConvertBuffer(row, prepared->Width, prepared->BitsPerPixel, 8, V_ORDER_RGB, V_ORDER_RGB,
                        saveFile->Palette, saveFile->Palette);
}

// The OR of the row's first width pixels: below a power of two exactly
// when every pixel is.
inline uint32_t RowIndexBits(const uint8_t* row, int32_t width) {
  uint64_t any = 0;
  int32_t x = 0;
  for (; x + 8 <= width; x += 8) {
    uint64_t eight;
    std::memcpy(&eight, row + x, sizeof(eight));
    any |= eight;
  }
  for (; x < width; ++x) any |= row[x];
  any |= any >> 32;
  any |= any >> 16;
  any |= any >> 8;
  return uint32_t(any & 0xFF);
}

// Pixel values the page can hold: its colour table has 2^BitsPerPixel
// entries. A record without a depth of 1 to 8 bits is bounded by the byte
// only.
uint32_t PagePixelLimit(const _SAVEDISPATCH* save) {
  const int32_t bits = save->BitsPerPixel;
  return bits >= 1 && bits <= 8 ? 1u << bits : 256u;
}

// Asks the host for display row `row`, widens it to one byte per pixel and
// advances the cursor; rowBits receives the OR of the pixels to be coded.
// Returns the row callback's result, or FILTER_BAD_BITS_PER_PIXEL for a row
// with a pixel at or above pixelLimit: a value the page's colour table does
// not have, which at the clear code or above would also code as a control
// code or as a string and so decode as other pixels than the host's. Such
// a row is not coded; the page ends as after a failed row callback.
int32_t FetchRow(_SAVEDISPATCH* save, _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared,
                 uint8_t* buffer, uint32_t flags, uint64_t hostData1, uint64_t hostData2,
                 _SAVEFILESTRUCT* saveFile, uint32_t pixelLimit, int32_t* pass, int32_t* row,
                 uint32_t* rowBits) {
  const int32_t storageRow =
      bitmap->RowOrder == ROW_ORDER_BOTTOM_UP ? bitmap->Height - 1 - *row : *row;
  const int32_t status = save->RowCallback(bitmap, prepared, buffer, storageRow, 1, flags,
                                           hostData1, hostData2, saveFile);
  if (status != FILTER_SUCCESS) return status;
  WidenRow(buffer, prepared, saveFile);
  *rowBits = RowIndexBits(buffer, bitmap->Width);
  if (*rowBits >= pixelLimit) return FILTER_BAD_BITS_PER_PIXEL;
  NextRowIndex(save, bitmap, pass, row);
  return FILTER_SUCCESS;
}

// The trie for pages of up to 16 colours: one 32-bit node per code in the
// hash table's memory. The low 16 bits name the node's first child, the top
// 16 its next sibling, each as the child's code (low 12 bits, 0 for none)
// and the pixel that leads to it (4 bits above). A prefix's children form a
// list that keeps the child used last at its head.
constexpr uint32_t kTrieCodeMask = 0xFFF;
constexpr uint32_t kTriePixelShift = 12;
constexpr int32_t kTrieMaxClearCode = 16;

// The low 16 bits of a trie node, read on their own. The address is kept
// apart from the other accesses to the node (which the compiler would
// otherwise compute first and share): a hit needs nothing but this load.
[[gnu::always_inline]] inline uint32_t LoadHeadLink(const uint32_t* trie, uint32_t code) {
  asm("" : "+r"(trie));
  uint16_t link;
  const size_t offset = std::endian::native == std::endian::little ? 0 : 2;
  std::memcpy(&link, reinterpret_cast<const uint8_t*>(trie + code) + offset, sizeof(link));
  return link;
}

// Empties the children of every single-pixel string; longer strings get
// their node when they receive a code.
inline void ClearTrieRoots(uint32_t* trie, uint32_t clearCode) {
  std::fill_n(trie, clearCode, 0u);
}

// Slot where the hash search for a string that is not in the table stops:
// its first slot when empty, else the first slot along the probe that is
// empty or holds the key 0.
inline uint32_t HashStopSlot(const uint32_t* entries, uint32_t keyBits) {
  const uint32_t pixel = keyBits >> 24;
  const uint32_t prefix = (keyBits >> 12) & kTrieCodeMask;
  uint32_t i = (pixel << kStandardShift) ^ prefix;
  if (entries[i] == 0) return i;
  const uint32_t distance = i == 0 ? 1 : uint32_t(kLzwHashSize) - i;
  for (;;) {
    i = i >= distance ? i - distance : i + uint32_t(kLzwHashSize) - distance;
    if (entries[i] < kStandardCodeLimit) return i;
  }
}

// Places the strings given codes so far, listed by code in history (their
// keys in the top 20 bits), where the hash coder would hold them after
// giving out the same codes: each where its search stops, in code order.
void BuildHashFromHistory(uint32_t* entries, const uint32_t* history, uint32_t clearCode,
                          uint32_t nextCode) {
  ClearEntries(entries);
  for (uint32_t code = clearCode + 2; code < nextCode; ++code) {
    const uint32_t keyBits = history[code];
    entries[HashStopSlot(entries, keyBits)] = keyBits | code;
  }
}

// Turns the history of the strings given codes so far into the trie, in
// place: a string's prefix has a smaller code, so it is a node already when
// the string's own slot is read and rewritten.
void TrieFromHistory(uint32_t* nodes, uint32_t clearCode, uint32_t nextCode) {
  ClearTrieRoots(nodes, clearCode);
  for (uint32_t code = clearCode + 2; code < nextCode; ++code) {
    const uint32_t keyBits = nodes[code];
    const uint32_t pixel = keyBits >> 24;
    const uint32_t prefix = (keyBits >> 12) & kTrieCodeMask;
    const uint32_t parent = nodes[prefix];
    nodes[code] = parent << 16;
    nodes[prefix] = (parent & 0xFFFF0000) | (pixel << kTriePixelShift) | code;
  }
}

// Takes the key 0 (pixel 0 after prefix 0) out of the trie.
void RemoveKeyZero(uint32_t* trie) {
  const uint32_t head = trie[0] & 0xFFFF;
  if ((head >> kTriePixelShift) == 0 && head != 0) {
    trie[0] = (trie[0] & 0xFFFF0000) | (trie[head] >> 16);
    return;
  }
  for (uint32_t previous = head & kTrieCodeMask; previous != 0;) {
    const uint32_t link = trie[previous] >> 16;
    if ((link >> kTriePixelShift) == 0 && link != 0) {
      trie[previous] = (trie[previous] & 0xFFFF) | (trie[link] & 0xFFFF0000);
      return;
    }
    previous = link & kTrieCodeMask;
  }
}

// The bucket hash for pages of more than 32 colours: bucket s is the pair
// of slots s of both tables, each slot a packed entry as in the standard
// hash (0 when empty). A string's first bucket mixes its pixel into its
// prefix code; a bucket with both slots taken sends the search to the next.
constexpr uint32_t kBucketPixelMultiplier = 0x9E3779B1u;

// Pixels per code below which strings count as short.
constexpr uint32_t kShortStringPixels = 4;

inline uint32_t FirstBucket(uint32_t pixel, uint32_t prefix) {
  return prefix ^ ((pixel * kBucketPixelMultiplier) >> 20);
}

// Turns the buckets' strings into the hash table the hash coder would hold
// after giving out the same codes (see BuildHashFromHistory): the second
// slots move into free first slots, the code table then lists the strings
// by code, and they are placed in code order.
void RebuildHashFromBuckets(uint32_t* entries, uint32_t* second, uint32_t clearCode,
                            uint32_t nextCode) {
  uint32_t freeSlot = 0;
  for (uint32_t s = 0; s < uint32_t(kLzwHashSize); ++s) {
    if (second[s] == 0) continue;
    while (entries[freeSlot] != 0) ++freeSlot;
    entries[freeSlot] = second[s];
    second[s] = 0;
  }
  for (uint32_t s = 0; s < uint32_t(kLzwHashSize); ++s)
    if (entries[s] != 0) second[entries[s] & kTrieCodeMask] = entries[s] & ~kTrieCodeMask;
  ClearEntries(entries);
  for (uint32_t code = clearCode + 2; code < nextCode; ++code) {
    const uint32_t keyBits = second[code];
    entries[HashStopSlot(entries, keyBits)] = keyBits | code;
  }
}

// How the coder finds a prefix's child.
enum class Dictionary {
  kRecord,      // the hash with the limits the record gives
  kHash,        // the standard hash in packed entries
  kHashRecent,  // the same, asking each prefix's most recent child first
  kTrie,        // the trie, with the packed hash wherever the trie cannot
                // tell what the hash would find
  kBuckets,     // the bucket hash, with the packed hash in the same way
};

// The whole page with the encoder record's set-up. Every dictionary but
// kRecord folds in the constants of the tables the save driver sets up
// (5003 slots, 12-bit codes, 4096 codes).
template <Dictionary kDictionary>
int32_t EncodePage(_SAVEDISPATCH* save, LZW_ENCODER* encoder, V_HFILE file, _BITMAPHANDLE* bitmap,
                   _BITMAPHANDLE* prepared, uint8_t* __restrict row, uint32_t flags,
                   uint64_t hostData1, uint64_t hostData2, int32_t* __restrict hashTable,
                   uint32_t* __restrict codeTable, _SAVEFILESTRUCT* saveFile) {
  constexpr bool kStandardTables = kDictionary != Dictionary::kRecord;
  constexpr bool kRecentChildren =
      kDictionary == Dictionary::kHashRecent || kDictionary == Dictionary::kTrie;
  constexpr bool kTrie = kDictionary == Dictionary::kTrie;
  constexpr bool kBuckets = kDictionary == Dictionary::kBuckets;
  constexpr bool kFast = kTrie || kBuckets;
  int32_t writeStatus = FILTER_SUCCESS;
  const int32_t width = bitmap->Width;
  const int32_t height = bitmap->Height;

  int32_t shift = 0;
  for (int32_t size = encoder->HashSize; size < 65536; size *= 2) ++shift;
  shift = kStandardTables ? kStandardShift : 8 - shift;
  const int32_t hashSize = kStandardTables ? kLzwHashSize : encoder->HashSize;
  const int32_t keyShift = kStandardTables ? kStandardKeyShift : encoder->MaxCodeWidth;
  const int32_t maxCodeWidth = kStandardTables ? kStandardKeyShift : encoder->MaxCodeWidth;
  const uint32_t codeLimit = kStandardTables ? kStandardCodeLimit : encoder->CodeLimit;
  const int32_t initialWidth = encoder->InitialWidth;
  const uint32_t clearCode = uint32_t(encoder->ClearCode);
  const uint32_t endCode = uint32_t(encoder->EndCode);
  const uint32_t pixelLimit = PagePixelLimit(save);

  // The coder's state, the encoder record's fields in locals: pending bits
  // (the oldest lowest, fewer than 32 between codes), the code width with
  // its mask, and the sub-block being filled, with room for one 32-bit
  // store past its 254 bytes.
  const int32_t heldBits = encoder->BitCount;
  // Bits the record already holds go first, as the first code would find
  // them in the bit buffer.
  uint64_t bits = heldBits > 0 && heldBits <= 16 ? encoder->BitBuffer & masks[heldBits] : 0;
  int32_t bitCount = heldBits > 0 && heldBits <= 16 ? heldBits : 0;
  int32_t codeWidth = encoder->CodeWidth;
  uint32_t codeMask = (1u << codeWidth) - 1;
  int32_t maxCode = encoder->MaxCode;
  int32_t nextCode = encoder->NextCode;
  int32_t blockCount = 0;
  uint8_t block[kDataBlockBytes + 8];

  // Appends one code at the current width. Every 32 bits go to the
  // sub-block at once; a full sub-block is written and what lay past its
  // 254 bytes moves to the front. A code has no bits above the current width
  // unless the host gave pixels too large for the code size; such bits are
  // cut off, as masking the bit buffer before the next code would do.
  //
  // The low 32 bits are stored whether or not they are complete, and the
  // count moves on only when they are: whether a code completes a word
  // follows no pattern a branch could learn.
  auto put = [&](uint32_t code) __attribute__((always_inline)) {
    bits |= uint64_t(code & codeMask) << bitCount;
    bitCount += codeWidth;
    StoreLittle32(block + blockCount, uint32_t(bits));
    const int32_t wordBits = bitCount & 32;
    bits >>= wordBits;
    bitCount -= wordBits;
    blockCount += wordBits >> 3;
    if (blockCount >= kDataBlockBytes) [[unlikely]] {
      WriteBlock(file, block, kDataBlockBytes, &writeStatus);
      blockCount -= kDataBlockBytes;
      for (int32_t k = 0; k < blockCount; ++k) block[k] = block[kDataBlockBytes + k];
    }
  };
  // Moves the complete bytes of the accumulator into the sub-block, writing
  // it whenever it holds 254 bytes; afterwards fewer than 8 bits wait. With
  // pad set the last bits go out too, padded to a byte with zeros.
  auto drain = [&](bool pad) __attribute__((always_inline)) {
    while (bitCount >= (pad ? 1 : 8)) {
      block[blockCount++] = uint8_t(bits);
      bits >>= 8;
      bitCount -= 8;
      if (blockCount >= kDataBlockBytes) {
        WriteBlock(file, block, blockCount, &writeStatus);
        blockCount = 0;
      }
    }
  };
  // One code as the record-based coder writes it: the code; the width
  // change, one bit more once NextCode no longer fits and MaxCode pinned to
  // the code limit at the widest code; and for the end code the flush of
  // every pending bit and of the last, shorter sub-block.
  auto writeCode = [&](uint32_t code) __attribute__((always_inline)) {
    put(code);
    if (nextCode > maxCode) [[unlikely]] {
      ++codeWidth;
      maxCode = codeWidth == maxCodeWidth ? int32_t(codeLimit) : (1 << codeWidth) - 1;
      codeMask = (1u << codeWidth) - 1;
    }
    if (code == endCode) [[unlikely]] {
      drain(false);
      drain(true);
      if (blockCount > 0) {
        WriteBlock(file, block, blockCount, &writeStatus);
        blockCount = 0;
      }
    }
  };
  // The table is full: a clear code at the current width, then a fresh
  // table at the initial width. The string that missed gets no code.
  auto restartCodes = [&]() __attribute__((always_inline)) {
    nextCode = int32_t(clearCode) + 2;
    put(clearCode);
    codeWidth = initialWidth;
    maxCode = (1 << codeWidth) - 1;
    codeMask = uint32_t(maxCode);
  };

  uint32_t prefix = 0;
  // One 32-bit entry per slot of the standard hash: the key in the top 20
  // bits, the code in the low 12, 0 for an empty slot. A stored code is at
  // least clearCode + 2, so a slot holds the key exactly when entry XOR
  // (key << 12) lies in 1..4095, and that value is the code; an entry below
  // 4096 is empty or holds the key 0. The trie lives in the same memory.
  uint32_t* const entries = reinterpret_cast<uint32_t*>(hashTable);

  // Which dictionary codes the pixels now. The trie and the buckets find
  // exactly the strings that have a code, which is what the hash finds too,
  // with one exception: the hash forgets the key 0 (pixel 0 after prefix 0)
  // when a later probe ends on its slot, and that can happen only once the
  // key 0 sits outside slot 0. Slot 0 is the first slot of the key 0 and of
  // the keys 16 c + (c << 12); a probe from slot i visits 2i, 3i, ... mod
  // 5003, a prime, so it meets every other slot before slot 0, and with at
  // most 4096 strings in 5003 slots it ends on an empty one first. So they
  // serve alone until the key 0 is to be placed while another key holds
  // slot 0.
  //
  // From then until the table is next cleared, the buckets give way to the
  // hash, rebuilt from them. The trie goes on: the code table, which has
  // listed the strings by code (their keys) meanwhile, becomes the trie,
  // and the hash, built from the list, takes each new string where the hash
  // coder would place it; when that is the slot of the key 0, the key 0
  // leaves the trie too. Rows with pixels at or above the clear code, which
  // the trie cannot hold, go to the hash for the rest of the page.
  bool useHash = !kFast;
  bool hashOnly = !kFast;
  uint32_t* trie = entries;
  bool trieBesideHash = false;
  enum class SlotZero { kEmpty, kKeyZero, kOtherKey };
  SlotZero slotZero = SlotZero::kEmpty;
  //
  // Pages of up to 16 colours start with the trie, which is fastest where
  // strings are long; when a table's worth of codes came from fewer than
  // four pixels each, the next table is a bucket hash, which does better
  // with short strings, and the other way round.
  bool useBuckets = kBuckets;
  uint32_t pixelsBeforeRow = 0;
  uint32_t tableStart = 0;
  auto startFast = [&] {
    if (kTrie && !useBuckets) {
      trie = entries;
      trieBesideHash = false;
      ClearTrieRoots(trie, clearCode);
    } else {
      ClearEntries(entries);
      ClearEntries(codeTable);
    }
    slotZero = SlotZero::kEmpty;
  };
  // A fresh fast dictionary after a table reset at the given pixel.
  auto restartFast = [&](const uint8_t* pixel) {
    if constexpr (kTrie) {
      const uint32_t position = pixelsBeforeRow + uint32_t(pixel - row);
      useBuckets = position - tableStart < kShortStringPixels * (codeLimit - clearCode - 2);
      tableStart = position;
    }
    startFast();
  };
  // Before a string whose first hash slot is slot 0 gets a code: true when
  // it is the key 0 and another key holds slot 0.
  auto keyZeroLeavesSlotZero = [&](uint32_t c) __attribute__((always_inline)) {
    if (((c << kStandardShift) ^ prefix) != 0) [[likely]]
      return false;
    if (slotZero == SlotZero::kEmpty) {
      slotZero = prefix == 0 ? SlotZero::kKeyZero : SlotZero::kOtherKey;
      return false;
    }
    return prefix == 0 && slotZero == SlotZero::kOtherKey;
  };
  auto startHash = [&] {
    ClearEntries(entries);
    if constexpr (kRecentChildren) ClearRecentChildren(codeTable);
  };
  auto switchToHash = [&] {
    if (useBuckets)
      RebuildHashFromBuckets(entries, codeTable, clearCode, uint32_t(nextCode));
    else if (!trieBesideHash)
      BuildHashFromHistory(entries, codeTable, clearCode, uint32_t(nextCode));
    if constexpr (kRecentChildren) ClearRecentChildren(codeTable);
    useHash = true;
  };

  // Codes pixels with the standard hash until the row ends, or until a
  // table reset hands the coding back to the trie; returns where it stopped.
  //
  // The second slot of the probe, 2i mod HashSize, is loaded with the
  // first, so a collision finds it ready. With kRecentChildren the code
  // table, which the packed entries leave unused, keeps for every prefix
  // code the entry of the string that last extended it, and is asked first.
  // A key other than 0 is never overwritten and is always found along its
  // probe, so the entry of a string met since the last clear stands for what
  // the probe would find. The key 0 is never kept there: its slot may be
  // taken over by another string.
  auto codeWithHash = [&](const uint8_t* pixel, const uint8_t* rowEnd)
                          __attribute__((always_inline))
                              ->const uint8_t* {
    auto remember = [&](uint32_t stringPrefix, uint32_t entry) __attribute__((always_inline)) {
      if constexpr (kRecentChildren) {
        if ((entry >> 12) != 0) codeTable[stringPrefix] = entry;
      }
    };
    while (pixel < rowEnd) {
      const uint32_t c = *pixel++;
      const uint32_t keyBits = (c << 24) + (prefix << 12);
      uint32_t i = (c << kStandardShift) ^ prefix;
      const uint32_t second = std::min(2 * i, 2 * i - uint32_t(kLzwHashSize));
      uint32_t entry = entries[i];
      const uint32_t secondEntry = entries[second];
      if constexpr (kRecentChildren) {
        const uint32_t remembered = codeTable[prefix] ^ keyBits;
        if (remembered - 1 < kStandardCodeLimit - 1) {
          prefix = remembered;
          continue;
        }
      }
      uint32_t found = entry ^ keyBits;
      if (found - 1 < kStandardCodeLimit - 1) {
        remember(prefix, entry);
        prefix = found;
        continue;
      }
      if (entry != 0) {
        // The probe ends on an empty slot or on one holding the key 0.
        if (i != 0) [[likely]] {
          const uint32_t distance = uint32_t(kLzwHashSize) - i;
          i = second;
          entry = secondEntry;
          found = entry ^ keyBits;
          while (!((found - 1 < kStandardCodeLimit - 1) | (entry < kStandardCodeLimit))) {
            i -= distance;
            if (int32_t(i) < 0) i += uint32_t(kLzwHashSize);
            entry = entries[i];
            found = entry ^ keyBits;
          }
        } else {
          // From slot 0 the probe steps by one.
          do {
            i = i == 0 ? uint32_t(kLzwHashSize) - 1 : i - 1;
            entry = entries[i];
            found = entry ^ keyBits;
          } while (!((found - 1 < kStandardCodeLimit - 1) | (entry < kStandardCodeLimit)));
        }
        if (found - 1 < kStandardCodeLimit - 1) {
          remember(prefix, entry);
          prefix = found;
          continue;
        }
      }
      // Miss: the prefix goes out and the string gets the next code in the
      // slot where the search stopped.
      writeCode(prefix);
      const uint32_t stringPrefix = prefix;
      prefix = c;
      if (uint32_t(nextCode) < codeLimit) [[likely]] {
        entries[i] = keyBits | uint32_t(nextCode);
        remember(stringPrefix, keyBits | uint32_t(nextCode));
        ++nextCode;
      } else {
        restartCodes();
        if (kFast && !hashOnly) {
          restartFast(pixel);
          useHash = false;
          return pixel;
        }
        startHash();
      }
    }
    return pixel;
  };

  // Codes pixels with the trie until the row ends, or until the hash has to
  // take over; returns where it stopped.
  auto codeWithTrie = [&](const uint8_t* pixel, const uint8_t* rowEnd)
                          __attribute__((always_inline))
                              ->const uint8_t* {
    while (pixel < rowEnd) {
      {
        // Along the heads of the lists for as long as they match, in a loop
        // of its own that keeps little else in registers. The head link
        // alone, in one narrow load, is all a hit needs.
        const uint32_t* const nodes = trie;
        const uint8_t* at = pixel;
        uint32_t string = prefix;
        for (; at < rowEnd; ++at) {
          const uint32_t head = LoadHeadLink(nodes, string) ^ (uint32_t(*at) << kTriePixelShift);
          if (head - 1 >= kTrieCodeMask) break;
          string = head;
        }
        prefix = string;
        pixel = at;
        if (pixel == rowEnd) break;
      }
      const uint32_t c = *pixel++;
      const uint32_t pixelBits = c << kTriePixelShift;
      uint32_t found;
      uint32_t node = trie[prefix];
      if ((node & kTrieCodeMask) != 0) {
        // Along the list of siblings; a child found there moves to the head.
        uint32_t previous = node & kTrieCodeMask;
        for (;;) {
          const uint32_t link = trie[previous] >> 16;
          found = link ^ pixelBits;
          if (found - 1 < kTrieCodeMask || (link & kTrieCodeMask) == 0) break;
          previous = link & kTrieCodeMask;
        }
        if (found - 1 < kTrieCodeMask) {
          trie[previous] = (trie[previous] & 0xFFFF) | (trie[found] & 0xFFFF0000);
          trie[found] = (trie[found] & 0xFFFF) | (node << 16);
          trie[prefix] = (node & 0xFFFF0000) | pixelBits | found;
          prefix = found;
          continue;
        }
      }
      if (uint32_t(nextCode) < codeLimit) [[likely]] {
        const uint32_t keyBits = (c << 24) | (prefix << 12);
        if (!trieBesideHash) [[likely]] {
          if (keyZeroLeavesSlotZero(c)) [[unlikely]] {
            // From here the hash keeps the standard placement beside the
            // trie (see above).
            BuildHashFromHistory(entries, codeTable, clearCode, uint32_t(nextCode));
            TrieFromHistory(codeTable, clearCode, uint32_t(nextCode));
            trie = codeTable;
            trieBesideHash = true;
          } else {
            codeTable[nextCode] = keyBits;
          }
        }
        if (trieBesideHash) {
          const uint32_t slot = HashStopSlot(entries, keyBits);
          if (entries[slot] != 0) RemoveKeyZero(trie);
          entries[slot] = keyBits | uint32_t(nextCode);
          node = trie[prefix];
        }
        writeCode(prefix);
        trie[nextCode] = node << 16;
        trie[prefix] = (node & 0xFFFF0000) | pixelBits | uint32_t(nextCode);
        ++nextCode;
      } else {
        writeCode(prefix);
        restartCodes();
        restartFast(pixel);
        if (useBuckets) {
          // The next table is the bucket hash.
          prefix = c;
          return pixel;
        }
      }
      prefix = c;
    }
    return pixel;
  };

  // Codes pixels with the bucket hash until the row ends, or until the hash
  // has to take over; returns where it stopped.
  //
  // Where strings are short (busy), which slot holds the string follows no
  // pattern, and the choice is made without a branch; where they are long,
  // a branch on the first slot keeps the path from one pixel to the next
  // short. Both find the same.
  uint32_t bucketMisses = 0;
  auto codeWithBuckets = [&](const uint8_t* pixel, const uint8_t* rowEnd, bool busy)
                             __attribute__((always_inline))
                                 ->const uint8_t* {
    uint32_t* const second = codeTable;
    while (pixel < rowEnd) {
      const uint32_t c = *pixel++;
      const uint32_t keyBits = (c << 24) + (prefix << 12);
      uint32_t s = FirstBucket(c, prefix);
      uint32_t first = entries[s];
      uint32_t other = second[s];
      const uint32_t foundFirst = first ^ keyBits;
      uint32_t found;
      if (busy) {
        const uint32_t inFirst = 0u - uint32_t(foundFirst - 1 < kStandardCodeLimit - 1);
        found = (foundFirst & inFirst) | ((other ^ keyBits) & ~inFirst);
      } else {
        if (foundFirst - 1 < kStandardCodeLimit - 1) [[likely]] {
          prefix = foundFirst;
          continue;
        }
        found = other ^ keyBits;
      }
      if (found - 1 < kStandardCodeLimit - 1) [[likely]] {
        prefix = found;
        continue;
      }
      if (std::min(first, other) != 0) [[unlikely]] {
        // Both slots taken: on along the buckets until one has a free slot.
        for (;;) {
          s = s + 1 == uint32_t(kLzwHashSize) ? 0 : s + 1;
          first = entries[s];
          other = second[s];
          if ((first ^ keyBits) - 1 < kStandardCodeLimit - 1) {
            found = first ^ keyBits;
            break;
          }
          if ((other ^ keyBits) - 1 < kStandardCodeLimit - 1) {
            found = other ^ keyBits;
            break;
          }
          if (first == 0 || other == 0) break;
        }
        if (found - 1 < kStandardCodeLimit - 1) {
          prefix = found;
          continue;
        }
      }
      if (uint32_t(nextCode) < codeLimit) [[likely]] {
        if (keyZeroLeavesSlotZero(c)) [[unlikely]] {
          switchToHash();
          return pixel - 1;
        }
        writeCode(prefix);
        // Into the first free slot of the bucket (the second is free when
        // the first is taken); both slots are stored so that the choice
        // takes no branch.
        const uint32_t entry = keyBits | uint32_t(nextCode);
        const uint32_t toFirst = 0u - uint32_t(first == 0);
        entries[s] = first | (entry & toFirst);
        second[s] = other | (entry & ~toFirst);
        ++nextCode;
      } else {
        writeCode(prefix);
        restartCodes();
        restartFast(pixel);
        if (kTrie && !useBuckets) {
          // The next table is the trie.
          prefix = c;
          return pixel;
        }
      }
      ++bucketMisses;
      prefix = c;
    }
    return pixel;
  };

  int32_t status = FILTER_SUCCESS;
  if (width <= 0 || height <= 0) {
    // An empty bitmap has no rows to fetch: its code stream is a clear code
    // followed by the end code.
    ClearHashTable(hashSize, hashTable);
    writeCode(clearCode);
    writeCode(endCode);
    status = writeStatus;
  } else {
    int32_t pass = 0;
    int32_t displayRow = 0;
    uint32_t rowBits = 0;
    status = FetchRow(save, bitmap, prepared, row, flags, hostData1, hostData2, saveFile,
                      pixelLimit, &pass, &displayRow, &rowBits);
    if (status == FILTER_SUCCESS) {
      prefix = row[0];
      int32_t first = 1;
      if constexpr (kFast) {
        startFast();
      } else if constexpr (kStandardTables) {
        startHash();
      } else {
        ClearHashTable(hashSize, hashTable);
      }
      writeCode(clearCode);

      for (;;) {
        const uint8_t* pixel = row + first;
        const uint8_t* const rowEnd = row + width;
        if constexpr (kTrie) {
          if (!hashOnly && rowBits >= clearCode) [[unlikely]] {
            hashOnly = true;
            if (!useHash) switchToHash();
          }
        }
        if constexpr (kFast) {
          // Busy rows: more than one miss in eight pixels in the row before.
          const bool busy = bucketMisses * 8 > uint32_t(width);
          bucketMisses = 0;
          while (pixel < rowEnd) {
            if (useHash)
              pixel = codeWithHash(pixel, rowEnd);
            else if (kTrie && !useBuckets)
              pixel = codeWithTrie(pixel, rowEnd);
            else if (busy)
              pixel = codeWithBuckets(pixel, rowEnd, true);
            else
              pixel = codeWithBuckets(pixel, rowEnd, false);
          }
          pixelsBeforeRow += uint32_t(width);
        } else if constexpr (kStandardTables) {
          pixel = codeWithHash(pixel, rowEnd);
        } else {
          while (pixel < rowEnd) {
            const uint32_t c = *pixel++;
            const int32_t key = int32_t((c << keyShift) + prefix);
            int32_t i = int32_t((c << shift) ^ prefix);
            int32_t slot = hashTable[i];
            if (slot == key) {
              prefix = codeTable[i];
              continue;
            }
            if (slot >= 0) {
              // The probe ends on an empty slot or on one holding the key 0.
              const int32_t distance = i == 0 ? 1 : hashSize - i;
              do {
                i -= distance;
                if (i < 0) i += hashSize;
                slot = hashTable[i];
              } while (slot != key && slot > 0);
              if (slot == key) {
                prefix = codeTable[i];
                continue;
              }
            }
            // Miss: the prefix goes out and the string gets the next code in
            // the slot where the search stopped.
            writeCode(prefix);
            prefix = c;
            if (uint32_t(nextCode) < codeLimit) [[likely]] {
              codeTable[i] = uint32_t(nextCode++);
              hashTable[i] = key;
            } else {
              ClearHashTable(hashSize, hashTable);
              restartCodes();
            }
          }
        }
        drain(false);
        if (writeStatus != FILTER_SUCCESS) {
          status = writeStatus;
          break;
        }
        if (displayRow >= height) {
          writeCode(prefix);
          writeCode(endCode);
          status = writeStatus;
          break;
        }
        status = FetchRow(save, bitmap, prepared, row, flags, hostData1, hostData2, saveFile,
                          pixelLimit, &pass, &displayRow, &rowBits);
        if (status != FILTER_SUCCESS) break;
        first = 0;
      }
    }
  }

  // The record keeps the coder's state as it stands: fewer than 8 bits (or
  // the count the end code's padding left) and the unwritten bytes.
  drain(false);
  encoder->CodeWidth = codeWidth;
  encoder->MaxCode = maxCode;
  encoder->NextCode = nextCode;
  encoder->ClearPending = 0;
  encoder->BitBuffer = uint32_t(bits);
  encoder->BitCount = bitCount;
  encoder->BlockCount = blockCount;
  std::memcpy(encoder->Block, block, size_t(blockCount));
  return status;
}

}  // namespace

int32_t LzwEncode(_SAVEDISPATCH* save, LZW_ENCODER* encoder, int32_t initialWidth, V_HFILE file,
                  _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared, uint8_t* row, uint32_t flags,
                  uint64_t hostData1, uint64_t hostData2, int32_t* hashTable, uint32_t* codeTable,
                  _SAVEFILESTRUCT* saveFile) {
  encoder->InitialWidth = initialWidth;
  encoder->CodeWidth = initialWidth;
  encoder->MaxCode = (1 << initialWidth) - 1;
  encoder->ClearCode = 1 << (initialWidth - 1);
  encoder->EndCode = encoder->ClearCode + 1;
  encoder->NextCode = encoder->ClearCode + 2;
  encoder->ClearPending = 0;
  encoder->BlockCount = 0;

  const bool standard = encoder->HashSize == kLzwHashSize &&
                        encoder->MaxCodeWidth == kStandardKeyShift &&
                        encoder->CodeLimit == kStandardCodeLimit;
  if (!standard)
    return EncodePage<Dictionary::kRecord>(save, encoder, file, bitmap, prepared, row, flags,
                                           hostData1, hostData2, hashTable, codeTable, saveFile);
  if (encoder->ClearCode <= kTrieMaxClearCode)
    return EncodePage<Dictionary::kTrie>(save, encoder, file, bitmap, prepared, row, flags,
                                         hostData1, hostData2, hashTable, codeTable, saveFile);
  // With up to 32 colours a prefix is mostly extended by the pixel that
  // extended it last, and asking the recent child first saves most probes;
  // with more colours the extra test costs more than it saves.
  if (initialWidth <= kRecentChildrenMaxWidth)
    return EncodePage<Dictionary::kHashRecent>(save, encoder, file, bitmap, prepared, row, flags,
                                               hostData1, hostData2, hashTable, codeTable,
                                               saveFile);
  return EncodePage<Dictionary::kBuckets>(save, encoder, file, bitmap, prepared, row, flags,
                                          hostData1, hostData2, hashTable, codeTable, saveFile);
}
