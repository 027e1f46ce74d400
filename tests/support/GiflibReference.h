// Reference decoding with giflib for tests: what an independent decoder
// makes of a GIF file, page by page, in display row order.
#pragma once

#include <cstdint>
#include <initializer_list>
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
  // The extension blocks giflib met in front of the page (its control block
  // among them), each rebuilt as its bytes in the file: introducer, label,
  // sub-blocks and terminator. GiflibDecode only.
  std::vector<Bytes> extensions;
};

struct RefFile {
  bool ok = false;  // giflib opened the file and decoded every page fully
  int error = 0;    // giflib's error code when ok is false
  int screenWidth = 0, screenHeight = 0;
  int loopCount = -1;  // first NETSCAPE2.0 loop count, -1 when there is none
  std::vector<Rgb> globalPalette;
  std::vector<RefPage> pages;
  std::vector<Bytes> trailingExtensions;  // behind the last page, as RefPage::extensions
  // GiflibRecover: the rows DGifGetLine gave of the page it stopped in.
  int cutPageRows = 0;
};

// DGifOpen with a memory reader, then DGifSlurp; ok is false when giflib
// rejects the file (open or slurp not GIF_OK).
RefFile GiflibDecode(const Bytes& file);

// What giflib recovers from a file row by row (DGifGetRecordType,
// DGifGetImageDesc, DGifGetLine), the way a tolerant viewer reads it: every
// page decoded whole before the first error, in `pages`; ok is true when
// the walk reached the trailer without an error.
RefFile GiflibRecover(const Bytes& file);

// The largest image descriptor's width x height, from a walk over the
// blocks that stops at the first damage: decompression bombs claim pages of
// gigapixels in a few bytes, which hosts refuse by a pixel limit.
uint64_t LargestImagePixels(const Bytes& file);

// The rules a reading of transparency rests on; a test may leave some out to
// show which of them a file's frames depend on.
enum Rule : unsigned {
  kSeeThrough = 1,           // a transparent index leaves the canvas showing
  kSeeThroughPastTable = 2,  // ... also when it lies beyond the colour table
  kClear = 4,                // disposal 2 clears the page's rectangle after it
  kRestore = 8,              // disposal 3 puts back the canvas from before it
};

constexpr unsigned kAllRules = kSeeThrough | kSeeThroughPastTable | kClear | kRestore;

// The frames of a file composited from giflib's pages, independently of the
// Compositor: the canvas starts transparent; each page draws its pixels
// except those at its transparent index, and an index beyond its table as
// opaque black; then its disposal applies. `rules` leaves some rules out.
std::vector<Bytes> ReferenceFrames(const RefFile& ref, unsigned rules = kAllRules);

// Whole file; empty when it cannot be read.
Bytes ReadFileBytes(const std::string& path);

// Real files come from two sets with the same layout: the repository's own
// (tests/corpus, VANTOR_TEST_CORPUS_DIR), always there, and the larger
// collection at VANTOR_CORPUS_DIR, read as well when it is present.

// Every regular file of both sets whose first bytes are "GIF" (including
// the extensionless fuzz files): the repository's sorted, then the extra
// set's that the repository does not hold.
std::vector<std::string> CorpusGifFiles();

// The file at a path relative to the sets (as "pillow/Tests/images/x.gif"):
// the repository's copy, else the extra set's, else empty.
std::string CorpusPath(const std::string& relative);

// The first of several such files that either set holds; empty when none.
std::string FirstCorpusPath(std::initializer_list<const char*> candidates);

// A path of CorpusGifFiles relative to its set.
std::string CorpusRelative(const std::string& path);

}  // namespace testgif
