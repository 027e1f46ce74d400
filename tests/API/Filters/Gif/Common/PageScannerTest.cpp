// The page scanner behind fltInfo: pages found, _FILEINFO fields and flag
// bits, the scan record's offsets, the reuse of a cached record, failures
// with and without damage tolerance, and what the walk costs in reads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "FilterDriver.h"
#include "Gif.h"
#include "GifBuilder.h"
#include "KernelChecks.h"

namespace testgif {
namespace {

// The state is packed: its Scan field is read by value, never bound to a
// reference.
ScanRecord* ScanOf(const _INFOLOADSTATE& state) {
  return state.Scan;
}

// Every test stores its file under this one name, so a later PutMemoryFile call is how a test
// swaps the bytes beneath a state it still holds.
const std::u16string kFileName = u"mem:scanner.gif";

// The index pattern repeats 0, 1, 2, 3, so the values fit the 2-bit LZW minimum code size that
// most callers pass along with these pixels. A 5 by 2 page, for example, gets 0 1 2 3 0 1 2 3 0 1.
std::vector<uint8_t> Pixels(int width, int height) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i % 4);
  return pixels;
}

// The host owns the scan record that fltInfo leaves in the state and must free it as global
// memory. A state without a record is accepted, so tests can call this after failures too.
void ReleaseState(_INFOLOADSTATE* state) {
  if (state->Scan != nullptr) {
    EXPECT_EQ(fltFreeData(state->Scan, DATATYPE_GLOBAL_MEMORY), 1);
  }
  // Clearing the pointer makes a second release harmless and keeps a reused state from offering a
  // freed record to the next scan.
  state->Scan = nullptr;
}

// Copies the characters without a terminating NUL, so an eleven-letter application identifier
// becomes a sub-block of exactly 11 bytes.
Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A fixture file and the offsets its pages' pieces must be found at.
struct Fixture {
  Bytes bytes;
  std::vector<uint32_t> pageOffsets;     // introducer of each page
  std::vector<uint32_t> dataOffsets;     // after each descriptor / text header
  std::vector<uint32_t> controlOffsets;  // length byte of the applying control, 0: none
};

// Three images: a control extension before the first, none before the
// second (interlaced, local table of 16), a control extension and a comment
// before the third.
Fixture ThreeImages() {
  // Each offset is taken from the builder just before the piece is appended, so the order of these
  // statements matters: moving a push_back past the builder call it describes would record the end
  // of the piece instead of its start.
  Fixture f;
  GifBuilder b;
  b.HeaderWithGlobalTable(16, 12, 2);
  // The length byte follows the extension introducer and the label, hence + 2. Here the header
  // takes 13 bytes and the 8-entry table 24, so the control extension starts at 37 and its length
  // byte is at 39.
  f.controlOffsets.push_back(uint32_t(b.Offset() + 2));
  b.GraphicControl(0x05, 10, 3);
  f.pageOffsets.push_back(uint32_t(b.Offset()));
  // An image descriptor is 10 bytes long with its introducer. The 8-byte control extension moves
  // the first page to 45, so its data offset is 55.
  f.dataOffsets.push_back(uint32_t(b.Offset() + 10));
  b.Image(0, 0, 4, 3, Pixels(4, 3), 2);
  b.Comment("between");
  f.controlOffsets.push_back(0);
  f.pageOffsets.push_back(uint32_t(b.Offset()));
  // With a local table present the data offset still means the end of the descriptor, so for this
  // page it points at the table and not at the LZW code size.
  f.dataOffsets.push_back(uint32_t(b.Offset() + 10));
  // The descriptor flags 0xC3 combine the local table bit 0x80, the interlace bit 0x40 and size
  // field 3, which gives 2 << 3 = 16 entries. The rows are reordered first because an interlaced
  // image stores them in pass order.
  b.Image(1, 1, 5, 2, ToInterlacedOrder(Pixels(5, 2), 5, 2), 4, 0xC3, TestPalette(16));
  f.controlOffsets.push_back(uint32_t(b.Offset() + 2));
  b.GraphicControl(0x08, 20, 0);
  // The comment stands between the control extension and its image. The control must still be
  // credited to the third page, so the scanner may not forget it when it passes another kind of
  // extension.
  b.Comment("before the third");
  f.pageOffsets.push_back(uint32_t(b.Offset()));
  f.dataOffsets.push_back(uint32_t(b.Offset() + 10));
  b.Image(2, 2, 3, 3, Pixels(3, 3), 2);
  b.Trailer();
  f.bytes = b.bytes();
  return f;
}

// What a successful scan must leave in the _FILEINFO, the state and the scan record. The optional
// members separate "must hold this value" from "must not have been written", which the test checks
// against the marker put there beforehand.
struct Expected {
  int32_t pageNumber;
  int32_t width, height, bitsPerPixel;
  const char16_t* compression;
  uint32_t flags;  // exact _FILEINFO Flags, the info starting zeroed
  bool textPage;
  uint32_t pageOffset, dataOffset, controlOffset;
  std::optional<uint32_t> pageCount;  // nullopt: PageCount left as it was
  std::optional<int32_t> totalPages;  // nullopt: TotalPages left as it was
  std::optional<uint32_t> loopCount;  // nullopt: LoopCount left as it was
};

// One row of the table: the input bytes, the request and the outcome. The status and the
// expectation are independent, because a tolerated failure returns FILTER_SUCCESS while writing
// nothing, which is a success status with an empty expectation.
struct ScanCase {
  std::string name;
  Bytes bytes;
  int32_t page;
  bool countPages;
  uint32_t optionFlags;
  int32_t status;
  std::optional<Expected> expected;  // nullopt: _FILEINFO and state untouched
};

// A marker for fields the scanner must leave alone. Zero would not do, since it is a real answer
// for some of them, such as the loop count 0.
constexpr uint32_t kUntouched32 = 0xCDCDCDCD;
// The flags of a page in a file with a global table. Cases add the interlace or loop bit to it,
// and files without a global table use FILEINFO_MULTIPAGE_FORMAT alone as their base.
constexpr uint32_t kG = FILEINFO_MULTIPAGE_FORMAT | FILEINFO_GLOBAL_PALETTE;

