// Tracked memory, allocation faults, bitmaps in both row orders, palette
// matching and row conversion.
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KernelChecks.h"

namespace {

// Exercises the kernel services for tracked memory, bitmaps and row conversion through their
// public calls. Live-block counts and armed faults belong to the process and outlast a test, so
// the tests free what they take and several end by checking that nothing is left. The memory tests
// allocate under one caller name, then list the live blocks and compare line, size and name with
// what was passed in. The bitmap and colour tests build small descriptions or rows by hand and
// compare results with values worked out beforehand.
constexpr const char16_t* kCaller = u"tests/kernel";

TEST(KernelMemory, BlocksAreTrackedWithTheirCaller) {
  // Local blocks are counted relative to this reading, but the global count below is compared with
  // exactly 1, so no global block may be live on entry.
  uint64_t before = V_LiveBlockCount(V_BLOCK_LOCAL);
  void* a = V_LocalAlloc(10, 3, 11, kCaller);
  void* b = V_LocalAllocInit(4, 4, 12, kCaller);
  void* g = V_GlobalAllocInit(1, 64, 13, kCaller);
  ASSERT_TRUE(a && b && g);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<uint8_t*>(b)[i], 0);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<uint8_t*>(g)[i], 0);
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), before + 2);
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_GLOBAL), 1u);

  struct Seen {
    int lines = 0;
    uint64_t bytes = 0;
  } seen;
  // The callback captures nothing, so totals travel through the context pointer. Names are
  // compared by content rather than by pointer.
  V_EnumerateBlocks(
      V_BLOCK_LOCAL | V_BLOCK_GLOBAL,
      [](const V_BLOCKINFO* info, void* c) {
        auto* s = static_cast<Seen*>(c);
        if (std::u16string(info->fileName) == kCaller) {
          s->lines += info->line;
          s->bytes += info->size;
        }
      },
      &seen);
  EXPECT_EQ(seen.lines, 11 + 12 + 13);
  // Sizes are reported as count times element size: 10 x 3, 4 x 4 and 1 x 64, without rounding or
  // bookkeeping bytes.
  EXPECT_EQ(seen.bytes, 30u + 16u + 64u);

  // The block may move, so from here only the returned pointer is freed.
  void* grown = V_LocalRealloc(a, 1000, 20, kCaller);
  ASSERT_TRUE(grown);
  V_LocalFree(grown, 21, kCaller);
  V_LocalFree(b, 22, kCaller);
  V_GlobalFree(g, 23, kCaller);
  // Freeing null must be accepted and leave the tracking unchanged, which the closing check
  // covers.
  V_LocalFree(nullptr, 24, kCaller);
  testgif::ExpectKernelClean();
}

