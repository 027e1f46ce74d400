// Reference decoding with giflib for tests: what an independent decoder
// makes of a GIF file, page by page, in display row order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "GifBuilder.h"

namespace testgif {

struct RefPage {
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  // width*height indices in DISPLAY row order (DGifSlurp already puts the
  // rows of interlaced images in display order; nothing is reordered here)
  std::vector<uint8_t> raster;
  std::vector<Rgb> palette;  // local table if present, else global (may be empty)
  int delayCs = 0;
  int disposal = 0;
  int transparent = -1;
  bool userInput = false;
  bool hasControl = false;
};

struct RefFile {
  bool ok = false;  // giflib opened the file and decoded every page fully
  int error = 0;    // giflib's error code when ok is false
  int screenWidth = 0, screenHeight = 0;
  int loopCount = -1;  // first NETSCAPE2.0 loop count, -1 when there is none
  std::vector<Rgb> globalPalette;
  std::vector<RefPage> pages;
};

// DGifOpen with a memory reader, then DGifSlurp; ok is false when giflib
// rejects the file (open or slurp not GIF_OK).
RefFile GiflibDecode(const Bytes& file);

// What giflib recovers from a file row by row (DGifGetRecordType,
// DGifGetImageDesc, DGifGetLine), the way a tolerant viewer reads it: every
// page decoded whole before the first error, in `pages`; ok is true when
// the walk reached the trailer without an error.
RefFile GiflibRecover(const Bytes& file);

// Whole file; empty when it cannot be read.
Bytes ReadFileBytes(const std::string& path);

// Every regular file under VANTOR_CORPUS_DIR whose first bytes are "GIF"
// (including the extensionless fuzz files), sorted; empty when the corpus
// is absent.
std::vector<std::string> CorpusGifFiles();

}  // namespace testgif
