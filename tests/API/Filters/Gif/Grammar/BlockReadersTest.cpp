// Block readers: each element read at the file position, with its result
// codes, the position it leaves, and the sub-block walker's buffer growth.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Gif.h"
#include "GifBuilder.h"
#include "KernelChecks.h"

namespace testgif {
namespace {

// A memory file opened for reading; closed when the object goes.
class OpenedFile {
 public:
  // Stores the bytes as a memory file and opens it for reading, so a test's first read starts at
  // offset 0. The default name is shared by the tests, which keep one such file open at a time.
  explicit OpenedFile(const Bytes& bytes, const std::u16string& name = u"mem:readers.gif") {
    PutMemoryFile(name, bytes);
    handle_ = V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ);
  }
  // Tests that end in ExpectKernelClean keep these objects in loop bodies or inner blocks, so the
  // handle is closed before that check runs.
  ~OpenedFile() {
    if (handle_ != V_INVALID_HFILE) V_RedirectedClose(handle_);
  }
  V_HFILE handle() const { return handle_; }
  // A seek of zero bytes from the current position reports the offset without moving it, so the
  // check does not disturb later reads.
  int64_t Position() const { return V_RedirectedSeek(handle_, 0, V_SEEK_CUR); }

 private:
  V_HFILE handle_ = V_INVALID_HFILE;
};

Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Sub-blocks of the given lengths (data byte k of the whole run is k & 0xFF)
// and the terminator.
Bytes SubBlockRun(const std::vector<int>& lengths) {
  // The counter k is not restarted at a block boundary, so byte k of the joined data is k modulo
  // 256 and a byte lost or doubled at a seam shows up. Lengths must be 1 to 255, since a zero
  // would read as the terminator. The run takes one byte per block on top of the data, plus the
  // terminator: {3, 200} gives 1 + 3 + 1 + 200 + 1 = 206 bytes.
  Bytes out;
  int k = 0;
  for (int length : lengths) {
    out.push_back(uint8_t(length));
    for (int i = 0; i < length; ++i) out.push_back(uint8_t(k++));
  }
  out.push_back(0);
  return out;
}

TEST(ReadGlobalHead, ReadsThirteenBytesAndChecksTheSignatureOnly) {
  struct Case {
    Bytes bytes;
    int32_t status;
  };
  // Seven bytes that follow the six of the signature and version, 13 in all. The sizes are stored
  // low byte first, so 0x34, 0x12 must come back as 0x1234; unequal bytes make a swapped order or
  // a shifted field visible.
  const Bytes screen = {0x34, 0x12, 0x78, 0x56, 0xF7, 9, 49};
  const Case cases[] = {
      {Concat({Str("GIF89a"), screen}), FILTER_SUCCESS},
      {Concat({Str("GIF87a"), screen}), FILTER_SUCCESS},
      {Concat({Str("GIFxyz"), screen}), FILTER_SUCCESS},  // the version is not looked at
      {Concat({Str("GIX89a"), screen}), FILTER_BAD_FORMAT},
      {Concat({Str("gif89a"), screen}), FILTER_BAD_FORMAT},
      {Concat({Str("GIF89a"), Bytes(screen.begin(), screen.end() - 1)}), FILTER_READ_FAILED},
      {Bytes{}, FILTER_READ_FAILED},
  };
  for (const Case& c : cases) {
    OpenedFile file(c.bytes);
    _GIFGLOBALHEAD head{};
    EXPECT_EQ(ReadGlobalHead(file.handle(), &head), c.status);
    // Fields and position are compared after a success alone; for the failing rows the test fixes
    // just the status.
    if (c.status == FILTER_SUCCESS) {
      EXPECT_EQ(head.ScreenWidth, 0x1234);
      EXPECT_EQ(head.ScreenHeight, 0x5678);
      EXPECT_EQ(head.Flags, 0xF7);
      EXPECT_EQ(head.BackgroundIndex, 9);
      EXPECT_EQ(head.AspectRatio, 49);
      EXPECT_EQ(file.Position(), 13);
    }
  }
  ExpectKernelClean();
}

TEST(ReadIntroducer, ZeroReadsAsTrailerAndUnknownBytesAreFormatErrors) {
  struct Case {
    Bytes bytes;
    int32_t status;
    uint8_t introducer;
  };
  // The last column is compared for the successful rows alone, so the zeros in the failing rows
  // are fillers. An empty file is a read failure, while a byte that is present but unknown is a
  // format error.
  const Case cases[] = {
      {{0x21}, FILTER_SUCCESS, 0x21}, {{0x2C}, FILTER_SUCCESS, 0x2C},
      {{0x3B}, FILTER_SUCCESS, 0x3B}, {{0x00}, FILTER_SUCCESS, 0x3B},
      {{0x41}, FILTER_BAD_FORMAT, 0}, {{0xFF}, FILTER_BAD_FORMAT, 0},
      {{0x2B}, FILTER_BAD_FORMAT, 0}, {{}, FILTER_READ_FAILED, 0},
  };
  for (const Case& c : cases) {
    OpenedFile file(c.bytes);
    // The start value is none of the expected introducers, so a reader that returned success
    // without storing a result would be caught.
    uint8_t introducer = 0x77;
    EXPECT_EQ(ReadIntroducer(file.handle(), &introducer), c.status)
        << int(c.bytes.empty() ? -1 : c.bytes[0]);
    if (c.status == FILTER_SUCCESS) {
      EXPECT_EQ(introducer, c.introducer);
    }
  }
  ExpectKernelClean();
}

TEST(ReadLocalHead, ReadsNineBytes) {
  const Bytes descriptor = {1, 0, 2, 0, 0x40, 1, 0xF0, 0, 0xC5};
  {
    // The extra byte behind the descriptor lets the position check prove that the reader stops
    // after nine bytes even when more are there.
    OpenedFile file(Concat({descriptor, Bytes{0x55}}));
    _GIFLOCALHEAD head{};
    ASSERT_EQ(ReadLocalHead(file.handle(), &head), FILTER_SUCCESS);
    EXPECT_EQ(head.Left, 1);
    EXPECT_EQ(head.Top, 2);
    EXPECT_EQ(head.Width, 0x140);
    EXPECT_EQ(head.Height, 0xF0);
    EXPECT_EQ(head.Flags, 0xC5);
    EXPECT_EQ(file.Position(), 9);
  }
  {
    OpenedFile file(Bytes(descriptor.begin(), descriptor.end() - 1));
    _GIFLOCALHEAD head{};
    EXPECT_EQ(ReadLocalHead(file.handle(), &head), FILTER_READ_FAILED);
  }
  ExpectKernelClean();
}

TEST(ReadColorTable, FillsOnlyTheEntriesOfTheTable) {
  for (int entries : {2, 4, 16, 128, 256}) {
    Bytes raw;
    // The step of 7 gives the three bytes of an entry different values, so swapped colour channels
    // cannot pass.
    for (int i = 0; i < entries * 3; ++i) raw.push_back(uint8_t(i * 7 + 1));
    raw.push_back(0xEE);  // whatever follows the table
    OpenedFile file(raw);
    tagRGBQUAD palette[256];
    // The 0xAA fill marks entries the reader has not touched. It also shows that the reader itself
    // clears rgbReserved in the entries it fills, as that byte is not in the file.
    std::memset(palette, 0xAA, sizeof(palette));
    ASSERT_EQ(ReadColorTable(file.handle(), entries, palette), FILTER_SUCCESS);
    EXPECT_EQ(file.Position(), entries * 3);
    for (int i = 0; i < entries; ++i) {
      EXPECT_EQ(palette[i].rgbRed, raw[3 * i]);
      EXPECT_EQ(palette[i].rgbGreen, raw[3 * i + 1]);
      EXPECT_EQ(palette[i].rgbBlue, raw[3 * i + 2]);
      EXPECT_EQ(palette[i].rgbReserved, 0);
    }
    for (int i = entries; i < 256; ++i) {
      EXPECT_EQ(palette[i].rgbRed, 0xAA) << "entry " << i << " of a table of " << entries;
      EXPECT_EQ(palette[i].rgbReserved, 0xAA);
    }
  }
  {
    OpenedFile file(Bytes(5, 1));  // a 2-entry table needs 6 bytes
    tagRGBQUAD palette[256]{};
    EXPECT_EQ(ReadColorTable(file.handle(), 2, palette), FILTER_READ_FAILED);
  }
  ExpectKernelClean();
}

TEST(SkipColorTable, SeeksOverTheTableEvenPastTheEnd) {
  OpenedFile file(Bytes(10, 0));
  // Two entries take 6 bytes and the next four take 12, which puts the position at 18 in a file of
  // 10 bytes. The skip still succeeds, so a cut table comes to light at the following read, here
  // the introducer.
  EXPECT_EQ(SkipColorTable(file.handle(), 2), FILTER_SUCCESS);
  EXPECT_EQ(file.Position(), 6);
  EXPECT_EQ(SkipColorTable(file.handle(), 4), FILTER_SUCCESS);  // ends inside the table
  EXPECT_EQ(file.Position(), 18);
  uint8_t introducer = 0;
  EXPECT_EQ(ReadIntroducer(file.handle(), &introducer), FILTER_READ_FAILED);
}

TEST(IsLoopIdentifier, MatchesOnlyTheLoopApplication) {
  struct Case {
    const char* identifier;
    int32_t match;
  };
  // Each identifier is 11 characters long, and the near misses differ in a version digit or in
  // letter case, so the whole field has to match exactly.
  const Case cases[] = {
      {"NETSCAPE2.0", 1}, {"NETSCAPE2.1", 0}, {"NETSCAPE3.0", 0},
      {"ANIMEXTS1.0", 0}, {"netscape2.0", 0}, {"XMP DataXMP", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoopIdentifier(reinterpret_cast<const uint8_t*>(c.identifier)), c.match)
        << c.identifier;
  }
}

// The walker in both modes: data gathered, length counted, result by what
// follows the terminator, position just behind it.
TEST(WalkSubBlocks, GathersOrSkipsUpToTheTerminator) {
  struct Case {
    const char* name;
    std::vector<int> lengths;
    Bytes after;  // bytes behind the terminator
    int32_t status;
  };
  // The status depends on whether a byte follows the terminator, yet the position must be just
  // behind the terminator in both cases. A walker that looks ahead therefore has to step back
  // again.
  const Case cases[] = {
      {"terminator only, end of file", {}, {}, kGifEndOfFile},
      {"terminator only, then trailer", {}, {0x3B}, FILTER_SUCCESS},
      {"one block, end of file", {5}, {}, kGifEndOfFile},
      {"one block, then trailer", {5}, {0x3B}, FILTER_SUCCESS},
      {"255 + 255 + 10", {255, 255, 10}, {0x2C, 0, 0}, FILTER_SUCCESS},
      {"many single bytes", std::vector<int>(40, 1), {0x21}, FILTER_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes run = SubBlockRun(c.lengths);
    uint64_t total = 0;
    for (int length : c.lengths) total += uint64_t(length);
    const Bytes file = Concat({run, c.after});
    for (int mode = 0; mode < 3; ++mode) {  // gather+length, skip+length, skip
      OpenedFile opened(file);
      // A non-null start value proves that the walker sets the pointer to null itself when there
      // is no data, so a caller may test it without clearing it first.
      uint8_t* buffer = reinterpret_cast<uint8_t*>(0x1);
      // In mode 2 no length pointer is passed, and the value must survive unchanged.
      uint64_t length = 0xDEAD;
      int32_t status = WalkSubBlocks(opened.handle(), mode == 0 ? &buffer : nullptr,
                                     mode < 2 ? &length : nullptr);
      EXPECT_EQ(status, c.status) << "mode " << mode;
      EXPECT_EQ(opened.Position(), int64_t(run.size()));
      if (mode < 2) {
        EXPECT_EQ(length, total);
      }
      if (mode == 2) {
        EXPECT_EQ(length, 0xDEADu);
      }
      // With data present the buffer belongs to the caller, who frees it with GIF_LOCAL_FREE; an
      // empty run leaves nothing to free.
      if (mode == 0) {
        if (total == 0) {
          EXPECT_EQ(buffer, nullptr);
        } else {
          ASSERT_NE(buffer, nullptr);
          for (uint64_t k = 0; k < total; ++k) ASSERT_EQ(buffer[k], uint8_t(k)) << k;
          GIF_LOCAL_FREE(buffer);
        }
      }
      EXPECT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), 0u);
    }
  }
  ExpectKernelClean();
}

