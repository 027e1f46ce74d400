// Records exchanged between the host codec framework and its file filters.
// Every record is byte-packed and exchanged by pointer, so field offsets are
// part of the binary interface; each one is checked at compile time below.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Result codes shared by all filters and the host.
// ---------------------------------------------------------------------------
enum : int32_t {
  // Success is 1, so compare with this name instead of testing for nonzero: the negative error
  // codes are nonzero too. fltSave can also return 0, which is neither success nor one of the
  // errors here.
  FILTER_SUCCESS = 1,
  FILTER_NO_MEMORY = -1,
  FILTER_WRITE_FAILED = -5,
  FILTER_READ_FAILED = -7,
  FILTER_BAD_FORMAT = -9,
  FILTER_OPEN_FAILED = -10,
  FILTER_NULL_RECORD = -13,
  FILTER_OPEN_WRITE_FAILED = -14,
  // fltSave also returns this when a row holds a pixel value that does not fit the depth of the
  // save: at 4 bits the values 0 to 15 fit and 16 is refused.
  FILTER_BAD_BITS_PER_PIXEL = -27,
  FILTER_DECODER_OVERFLOW = -77,
  // Not what fltSave returns for a missing page to insert before or replace; that case gives 0.
  FILTER_PAGE_NOT_FOUND = -310,
};

// Flags of the load row callback.
enum : uint32_t {
  // Two bits, to which the next two flags are added: a middle row gets 3, the first row 7, and the
  // single row of a one-row page 3 + 4 + 8 = 15. Test the bits with & and not the whole value.
  FILTER_ROW_ALWAYS = 3,  // set on every row
  FILTER_ROW_FIRST = 4,   // the row index is 0
  FILTER_ROW_LAST = 8,    // the last row delivered for the page
};

// Kind of data handed to fltFreeData; 0 is a block of kernel global memory.
enum DATATYPE : int32_t {
  DATATYPE_GLOBAL_MEMORY = 0,
};

#pragma pack(push, 1)

// Palette entry: blue, green, red, reserved.
struct tagRGBQUAD {
  // Blue comes first here but red comes first in a COLORVALUE, so the bytes cannot be copied from
  // one to the other. Red 255, green 128, blue 0 is stored here as 00 80 FF 00, while its
  // COLORVALUE is 0x000080FF.
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
};
static_assert(sizeof(tagRGBQUAD) == 4);

// Colour value: bytes red, green, blue, flag. Flag 1: the red byte is a
// palette index and green and blue are unused.
using COLORVALUE = uint32_t;
static_assert(sizeof(COLORVALUE) == 4);
// Bit 0 of the flag byte. COLOR_INDEX_FLAG | 5 means palette entry 5, whereas plain 5 is a very
// dark red.
constexpr COLORVALUE COLOR_INDEX_FLAG = 0x1000000u;
constexpr COLORVALUE MakeColorValue(uint8_t red, uint8_t green, uint8_t blue, uint8_t flag = 0) {
  // Each byte is widened to 32 unsigned bits before its shift. Without the casts the bytes would
  // be promoted to signed int, and a flag of 0x80 or more would be shifted into the sign bit.
  return COLORVALUE(red) | COLORVALUE(green) << 8 | COLORVALUE(blue) << 16 | COLORVALUE(flag) << 24;
}
constexpr uint8_t ColorRed(COLORVALUE c) {
  // The conversion to uint8_t drops the higher bytes, so neither this nor the next three functions
  // needs a mask: for 0x000080FF, ColorGreen shifts to 0x80 and ColorRed keeps 0xFF.
  return uint8_t(c);
}
constexpr uint8_t ColorGreen(COLORVALUE c) {
  return uint8_t(c >> 8);
}
constexpr uint8_t ColorBlue(COLORVALUE c) {
  return uint8_t(c >> 16);
}
constexpr uint8_t ColorFlag(COLORVALUE c) {
  return uint8_t(c >> 24);
}

