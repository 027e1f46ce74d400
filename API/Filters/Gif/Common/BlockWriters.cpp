// Block writers: every block of a saved file except the image data - the
// file head (header, logical screen, global colour table, loop block) and
// the page head (comment, graphic control, image descriptor, local table).
// Each writer returns FILTER_SUCCESS or FILTER_WRITE_FAILED on the first
// short write.
#include "Gif.h"

namespace {

constexpr uint8_t kSignature[6] = {'G', 'I', 'F', '8', '9', 'a'};
constexpr uint8_t kLoopIdentifier[11] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
constexpr uint8_t kControlBlockSize = 4;
constexpr uint8_t kApplicationBlockSize = 11;
constexpr uint8_t kLoopBlockSize = 3;
constexpr uint8_t kLoopSubBlockId = 1;
// A sub-block states its size in one byte, so longer data has to be split at 255.
constexpr uint64_t kMaxSubBlock = 255;
constexpr uint32_t kDisposalMask = 7;
constexpr uint8_t kControlTransparent = 0x01;
constexpr uint8_t kControlUserInput = 0x02;

// A partial write counts as a failure, but the bytes that did get out stay in the file; nothing
// here rolls them back.
[[nodiscard]] int32_t WriteBytes(V_HFILE file, const void* data, uint32_t count) {
  return V_RedirectedWrite(file, data, count) == count ? FILTER_SUCCESS : FILTER_WRITE_FAILED;
}

// Entries of a palette searched for a colour at bitsPerPixel; the tables
// hold 256 entries, so the search never runs past them.
uint32_t SearchEntries(int32_t bitsPerPixel) {
  // A depth of 4 searches 16 entries; depths outside 1 to 8 fall back to the whole 256-entry
  // table, which also keeps the shift in range.
  return bitsPerPixel >= 1 && bitsPerPixel <= 8 ? 1u << bitsPerPixel : 256u;
}

// Palette index of a colour value: the red byte when the value names an
// index, else the entry the kernel matches to its red, green and blue.
uint8_t ColorIndex(COLORVALUE color, const tagRGBQUAD* palette, int32_t bitsPerPixel) {
  if (ColorFlag(color) == 1) return ColorRed(color);
  return uint8_t(V_FindPaletteIndex(palette, SearchEntries(bitsPerPixel), ColorRed(color),
                                    ColorGreen(color), ColorBlue(color)));
}

}  // namespace

// Smallest table depth, from 1 to 8, whose 2^bits entries hold the given colours. 5 colours fail
// at 2 and 4 entries and give 3 bits; zero or one colour still gives 1, and anything above 256
// gives 8.
int32_t BitsForColors(int32_t colors) {
  int32_t bits = 1;
  while (bits < 8 && colors > (1 << bits)) ++bits;
  return bits;
}

// Gives 1 only when both counts agree and every compared entry has the same red, green and blue;
// rgbReserved is ignored. An 8-entry table therefore never matches a page of 5 colours, even if
// the first five entries are equal. Two equal counts of zero or less match without touching the
// palettes.
int32_t SamePalette(const tagRGBQUAD* a, const tagRGBQUAD* b, int32_t entries, int32_t colors) {
  if (entries != colors) return 0;
  if (entries <= 0) return 1;
  const int32_t count = entries < 256 ? entries : 256;
  for (int32_t i = 0; i < count; ++i) {
    if (a[i].rgbRed != b[i].rgbRed || a[i].rgbGreen != b[i].rgbGreen ||
        a[i].rgbBlue != b[i].rgbBlue)
      return 0;
  }
  return 1;
}

// Repacks the palette from blue-first quads with a reserved byte into the stream's red, green,
// blue triples. The count is clamped to 0 to 256 to fit the local buffer, and the palette must
// have that many readable entries.
int32_t WriteColorTable(_SAVEDISPATCH* save, V_HFILE file, int32_t entries,
                        const tagRGBQUAD* palette) {
  (void)save;
  uint8_t table[256 * 3];
  const int32_t count = entries < 0 ? 0 : (entries > 256 ? 256 : entries);
  for (int32_t i = 0; i < count; ++i) {
    table[3 * i] = palette[i].rgbRed;
    table[3 * i + 1] = palette[i].rgbGreen;
    table[3 * i + 2] = palette[i].rgbBlue;
  }
  return WriteBytes(file, table, uint32_t(count) * 3);
}

// Cuts the data into length-prefixed sub-blocks: 600 bytes go out as 255, 255 and 90. With
// terminate zero the sequence is left open for more sub-blocks. Empty data with terminate set
// writes just the zero byte.
int32_t WriteSubBlocks(_SAVEDISPATCH* save, V_HFILE file, const uint8_t* data, uint64_t length,
                       int32_t terminate) {
  (void)save;
  // The loop ends before a size of zero could be written, which a reader would take for the
  // terminator.
  while (length > 0) {
    const uint8_t size = uint8_t(length < kMaxSubBlock ? length : kMaxSubBlock);
    if (WriteBytes(file, &size, 1) != FILTER_SUCCESS) return FILTER_WRITE_FAILED;
    if (WriteBytes(file, data, size) != FILTER_SUCCESS) return FILTER_WRITE_FAILED;
    data += size;
    length -= size;
  }
  if (terminate != 0) {
    const uint8_t terminator = 0;
    return WriteBytes(file, &terminator, 1);
  }
  return FILTER_SUCCESS;
}

