// LZW decoder against a plain reference: a decoder that pushes every string
// onto its stack pixel by pixel and pops one pixel per output byte, with the
// same bit buffer, failure codes and overflow handling. Both decode the same
// streams - valid ones, damaged ones, junk - in the same row lengths, and
// after every call their results, written bytes (including the bytes they
// must leave alone), carried pixels, state and file positions must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "Gif.h"
#include "GifBuilder.h"
#include "KernelChecks.h"

namespace testgif {
namespace {

constexpr int32_t kCodeLimit = 4096;
constexpr int32_t kLongestWalk = 4097;

// The reference decoder. Its state is an lzw_decoder record too, so that the
// two can be compared field by field.
class ReferenceDecoder {
 public:
  ReferenceDecoder(V_HFILE file, int minCodeSize, int32_t stackSize)
      : file_(file), table_(kLzwTableEntries), stack_(size_t(stackSize)) {
    const int32_t clear = 1 << minCodeSize;
    s_.MinCodeSize = minCodeSize;
    s_.CodeWidth = minCodeSize + 1;
    s_.ClearCode = clear;
    s_.EndCode = clear + 1;
    s_.NextCode = clear + 2;
    s_.WidthLimit = 1 << (minCodeSize + 1);
    s_.BufferedBytes = 2;
    s_.FirstCodePending = 1;
    s_.StackSize = stackSize;
    for (int32_t i = 0; i < clear; ++i) table_[size_t(i)] = {0, i};
  }

  const lzw_decoder& state() const { return s_; }
  const std::vector<uint32_t>& stack() const { return stack_; }
  size_t stackDepth() const { return top_; }

  int32_t Decode(uint8_t* out, int32_t count) {
    const int32_t clear = s_.ClearCode;
    int32_t written = 0;
    while (written < count) {
      if (top_ > 0) {
        out[written++] = uint8_t(stack_[--top_]);
        continue;
      }
      int32_t code;
      if (!ReadCode(&code)) return FILTER_READ_FAILED;
      if (code == clear || s_.FirstCodePending) {
        s_.CodeWidth = s_.MinCodeSize + 1;
        s_.WidthLimit = 1 << s_.CodeWidth;
        s_.NextCode = clear + 2;
        while (code == clear) {
          if (s_.DataDone && s_.BitPos >= s_.BitEnd) return FILTER_BAD_FORMAT;
          if (!ReadCode(&code))
            return s_.DataDone && s_.BitPos >= s_.BitEnd ? FILTER_BAD_FORMAT : FILTER_READ_FAILED;
        }
        if (code != s_.EndCode) {
          s_.OldCode = code;
          s_.FirstChar = code;
          out[written++] = uint8_t(code);
          s_.FirstCodePending = 0;
          continue;
        }
      }
      if (code == s_.EndCode) {
        uint8_t discard[256];
        int32_t length = 1;
        while (length > 0) length = ReadDataBlock(&s_, file_, discard);
        // The row is short of pixels either way.
        return FILTER_READ_FAILED;
      }
      // The string, last pixel first.
      int32_t c = code;
      int32_t walk = code;
      std::vector<uint32_t> pixels;
      if (code >= s_.NextCode) {
        c = s_.NextCode;
        pixels.push_back(uint32_t(s_.FirstChar));
        walk = s_.OldCode;
      }
      while (walk >= clear && walk < kCodeLimit && int32_t(pixels.size()) < kLongestWalk) {
        pixels.push_back(uint32_t(table_[size_t(walk)].Suffix));
        walk = table_[size_t(walk)].Prefix;
      }
      if (walk >= kCodeLimit) return FILTER_BAD_FORMAT;
      if (walk >= clear || pixels.size() + 1 > stack_.size() - top_) {
        // Pushed pixel by pixel until the stack is full (a cycle fills it).
        int32_t at = code;
        if (code >= s_.NextCode) {
          if (top_ < stack_.size()) stack_[top_++] = uint32_t(s_.FirstChar);
          at = s_.OldCode;
        }
        while (at >= clear && at < kCodeLimit && top_ < stack_.size()) {
          stack_[top_++] = uint32_t(table_[size_t(at)].Suffix);
          at = table_[size_t(at)].Prefix;
        }
        return FILTER_DECODER_OVERFLOW;
      }
      pixels.push_back(uint32_t(walk));
      for (uint32_t p : pixels) stack_[top_++] = p;
      s_.FirstChar = walk;
      if (s_.NextCode < kCodeLimit) {
        table_[size_t(s_.NextCode)] = {s_.OldCode, s_.FirstChar};
        ++s_.NextCode;
        if (s_.NextCode >= s_.WidthLimit && s_.WidthLimit < kCodeLimit) {
          s_.WidthLimit <<= 1;
          ++s_.CodeWidth;
        }
      }
      s_.OldCode = c;
    }
    return 0;
  }

