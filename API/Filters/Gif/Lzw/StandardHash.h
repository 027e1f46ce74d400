// The standard hash: the dictionary of the tables the save driver sets up
// (5003 slots, 12-bit codes, 4096 codes), whose placement of every string
// the code stream depends on, since the hash forgets a string now and then
// (see KeyZeroShadow.h) and the coder then gives it a new code.
//
// One 32-bit entry per slot: the key (pixel << 24) + (prefix << 12) in the
// top 20 bits, the code in the low 12, 0 for an empty slot. A stored code is
// at least clearCode + 2, so a slot holds the key exactly when entry XOR key
// lies in 1..4095, and that value is the code; an entry below 4096 is empty
// or holds the key 0. A string's first slot is (pixel << 4) XOR prefix, and
// collisions step backwards by 5003 - slot (by one from slot 0).
#pragma once

#include <algorithm>

#include "CodeSink.h"

namespace lzw {

inline constexpr int32_t kStandardShift = 4;
inline constexpr int32_t kStandardKeyShift = 12;
inline constexpr uint32_t kStandardCodeLimit = 4096;
inline constexpr uint32_t kEntryCodeMask = 0xFFF;
// Pages whose clear code is at most this (up to 32 colours) ask each prefix's
// most recent child first; with more colours the extra test costs more than
// it saves.
inline constexpr int32_t kRecentChildrenMaxClearCode = 32;

// True when entry XOR key names a code: the entry holds the key.
[[gnu::always_inline]] inline bool IsCode(uint32_t found) {
  return found - 1 < kStandardCodeLimit - 1;
}

[[gnu::always_inline]] inline uint32_t KeyBits(uint32_t pixel, uint32_t prefix) {
  return (pixel << 24) + (prefix << 12);
}

inline void ClearEntries(uint32_t* entries) {
  std::fill_n(entries, kLzwHashSize, 0u);
}

// Slot where the search for a string that is not in the hash stops: its
// first slot when empty, else the first slot along the probe that is empty
// or holds the key 0.
inline uint32_t HashStopSlot(const uint32_t* entries, uint32_t keyBits) {
  const uint32_t pixel = keyBits >> 24;
  const uint32_t prefix = (keyBits >> 12) & kEntryCodeMask;
  uint32_t i = (pixel << kStandardShift) ^ prefix;
  if (entries[i] == 0) return i;
  const uint32_t distance = i == 0 ? 1 : uint32_t(kLzwHashSize) - i;
  for (;;) {
    i = i >= distance ? i - distance : i + uint32_t(kLzwHashSize) - distance;
    if (entries[i] < kStandardCodeLimit) return i;
  }
}

// Places the strings given codes so far, listed by code in history (their
// keys in the top 20 bits), where the hash would hold them after giving out
// the same codes: each where its search stops, in code order.
inline void BuildHashFromHistory(uint32_t* entries, const uint32_t* history, uint32_t clearCode,
                                 uint32_t nextCode) {
  ClearEntries(entries);
  for (uint32_t code = clearCode + 2; code < nextCode; ++code) {
    const uint32_t keyBits = history[code];
    entries[HashStopSlot(entries, keyBits)] = keyBits | code;
  }
}

// With kRecentChildren the code table, which the packed entries leave
// unused, keeps for every prefix code the entry of the string that last
// extended it, and is asked first: with up to 32 colours a prefix is mostly
// extended by the pixel that extended it last. A key other than 0 is never
// overwritten and is always found along its probe, so the entry of a string
// met since the last clear stands for what the probe would find. The key 0
// is never kept there: its slot may be taken over by another string.
template <bool kRecentChildren>
class StandardHash {
 public:
  [[gnu::always_inline]] StandardHash(uint32_t* entries, uint32_t* recent)
      : entries_(entries), recent_(recent) {}

  [[gnu::always_inline]] void Reset() {
    ClearEntries(entries_);
    ForgetRecentChildren();
  }
  [[gnu::always_inline]] void ForgetRecentChildren() {
    if constexpr (kRecentChildren) std::fill_n(recent_, kStandardCodeLimit, 0u);
  }

