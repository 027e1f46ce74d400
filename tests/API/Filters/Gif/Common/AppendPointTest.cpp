// FindAppendPoint, which walks the blocks of an existing file with the block
// walker's read pieces, against a walk kept here that asks the kernel for every element
// with the block readers and seeks over every sub-block. Both must agree on
// the result, the global bits, the palette and the final file position, for
// corpus files, every truncation and random damage of generated files, files
// far larger than one read piece, and short reads at many offsets.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "Gif.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"
#include "SaveHelpers.h"

namespace testgif {
namespace {

const std::u16string kName = u"append-point.gif";

// The element-by-element walk.
int32_t ReferenceWalk(V_HFILE file, tagRGBQUAD* palette, int32_t* globalBits) {
  V_RedirectedSeek(file, 0, V_SEEK_SET);
  _GIFGLOBALHEAD head{};
  int32_t status = ReadGlobalHead(file, &head);
  if (status != FILTER_SUCCESS) return status;
  const int32_t bits = (head.Flags & kGifTableSizeMask) + 1;
  *globalBits = bits;
  if ((head.Flags & kGifColorTableFlag) != 0) {
    status = ReadColorTable(file, 1 << bits, palette);
    if (status != FILTER_SUCCESS) return status;
  } else {
    V_SetMemory(palette, 0, sizeof(tagRGBQUAD) * (size_t(1) << bits));
  }
  for (;;) {
    uint8_t introducer = 0;
    status = ReadIntroducer(file, &introducer);
    if (status != FILTER_SUCCESS) return status;
    if (introducer == kGifTrailer) {
      V_RedirectedSeek(file, -1, V_SEEK_CUR);
      return FILTER_SUCCESS;
    }
    if (introducer == kGifExtensionIntroducer) {
      V_RedirectedSeek(file, 1, V_SEEK_CUR);
      status = SkipSubBlocks(file);
      if (status != FILTER_SUCCESS) return status;
      continue;
    }
    _GIFLOCALHEAD local{};
    status = ReadLocalHead(file, &local);
    if (status != FILTER_SUCCESS) return status;
    if ((local.Flags & kGifColorTableFlag) != 0)
      (void)SkipColorTable(file, ColorTableEntries(local.Flags));
    status = SkipImageData(file);
    if (status == kGifEndOfFile) return FILTER_SUCCESS;
    if (status != FILTER_SUCCESS) return status;
  }
}

struct Walked {
  int32_t status = 0;
  int32_t globalBits = -1;
  int64_t position = -1;
  std::vector<uint8_t> palette;

