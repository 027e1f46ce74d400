// LZW decoder: hand-built code streams through InitDecoder and DecodePixels,
// round trips through the test builder's independent coder, sub-block
// boundaries, row splits and the failure codes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "Gif.h"
#include "GifBuilder.h"
#include "KernelChecks.h"

namespace testgif {
namespace {

struct Code {
  uint32_t value;
  int width;
};

Bytes Pack(const std::vector<Code>& codes) {
  BitPacker packer;
  for (const Code& c : codes) packer.Put(c.value, c.width);
  return packer.Finish();
}

// Data sub-blocks of at most maxBlock bytes, the terminator, then `after`.
Bytes DataBlocks(const Bytes& stream, int maxBlock = 255, const Bytes& after = {}) {
  GifBuilder b;
  b.SubBlocks(stream, maxBlock);
  b.Raw(after);
  return b.bytes();
}

// Sub-blocks of exactly the given lengths over the stream (the last takes
// the rest, cut at 255), then the terminator.
Bytes DataBlocksOfLengths(const Bytes& stream, const std::vector<int>& lengths) {
  Bytes out;
  size_t at = 0;
  for (size_t i = 0; at < stream.size(); ++i) {
    size_t n = i < lengths.size() ? size_t(lengths[i]) : 255;
    n = std::min(n, stream.size() - at);
    out.push_back(uint8_t(n));
    out.insert(out.end(), stream.begin() + long(at), stream.begin() + long(at + n));
    at += n;
  }
  out.push_back(0);
  return out;
}

// A decoder over a memory file, with the table and stack the loader gives it:
// their memory holds what tableFill and stackFill say before InitDecoder,
// as reused or freshly allocated memory may.
class Decoder {
 public:
  Decoder(const Bytes& file, int minCodeSize, int32_t stackSize = kLzwStackEntries,
          LzwTableEntry tableFill = {0, 0}, uint32_t stackFill = 0xDEADBEEF)
      : table_(kLzwTableEntries, tableFill), stack_(size_t(stackSize) + 1, stackFill) {
    PutMemoryFile(u"mem:lzw.bin", file);
    handle_ = V_RedirectedOpen(u"mem:lzw.bin", V_OPEN_READ, V_SHARE_READ);
    state_.StackSize = stackSize;
    EXPECT_EQ(InitDecoder(&state_, minCodeSize, table_.data(), stack_.data()), 0);
  }
  ~Decoder() {
    if (handle_ != V_INVALID_HFILE) V_RedirectedClose(handle_);
    V_MemoryFileRemove(u"mem:lzw.bin");
  }
  int32_t Decode(uint8_t* out, int32_t count) {
    return DecodePixels(&state_, handle_, table_.data(), stack_.data(), out, count);
  }
  // Decodes rows of `rowLength` until `total` pixels or a non-zero result.
  int32_t DecodeAll(std::vector<uint8_t>* pixels, int32_t total, int32_t rowLength) {
    pixels->assign(size_t(total), 0xEE);
    for (int32_t at = 0; at < total; at += rowLength) {
      int32_t n = std::min(rowLength, total - at);
      int32_t status = Decode(pixels->data() + at, n);
      if (status != 0) return status;
    }
    return 0;
  }
  int64_t Position() const { return V_RedirectedSeek(handle_, 0, V_SEEK_CUR); }
  V_HFILE handle() const { return handle_; }
  lzw_decoder& state() { return state_; }
  uint32_t* stack() { return stack_.data(); }

