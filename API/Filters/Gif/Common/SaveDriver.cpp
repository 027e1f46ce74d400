// fltSave: write one bitmap as one GIF page - a new file, or a page added
// over the trailer of an existing file of the same global bits - and, when
// asked, move the added page in front of or in place of an existing page.
//
// The host prepares a palette bitmap before anything is written and releases
// it as the last thing of every call after a successful prepare.
#include "Gif.h"

namespace {

constexpr int32_t kMaxBitsPerPixel = 8;
constexpr int32_t kMinBitsPerPixel = 1;
constexpr int32_t kMaxCodeWidth = 12;
constexpr uint32_t kCodeLimit = 4096;
constexpr int32_t kSmallestCodeSize = 2;
constexpr uint32_t kPageMoveFlags = GIFSAVE_REPLACE | GIFSAVE_INSERT;
constexpr uint8_t kFileEnd[2] = {0x00, kGifTrailer};  // block terminator, trailer

// The blocks after the head, from the file position up to the trailer.
// Leaves the position where the new page goes: on the trailer, or at the end
// of the file when the last image's data runs to it.
[[nodiscard]] int32_t WalkBlocks(V_HFILE file) {
  GifBlockWalk walk;
  BeginBlockWalk(&walk, file);
  for (;;) {
    GifBlock block;
    int32_t status = NextBlock(&walk, &block);
    if (status != FILTER_SUCCESS) return status;
    if (block.Kind == kGifTrailerBlock) {
      // Stand on the trailer so that the new page overwrites it.
      V_RedirectedSeek(file, block.Offset, V_SEEK_SET);
      return FILTER_SUCCESS;
    }
    status = SkipBlock(&walk);
    // The last image may run to the very end of the file without a trailer:
    // the new page goes after its block terminator. An extension running to
    // the end leaves no place for a page: kGifEndOfFile goes back to the
    // caller.
    if (status == kGifEndOfFile && block.Kind == kGifImageBlock) {
      V_RedirectedSeek(file, WalkPosition(&walk), V_SEEK_SET);
      return FILTER_SUCCESS;
    }
    if (status != FILTER_SUCCESS) return status;
  }
}

// Walks an existing file to the place of its trailer; see FindAppendPoint.
// hasGlobalTable receives whether the file carries a global colour table.
[[nodiscard]] int32_t WalkToAppendPoint(V_HFILE file, tagRGBQUAD* filePalette, int32_t* globalBits,
                                        int32_t* hasGlobalTable) {
  V_RedirectedSeek(file, 0, V_SEEK_SET);
  _GIFGLOBALHEAD head{};
  int32_t status = ReadGlobalHead(file, &head);
  if (status != FILTER_SUCCESS) return status;

  const int32_t bits = (head.Flags & kGifTableSizeMask) + 1;
  *globalBits = bits;
  *hasGlobalTable = (head.Flags & kGifColorTableFlag) != 0 ? 1 : 0;
  if (*hasGlobalTable != 0) {
    status = ReadColorTable(file, 1 << bits, filePalette);
    if (status != FILTER_SUCCESS) return status;
  } else {
    V_SetMemory(filePalette, 0, sizeof(tagRGBQUAD) * (size_t(1) << bits));
  }

  return WalkBlocks(file);
}

// What one save holds between preparing the bitmap and releasing it.
struct SaveState {
  _SAVEDISPATCH* save = nullptr;
  _BITMAPHANDLE* prepared = nullptr;
  _SAVEFILESTRUCT* saveFile = nullptr;
  uint32_t flags = 0;
  V_HFILE file = V_INVALID_HFILE;
  uint8_t* row = nullptr;
  int32_t* hashTable = nullptr;
  uint32_t* codeTable = nullptr;
  tagRGBQUAD filePalette[256];
};

uint32_t RowBufferSize(const _BITMAPHANDLE* bitmap, const _BITMAPHANDLE* prepared) {
  // One row in the caller's and the prepared format, and one byte per pixel
  // of either bitmap's width (the encoder reads the caller's width).
  uint32_t size = uint32_t(prepared->Width);
  if (bitmap->BytesPerLine > size) size = bitmap->BytesPerLine;
  if (prepared->BytesPerLine > size) size = prepared->BytesPerLine;
  if (bitmap->Width > 0 && uint32_t(bitmap->Width) > size) size = uint32_t(bitmap->Width);
  return size > 0 ? size : 1;
}

// Steps 4 to 15 of a save after a successful prepare; every resource it
// takes stays in the state for the caller's single release sequence.
[[nodiscard]] int32_t WritePage(SaveState* state) {
  _SAVEDISPATCH* save = state->save;
  GifSaveOptions* options = save->Options;

  // Zero-filled, so that a host whose rows are shorter than the caller's
  // width still gives the same file every time.
  state->row =
      static_cast<uint8_t*>(GIF_LOCAL_ALLOC_INIT(RowBufferSize(save->Bitmap, state->prepared), 1));
  if (state->row == nullptr) return FILTER_NO_MEMORY;

  // An existing file of the same global bits gets the page over its trailer.
  int32_t appending = 0;
  int32_t globalBits = 0;
  int32_t hasGlobalTable = 0;
  if (options->PageNumber > 1 || (state->flags & SAVE_APPEND) != 0 ||
      (options->Flags & kPageMoveFlags) != 0) {
    state->file = V_RedirectedOpen(save->FileName, V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
    if (state->file != V_INVALID_HFILE) {
      if (WalkToAppendPoint(state->file, state->filePalette, &globalBits, &hasGlobalTable) ==
              FILTER_SUCCESS &&
          globalBits == save->BitsPerPixel) {
        appending = 1;
      } else {
        V_RedirectedClose(state->file);
        state->file = V_INVALID_HFILE;
        V_SetMemory(state->filePalette, 0, sizeof(state->filePalette));
      }
    }
  }
  if (appending == 0) {
    state->file = V_RedirectedOpen(save->FileName, V_OPEN_CREATE_READWRITE, V_SHARE_READ);
    if (state->file == V_INVALID_HFILE) return FILTER_OPEN_WRITE_FAILED;
    V_RedirectedSeek(state->file, 0, V_SEEK_SET);
  }

  LZW_ENCODER encoder{};
  encoder.MaxCodeWidth = kMaxCodeWidth;
  encoder.CodeLimit = kCodeLimit;
  encoder.HashSize = kLzwHashSize;
  encoder.ClearPending = 0;
  encoder.BitBuffer = 0;
  encoder.BitCount = 0;
  const int32_t codeSize = save->BitsPerPixel > 1 ? save->BitsPerPixel : kSmallestCodeSize;

  int32_t status = FILTER_SUCCESS;
  if (appending == 0) {
    status = WriteFileHead(save, state->file, state->saveFile, state->prepared, state->filePalette,
                           &globalBits);
    if (status != FILTER_SUCCESS) return status;
    hasGlobalTable = (options->Flags & GIFSAVE_GLOBAL_PALETTE) != 0 ? 1 : 0;
  }
  status = WritePageHead(save, state->file, state->saveFile, state->prepared, state->filePalette,
                         globalBits, hasGlobalTable);
  if (status != FILTER_SUCCESS) return status;

  const uint8_t codeSizeByte = uint8_t(codeSize);
  if (V_RedirectedWrite(state->file, &codeSizeByte, 1) != 1) return FILTER_WRITE_FAILED;

  state->hashTable = static_cast<int32_t*>(GIF_LOCAL_ALLOC(kLzwHashSize, sizeof(int32_t)));
  if (state->hashTable == nullptr) return FILTER_NO_MEMORY;
  state->codeTable = static_cast<uint32_t*>(GIF_LOCAL_ALLOC(kLzwHashSize, sizeof(uint32_t)));
  if (state->codeTable == nullptr) return FILTER_NO_MEMORY;

  status = LzwEncode(save, &encoder, codeSize + 1, state->file, save->Bitmap, state->prepared,
                     state->row, state->flags, save->HostData1, save->HostData2, state->hashTable,
                     state->codeTable, state->saveFile);

  // The file ends after the page whatever the encoder gave, so that a page
  // cut short by the host still leaves a readable file.
  if (V_RedirectedWrite(state->file, kFileEnd, sizeof(kFileEnd)) != sizeof(kFileEnd) &&
      status == FILTER_SUCCESS) {
    status = FILTER_WRITE_FAILED;
  }
  // A new file written over a longer one ends at its trailer.
  if (appending == 0) (void)V_RedirectedWrite(state->file, kFileEnd, 0);

  GIF_LOCAL_FREE(state->hashTable);
  state->hashTable = nullptr;
  GIF_LOCAL_FREE(state->codeTable);
  state->codeTable = nullptr;

  if (status == FILTER_SUCCESS && (state->flags & SAVE_APPEND) == 0 &&
      (options->Flags & kPageMoveFlags) != 0) {
    status = MovePageIntoPlace(state->file, options->PageNumber,
                               (options->Flags & GIFSAVE_REPLACE) != 0 ? 1 : 0);
  }
  return status;
}

}  // namespace

int32_t FindAppendPoint(_SAVEDISPATCH* save, V_HFILE file, tagRGBQUAD* filePalette,
                        int32_t* globalBits) {
  (void)save;
  int32_t hasGlobalTable = 0;
  return WalkToAppendPoint(file, filePalette, globalBits, &hasGlobalTable);
}

GIF_EXPORT int32_t fltSave(_SAVEDISPATCH* save) {
  if (save == nullptr) return FILTER_NULL_RECORD;
  // A record without the host's bitmap, options or callbacks cannot be served.
  if (save->Bitmap == nullptr || save->Options == nullptr || save->PrepareCallback == nullptr ||
      save->ReleaseCallback == nullptr || save->RowCallback == nullptr || save->FileName == nullptr)
    return FILTER_NULL_RECORD;

  SaveState state;
  state.save = save;
  V_SetMemory(state.filePalette, 0, sizeof(state.filePalette));
  if (save->BitsPerPixel > kMaxBitsPerPixel || save->BitsPerPixel < kMinBitsPerPixel)
    return FILTER_BAD_BITS_PER_PIXEL;

  state.flags = save->Flags;
  int32_t status =
      save->PrepareCallback(save->Bitmap, &state.prepared, save->BitsPerPixel, &state.flags, 0, 1,
                            save->HostData1, save->HostData2, &state.saveFile);
  save->Flags = state.flags;
  if (status < FILTER_SUCCESS) return status;

  if (state.prepared == nullptr || state.saveFile == nullptr) {
    status = FILTER_NULL_RECORD;
  } else {
    status = WritePage(&state);
  }

  if (state.file != V_INVALID_HFILE) V_RedirectedClose(state.file);
  if (state.codeTable != nullptr) GIF_LOCAL_FREE(state.codeTable);
  if (state.hashTable != nullptr) GIF_LOCAL_FREE(state.hashTable);
  if (state.row != nullptr) GIF_LOCAL_FREE(state.row);
  save->ReleaseCallback(save->Bitmap, &state.prepared, &state.flags, 0, &state.saveFile);
  return status;
}