  bool operator==(const Walked&) const = default;
};

Walked Walk(const Bytes& bytes, bool reference, int64_t shortReadAt = -1) {
  PutMemoryFile(kName, bytes);
  V_HFILE file = V_RedirectedOpen(kName.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  EXPECT_NE(file, V_INVALID_HFILE);
  tagRGBQUAD palette[256] = {};
  Walked out;
  {
    FaultGuard guard(V_FAULT_SHORT_READ, shortReadAt);
    out.status = reference ? ReferenceWalk(file, palette, &out.globalBits)
                           : FindAppendPoint(nullptr, file, palette, &out.globalBits);
  }
  out.position = V_RedirectedSeek(file, 0, V_SEEK_CUR);
  V_RedirectedClose(file);
  V_MemoryFileRemove(kName.c_str());
  const auto* raw = reinterpret_cast<const uint8_t*>(palette);
  out.palette.assign(raw, raw + sizeof(palette));
  return out;
}

void ExpectSameWalk(const Bytes& bytes, int64_t shortReadAt = -1) {
  const Walked expected = Walk(bytes, true, shortReadAt);
  const Walked actual = Walk(bytes, false, shortReadAt);
  EXPECT_EQ(actual.status, expected.status);
  EXPECT_EQ(actual.globalBits, expected.globalBits);
  EXPECT_TRUE(actual.palette == expected.palette);
  // The position matters where the page is written or the file is found to
  // end; after a failed read the save closes the file and starts anew.
  if (expected.status == FILTER_SUCCESS || expected.status == kGifEndOfFile) {
    EXPECT_EQ(actual.position, expected.position);
  }
}

// A file of several pages with extensions between them, saved by the filter.
Bytes SavedFile(int pages, int width, int height, uint32_t seed) {
  PutMemoryFile(kName, {});
  for (int page = 1; page <= pages; ++page) {
    SaveSettings settings;
    settings.pageNumber = page;
    settings.optionFlags = GIFSAVE_GLOBAL_PALETTE | GIFSAVE_LOOP;
    settings.hasComment = page % 2 == 0;
    settings.comment = std::string(size_t(300 * page), 'c');
    EXPECT_EQ(
        SaveIndexed(kName, RandomImage(width, height, 8, seed + uint32_t(page)), settings).status,
        FILTER_SUCCESS);
  }
  Bytes bytes = GetMemoryFile(kName);
  V_MemoryFileRemove(kName.c_str());
  return bytes;
}

TEST(AppendPointTest, CorpusFilesWalkAlike) {
  const std::vector<std::string> files = CorpusGifFiles();
  ASSERT_FALSE(files.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    ExpectSameWalk(ReadFileBytes(path));
  }
  ExpectKernelClean();
}

TEST(AppendPointTest, EveryTruncationWalksAlike) {
  const Bytes whole = SavedFile(3, 40, 30, 1);
  for (size_t length = 0; length <= whole.size(); ++length) {
    SCOPED_TRACE(length);
    ExpectSameWalk(Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
  }
  ExpectKernelClean();
}

TEST(AppendPointTest, DamagedFilesWalkAlike) {
  const Bytes whole = SavedFile(4, 50, 20, 7);
  std::mt19937 random(3);
  for (int round = 0; round < 1500; ++round) {
    Bytes damaged = whole;
    const int changes = 1 + int(random() % 4);
    for (int k = 0; k < changes; ++k) {
      // Mostly the bytes that steer the walk: introducers, flags and sizes.
      const size_t at = random() % damaged.size();
      const uint32_t pick = random() % 6;
      damaged[at] = pick == 0   ? uint8_t(0)
                    : pick == 1 ? kGifTrailer
                    : pick == 2 ? kGifExtensionIntroducer
                    : pick == 3 ? kGifImageSeparator
                                : uint8_t(random());
    }
    SCOPED_TRACE(round);
    ExpectSameWalk(damaged);
  }
  ExpectKernelClean();
}

TEST(AppendPointTest, LargeFilesAndShortReadsWalkAlike) {
  // Far more than one read piece, so sub-blocks straddle its ends.
  const Bytes large = SavedFile(6, 400, 300, 11);
  ASSERT_GT(large.size(), 4u * 64u * 1024u);
  ExpectSameWalk(large);
  std::mt19937 random(9);
  std::vector<int64_t> offsets = {
      0, 1, 12, 13, 780, 781, int64_t(large.size()) - 1, int64_t(large.size())};
  for (int64_t piece = 1; piece <= 6; ++piece)
    for (int64_t near = -2; near <= 2; ++near) offsets.push_back(piece * 64 * 1024 + near);
  for (int k = 0; k < 300; ++k) offsets.push_back(int64_t(random() % large.size()));
  for (int64_t at : offsets) {
    SCOPED_TRACE(at);
    ExpectSameWalk(large, at);
  }

  // A hand-made stream: extension sub-blocks of every size, an image whose
  // data runs to the very end of the file.
  GifBuilder gif;
  gif.Header(4, 4);
  for (int size = 0; size < 256; ++size) {
    gif.Byte(kGifExtensionIntroducer).Byte(0xFE);
    if (size > 0) gif.Byte(uint8_t(size)).Raw(Bytes(size_t(size), uint8_t(size)));
    gif.Byte(0);
  }
  gif.Byte(kGifImageSeparator).Raw(Bytes{0, 0, 0, 0, 4, 0, 4, 0, 0}).Byte(2);
  gif.Byte(3).Raw(Bytes{1, 2, 3}).Byte(0);
  ExpectSameWalk(gif.bytes());
  ExpectKernelClean();
}

TEST(AppendPointTest, WalkWithoutItsReadBufferIsTheSame) {
  const Bytes large = SavedFile(3, 300, 200, 5);
  const Walked expected = Walk(large, true);
  Walked actual;
  {
    FaultGuard guard(V_FAULT_ALLOCATION, 1);
    actual = Walk(large, false);
  }
  EXPECT_TRUE(actual == expected);
  EXPECT_EQ(actual.status, FILTER_SUCCESS);
  EXPECT_EQ(actual.position, int64_t(large.size()) - 1);
  ExpectKernelClean();
}

}  // namespace
}  // namespace testgif
