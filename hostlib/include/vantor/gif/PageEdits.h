// Changing what a GIF file says about its pages, its loop and its comments,
// and writing a file page by page exactly as described.
//
//   Vantor::Gif::AttributeChanges slower;
//   slower.delayMs = 200;
//   Vantor::Gif::EditAttributes("anim.gif", {2}, slower);  // page 2 only
//
// Every edit works on a temporary copy that is checked with a fresh reader
// before it is renamed over the file, so a file is changed whole or not at
// all. The codec writes every byte: a page whose attributes change is saved
// again with its own indices and palette, in place of the old one; pages that
// are not named keep their bytes. Changing the loop block, or every page at
// once, writes the whole file anew, page by page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "GifFile.h"
#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

// GIF keeps delays in hundredths of a second: milliseconds to the nearest
// hundredth, except that a delay of 1 to 4 ms becomes 10 ms rather than
// none (0 means "no delay" to viewers). At most 655350 ms.
uint32_t RoundDelayMs(uint32_t ms);

// A delay played `speed` times as fast (2: in half the time, 0.5: in twice
// the time), to the millisecond, before RoundDelayMs: no delay stays none, a
// delay stays at least 1 ms (kept as 10 ms), and none grows past 655350 ms.
uint32_t ScaleDelayMs(uint32_t ms, double speed);

// A page as it is to be written: its indices and palette go into the file
// unchanged.
struct ExactPage {
  IndexedImage image;
  PageAttributes attributes;
  bool interlaced = false;
  // The page carries a colour table of its own. Without one it uses the
  // file's global table (its palette is then that table). The codec leaves
  // out a local table that equals the global table entry for entry.
  bool localPalette = true;
  // A comment extension written in front of the page.
  std::optional<std::string> comment;
};

// What a file holds besides its pages.
struct ExactHead {
  uint32_t screenWidth = 0;  // 0: large enough for every page
  uint32_t screenHeight = 0;
  std::optional<uint16_t> loopCount;
  std::vector<Rgb> globalPalette;  // empty: no global colour table
  std::optional<uint8_t> backgroundIndex;
  // Bits per pixel of every page (the depth pages added later must have);
  // 0 chooses the smallest that holds the global table and every index.
  int32_t bitsPerPixel = 0;
};

// Reads the file's head and page `page` (from 1) in the form that writes
// them again: local or global palette, interlacing, and the comment the
// page carries itself: the last comment block in front of it, found in the
// reader's one walk of the blocks (none when the page has none of its own
// and an earlier page's comment is in force at it).
ExactHead ReadExactHead(GifReader& reader);
ExactPage ReadExactPage(GifReader& reader, int32_t page);

// Writes a new file of `count` pages, page(i) giving page i (from 0); the
// pages are asked for one at a time and asked for again to check the file
// that was written. The pages after the first are coded on several threads,
// so page may be called from any of them (never two calls at once);
// progress is called on the caller's thread. The file appears whole or not
// at all.
void WriteExactGif(const std::string& path, const ExactHead& head, size_t count,
                   const std::function<ExactPage(size_t)>& page,
                   const std::function<void(size_t, size_t)>& progress = {});

// What an edit left out because the codec cannot write it: a comment in
// front of a page that holds a later one (the codec writes one comment per
// page), a comment behind the last page, and application blocks other than
// the loop block. One description each, in file order, such as
// `the application block "XMP DataXMP" in front of page 2`. An edit that
// writes the file anew keeps every other comment in front of its page.
using LeftOut = std::vector<std::string>;

struct AttributeChanges {
  std::optional<uint32_t> delayMs;
  std::optional<uint32_t> disposal;                     // 0-7
  std::optional<std::pair<int32_t, int32_t>> position;  // left, top: 0-65535
  // Engaged and empty: the page gets no transparent index.
  std::optional<std::optional<uint8_t>> transparentIndex;
  std::optional<bool> userInput;
  // Every named page's own delay through ScaleDelayMs (above zero); not
  // together with delayMs.
  std::optional<double> speed;
  bool Any() const {
    return delayMs || disposal || position || transparentIndex || userInput || speed;
  }
};

// Applies `changes` to the listed pages (from 1; -1 is the last page), and
// sets the loop block when `loop` is engaged (an empty value removes it).
// Indices, palettes, interlacing and comments stay as they are. Each edit
// here adds to `leftOut` (when given) what it had to leave out.
void EditAttributes(const std::string& path, const std::vector<int32_t>& pages,
                    const AttributeChanges& changes,
                    std::optional<std::optional<uint16_t>> loop = std::nullopt, Limits limits = {},
                    LeftOut* leftOut = nullptr);

// Frame-exact edits: the page-level edit of GifFile.h (ReplacePage,
// InsertPage, DeletePage) or of EditAttributes, after which every frame the
// edit does not name is shown exactly as before. Pages behind the edit that
// are drawn on what it changed (they keep what lies under them, restore an
// earlier screen, have transparent pixels or cover part of the screen) are
// planned again as the optimiser plans pages, each on the frame before it,
// until one finds the screen it found before; it and the pages after it
// keep their bytes. The page in front of a deleted one may be saved again
// to end otherwise (its frame stays). Before the file is replaced, its
// frames are composited and compared with the old file's. Page -1 is the
// last page; an insert at the page count + 1 appends. Up to 8 pages are
// saved again in place; a longer run writes the file anew, planning the
// pages as they are written, and `leftOut` (SaveOptions::leftOut for
// replace and insert) then names what the codec could not write again.
struct FrameEditReport {
  // Pages planned again and saved in place after the page-level edit (the
  // edited page among them when the pages behind it needed it to end otherwise).
  int32_t pagesSavedAgain = 0;
};
FrameEditReport ReplaceFrame(const std::string& path, int32_t page, const Frame& frame,
                             const SaveOptions& options = {});
FrameEditReport InsertFrame(const std::string& path, int32_t page, const Frame& frame,
                            const SaveOptions& options = {});
FrameEditReport DeleteFrame(const std::string& path, int32_t page, Limits limits = {},
                            LeftOut* leftOut = nullptr);
// Several pages (-1 the last) in one edit, each page once whatever the order.
FrameEditReport DeleteFrames(const std::string& path, const std::vector<int32_t>& pages,
                             Limits limits = {}, LeftOut* leftOut = nullptr);
// The disposal, position or transparent index of one page, which change
// what the pages behind it are drawn on; the page itself shows as it now
// says. `loop` as for EditAttributes, in the same edit.
FrameEditReport EditFrameAttributes(const std::string& path, int32_t page,
                                    const AttributeChanges& changes,
                                    std::optional<std::optional<uint16_t>> loop = std::nullopt,
                                    Limits limits = {}, LeftOut* leftOut = nullptr);

// Puts `text` as the comment in front of page `page` (the file's comment
// for page 1); only that page is saved again.
void SetComment(const std::string& path, int32_t page, const std::string& text, Limits limits = {},
                LeftOut* leftOut = nullptr);
// Removes every comment of the file; the pages that carried one are saved
// again without it. Returns how many pages were saved again.
size_t RemoveComments(const std::string& path, Limits limits = {}, LeftOut* leftOut = nullptr);

// Writes the file again with every page at `bits` bits per pixel (1-8),
// indices and colours unchanged; refused when a page uses an index the new
// depth cannot hold.
void ChangeDepth(const std::string& path, int32_t bits, Limits limits = {},
                 LeftOut* leftOut = nullptr);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