TEST(KernelMemory, ReusedBlocksHoldWhatFreshBlocksHold) {
  // Blocks of page-buffer sizes freed and taken again on one thread: each
  // new block is zeroed when asked, holds the armed fill, reports its own
  // size and caller, and every one is released.
  struct Case {
    size_t first, second;
    bool zeroed;
    // For zeroed cases the expected byte is 0 whatever the fill is; the last case arms 0xFF to
    // show that zeroing wins over it.
    int fill;
  } cases[] = {
      {64 * 1024, 64 * 1024, true, -1},     {64 * 1024, 40 * 1024, true, -1},
      {100 * 1024, 96 * 1024, false, 0x5A}, {8 * 1024, 8 * 1024, false, 0x00},
      {200 * 1024, 150 * 1024, true, 0xFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    auto* old = static_cast<uint8_t*>(V_LocalAlloc(c.first, 1, 1, u"tests/kernel/earlier"));
    ASSERT_NE(old, nullptr);
    // 0xAB is none of the expected values (0 or 0x5A), so any byte left over from the first block
    // counts as a difference.
    std::memset(old, 0xAB, c.first);
    V_LocalFree(old, 2, kCaller);
    // Armed only after the first block is freed, so the fill concerns the second allocation alone.
    testgif::FaultGuard fill(V_FAULT_FILL_ALLOCATIONS, c.fill);
    auto* block = static_cast<uint8_t*>(c.zeroed ? V_LocalAllocInit(c.second, 1, 3, kCaller)
                                                 : V_LocalAlloc(c.second, 1, 3, kCaller));
    ASSERT_NE(block, nullptr);
    const uint8_t want = c.zeroed ? 0 : uint8_t(c.fill);
    size_t differing = 0;
    // Mismatches are counted and checked once, so a bad block gives one failure instead of up to
    // 153600.
    for (size_t i = 0; i < c.second; ++i) differing += block[i] != want;
    EXPECT_EQ(differing, 0u);
    std::u16string caller;
    uint64_t size = 0;
    struct Seen {
      std::u16string* caller;
      uint64_t* size;
      const void* block;
    } seen{&caller, &size, block};
    V_EnumerateBlocks(
        V_BLOCK_LOCAL,
        [](const V_BLOCKINFO* info, void* context) {
          auto* s = static_cast<Seen*>(context);
          // The block is picked out by address. If it is not listed, the caller stays empty and
          // the size 0, and both checks below fail.
          if (info->address != s->block) return;
          *s->caller = info->fileName;
          *s->size = info->size;
        },
        &seen);
    EXPECT_TRUE(caller == kCaller);
    EXPECT_EQ(size, c.second);
    V_LocalFree(block, 4, kCaller);
    testgif::ExpectKernelClean();
  }
}

TEST(KernelMemory, NthAllocationFails) {
  void* blocks[3];
  {
    // Counting starts when the fault is armed: calls one and two succeed, call three returns null,
    // and call four succeeds again.
    testgif::FaultGuard guard(V_FAULT_ALLOCATION, 3);
    blocks[0] = V_LocalAlloc(1, 8, 1, kCaller);
    blocks[1] = V_LocalAlloc(1, 8, 2, kCaller);
    blocks[2] = V_LocalAlloc(1, 8, 3, kCaller);  // the third fails
    EXPECT_TRUE(blocks[0] && blocks[1]);
    EXPECT_EQ(blocks[2], nullptr);
    void* after = V_LocalAlloc(1, 8, 4, kCaller);  // only once
    EXPECT_NE(after, nullptr);
    V_LocalFree(after, 5, kCaller);
  }
  {
    // A failed reallocation keeps the old block valid.
    testgif::FaultGuard guard(V_FAULT_ALLOCATION, 1);
    // A reallocation counts as an allocation for the fault. Its null result must not overwrite the
    // pointer, because blocks[0] is still owned here and is freed below.
    EXPECT_EQ(V_LocalRealloc(blocks[0], 100, 6, kCaller), nullptr);
  }
  V_LocalFree(blocks[0], 7, kCaller);
  V_LocalFree(blocks[1], 8, kCaller);
  EXPECT_EQ(V_LocalAlloc(SIZE_MAX / 2, 4, 9, kCaller), nullptr);  // overflowing size
  testgif::ExpectKernelClean();
}

TEST(KernelMemory, StepwiseGrowthKeepsContentsAndReportsExactSizes) {
  auto* block = static_cast<uint8_t*>(V_LocalAlloc(1, 1, 1, kCaller));
  ASSERT_NE(block, nullptr);
  block[0] = 0;
  size_t size = 1;
  for (int step = 1; step < 3000; ++step) {
    // Each step adds 1 to 255 bytes: step 1 adds 2, step 254 adds 255, step 255 adds 1. The block
    // ends at 378150 bytes after 2999 reallocations.
    size_t grown = size + size_t(step % 255 + 1);
    block = static_cast<uint8_t*>(V_LocalRealloc(block, grown, 2, kCaller));
    ASSERT_NE(block, nullptr);
    // Only the new tail is written, each byte with the low eight bits of its index. Older bytes
    // survive only if every move copied them, which the final loop verifies.
    for (size_t i = size; i < grown; ++i) block[i] = uint8_t(i);
    size = grown;
  }
  for (size_t i = 1; i < size; ++i) ASSERT_EQ(block[i], uint8_t(i)) << i;
  uint64_t reported = 0;
  V_EnumerateBlocks(
      V_BLOCK_LOCAL,
      [](const V_BLOCKINFO* info, void* c) { *static_cast<uint64_t*>(c) += info->size; },
      &reported);
  // The callback sums every local block, so equality also requires that no other local block is
  // live.
  EXPECT_EQ(reported, size);
  block = static_cast<uint8_t*>(V_LocalRealloc(block, 10, 3, kCaller));  // shrinking
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[9], 9);
  V_LocalFree(block, 4, kCaller);
  testgif::ExpectKernelClean();
}