 private:
  std::vector<LzwTableEntry> table_;
  std::vector<uint32_t> stack_;  // one guard entry past StackSize
  lzw_decoder state_{};
  V_HFILE handle_ = V_INVALID_HFILE;
};

// A dictionary coder that never sends a clear code: once the table is full
// it goes on with 12-bit codes and no new entries.
Bytes EncodeWithoutClear(const std::vector<uint8_t>& pixels, int minCodeSize) {
  const int clear = 1 << minCodeSize;
  BitPacker out;
  int width = minCodeSize + 1;
  int next = clear + 2;
  std::map<std::pair<int, int>, int> table;
  auto emit = [&](int code) {
    out.Put(uint32_t(code), width);
    if (next > (1 << width) - 1 && width < 12) ++width;
  };
  int prefix = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    auto it = table.find({prefix, pixels[i]});
    if (it != table.end()) {
      prefix = it->second;
      continue;
    }
    emit(prefix);
    if (next < 4096) table[{prefix, pixels[i]}] = next++;
    prefix = pixels[i];
  }
  emit(prefix);
  out.Put(uint32_t(clear + 1), width);
  return out.Finish();
}

std::vector<uint8_t> RandomPixels(size_t n, int colors, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> pixels(n);
  for (auto& p : pixels) p = uint8_t(random() % uint32_t(colors));
  return pixels;
}

// Runs of a few colours, so that strings grow long.
std::vector<uint8_t> RunPixels(size_t n, int colors, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> pixels;
  while (pixels.size() < n) {
    uint8_t c = uint8_t(random() % uint32_t(colors));
    size_t run = 1 + random() % 40;
    for (size_t i = 0; i < run && pixels.size() < n; ++i) pixels.push_back(c);
  }
  return pixels;
}

TEST(InitDecoder, SetsUpTheFirstTableForEachCodeSize) {
  for (int m = 0; m <= 12; ++m) {
    Decoder d(DataBlocks({}), m);
    const lzw_decoder& s = d.state();
    EXPECT_EQ(s.MinCodeSize, m);
    EXPECT_EQ(s.CodeWidth, m + 1);
    EXPECT_EQ(s.ClearCode, 1 << m);
    EXPECT_EQ(s.EndCode, (1 << m) + 1);
    EXPECT_EQ(s.NextCode, (1 << m) + 2);
    EXPECT_EQ(s.WidthLimit, 1 << (m + 1));
    EXPECT_EQ(s.BitPos, 0);
    EXPECT_EQ(s.BitEnd, 0);
    EXPECT_EQ(s.BufferedBytes, 2);
    EXPECT_EQ(s.DataDone, 0u);
    EXPECT_EQ(s.TerminatorSeen, 0u);
    EXPECT_EQ(s.FirstCodePending, 1u);
    EXPECT_EQ(s.StackTop, d.stack());
    EXPECT_EQ(s.StackLimit, d.stack() + kLzwStackEntries);
  }
}

// Hand-built streams: the pixels they give and the result of asking for
// `ask` pixels at once.
struct StreamCase {
  const char* name;
  int minCodeSize;
  std::vector<Code> codes;
  int32_t ask;
  int32_t status;
  std::vector<uint8_t> pixels;  // the first pixels written; the rest stay 0xEE
};

class HandStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HandStreams, DecodeToTheExpectedPixels) {
  const StreamCase& c = GetParam();
  Decoder d(DataBlocks(Pack(c.codes)), c.minCodeSize);
  std::vector<uint8_t> out(size_t(c.ask) + 4, 0xEE);
  EXPECT_EQ(d.Decode(out.data(), c.ask), c.status);
  // A failed call tells how far it wrote, for a caller that asked for
  // several rows at once.
  EXPECT_EQ(d.state().Written, c.status == 0 ? c.ask : int32_t(c.pixels.size()));
  std::vector<uint8_t> expected = c.pixels;
  expected.resize(out.size(), 0xEE);
  EXPECT_EQ(out, expected);
}

