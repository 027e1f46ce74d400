// Frame optimisation: an animation as the frames a viewer shows (the whole
// logical screen after each page) turned into the smallest pages that show
// exactly those frames, and the opposite, every page a full frame.
//
//   std::vector<ScreenFrame> shown = CompositeFrames(pages, width, height);
//   PageSet small = OptimizeFrames(shown);  // pages to give to CreateGif
//
// An optimised page after the first covers only the rectangle that changed
// on the screen; pixels in it that did not change become the transparent
// index where that makes the page smaller; the disposal of each page is the
// one of none, background or previous that makes the next page smallest;
// one global colour table serves every page when all colours fit in it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Export.h"
#include "GifFile.h"
#include "Image.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

// One frame as it is shown: the whole screen, every pixel either opaque
// (alpha 255) or fully transparent (all four bytes 0).
struct ScreenFrame {
  RgbaImage image;
  uint32_t delayMs = 0;
  bool userInput = false;
};

struct FrameOptions {
  int32_t bitsPerPixel = 0;  // pages of at most this depth, 1-8; 0: 8
  bool dither = true;        // when colours are reduced
  // A page whose colours do not fit is quantised (and the frames from then
  // on show its colours) instead of refused. For frames that come from RGBA
  // pictures; a GIF file's frames are always kept exactly.
  bool quantizeWhereNeeded = false;
  // Threads the pages are planned on (0: one per core); the pages are the
  // same at any count.
  int32_t threads = 0;
  // The level of the lossy save the pages go to (see Lossy.h): they are
  // planned for what they code to after its pass, and stay exact. In
  // OptimizeGifFile the pages are saved at this level, and the new file's
  // frames checked to lie within its bound of the old.
  int32_t lossy = 0;
  Limits limits;
  // Called as the work goes on with (steps done, steps in all), for a
  // progress display: OptimizeFrames after each frame it plans, the
  // rewrites after each frame of each pass over the file.
  std::function<void(size_t, size_t)> progress;
  // OptimizeGifFile: neighbouring frames that show the same screen become
  // one page shown for their delays together, split where the sum would pass
  // the 655350 ms one page can hold; a page that carries a comment of its
  // own or waits for user input stays a page of its own. The check before
  // commit then compares what is shown over time rather than page by page.
  bool mergeDuplicates = false;
};

// Pages with their attributes and the depth they need, ready for CreateGif.
struct PageSet {
  uint32_t screenWidth = 0;
  uint32_t screenHeight = 0;
  std::vector<Frame> pages;
  int32_t bitsPerPixel = 1;
  size_t reducedFrames = 0;  // frames whose colours were quantised to fit
};

// The frames that `pages` show on a screen of the given size (0: the size
// that covers every page), page by page as a viewer shows them. RGBA pages
// keep their exact colours, however many; alpha below 128 is transparent.
std::vector<ScreenFrame> CompositeFrames(const std::vector<Frame>& pages, uint32_t screenWidth,
                                         uint32_t screenHeight, const FrameOptions& options = {});

// The smallest pages found that show `frames` exactly. Throws Error when a
// frame changes more colours at once than a page of the depth can hold,
// unless options.quantizeWhereNeeded.
// Every result is checked by compositing it again before it is returned.
PageSet OptimizeFrames(const std::vector<ScreenFrame>& frames, const FrameOptions& options = {});

// Pages to append to the GIF file that show what `frames` appended as they
// are would show, each drawn on what the file's pages leave: cropped to what
// changed, at the file's depth (colours quantised where they do not fit).
// For AppendPages; the file's own pages are not touched.
PageSet OptimizeAppendedFrames(GifReader& file, const std::vector<Frame>& frames,
                               const FrameOptions& options = {});

struct AppendReport {
  size_t pages = 0;          // pages appended
  size_t reducedFrames = 0;  // frames whose colours were quantised to fit
};

// The append of the pages OptimizeAppendedFrames makes of the frames (a
// FramePass, walked as it takes them), as AppendPages writes them, byte for
// byte, with memory for a few frames whatever their number: `frames` is
// walked once for the colours, twice more when the file's table may serve
// the pages (its pages and those of tables of their own are sized), and once
// to make the pages and append each as it is made (GifPageAppender with
// `save`). Frames the planner refuses are appended as they are, as the plain
// AppendPages would take or refuse them.
AppendReport AppendOptimizedFrames(const std::string& path, const FramePass& frames,
                                   const FrameOptions& options, const SaveOptions& save);

// Every page a full frame at 0,0; a page is cleared after it (disposal 2)
// when the next frame is transparent where it is not. Throws Error when a
// frame shows more colours than one page of the depth can hold.
PageSet CoalesceFrames(const std::vector<ScreenFrame>& frames, const FrameOptions& options = {});

// Every frame of a GIF file as it is shown.
std::vector<ScreenFrame> ReadScreenFrames(GifReader& reader, const Limits& limits = {});

struct RewriteReport {
  uint64_t bytesBefore = 0;
  uint64_t bytesAfter = 0;
  int32_t pages = 0;
  // What the codec could not write again (see LeftOut in PageEdits.h): a
  // comment behind the last page, a second comment in front of one page,
  // application blocks other than the loop block.
  std::vector<std::string> leftOut;
};

// Rewrites the GIF file `in` as `out` (which may be `in` itself) with
// optimised or coalesced pages; screen, loop count, delays and every
// comment the codec can write (one in front of each page) are kept
// (with options.mergeDuplicates, delays of merged frames are added). The frames of the new file are
// compared with the old file's before it replaces `out`, which is changed whole or not at all.
RewriteReport OptimizeGifFile(const std::string& in, const std::string& out,
                              const FrameOptions& options = {});
RewriteReport CoalesceGifFile(const std::string& in, const std::string& out,
                              const FrameOptions& options = {});

// Writes to `path` the file that CreateGif(path, pages, save) writes of the
// pages (a FramePass, see GifFile.h, walked as CompositeFrames takes them)
// pages OptimizeFrames makes of CompositeFrames(frames, save.screenWidth,
// save.screenHeight, options), byte for byte, with memory for a few frames
// whatever their number: `frames` is walked once for the screen's size
// when save gives none, once for the colours, once more for the depth when
// the pages have tables of their own and save.bitsPerPixel is 0, and once
// to make the pages and write each as it is made. options.progress is
// called as each frame of that last walk is planned. Returns the pages
// written. A lossy save is not made here (its check compares every page
// with its frame, which CreateGif holds).
size_t CreateOptimizedGif(const std::string& path, const FramePass& frames,
                          const FrameOptions& options, SaveOptions save);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