TEST(WalkSubBlocks, ShortReadsFailInBothModesAndLeaveNoBuffer) {
  // Offsets in this run: length bytes at 0, 256 and 512, data from 1, 257 and 513, terminator at
  // 523 and trailer at 524.
  const Bytes run = Concat({SubBlockRun({255, 255, 10}), Bytes{0x3B}});
  // Cut inside the first data, at the second length byte, inside the second
  // data, at the terminator.
  for (size_t cut :
       {size_t(0), size_t(1), size_t(100), size_t(256), size_t(300), size_t(520), size_t(522)}) {
    for (bool gathering : {true, false}) {
      OpenedFile file(Bytes(run.begin(), run.begin() + cut));
      uint8_t* buffer = nullptr;
      uint64_t length = 0;
      EXPECT_EQ(WalkSubBlocks(file.handle(), gathering ? &buffer : nullptr, &length),
                FILTER_READ_FAILED)
          << "cut at " << cut << (gathering ? " gathering" : " skipping");
      // After a failure the caller gets no pointer, not even to the part already gathered, and so
      // has nothing to release.
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), 0u);
    }
  }
  ExpectKernelClean();
}

TEST(WalkSubBlocks, MemoryFailureAtEachGrowthReleasesEverything) {
  const Bytes run = Concat({SubBlockRun({255, 255, 10}), Bytes{0x3B}});
  // Three sub-blocks mean three allocations, so each pass fails a different growth; the second and
  // third must also release what was gathered before.
  for (int failing = 1; failing <= 3; ++failing) {
    OpenedFile file(run);
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    int32_t status;
    {
      // The guard's scope covers the walker call alone, so the fault is lifted before the results
      // are checked.
      FaultGuard fault(V_FAULT_ALLOCATION, failing);
      status = WalkSubBlocks(file.handle(), &buffer, &length);
    }
    EXPECT_EQ(status, FILTER_NO_MEMORY) << "allocation " << failing;
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), 0u) << "allocation " << failing;
  }
  {
    // One allocation per sub-block, no more.
    OpenedFile file(run);
    uint8_t* buffer = nullptr;
    const uint64_t before = V_AllocationCount();
    // Gathering also works with a null length pointer.
    ASSERT_EQ(WalkSubBlocks(file.handle(), &buffer, nullptr), FILTER_SUCCESS);
    EXPECT_EQ(V_AllocationCount() - before, 3u);
    GIF_LOCAL_FREE(buffer);
  }
  ExpectKernelClean();
}

