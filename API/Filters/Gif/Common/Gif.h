// The GIF filter: block records, the filter's own records and the functions
// shared between its stages. One stage per source file:
//   BlockReaders.cpp  stream elements read at the file position
//   PageScanner.cpp   ScanPages and fltInfo
//   ../Lzw/          the LZW decoder and encoder (LzwDecoder.cpp, LzwEncoder.cpp)
//   RowPacking.cpp    packing rows to 1-7 bits per pixel
//   PageLoader.cpp    fltLoad and DeliverBufferedRows
//   PlainText.cpp     RenderPlainText
//   BlockWriters.cpp  file head and page head writers
//   SaveDriver.cpp    fltSave and FindAppendPoint
//   PageEditing.cpp   FindPageRange, MoveFileTail, page moves, fltDeletePage
//   Comments.cpp      fltComment
//   Gif.cpp           fltFreeData
#pragma once

#include <cstddef>
#include <cstdint>

#include "VantorKernel.h"
#include "VantorRecords.h"

#define GIF_EXPORT extern "C" __attribute__((visibility("default")))

// Source name handed to the kernel with every allocation and release.
inline constexpr const char16_t* kGifSourceName = u"API/Filters/Gif/Common/Gif";

#define GIF_LOCAL_ALLOC(num, size) V_LocalAlloc((num), (size), __LINE__, kGifSourceName)
#define GIF_LOCAL_ALLOC_INIT(num, size) V_LocalAllocInit((num), (size), __LINE__, kGifSourceName)
#define GIF_LOCAL_REALLOC(ptr, size) V_LocalRealloc((ptr), (size), __LINE__, kGifSourceName)
#define GIF_LOCAL_FREE(ptr) V_LocalFree((ptr), __LINE__, kGifSourceName)
#define GIF_GLOBAL_ALLOC_INIT(num, size) V_GlobalAllocInit((num), (size), __LINE__, kGifSourceName)
#define GIF_GLOBAL_FREE(ptr) V_GlobalFree((ptr), __LINE__, kGifSourceName)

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

// Status values internal to the filter, beside the FILTER_ codes.
inline constexpr int32_t kGifEndOfFile = 2;  // WalkSubBlocks: data ended at end of file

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

// Where one page's pieces lie; kernel global memory, zero-filled.
struct ScanRecord {
  uint32_t IsTextPage;
  _GIFGLOBALHEAD GlobalHead;
  _GIFLOCALHEAD LocalHead;
  _GIFTEXTHEAD TextHead;
  tagRGBQUAD GlobalPalette[256];
  uint32_t HasLoop;
  _NETSCAPEDATA LoopData;
  uint32_t FirstPageOffset;
  uint32_t PageOffset;
  uint32_t DataOffset;
  uint32_t ControlOffset;
  uint32_t FirstControlOffset;
  uint32_t ResumeOffset;
};

// --- Block readers (BlockReaders.cpp) --------------------------------------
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

// --- Block walker (BlockReaders.cpp) ---------------------------------------
// The blocks behind the file head, one at a time. The page scanner, the
// comment walk, the page locator and the append walk all walk with it and
// keep only their own rules: what counts as a page, where each stops, what
// each records, and what the end of the file right after a block means.
//
// NextBlock reads a block's introducer, and an extension's label; for an
// image the caller may read its descriptor with ReadWalkedImageHead. An
// extension's first sub-blocks are read with the element readers above on
// the file WalkedFile gives. SkipBlock steps over the rest of the block.
//
// The walker reads the file through the kernel in pieces and steps over
// sub-blocks in the piece, so a walk over many blocks costs a few calls per
// piece instead of several per block. It reads exactly what the element
// readers would: a read that would come back short fails the walk at the
// same place.
enum GifBlockKind : int32_t {
  kGifNoBlock = 0,     // the introducer could not be read or names no block
  kGifImageBlock,      // ',': image descriptor, table and data follow
  kGifExtensionBlock,  // '!' and its label
  kGifTrailerBlock,    // ';', or a zero byte standing for it
};

struct GifBlock {
  int32_t Kind;
  uint8_t Label;   // an extension's
  int64_t Offset;  // file offset of the introducer
};

inline constexpr uint32_t kGifWalkPieceBytes = 4096;

