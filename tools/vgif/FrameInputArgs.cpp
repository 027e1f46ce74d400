/*
 * Turns command-line arguments into open inputs and streams their frames to a callback. An
 * argument is split into a file and an optional page selection, which is parsed before the file is
 * opened and resolved once its page count is known. A walk then pulls frames input by input and
 * holds one back, because the frame after it may still change its disposal; collecting all frames
 * is a single walk into a vector.
 */
#include "FrameInputArgs.h"

#include <sys/stat.h>

#include "CommandSupport.h"
#include "PageSelection.h"

namespace vgif {

using namespace Vantor::Gif;

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return path == "-" || ::stat(path.c_str(), &st) == 0;
}

// The file and the selection text of `argument`; no selection when the
// whole name exists or no part of it in front of a colon does.
std::pair<std::string, std::optional<std::string>> Split(const std::string& argument) {
  if (Exists(argument)) return {argument, std::nullopt};
  // The last colon splits, so "a:b.gif:2-5" gives "a:b.gif" and "2-5", and "-:3" gives standard
  // input and "3".
  const size_t colon = argument.rfind(':');
  if (colon == std::string::npos || colon == 0) return {argument, std::nullopt};
  const std::string file = argument.substr(0, colon);
  if (!Exists(file)) return {argument, std::nullopt};
  return {file, argument.substr(colon + 1)};
}

}  // namespace

std::string FrameInputFile(const std::string& argument) {
  return Split(argument).first;
}

std::unique_ptr<FrameInput> OpenFrameInput(const std::string& command, const std::string& argument,
                                           const Limits& limits) {
  const auto [file, selection] = Split(argument);
  std::optional<PageSelection> pages;
  if (selection) pages = PageSelection::Parse(command, OneLine(file) + ":LIST", *selection);
  auto input = std::make_unique<FrameInput>(file, limits);
  if (pages) {
    if (input->kind() != FrameInputKind::Gif)
      throw Error(file, 0,
                  std::string("pages are chosen of GIF files only; this is a ") +
                      FrameInputKindName(input->kind()) + " file");
    input->Select(pages->Resolve(file, input->pageCount()));
  }
  return input;
}

namespace {

// A name that is read as it arrives and cannot be opened a second time.
bool ReadOnce(const std::string& file) {
  // A failed stat counts as read once too, so such an input is kept rather than opened again.
  struct stat st {};
  return file == "-" || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
}

}  // namespace

FrameWalk::FrameWalk(std::string command, std::vector<std::string> arguments, Limits limits,
                     bool again)
    : command_(std::move(command)),
      arguments_(std::move(arguments)),
      limits_(limits),
      again_(again) {
  // Slot a belongs to arguments_[a]; null means the input is opened anew on each walk.
  kept_.resize(arguments_.size());
}

FrameWalk::~FrameWalk() = default;

void FrameWalk::ForEach(const std::function<void(InputFrame&&)>& visit) {
  // Lives outside the loop over arguments, so the first frame of a GIF can still change the last
  // frame of the input before it.
  std::optional<InputFrame> pending;
  for (size_t a = 0; a < arguments_.size(); ++a) {
    const std::string& argument = arguments_[a];
    std::unique_ptr<FrameInput> opened;
    FrameInput* input = kept_[a].get();
    if (input) {
      input->Rewind();
    } else {
      opened = OpenFrameInput(command_, argument, limits_);
      input = opened.get();
      if (again_ && ReadOnce(FrameInputFile(argument))) {
        // Must come before the first Next(), or the frames already read could not be replayed.
        // Moving the owner leaves `input` valid.
        input->KeepToRewind();
        kept_[a] = std::move(opened);
      }
    }
    while (std::optional<Frame> frame = input->Next()) {
      // Widened before multiplying: 65536 x 65536 would overflow 32 bits and slip under the limit.
      const uint64_t pixels = std::visit(
          [](const auto& im) { return uint64_t(im.width) * uint64_t(im.height); }, frame->image);
      if (pixels > limits_.maxPixelsPerPage)
        throw Error(input->path(), 0,
                    "more pixels than the limit of " + std::to_string(limits_.maxPixelsPerPage));
      const bool gif = input->kind() == FrameInputKind::Gif;
      if (gif && frame->attributes.disposal == kDisposalClearToBackground && pending)
        pending->frame.attributes.disposal = kDisposalClearToBackground;
      if (pending) visit(std::move(*pending));
      pending = InputFrame{std::move(*frame), gif,
                           gif && input->pageCount() > 1
                               ? argument + " page " + std::to_string(input->page())
                               : argument};
    }
  }
  // The last frame has no successor to release it; with no frames at all, visit is never called.
  if (pending) visit(std::move(*pending));
}

std::vector<InputFrame> ReadFrames(const std::string& command,
                                   const std::vector<std::string>& arguments,
                                   const Limits& limits) {
  std::vector<InputFrame> frames;
  FrameWalk(command, arguments, limits, false).ForEach([&](InputFrame&& frame) {
    frames.push_back(std::move(frame));
  });
  return frames;
}

}  // namespace vgif
