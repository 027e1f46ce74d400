// The dictionary of the standard tables for pages of up to 16 colours
// (kWithTrie) and of more than 32: the trie and the bucket hash, which are
// fast, standing in for the standard hash for as long as they find what it
// would (KeyZeroShadow.h), the standard hash itself from there to the next
// clear code.
//
// With the trie, each table starts with the trie, which is fastest where
// strings are long; when a table's worth of codes came from fewer than four
// pixels each, the next table is a bucket hash, which does better with short
// strings, and the other way round. Rows with pixels at or above the clear
// code, which the trie cannot hold, go to the standard hash for the rest of
// the page. Without the trie every table starts with the bucket hash.
//
// The standard hash's entries and the trie's nodes (or the bucket hash's
// first slots) share the hash table's memory; the code table holds the
// history of the keys beside the trie, the trie once the hash is kept
// beside it, the buckets' second slots, or the hash's recent children.
#pragma once

#include "BucketHash.h"
#include "KeyZeroShadow.h"
#include "StandardHash.h"
#include "Trie.h"

namespace lzw {

template <bool kWithTrie>
class MixedDictionary {
 public:
  [[gnu::always_inline]] MixedDictionary(uint32_t* entries, uint32_t* codeTable, uint32_t clearCode,
                                         const uint8_t* row)
      : entries_(entries),
        codeTable_(codeTable),
        clearCode_(clearCode),
        row_(row),
        hash_(entries, codeTable),
        trie_(entries),
        buckets_(entries, codeTable),
        shadow_(entries, codeTable) {}

  // A fresh table of the fast dictionary in use.
  [[gnu::always_inline]] void Start() {
    if (kWithTrie && !useBuckets_)
      trie_.Reset(entries_, clearCode_);
    else
      buckets_.Reset();
    shadow_.Reset();
  }

  // Codes the pixels up to end; rowBits is the OR of the row's pixels.
  [[gnu::always_inline]] void CodeRow(const uint8_t* pixel, const uint8_t* end, uint32_t rowBits,
                                      uint32_t& prefix, CodeSink& sink) {
    if constexpr (kWithTrie) {
      if (!hashOnly_ && rowBits >= clearCode_) [[unlikely]] {
        hashOnly_ = true;
        if (!useHash_) SwitchToHash(sink);
      }
    }
    // Busy rows: more than one miss in eight pixels in the row before.
    const uint32_t width = uint32_t(end - row_);
    const bool busy = bucketMisses_ * 8 > width;
    bucketMisses_ = 0;
    while (pixel < end) {
      if (useHash_)
        pixel = CodeWithHash(pixel, end, prefix, sink);
      else if (kWithTrie && !useBuckets_)
        pixel = CodeWithTrie(pixel, end, prefix, sink);
      else if (busy)
        pixel = CodeWithBuckets(pixel, end, true, prefix, sink);
      else
        pixel = CodeWithBuckets(pixel, end, false, prefix, sink);
    }
    pixelsBeforeRow_ += width;
  }

 private:
  // The standard hash until the row ends, or until a clear code hands the
  // coding back to a fast dictionary.
  [[gnu::always_inline]] const uint8_t* CodeWithHash(const uint8_t* pixel, const uint8_t* end,
                                                     uint32_t& prefix, CodeSink& sink) {
    return hash_.Code(pixel, end, prefix, sink, [&](const uint8_t* at) {
      if (hashOnly_) return false;
      RestartFast(at);
      useHash_ = false;
      return true;
    });
  }