// m = 2: codes start at 3 bits, ClearCode 4, EndCode 5, first free slot 6;
// the width grows to 4 bits once slot 7 is filled.
const StreamCase kHandStreams[] = {
    {"NoLeadingClearCode", 2, {{1, 3}, {1, 3}, {6, 3}, {5, 4}}, 4, 0, {1, 1, 1, 1}},
    {"ClearThenTwoColours", 2, {{4, 3}, {0, 3}, {1, 3}, {6, 3}, {5, 4}}, 4, 0, {0, 1, 0, 1}},
    {"NextCodeThenNextCodeAcrossWidthChange",
     2,
     {{4, 3}, {2, 3}, {3, 3}, {7, 3}, {8, 4}, {6, 4}, {5, 4}},
     9,
     0,
     {2, 3, 3, 3, 3, 3, 3, 2, 3}},
    {"CodeBeyondNextCodeDecodesAsNextCode", 2, {{4, 3}, {2, 3}, {7, 3}, {5, 3}}, 3, 0, {2, 2, 2}},
    {"EndCodeInMidRowLeavesTheRestUnwritten",
     2,
     {{4, 3}, {1, 3}, {2, 3}, {3, 3}, {5, 4}},
     6,
     -7,
     {1, 2, 3}},
    {"ClearCodesInARunAreOneClear",
     2,
     {{4, 3}, {4, 3}, {4, 3}, {1, 3}, {2, 3}, {5, 3}},
     3,
     -7,
     {1, 2}},
    {"EndCodeRightAfterClearEndsTheData", 2, {{4, 3}, {1, 3}, {4, 3}, {5, 3}, {1, 3}}, 3, -7, {1}},
    // m = 1: the first entry (slot 4) is added with the second code, which
    // is still read at 2 bits; the width grows to 3 bits after it.
    {"MinimumCodeSizeOne", 1, {{2, 2}, {1, 2}, {0, 2}, {4, 3}, {3, 3}}, 4, 0, {1, 0, 1, 0}},
    {"EndCodeAsTheFirstCodeEndsTheData", 2, {{5, 3}, {1, 3}}, 2, -7, {}},
    {"ClearInMidStreamResetsTheWidth",
     2,
     {{4, 3}, {0, 3}, {0, 3}, {6, 3}, {4, 4}, {3, 3}, {3, 3}, {5, 3}},
     7,
     -7,
     {0, 0, 0, 0, 3, 3}},
    // 16 bits of data ending with a clear code: nothing is left for the
    // code after it.
    {"DataEndsWhereTheCodeAfterAClearIsDue", 3, {{8, 4}, {1, 4}, {2, 4}, {8, 4}}, 5, -9, {1, 2}},
    // A clear code followed by one bit of padding: too few bits, not none.
    {"DataEndsWithBitsLeftAfterAClear", 2, {{4, 3}, {1, 3}, {4, 3}, {1, 3}, {4, 3}}, 5, -7, {1, 1}},
    // 9 bits of codes and 7 of padding: the padding holds two more 0 codes.
    {"DataEndsBeforeTheImageIsComplete", 2, {{4, 3}, {1, 3}, {2, 3}}, 5, -7, {1, 2, 0, 0}},
    {"NoDataAtAll", 2, {}, 3, -7, {}},
};

