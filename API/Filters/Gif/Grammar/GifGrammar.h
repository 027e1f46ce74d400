// The GIF block grammar, shared by the filter and the host library: the
// block records with their byte layouts, the element readers, the one block
// walker and the block writers. Every walk over a file's blocks - the
// filter's page scan, comment walk, page locator and append walk, and the
// host's file index - steps with the walker here and keeps only its own
// rules: what counts as a page, where it stops, what it records.
//
//   BlockReaders.cpp  stream elements read at the file position
//   BlockWalker.cpp   the block walker
//   BlockWriters.cpp  block writers
//
// The stream's quirks are decided here, once, for every walk:
//   - A zero byte where a block introducer is due ends the stream as the
//     trailer does (BlockKindOf): files padded with zeros after their last
//     block read as complete, and so does a file whose trailer is a zero.
//   - A file may end right after a block, without a trailer. SkipBlock and
//     WalkSubBlocks say so with kGifEndOfFile, and NextBlock at the file's
//     very end fails with kind kGifNoBlock; each walk decides whether that is
//     an end (the page scan and the host's index: yes, nothing was lost) or
//     a failure (a page locator that was still looking). An extension
//     that is no page (a control, comment or application block) is never
//     the stream's last block: a file that ends right after one lost what
//     was to follow it, and the page scan and the host's index both take it
//     for a cut file (StreamEndAfter).
//   - A graphic control block belongs to the next image or plain-text block;
//     a second control block before it replaces the first, and one that
//     meets the trailer or the file's end belongs to no page and is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VantorKernel.h"
#include "VantorRecords.h"

// Source name handed to the kernel with the grammar's allocations.
inline constexpr const char16_t* kGifGrammarSourceName = u"API/Filters/Gif/Grammar/GifGrammar";

// Block introducers and extension labels.
inline constexpr uint8_t kGifExtensionIntroducer = 0x21;  // '!'
inline constexpr uint8_t kGifImageSeparator = 0x2C;       // ','
inline constexpr uint8_t kGifTrailer = 0x3B;              // ';'
inline constexpr uint8_t kGifLabelPlainText = 0x01;
inline constexpr uint8_t kGifLabelGraphicControl = 0xF9;
inline constexpr uint8_t kGifLabelComment = 0xFE;
inline constexpr uint8_t kGifLabelApplication = 0xFF;

// Packed-byte bits.
inline constexpr uint8_t kGifColorTableFlag = 0x80;  // global or local table follows
inline constexpr uint8_t kGifInterlaceFlag = 0x40;   // image descriptor
inline constexpr uint8_t kGifTableSizeMask = 0x07;

// Statuses beside the FILTER_ codes: a sub-block run ended with the file;
// the page to insert, replace or delete at is not in the file (or the file
// cannot be walked to it), which fltSave and fltDeletePage give back as it is.
inline constexpr int32_t kGifEndOfFile = 2;
inline constexpr int32_t kGifPageNotLocated = 0;

// What a block introducer starts.
enum GifBlockKind : int32_t {
  kGifNoBlock = 0,     // the introducer could not be read or names no block
  kGifImageBlock,      // ',': image descriptor, table and data follow
  kGifExtensionBlock,  // '!' and its label
  kGifTrailerBlock,    // ';', or a zero byte standing for it
};

// The kind of block an introducer byte starts; a zero is the trailer.
constexpr GifBlockKind BlockKindOf(uint8_t introducer) {
  switch (introducer) {
    case kGifImageSeparator:
      return kGifImageBlock;
    case kGifExtensionIntroducer:
      return kGifExtensionBlock;
    case kGifTrailer:
    case 0:
      return kGifTrailerBlock;
    default:
      return kGifNoBlock;
  }
}

// Graphic control flags.
inline constexpr uint8_t kGifControlTransparent = 0x01;
inline constexpr uint8_t kGifControlUserInput = 0x02;
inline constexpr uint8_t kGifControlDisposalShift = 2;
inline constexpr uint8_t kGifControlDisposalMask = 7;  // after the shift

// The loop block's identifier, as one 11-byte sub-block.
inline constexpr uint8_t kGifLoopIdentifier[11] = {'N', 'E', 'T', 'S', 'C', 'A',
                                                   'P', 'E', '2', '.', '0'};
inline constexpr uint8_t kGifLoopSubBlockId = 1;
inline constexpr uint32_t kGifMaxSubBlock = 255;

#pragma pack(push, 1)