 private:
  bool ReadCode(int32_t* code) {
    if (s_.BitPos + s_.CodeWidth > s_.BitEnd && !Fill()) return false;
    uint32_t value = 0;
    for (int32_t k = 0; k < s_.CodeWidth; ++k) {
      const int32_t bit = s_.BitPos + k;
      value |= uint32_t((s_.InputBytes[bit / 8] >> (bit % 8)) & 1) << k;
    }
    s_.BitPos += s_.CodeWidth;
    *code = int32_t(value);
    return true;
  }

  // False when the code does not fit (data ended) or a read failed.
  bool Fill() {
    uint8_t* input = s_.InputBytes;
    input[0] = input[s_.BufferedBytes - 2];
    input[1] = input[s_.BufferedBytes - 1];
    const int32_t n = ReadDataBlock(&s_, file_, input + 2);
    if (n < 0) return false;
    if (n == 0) s_.DataDone = 1;
    s_.BitPos += 16 - s_.BitEnd;
    s_.BufferedBytes = n + 2;
    s_.BitEnd = 8 * s_.BufferedBytes;
    if (s_.BitPos + s_.CodeWidth < s_.BitEnd) return true;
    if (n != 0) {
      const int32_t second = ReadDataBlock(&s_, file_, input + s_.BufferedBytes);
      if (second < 0) return s_.BitPos + s_.CodeWidth == s_.BitEnd;
      if (second == 0) {
        s_.DataDone = 1;
      } else {
        s_.BufferedBytes += second;
        s_.BitEnd += 8 * second;
        if (s_.BitPos + s_.CodeWidth < s_.BitEnd) return true;
      }
    }
    return s_.BitPos + s_.CodeWidth == s_.BitEnd;
  }

