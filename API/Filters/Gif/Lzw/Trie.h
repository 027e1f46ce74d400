// The trie, the dictionary for pages of up to 16 colours, fastest where
// strings are long: one 32-bit node per code. The low 16 bits name the
// node's first child, the top 16 its next sibling, each as the child's code
// (low 12 bits, 0 for none) and the pixel that leads to it (4 bits above).
// A prefix's children form a list that keeps the child used last at its
// head. It finds exactly the strings that have a code; KeyZeroShadow.h says
// how it stays in step with the standard hash.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>

#include "StandardHash.h"

namespace lzw {

inline constexpr uint32_t kTrieCodeMask = 0xFFF;
inline constexpr uint32_t kTriePixelShift = 12;
// Pages whose clear code is at most this use the trie.
inline constexpr int32_t kTrieMaxClearCode = 16;

class Trie {
 public:
  [[gnu::always_inline]] explicit Trie(uint32_t* nodes) : nodes_(nodes) {}

  [[gnu::always_inline]] uint32_t* nodes() const { return nodes_; }

  // Empties the children of every single-pixel string in the given memory;
  // longer strings get their node when they receive a code.
  [[gnu::always_inline]] void Reset(uint32_t* nodes, uint32_t clearCode) {
    nodes_ = nodes;
    std::fill_n(nodes_, clearCode, 0u);
  }

  // Along the heads of the lists from prefix for as long as they match, in
  // a loop of its own that keeps little else in registers; returns the
  // first pixel that did not match (or end). The head link alone, in one
  // narrow load, is all a hit needs.
  [[gnu::always_inline]] const uint8_t* FollowHeads(const uint8_t* pixel, const uint8_t* end,
                                                    uint32_t& prefix) const {
    const uint32_t* const nodes = nodes_;
    uint32_t string = prefix;
    for (; pixel < end; ++pixel) {
      const uint32_t head = HeadLink(nodes, string) ^ (uint32_t(*pixel) << kTriePixelShift);
      if (head - 1 >= kTrieCodeMask) break;
      string = head;
    }
    prefix = string;
    return pixel;
  }

  // True when prefix has the child for pixelBits (the pixel << 12) in its
  // list of siblings, which then replaces prefix and moves to the head.
  // *node is prefix's node either way.
  [[gnu::always_inline]] bool Find(uint32_t pixelBits, uint32_t& prefix, uint32_t* node) {
    *node = nodes_[prefix];
    if ((*node & kTrieCodeMask) == 0) return false;
    uint32_t found;
    uint32_t previous = *node & kTrieCodeMask;
    for (;;) {
      const uint32_t link = nodes_[previous] >> 16;
      found = link ^ pixelBits;
      if (found - 1 < kTrieCodeMask || (link & kTrieCodeMask) == 0) break;
      previous = link & kTrieCodeMask;
    }
    if (found - 1 >= kTrieCodeMask) return false;
    nodes_[previous] = (nodes_[previous] & 0xFFFF) | (nodes_[found] & 0xFFFF0000);
    nodes_[found] = (nodes_[found] & 0xFFFF) | (*node << 16);
    nodes_[prefix] = (*node & 0xFFFF0000) | pixelBits | found;
    prefix = found;
    return true;
  }

  // Gives the child of prefix (whose node is node) for pixelBits the code,
  // at the head of the list.
  [[gnu::always_inline]] void Insert(uint32_t prefix, uint32_t node, uint32_t pixelBits,
                                     uint32_t code) {
    nodes_[code] = node << 16;
    nodes_[prefix] = (node & 0xFFFF0000) | pixelBits | code;
  }

  // Takes the key 0 (pixel 0 after prefix 0) out of the trie.
  [[gnu::always_inline]] void RemoveKeyZero() {
    uint32_t* const trie = nodes_;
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

  // Turns the history of the strings given codes so far (their keys by
  // code, see StandardHash.h) into the trie, in place: a string's prefix has
  // a smaller code, so it is a node already when the string's own slot is
  // read and rewritten.
  [[gnu::always_inline]] void BuildFromHistory(uint32_t* history, uint32_t clearCode,
                                               uint32_t nextCode) {
    Reset(history, clearCode);
    uint32_t* const trie = nodes_;
    for (uint32_t code = clearCode + 2; code < nextCode; ++code) {
      const uint32_t keyBits = trie[code];
      const uint32_t pixel = keyBits >> 24;
      const uint32_t prefix = (keyBits >> 12) & kTrieCodeMask;
      const uint32_t parent = trie[prefix];
      trie[code] = parent << 16;
      trie[prefix] = (parent & 0xFFFF0000) | (pixel << kTriePixelShift) | code;
    }
  }

 private:
  // The low 16 bits of a node, read on their own. The address is kept apart
  // from the other accesses to the node (which the compiler would otherwise
  // compute first and share): a hit needs nothing but this load.
  [[gnu::always_inline]] static uint32_t HeadLink(const uint32_t* nodes, uint32_t code) {
    asm("" : "+r"(nodes));
    uint16_t link;
    const size_t offset = std::endian::native == std::endian::little ? 0 : 2;
    std::memcpy(&link, reinterpret_cast<const uint8_t*>(nodes + code) + offset, sizeof(link));
    return link;
  }

  uint32_t* nodes_;
};

}  // namespace lzw