// Bitmap description. The fields from Width on are shared with filters; the
// kernel keeps its pixel memory and palette in the bytes filters never use.
struct _BITMAPHANDLE {
  // Pointers take 8 bytes in these layouts. A 32-bit build would shift the later fields and fail
  // the size and offset checks below.
  uint8_t* Data;                // 0   kernel: pixel memory (V_AllocateBitmap)
  tagRGBQUAD* PaletteData;      // 8   kernel: 256-entry palette
  int32_t AccessCount;          // 16  kernel: V_AccessBitmap nesting
  int32_t Width;                // 20
  int32_t Height;               // 24
  int32_t BitsPerPixel;         // 28
  // Distance in bytes from one row to the next. Find an 8-bit pixel as y * BytesPerLine + x, not
  // with Width, because a row may be longer than its pixels. The type is unsigned, so a negative
  // int32_t mixed into the sum turns into a huge value.
  uint32_t BytesPerLine;        // 32
  // This count and DataSize belong to the kernel although they lie among the fields shared with
  // filters.
  int32_t PaletteColors;        // 36  kernel: entries set by V_SetBitmapNewPalette
  uint64_t DataSize;            // 40  kernel: bytes of pixel memory
  // BITMAP_TRANSPARENT goes together with TransparentColor: a host that sets the bit fills in the
  // colour as well.
  uint32_t Flags;               // 48  0x80 transparent, 0x40 user input
  int32_t ColorCount;           // 52
  uint8_t Reserved56[8];        // 56
  // With bottom-up order the top row of the picture is stored last: in a bitmap of height 5,
  // picture row 0 is storage row 4.
  int32_t RowOrder;             // 64  1 top-down, 4 bottom-up
  int32_t Reserved68;           // 68
  uint8_t Reserved72[36];       // 72
  int32_t Left;                 // 108
  int32_t Top;                  // 112
  // GIF files keep delays in hundredths of a second, so a stored 7 is 70 here, and a value that is
  // not a multiple of 10 cannot be kept exactly in a GIF.
  uint32_t Delay;               // 116 milliseconds
  uint8_t Reserved120[4];       // 120
  COLORVALUE TransparentColor;  // 124
  uint32_t DisposalMethod;      // 128
  // Fills the record up to its fixed size: 132 + 140 = 272. A new field has to be carved out of a
  // reserved array, which shrinks by the same number of bytes.
  uint8_t Reserved132[140];     // 132
};
constexpr uint32_t BITMAP_TRANSPARENT = 0x80;
constexpr uint32_t BITMAP_USER_INPUT = 0x40;
constexpr int32_t ROW_ORDER_TOP_DOWN = 1;
constexpr int32_t ROW_ORDER_BOTTOM_UP = 4;
static_assert(sizeof(_BITMAPHANDLE) == 272);
static_assert(offsetof(_BITMAPHANDLE, Width) == 20);
static_assert(offsetof(_BITMAPHANDLE, Height) == 24);
static_assert(offsetof(_BITMAPHANDLE, BitsPerPixel) == 28);
static_assert(offsetof(_BITMAPHANDLE, BytesPerLine) == 32);
static_assert(offsetof(_BITMAPHANDLE, Flags) == 48);
static_assert(offsetof(_BITMAPHANDLE, ColorCount) == 52);
static_assert(offsetof(_BITMAPHANDLE, RowOrder) == 64);
static_assert(offsetof(_BITMAPHANDLE, Reserved68) == 68);
static_assert(offsetof(_BITMAPHANDLE, Left) == 108);
static_assert(offsetof(_BITMAPHANDLE, Top) == 112);
static_assert(offsetof(_BITMAPHANDLE, Delay) == 116);
static_assert(offsetof(_BITMAPHANDLE, TransparentColor) == 124);
static_assert(offsetof(_BITMAPHANDLE, DisposalMethod) == 128);

