// fltSave into a fuzzed file: a page appended, inserted in front of page 2,
// put in the place of page 1, and saved with a depth that does not match
// the file (a new file in its place), and appended from host rows whose
// pixels may reach past the saved depth, which the save must refuse. The
// host's release callback must run exactly once after its successful
// prepare, whatever the save gives.
#include <algorithm>

#include "FuzzHost.h"

namespace {

constexpr char16_t kName[] = u"mem:fuzz-save.gif";

struct SaveCase {
  uint32_t saveFlags;
  uint32_t optionFlags;
  int32_t pageNumber;
  bool fileDepth;  // save at the depth of the file's global colour table
  // The host prepares rows of one byte per pixel whose values may reach a
  // bit above the saved depth: such a save must be refused.
  bool deeperRows = false;
};

constexpr SaveCase kCases[] = {
    {SAVE_APPEND, 0, 1, true},
    {0, GIFSAVE_INSERT, 2, true},
    {0, GIFSAVE_REPLACE, 1, true},
    {0, GIFSAVE_REPLACE | GIFSAVE_INTERLACE, 3, true},
    {0, GIFSAVE_GLOBAL_PALETTE | GIFSAVE_LOOP, 2, false},
    {SAVE_APPEND, 0, 1, true, true},
};

bool IsSaveResult(int32_t status) {
  switch (status) {
    case FILTER_SUCCESS:
    case 0:  // the page to move in front of or over was not found
    case FILTER_NO_MEMORY:
    case FILTER_WRITE_FAILED:
    case FILTER_READ_FAILED:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t fileBits = size > 10 ? (data[10] & kGifTableSizeMask) + 1 : 8;
  uint32_t seed = uint32_t(size);
  for (size_t i = 0; i < size && i < 64; ++i) seed = seed * 31 + data[i];

  // One case is run again with a fault: its clean output is kept.
  const uint32_t hash = fuzzhost::Hash(data, size);
  const size_t faultedCase = hash % (sizeof kCases / sizeof kCases[0]);
  std::vector<uint8_t> cleanOutput;
  int32_t cleanStatus = 0;
  for (size_t run = 0; run <= sizeof kCases / sizeof kCases[0]; ++run) {
    const bool faulted = run == sizeof kCases / sizeof kCases[0];
    const SaveCase& c = kCases[faulted ? faultedCase : run];
    fuzzhost::PutFile(kName, data, size);
    const int32_t faultKind = (hash >> 8) & 1 ? V_FAULT_SHORT_WRITE : V_FAULT_ALLOCATION;
    if (faulted) {
      V_SetFault(faultKind, faultKind == V_FAULT_ALLOCATION
                                ? int64_t(1 + (hash >> 9) % 8)
                                : int64_t((hash >> 9) % (cleanOutput.size() + 1)));
    }
    const int32_t bits = c.fileDepth ? fileBits : (fileBits % 8) + 1;
    fuzzhost::SaveHost host;
    bool pixelsBeyondDepth = false;
    if (c.deeperRows) {
      fuzzhost::SetUpSaveHost(&host, 5 + int32_t(seed % 7), 1 + int32_t(seed % 5), 8, seed);
      const int32_t valueBits = std::min(8, bits + int32_t((seed >> 5) & 1));
      for (uint8_t& pixel : host.pixels) pixel &= uint8_t((1u << valueBits) - 1);
      for (int32_t y = 0; y < host.bitmap.Height; ++y)
        for (int32_t x = 0; x < host.bitmap.Width; ++x)
          if (host.pixels[size_t(y) * host.bitmap.BytesPerLine + size_t(x)] >= (1u << bits))
            pixelsBeyondDepth = true;
    } else {
      fuzzhost::SetUpSaveHost(&host, 5 + int32_t(seed % 7), 1 + int32_t(seed % 5), bits, seed);
    }
    if (seed & 1) {
      host.bitmap.Flags |= BITMAP_TRANSPARENT;
      host.bitmap.TransparentColor = COLOR_INDEX_FLAG | 1;
    }
    GifSaveOptions options{};
    options.Flags = c.optionFlags;
    options.PageNumber = c.pageNumber;
    options.ScreenWidth = 16;
    options.ScreenHeight = 16;
    options.LoopCount = 3;
    for (int32_t i = 0; i < 256; ++i) options.GlobalPalette[i] = host.saveFile.Palette[i];
    static const uint8_t kText[] = "fuzz";
    _HOSTCOMMENT comment{};
    if (seed & 2) {
      comment.CommentData = kText;
      comment.CommentLength = sizeof kText - 1;
    }
    _SAVEDISPATCH save{};
    save.FileName = kName;
    save.Bitmap = &host.bitmap;
    save.BitsPerPixel = bits;
    save.Flags = c.saveFlags;
    save.HostData1 = uint64_t(uintptr_t(&host));
    save.Comments = &comment;
    save.Options = &options;
    save.PrepareCallback = &fuzzhost::SavePrepare;
    save.ReleaseCallback = &fuzzhost::SaveRelease;
    save.RowCallback = &fuzzhost::SaveRow;

    const int32_t status = fltSave(&save);
    V_ClearFaults();
    if (!IsSaveResult(status) && !(pixelsBeyondDepth && status == FILTER_BAD_BITS_PER_PIXEL))
      fuzzhost::Fail("fltSave result", status);
    // Only a fault met before the offending row may end such a save otherwise.
    if (pixelsBeyondDepth && status != FILTER_BAD_BITS_PER_PIXEL &&
        !(faulted && (status == FILTER_NO_MEMORY || status == FILTER_WRITE_FAILED)))
      fuzzhost::Fail("pixels beyond the depth were not refused", status);
    if (host.prepareCalls != 1) fuzzhost::Fail("prepare calls", host.prepareCalls);
    if (host.releaseCalls != 1) fuzzhost::Fail("release calls", host.releaseCalls);
    fuzzhost::CheckKernelClean(0);
    const std::vector<uint8_t> after = fuzzhost::GetFile(kName);
    if (faulted) {
      // A save that met its fault and still reports success must have
      // written exactly what the clean save wrote.
      if (status == cleanStatus && status == FILTER_SUCCESS && after != cleanOutput)
        fuzzhost::Fail("faulted save reported success with other bytes");
      continue;
    }
    if (run == faultedCase) {
      cleanOutput = after;
      cleanStatus = status;
    }
    if (status == FILTER_SUCCESS && host.rowCalls != host.bitmap.Height)
      fuzzhost::Fail("row calls", host.rowCalls);
    if (status == FILTER_SUCCESS &&
        (after.size() < 14 || after[0] != 'G' || after[1] != 'I' || after[2] != 'F'))
      fuzzhost::Fail("saved file does not start with a GIF header");
  }
  return 0;
}