// A redirection that serves a byte vector one byte per backend read, so that
// every read the walker makes reaches it; at each read it notes the sizes of
// the live local blocks.
struct TracingSource {
  Bytes data;
  std::vector<std::pair<uint64_t, std::vector<uint64_t>>> reads;  // offset, live sizes

  // One source stands for one file, so a fixed handle is enough and the other callbacks find their
  // data through the context.
  static int64_t Open(void*, const char16_t*, uint32_t, uint32_t) { return 1; }
  static uint64_t Read(void* context, int64_t, uint64_t offset, void* buffer, uint64_t n) {
    auto* self = static_cast<TracingSource*>(context);
    std::vector<uint64_t> sizes;
    // The lambda captures nothing because it is passed as a plain callback; the vector reaches it
    // through the last argument.
    V_EnumerateBlocks(
        V_BLOCK_LOCAL,
        [](const V_BLOCKINFO* block, void* out) {
          static_cast<std::vector<uint64_t>*>(out)->push_back(block->size);
        },
        &sizes);
    // Noted before the end check, so reads that return nothing are recorded too.
    self->reads.emplace_back(offset, sizes);
    if (offset >= self->data.size() || n == 0) return 0;
    static_cast<uint8_t*>(buffer)[0] = self->data[offset];
    return 1;
  }
  static uint64_t Size(void* context, int64_t) {
    return static_cast<TracingSource*>(context)->data.size();
  }
  static void Close(void*, int64_t) {}
};