INSTANTIATE_TEST_SUITE_P(Lzw, HandStreams, ::testing::ValuesIn(kHandStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodePixels, ZeroPixelsReturnAtOnceAndReadNothing) {
  Decoder d(DataBlocks(Pack({{4, 3}, {1, 3}, {5, 3}})), 2);
  uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(d.Decode(out, 0), 0);
  EXPECT_EQ(d.Position(), 0);
  EXPECT_EQ(d.state().BitEnd, 0);
  EXPECT_EQ(out[0], 0xEE);
}

TEST(DecodePixels, EndCodeLeavesTheFileBehindTheTerminator) {
  // The end code comes before the data's last sub-block: that sub-block and
  // the terminator are read past.
  Bytes stream = Pack({{4, 3}, {1, 3}, {2, 3}, {5, 3}});
  Bytes file = DataBlocks(stream, 255);
  file.pop_back();  // the terminator
  file.insert(file.end(), {3, 9, 9, 9, 0, 0x3B, 0x3B});
  Decoder d(file, 2);
  std::vector<uint8_t> out(8, 0xEE);
  EXPECT_EQ(d.Decode(out.data(), 8), FILTER_READ_FAILED);
  EXPECT_EQ(d.Position(), int64_t(file.size() - 2));
  EXPECT_EQ(d.state().TerminatorSeen, 1u);
  // A later call decodes from the bits left and then runs out.
  EXPECT_EQ(d.Decode(out.data(), 8), -7);
}

TEST(DecodePixels, FullTableWithoutClearKeepsDecodingAtTwelveBits) {
  std::vector<uint8_t> pixels = RandomPixels(30000, 256, 7);
  Decoder d(DataBlocks(EncodeWithoutClear(pixels, 8)), 8);
  std::vector<uint8_t> out;
  ASSERT_EQ(d.DecodeAll(&out, int32_t(pixels.size()), 100), 0);
  EXPECT_EQ(out, pixels);
  EXPECT_EQ(d.state().NextCode, 4096);
  EXPECT_EQ(d.state().CodeWidth, 12);
  EXPECT_EQ(d.state().WidthLimit, 4096);
}

TEST(DecodePixels, WidthGrowsAtTheTableLimits) {
  // m = 8: 9 bits until NextCode reaches 512, 10 until 1024, 11 until 2048.
  std::vector<uint8_t> pixels = RandomPixels(20000, 256, 3);
  Decoder d(DataBlocks(EncodeWithoutClear(pixels, 8)), 8);
  std::vector<uint8_t> out(1);
  std::map<int, int> widthAt;  // NextCode -> CodeWidth seen at it
  for (size_t i = 0; i < pixels.size(); ++i) {
    ASSERT_EQ(d.Decode(out.data(), 1), 0);
    ASSERT_EQ(out[0], pixels[i]) << "pixel " << i;
    widthAt[d.state().NextCode] = d.state().CodeWidth;
  }
  EXPECT_EQ(widthAt[511], 9);
  EXPECT_EQ(widthAt[512], 10);
  EXPECT_EQ(widthAt[1023], 10);
  EXPECT_EQ(widthAt[1024], 11);
  EXPECT_EQ(widthAt[2047], 11);
  EXPECT_EQ(widthAt[2048], 12);
}

// Round trips through the builder's coder, with the data cut into sub-blocks
// of many sizes (1-byte sub-blocks put every 12-bit code across three of
// them) and read in rows of many lengths (strings straddle rows).
struct RoundTripCase {
  int minCodeSize;
  int colors;
  bool runs;
  int maxBlock;
  int rowLength;
};

class RoundTrips : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrips, GiveBackThePixels) {
  const RoundTripCase& c = GetParam();
  std::vector<uint8_t> pixels =
      c.runs ? RunPixels(20000, c.colors, 11) : RandomPixels(20000, c.colors, uint32_t(c.maxBlock));
  Decoder d(DataBlocks(LzwEncode(pixels, c.minCodeSize), c.maxBlock, {0x3B}), c.minCodeSize);
  std::vector<uint8_t> out;
  ASSERT_EQ(d.DecodeAll(&out, int32_t(pixels.size()), c.rowLength), 0);
  EXPECT_EQ(out, pixels);
  // One more pixel meets the end code, which reads up to the terminator:
  // the data holds no more pixels, and the call says it came short.
  uint8_t extra = 0xEE;
  EXPECT_EQ(d.Decode(&extra, 1), FILTER_READ_FAILED);
  EXPECT_EQ(extra, 0xEE);
  EXPECT_EQ(d.state().TerminatorSeen, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lzw, RoundTrips,
    ::testing::Values(RoundTripCase{8, 256, false, 255, 20000}, RoundTripCase{8, 256, false, 1, 97},
                      RoundTripCase{8, 256, false, 2, 1}, RoundTripCase{8, 256, false, 3, 640},
                      RoundTripCase{8, 256, true, 1, 33}, RoundTripCase{8, 4, true, 254, 7},
                      RoundTripCase{2, 4, true, 1, 5}, RoundTripCase{2, 4, false, 7, 320},
                      RoundTripCase{3, 8, true, 255, 64}, RoundTripCase{4, 16, false, 1, 13},
                      RoundTripCase{11, 256, false, 1, 1000},
                      RoundTripCase{11, 256, true, 255, 3}));

TEST(DecodePixels, OneByteSubBlockInsideTwelveBitCodes) {
  // Sub-blocks alternate between 1 byte and longer ones at every phase of
  // the 12-bit codes.
  std::vector<uint8_t> pixels = RandomPixels(12000, 256, 5);
  Bytes stream = EncodeWithoutClear(pixels, 8);
  for (int phase = 1; phase <= 4; ++phase) {
    std::vector<int> lengths;
    for (int i = 0; i < 400; ++i) lengths.push_back(i % 2 == 0 ? 1 : phase);
    for (int i = 0; i < 400; ++i) lengths.push_back(i % 3 == 0 ? 1 : 255);
    Decoder d(DataBlocksOfLengths(stream, lengths), 8);
    std::vector<uint8_t> out;
    ASSERT_EQ(d.DecodeAll(&out, int32_t(pixels.size()), 333), 0) << "phase " << phase;
    EXPECT_EQ(out, pixels) << "phase " << phase;
  }
}

TEST(DecodePixels, StringLongerThanTheStackIsAnOverflow) {
  // Stack of 2 entries; code 6 spells 2 pixels (fits), code 7 spells 3.
  Bytes stream = Pack({{4, 3}, {1, 3}, {6, 3}, {7, 3}, {5, 4}});
  {
    Decoder d(DataBlocks(stream), 2, 2);
    std::vector<uint8_t> out(6, 0xEE);
    EXPECT_EQ(d.Decode(out.data(), 6), -77);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[2], 1);
    EXPECT_LE(d.state().StackTop, d.stack() + 2);
    EXPECT_EQ(d.stack()[2], 0xDEADBEEFu) << "wrote past the stack";
  }
  {
    Decoder d(DataBlocks(stream), 2, 3);
    std::vector<uint8_t> out(6, 0xEE);
    EXPECT_EQ(d.Decode(out.data(), 6), 0);
    EXPECT_EQ(out, std::vector<uint8_t>({1, 1, 1, 1, 1, 1}));
  }
}