  // True when the string prefix + pixel has a code, which replaces prefix;
  // otherwise *slot is where the search stopped, where the string goes.
  //
  // The second slot of the probe, 2i mod 5003, is loaded with the first, so
  // a collision finds it ready.
  [[gnu::always_inline]] bool Find(uint32_t pixel, uint32_t& prefix, uint32_t* slot) {
    const uint32_t keyBits = KeyBits(pixel, prefix);
    uint32_t i = (pixel << kStandardShift) ^ prefix;
    const uint32_t second = std::min(2 * i, 2 * i - uint32_t(kLzwHashSize));
    uint32_t entry = entries_[i];
    const uint32_t secondEntry = entries_[second];
    if constexpr (kRecentChildren) {
      const uint32_t remembered = recent_[prefix] ^ keyBits;
      if (IsCode(remembered)) {
        prefix = remembered;
        return true;
      }
    }
    uint32_t found = entry ^ keyBits;
    if (IsCode(found)) return Found(prefix, entry, found);
    if (entry != 0) {
      // The probe ends on an empty slot or on one holding the key 0.
      if (i != 0) [[likely]] {
        const uint32_t distance = uint32_t(kLzwHashSize) - i;
        i = second;
        entry = secondEntry;
        found = entry ^ keyBits;
        while (!(IsCode(found) | (entry < kStandardCodeLimit))) {
          i -= distance;
          if (int32_t(i) < 0) i += uint32_t(kLzwHashSize);
          entry = entries_[i];
          found = entry ^ keyBits;
        }
      } else {
        // From slot 0 the probe steps by one.
        do {
          i = i == 0 ? uint32_t(kLzwHashSize) - 1 : i - 1;
          entry = entries_[i];
          found = entry ^ keyBits;
        } while (!(IsCode(found) | (entry < kStandardCodeLimit)));
      }
      if (IsCode(found)) return Found(prefix, entry, found);
    }
    *slot = i;
    return false;
  }

  [[gnu::always_inline]] void Insert(uint32_t slot, uint32_t pixel, uint32_t prefix,
                                     uint32_t code) {
    const uint32_t entry = KeyBits(pixel, prefix) | code;
    entries_[slot] = entry;
    Remember(prefix, entry);
  }

  // Codes pixels until end, or until the code space is used up and
  // restart(pixel) (after the clear code) says the coding moves on to
  // another dictionary; returns where it stopped.
  template <class Restart>
  [[gnu::always_inline]] const uint8_t* Code(const uint8_t* pixel, const uint8_t* end,
                                             uint32_t& prefix, CodeSink& sink, Restart restart) {
    while (pixel < end) {
      const uint32_t c = *pixel++;
      uint32_t slot;
      if (Find(c, prefix, &slot)) continue;
      // Miss: the prefix goes out and the string gets the next code in the
      // slot where the search stopped.
      sink.Write(prefix);
      const uint32_t stringPrefix = prefix;
      prefix = c;
      if (sink.HasFreeCode()) [[likely]] {
        Insert(slot, c, stringPrefix, sink.TakeCode());
      } else {
        sink.Restart();
        if (restart(pixel)) return pixel;
        Reset();
      }
    }
    return pixel;
  }

  [[gnu::always_inline]] void Start() { Reset(); }
  [[gnu::always_inline]] void CodeRow(const uint8_t* pixel, const uint8_t* end,
                                      uint32_t /*rowBits*/, uint32_t& prefix, CodeSink& sink) {
    Code(pixel, end, prefix, sink, [](const uint8_t*) { return false; });
  }

 private:
  [[gnu::always_inline]] bool Found(uint32_t& prefix, uint32_t entry, uint32_t found) {
    Remember(prefix, entry);
    prefix = found;
    return true;
  }
  [[gnu::always_inline]] void Remember(uint32_t prefix, uint32_t entry) {
    if constexpr (kRecentChildren) {
      if ((entry >> 12) != 0) recent_[prefix] = entry;
    }
  }

  uint32_t* const entries_;
  uint32_t* const recent_;
};

}  // namespace lzw