// Load options.
struct _LOADFILEOPTION {
  uint32_t Reserved0;   // 0
  uint32_t HostValue1;  // 4
  uint32_t HostValue2;  // 8
  uint32_t Flags;       // 12  0x10000 tolerate damage
  uint32_t Reserved16;  // 16
  // A zero-filled record asks for page 0, which is not a page number, so set this even for the
  // first page.
  int32_t PageNumber;   // 20  from 1
  uint8_t Reserved24[24];
};
constexpr uint32_t LOADFILE_TOLERATE_DAMAGE = 0x10000;
static_assert(sizeof(_LOADFILEOPTION) == 48);
static_assert(offsetof(_LOADFILEOPTION, HostValue1) == 4);
static_assert(offsetof(_LOADFILEOPTION, HostValue2) == 8);
static_assert(offsetof(_LOADFILEOPTION, Flags) == 12);
static_assert(offsetof(_LOADFILEOPTION, PageNumber) == 20);

// File information filled by fltInfo.
struct _FILEINFO {
  uint32_t Reserved0;          // 0
  int32_t Format;              // 4
  uint8_t Reserved8[1024];     // 8
  int32_t Width;               // 1032
  int32_t Height;              // 1036
  int32_t BitsPerPixel;        // 1040
  uint8_t Reserved1044[8];     // 1044
  // Offset 1052 is not a multiple of 8. Reading the member through the record is fine because the
  // compiler knows the packing, but a plain uint64_t pointer to it would be misaligned.
  uint64_t ImageSize;          // 1052
  // 20 UTF-16 units, 40 bytes: a terminated name has at most 19 units.
  char16_t Compression[20];    // 1060
  int32_t RowOrder;            // 1100
  int32_t Reserved1104;        // 1104
  int32_t PageNumber;          // 1108
  int32_t TotalPages;          // 1112
  uint32_t HostValue1;         // 1116
  uint32_t HostValue2;         // 1120
  uint32_t Flags;              // 1124
  // 32 bits here but 16 in GifSaveOptions, so a larger count is cut when copied there: 65536
  // becomes 0, and in the GIF loop extension 0 means to repeat forever.
  uint32_t LoopCount;          // 1128
  uint32_t ScreenWidth;        // 1132
  uint32_t ScreenHeight;       // 1136
  COLORVALUE BackgroundColor;  // 1140
  tagRGBQUAD Palette[256];     // 1144
  uint8_t Reserved2168[44];    // 2168
};
constexpr uint32_t FILEINFO_INTERLACED = 0x1;
// Two bits, 0x10 and 0x8, so a nonzero result of & shows that at least one is set; compare with
// the full value to test for both. Do not copy these flags into GifSaveOptions: there 0x10 asks
// for interlacing and 0x8 alone is the global palette. Only the loop bit, 0x20, has the same
// number in both sets.
constexpr uint32_t FILEINFO_GLOBAL_PALETTE = 0x18;
constexpr uint32_t FILEINFO_LOOP = 0x20;
constexpr uint32_t FILEINFO_MULTIPAGE_FORMAT = 0x20000;
static_assert(sizeof(_FILEINFO) == 2212);
static_assert(offsetof(_FILEINFO, Format) == 4);
static_assert(offsetof(_FILEINFO, Width) == 1032);
static_assert(offsetof(_FILEINFO, Height) == 1036);
static_assert(offsetof(_FILEINFO, BitsPerPixel) == 1040);
static_assert(offsetof(_FILEINFO, ImageSize) == 1052);
static_assert(offsetof(_FILEINFO, Compression) == 1060);
static_assert(offsetof(_FILEINFO, RowOrder) == 1100);
static_assert(offsetof(_FILEINFO, Reserved1104) == 1104);
static_assert(offsetof(_FILEINFO, PageNumber) == 1108);
static_assert(offsetof(_FILEINFO, TotalPages) == 1112);
static_assert(offsetof(_FILEINFO, HostValue1) == 1116);
static_assert(offsetof(_FILEINFO, HostValue2) == 1120);
static_assert(offsetof(_FILEINFO, Flags) == 1124);
static_assert(offsetof(_FILEINFO, LoopCount) == 1128);
static_assert(offsetof(_FILEINFO, ScreenWidth) == 1132);
static_assert(offsetof(_FILEINFO, ScreenHeight) == 1136);
static_assert(offsetof(_FILEINFO, BackgroundColor) == 1140);
static_assert(offsetof(_FILEINFO, Palette) == 1144);

// The filter's own record of one page's whereabouts; opaque to the host.
struct ScanRecord;