TEST(WalkSubBlocks, GatheringBufferGrowsByExactlyEachSubBlock) {
  TracingSource source;
  source.data = Concat({SubBlockRun({255, 255, 10}), Bytes{0x3B}});
  V_FILEREDIRECT redirect{};
  redirect.context = &source;
  redirect.open = &TracingSource::Open;
  redirect.read = &TracingSource::Read;
  redirect.size = &TracingSource::Size;
  redirect.close = &TracingSource::Close;
  V_SetFileRedirection(&redirect);
  V_HFILE file = V_RedirectedOpen(u"traced.gif", V_OPEN_READ, V_SHARE_READ);
  ASSERT_NE(file, V_INVALID_HFILE);
  uint8_t* buffer = nullptr;
  uint64_t length = 0;
  int32_t status = WalkSubBlocks(file, &buffer, &length);
  // The file is closed while the redirection that opened it is still in place. The redirection is
  // then removed before redirect and source, both locals of this test, go out of scope.
  V_RedirectedClose(file);
  V_SetFileRedirection(nullptr);

  EXPECT_EQ(status, FILTER_SUCCESS);
  EXPECT_EQ(length, 520u);
  // First data byte of each sub-block: offsets 1, 257, 513.
  const std::pair<uint64_t, uint64_t> expected[] = {{1, 255}, {257, 510}, {513, 520}};
  // When the first byte of a sub-block is read, the buffer must already have room for that block
  // and no more: 255, then 255 + 255 = 510, then 520. Comparing with a one-element vector also
  // requires that the smaller buffer is gone by then.
  for (const auto& [offset, size] : expected) {
    // Without this flag an offset that was never read would pass unnoticed, as the inner loop
    // would compare nothing.
    bool seen = false;
    for (const auto& [readOffset, sizes] : source.reads) {
      if (readOffset != offset) continue;
      seen = true;
      EXPECT_EQ(sizes, std::vector<uint64_t>{size}) << "reading offset " << offset;
    }
    EXPECT_TRUE(seen) << "no read at offset " << offset;
  }
  if (buffer != nullptr) GIF_LOCAL_FREE(buffer);
  ExpectKernelClean();
}