// Header: +0 "GIF", +3 version, +6 screen width (LE16), +8 screen height,
// +10 flags (0x80 global table, 0x70 resolution, 0x08 sort, 0x07 size),
// +11 background index, +12 aspect ratio.
struct _GIFGLOBALHEAD {
  uint8_t Signature[3];
  uint8_t Version[3];
  uint16_t ScreenWidth;
  uint16_t ScreenHeight;
  uint8_t Flags;
  uint8_t BackgroundIndex;
  uint8_t AspectRatio;
};
static_assert(sizeof(_GIFGLOBALHEAD) == 13);
static_assert(offsetof(_GIFGLOBALHEAD, Version) == 3);
static_assert(offsetof(_GIFGLOBALHEAD, ScreenWidth) == 6);
static_assert(offsetof(_GIFGLOBALHEAD, ScreenHeight) == 8);
static_assert(offsetof(_GIFGLOBALHEAD, Flags) == 10);
static_assert(offsetof(_GIFGLOBALHEAD, BackgroundIndex) == 11);
static_assert(offsetof(_GIFGLOBALHEAD, AspectRatio) == 12);

// Image descriptor after ',': +0 left, +2 top, +4 width, +6 height (LE16),
// +8 flags (0x80 local table, 0x40 interlaced, 0x20 sort, 0x07 size).
struct _GIFLOCALHEAD {
  uint16_t Left;
  uint16_t Top;
  uint16_t Width;
  uint16_t Height;
  uint8_t Flags;
};
static_assert(sizeof(_GIFLOCALHEAD) == 9);
static_assert(offsetof(_GIFLOCALHEAD, Top) == 2);
static_assert(offsetof(_GIFLOCALHEAD, Width) == 4);
static_assert(offsetof(_GIFLOCALHEAD, Height) == 6);
static_assert(offsetof(_GIFLOCALHEAD, Flags) == 8);

// Graphic control: +0 flags (0x01 transparent, 0x02 user input, 0x1C
// disposal), +1 delay (1/100 s, LE16), +3 transparent index.
struct _GIFCONTROLDATA {
  uint8_t Flags;
  uint16_t Delay;
  uint8_t TransparentIndex;
};
static_assert(sizeof(_GIFCONTROLDATA) == 4);
static_assert(offsetof(_GIFCONTROLDATA, Delay) == 1);
static_assert(offsetof(_GIFCONTROLDATA, TransparentIndex) == 3);

// Plain text: +0 grid left, +2 grid top, +4 grid width, +6 grid height
// (LE16), +8 cell width, +9 cell height, +10 foreground, +11 background.
struct _GIFTEXTHEAD {
  uint16_t GridLeft;
  uint16_t GridTop;
  uint16_t GridWidth;
  uint16_t GridHeight;
  uint8_t CellWidth;
  uint8_t CellHeight;
  uint8_t ForegroundIndex;
  uint8_t BackgroundIndex;
};
static_assert(sizeof(_GIFTEXTHEAD) == 12);
static_assert(offsetof(_GIFTEXTHEAD, GridTop) == 2);
static_assert(offsetof(_GIFTEXTHEAD, GridWidth) == 4);
static_assert(offsetof(_GIFTEXTHEAD, GridHeight) == 6);
static_assert(offsetof(_GIFTEXTHEAD, CellWidth) == 8);
static_assert(offsetof(_GIFTEXTHEAD, CellHeight) == 9);
static_assert(offsetof(_GIFTEXTHEAD, ForegroundIndex) == 10);
static_assert(offsetof(_GIFTEXTHEAD, BackgroundIndex) == 11);

// Application: +0 identifier (8 bytes), +8 authentication code (3 bytes).
struct _GIFAPPLICATIONHEAD {
  uint8_t Identifier[8];
  uint8_t AuthCode[3];
};
static_assert(sizeof(_GIFAPPLICATIONHEAD) == 11);
static_assert(offsetof(_GIFAPPLICATIONHEAD, AuthCode) == 8);

// Loop data after "NETSCAPE2.0": +0 sub-block id (1), +1 loop count (LE16).
struct _NETSCAPEDATA {
  uint8_t SubBlockId;
  uint16_t LoopCount;
};
static_assert(sizeof(_NETSCAPEDATA) == 3);
static_assert(offsetof(_NETSCAPEDATA, LoopCount) == 1);

#pragma pack(pop)

