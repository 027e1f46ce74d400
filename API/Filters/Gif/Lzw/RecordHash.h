// The encoder's dictionary for tables the encoder record sets up other than
// the standard ones: an open-addressing hash of HashSize slots keyed by
// (pixel << MaxCodeWidth) + prefix, its first slot (pixel << shift) XOR
// prefix, collisions stepping backwards by HashSize - slot; -1 marks an empty
// slot, and the code of a slot is kept in the code table.
#pragma once

#include <algorithm>

#include "CodeSink.h"

namespace lzw {

class RecordHash {
 public:
  [[gnu::always_inline]] RecordHash(const LZW_ENCODER& record, int32_t* hashTable,
                                    uint32_t* codeTable)
      : hashTable_(hashTable),
        codeTable_(codeTable),
        hashSize_(record.HashSize),
        keyShift_(record.MaxCodeWidth),
        shift_(SlotShift(record.HashSize)) {}

  [[gnu::always_inline]] void Reset() { std::fill_n(hashTable_, hashSize_, -1); }

  // True when the string prefix + pixel has a code, which replaces prefix;
  // otherwise *slot is where the search stopped, where the string goes.
  [[gnu::always_inline]] bool Find(uint32_t pixel, uint32_t& prefix, int32_t* slot) const {
    const int32_t key = Key(pixel, prefix);
    int32_t i = int32_t((pixel << shift_) ^ prefix);
    int32_t held = hashTable_[i];
    if (held == key) {
      prefix = codeTable_[i];
      return true;
    }
    if (held >= 0) {
      // The probe ends on an empty slot or on one holding the key 0.
      const int32_t distance = i == 0 ? 1 : hashSize_ - i;
      do {
        i -= distance;
        if (i < 0) i += hashSize_;
        held = hashTable_[i];
      } while (held != key && held > 0);
      if (held == key) {
        prefix = codeTable_[i];
        return true;
      }
    }
    *slot = i;
    return false;
  }

  [[gnu::always_inline]] void Insert(int32_t slot, uint32_t pixel, uint32_t prefix, uint32_t code) {
    codeTable_[slot] = code;
    hashTable_[slot] = Key(pixel, prefix);
  }

  [[gnu::always_inline]] void Start() { Reset(); }

  // Codes the pixels up to end.
  [[gnu::always_inline]] void CodeRow(const uint8_t* pixel, const uint8_t* end,
                                      uint32_t /*rowBits*/, uint32_t& prefix, CodeSink& sink) {
    while (pixel < end) {
      const uint32_t c = *pixel++;
      int32_t slot;
      if (Find(c, prefix, &slot)) continue;
      // Miss: the prefix goes out and the string gets the next code.
      sink.Write(prefix);
      const uint32_t stringPrefix = prefix;
      prefix = c;
      if (sink.HasFreeCode()) [[likely]] {
        Insert(slot, c, stringPrefix, sink.TakeCode());
      } else {
        Reset();
        sink.Restart();
      }
    }
  }

 private:
  // The pixel's shift in the first slot: 8 less the doublings from HashSize
  // to 65536.
  static int32_t SlotShift(int32_t hashSize) {
    int32_t doublings = 0;
    for (int32_t size = hashSize; size < 65536; size *= 2) ++doublings;
    return 8 - doublings;
  }
  [[gnu::always_inline]] int32_t Key(uint32_t pixel, uint32_t prefix) const {
    return int32_t((pixel << keyShift_) + prefix);
  }

  int32_t* const hashTable_;
  uint32_t* const codeTable_;
  const int32_t hashSize_;
  const int32_t keyShift_;
  const int32_t shift_;
};

}  // namespace lzw
