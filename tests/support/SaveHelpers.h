// Test host for fltSave: holds an indexed image as the host's bitmap, serves
// the three save callbacks (prepare, row, release) and counts their calls.
//
// The caller's bitmap and the prepared bitmap are the same record: its rows
// hold the indices at bitsPerPixel, packed most significant bit first (one
// byte per pixel at 8 bits), in storage order (RowOrder 4: bottom-up).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GifBuilder.h"
#include "VantorRecords.h"

namespace testgif {

struct IndexedImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // width*height, display order
  std::vector<Rgb> palette;
  int left = 0, top = 0;
  uint32_t delayMs = 0;
  uint32_t disposal = 0;
  int transparent = -1;  // palette index, or -1 for none
  bool userInput = false;
};

struct SaveSettings {
  int bitsPerPixel = 8;
  uint32_t saveFlags = 0;    // _SAVEDISPATCH Flags
  uint32_t optionFlags = 0;  // GifSaveOptions Flags
  int pageNumber = 1;
  uint16_t loopCount = 0;
  std::string comment;
  bool hasComment = false;
  int rowOrder = 1;
  uint32_t screenWidth = 0, screenHeight = 0;

  // Further test controls; the defaults give a well-behaved host.
  uint32_t backgroundColor = 0;    // GifSaveOptions BackgroundColor
  std::vector<Rgb> globalPalette;  // GifSaveOptions GlobalPalette; empty: the image's palette
  int colorCount = -1;             // _SAVEFILESTRUCT ColorCount; -1: palette size
  int32_t prepareResult = 1;       // what PrepareCallback returns
  bool prepareSetsFlags = false;   // PrepareCallback stores preparedFlags into *flags
  uint32_t preparedFlags = 0;
  int failRowCall = -1;           // the row call (0 = first) that fails, -1: none
  int32_t rowFailResult = -4242;  // what the failing row call returns
};

struct SaveResult {
  int32_t status = 0;
  int prepareCalls = 0, releaseCalls = 0, rowCalls = 0;
  std::vector<int32_t> rowsRequested;  // storage row indices, in call order
  uint32_t flagsAfter = 0;             // _SAVEDISPATCH Flags after the call
  std::vector<uint32_t> rowFlags;      // flags value handed to each row call
  bool rowArgsOk = true;               // every callback saw the expected pointers/host values
};

// Owns the records of one save; tests that need to poke at the dispatch
// record before calling fltSave use it directly.
class SaveHost {
 public:
  SaveHost(const std::u16string& name, const IndexedImage& image, const SaveSettings& settings);
  ~SaveHost();
  SaveHost(const SaveHost&) = delete;
  SaveHost& operator=(const SaveHost&) = delete;

  _SAVEDISPATCH* Dispatch();
  _BITMAPHANDLE* Bitmap();
  GifSaveOptions* Options();
  _SAVEFILESTRUCT* SaveFile();
  // Callback counts gathered so far (Run starts them afresh).
  const SaveResult& Result() const;
  // Calls fltSave with the dispatch record and gathers the counts.
  SaveResult Run();

  struct Context;

 private:
  std::unique_ptr<Context> context_;
};

// A name without '/' that has no memory file yet gets an empty one first, so
// that saves stay in memory (read the result with GetMemoryFile).
SaveResult SaveIndexed(const std::u16string& name, const IndexedImage& image,
                       const SaveSettings& settings);

// Display rows of the image packed to bitsPerPixel, MSB first, each row
// bytesPerLine long; row y of the result is storage row y.
std::vector<uint8_t> PackStorageRows(const IndexedImage& image, int bitsPerPixel, int rowOrder,
                                     uint32_t bytesPerLine);
uint32_t PackedBytesPerLine(int width, int bitsPerPixel);

// A random image: pixels below 2^bitsPerPixel, a palette of 2^bitsPerPixel
// distinct colours.
IndexedImage RandomImage(int width, int height, int bitsPerPixel, uint32_t seed);

// Data sub-blocks read from bytes at offset: sizes of each, the data joined,
// and the offset after the last one (after the terminator when terminated).
// ok is false when the bytes end inside a sub-block or, when terminated,
// before the terminator.
struct SubBlockList {
  bool ok = false;
  std::vector<int> sizes;
  Bytes data;
  size_t end = 0;
};
SubBlockList ReadSubBlocks(const Bytes& bytes, size_t offset, bool terminated);

// An independent GIF LZW decoder that also records every code with the width
// it was read at. ok is false on a code the decoder cannot place; sawEnd is
// set when the end code was read.
struct CodeTrace {
  bool ok = false;
  bool sawEnd = false;
  std::vector<int> codes;
  std::vector<int> widths;
  std::vector<int> nextCode;  // the decoder's next free code when each code was read
  std::vector<uint8_t> pixels;
};
CodeTrace TraceCodeStream(const Bytes& data, int minCodeSize);

}  // namespace testgif