// --- Element readers (BlockReaders.cpp) ------------------------------------
// Each returns FILTER_SUCCESS, FILTER_READ_FAILED, FILTER_BAD_FORMAT or
// FILTER_NO_MEMORY; WalkSubBlocks also kGifEndOfFile.
[[nodiscard]] int32_t ReadGlobalHead(V_HFILE file, _GIFGLOBALHEAD* head);
[[nodiscard]] int32_t ReadIntroducer(V_HFILE file, uint8_t* introducer);
[[nodiscard]] int32_t ReadLocalHead(V_HFILE file, _GIFLOCALHEAD* head);
[[nodiscard]] int32_t ReadColorTable(V_HFILE file, int32_t entries, tagRGBQUAD* palette);
int32_t SkipColorTable(V_HFILE file, int32_t entries);
[[nodiscard]] int32_t SkipImageData(V_HFILE file);
[[nodiscard]] int32_t SkipSubBlocks(V_HFILE file);
// Gathering mode when buffer is given (the caller frees *buffer with
// GIF_LOCAL_FREE); length, when given, receives the data byte count.
[[nodiscard]] int32_t WalkSubBlocks(V_HFILE file, uint8_t** buffer, uint64_t* length);
// The data of the sub-block run at the file position, joined, up to
// capacity bytes; *length receives the bytes placed. Stops at the run's
// terminator, once capacity bytes are held (the file position is then
// inside the run), or at a read that comes back short (FILTER_READ_FAILED,
// with the bytes read so far placed).
[[nodiscard]] int32_t ReadSubBlockData(V_HFILE file, uint8_t* data, uint64_t capacity,
                                       uint64_t* length);
[[nodiscard]] int32_t IsLoopIdentifier(const uint8_t* identifier);
// A graphic control extension's data at the file position (its length byte
// first): FILTER_BAD_FORMAT unless the length is 4.
[[nodiscard]] int32_t ReadControlData(V_HFILE file, _GIFCONTROLDATA* control);
// A plain-text extension's header at the file position (its length byte
// first): FILTER_BAD_FORMAT unless the length is 12.
[[nodiscard]] int32_t ReadTextHead(V_HFILE file, _GIFTEXTHEAD* text);
// An application extension's identifier block at the file position, and the
// loop data behind a loop identifier (then *hasLoop is set to 1); leaves the
// position on the length byte of the next sub-block. FILTER_BAD_FORMAT for
// an identifier block longer than 11 bytes or loop data not 3 bytes long.
[[nodiscard]] int32_t ReadApplicationHead(V_HFILE file, _NETSCAPEDATA* loop, uint32_t* hasLoop);

// --- Block walker (BlockWalker.cpp) ----------------------------------------
// The blocks behind the file head, one at a time. The filter's page
// scanner, comment walk, page locator and append walk, and the host's file
// index, all walk with it and keep only their own rules: what counts as a
// page, where each stops, what each records, and what the end of the file
// right after a block means.
//
// NextBlock reads a block's introducer, and an extension's label; for an
// image the caller may read its descriptor with ReadWalkedImageHead. An
// extension's first sub-blocks are read either with the element readers
// above on the file WalkedFile gives, or one by one with
// ReadWalkedSubBlock. SkipBlock steps over the rest of the block.
//
// The walker reads the file through the kernel in pieces and steps over
// sub-blocks in the piece, so a walk over many blocks costs a few calls per
// piece instead of several per block. It reads exactly what the element
// readers would: a read that would come back short fails the walk at the
// same place.

struct GifBlock {
  int32_t Kind;
  uint8_t Label;   // an extension's
  int64_t Offset;  // file offset of the introducer
};

inline constexpr uint32_t kGifWalkPieceBytes = 4096;

struct GifBlockWalk {
  V_HFILE File;
  int64_t FileSize;
  int64_t Position;     // the walk's place in the file
  uint32_t FileMoved;   // WalkedFile handed the file out; its position counts
  int32_t Kind;         // the block last met
  uint32_t HeadRead;    // its image descriptor has been read
  uint8_t ImageFlags;   // and carried these flags
  uint8_t DataReached;  // ReadWalkedCodeSize passed an image's head and table
  uint32_t BlockDone;   // ReadWalkedSubBlock met the block's terminator
  int64_t PieceStart;   // file offset of Piece[0]
  uint32_t PieceLength;
  uint8_t Piece[kGifWalkPieceBytes];
};

