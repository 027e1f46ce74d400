// The rival: giflib driven from bytes in memory, the way its own tools use it.
#pragma once

#include <cstdint>
#include <vector>

#include "Corpus.h"

namespace bench {

struct DecodeResult {
  bool ok = false;
  uint64_t checksum = 0;  // Checksum.h, over every page's index raster
  uint64_t pixels = 0;
  int pages = 0;              // image pages (plain-text pages are not counted)
  int textPages = 0;          // plain-text pages, which only our decoder delivers
  std::vector<int> pageBits;  // our decoder: the depth each image page was packed to
};

// DGifSlurp, then the rasters it kept. With pageBits, page i's indices are
// cut to their low pageBits[i] bits first, as rows packed to that depth
// keep them.
DecodeResult GiflibDecodeSlurp(const std::vector<uint8_t>& bytes,
                               const std::vector<int>* pageBits = nullptr);

// DGifGetRecordType / DGifGetImageDesc / DGifGetLine, one row buffer.
DecodeResult GiflibDecodeLines(const std::vector<uint8_t>& bytes);

// Counts the pages by walking the records and passing the compressed data
// with DGifGetCode / DGifGetCodeNext (nothing is decompressed).
int GiflibCountPages(const std::vector<uint8_t>& bytes);

// Encodes the picture with EGifPutLine: the same blocks as the filter's
// saver writes (screen, global table, looping block, a graphic control
// extension and an image descriptor per page, local tables where the page
// has one). out may be null: then only the byte count is returned.
uint64_t GiflibEncode(const Picture& picture, std::vector<uint8_t>* out);

}  // namespace bench