int32_t WriteLoopExtension(_SAVEDISPATCH* save, V_HFILE file) {
  const GifSaveOptions* options = save->Options;
  if ((options->Flags & GIFSAVE_LOOP) == 0) return FILTER_SUCCESS;

  // 21 FF 0B "NETSCAPE2.0" 03 01 <count LE16> 00
  uint8_t block[19];
  block[0] = kGifExtensionIntroducer;
  block[1] = kGifLabelApplication;
  block[2] = kApplicationBlockSize;
  for (int32_t i = 0; i < 11; ++i) block[3 + i] = kLoopIdentifier[i];
  block[14] = kLoopBlockSize;
  block[15] = kLoopSubBlockId;
  // The count goes out low byte first whatever the machine's byte order: 300 becomes 2C 01.
  block[16] = uint8_t(options->LoopCount);
  block[17] = uint8_t(options->LoopCount >> 8);
  block[18] = 0;

  // The 19 bytes leave in four writes of 2, 12, 4 and 1, and the first failure suppresses the
  // rest.
  int32_t status = WriteBytes(file, block, 2);
  if (status == FILTER_SUCCESS) status = WriteBytes(file, block + 2, 12);
  if (status == FILTER_SUCCESS) status = WriteBytes(file, block + 14, 4);
  if (status == FILTER_SUCCESS) status = WriteBytes(file, block + 18, 1);
  return status;
}

// Writes the header, the optional global table and the optional loop block, in that stream order.
// It also reports through globalBits and filePalette what WritePageHead needs to decide whether a
// page can do without its own table; filePalette is filled only when a global table is written.
int32_t WriteFileHead(_SAVEDISPATCH* save, V_HFILE file, _SAVEFILESTRUCT* saveFile,
                      _BITMAPHANDLE* prepared, tagRGBQUAD* filePalette, int32_t* globalBits) {
  GifSaveOptions* options = save->Options;
  const uint32_t flags = options->Flags;
  const bool globalTable = (flags & GIFSAVE_GLOBAL_PALETTE) != 0;

  _GIFGLOBALHEAD head{};
  for (int32_t i = 0; i < 3; ++i) {
    head.Signature[i] = kSignature[i];
    head.Version[i] = kSignature[3 + i];
  }
  // The screen size from the options counts only when both sides are non-zero; otherwise the
  // prepared page's size is used for both.
  if (options->ScreenWidth != 0 && options->ScreenHeight != 0) {
    head.ScreenWidth = uint16_t(options->ScreenWidth);
    head.ScreenHeight = uint16_t(options->ScreenHeight);
  } else {
    head.ScreenWidth = uint16_t(prepared->Width);
    head.ScreenHeight = uint16_t(prepared->Height);
  }

  int32_t bits = save->BitsPerPixel;
  // Without a global table the depth is raised to cover the page's colours: 4 bits with 200
  // colours becomes 8. With one it must stay at BitsPerPixel, because the table written below has
  // exactly that many entries.
  if (!globalTable) {
    const int32_t colorBits = BitsForColors(saveFile->ColorCount);
    if (colorBits > bits) bits = colorBits;
  }
  *globalBits = bits;

  // This copy has to come before the background search and the table write, since both read
  // GlobalPalette.
  if (globalTable && (flags & GIFSAVE_PAGE_PALETTE_IS_GLOBAL) != 0)
    V_CopyMemory(options->GlobalPalette, saveFile->Palette, sizeof(options->GlobalPalette));

  // Both 3-bit fields store the depth minus one. A depth of 8 with a global table gives 0x80 |
  // 0x70 | 0x07 = 0xF7, and a reader gets back 2 << 7 = 256 entries.
  head.Flags = uint8_t((globalTable ? kGifColorTableFlag : 0) | ((bits - 1) << 4) | (bits - 1));

  // Without this flag the background index remains 0 from the zero-initialised head.
  if ((flags & GIFSAVE_BACKGROUND) != 0) {
    const tagRGBQUAD* searched = globalTable ? options->GlobalPalette : saveFile->Palette;
    head.BackgroundIndex = ColorIndex(options->BackgroundColor, searched, save->BitsPerPixel);
  }
  head.AspectRatio = 0;

  int32_t status = WriteBytes(file, &head, sizeof(head));
  if (status != FILTER_SUCCESS) return status;

  if (globalTable) {
    status = WriteColorTable(save, file, 1 << save->BitsPerPixel, options->GlobalPalette);
    V_CopyMemory(filePalette, options->GlobalPalette, sizeof(options->GlobalPalette));
    if (status != FILTER_SUCCESS) return status;
  }
  return WriteLoopExtension(save, file);
}