std::vector<ScanCase> ScanCases() {
  std::vector<ScanCase> cases;
  const Fixture three = ThreeImages();
  // Builds the expectation for an image page of the three-page fixture. The index n counts from 0
  // and selects the offsets, while number is the page number reported, counted from 1; they are
  // separate because requests outside the file are answered with another page.
  auto page = [&](int n, int32_t number, int w, int h, int bpp, const char16_t* compression,
                  uint32_t flags, std::optional<uint32_t> pageCount,
                  std::optional<int32_t> total = std::nullopt) {
    return Expected{number,
                    w,
                    h,
                    bpp,
                    compression,
                    flags,
                    false,
                    three.pageOffsets[size_t(n)],
                    three.dataOffsets[size_t(n)],
                    three.controlOffsets[size_t(n)],
                    pageCount,
                    total,
                    std::nullopt};
  };
  cases.push_back({"page 1 of 3", three.bytes, 1, false, 0, FILTER_SUCCESS,
                   page(0, 1, 4, 3, 3, u"LZW-NonInterlaced", kG, std::nullopt)});
  cases.push_back({"page 2 of 3: interlaced, local table of 16", three.bytes, 2, false, 0,
                   FILTER_SUCCESS,
                   page(1, 2, 5, 2, 4, u"LZW-Interlaced", kG | FILEINFO_INTERLACED, std::nullopt)});
  cases.push_back({"page 3 of 3: control before a comment", three.bytes, 3, false, 0,
                   FILTER_SUCCESS, page(2, 3, 3, 3, 3, u"LZW-NonInterlaced", kG, std::nullopt)});
  // A request past the end is answered with the last page, not an error. To find that out the walk
  // has to reach the trailer, so this is also a case where PageCount becomes known: 3.
  cases.push_back({"page beyond the end", three.bytes, 5, false, 0, FILTER_SUCCESS,
                   page(2, 3, 3, 3, 3, u"LZW-NonInterlaced", kG, 3u)});
  cases.push_back({"page 0 is the first page", three.bytes, 0, false, 0, FILTER_SUCCESS,
                   page(0, 1, 4, 3, 3, u"LZW-NonInterlaced", kG, std::nullopt)});
  cases.push_back({"negative page is the first page", three.bytes, -4, false, 0, FILTER_SUCCESS,
                   page(0, 1, 4, 3, 3, u"LZW-NonInterlaced", kG, std::nullopt)});
  cases.push_back(
      {"counting pass, page 2", three.bytes, 2, true, 0, FILTER_SUCCESS,
       page(1, 2, 5, 2, 4, u"LZW-Interlaced", kG | FILEINFO_INTERLACED, std::nullopt, 3)});
  // The counting pass has no state: PageCount is only set by a walk of the
  // main scan that reaches the trailer.
  // The last page is not interlaced; the counting pass must not leave the
  // interlace bit of a page it passed.
  cases.push_back({"counting pass, page 1", three.bytes, 1, true, 0, FILTER_SUCCESS,
                   page(0, 1, 4, 3, 3, u"LZW-NonInterlaced", kG, std::nullopt, 3)});

  {  // the counting pass ends on an interlaced page; page 1 is not interlaced
    // The offsets below are fixed numbers: 13 header bytes plus a table of 4 entries of 3 bytes
    // put the first image at 25 and its data at 25 + 10 = 35.
    GifBuilder b;
    b.HeaderWithGlobalTable(8, 8, 1);
    b.Image(0, 0, 2, 2, Pixels(2, 2), 2);
    b.Image(0, 0, 2, 4, ToInterlacedOrder(Pixels(2, 4), 2, 4), 2, 0x40);
    b.Trailer();
    cases.push_back({"counting pass over an interlaced last page", b.bytes(), 1, true, 0,
                     FILTER_SUCCESS,
                     Expected{1, 2, 2, 2, u"LZW-NonInterlaced", kG, false, 25, 35, 0, std::nullopt,
                              2, std::nullopt}});
  }
  {  // plain text first
    // A plain text extension counts as a page of its own. Its size comes from the text grid, here
    // 40 by 16, and its data offset is 15 bytes on: introducer, label, length byte and 12 header
    // bytes.
    GifBuilder b;
    b.HeaderWithGlobalTable(64, 32, 1);
    const uint32_t control = uint32_t(b.Offset() + 2);
    b.GraphicControl(0, 0, 0);
    const uint32_t text = uint32_t(b.Offset());
    b.PlainText(3, 4, 40, 16, 8, 16, 1, 0, "Hello");
    b.Image(0, 0, 2, 2, Pixels(2, 2), 2);
    b.Trailer();
    cases.push_back({"plain text first", b.bytes(), 1, false, 0, FILTER_SUCCESS,
                     Expected{1, 40, 16, 2, u"NonInterlaced", kG, true, text, text + 15, control,
                              std::nullopt, std::nullopt, std::nullopt}});
    // The text "Hello" occupies 7 bytes after the text header: a length byte, five characters and
    // the block terminator. The image therefore starts at text + 15 + 7. It has no control of its
    // own, so the one before the text must not carry over to it and ControlOffset is 0.
    cases.push_back({"plain text counts as a page", b.bytes(), 9, true, 0, FILTER_SUCCESS,
                     Expected{2, 2, 2, 2, u"LZW-NonInterlaced", kG, false, text + 15 + 7,
                              text + 15 + 7 + 10, 0, 2u, 2, std::nullopt}});
  }
  {  // control extension after the last page, page beyond the end
    // The walk for page 2 passes a second control extension before it meets the trailer. The
    // answer falls back to page 1, but with ControlOffset 0, whereas "page beyond the end", with
    // no control behind its last page, keeps that page's offset.
    GifBuilder b;
    b.HeaderWithGlobalTable(8, 8, 0);
    b.GraphicControl(1, 5, 1);
    const uint32_t image = uint32_t(b.Offset());
    b.Image(0, 0, 8, 8, Pixels(8, 8), 2);
    b.GraphicControl(1, 5, 1);
    b.Trailer();
    cases.push_back({"control after the last page", b.bytes(), 2, false, 0, FILTER_SUCCESS,
                     Expected{1, 8, 8, 1, u"LZW-NonInterlaced", kG, false, image, image + 10, 0, 1u,
                              std::nullopt, std::nullopt}});
  }
  {  // no trailer: the stream stops after the last image; a file that ends
     // after an extension is cut
    GifBuilder b;
    b.Header(20, 10);
    b.Image(0, 0, 1, 1, {0}, 2);
    const uint32_t second = uint32_t(b.Offset());
    b.Image(0, 0, 6, 7, Pixels(6, 7), 2);
    // PageCount stays unwritten although the walk has seen both pages, because it is set on
    // reaching a trailer and this file has none. The counting pass does report its total of 2 for
    // the same bytes.
    const Expected last{
        2,           6,      7,           1, u"LZW-NonInterlaced", FILEINFO_MULTIPAGE_FORMAT,
        false,       second, second + 10, 0, std::nullopt,         std::nullopt,
        std::nullopt};
    cases.push_back({"no trailer after an image", b.bytes(), 3, false, 0, FILTER_SUCCESS, last});
    cases.push_back({"no trailer, counting", b.bytes(), 1, true, 0, FILTER_SUCCESS,
                     Expected{1, 1, 1, 1, u"LZW-NonInterlaced", FILEINFO_MULTIPAGE_FORMAT, false,
                              13, 23, 0, std::nullopt, 2, std::nullopt}});
    // The builder keeps its earlier content, so this appends a comment to the two images already
    // used above. The same file then ends after an extension, and the requests fail instead of
    // settling for the last page.
    b.Comment("the end");
    cases.push_back({"no trailer after a comment", b.bytes(), 3, false, 0, FILTER_READ_FAILED, {}});
    cases.push_back(
        {"no trailer after a comment, counting", b.bytes(), 2, true, 0, FILTER_READ_FAILED, {}});
  }
  {  // header only
    GifBuilder b;
    // The header is complete and the trailer is in place, so nothing is cut short: the missing
    // page is a format error. With tolerance the status turns into success, yet the info and the
    // state stay untouched, so a caller cannot take the status alone as proof of a page.
    b.Header(10, 10).Trailer();
    cases.push_back({"header then trailer", b.bytes(), 1, false, 0, FILTER_BAD_FORMAT, {}});
    cases.push_back({"header then trailer, tolerated",
                     b.bytes(),
                     1,
                     false,
                     LOADFILE_TOLERATE_DAMAGE,
                     FILTER_SUCCESS,
                     {}});
    cases.push_back({"header then trailer, counting, tolerated",
                     b.bytes(),
                     1,
                     true,
                     LOADFILE_TOLERATE_DAMAGE,
                     FILTER_SUCCESS,
                     {}});
    GifBuilder c;
    c.Header(10, 10).Comment("no page");
    cases.push_back(
        {"only an extension, no trailer", c.bytes(), 1, false, 0, FILTER_READ_FAILED, {}});
    cases.push_back({"empty file", {}, 1, false, 0, FILTER_READ_FAILED, {}});
    cases.push_back(
        {"empty file, tolerated", {}, 1, false, LOADFILE_TOLERATE_DAMAGE, FILTER_READ_FAILED, {}});
    // The 13 header bytes are all present and a trailer follows, so the signature is what fails.
    // Damage tolerance does not extend to it, just as it does not to the empty file above.
    cases.push_back({"bad signature, tolerated",
                     Bytes{'G', 'I', 'X', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'},
                     1,
                     false,
                     LOADFILE_TOLERATE_DAMAGE,
                     FILTER_BAD_FORMAT,
                     {}});
  }
  {  // no global table, zero in place of the trailer, loop blocks
    GifBuilder b;
    // The size field counts even without a table: 3 + 1 = 4 bits per pixel is expected below,
    // although the image's own table has 4 entries and would need just 2 bits. The loop extension
    // takes 19 bytes, so the image starts at 13 + 19 = 32.
    b.Header(30, 20, 0x03);  // size field 3 without a table
    b.Loop(0);
    b.Image(0, 0, 9, 5, Pixels(9, 5), 2, 0x01 | 0x80, TestPalette(4));
    b.Byte(0);
    cases.push_back(
        {"no global table, loop 0, zero as trailer", b.bytes(), 4, false, 0, FILTER_SUCCESS,
         Expected{1, 9, 5, 4, u"LZW-NonInterlaced", FILEINFO_MULTIPAGE_FORMAT | FILEINFO_LOOP,
                  false, 32, 42, 0, 1u, std::nullopt, 0u}});
    GifBuilder c;
    c.HeaderWithGlobalTable(30, 20, 7);
    // Four data bytes under the NETSCAPE2.0 identifier are a format error, as the "loop data of 4"
    // case shows. Under another identifier they must be skipped without being checked, and so must
    // an application extension with no sub-blocks.
    c.Extension(0xFF, {Str("ANIMEXTS1.0"), Bytes{1, 9, 9, 9}});  // other application
    c.Extension(0xFF, {});                                       // no identifier at all
    c.Loop(65535);
    const uint32_t control = uint32_t(c.Offset() + 2);
    c.GraphicControl(0, 0, 0, 5);  // wrong size: only the loader cares
    const uint32_t image = uint32_t(c.Offset());
    c.Image(0, 0, 1, 1, {0}, 2, 0x40);
    c.Trailer();
    cases.push_back(
        {"loop 65535 behind other applications", c.bytes(), 1, false, 0, FILTER_SUCCESS,
         Expected{1, 1, 1, 8, u"LZW-Interlaced", kG | FILEINFO_LOOP | FILEINFO_INTERLACED, false,
                  image, image + 10, control, std::nullopt, std::nullopt, 65535u}});
  }
  {  // format errors in blocks the scanner relies on
    // Puts the block under test between a good header and a good image with a trailer. The
    // requested page would be found if the scanner skipped the block, so a FILTER_BAD_FORMAT
    // result can be put down to the block itself.
    auto broken = [](const Bytes& block) {
      GifBuilder b;
      b.Header(4, 4).Raw(block).Image(0, 0, 1, 1, {0}, 2).Trailer();
      return b.bytes();
    };
    // The block is well formed as a chain of sub-blocks, with 13 bytes announced, 13 present and a
    // terminator. Just the length is wrong, since a plain text header has 12 bytes.
    Bytes text13 = {0x21, 0x01, 13};
    text13.resize(text13.size() + 13, 0);
    text13.push_back(0);
    cases.push_back(
        {"plain text header of 13", broken(text13), 1, false, 0, FILTER_BAD_FORMAT, {}});
    // The first 11 characters spell a known identifier, so a scanner that compared them without
    // checking the length of 12 would accept the block.
    Bytes app12 = {0x21, 0xFF, 12, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 'x', 0};
    cases.push_back(
        {"application identifier of 12", broken(app12), 1, false, 0, FILTER_BAD_FORMAT, {}});
    GifBuilder loop4;
    loop4.Extension(0xFF, {Str("NETSCAPE2.0"), Bytes{1, 0, 0, 0}});
    cases.push_back({"loop data of 4", broken(loop4.bytes()), 1, false, 0, FILTER_BAD_FORMAT, {}});
    cases.push_back(
        {"unknown introducer", broken(Bytes{0x41}), 1, false, 0, FILTER_BAD_FORMAT, {}});
    cases.push_back({"unknown introducer, tolerated",
                     broken(Bytes{0x41}),
                     1,
                     false,
                     LOADFILE_TOLERATE_DAMAGE,
                     FILTER_SUCCESS,
                     {}});
    Bytes cut = three.bytes;
    // Keeps the second page's introducer and 4 of the 9 descriptor bytes after it. The counting
    // case asks for page 1, which is intact, and still fails, because the counting pass has to get
    // through the whole file first.
    cut.resize(three.pageOffsets[1] + 5);
    cases.push_back({"cut inside a descriptor", cut, 3, false, 0, FILTER_READ_FAILED, {}});
    cases.push_back({"cut inside a descriptor, counting", cut, 1, true, 0, FILTER_READ_FAILED, {}});
  }
  return cases;
}

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

// Test names may hold letters, digits and underscores, so every other character becomes an
// underscore: "page 1 of 3" turns into page_1_of_3. Two case names that differ in punctuation
// alone would collide. The cast is needed because std::isalnum is undefined for negative char
// values.
std::string CaseName(const ::testing::TestParamInfo<ScanCase>& info) {
  std::string name;
  for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

// The two host values are arbitrary but distinct, so the test can tell that each was copied to its
// own field of the _FILEINFO and that they were not swapped.
_LOADFILEOPTION Options(int32_t page, uint32_t flags = 0) {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  options.Flags = flags;
  options.HostValue1 = 0x11223344;
  options.HostValue2 = 0x55667788;
  return options;
}

// The record is cleared with memset and not just by member because tests compare whole records
// with memcmp, where any padding counts as well. The two marked fields are written in some scans
// but not others.
_FILEINFO BlankInfo() {
  _FILEINFO info;
  std::memset(&info, 0, sizeof(info));
  info.TotalPages = int32_t(kUntouched32);
  info.LoopCount = kUntouched32;
  return info;
}

class ScanPagesTable : public ::testing::TestWithParam<ScanCase> {};

// Runs one table row twice where possible: with a state, checking every described field, and then
// without one, comparing the two results byte for byte.
TEST_P(ScanPagesTable, DescribesThePage) {
  const ScanCase& c = GetParam();
  PutMemoryFile(kFileName, c.bytes);
  _LOADFILEOPTION options = Options(c.page, c.optionFlags);
  _FILEINFO info = BlankInfo();
  // This copy is taken before the call so that a failing or tolerated scan can be shown to have
  // written no byte of the record.
  const _FILEINFO before = info;
  _INFOLOADSTATE state{};
  state.PageCount = kUntouched32;
  state.WantedPage = c.page;
  state.Flags = c.countPages ? INFOLOAD_COUNT_PAGES : 0;
  state.CachedInfo = &info;

  EXPECT_EQ(RunInfo(kFileName, &info, &state, &options), c.status);
  EXPECT_EQ(options.PageNumber, c.page) << "the page asked for must be put back";
  if (!c.expected) {
    EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0) << "_FILEINFO was written";
    EXPECT_EQ(ScanOf(state), nullptr);
    EXPECT_EQ(state.PageCount, kUntouched32);
  } else {
    const Expected& e = *c.expected;
    EXPECT_EQ(info.Format, 2);
    EXPECT_EQ(info.PageNumber, e.pageNumber);
    EXPECT_EQ(info.Width, e.width);
    EXPECT_EQ(info.Height, e.height);
    EXPECT_EQ(info.BitsPerPixel, e.bitsPerPixel);
    // Rows are padded to whole 32-bit units. Page 2 of the fixture has 4 * 5 = 20 bits a row, so
    // (20 + 31) / 32 = 1 unit or 4 bytes, and 8 bytes for its 2 rows.
    EXPECT_EQ(uint64_t(info.ImageSize),
              uint64_t((e.bitsPerPixel * e.width + 31) / 32) * 4 * uint64_t(e.height));
    EXPECT_EQ(std::u16string(info.Compression), std::u16string(e.compression));
    EXPECT_EQ(info.RowOrder, 1);
    EXPECT_EQ(info.Reserved1104, 0);
    EXPECT_EQ(info.HostValue1, 0x11223344u);
    EXPECT_EQ(info.HostValue2, 0x55667788u);
    EXPECT_EQ(info.Flags, e.flags);
    EXPECT_EQ(info.TotalPages, e.totalPages.value_or(int32_t(kUntouched32)));
    EXPECT_EQ(info.LoopCount, e.loopCount.value_or(kUntouched32));
    // The expected screen values are read straight from the input: width at bytes 6 and 7, height
    // at 8 and 9, low byte first. This needs a full 13-byte header, which every case with an
    // expectation has.
    EXPECT_EQ(info.ScreenWidth, uint32_t(c.bytes[6] | c.bytes[7] << 8));
    EXPECT_EQ(info.ScreenHeight, uint32_t(c.bytes[8] | c.bytes[9] << 8));
    const bool global = (c.bytes[10] & 0x80) != 0;
    tagRGBQUAD palette[256]{};
    if (global) {
      const int entries = 2 << (c.bytes[10] & 7);
      for (int i = 0; i < entries; ++i) {
        // The file stores red, green, blue, while tagRGBQUAD starts with blue, so the three bytes
        // are taken in reverse. Entries beyond the file's table stay zero and are compared too.
        palette[i] = {c.bytes[size_t(13 + 3 * i + 2)], c.bytes[size_t(13 + 3 * i + 1)],
                      c.bytes[size_t(13 + 3 * i)], 0};
      }
    }
    EXPECT_EQ(std::memcmp(info.Palette, palette, sizeof(palette)), 0);
    EXPECT_EQ(info.BackgroundColor, global ? 0x01000000u + c.bytes[11] : 0u);
    EXPECT_EQ(state.PageCount, e.pageCount.value_or(kUntouched32));
    ASSERT_NE(ScanOf(state), nullptr);
    const ScanRecord& record = *state.Scan;
    EXPECT_EQ(record.IsTextPage, e.textPage ? 1u : 0u);
    EXPECT_EQ(record.PageOffset, e.pageOffset);
    EXPECT_EQ(record.DataOffset, e.dataOffset);
    EXPECT_EQ(record.ControlOffset, e.controlOffset);
    // The scanner leaves this at 0, meaning no resume point is known. The reuse tests below write
    // it themselves, in place of a loader.
    EXPECT_EQ(record.ResumeOffset, 0u);
    if (e.textPage) {
      // A text page has no image descriptor, yet its position must be available from LocalHead as
      // for an image. It is copied from the text grid, with no flags set.
      EXPECT_EQ(int(record.LocalHead.Left), int(record.TextHead.GridLeft));
      EXPECT_EQ(int(record.LocalHead.Top), int(record.TextHead.GridTop));
      EXPECT_EQ(record.LocalHead.Flags, 0);
    }
  }
  // The record has to be freed before the kernel check, which would otherwise count it as a leak.
  ReleaseState(&state);
  ExpectKernelClean();

  // Without a state the result and the description are the same, and the
  // record is released.
  if (!c.countPages) {
    _FILEINFO alone = BlankInfo();
    _LOADFILEOPTION again = Options(c.page, c.optionFlags);
    EXPECT_EQ(RunInfo(kFileName, &alone, nullptr, &again), c.status);
    EXPECT_EQ(std::memcmp(&alone, &info, sizeof(info)), 0);
    ExpectKernelClean();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanPagesTable, ::testing::ValuesIn(ScanCases()), CaseName);

// The dispatch record, the _FILEINFO and the options are required, each missing once here. The
// state is optional, as the other tests show by passing nullptr for it.
TEST(FltInfo, NullRecordsAreRefused) {
  EXPECT_EQ(fltInfo(nullptr), FILTER_NULL_RECORD);
  PutMemoryFile(kFileName, ThreeImages().bytes);
  _LOADFILEOPTION options = Options(1);
  _FILEINFO info = BlankInfo();
  EXPECT_EQ(RunInfo(kFileName, &info, nullptr, nullptr), FILTER_NULL_RECORD);
  EXPECT_EQ(RunInfo(kFileName, nullptr, nullptr, &options), FILTER_NULL_RECORD);
  ExpectKernelClean();
}

// A host reading pages in turn with one state: every answer equals a fresh
// scan's, whichever way the cached record was reused.
struct ReuseMode {
  const char* name;
  bool countPages;
  bool cachedInfoIsFileInfo;  // the host points CachedInfo at the _FILEINFO it passes
};

void PrintTo(const ReuseMode& mode, std::ostream* os) {
  *os << mode.name;
}

class StateReuse : public ::testing::TestWithParam<ReuseMode> {};

TEST_P(StateReuse, PagesInAnyOrderMatchFreshScans) {
  const ReuseMode mode = GetParam();
  const Fixture fixture = ThreeImages();
  PutMemoryFile(kFileName, fixture.bytes);
  _INFOLOADSTATE state{};
  state.Flags = mode.countPages ? INFOLOAD_COUNT_PAGES : 0;
  _FILEINFO cached = BlankInfo();
  // The sequence covers the first scan, steps forward by one, a return to page 1, a jump from 1 to
  // 3, the same page twice, a step back to 2, a request beyond the end, and a return from there.
  for (int32_t page : {1, 2, 3, 1, 3, 3, 2, 7, 1}) {
    SCOPED_TRACE("page " + std::to_string(page));
    // The reference answer comes from a state with no record, so it is a scan from the header. It
    // uses the same counting flag, or TotalPages would differ for that reason alone.
    _FILEINFO fresh = BlankInfo();
    _INFOLOADSTATE freshState{};
    freshState.Flags = state.Flags;
    freshState.WantedPage = page;
    freshState.CachedInfo = &fresh;
    _LOADFILEOPTION freshOptions = Options(page);
    ASSERT_EQ(RunInfo(kFileName, &fresh, &freshState, &freshOptions), FILTER_SUCCESS);

    _FILEINFO info = BlankInfo();
    _FILEINFO* target = &info;
    if (mode.cachedInfoIsFileInfo) {
      target = &cached;  // one _FILEINFO for everything
    } else {
      state.CachedInfo = &cached;  // the previous answer
    }
    if (mode.cachedInfoIsFileInfo) {
      // The host keeps the page number of its one _FILEINFO and clears the
      // flag bits, which the scanner only ever adds to.
      state.CachedInfo = &cached;
      cached.Flags = 0;
    }
    // The request is given twice, in the state and in the options, and both must name the same
    // page before each call.
    state.WantedPage = page;
    _LOADFILEOPTION options = Options(page);
    ASSERT_EQ(RunInfo(kFileName, target, &state, &options), FILTER_SUCCESS);
    EXPECT_EQ(target->PageNumber, fresh.PageNumber);
    EXPECT_EQ(target->Width, fresh.Width);
    EXPECT_EQ(target->Height, fresh.Height);
    EXPECT_EQ(target->BitsPerPixel, fresh.BitsPerPixel);
    EXPECT_EQ(target->TotalPages, fresh.TotalPages);
    EXPECT_EQ(std::u16string(target->Compression), std::u16string(fresh.Compression));
    // The whole record can be compared just when the target started blank. A shared record carries
    // over what earlier calls wrote, so there the fields above have to do. Copying to cached comes
    // last, because it becomes the previous answer for the next round.
    if (!mode.cachedInfoIsFileInfo) {
      EXPECT_EQ(std::memcmp(target, &fresh, sizeof(fresh)), 0);
      cached = info;
    }
    ASSERT_NE(ScanOf(state), nullptr);
    ASSERT_NE(ScanOf(freshState), nullptr);
    // Compares all bytes, offsets included. A wrong offset left by one kind of reuse would
    // otherwise show up much later, when the next request starts from it.
    EXPECT_EQ(std::memcmp(state.Scan, freshState.Scan, sizeof(ScanRecord)), 0)
        << "the reused record differs from a fresh one";
    ReleaseState(&freshState);
  }
  ReleaseState(&state);
  ExpectKernelClean();
}

INSTANTIATE_TEST_SUITE_P(Modes, StateReuse,
                         ::testing::Values(ReuseMode{"separate", false, false},
                                           ReuseMode{"separate_counting", true, false},
                                           ReuseMode{"shared", false, true},
                                           ReuseMode{"shared_counting", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Asks for page 2 again with the record already describing page 2, and compares that with a full
// scan of the same file.
TEST(StateReuse, SamePageReadsNothing) {
  const Fixture fixture = ThreeImages();
  PutMemoryFile(kFileName, fixture.bytes);
  _INFOLOADSTATE state{};
  _FILEINFO first = BlankInfo();
  state.WantedPage = 2;
  _LOADFILEOPTION options = Options(2);
  ASSERT_EQ(RunInfo(kFileName, &first, &state, &options), FILTER_SUCCESS);
  ASSERT_NE(ScanOf(state), nullptr);
  ScanRecord* record = state.Scan;

  struct Run {
    bool cached;
    uint64_t reads;
    int64_t position;
    int32_t status;
    _FILEINFO info;
  };
  // Drives fltInfo through its own dispatch record instead of RunInfo, because the test needs the
  // file handle to see where the call left the position. Both runs get the same CachedInfo; what
  // tells them apart is whether the state holds a record.
  auto run = [&](bool cached) {
    Run r{cached, 0, 0, 0, BlankInfo()};
    _INFOLOADSTATE fresh{};
    _INFOLOADSTATE* used = cached ? &state : &fresh;
    used->WantedPage = 2;
    used->CachedInfo = &first;
    V_HFILE file = V_RedirectedOpen(kFileName.c_str(), V_OPEN_READ, V_SHARE_READ);
    // Position 7 is neither the start of the file nor the start of any block, so a seek or read
    // during the call would be noticed. The counters are reset afterwards to leave out the open
    // and this seek.
    V_RedirectedSeek(file, 7, V_SEEK_SET);
    V_ResetFileStats();
    _INFODISPATCH dispatch{};
    dispatch.FileHandle = file;
    dispatch.FileInfo = &r.info;
    dispatch.LoadState = used;
    dispatch.LoadOptions = &options;
    r.status = fltInfo(&dispatch);
    V_FILESTATS stats{};
    V_GetFileStats(&stats);
    r.reads = stats.backendReads;
    r.position = V_RedirectedSeek(file, 0, V_SEEK_CUR);
    V_RedirectedClose(file);
    // In the cached run this state was never used and has no record, so nothing is freed. The
    // record in the shared state must survive for the checks below.
    ReleaseState(&fresh);
    return r;
  };
  const Run again = run(true);
  const Run rescan = run(false);
  EXPECT_EQ(again.status, FILTER_SUCCESS);
  EXPECT_EQ(again.reads, 0u) << "the same page must come from the cached record";
  EXPECT_EQ(again.position, 7) << "the file must not be touched";
  // The pointer must be unchanged: the record was kept, not freed and replaced by an equal one.
  EXPECT_EQ(ScanOf(state), record);
  EXPECT_GT(rescan.reads, 0u) << "a scan from the header reads the file";
  EXPECT_EQ(std::memcmp(&again.info, &rescan.info, sizeof(_FILEINFO)), 0);
  ReleaseState(&state);
  ExpectKernelClean();
}

// Each way of reusing a record starts where it says: the bytes it passes
// over are replaced by garbage, which a walk from the header would trip on.
TEST(StateReuse, ReusedRecordsStartWhereTheySay) {
  const Fixture fixture = ThreeImages();
  // Introducer, label, length byte, the 7 letters of "between" and the terminator add up to 2 + 1
  // + 7 + 1 = 11. Subtracting it from the second page's offset gives the end of the first page's
  // data.
  const uint32_t kCommentBytes = 11;  // the comment "between" pages 1 and 2
  struct Case {
    const char* name;
    int32_t cachedPage, wantedPage;
    bool resume;
    size_t garbageFrom, garbageTo;  // overwritten before the second call
  };
  // The garbage ends exactly where each walk may begin. In the last case it covers the header, the
  // global table and the first control extension, so the screen size, the palette and
  // ControlOffset cannot be read again.
  const Case cases[] = {
      {"resume after page 1", 1, 2, true, 0, fixture.pageOffsets[1] - kCommentBytes},
      {"forward from page 2", 2, 3, false, 0, fixture.pageOffsets[1]},
      {"back to the first page", 3, 1, false, 0, fixture.pageOffsets[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left the damaged bytes under this name, so the intact file has to be
    // stored again before the record is made.
    PutMemoryFile(kFileName, fixture.bytes);
    _INFOLOADSTATE state{};
    _FILEINFO cached = BlankInfo();
    state.WantedPage = c.cachedPage;
    _LOADFILEOPTION options = Options(c.cachedPage);
    ASSERT_EQ(RunInfo(kFileName, &cached, &state, &options), FILTER_SUCCESS);
    ASSERT_NE(ScanOf(state), nullptr);
    // Just after page 1's data, as the loader records it: at the comment.
    if (c.resume) state.Scan->ResumeOffset = fixture.pageOffsets[1] - kCommentBytes;
    // The expected answer must be taken before the damage is done, as a scan from the header would
    // fail on the garbage.
    _FILEINFO expected = BlankInfo();
    _LOADFILEOPTION freshOptions = Options(c.wantedPage);
    ASSERT_EQ(RunInfo(kFileName, &expected, nullptr, &freshOptions), FILTER_SUCCESS);

    Bytes damaged = fixture.bytes;
    // 0x41 is no valid block introducer, as the "unknown introducer" case shows, and it also
    // destroys the signature. A walk that started too early would end in an error, not in a
    // plausible page.
    for (size_t i = c.garbageFrom; i < c.garbageTo; ++i) damaged[i] = 0x41;
    PutMemoryFile(kFileName, damaged);
    _FILEINFO info = BlankInfo();
    state.CachedInfo = &cached;
    state.WantedPage = c.wantedPage;
    options = Options(c.wantedPage);
    ASSERT_EQ(RunInfo(kFileName, &info, &state, &options), FILTER_SUCCESS);
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof(info)), 0);
    EXPECT_EQ(info.PageNumber, c.wantedPage);
    ReleaseState(&state);
  }
  ExpectKernelClean();
}

// A loader that recorded the end of the last page of a file without a
// trailer: the next page asked for is that last page, as a fresh scan says.
TEST(StateReuse, ResumeAtTheEndOfAFileWithoutTrailer) {
  GifBuilder b;
  b.Header(9, 9);
  b.Image(0, 0, 3, 3, Pixels(3, 3), 2);
  b.Image(0, 0, 4, 4, Pixels(4, 4), 2);
  PutMemoryFile(kFileName, b.bytes());
  _INFOLOADSTATE state{};
  _FILEINFO cached = BlankInfo();
  state.WantedPage = 2;
  _LOADFILEOPTION options = Options(2);
  ASSERT_EQ(RunInfo(kFileName, &cached, &state, &options), FILTER_SUCCESS);
  ASSERT_NE(ScanOf(state), nullptr);
  // The offset equals the file size, so the resumed walk finds nothing at all to read. Page 2,
  // already in the record, has to serve as the answer to the request for page 3.
  state.Scan->ResumeOffset = uint32_t(b.Offset());
  _FILEINFO expected = BlankInfo();
  _LOADFILEOPTION freshOptions = Options(3);
  ASSERT_EQ(RunInfo(kFileName, &expected, nullptr, &freshOptions), FILTER_SUCCESS);
  _FILEINFO info = BlankInfo();
  state.CachedInfo = &cached;
  state.WantedPage = 3;
  options.PageNumber = 3;
  EXPECT_EQ(RunInfo(kFileName, &info, &state, &options), FILTER_SUCCESS);
  EXPECT_EQ(std::memcmp(&info, &expected, sizeof(info)), 0);
  EXPECT_EQ(info.PageNumber, 2);
  ReleaseState(&state);
  ExpectKernelClean();
}

// Builds a record from the intact file, then continues from it on a file cut 3 bytes into the
// third page's descriptor. The state's pointer must be null afterwards, or the host would free the
// record a second time.
TEST(StateReuse, FailureReleasesTheCachedRecord) {
  const Fixture fixture = ThreeImages();
  for (bool tolerate : {false, true}) {
    PutMemoryFile(kFileName, fixture.bytes);
    _INFOLOADSTATE state{};
    _FILEINFO cached = BlankInfo();
    state.WantedPage = 1;
    _LOADFILEOPTION options = Options(1, tolerate ? LOADFILE_TOLERATE_DAMAGE : 0);
    ASSERT_EQ(RunInfo(kFileName, &cached, &state, &options), FILTER_SUCCESS);
    ASSERT_NE(ScanOf(state), nullptr);
    Bytes cut = fixture.bytes;
    cut.resize(fixture.pageOffsets[2] + 3);
    PutMemoryFile(kFileName, cut);
    state.CachedInfo = &cached;
    state.WantedPage = 3;
    options.PageNumber = 3;
    _FILEINFO info = BlankInfo();
    // No header is read when a record is reused, so damage tolerance does
    // not apply.
    EXPECT_EQ(RunInfo(kFileName, &info, &state, &options), FILTER_READ_FAILED);
    EXPECT_EQ(ScanOf(state), nullptr);
    ExpectKernelClean();
  }
}

// The file holds one page more than the limit, 32768, so a total of 32767 shows that counting
// stopped there. The wanted page is still found, because the walk that follows does its own
// search.
TEST(CountingPass, StopsAt32767Pages) {
  GifBuilder b;
  b.Header(1, 1);
  // The one-pixel image is encoded once and the bytes are appended for every page, which keeps
  // building the file cheap.
  const Bytes code = LzwEncode({0}, 2);
  for (int i = 0; i < 32768; ++i) b.ImageDescriptor(0, 0, 1, 1).ImageData(2, code);
  b.Trailer();
  PutMemoryFile(kFileName, b.bytes());
  _INFOLOADSTATE state{};
  state.Flags = INFOLOAD_COUNT_PAGES;
  state.PageCount = kUntouched32;
  _FILEINFO info = BlankInfo();
  state.CachedInfo = &info;
  state.WantedPage = 2;
  _LOADFILEOPTION options = Options(2);
  ASSERT_EQ(RunInfo(kFileName, &info, &state, &options), FILTER_SUCCESS);
  EXPECT_EQ(info.TotalPages, 32767);
  EXPECT_EQ(info.PageNumber, 2);
  EXPECT_EQ(options.PageNumber, 2);
  // The main walk stops at page 2, far from the trailer, so the state's PageCount must keep its
  // marker even though the total is known.
  EXPECT_EQ(state.PageCount, kUntouched32);
  ReleaseState(&state);
  ExpectKernelClean();
}

TEST(CountingPass, PageNumberIsPutBackWhenThePassFails) {
  Bytes cut = ThreeImages().bytes;
  // Removes the trailer, the last block terminator and two bytes of the last page's data. The
  // pages before it are whole, which is why the tolerated run below can still describe page 1.
  cut.resize(cut.size() - 4);
  PutMemoryFile(kFileName, cut);
  _INFOLOADSTATE state{};
  state.Flags = INFOLOAD_COUNT_PAGES;
  _FILEINFO info = BlankInfo();
  state.CachedInfo = &info;
  _LOADFILEOPTION options = Options(1);
  EXPECT_EQ(RunInfo(kFileName, &info, &state, &options), FILTER_READ_FAILED);
  EXPECT_EQ(options.PageNumber, 1);
  EXPECT_EQ(ScanOf(state), nullptr);
  // Tolerated, the pass counts nothing: TotalPages is not written.
  options.Flags = LOADFILE_TOLERATE_DAMAGE;
  // An obviously wrong page number shows that the main scan writes this field after a failed
  // counting pass, and that the 1 found below is not left over from the call before.
  info.PageNumber = 77;
  EXPECT_EQ(RunInfo(kFileName, &info, &state, &options), FILTER_SUCCESS);
  EXPECT_EQ(options.PageNumber, 1);
  EXPECT_EQ(info.TotalPages, int32_t(kUntouched32));
  EXPECT_EQ(info.PageNumber, 1);
  ReleaseState(&state);
  ExpectKernelClean();
}

// Fault sweeps over a scan with a counting pass and a state: every failed
// allocation and every short read gives its code and leaves nothing behind.
TEST(ScanFaults, AllocationAndShortReadSweeps) {
  const Fixture fixture = ThreeImages();
  PutMemoryFile(kFileName, fixture.bytes);
  // A counting scan makes two allocations. Failing the first or the second gives FILTER_NO_MEMORY,
  // which damage tolerance does not hide; the third round arms a failure that is never reached and
  // so must succeed.
  for (int failing = 1; failing <= 3; ++failing) {
    _INFOLOADSTATE state{};
    state.Flags = INFOLOAD_COUNT_PAGES;
    _FILEINFO info = BlankInfo();
    state.CachedInfo = &info;
    _LOADFILEOPTION options = Options(2, LOADFILE_TOLERATE_DAMAGE);
    int32_t status;
    {
      // The guard is confined to this block so the fault is gone before the checks and the release
      // run.
      FaultGuard fault(V_FAULT_ALLOCATION, failing);
      status = RunInfo(kFileName, &info, &state, &options);
    }
    EXPECT_EQ(status, failing <= 2 ? FILTER_NO_MEMORY : FILTER_SUCCESS) << failing;
    EXPECT_EQ(state.Scan != nullptr, status == FILTER_SUCCESS);
    // When the scan succeeded its record is still held, so one live allocation is expected here.
    // After a failure there must be none.
    ExpectKernelClean(state.Scan != nullptr ? 1 : 0);
    ReleaseState(&state);
  }
  // The sweep includes the file size itself as an offset, where nothing is cut, as a control that
  // the setup succeeds.
  for (size_t offset = 0; offset <= fixture.bytes.size(); ++offset) {
    for (uint32_t flags : {0u, LOADFILE_TOLERATE_DAMAGE}) {
      _INFOLOADSTATE state{};
      state.Flags = INFOLOAD_COUNT_PAGES;
      _FILEINFO info = BlankInfo();
      state.CachedInfo = &info;
      _LOADFILEOPTION options = Options(3, flags);
      int32_t status;
      {
        FaultGuard fault(V_FAULT_SHORT_READ, int64_t(offset));
        status = RunInfo(kFileName, &info, &state, &options);
      }
      const bool complete = offset == fixture.bytes.size();
      // The header and screen descriptor fill the first 13 bytes. A cut inside them fails even
      // with tolerance, while a cut at 13 or later is tolerated, including one inside the global
      // table. Without tolerance every cut fails, since the counting pass reads to the end.
      if (complete || (flags && offset >= 13)) {
        EXPECT_EQ(status, FILTER_SUCCESS) << "short read at " << offset;
      } else {
        EXPECT_EQ(status, FILTER_READ_FAILED) << "short read at " << offset;
      }
      EXPECT_EQ(options.PageNumber, 3);
      // A tolerated scan can report success without leaving a record, so the expected number of
      // allocations follows the pointer and not the status.
      ExpectKernelClean(state.Scan != nullptr ? 1 : 0);
      ReleaseState(&state);
    }
  }
}

// The walk reads headers and length bytes through the kernel's buffer:
// reaching the last of 1,000 pages costs a handful of backend reads, not
// one per block.
TEST(ScanCost, ThousandPagesCostFewBackendReads) {
  GifBuilder b;
  b.HeaderWithGlobalTable(32, 32, 7);
  b.Loop(0);
  std::vector<uint8_t> pixels(32 * 32);
  // The sequence runs 0, 37, 74 and so on, wrapping at 251 (7 * 37 = 259 becomes 8). It has few
  // repeats for LZW to shorten, which gives each page many data blocks to walk over.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37 % 251);
  const Bytes code = LzwEncode(pixels, 8);
  for (int i = 0; i < 1000; ++i) {
    b.GraphicControl(0x04, 5, 0);
    b.Comment("page " + std::to_string(i));
    b.ImageDescriptor(0, 0, 32, 32).ImageData(8, code, 254);
  }
  b.Trailer();
  const Bytes& bytes = b.bytes();
  PutMemoryFile(kFileName, bytes);
  _INFOLOADSTATE state{};
  state.Flags = INFOLOAD_COUNT_PAGES;
  _FILEINFO info = BlankInfo();
  state.CachedInfo = &info;
  state.WantedPage = 1000;
  _LOADFILEOPTION options = Options(1000);
  V_HFILE file = V_RedirectedOpen(kFileName.c_str(), V_OPEN_READ, V_SHARE_READ);
  // Reset after opening, so the figure covers the scan alone. As above, the dispatch record is
  // filled in by hand because the reads of a single call are being counted.
  V_ResetFileStats();
  _INFODISPATCH dispatch{};
  dispatch.FileHandle = file;
  dispatch.FileInfo = &info;
  dispatch.LoadState = &state;
  dispatch.LoadOptions = &options;
  ASSERT_EQ(fltInfo(&dispatch), FILTER_SUCCESS);
  V_FILESTATS stats{};
  V_GetFileStats(&stats);
  V_RedirectedClose(file);
  EXPECT_EQ(info.PageNumber, 1000);
  EXPECT_EQ(info.TotalPages, 1000);
  // Two passes over the file (counting, then the walk), each reading it
  // window by window at worst, after the kernel's first refills of 4 to
  // 32 KiB.
  const uint64_t windows = bytes.size() / (64 * 1024) + 1;
  std::cout << "[ scan cost ] " << bytes.size()
            << " bytes, 1000 pages, counting pass + walk: " << stats.backendReads
            << " backend reads\n";
  RecordProperty("backendReads", int(stats.backendReads));
  // Two passes of all windows, four smaller refills for each pass (4, 8, 16 and 32 KiB) and 2
  // reads to spare. With 16 windows the limit would be 32 + 8 + 2 = 42 reads for a thousand pages.
  EXPECT_LE(stats.backendReads, 2 * windows + 2 * 4 + 2);
  ReleaseState(&state);
  ExpectKernelClean();
}

}  // namespace
}  // namespace testgif
