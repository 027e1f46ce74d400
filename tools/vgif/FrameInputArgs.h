// Frame inputs as they are named on the command line: FILE (a PNG, GIF or
// JPEG file, or - for standard input: a GIF file or a stream of PNG files),
// or FILE:LIST for chosen pages of a GIF file in the order written
// (anim.gif:2-5, anim.gif:-1-1 reversed). A name that exists as a file is
// always that file, so a file whose name holds a colon is never read as a
// selection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vantor/gif/FrameInputs.h"

namespace vgif {

// Opens the input `argument` names; its selection, if any, chosen already.
std::unique_ptr<Vantor::Gif::FrameInput> OpenFrameInput(const std::string& command,
                                                        const std::string& argument,
                                                        const Vantor::Gif::Limits& limits);

// The file an argument names without its selection, for the output rule.
std::string FrameInputFile(const std::string& argument);

// A frame of an input, with whether it brings a delay of its own (the
// frames of a GIF file do; pictures take the one the command gives them).
struct InputFrame {
  Vantor::Gif::Frame frame;
  bool ownDelay = false;
  std::string name;  // for messages: the argument, and the page of a GIF file
};

// The frames of the inputs, as ReadFrames gives them, one at a time and as
// often as they are wanted, for frames too many to hold: files are opened
// again for each walk, and standard input, a FIFO or a device is kept as
// it is read (FrameInput::KeepToRewind) and read back from there.
class FrameWalk {
 public:
  // `again`: ForEach is called more than once (else nothing is kept).
  FrameWalk(std::string command, std::vector<std::string> arguments, Vantor::Gif::Limits limits,
            bool again = true);
  ~FrameWalk();
  FrameWalk(const FrameWalk&) = delete;
  FrameWalk& operator=(const FrameWalk&) = delete;
  // Calls `visit` with every frame, in order; a frame is given once the
  // next one has been read (which may change its disposal).
  void ForEach(const std::function<void(InputFrame&&)>& visit);

 private:
  std::string command_;
  std::vector<std::string> arguments_;
  Vantor::Gif::Limits limits_;
  bool again_;
  // The inputs read once only, kept open from walk to walk.
  std::vector<std::unique_ptr<Vantor::Gif::FrameInput>> kept_;
};

// Every frame of the inputs, in order, each refused past `limits`'s pixels
// per page. A GIF's frame shows what it showed there: where it is
// transparent, the frame before it is cleared after it (disposal 2), so
// that it does not show through.
std::vector<InputFrame> ReadFrames(const std::string& command,
                                   const std::vector<std::string>& arguments,
                                   const Vantor::Gif::Limits& limits);

}  // namespace vgif