TEST(KernelMemory, SetCopyCompare) {
  uint8_t a[8], b[8];
  V_SetMemory(a, 0x5A, 8);
  V_CopyMemory(b, a, 8);
  EXPECT_EQ(V_CompareMemory(a, b, 8), 0);
  // Changing only the last byte shows that the length is respected: eight bytes differ, seven
  // still match.
  b[7] = 0;
  EXPECT_NE(V_CompareMemory(a, b, 8), 0);
  EXPECT_EQ(V_CompareMemory(a, b, 7), 0);
}

// Fills in a description only; Data stays null until V_AllocateBitmap succeeds. The row length is
// rounded up to whole 32-bit units: 5 pixels of 8 bits give (40 + 31) / 32 = 2 units, so 8 bytes.
_BITMAPHANDLE MakeBitmap(int width, int height, int bits, int rowOrder) {
  _BITMAPHANDLE bitmap{};
  bitmap.Width = width;
  bitmap.Height = height;
  bitmap.BitsPerPixel = bits;
  bitmap.BytesPerLine = uint32_t((width * bits + 31) / 32 * 4);
  bitmap.RowOrder = rowOrder;
  return bitmap;
}

TEST(KernelBitmaps, RowsInBothOrders) {
  for (int order : {ROW_ORDER_TOP_DOWN, ROW_ORDER_BOTTOM_UP}) {
    _BITMAPHANDLE bitmap = MakeBitmap(5, 3, 8, order);
    ASSERT_EQ(V_AllocateBitmap(&bitmap, 1), FILTER_SUCCESS);
    EXPECT_EQ(V_AccessBitmap(&bitmap), FILTER_SUCCESS);
    for (int y = 0; y < 3; ++y) {
      // Byte 0 holds the display row and byte 1 the row plus 10, so a row read back identifies
      // itself.
      uint8_t row[8] = {uint8_t(y), uint8_t(y + 10), 0, 0, 0, 0, 0, 0};
      EXPECT_EQ(V_PutBitmapRow(&bitmap, row, y, bitmap.BytesPerLine), 8);
    }
    // Display row 0 is stored first top-down and last bottom-up.
    int storedFirst = order == ROW_ORDER_TOP_DOWN ? 0 : 2;
    EXPECT_EQ(bitmap.Data[0], storedFirst);
    uint8_t out[8];
    EXPECT_EQ(V_GetBitmapRow(&bitmap, out, 1, bitmap.BytesPerLine), 8);
    // Row 1 is the middle of three and lies in the same place in both orders, so only the Data[0]
    // check above tells the orders apart.
    EXPECT_EQ(out[1], 11);
    // Valid rows are 0 to 2; the first index past either end must give a negative result.
    EXPECT_LT(V_GetBitmapRow(&bitmap, out, 3, bitmap.BytesPerLine), 0);
    EXPECT_LT(V_GetBitmapRow(&bitmap, out, -1, bitmap.BytesPerLine), 0);
    // Access taken above is released before the memory is freed, and freeing must also reset Data
    // to null.
    V_ReleaseBitmap(&bitmap);
    V_FreeBitmap(&bitmap);
    EXPECT_EQ(bitmap.Data, nullptr);
  }
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_BITMAP), 0u);
}

TEST(KernelBitmaps, BadDescriptionsAndPalettes) {
  _BITMAPHANDLE bitmap = MakeBitmap(0, 3, 8, 1);
  EXPECT_NE(V_AllocateBitmap(&bitmap, 1), FILTER_SUCCESS);
  bitmap = MakeBitmap(10, 3, 8, 1);
  // Ten pixels of 8 bits need 10 bytes, so a 4-byte row must be refused.
  bitmap.BytesPerLine = 4;  // too short for its width
  EXPECT_NE(V_AllocateBitmap(&bitmap, 1), FILTER_SUCCESS);
  uint8_t row[16];
  EXPECT_LT(V_GetBitmapRow(&bitmap, row, 0, 16), 0);  // no memory: no row

  tagRGBQUAD palette[4] = {{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}, {10, 11, 12, 0}};
  // A palette can be set although the bitmap has no pixel memory.
  EXPECT_EQ(V_SetBitmapNewPalette(&bitmap, palette, 4), FILTER_SUCCESS);
  EXPECT_EQ(bitmap.PaletteColors, 4);
  EXPECT_EQ(bitmap.PaletteData[3].rgbRed, 12);
  // Entry 4 lies past the four supplied, so the stored palette has room beyond them and reads as
  // zero there.
  EXPECT_EQ(bitmap.PaletteData[4].rgbRed, 0);
  V_DisposeBitmap(&bitmap);
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_BITMAP), 0u);
  EXPECT_EQ(V_AllocateBitmap(nullptr, 1), FILTER_NO_MEMORY);
}