  V_HFILE file_;
  lzw_decoder s_{};
  std::vector<LzwTableEntry> table_;
  std::vector<uint32_t> stack_;
  size_t top_ = 0;
};

struct Stream {
  std::string what;
  Bytes file;  // data sub-blocks
  int minCodeSize;
  std::vector<int32_t> rows;  // pixels asked for per call, in turn
  int32_t stackSize = kLzwStackEntries;
};

// Decodes the stream with both decoders and compares them after every call;
// after a failure, three more calls go on from the state it left.
void ExpectSameAsReference(const Stream& s) {
  SCOPED_TRACE(s.what);
  PutMemoryFile(u"mem:lzw-ref-a.bin", s.file);
  PutMemoryFile(u"mem:lzw-ref-b.bin", s.file);
  V_HFILE fileA = V_RedirectedOpen(u"mem:lzw-ref-a.bin", V_OPEN_READ, V_SHARE_READ);
  V_HFILE fileB = V_RedirectedOpen(u"mem:lzw-ref-b.bin", V_OPEN_READ, V_SHARE_READ);
  ASSERT_NE(fileA, V_INVALID_HFILE);
  ASSERT_NE(fileB, V_INVALID_HFILE);

  std::vector<LzwTableEntry> table(kLzwTableEntries, LzwTableEntry{0, 0});
  std::vector<uint32_t> stack(size_t(s.stackSize) + 1, 0xDEADBEEF);
  lzw_decoder d{};
  d.StackSize = s.stackSize;
  ASSERT_EQ(InitDecoder(&d, s.minCodeSize, table.data(), stack.data()), 0);
  ReferenceDecoder ref(fileB, s.minCodeSize, s.stackSize);

  int failuresLeft = 4;
  for (size_t call = 0; call < s.rows.size() && failuresLeft > 0; ++call) {
    const int32_t count = s.rows[call];
    // Rows start with bytes of their own, which untouched pixels keep.
    std::vector<uint8_t> out(size_t(count) + 8);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + call * 13 + 1);
    std::vector<uint8_t> expected = out;
    const int32_t status = DecodePixels(&d, fileA, table.data(), stack.data(), out.data(), count);
    const int32_t refStatus = ref.Decode(expected.data(), count);
    const lzw_decoder& r = ref.state();
    ASSERT_EQ(status, refStatus) << "call " << call;
    ASSERT_EQ(out, expected) << "call " << call << " of " << count << " pixels";
    ASSERT_EQ(size_t(d.StackTop - stack.data()), ref.stackDepth()) << "call " << call;
    // Carried pixels count by their low byte, which is what goes out.
    ASSERT_TRUE(std::equal(stack.data(), d.StackTop, ref.stack().data(),
                           [](uint32_t a, uint32_t b) { return uint8_t(a) == uint8_t(b); }))
        << "call " << call;
    ASSERT_EQ(stack[size_t(s.stackSize)], 0xDEADBEEFu) << "wrote past the stack";
    ASSERT_EQ(d.BitPos, r.BitPos);
    ASSERT_EQ(d.BitEnd, r.BitEnd);
    ASSERT_EQ(d.BufferedBytes, r.BufferedBytes);
    ASSERT_EQ(d.CodeWidth, r.CodeWidth);
    ASSERT_EQ(d.WidthLimit, r.WidthLimit);
    ASSERT_EQ(d.NextCode, r.NextCode);
    ASSERT_EQ(d.OldCode, r.OldCode);
    ASSERT_EQ(d.FirstChar, r.FirstChar);
    ASSERT_EQ(d.FirstCodePending, r.FirstCodePending);
    ASSERT_EQ(d.DataDone, r.DataDone);
    ASSERT_EQ(d.TerminatorSeen, r.TerminatorSeen);
    ASSERT_EQ(V_RedirectedSeek(fileA, 0, V_SEEK_CUR), V_RedirectedSeek(fileB, 0, V_SEEK_CUR));
    if (status != 0) --failuresLeft;
  }
  V_RedirectedClose(fileA);
  V_RedirectedClose(fileB);
  V_MemoryFileRemove(u"mem:lzw-ref-a.bin");
  V_MemoryFileRemove(u"mem:lzw-ref-b.bin");
}

Bytes DataBlocks(const Bytes& stream, int maxBlock) {
  GifBuilder b;
  b.SubBlocks(stream, maxBlock);
  return b.bytes();
}

std::vector<uint8_t> Pixels(std::mt19937& random, size_t n, int colors, int runLength) {
  std::vector<uint8_t> pixels;
  while (pixels.size() < n) {
    const uint8_t c = uint8_t(random() % uint32_t(colors));
    const size_t run = 1 + random() % uint32_t(runLength);
    for (size_t i = 0; i < run && pixels.size() < n; ++i) pixels.push_back(c);
  }
  return pixels;
}

// Row lengths that cover the image and then ask for more than is left.
std::vector<int32_t> Rows(std::mt19937& random, size_t total, int32_t width) {
  std::vector<int32_t> rows;
  for (size_t at = 0; at < total + 6000; at += size_t(rows.back()))
    rows.push_back(width > 0 ? width : int32_t(1 + random() % 3000));
  return rows;
}

struct Shape {
  int minCodeSize;
  int colors;
  int runLength;  // 1: noise; longer: long strings
  int maxBlock;
  int32_t width;  // 0: a random length per call
};

const Shape kShapes[] = {
    {8, 256, 1, 255, 4000}, {8, 256, 3, 255, 640}, {8, 256, 1, 1, 97},    {8, 16, 60, 255, 333},
    {8, 4, 200, 255, 2000}, {8, 2, 900, 255, 0},   {4, 16, 5, 7, 17},     {2, 4, 40, 255, 24},
    {1, 2, 30, 3, 1000},    {0, 1, 1, 255, 800},   {3, 8, 1000, 2, 100},  {6, 64, 2, 255, 16},
    {8, 256, 8, 255, 1},    {5, 32, 12, 254, 0},   {9, 256, 4, 255, 500}, {12, 256, 2, 255, 64},
};

TEST(LzwDecoderReference, ValidStreamsInManyRowLengths) {
  std::mt19937 random(99);
  for (const Shape& shape : kShapes) {
    const std::vector<uint8_t> pixels = Pixels(random, 40000, shape.colors, shape.runLength);
    Stream s{"m " + std::to_string(shape.minCodeSize) + " width " + std::to_string(shape.width),
             DataBlocks(LzwEncode(pixels, shape.minCodeSize), shape.maxBlock), shape.minCodeSize,
             Rows(random, pixels.size(), shape.width)};
    ExpectSameAsReference(s);
  }
}

TEST(LzwDecoderReference, DamagedStreams) {
  // Valid streams with a few bytes changed: codes past the table after a
  // clear, chains through an earlier table, cycles, early end codes.
  std::mt19937 random(2024);
  for (int round = 0; round < 300; ++round) {
    const Shape& shape = kShapes[size_t(round) % std::size(kShapes)];
    const std::vector<uint8_t> pixels =
        Pixels(random, 6000 + random() % 20000, shape.colors, shape.runLength);
    Bytes stream = LzwEncode(pixels, shape.minCodeSize);
    const int changes = 1 + int(random() % 6);
    for (int i = 0; i < changes; ++i) stream[random() % stream.size()] = uint8_t(random());
    Stream s{"round " + std::to_string(round), DataBlocks(stream, shape.maxBlock),
             shape.minCodeSize, Rows(random, pixels.size(), shape.width)};
    ExpectSameAsReference(s);
  }
}

TEST(LzwDecoderReference, JunkStreams) {
  std::mt19937 random(77);
  for (int round = 0; round < 300; ++round) {
    const int m = int(random() % 13);
    Bytes junk(1 + random() % 3000);
    for (auto& b : junk) b = uint8_t(random());
    Stream s{"junk " + std::to_string(round), DataBlocks(junk, int(1 + random() % 255)), m,
             Rows(random, 20000, int32_t(random() % 4) == 0 ? 0 : int32_t(1 + random() % 2000))};
    ExpectSameAsReference(s);
  }
}

TEST(LzwDecoderReference, SmallStacks) {
  std::mt19937 random(5);
  for (int32_t stackSize : {1, 2, 3, 17, 300, 4096, 16383}) {
    const std::vector<uint8_t> pixels = Pixels(random, 30000, 2, 3000);
    Stream s{"stack " + std::to_string(stackSize), DataBlocks(LzwEncode(pixels, 2), 255), 2,
             Rows(random, pixels.size(), 700), stackSize};
    ExpectSameAsReference(s);
  }
}

TEST(LzwDecoderReference, CallsAfterACycleOverflowGoOn) {
  // The cycle of the decoder test (6 -> 7 -> 6 after a clear), then more
  // data: the calls after the overflow first give the pixels left on the
  // stack, then go on decoding with the table as it is.
  BitPacker packer;
  for (auto [value, width] : std::vector<std::pair<uint32_t, int>>{
           {4, 3}, {1, 3}, {1, 3}, {6, 3}, {4, 4}, {7, 3}, {6, 3}, {6, 3}, {7, 4}})
    packer.Put(value, width);
  std::mt19937 random(8);
  for (int i = 0; i < 3000; ++i) packer.Put(random() % 12, 4);
  packer.Put(5, 4);
  std::vector<int32_t> rows(40, 600);
  rows[0] = 64;
  Stream s{"cycle", DataBlocks(packer.Finish(), 255), 2, rows};
  ExpectSameAsReference(s);
}

}  // namespace
}  // namespace testgif