// State of one multi-page read, kept by the host between calls.
struct _INFOLOADSTATE {
  uint32_t Reserved0;      // 0
  // Unsigned while WantedPage is signed. Compared directly, a wanted page of -1 turns into
  // 4294967295 and looks larger than any count.
  uint32_t PageCount;      // 4
  int32_t WantedPage;      // 8
  // The type is only declared here, so host code can hold and pass the pointer but cannot read the
  // record or take its size.
  ScanRecord* Scan;        // 12
  uint8_t Flags;           // 20  bit 0: run a counting pass first
  uint8_t Reserved21[11];  // 21
  _FILEINFO* CachedInfo;   // 32
  uint8_t Reserved40[12];  // 40
};
constexpr uint8_t INFOLOAD_COUNT_PAGES = 0x1;
static_assert(sizeof(_INFOLOADSTATE) == 52);
static_assert(offsetof(_INFOLOADSTATE, PageCount) == 4);
static_assert(offsetof(_INFOLOADSTATE, WantedPage) == 8);
static_assert(offsetof(_INFOLOADSTATE, Scan) == 12);
static_assert(offsetof(_INFOLOADSTATE, Flags) == 20);
static_assert(offsetof(_INFOLOADSTATE, CachedInfo) == 32);

// The kernel's file handle; all bits set is the invalid handle.
using V_HFILE = int64_t;
// Handle 0 is not the invalid one. A zero-filled _INFODISPATCH therefore does not say that no file
// is open; compare with this value instead of testing for zero.
constexpr V_HFILE V_INVALID_HFILE = -1;

// fltInfo works on a handle that is already open, whereas the load, save, comment and delete
// records carry a file name.
struct _INFODISPATCH {
  uint8_t Reserved0[12];         // 0
  V_HFILE FileHandle;            // 12
  _FILEINFO* FileInfo;           // 20
  _INFOLOADSTATE* LoadState;     // 28
  uint8_t Reserved36[20];        // 36
  _LOADFILEOPTION* LoadOptions;  // 56
  uint8_t Reserved64[1120];      // 64
};
static_assert(sizeof(_INFODISPATCH) == 1184);
static_assert(offsetof(_INFODISPATCH, FileHandle) == 12);
static_assert(offsetof(_INFODISPATCH, FileInfo) == 20);
static_assert(offsetof(_INFODISPATCH, LoadState) == 28);
static_assert(offsetof(_INFODISPATCH, LoadOptions) == 56);

// Load row callback: one packed row of the page per call.
using LOADROWCALLBACK = int32_t (*)(_FILEINFO* fileInfo, _BITMAPHANDLE* bitmap, uint8_t* row,
                                    uint32_t flags, int32_t rowIndex, uint32_t rowCount,
                                    uint64_t userData);

struct _LOADDISPATCH {
  const char16_t* FileName;      // 0
  _BITMAPHANDLE* Bitmap;         // 8
  uint8_t Reserved16[4];         // 16
  LOADROWCALLBACK RowCallback;   // 20
  // An integer wide enough for a pointer. It is the last argument of LOADROWCALLBACK, through
  // which a host finds its own state again.
  uint64_t UserData;             // 28
  uint8_t Reserved36[4];         // 36
  int32_t AnyRowOrder;           // 40
  uint8_t Reserved44[28];        // 44
  _FILEINFO* FileInfo;           // 72
  _INFOLOADSTATE* LoadState;     // 80
  uint8_t Reserved88[2016];      // 88
  _LOADFILEOPTION* LoadOptions;  // 2104
  uint8_t Reserved2112[292];     // 2112
};
static_assert(sizeof(_LOADDISPATCH) == 2404);
static_assert(offsetof(_LOADDISPATCH, FileName) == 0);
static_assert(offsetof(_LOADDISPATCH, Bitmap) == 8);
static_assert(offsetof(_LOADDISPATCH, RowCallback) == 20);
static_assert(offsetof(_LOADDISPATCH, UserData) == 28);
static_assert(offsetof(_LOADDISPATCH, AnyRowOrder) == 40);
static_assert(offsetof(_LOADDISPATCH, FileInfo) == 72);
static_assert(offsetof(_LOADDISPATCH, LoadState) == 80);
static_assert(offsetof(_LOADDISPATCH, LoadOptions) == 2104);

