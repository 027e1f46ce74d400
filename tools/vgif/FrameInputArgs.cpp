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

std::vector<InputFrame> ReadFrames(const std::string& command,
                                   const std::vector<std::string>& arguments,
                                   const Limits& limits) {
  std::vector<InputFrame> frames;
  for (const std::string& argument : arguments) {
    std::unique_ptr<FrameInput> input = OpenFrameInput(command, argument, limits);
    while (std::optional<Frame> frame = input->Next()) {
      const uint64_t pixels = std::visit(
          [](const auto& im) { return uint64_t(im.width) * uint64_t(im.height); }, frame->image);
      if (pixels > limits.maxPixelsPerPage)
        throw Error(input->path(), 0,
                    "more pixels than the limit of " + std::to_string(limits.maxPixelsPerPage));
      const bool gif = input->kind() == FrameInputKind::Gif;
      if (gif && frame->attributes.disposal == kDisposalClearToBackground && !frames.empty())
        frames.back().frame.attributes.disposal = kDisposalClearToBackground;
      frames.push_back(InputFrame{std::move(*frame), gif,
                                  gif && input->pageCount() > 1
                                      ? argument + " page " + std::to_string(input->page())
                                      : argument});
    }
  }
  return frames;
}

}  // namespace vgif
