// Frames from the files people have: PNG and JPEG pictures, the frames of a
// GIF file (all its pages, or chosen ones in any order), and a stream of PNG
// files one after another on standard input, as image2pipe writes them.
//
//   Vantor::Gif::FrameInput input("clip.gif");
//   input.Select({3, 2, 1});                      // pages 3, 2, 1: reversed
//   while (std::optional<Vantor::Gif::Frame> f = input.Next()) { ... }
//
// And the way back: frames as they are to be shown, given one at a time,
// written as an optimised GIF file, checked before it is put in place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Export.h"
#include "FrameOptimizer.h"
#include "GifFile.h"
#include "Image.h"
#include "Png.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

enum class FrameInputKind {
  Png,
  Gif,
  Jpeg,
  PngStream,  // PNG files one after another ("-", a FIFO or a device)
};
// "PNG", "GIF", "JPEG", "PNG stream".
const char* FrameInputKindName(FrameInputKind kind);

// A JPEG file as an opaque RGBA image (libjpeg-turbo). Throws Error naming
// the path when it cannot be read or has more pixels than `limits` allow.
RgbaImage ReadJpeg(const std::string& path, const Limits& limits = {});

// A picture as a page to save: a palette PNG keeps its palette and indices
// (and its transparent entry), any other picture is RGBA. Its disposal is 2
// when it has transparent pixels, so that it is shown on a cleared screen
// rather than over the frame before it, else 1.
Frame FrameOfPicture(PngImage picture, uint32_t delayMs);

class FrameInput {
 public:
  // Opens `path` and tells what it is from its first bytes: a PNG, GIF or
  // JPEG file. "-" (standard input), a FIFO or a device may hold a GIF file,
  // a JPEG file or PNG files one after another; the PNG files are then read
  // one at a time as they arrive, never the whole stream at once. Throws
  // Error naming the path: "not a PNG or GIF file, nor a JPEG file" for a
  // folder or a file of anything else, the system's reason when it cannot
  // be opened. A GIF file that is damaged is refused (its frames would lack
  // what the damage took).
  explicit FrameInput(const std::string& path, Limits limits = {});
  ~FrameInput();
  FrameInput(const FrameInput&) = delete;
  FrameInput& operator=(const FrameInput&) = delete;

  const std::string& path() const;
  FrameInputKind kind() const;
  // A GIF file's pages (before any selection); 1 for a picture; -1 for a
  // stream, whose count is known only at its end.
  int32_t pageCount() const;
  // A GIF file's screen, the size of the frames it gives; 0 for others.
  uint32_t screenWidth() const;
  uint32_t screenHeight() const;
  // A GIF file's loop count; empty for others and GIF files without one.
  std::optional<uint32_t> loopCount() const;

  // The pages of a GIF file to give, from 1, in this order; a page may come
  // more than once (default: every page once, in order). Call before the
  // first Next. Pages in rising order are composited as the file is read;
  // in any other order, the file is read once and each frame chosen is kept
  // deflated in a temporary file until it is given, so memory holds one
  // frame and the cost grows with the pages, however they are ordered.
  // Throws Error for a page the file does not have or a picture.
  void Select(std::vector<int32_t> pages);
  // The pages of a GIF file that Next gives, in order; empty for others.
  const std::vector<int32_t>& pages() const;
  // The frames Next gives in all; -1 for a stream.
  int64_t frameCount() const;
  // The next frame, empty after the last. A picture gives one frame (see
  // FrameOfPicture), a stream one per PNG file, with a delay of 0. A GIF
  // page gives the frame as shown: the RGBA screen with every earlier page
  // and disposal applied, with the page's delay and user-input flag.
  std::optional<Frame> Next();
  // The GIF page of the frame Next gave last; 0 for a picture.
  int32_t page() const;

  // Call before the first Next so that Rewind can give the frames again: a
  // stream's bytes are then kept, as they arrive, in an unnamed temporary
  // file (a PNG stream is compressed already), so memory still holds one
  // frame. Files are simply read again.
  void KeepToRewind();
  // Gives the frames again from the first, the same ones in the same order.
  // A stream not read to its end is read to it first. Throws Error for a
  // stream without KeepToRewind.
  void Rewind();

 private:
  struct VANTOR_GIF_HIDDEN State;
  std::unique_ptr<State> state_;
};

struct FrameWriterOptions {
  uint32_t screenWidth = 0;  // at least 1 each way
  uint32_t screenHeight = 0;
  std::optional<uint16_t> loopCount;   // a NETSCAPE2.0 block; 0 loops forever
  std::optional<std::string> comment;  // in front of the first page
  Limits limits;
  // A GIF file whose comments, application blocks (other than the loop
  // block) and unknown extensions come over, byte for byte, each in front
  // of the frame that shows the page it stood before: frameOrigin[k] is the
  // page of that file which frame k + 1 shows, 0 for a frame of its own.
  std::string blocksOf;
  std::vector<int32_t> frameOrigin;
};

// Frames as they are to be shown written as an optimised GIF file, given
// one at a time, so that memory holds a few frames whatever their number:
// each frame goes whole, with its exact colours, into a staged file in the
// temporary folder; Finish checks that file's frames against the ones
// given (a digest of each is kept) and has the optimiser write it as the
// output, which compares its frames with the staged ones before it puts
// the output in place, whole or not at all.
class OptimizedGifWriter {
 public:
  OptimizedGifWriter(const std::string& path, const FrameWriterOptions& options);
  ~OptimizedGifWriter();  // without Finish: the output is left as it was
  OptimizedGifWriter(const OptimizedGifWriter&) = delete;
  OptimizedGifWriter& operator=(const OptimizedGifWriter&) = delete;

  // A frame of at most the screen's size, placed at 0,0 (the rest of the
  // screen transparent); alpha below 128 is transparent. Throws Error when
  // it shows more colours than one page holds (256, transparency among them).
  void Add(const RgbaImage& frame, uint32_t delayMs, bool userInput = false);
  size_t frames() const;
  RewriteReport Finish();

 private:
  struct VANTOR_GIF_HIDDEN State;
  std::unique_ptr<State> state_;
};

// Several frames inserted in front of page `page` (from 1; the page count
// + 1 appends) of the GIF file in one edit: each new frame is drawn on what
// the one before it leaves, as InsertFrame draws one, and every other frame
// shows as before. The file is written anew through OptimizedGifWriter,
// its blocks carried over in front of the pages they stood before, and is
// changed whole or not at all. Cost: one reading of the file and one
// writing, whatever the number of frames.
RewriteReport InsertFrames(const std::string& path, int32_t page, const std::vector<Frame>& frames,
                           const Limits& limits = {});

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