// Having no comment is a success that writes nothing. A non-null comment of length zero still
// produces an extension, made of the label and the terminator alone.
int32_t WriteCommentExtension(_SAVEDISPATCH* save, V_HFILE file) {
  const _HOSTCOMMENT* comments = save->Comments;
  if (comments == nullptr || comments->CommentData == nullptr) return FILTER_SUCCESS;
  const uint8_t label[2] = {kGifExtensionIntroducer, kGifLabelComment};
  const int32_t status = WriteBytes(file, label, sizeof(label));
  if (status != FILTER_SUCCESS) return status;
  return WriteSubBlocks(save, file, comments->CommentData, comments->CommentLength, 1);
}

int32_t WriteControlExtension(_SAVEDISPATCH* save, V_HFILE file, _BITMAPHANDLE* prepared,
                              _SAVEFILESTRUCT* saveFile) {
  (void)save;
  const uint8_t label[2] = {kGifExtensionIntroducer, kGifLabelGraphicControl};
  int32_t status = WriteBytes(file, label, sizeof(label));
  if (status != FILTER_SUCCESS) return status;

  _GIFCONTROLDATA control{};
  // Disposal occupies bits 2 to 4, so method 2 becomes 0x08; the mask keeps larger values out of
  // the neighbouring bits.
  control.Flags = uint8_t((prepared->DisposalMethod & kDisposalMask) << 2);
  if ((prepared->Flags & BITMAP_USER_INPUT) != 0) control.Flags |= kControlUserInput;
  // The transparent index is looked up in the page's own palette, since that is the one its pixels
  // refer to. When the flag is clear the index stays 0 and readers ignore it.
  if ((prepared->Flags & BITMAP_TRANSPARENT) != 0) {
    control.Flags |= kControlTransparent;
    control.TransparentIndex =
        ColorIndex(prepared->TransparentColor, saveFile->Palette, prepared->BitsPerPixel);
  }
  // The stream counts in hundredths of a second, so 250 is stored as 25; the remainder is dropped
  // and anything below 10 becomes 0.
  control.Delay = uint16_t(prepared->Delay / 10);

  // 04, the four data bytes, then the block terminator.
  uint8_t block[6];
  block[0] = kControlBlockSize;
  // The record is packed to 4 bytes, so it fills block[1] to block[4] and leaves block[5] for the
  // terminator.
  V_CopyMemory(block + 1, &control, sizeof(control));
  block[5] = 0;
  status = WriteBytes(file, block, 5);
  if (status != FILTER_SUCCESS) return status;
  return WriteBytes(file, block + 5, 1);
}

// Writes everything of a page that precedes its image data. The graphic control must come before
// the image descriptor, because it applies to the image that follows it. On success the file
// stands where the LZW minimum code size is due.
int32_t WritePageHead(_SAVEDISPATCH* save, V_HFILE file, _SAVEFILESTRUCT* saveFile,
                      _BITMAPHANDLE* prepared, const tagRGBQUAD* filePalette, int32_t globalBits,
                      int32_t hasGlobalTable) {
  int32_t status = WriteCommentExtension(save, file);
  if (status != FILTER_SUCCESS) return status;
  status = WriteControlExtension(save, file, prepared, saveFile);
  if (status != FILTER_SUCCESS) return status;

  const uint8_t separator = kGifImageSeparator;
  status = WriteBytes(file, &separator, 1);
  if (status != FILTER_SUCCESS) return status;

  _GIFLOCALHEAD head{};
  head.Left = uint16_t(prepared->Left);
  head.Top = uint16_t(prepared->Top);
  head.Width = uint16_t(prepared->Width);
  head.Height = uint16_t(prepared->Height);
  head.Flags = (save->Options->Flags & GIFSAVE_INTERLACE) != 0 ? kGifInterlaceFlag : 0;

  // The local table is dropped only if the global one matches entry for entry. The range check on
  // globalBits runs first, so the shift and the comparison stay within 256 entries.
  const bool sameAsGlobal =
      hasGlobalTable != 0 && globalBits >= 1 && globalBits <= 8 &&
      SamePalette(filePalette, saveFile->Palette, 1 << globalBits, saveFile->ColorCount) == 1;
  const int32_t localBits = BitsForColors(saveFile->ColorCount);
  // For 5 colours localBits is 3, so 0x80 | 2 is set and 8 entries follow, 24 bytes. The three
  // beyond ColorCount also come from the page palette, because the size field can only express
  // powers of two.
  if (!sameAsGlobal) head.Flags |= uint8_t(kGifColorTableFlag | (localBits - 1));

  status = WriteBytes(file, &head, sizeof(head));
  if (status != FILTER_SUCCESS) return status;
  if (!sameAsGlobal) return WriteColorTable(save, file, 1 << localBits, saveFile->Palette);
  return FILTER_SUCCESS;
}
