// A save's file head (header, logical screen, global colour table, loop
// block) and page head (comment, graphic control, image descriptor, local
// table), from the save's options and the prepared page, written with the
// grammar's block writers. Each returns FILTER_SUCCESS or
// FILTER_WRITE_FAILED on the first short write.
#include "Gif.h"

namespace {

// WriteFileHead splits these six bytes, the first three into the signature field and the last
// three into the version field.
constexpr uint8_t kSignature[6] = {'G', 'I', 'F', '8', '9', 'a'};

// Entries of a palette searched for a colour at bitsPerPixel; the tables
// hold 256 entries, so the search never runs past them.
uint32_t SearchEntries(int32_t bitsPerPixel) {
  // A depth of 4 searches 16 entries. A depth outside 1 to 8 searches all 256, which also keeps
  // the shift in range.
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

// Sizes are compared before contents, so tables of different length never match, and two empty
// ones match without either pointer being read. Only red, green and blue count; the fourth byte of
// an entry is ignored.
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

int32_t WriteLoopExtension(_SAVEDISPATCH* save, V_HFILE file) {
  const GifSaveOptions* options = save->Options;
  if ((options->Flags & GIFSAVE_LOOP) == 0) return FILTER_SUCCESS;
  return WriteLoopBlock(file, uint16_t(options->LoopCount));
}

// Writes header, global table and loop block in that order. *globalBits is set with or without a
// global table, but filePalette is filled only with one, so WritePageHead may compare against it
// only when hasGlobalTable is set.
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
  // Both dimensions must be set; if either is zero, the page's own width and height are used
  // together.
  if (options->ScreenWidth != 0 && options->ScreenHeight != 0) {
    head.ScreenWidth = uint16_t(options->ScreenWidth);
    head.ScreenHeight = uint16_t(options->ScreenHeight);
  } else {
    head.ScreenWidth = uint16_t(prepared->Width);
    head.ScreenHeight = uint16_t(prepared->Height);
  }

  int32_t bits = save->BitsPerPixel;
  // Only without a global table may the page's colour count raise the depth. With one, bits must
  // stay at save->BitsPerPixel, which also sets how many entries are written below.
  if (!globalTable) {
    const int32_t colorBits = BitsForColors(saveFile->ColorCount);
    if (colorBits > bits) bits = colorBits;
  }
  *globalBits = bits;

  // Must precede the background search and the table write, since both read GlobalPalette. It
  // overwrites the palette in the save's options.
  if (globalTable && (flags & GIFSAVE_PAGE_PALETTE_IS_GLOBAL) != 0)
    V_CopyMemory(options->GlobalPalette, saveFile->Palette, sizeof(options->GlobalPalette));

  // Both depth fields store bits - 1: 4 bits give 0x33 and 8 bits give 0x77, before the table flag
  // is added.
  head.Flags = uint8_t((globalTable ? kGifColorTableFlag : 0) | ((bits - 1) << 4) | (bits - 1));

  if ((flags & GIFSAVE_BACKGROUND) != 0) {
    const tagRGBQUAD* searched = globalTable ? options->GlobalPalette : saveFile->Palette;
    head.BackgroundIndex = ColorIndex(options->BackgroundColor, searched, save->BitsPerPixel);
  }
  head.AspectRatio = 0;

  int32_t status = WriteBlockBytes(file, &head, sizeof(head));
  if (status != FILTER_SUCCESS) return status;

  if (globalTable) {
    status = WriteColorTable(file, 1 << save->BitsPerPixel, options->GlobalPalette);
    V_CopyMemory(filePalette, options->GlobalPalette, sizeof(options->GlobalPalette));
    if (status != FILTER_SUCCESS) return status;
  }
  return WriteLoopExtension(save, file);
}

int32_t WriteCommentExtension(_SAVEDISPATCH* save, V_HFILE file) {
  const _HOSTCOMMENT* comments = save->Comments;
  if (comments == nullptr || comments->CommentData == nullptr) return FILTER_SUCCESS;
  return WriteCommentBlock(file, comments->CommentData, comments->CommentLength);
}

// Flags and TransparentIndex start at zero, so a page without transparency keeps index 0 with its
// flag clear.
int32_t WriteControlExtension(_SAVEDISPATCH* save, V_HFILE file, _BITMAPHANDLE* prepared,
                              _SAVEFILESTRUCT* saveFile) {
  (void)save;
  _GIFCONTROLDATA control{};
  control.Flags =
      uint8_t((prepared->DisposalMethod & kGifControlDisposalMask) << kGifControlDisposalShift);
  if ((prepared->Flags & BITMAP_USER_INPUT) != 0) control.Flags |= kGifControlUserInput;
  if ((prepared->Flags & BITMAP_TRANSPARENT) != 0) {
    control.Flags |= kGifControlTransparent;
    control.TransparentIndex =
        ColorIndex(prepared->TransparentColor, saveFile->Palette, prepared->BitsPerPixel);
  }
  // GIF counts delays in hundredths of a second. The division drops the remainder: 95 becomes 9,
  // and anything under 10 becomes 0.
  control.Delay = uint16_t(prepared->Delay / 10);
  return WriteControlBlock(file, &control);
}

// The control block applies to the image after it, so it goes directly before the image
// descriptor, with the comment ahead of both.
int32_t WritePageHead(_SAVEDISPATCH* save, V_HFILE file, _SAVEFILESTRUCT* saveFile,
                      _BITMAPHANDLE* prepared, const tagRGBQUAD* filePalette, int32_t globalBits,
                      int32_t hasGlobalTable) {
  int32_t status = WriteCommentExtension(save, file);
  if (status != FILTER_SUCCESS) return status;
  status = WriteControlExtension(save, file, prepared, saveFile);
  if (status != FILTER_SUCCESS) return status;

  _GIFLOCALHEAD head{};
  head.Left = uint16_t(prepared->Left);
  head.Top = uint16_t(prepared->Top);
  head.Width = uint16_t(prepared->Width);
  head.Height = uint16_t(prepared->Height);
  // The encoder tests the same option to choose its row order, so this flag and the coded rows
  // agree.
  head.Flags = (save->Options->Flags & GIFSAVE_INTERLACE) != 0 ? kGifInterlaceFlag : 0;

  // The local table is left out only on an exact match. With globalBits 4, a page of 10 colours
  // gets its own table even if those 10 agree, because 16 differs from 10. The range check keeps
  // the shift valid.
  const bool sameAsGlobal =
      hasGlobalTable != 0 && globalBits >= 1 && globalBits <= 8 &&
      SamePalette(filePalette, saveFile->Palette, 1 << globalBits, saveFile->ColorCount) == 1;
  const int32_t localBits = BitsForColors(saveFile->ColorCount);
  // The size field and the table written below must use the same localBits: 3 stores 2 here and
  // writes 8 entries.
  if (!sameAsGlobal) head.Flags |= uint8_t(kGifColorTableFlag | (localBits - 1));

  status = WriteImageHead(file, &head);
  if (status != FILTER_SUCCESS) return status;
  if (!sameAsGlobal) return WriteColorTable(file, 1 << localBits, saveFile->Palette);
  return FILTER_SUCCESS;
}