  // The trie until the row ends, or until the hash or the bucket hash takes
  // over.
  [[gnu::always_inline]] const uint8_t* CodeWithTrie(const uint8_t* pixel, const uint8_t* end,
                                                     uint32_t& prefix, CodeSink& sink) {
    while (pixel < end) {
      pixel = trie_.FollowHeads(pixel, end, prefix);
      if (pixel == end) break;
      const uint32_t c = *pixel++;
      const uint32_t pixelBits = c << kTriePixelShift;
      uint32_t node;
      if (trie_.Find(pixelBits, prefix, &node)) continue;
      if (sink.HasFreeCode()) [[likely]] {
        const uint32_t keyBits = KeyBits(c, prefix);
        if (!shadow_.following()) [[likely]] {
          if (shadow_.Diverges(c, prefix)) [[unlikely]] {
            shadow_.Follow(clearCode_, sink.nextCode());
            trie_.BuildFromHistory(codeTable_, clearCode_, sink.nextCode());
          } else {
            shadow_.Record(sink.nextCode(), keyBits);
          }
        }
        if (shadow_.following()) {
          if (shadow_.Place(keyBits, sink.nextCode())) trie_.RemoveKeyZero();
          node = trie_.nodes()[prefix];
        }
        sink.Write(prefix);
        trie_.Insert(prefix, node, pixelBits, sink.TakeCode());
      } else {
        sink.Write(prefix);
        sink.Restart();
        RestartFast(pixel);
        if (useBuckets_) {
          prefix = c;
          return pixel;
        }
      }
      prefix = c;
    }
    return pixel;
  }

  // The bucket hash until the row ends, or until the hash or the trie takes
  // over.
  [[gnu::always_inline]] const uint8_t* CodeWithBuckets(const uint8_t* pixel, const uint8_t* end,
                                                        bool busy, uint32_t& prefix,
                                                        CodeSink& sink) {
    while (pixel < end) {
      const uint32_t c = *pixel++;
      BucketHash::Probe probe;
      if (buckets_.Find(c, prefix, busy, &probe)) continue;
      if (sink.HasFreeCode()) [[likely]] {
        if (shadow_.Diverges(c, prefix)) [[unlikely]] {
          // The pixel is coded again, by the hash.
          SwitchToHash(sink);
          return pixel - 1;
        }
        sink.Write(prefix);
        buckets_.Insert(probe, c, prefix, sink.TakeCode());
      } else {
        sink.Write(prefix);
        sink.Restart();
        RestartFast(pixel);
        if (kWithTrie && !useBuckets_) {
          prefix = c;
          return pixel;
        }
      }
      ++bucketMisses_;
      prefix = c;
    }
    return pixel;
  }

  // A fresh fast dictionary after a clear code in front of pixel: with the
  // trie, the one the last table's string lengths call for.
  [[gnu::always_inline]] void RestartFast(const uint8_t* pixel) {
    if constexpr (kWithTrie) {
      const uint32_t position = pixelsBeforeRow_ + uint32_t(pixel - row_);
      useBuckets_ =
          position - tableStart_ < kShortStringPixels * (kStandardCodeLimit - clearCode_ - 2);
      tableStart_ = position;
    }
    Start();
  }

  // The standard hash from here to the next clear code, as it would stand
  // after giving out the same codes.
  [[gnu::always_inline]] void SwitchToHash(const CodeSink& sink) {
    if (useBuckets_)
      buckets_.ToStandardHash(clearCode_, sink.nextCode());
    else if (!shadow_.following())
      BuildHashFromHistory(entries_, codeTable_, clearCode_, sink.nextCode());
    hash_.ForgetRecentChildren();
    useHash_ = true;
  }

  // Pixels per code below which strings count as short.
  static constexpr uint32_t kShortStringPixels = 4;

  uint32_t* const entries_;
  uint32_t* const codeTable_;
  const uint32_t clearCode_;
  const uint8_t* const row_;
  StandardHash<kWithTrie> hash_;
  Trie trie_;
  BucketHash buckets_;
  KeyZeroShadow shadow_;
  bool useHash_ = false;
  bool hashOnly_ = false;
  bool useBuckets_ = !kWithTrie;
  uint32_t pixelsBeforeRow_ = 0;
  uint32_t tableStart_ = 0;
  uint32_t bucketMisses_ = 0;
};

}  // namespace lzw