struct GifBlockWalk {
  V_HFILE File;
  int64_t FileSize;
  int64_t Position;    // the walk's place in the file
  uint32_t FileMoved;  // WalkedFile handed the file out; its position counts
  int32_t Kind;        // the block last met
  uint32_t HeadRead;   // its image descriptor has been read
  uint8_t ImageFlags;  // and carried these flags
  int64_t PieceStart;  // file offset of Piece[0]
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
// Steps over what is left of the block last met, up to and over its last
// sub-block terminator. kGifEndOfFile when that terminator is the last byte
// of the file.
[[nodiscard]] int32_t SkipBlock(GifBlockWalk* walk);
// The walk's place in the file; the file itself is left wherever the
// walker's reads left it.
int64_t WalkPosition(GifBlockWalk* walk);

// Entries of a colour table whose size field is the low 3 bits of flags.
constexpr int32_t ColorTableEntries(uint8_t flags) {
  return 2 << (flags & kGifTableSizeMask);
}

// Interlaced row order: four passes, each with its first display row and
// its step.
constexpr int32_t kInterlacePasses = 4;
constexpr int32_t kPassFirstRow[kInterlacePasses] = {0, 4, 2, 1};
constexpr int32_t kPassStep[kInterlacePasses] = {8, 8, 4, 2};

// Moves *row to the next display row of interlaced order, skipping passes
// that have no rows; after the last row of the last pass *row is height or
// more.
inline void NextInterlacedRow(int32_t* row, int32_t* pass, int32_t height) {
  *row += kPassStep[*pass];
  while (*row >= height && *pass < kInterlacePasses - 1) {
    ++*pass;
    *row = kPassFirstRow[*pass];
  }
}

// --- Page scanner (PageScanner.cpp) ---------------------------------------
[[nodiscard]] int32_t ScanPages(V_HFILE file, _LOADFILEOPTION* options, _FILEINFO* info,
                                _INFOLOADSTATE* state);

// --- LZW decoder (../Lzw/LzwDecoder.cpp) ----------------------------------
struct LzwTableEntry {
  int32_t Prefix;
  int32_t Suffix;
};
static_assert(sizeof(LzwTableEntry) == 8);
inline constexpr int32_t kLzwTableEntries = 4096;
inline constexpr int32_t kLzwStackEntries = 16384;

struct lzw_decoder {
  int32_t CodeWidth;
  int32_t MinCodeSize;
  int32_t NextCode;
  int32_t WidthLimit;
  int32_t FirstChar;
  int32_t OldCode;
  uint32_t* StackTop;
  int32_t ClearCode;
  int32_t EndCode;
  uint8_t InputBytes[280];
  int32_t BitPos;
  int32_t BitEnd;
  uint32_t DataDone;
  int32_t BufferedBytes;
  uint32_t TerminatorSeen;
  uint32_t* StackLimit;
  int32_t StackSize;
  uint32_t FirstCodePending;
};

int32_t InitDecoder(lzw_decoder* decoder, int32_t minCodeSize, LzwTableEntry* table,
                    uint32_t* stack);
[[nodiscard]] int32_t DecodePixels(lzw_decoder* decoder, V_HFILE file, LzwTableEntry* table,
                                   uint32_t* stack, uint8_t* output, int32_t count);
[[nodiscard]] int32_t ReadDataBlock(lzw_decoder* decoder, V_HFILE file, uint8_t* destination);

// --- Row delivery (RowPacking.cpp) ----------------------------------------
// Packs width one-byte indices at the start of row in place to bitsPerPixel
// (1 to 7, most significant bit first); other values leave the row as is.
void PackRow(uint8_t* row, int32_t width, int32_t bitsPerPixel);
// Stores index at pixel x of a row of bitsPerPixel (1 to 7 packed, else one
// byte per pixel), changing only that pixel's bits.
void PutPackedPixel(uint8_t* row, int32_t x, int32_t bitsPerPixel, uint32_t index);

// --- Page loader (PageLoader.cpp) -----------------------------------------
[[nodiscard]] int32_t DeliverBufferedRows(_FILEINFO* info, _BITMAPHANDLE* bitmap,
                                          LOADROWCALLBACK callback, uint64_t userData);
// Fills the grey ramp used when a file has no colour table.
void GreyRamp(tagRGBQUAD* palette, int32_t entries);

// --- Plain-text renderer (PlainText.cpp) ----------------------------------
[[nodiscard]] int32_t RenderPlainText(_LOADDISPATCH* load, V_HFILE file, const _GIFTEXTHEAD* text);

// --- LZW encoder (../Lzw/LzwEncoder.cpp) ----------------------------------
struct LZW_ENCODER {
  int32_t CodeWidth;
  int32_t MaxCodeWidth;
  int32_t MaxCode;
  uint32_t CodeLimit;
  int32_t HashSize;
  int32_t NextCode;
  int32_t ClearPending;
  int32_t InitialWidth;
  int32_t ClearCode;
  int32_t EndCode;
  uint32_t BitBuffer;
  int32_t BitCount;
  int32_t BlockCount;
  uint8_t Block[256];
};
inline constexpr int32_t kLzwHashSize = 5003;

[[nodiscard]] int32_t LzwEncode(_SAVEDISPATCH* save, LZW_ENCODER* encoder, int32_t initialWidth,
                                V_HFILE file, _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared,
                                uint8_t* row, uint32_t flags, uint64_t hostData1,
                                uint64_t hostData2, int32_t* hashTable, uint32_t* codeTable,
                                _SAVEFILESTRUCT* saveFile);

// --- Block writers (BlockWriters.cpp) -------------------------------------
[[nodiscard]] int32_t WriteFileHead(_SAVEDISPATCH* save, V_HFILE file, _SAVEFILESTRUCT* saveFile,
                                    _BITMAPHANDLE* prepared, tagRGBQUAD* filePalette,
                                    int32_t* globalBits);
[[nodiscard]] int32_t WritePageHead(_SAVEDISPATCH* save, V_HFILE file, _SAVEFILESTRUCT* saveFile,
                                    _BITMAPHANDLE* prepared, const tagRGBQUAD* filePalette,
                                    int32_t globalBits, int32_t hasGlobalTable);
[[nodiscard]] int32_t WriteCommentExtension(_SAVEDISPATCH* save, V_HFILE file);
[[nodiscard]] int32_t WriteControlExtension(_SAVEDISPATCH* save, V_HFILE file,
                                            _BITMAPHANDLE* prepared, _SAVEFILESTRUCT* saveFile);
[[nodiscard]] int32_t WriteLoopExtension(_SAVEDISPATCH* save, V_HFILE file);
[[nodiscard]] int32_t WriteColorTable(_SAVEDISPATCH* save, V_HFILE file, int32_t entries,
                                      const tagRGBQUAD* palette);
[[nodiscard]] int32_t WriteSubBlocks(_SAVEDISPATCH* save, V_HFILE file, const uint8_t* data,
                                     uint64_t length, int32_t terminate);
int32_t BitsForColors(int32_t colors);
int32_t SamePalette(const tagRGBQUAD* a, const tagRGBQUAD* b, int32_t entries, int32_t colors);

// --- Save driver (SaveDriver.cpp) -----------------------------------------
[[nodiscard]] int32_t FindAppendPoint(_SAVEDISPATCH* save, V_HFILE file, tagRGBQUAD* filePalette,
                                      int32_t* globalBits);

// --- Page editing (PageEditing.cpp) ---------------------------------------
[[nodiscard]] int32_t FindPageRange(V_HFILE file, int32_t pageNumber, uint32_t* start,
                                    uint32_t* end);
// Moves everything from source to the end of the file so that it starts at
// target; FILTER_SUCCESS, FILTER_WRITE_FAILED when a write fell short, or
// FILTER_READ_FAILED when a read did.
[[nodiscard]] int32_t MoveFileTail(V_HFILE file, int32_t source, int32_t target);
// Moves the page just appended last into the place of page pageNumber
// (insert in front of it, or replace it).
[[nodiscard]] int32_t MovePageIntoPlace(V_HFILE file, int32_t pageNumber, int32_t replace);

// --- Entry points ---------------------------------------------------------
GIF_EXPORT int32_t fltInfo(_INFODISPATCH* info);
GIF_EXPORT int32_t fltLoad(_LOADDISPATCH* load);
GIF_EXPORT int32_t fltFreeData(void* data, int32_t dataType);
GIF_EXPORT int32_t fltSave(_SAVEDISPATCH* save);
GIF_EXPORT int32_t fltComment(_COMMENTDISPATCH* comment);
GIF_EXPORT int32_t fltDeletePage(_DELETEPAGEDISPATCH* deletePage);