TEST(KernelColour, FindPaletteIndexExactThenNearest) {
  tagRGBQUAD palette[4] = {{0, 0, 0, 0}, {255, 0, 0, 0}, {0, 0, 255, 0}, {255, 0, 0, 0}};
  // Entries are blue, green, red: entry 1 and 3 are pure blue, entry 2 pure red.
  EXPECT_EQ(V_FindPaletteIndex(palette, 4, 0, 0, 255), 1u);   // first exact match
  // Arguments run red, green, blue, the reverse of the entry's fields. The colour misses entry 2
  // (255, 0, 0) by only 5, 10 and 5, while black is off by 250 in red alone.
  EXPECT_EQ(V_FindPaletteIndex(palette, 4, 250, 10, 5), 2u);  // nearest
  EXPECT_EQ(V_FindPaletteIndex(palette, 1, 250, 10, 5), 0u);  // only entry 0 counts
  EXPECT_EQ(V_FindPaletteIndex(nullptr, 4, 1, 2, 3), 0u);
}

TEST(KernelColour, ConvertIndicesBothWays) {
  // Every entry is black, so matching by colour would turn each index into 0. The expected results
  // therefore require indices to pass through unchanged when both palettes are the same.
  tagRGBQUAD palette[256]{};
  struct Case {
    int bits;
    std::vector<uint8_t> packed;
    std::vector<uint8_t> indices;
  };
  const Case cases[] = {
      {1, {0xB0}, {1, 0, 1, 1}},
      {2, {0x1B}, {0, 1, 2, 3}},
      {4, {0xF2, 0x50}, {0xF, 0x2, 0x5}},
      {3, {0xA2, 0xE0}, {5, 0, 5, 6}},
  };
  for (const Case& c : cases) {
    // Conversion happens in place, so the row needs room for the wider form: four packed pixels in
    // one byte become four bytes.
    std::vector<uint8_t> row(16, 0);
    std::copy(c.packed.begin(), c.packed.end(), row.begin());
    int width = int(c.indices.size());
    EXPECT_EQ(V_ConvertBuffer(row.data(), width, c.bits, 8, 1, 1, palette, palette),
              FILTER_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(row.begin(), row.begin() + width), c.indices)
        << "bits " << c.bits;
    EXPECT_EQ(V_ConvertBuffer(row.data(), width, 8, c.bits, 1, 1, palette, palette),
              FILTER_SUCCESS);
    // Bits past the last pixel keep what the wide row left there.
    int usedBits = width * c.bits;
    // Pixels are packed from the high bit down. The 3-bit case, 0xA2 0xE0, reads 101 000 101 110,
    // and its third pixel crosses the byte boundary. With three 4-bit pixels, only 12 bits are
    // compared.
    for (int bit = 0; bit < usedBits; ++bit) {
      int got = (row[bit / 8] >> (7 - bit % 8)) & 1,
          want = (c.packed[bit / 8] >> (7 - bit % 8)) & 1;
      ASSERT_EQ(got, want) << "bits " << c.bits << " bit " << bit;
    }
  }
}