TEST(DecodePixels, StringsCarryOverOnTheStackBetweenCalls) {
  // Code 7 spells 1,1,1: asking for 2 pixels leaves one on the stack.
  Decoder d(DataBlocks(Pack({{4, 3}, {1, 3}, {6, 3}, {7, 3}, {5, 4}})), 2);
  uint8_t out[4] = {};
  ASSERT_EQ(d.Decode(out, 2), 0);
  ASSERT_EQ(d.Decode(out, 2), 0);
  ASSERT_EQ(d.Decode(out, 1), 0);
  EXPECT_EQ(d.state().StackTop - d.stack(), 1);
  ASSERT_EQ(d.Decode(out, 1), 0);
  EXPECT_EQ(d.state().StackTop, d.stack());
  EXPECT_EQ(out[0], 1);
}

TEST(DecodePixels, CyclicChainsEndInOverflowNotAHang) {
  // After a clear code, slots above NextCode keep their old entries; with
  // m = 2 the first data code after a clear can name slot 7, which a crafted
  // table turns into a cycle 6 -> 7 -> 6.
  Bytes stream = Pack({{4, 3},
                       {1, 3},
                       {1, 3},
                       {6, 3},  // slots 6 = (1,1), 7 = (1,1)
                       {4, 4},  // clear: width back to 3
                       {7, 3},  // first code: slot 7 as a pixel
                       {6, 3},  // slot 6 := (7, 1)
                       {6, 3},  // slot 7 := (6, 1): 6 -> 7 -> 6
                       {7, 4},
                       {5, 4}});
  Decoder d(DataBlocks(stream), 2);
  std::vector<uint8_t> out(64, 0xEE);
  EXPECT_EQ(d.Decode(out.data(), 64), -77);
  // 1, 1, then 6 spells 1 1; after the clear slot 7 as a pixel, then
  // 6 = (7, 1) spells 1 1 7, then 6 spells 1 1 1.
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 12),
            std::vector<uint8_t>({1, 1, 1, 1, 7, 1, 1, 7, 1, 1, 1, 0xEE}));
  // The cycle fills the stack up to its end, and no further.
  EXPECT_EQ(d.state().StackTop, d.state().StackLimit);
  EXPECT_EQ(d.stack()[kLzwStackEntries], 0xDEADBEEFu);
}

TEST(DecodePixels, ThirteenBitCodesNeverReachPastTheTable) {
  // m = 12: ClearCode 4096, codes of 13 bits. A code beyond the table is
  // first decoded as NextCode (pixel repeated), then names slot 4098, which
  // the table does not have.
  Bytes stream = Pack({{4096, 13}, {5, 13}, {6000, 13}, {6000, 13}, {4097, 13}});
  Decoder d(DataBlocks(stream), 12);
  std::vector<uint8_t> out(8, 0xEE);
  EXPECT_EQ(d.Decode(out.data(), 8), -9);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[1], 5);
  EXPECT_EQ(out[2], 5);
}

TEST(DecodePixels, RandomStreamsNeverCrashOrHang) {
  std::mt19937 random(1234);
  for (int round = 0; round < 300; ++round) {
    int m = int(random() % 13);
    Bytes junk(1 + random() % 600);
    for (auto& b : junk) b = uint8_t(random());
    Decoder d(DataBlocks(junk, int(1 + random() % 255)), m);
    std::vector<uint8_t> out;
    int32_t status = d.DecodeAll(&out, 5000, int32_t(1 + random() % 300));
    EXPECT_TRUE(status == 0 || status == -7 || status == -9 || status == -77) << status;
    EXPECT_GE(d.state().StackTop, d.stack());
    EXPECT_LE(d.state().StackTop, d.state().StackLimit);
  }
}

