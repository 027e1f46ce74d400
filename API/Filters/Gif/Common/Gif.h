// The GIF filter: its own records and the functions shared between its
// stages. The block records, the block walker and the block writers are the
// grammar's (GifGrammar.h), which the host library shares. One stage per
// source file:
//   PageScanner.cpp   ScanPages and fltInfo
//   ../Lzw/          the LZW decoder and encoder (LzwDecoder.cpp, LzwEncoder.cpp)
//   RowPacking.cpp    packing rows to 1-7 bits per pixel
//   PageLoader.cpp    fltLoad and DeliverBufferedRows
//   PlainText.cpp     RenderPlainText
//   SaveDriver.cpp    fltSave and FindAppendPoint
//   PageEditing.cpp   FindPageRange, MoveFileTail, page moves, fltDeletePage
//   Comments.cpp      fltComment
//   Gif.cpp           fltFreeData
#pragma once

#include <cstddef>
#include <cstdint>

#include "GifGrammar.h"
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
  // Every table entry below this one holds what this page's decoding wrote
  // there (the roots, the entries its tables made, or zeros), so the table's
  // memory need not be cleared for a page.
  int32_t WrittenEntries;
  // Pixels the last DecodePixels call wrote to its output, from its start
  // (all it was asked for unless it failed).
  int32_t Written;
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