TEST(SkipImageData, PassesTheCodeSizeByteAndTheData) {
  struct Case {
    Bytes bytes;
    int32_t status;
    int64_t position;
  };
  // The leading 8 is the code size, not a length. Taken as a length it would swallow the next
  // eight bytes and throw the walk off the block boundaries.
  const Bytes data = Concat({Bytes{8}, SubBlockRun({3, 200})});
  const Case cases[] = {
      {Concat({data, Bytes{0x3B}}), FILTER_SUCCESS, int64_t(data.size())},
      {data, kGifEndOfFile, int64_t(data.size())},
      {Bytes(data.begin(), data.end() - 1), FILTER_READ_FAILED, -1},
      {Bytes{8}, FILTER_READ_FAILED, -1},
  };
  for (const Case& c : cases) {
    OpenedFile file(c.bytes);
    EXPECT_EQ(SkipImageData(file.handle()), c.status);
    // A position of -1 marks the failing rows, where the place the reader stops at is left open.
    if (c.position >= 0) {
      EXPECT_EQ(file.Position(), c.position);
    }
  }
  {
    // SkipSubBlocks starts directly at a length byte, with no code size before it: 1 + 1 + 1 + 2
    // and the terminator make 6.
    OpenedFile file(Concat({SubBlockRun({1, 2}), Bytes{0x21}}));
    EXPECT_EQ(SkipSubBlocks(file.handle()), FILTER_SUCCESS);
    EXPECT_EQ(file.Position(), 6);
  }
  ExpectKernelClean();
}

}  // namespace
}  // namespace testgif