// GIF save options.
struct GifSaveOptions {
  uint8_t Reserved0[12];          // 0
  uint32_t Flags;                 // 12
  uint8_t Reserved16[4];          // 16
  // With GIFSAVE_INSERT the new page goes in front of this page, with GIFSAVE_REPLACE it takes its
  // place. Pages count from 1, and fltSave returns 0 when the page is not found.
  int32_t PageNumber;             // 20
  uint32_t ScreenWidth;           // 24
  uint32_t ScreenHeight;          // 28
  uint16_t LoopCount;             // 32
  uint8_t Reserved34[2];          // 34
  COLORVALUE BackgroundColor;     // 36
  tagRGBQUAD GlobalPalette[256];  // 40
};
// Same number as SAVE_APPEND, but that flag belongs in the Flags of _SAVEDISPATCH and this one in
// those of GifSaveOptions. Mixing up the two fields compiles and asks for something else.
constexpr uint32_t GIFSAVE_BACKGROUND = 0x4;
constexpr uint32_t GIFSAVE_GLOBAL_PALETTE = 0x8;
constexpr uint32_t GIFSAVE_INTERLACE = 0x10;
constexpr uint32_t GIFSAVE_LOOP = 0x20;
constexpr uint32_t GIFSAVE_REPLACE = 0x400;
constexpr uint32_t GIFSAVE_INSERT = 0x800;
constexpr uint32_t GIFSAVE_PAGE_PALETTE_IS_GLOBAL = 0x40000000;
static_assert(sizeof(GifSaveOptions) == 1064);
static_assert(offsetof(GifSaveOptions, Flags) == 12);
static_assert(offsetof(GifSaveOptions, PageNumber) == 20);
static_assert(offsetof(GifSaveOptions, ScreenWidth) == 24);
static_assert(offsetof(GifSaveOptions, ScreenHeight) == 28);
static_assert(offsetof(GifSaveOptions, LoopCount) == 32);
static_assert(offsetof(GifSaveOptions, BackgroundColor) == 36);
static_assert(offsetof(GifSaveOptions, GlobalPalette) == 40);

// The prepared page handed back by the save prepare callback.
struct _SAVEFILESTRUCT {
  uint8_t Reserved0[8];        // 0
  tagRGBQUAD Palette[256];     // 8
  // Keeps ColorCount at its offset: 1032 + 1024 = 2056.
  uint8_t Reserved1032[1024];  // 1032
  int32_t ColorCount;          // 2056
};
static_assert(sizeof(_SAVEFILESTRUCT) == 2060);
static_assert(offsetof(_SAVEFILESTRUCT, Palette) == 8);
static_assert(offsetof(_SAVEFILESTRUCT, ColorCount) == 2056);

// The host's comment record of a save.
struct _HOSTCOMMENT {
  uint8_t Reserved0[36];       // 0
  const uint8_t* CommentData;  // 36  null: no comment
  // Counts the bytes of the text without a terminating zero: "fuzz" has length 4 although its
  // array has 5 bytes. A GIF stores a comment in sub-blocks of at most 255 bytes, so 600 bytes
  // become 255 + 255 + 90.
  uint32_t CommentLength;      // 44
};
static_assert(sizeof(_HOSTCOMMENT) == 48);
static_assert(offsetof(_HOSTCOMMENT, CommentData) == 36);
static_assert(offsetof(_HOSTCOMMENT, CommentLength) == 44);

using SAVEPREPARECALLBACK = int32_t (*)(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** prepared,
                                        int32_t bitsPerPixel, uint32_t* flags, uint64_t zero,
                                        int32_t one, uint64_t hostData1, uint64_t hostData2,
                                        _SAVEFILESTRUCT** saveFile);
using SAVERELEASECALLBACK = int32_t (*)(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** prepared,
                                        uint32_t* flags, uint64_t zero, _SAVEFILESTRUCT** saveFile);
