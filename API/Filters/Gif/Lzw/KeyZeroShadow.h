// How the standard hash forgets the key 0, kept in one place so that the
// trie and the bucket hash, which never forget, can stand in for it.
//
// Both find exactly the strings that have a code, which is what the hash
// finds too, with one exception: the hash forgets the key 0 (pixel 0 after
// prefix 0) when a later probe ends on its slot, and that can happen only
// once the key 0 sits outside slot 0. Slot 0 is the first slot of the key 0
// and of the keys 16 c + (c << 12); a probe from slot i visits 2i, 3i, ...
// mod 5003, a prime, so it meets every other slot before slot 0, and with at
// most 4096 strings in 5003 slots it ends on an empty one first. So they
// serve alone until the key 0 is to be placed while another key holds
// slot 0 (Diverges).
//
// From then until the table is next cleared the standard hash itself is
// kept: the bucket hash gives way to it, rebuilt from the buckets; the trie
// goes on beside it (Follow), the hash built from the history of the keys
// given codes so far, and each new string placed where the hash would place
// it; when that is the slot of the key 0, the key 0 leaves the trie too.
#pragma once

#include "StandardHash.h"

namespace lzw {

class KeyZeroShadow {
 public:
  [[gnu::always_inline]] KeyZeroShadow(uint32_t* hash, uint32_t* history)
      : hash_(hash), history_(history) {}

  // A new table: slot 0 is empty and the hash is not kept.
  [[gnu::always_inline]] void Reset() {
    slotZero_ = SlotZero::kEmpty;
    following_ = false;
  }

  // True once the hash is kept beside the trie.
  [[gnu::always_inline]] bool following() const { return following_; }

  // Before the string pixel after prefix gets a code while the hash is not
  // kept: true when it is the key 0 and another key holds slot 0, from
  // where the hash has to be kept.
  [[gnu::always_inline]] bool Diverges(uint32_t pixel, uint32_t prefix) {
    if (((pixel << kStandardShift) ^ prefix) != 0) [[likely]]
      return false;
    if (slotZero_ == SlotZero::kEmpty) {
      slotZero_ = prefix == 0 ? SlotZero::kKeyZero : SlotZero::kOtherKey;
      return false;
    }
    return prefix == 0 && slotZero_ == SlotZero::kOtherKey;
  }

  // Notes the key given code while the hash is not kept.
  [[gnu::always_inline]] void Record(uint32_t code, uint32_t keyBits) { history_[code] = keyBits; }

  // The hash from here on: built from the history of the codes below
  // nextCode, which is left to the trie.
  [[gnu::always_inline]] void Follow(uint32_t clearCode, uint32_t nextCode) {
    BuildHashFromHistory(hash_, history_, clearCode, nextCode);
    following_ = true;
  }

  // Places the string with the code where the hash would; true when it
  // took the slot of the key 0, which the hash then no longer finds.
  [[gnu::always_inline]] bool Place(uint32_t keyBits, uint32_t code) {
    const uint32_t slot = HashStopSlot(hash_, keyBits);
    const bool forgetsKeyZero = hash_[slot] != 0;
    hash_[slot] = keyBits | code;
    return forgetsKeyZero;
  }

 private:
  enum class SlotZero { kEmpty, kKeyZero, kOtherKey };

  uint32_t* const hash_;
  uint32_t* const history_;
  SlotZero slotZero_ = SlotZero::kEmpty;
  bool following_ = false;
};

}  // namespace lzw