// Starts a walk at the file's current position.
void BeginBlockWalk(GifBlockWalk* walk, V_HFILE file);
// The block at the walk's place. block->Kind tells how far the read came
// also on failure: kGifNoBlock when the introducer failed (FILTER_READ_FAILED,
// or FILTER_BAD_FORMAT for a byte that is none), kGifExtensionBlock when the
// label could not be read.
[[nodiscard]] int32_t NextBlock(GifBlockWalk* walk, GifBlock* block);
// The descriptor of the image block just met; call at most once, right
// after NextBlock.
[[nodiscard]] int32_t ReadWalkedImageHead(GifBlockWalk* walk, _GIFLOCALHEAD* head);
// The file, positioned at the walk's place, for reading elements of the
// block just met; the walk goes on from wherever those reads leave it.
V_HFILE WalkedFile(GifBlockWalk* walk);
// The LZW minimum code size of the image block just met, behind its
// descriptor (read here unless ReadWalkedImageHead did) and local table;
// SkipBlock then steps over the data. FILTER_BAD_FORMAT for any other block
// or a second call.
[[nodiscard]] int32_t ReadWalkedCodeSize(GifBlockWalk* walk, uint8_t* codeSize);
// The next sub-block of the extension just met: its length byte into
// *length and its data into data (room for 255 bytes). A zero length is the
// block's terminator; SkipBlock then has nothing left to step over.
[[nodiscard]] int32_t ReadWalkedSubBlock(GifBlockWalk* walk, uint8_t* data, uint8_t* length);
// Steps over what is left of the block last met, up to and over its last
// sub-block terminator. kGifEndOfFile when that terminator is the last byte
// of the file.
[[nodiscard]] int32_t SkipBlock(GifBlockWalk* walk);
// SkipBlock that also adds the data bytes of the sub-blocks it steps over
// to *dataBytes.
[[nodiscard]] int32_t SkipBlockCounting(GifBlockWalk* walk, uint64_t* dataBytes);
// What a stream walk makes of SkipBlock's result for the block just met:
// the file's end right after an image or a plain-text page ends the stream
// (kGifEndOfFile stays); right after any other extension it cuts the stream
// (FILTER_READ_FAILED). Other results stay as they are.
[[nodiscard]] inline int32_t StreamEndAfter(const GifBlock& block, int32_t skipped) {
  if (skipped == kGifEndOfFile && block.Kind == kGifExtensionBlock &&
      block.Label != kGifLabelPlainText)
    return FILTER_READ_FAILED;
  return skipped;
}
// The walk's place in the file; the file itself is left wherever the
// walker's reads left it.
int64_t WalkPosition(GifBlockWalk* walk);

// Entries of a colour table whose size field is the low 3 bits of flags.
constexpr int32_t ColorTableEntries(uint8_t flags) {
  return 2 << (flags & kGifTableSizeMask);
}

// Bytes of the header, the logical screen descriptor and the global colour
// table that the screen descriptor's flags announce.
constexpr uint32_t FileHeadBytes(uint8_t screenFlags) {
  return uint32_t(sizeof(_GIFGLOBALHEAD)) +
         ((screenFlags & kGifColorTableFlag) ? uint32_t(ColorTableEntries(screenFlags)) * 3 : 0);
}

// --- Block writers (BlockWriters.cpp) --------------------------------------
// Each returns FILTER_SUCCESS or FILTER_WRITE_FAILED on the first short
// write.
[[nodiscard]] int32_t WriteBlockBytes(V_HFILE file, const void* data, uint32_t count);
// The first entries of palette as a colour table (at most 256).
[[nodiscard]] int32_t WriteColorTable(V_HFILE file, int32_t entries, const tagRGBQUAD* palette);
// data cut into sub-blocks of at most 255 bytes, and the zero-length
// terminator when terminate is non-zero.
[[nodiscard]] int32_t WriteSubBlocks(V_HFILE file, const uint8_t* data, uint64_t length,
                                     int32_t terminate);
// A whole comment extension holding data.
[[nodiscard]] int32_t WriteCommentBlock(V_HFILE file, const uint8_t* data, uint64_t length);
// A whole graphic control extension.
[[nodiscard]] int32_t WriteControlBlock(V_HFILE file, const _GIFCONTROLDATA* control);
// A whole loop (application) extension with its loop count.
[[nodiscard]] int32_t WriteLoopBlock(V_HFILE file, uint16_t loopCount);
// The image separator and the descriptor.
[[nodiscard]] int32_t WriteImageHead(V_HFILE file, const _GIFLOCALHEAD* head);
[[nodiscard]] int32_t WriteTrailer(V_HFILE file);
// Bits of a colour table that holds `colors` entries (2^bits of them): 1 to
// 8, for the filter's counts and the host's sizes alike; no count gives more
// than 8 nor fewer than 1.
template <typename Count>
constexpr int32_t BitsForColors(Count colors) {
  int32_t bits = 1;
  while (bits < 8 && colors > (Count(1) << bits)) ++bits;
  return bits;
}
static_assert(BitsForColors(0) == 1 && BitsForColors(-5) == 1 && BitsForColors(2) == 1);
static_assert(BitsForColors(3) == 2 && BitsForColors(16) == 4 && BitsForColors(17) == 5);
static_assert(BitsForColors(256) == 8 && BitsForColors(size_t(1) << 40) == 8);