using SAVEROWCALLBACK = int32_t (*)(_BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared, uint8_t* row,
                                    int32_t storageRow, int32_t rowCount, uint32_t flags,
                                    uint64_t hostData1, uint64_t hostData2,
                                    _SAVEFILESTRUCT* saveFile);

// A save calls PrepareCallback once, then RowCallback once for each row of the bitmap, then
// ReleaseCallback once. After a successful prepare the release is due even if the save fails, or
// what the host prepared would leak.
struct _SAVEDISPATCH {
  const char16_t* FileName;             // 0
  _BITMAPHANDLE* Bitmap;                // 8
  // The depth to save at. The host may prepare rows of one byte per pixel, but their values must
  // stay below 1 << BitsPerPixel.
  int32_t BitsPerPixel;                 // 16
  uint8_t Reserved20[4];                // 20
  uint32_t Flags;                       // 24  bit 2: append, never move
  // Reaches the prepare and row callbacks but not the release callback, which has no such
  // parameter. What the release needs must be reachable from the bitmap, the prepared bitmap or
  // the save record.
  uint64_t HostData1;                   // 28
  uint64_t HostData2;                   // 36
  uint8_t Reserved44[56];               // 44
  _HOSTCOMMENT* Comments;               // 100
  uint8_t Reserved108[582];             // 108
  // Offset 690 is not even a multiple of 4. Go through the record to read or set it, and do not
  // pass the address of this member as an ordinary pointer to a pointer.
  GifSaveOptions* Options;              // 690
  uint8_t Reserved698[262];             // 698
  SAVEPREPARECALLBACK PrepareCallback;  // 960
  SAVERELEASECALLBACK ReleaseCallback;  // 968
  SAVEROWCALLBACK RowCallback;          // 976
  uint8_t Reserved984[120];             // 984
};
constexpr uint32_t SAVE_APPEND = 0x4;
static_assert(sizeof(_SAVEDISPATCH) == 1104);
static_assert(offsetof(_SAVEDISPATCH, FileName) == 0);
static_assert(offsetof(_SAVEDISPATCH, Bitmap) == 8);
static_assert(offsetof(_SAVEDISPATCH, BitsPerPixel) == 16);
static_assert(offsetof(_SAVEDISPATCH, Flags) == 24);
static_assert(offsetof(_SAVEDISPATCH, HostData1) == 28);
static_assert(offsetof(_SAVEDISPATCH, HostData2) == 36);
static_assert(offsetof(_SAVEDISPATCH, Comments) == 100);
static_assert(offsetof(_SAVEDISPATCH, Options) == 690);
static_assert(offsetof(_SAVEDISPATCH, PrepareCallback) == 960);
static_assert(offsetof(_SAVEDISPATCH, ReleaseCallback) == 968);
static_assert(offsetof(_SAVEDISPATCH, RowCallback) == 976);

struct _COMMENTDISPATCH {
  const char16_t* FileName;      // 0
  int32_t CommentType;           // 8   3: GIF comment extension
  // Allows two calls: the first with null to learn the length, the second with a buffer of that
  // size.
  uint8_t* Buffer;               // 12  null: length only
  uint32_t BufferSize;           // 20
  _LOADFILEOPTION* LoadOptions;  // 24
  uint8_t Reserved32[32];        // 32
};
constexpr int32_t COMMENT_TYPE_GIF = 3;
static_assert(sizeof(_COMMENTDISPATCH) == 64);
static_assert(offsetof(_COMMENTDISPATCH, CommentType) == 8);
static_assert(offsetof(_COMMENTDISPATCH, Buffer) == 12);
static_assert(offsetof(_COMMENTDISPATCH, BufferSize) == 20);
static_assert(offsetof(_COMMENTDISPATCH, LoadOptions) == 24);

struct _DELETEPAGEDISPATCH {
  const char16_t* FileName;  // 0
  // The last page needs -1; a zero-filled record does not select it.
  int32_t PageNumber;        // 8   -1: the last page
  uint8_t Reserved12[12];    // 12
};
static_assert(sizeof(_DELETEPAGEDISPATCH) == 24);
static_assert(offsetof(_DELETEPAGEDISPATCH, PageNumber) == 8);

#pragma pack(pop)