TEST(KernelColour, ConvertColourToIndicesAndBack) {
  tagRGBQUAD palette[256]{};
  palette[1] = {0, 0, 255, 0};  // red
  palette[2] = {255, 0, 0, 0};  // blue
  palette[3] = {255, 255, 255, 0};
  uint8_t row[3 * 4 * 4] = {250, 5, 0, /**/ 0, 0, 240, /**/ 255, 250, 255, /**/ 0, 0, 0};
  EXPECT_EQ(V_ConvertBuffer(row, 4, 24, 2, V_ORDER_RGB, 1, nullptr, palette), FILTER_SUCCESS);
  // The pixels are near red, near blue, near white and exact black, giving indices 1, 2, 3, 0,
  // packed first pixel highest as 01 10 11 00, or 0x6C.
  EXPECT_EQ(row[0], (1 << 6) | (2 << 4) | (3 << 2) | 0);
  EXPECT_EQ(V_ConvertBuffer(row, 4, 2, 32, 1, V_ORDER_BGR, palette, nullptr), FILTER_SUCCESS);
  // Going back yields palette colours, not the originals: (250, 5, 0) returns as pure red, stored
  // blue, green, red, with 255 in the fourth byte.
  const uint8_t expected[16] = {0, 0, 255, 255, 255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255};
  EXPECT_EQ(std::memcmp(row, expected, 16), 0);
  EXPECT_NE(V_ConvertBuffer(row, 4, 16, 8, 1, 1, palette, palette), FILTER_SUCCESS);
}

TEST(KernelColour, CalcConvertSizeHoldsBothRows) {
  EXPECT_EQ(V_CalcConvertSize(8, 1, 8, 1), 4u);  // rows padded to 4 bytes
  // The larger row decides: 10 pixels take 4 bytes at 1 bit but 10 bytes, padded to 12, at 8 bits.
  EXPECT_EQ(V_CalcConvertSize(10, 1, 10, 8), 12u);
  EXPECT_EQ(V_CalcConvertSize(33, 1, 33, 4), 20u);
  // A negative width gives size 0 instead of a wrapped value.
  EXPECT_EQ(V_CalcConvertSize(-1, 1, 10, 8), 0u);
}

}  // namespace

namespace {

TEST(KernelMemory, GlobalDuplicateCopiesSizeAndBytesOfGlobalBlocksOnly) {
  auto* original = static_cast<uint8_t*>(V_GlobalAllocInit(1, 37, 1, kCaller));
  ASSERT_TRUE(original);
  // Multiplying by 7 gives 37 distinct bytes, so a shifted or partial copy cannot compare equal.
  for (int i = 0; i < 37; ++i) original[i] = uint8_t(i * 7 + 1);
  auto* copy = static_cast<uint8_t*>(V_GlobalDuplicate(original, 2, kCaller));
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, original);
  EXPECT_EQ(std::memcmp(copy, original, 37), 0);
  uint64_t copySize = 0;
  V_EnumerateBlocks(
      V_BLOCK_GLOBAL,
      [](const V_BLOCKINFO* info, void* c) {
        if (info->line == 2) *static_cast<uint64_t*>(c) = info->size;
      },
      &copySize);
  EXPECT_EQ(copySize, 37u);
  void* local = V_LocalAlloc(1, 8, 3, kCaller);
  int onStack = 0;
  // A tracked local block and an address that was never allocated are both refused with null.
  EXPECT_EQ(V_GlobalDuplicate(local, 4, kCaller), nullptr);
  EXPECT_EQ(V_GlobalDuplicate(&onStack, 4, kCaller), nullptr);
  // Armed without a guard, so it must be cleared by hand. The check in between is an EXPECT, which
  // carries on after a failure and so always reaches the clearing call.
  V_SetFault(V_FAULT_ALLOCATION, 1);
  EXPECT_EQ(V_GlobalDuplicate(original, 5, kCaller), nullptr);
  V_ClearFaults();
  V_LocalFree(local, 6, kCaller);
  V_GlobalFree(copy, 7, kCaller);
  V_GlobalFree(original, 8, kCaller);
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_GLOBAL), 0u);
}

