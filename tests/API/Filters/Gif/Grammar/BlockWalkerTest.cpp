// The block walker's reads for the host's file index: an extension's
// sub-blocks one by one, the data counted while stepping over a run, an
// image's code size, and the zero introducer as the trailer - on a stream
// whose blocks straddle the walker's pieces, at every kernel read size, and
// cut at every byte, where a block counts as walked only when it lies whole
// in the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GifGrammar.h"
#include "KernelChecks.h"

namespace testgif {
namespace {

constexpr char16_t kName[] = u"mem:walker.gif";

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A run of count sub-blocks of `length` bytes each, and the terminator.
Bytes Run(int count, int length) {
  Bytes out;
  for (int i = 0; i < count; ++i) {
    out.push_back(uint8_t(length));
    for (int k = 0; k < length; ++k) out.push_back(uint8_t(i + k));
  }
  out.push_back(0);
  return out;
}

// The blocks of the stream, and what the walker must find in each.
struct Block {
  Bytes bytes;
  GifBlockKind kind;
  uint8_t label;
  uint64_t counted;  // data bytes of an extension's run; the code size of an image
};

std::vector<Block> Blocks() {
  const Bytes loopName(std::begin(kGifLoopIdentifier), std::end(kGifLoopIdentifier));
  // A comment of 20 sub-blocks of 255 bytes crosses the walker's first
  // piece; the image's table and data cross the second.
  Bytes image = {kGifImageSeparator, 0, 0, 0, 0, 4, 0, 4, 0, kGifColorTableFlag | 7};
  image.resize(image.size() + 256 * 3, 0x11);
  image.push_back(5);  // the code size
  image = Join({image, Run(14, 200)});
  return {
      {Join({{kGifExtensionIntroducer, kGifLabelComment}, Run(20, 255)}), kGifExtensionBlock,
       kGifLabelComment, 20 * 255},
      {Join({{kGifExtensionIntroducer, kGifLabelApplication, 11}, loopName, {3, 1, 0, 0, 0}}),
       kGifExtensionBlock, kGifLabelApplication, 0},
      {Join({{kGifExtensionIntroducer, kGifLabelApplication, 0}}), kGifExtensionBlock,
       kGifLabelApplication, 0},
      {image, kGifImageBlock, 0, 5},
      {{kGifExtensionIntroducer, kGifLabelGraphicControl, 4, 1, 2, 3, 4, 0},
       kGifExtensionBlock,
       kGifLabelGraphicControl,
       4},
      {{0}, kGifTrailerBlock, 0, 0},
  };
}

// Walks the memory file from its start: how many blocks were walked whole,
// each checked against what it must hold.
size_t WalkWhole(const std::vector<Block>& blocks, size_t size) {
  V_HFILE file = V_RedirectedOpen(kName, V_OPEN_READ, V_SHARE_READ);
  EXPECT_NE(file, V_INVALID_HFILE);
  GifBlockWalk walk{};
  BeginBlockWalk(&walk, file);
  size_t walked = 0;
  uint64_t offset = 0;
  for (const Block& want : blocks) {
    SCOPED_TRACE("block " + std::to_string(walked));
    GifBlock block{};
    if (NextBlock(&walk, &block) != FILTER_SUCCESS) break;
    EXPECT_EQ(block.Kind, want.kind);
    EXPECT_EQ(block.Label, want.label);
    EXPECT_EQ(uint64_t(block.Offset), offset);
    int32_t status = FILTER_SUCCESS;
    uint64_t counted = 0;
    if (want.label == kGifLabelApplication || want.label == kGifLabelGraphicControl) {
      // Sub-block by sub-block up to the terminator; SkipBlock then has
      // nothing left.
      uint8_t data[kGifMaxSubBlock];
      uint8_t length = 0;
      do {
        status = ReadWalkedSubBlock(&walk, data, &length);
        if (want.label == kGifLabelGraphicControl && counted == 0 && status == FILTER_SUCCESS) {
          EXPECT_EQ(length, 4);
          EXPECT_EQ(data[3], 4);
        }
        counted += length;
      } while (status == FILTER_SUCCESS && length != 0);
      if (want.label == kGifLabelApplication) counted = 0;
      if (status == FILTER_SUCCESS) status = SkipBlock(&walk);
    } else if (want.kind == kGifImageBlock) {
      uint8_t codeSize = 0;
      status = ReadWalkedCodeSize(&walk, &codeSize);
      counted = codeSize;
      if (status == FILTER_SUCCESS) {
        uint8_t again = 0;
        EXPECT_EQ(ReadWalkedCodeSize(&walk, &again), FILTER_BAD_FORMAT) << "a second time";
        status = SkipBlock(&walk);
      }
    } else if (want.kind == kGifExtensionBlock) {
      status = SkipBlockCounting(&walk, &counted);
    }
    offset += want.bytes.size();
    if (status != FILTER_SUCCESS && status != kGifEndOfFile) break;
    EXPECT_EQ(status == kGifEndOfFile, offset == size && want.kind != kGifTrailerBlock);
    EXPECT_EQ(counted, want.counted);
    EXPECT_EQ(uint64_t(WalkPosition(&walk)), offset);
    ++walked;
  }
  V_RedirectedClose(file);
  return walked;
}

TEST(BlockWalker, ReadsEveryBlockAtEveryReadSizeAndStopsWhereTheFileIsCut) {
  const std::vector<Block> blocks = Blocks();
  Bytes stream;
  std::vector<size_t> ends;
  for (const Block& b : blocks) {
    stream.insert(stream.end(), b.bytes.begin(), b.bytes.end());
    ends.push_back(stream.size());
  }
  ASSERT_GT(stream.size(), 2 * kGifWalkPieceBytes);
  for (int64_t readSize : kReadSizes) {
    SCOPED_TRACE(ReadSizeName(readSize));
    FaultGuard reads(V_FAULT_READ_SIZE, readSize);
    // Cuts at every byte are many; the small reads see the cuts near the
    // blocks' ends, where the walker's answers change.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      const bool nearEnd = std::any_of(
          ends.begin(), ends.end(), [cut](size_t end) { return cut + 3 >= end && cut <= end + 3; });
      if (readSize < 4096 && !nearEnd && cut % 97 != 0) continue;
      SCOPED_TRACE("cut at " + std::to_string(cut));
      PutMemoryFile(kName, Bytes(stream.begin(), stream.begin() + long(cut)));
      const size_t whole =
          size_t(std::count_if(ends.begin(), ends.end(), [cut](size_t end) { return end <= cut; }));
      ASSERT_EQ(WalkWhole(blocks, cut), whole);
    }
  }
  V_MemoryFileRemove(kName);
  ExpectKernelClean();
}

}  // namespace
}  // namespace testgif
