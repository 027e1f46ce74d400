// Where the encoder's codes go: the code space (the next free code, and the
// code width that grows with it) and the bit packing into data sub-blocks of
// 254 bytes, least significant bit first.
//
// Codes gather in a 64-bit accumulator that goes to the sub-block 32 bits at
// a time. Drain moves the complete bytes into the sub-block, so that what has
// been written at a row boundary, and when coding stops, is exactly what a
// byte-at-a-time coder would have written by then.
//
// Every method is inlined into the coding loop, and the sink's address is
// never taken, so its fields live in registers; the sub-block buffer lies
// outside it, since its address goes to the kernel's write.
#pragma once

#include <bit>
#include <cstring>

#include "Gif.h"
#include "LzwStatus.h"

namespace lzw {

// Full sub-blocks carry this many data bytes.
inline constexpr int32_t kDataBlockBytes = 254;
// The sub-block buffer: a full sub-block and room for one 32-bit store past it.
inline constexpr int32_t kSinkBufferBytes = kDataBlockBytes + 8;

// Writes one sub-block: its size byte, then its data.
[[nodiscard]] LzwStatus WriteDataBlock(V_HFILE file, const uint8_t* block, int32_t count);

class CodeSink {
 public:
  // Continues the coder state of the record (its code width, bits and code
  // counter); maxCodeWidth and codeLimit bound the code space.
  [[gnu::always_inline]] CodeSink(V_HFILE file, uint8_t* block, const LZW_ENCODER& record,
                                  int32_t maxCodeWidth, uint32_t codeLimit)
      : file_(file),
        block_(block),
        maxCodeWidth_(maxCodeWidth),
        codeLimit_(codeLimit),
        initialWidth_(record.InitialWidth),
        clearCode_(uint32_t(record.ClearCode)),
        endCode_(uint32_t(record.EndCode)),
        codeWidth_(record.CodeWidth),
        codeMask_((1u << record.CodeWidth) - 1),
        maxCode_(record.MaxCode),
        nextCode_(record.NextCode) {
    // Bits the record already holds go first, as the first code would find
    // them in the bit buffer.
    if (record.BitCount > 0 && record.BitCount <= 16) {
      bits_ = record.BitBuffer & ((1u << record.BitCount) - 1);
      bitCount_ = record.BitCount;
    }
  }

  [[gnu::always_inline]] uint32_t clearCode() const { return clearCode_; }
  [[gnu::always_inline]] uint32_t codeLimit() const { return codeLimit_; }
  [[gnu::always_inline]] uint32_t nextCode() const { return uint32_t(nextCode_); }
  // True while the code space has a free code.
  [[gnu::always_inline]] bool HasFreeCode() const { return uint32_t(nextCode_) < codeLimit_; }
  // Gives out the next free code.
  [[gnu::always_inline]] uint32_t TakeCode() { return uint32_t(nextCode_++); }
  [[gnu::always_inline]] LzwStatus status() const { return status_; }

  // One code at the current width; the width grows by a bit once the next
  // free code no longer fits (MaxCode pinned to the code limit at the widest
  // code). The end code also flushes every pending bit and the last, shorter
  // sub-block.
  [[gnu::always_inline]] void Write(uint32_t code) {
    Put(code);
    if (nextCode_ > maxCode_) [[unlikely]] {
      ++codeWidth_;
      maxCode_ = codeWidth_ == maxCodeWidth_ ? int32_t(codeLimit_) : (1 << codeWidth_) - 1;
      codeMask_ = (1u << codeWidth_) - 1;
    }
    if (code == endCode_) [[unlikely]] {
      Drain(false);
      Drain(true);
      if (blockCount_ > 0) {
        Fail(WriteDataBlock(file_, block_, blockCount_));
        blockCount_ = 0;
      }
    }
  }