// Damaged streams that name table entries no code of the page has made: a
// first code after a clear (or at the start) above the roots, a code
// beyond the next free entry right after it, clears in a run or before
// the table fills. Decoded over tables and stacks whose memory held other
// things before InitDecoder, they give the same pixels and results as
// over zeroed memory: the decoder reads only entries it wrote, and takes
// never-made entries as zero entries.
struct DamagedStream {
  const char* name;
  int minCodeSize;
  std::vector<Code> codes;
};

const DamagedStream kDamagedStreams[] = {
    // m = 2: ClearCode 4, EndCode 5, first free slot 6.
    {"FirstCodeAfterClearNamesAnUnmadeEntry", 2, {{4, 3}, {7, 3}, {1, 3}, {6, 3}, {6, 4}, {5, 4}}},
    {"FirstCodeWithoutClearNamesAnUnmadeEntry", 2, {{7, 3}, {1, 3}, {6, 3}, {5, 3}}},
    {"NextCodeRightAfterAnUnmadeFirstCode", 2, {{4, 3}, {7, 3}, {6, 3}, {7, 4}, {5, 4}}},
    {"UnmadeFirstCodeAfterASecondClear",
     2,
     {{4, 3}, {1, 3}, {6, 3}, {4, 3}, {7, 3}, {6, 3}, {7, 4}, {8, 4}, {5, 4}}},
    // m = 8: the first code names slot 488 of a table of 258 entries.
    {"UnmadeFirstCodeFarAboveTheRoots",
     8,
     {{256, 9}, {488, 9}, {3, 9}, {258, 9}, {259, 9}, {300, 9}, {257, 9}}},
    {"WideUnmadeFirstCode", 8, {{256, 9}, {511, 9}, {258, 9}, {259, 9}, {257, 9}}},
    {"UnmadeFirstCodeAtTwelveBits",
     11,
     {{2048, 12}, {4095, 12}, {2050, 12}, {7, 12}, {2051, 12}, {2049, 12}}},
};

void PrintTo(const DamagedStream& c, std::ostream* os) {
  *os << c.name;
}

class DamagedStreams : public ::testing::TestWithParam<DamagedStream> {};

