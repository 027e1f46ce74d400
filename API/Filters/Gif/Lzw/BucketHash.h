// The bucket hash, the dictionary for pages of more than 32 colours (and for
// tables of short strings on smaller pages): bucket s is the pair of slots s
// of two tables, each slot a packed entry as in the standard hash (0 when
// empty). A string's first bucket mixes its pixel into its prefix code; a
// bucket with both slots taken sends the search to the next. It finds
// exactly the strings that have a code; KeyZeroShadow.h says how it stays in
// step with the standard hash.
#pragma once

#include "StandardHash.h"

namespace lzw {

class BucketHash {
 public:
  [[gnu::always_inline]] BucketHash(uint32_t* first, uint32_t* second)
      : first_(first), second_(second) {}

  [[gnu::always_inline]] void Reset() {
    ClearEntries(first_);
    ClearEntries(second_);
  }

  // Where a search stopped: the bucket and its two slots.
  struct Probe {
    uint32_t bucket;
    uint32_t first;
    uint32_t other;
  };

  // True when the string prefix + pixel has a code, which replaces prefix;
  // otherwise *probe is the bucket the string goes into.
  //
  // Where strings are short (busy), which slot holds the string follows no
  // pattern, and the choice is made without a branch; where they are long,
  // a branch on the first slot keeps the path from one pixel to the next
  // short. Both find the same.
  [[gnu::always_inline]] bool Find(uint32_t pixel, uint32_t& prefix, bool busy, Probe* probe) {
    const uint32_t keyBits = KeyBits(pixel, prefix);
    uint32_t s = FirstBucket(pixel, prefix);
    uint32_t first = first_[s];
    uint32_t other = second_[s];
    const uint32_t foundFirst = first ^ keyBits;
    uint32_t found;
    if (busy) {
      const uint32_t inFirst = 0u - uint32_t(IsCode(foundFirst));
      found = (foundFirst & inFirst) | ((other ^ keyBits) & ~inFirst);
    } else {
      if (IsCode(foundFirst)) [[likely]] {
        prefix = foundFirst;
        return true;
      }
      found = other ^ keyBits;
    }
    if (IsCode(found)) [[likely]] {
      prefix = found;
      return true;
    }
    if (std::min(first, other) != 0) [[unlikely]] {
      // Both slots taken: on along the buckets until one has a free slot.
      for (;;) {
        s = s + 1 == uint32_t(kLzwHashSize) ? 0 : s + 1;
        first = first_[s];
        other = second_[s];
        if (IsCode(first ^ keyBits)) {
          found = first ^ keyBits;
          break;
        }
        if (IsCode(other ^ keyBits)) {
          found = other ^ keyBits;
          break;
        }
        if (first == 0 || other == 0) break;
      }
      if (IsCode(found)) {
        prefix = found;
        return true;
      }
    }
    *probe = Probe{s, first, other};
    return false;
  }

  // Into the first free slot of the bucket (the second is free when the
  // first is taken); both slots are stored so that the choice takes no
  // branch.
  [[gnu::always_inline]] void Insert(const Probe& probe, uint32_t pixel, uint32_t prefix,
                                     uint32_t code) {
    const uint32_t entry = KeyBits(pixel, prefix) | code;
    const uint32_t toFirst = 0u - uint32_t(probe.first == 0);
    first_[probe.bucket] = probe.first | (entry & toFirst);
    second_[probe.bucket] = probe.other | (entry & ~toFirst);
  }

  // Turns the buckets' strings into the standard hash the hash coder would
  // hold after giving out the same codes, in the first table (see
  // BuildHashFromHistory): the second slots move into free first slots, the
  // second table then lists the strings by code, and they are placed in
  // code order.
  [[gnu::always_inline]] void ToStandardHash(uint32_t clearCode, uint32_t nextCode) {
    uint32_t* const entries = first_;
    uint32_t* const second = second_;
    uint32_t freeSlot = 0;
    for (uint32_t s = 0; s < uint32_t(kLzwHashSize); ++s) {
      if (second[s] == 0) continue;
      while (entries[freeSlot] != 0) ++freeSlot;
      entries[freeSlot] = second[s];
      second[s] = 0;
    }
    for (uint32_t s = 0; s < uint32_t(kLzwHashSize); ++s)
      if (entries[s] != 0) second[entries[s] & kEntryCodeMask] = entries[s] & ~kEntryCodeMask;
    BuildHashFromHistory(entries, second, clearCode, nextCode);
  }

 private:
  static constexpr uint32_t kPixelMultiplier = 0x9E3779B1u;
  [[gnu::always_inline]] static uint32_t FirstBucket(uint32_t pixel, uint32_t prefix) {
    return prefix ^ ((pixel * kPixelMultiplier) >> 20);
  }

  uint32_t* const first_;
  uint32_t* const second_;
};

}  // namespace lzw