  // The code space is used up: a clear code at the current width, then the
  // codes start again at the initial width.
  [[gnu::always_inline]] void Restart() {
    nextCode_ = int32_t(clearCode_) + 2;
    Put(clearCode_);
    codeWidth_ = initialWidth_;
    maxCode_ = (1 << codeWidth_) - 1;
    codeMask_ = uint32_t(maxCode_);
  }

  [[gnu::always_inline]] void WriteEnd() { Write(endCode_); }

  // Moves the complete bytes of the accumulator into the sub-block, writing
  // it whenever it holds 254 bytes; afterwards fewer than 8 bits wait. With
  // pad set the last bits go out too, padded to a byte with zeros.
  [[gnu::always_inline]] void Drain(bool pad) {
    while (bitCount_ >= (pad ? 1 : 8)) {
      block_[blockCount_++] = uint8_t(bits_);
      bits_ >>= 8;
      bitCount_ -= 8;
      if (blockCount_ >= kDataBlockBytes) {
        Fail(WriteDataBlock(file_, block_, blockCount_));
        blockCount_ = 0;
      }
    }
  }

  // The record keeps the coder's state as it stands: fewer than 8 bits (or
  // the count the end code's padding left) and the unwritten bytes.
  [[gnu::always_inline]] void SaveTo(LZW_ENCODER* record) const {
    record->CodeWidth = codeWidth_;
    record->MaxCode = maxCode_;
    record->NextCode = nextCode_;
    record->ClearPending = 0;
    record->BitBuffer = uint32_t(bits_);
    record->BitCount = bitCount_;
    record->BlockCount = blockCount_;
    std::memcpy(record->Block, block_, size_t(blockCount_));
  }

 private:
  [[gnu::always_inline]] static void StoreLittle32(uint8_t* out, uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, &value, sizeof(value));
    } else {
      out[0] = uint8_t(value);
      out[1] = uint8_t(value >> 8);
      out[2] = uint8_t(value >> 16);
      out[3] = uint8_t(value >> 24);
    }
  }

  // Appends one code at the current width. Every 32 bits go to the
  // sub-block at once; a full sub-block is written and what lay past its
  // 254 bytes moves to the front. A code has no bits above the current width
  // unless the host gave pixels too large for the code size; such bits are
  // cut off, as masking the bit buffer before the next code would do.
  //
  // The low 32 bits are stored whether or not they are complete, and the
  // count moves on only when they are: whether a code completes a word
  // follows no pattern a branch could learn.
  [[gnu::always_inline]] void Put(uint32_t code) {
    bits_ |= uint64_t(code & codeMask_) << bitCount_;
    bitCount_ += codeWidth_;
    StoreLittle32(block_ + blockCount_, uint32_t(bits_));
    const int32_t wordBits = bitCount_ & 32;
    bits_ >>= wordBits;
    bitCount_ -= wordBits;
    blockCount_ += wordBits >> 3;
    if (blockCount_ >= kDataBlockBytes) [[unlikely]] {
      Fail(WriteDataBlock(file_, block_, kDataBlockBytes));
      blockCount_ -= kDataBlockBytes;
      for (int32_t k = 0; k < blockCount_; ++k) block_[k] = block_[kDataBlockBytes + k];
    }
  }

  // The first failed write is the one reported; coding goes on to the row's
  // end either way.
  [[gnu::always_inline]] void Fail(LzwStatus status) {
    if (status != LzwStatus::kOk) status_ = status;
  }

  const V_HFILE file_;
  uint8_t* const block_;
  const int32_t maxCodeWidth_;
  const uint32_t codeLimit_;
  const int32_t initialWidth_;
  const uint32_t clearCode_;
  const uint32_t endCode_;
  uint64_t bits_ = 0;  // pending bits, the oldest lowest
  int32_t bitCount_ = 0;
  int32_t codeWidth_;
  uint32_t codeMask_;
  int32_t maxCode_;
  int32_t nextCode_;
  int32_t blockCount_ = 0;
  LzwStatus status_ = LzwStatus::kOk;
};

}  // namespace lzw