TEST_P(DamagedStreams, DecodeAlikeWhateverTheTableMemoryHeld) {
  const DamagedStream& c = GetParam();
  const Bytes file = DataBlocks(Pack(c.codes));
  // Fills that stop a chain walk at once (a negative prefix), send it to a
  // root (prefix 3) or through other entries (prefix 300).
  const LzwTableEntry fills[] = {{-1, -1}, {3, 0x5A}, {300, 0xC3}, {0x0FFF, 0x7F}};
  for (int32_t perCall : {1, 3, 64}) {
    Decoder zeroed(file, c.minCodeSize);
    std::vector<uint8_t> want;
    const int32_t wantStatus = zeroed.DecodeAll(&want, 64, perCall);
    // The stream decodes some pixels before its damage shows.
    EXPECT_NE(want[0], 0xEE) << c.name;
    for (const LzwTableEntry& fill : fills) {
      Decoder filled(file, c.minCodeSize, kLzwStackEntries, fill, 0xA5A5A5A5);
      std::vector<uint8_t> got;
      EXPECT_EQ(filled.DecodeAll(&got, 64, perCall), wantStatus)
          << c.name << ", " << perCall << " per call, fill prefix " << fill.Prefix;
      EXPECT_EQ(got, want) << c.name << ", " << perCall << " per call, fill prefix " << fill.Prefix;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lzw, DamagedStreams, ::testing::ValuesIn(kDamagedStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DecodePixels, RandomStreamsDecodeAlikeWhateverTheTableMemoryHeld) {
  // Random bytes at small code sizes are full of clear codes, codes beyond
  // the next free entry and first codes above the roots.
  std::mt19937 random(4321);
  for (int round = 0; round < 400; ++round) {
    const int m = 2 + int(random() % 7);
    Bytes junk(1 + random() % 400);
    for (auto& b : junk) b = uint8_t(random());
    const Bytes file = DataBlocks(junk, int(1 + random() % 255));
    const int32_t perCall = int32_t(1 + random() % 200);
    Decoder zeroed(file, m);
    std::vector<uint8_t> want;
    const int32_t wantStatus = zeroed.DecodeAll(&want, 4000, perCall);
    const LzwTableEntry fill{int32_t(random() % 4096), int32_t(random() % 256)};
    Decoder filled(file, m, kLzwStackEntries, fill, uint32_t(random()));
    std::vector<uint8_t> got;
    EXPECT_EQ(filled.DecodeAll(&got, 4000, perCall), wantStatus) << "round " << round;
    EXPECT_EQ(got, want) << "round " << round;
  }
}

TEST(ReadDataBlock, ReadsOneSubBlockAndStopsAtTheTerminator) {
  Decoder d(Bytes{3, 'a', 'b', 'c', 0, 7}, 2);
  uint8_t buffer[256] = {};
  EXPECT_EQ(ReadDataBlock(&d.state(), d.handle(), buffer), 3);
  EXPECT_EQ(std::string(buffer, buffer + 3), "abc");
  EXPECT_EQ(ReadDataBlock(&d.state(), d.handle(), buffer), 0);
  EXPECT_EQ(d.state().TerminatorSeen, 1u);
  // After the terminator nothing more is read.
  EXPECT_EQ(ReadDataBlock(&d.state(), d.handle(), buffer), 0);
  EXPECT_EQ(d.Position(), 5);
}

TEST(ReadDataBlock, ShortReadsAreReadFailures) {
  for (const Bytes& file : {Bytes{}, Bytes{5}}) {
    Decoder d(file, 2);
    uint8_t buffer[256] = {};
    EXPECT_EQ(ReadDataBlock(&d.state(), d.handle(), buffer), -7);
  }
}

TEST(ReadDataBlock, ACutSubBlockGivesTheBytesItHoldsThenFails) {
  Decoder d(Bytes{5, 1, 2}, 2);
  uint8_t buffer[256] = {};
  EXPECT_EQ(ReadDataBlock(&d.state(), d.handle(), buffer), 2);
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[1], 2);
  EXPECT_EQ(ReadDataBlock(&d.state(), d.handle(), buffer), -7);
}

// Rows of a cut stream: every row whose codes the bytes hold comes out,
// also from a cut sub-block's bytes and when a row's last code ends on the
// last bit before the cut; the row the cut falls in fails.
TEST(DecodePixels, RowsTheCutBytesCompleteComeOut) {
  // m = 2, three rows of 2 pixels: the clear, then codes of 3 bits until
  // slot 7 is filled and of 4 after it. Row 0 ends on bit 9, row 1 on bit
  // 16 and row 2 on bit 24, each a byte's end, so that sub-blocks of 1 and
  // 2 bytes put rows' last codes exactly at a sub-block's end.
  const Bytes stream = Pack({{4, 3}, {1, 3}, {1, 3}, {2, 3}, {2, 4}, {3, 4}, {3, 4}, {5, 4}});
  const size_t rowEnds[] = {9, 16, 24};
  for (int maxBlock : {1, 2, 255}) {
    const Bytes whole = DataBlocks(stream, maxBlock);
    for (size_t cut = 1; cut <= whole.size(); ++cut) {
      SCOPED_TRACE("blocks of " + std::to_string(maxBlock) + ", cut at " + std::to_string(cut));
      // The data bytes before the cut, a cut sub-block's among them.
      size_t dataBytes = 0;
      for (size_t at = 0; at < cut && whole[at] != 0; at += 1 + size_t(whole[at]))
        dataBytes += std::min(size_t(whole[at]), cut - at - 1);
      int32_t rowsHeld = 0;
      while (rowsHeld < 3 && rowEnds[rowsHeld] <= 8 * dataBytes) ++rowsHeld;
      Decoder d(Bytes(whole.begin(), whole.begin() + long(cut)), 2);
      int32_t rows = 0;
      uint8_t row[2];
      while (rows < 3 && d.Decode(row, 2) == 0) ++rows;
      EXPECT_EQ(rows, rowsHeld);
    }
  }
}

}  // namespace
}  // namespace testgif
