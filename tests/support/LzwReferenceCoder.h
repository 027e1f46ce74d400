// A plain, slow LZW coder: one record, one hash probe at a time, one byte
// at a time, exactly as the code stream is defined; and LzwEncode run over
// the same image as the save driver runs it. The encoder's tests and the
// encoder fuzz target compare the two byte for byte.
#pragma once

#include <cstdint>
#include <vector>

#include "Gif.h"
#include "GifBuilder.h"
#include "SaveHelpers.h"

namespace testgif {

// The tables an encoder record sets up; the defaults are the standard ones.
struct Config {
  int hashSize = kLzwHashSize;
  int maxCodeWidth = 12;
  uint32_t codeLimit = 4096;
};

// The display rows in the order the encoder codes them.
std::vector<int> CodingOrder(int height, bool interlaced);

// The LZW minimum code size the save driver picks for a depth.
int CodeSizeFor(int bitsPerPixel);

// The slow coder's data sub-blocks (no terminator) for the image; codeSize
// 0 is the one the save driver picks for bitsPerPixel.
Bytes SlowEncode(const IndexedImage& image, int bitsPerPixel, bool interlaced, const Config& config,
                 int codeSize = 0);

// LzwEncode over the image as the save driver runs it, into a memory file
// (*status its result, FILTER_OPEN_FAILED when the file could not be made);
// codeSize 0 is the one the save driver picks for bitsPerPixel.
Bytes FastEncode(const IndexedImage& image, int bitsPerPixel, bool interlaced, int rowOrder,
                 const Config& config, int32_t* status, int codeSize = 0);

}  // namespace testgif