// Threads allocate, grow (moving blocks between the table's parts) and free
// at once; while each holds its blocks, the count, the listing and the call
// count are exact.
TEST(KernelMemory, BlocksOfManyThreadsAtOnceAreTrackedExactly) {
  constexpr int kThreads = 8, kBlocks = 300;
  const uint64_t liveBefore = V_LiveBlockCount(V_BLOCK_LOCAL | V_BLOCK_GLOBAL);
  const uint64_t callsBefore = V_AllocationCount();
  // Both barriers count the eight workers plus the main thread. The first opens once every worker
  // holds its blocks; the second keeps them from freeing until the main thread has finished
  // checking. Checks between the two must be EXPECTs, since an ASSERT would return while the
  // threads are still joinable and end the process.
  std::barrier holding(kThreads + 1), checked(kThreads + 1);
  std::vector<std::thread> threads;
  // Each worker writes only its own element, so no lock is needed.
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t*> blocks;
      std::vector<bool> global;
      auto free = [](uint8_t* b, bool isGlobal) {
        if (isGlobal)
          V_GlobalFree(b, 0, kCaller);
        else
          V_LocalFree(b, 0, kCaller);
      };
      for (int i = 0; i < kBlocks; ++i) {
        const bool g = i % 2 == 0;
        auto* b = static_cast<uint8_t*>(g ? V_GlobalAllocInit(1, 8, 1000 + t, kCaller)
                                          : V_LocalAlloc(1, 8, 1000 + t, kCaller));
        if (!b) ++wrong[t];
        if (b) std::memset(b, t, 8);
        // Some blocks are given back and taken again, some grown far and
        // shrunk, so that they move.
        if (i % 5 == 0 && b) {
          free(b, g);
          b = static_cast<uint8_t*>(g ? V_GlobalAllocInit(1, 8, 1000 + t, kCaller)
                                      : V_LocalAlloc(1, 8, 1000 + t, kCaller));
          if (b) std::memset(b, t, 8);
        }
        if (i % 7 == 3 && !g && b) {
          auto* grown = static_cast<uint8_t*>(V_LocalRealloc(b, 4096, 1000 + t, kCaller));
          // Byte 7 is the last one written before growing, so it shows that the whole old content
          // was carried over.
          if (!grown || grown[7] != uint8_t(t)) ++wrong[t];
          if (grown) b = static_cast<uint8_t*>(V_LocalRealloc(grown, 8, 1000 + t, kCaller));
        }
        // Null results are stored too, keeping both vectors in step; the loop after the barriers
        // counts them as wrong.
        blocks.push_back(b);
        global.push_back(g);
      }
      holding.arrive_and_wait();
      checked.arrive_and_wait();
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i] || blocks[i][0] != uint8_t(t)) ++wrong[t];
        free(blocks[i], global[i]);
      }
    });
  }
  holding.arrive_and_wait();
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL | V_BLOCK_GLOBAL),
            liveBefore + uint64_t(kThreads) * kBlocks);
  std::vector<int> perThread(kThreads, 0);
  uint64_t bytes = 0;
  struct Listing {
    std::vector<int>* perThread;
    uint64_t* bytes;
  } listing{&perThread, &bytes};
  V_EnumerateBlocks(
      V_BLOCK_LOCAL | V_BLOCK_GLOBAL,
      [](const V_BLOCKINFO* info, void* c) {
        auto* l = static_cast<Listing*>(c);
        // The range check also protects the index into perThread from blocks listed with other
        // lines.
        if (info->line >= 1000 && info->line < 1000 + kThreads &&
            std::u16string(info->fileName) == kCaller) {
          ++(*l->perThread)[size_t(info->line - 1000)];
          *l->bytes += info->size;
        }
      },
      &listing);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread[size_t(t)], kBlocks) << "thread " << t;
  // Grown blocks were shrunk back to 8 bytes, so the total is 8 x 300 x 8 = 19200.
  EXPECT_EQ(bytes, uint64_t(kThreads) * kBlocks * 8);
  // Per thread: kBlocks allocations, a fifth again, and two reallocations
  // for each block grown.
  uint64_t grownPerThread = 0;
  for (int i = 0; i < kBlocks; ++i) grownPerThread += (i % 7 == 3 && i % 2 != 0) ? 2 : 0;
  // With 300 blocks this is 300 + 60 + 44 = 404: every fifth block is taken twice, and 22 odd
  // indices (3, 17, up to 297) are reallocated twice. Frees do not count.
  const uint64_t perThreadCalls = kBlocks + (kBlocks + 4) / 5 + grownPerThread;
  EXPECT_EQ(V_AllocationCount() - callsBefore, uint64_t(kThreads) * perThreadCalls);
  checked.arrive_and_wait();
  // Joining comes before reading the workers' error counts, so their last writes are complete and
  // visible.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[size_t(t)], 0) << "thread " << t;
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL | V_BLOCK_GLOBAL), liveBefore);
}

}  // namespace
