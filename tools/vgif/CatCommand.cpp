// vgif cat: animations joined one after another into one optimised file.
#include <iostream>
#include <memory>

#include "CommandSupport.h"
#include "FrameInputArgs.h"
#include "vantor/gif/FrameInputs.h"

namespace vgif {

using namespace Vantor::Gif;

// Joins the frames of several GIF inputs into one output file through a single writer. Each input
// is opened and checked first, because the shared screen size and the list of frame origins must
// be complete in the options before the writer is built from them. Frames are then pulled from one
// input after another in command-line order, and finishing the writer gives the report. Bad
// arguments and unsuitable inputs leave by exception, so the only value returned is 0.
const char* const kCatHelp =
    "usage: vgif cat A.gif B.gif... -o OUT.gif [--loop N|none] [--delay TIME | --fps N]\n"
    "                [--max-pixels N] [--no-limits] [--force]\n"
    "\n"
    "Joins animations: the frames of A.gif as it shows them, then those of B.gif,\n"
    "and so on, each with its delay, written as one optimised file. A.gif:LIST\n"
    "takes the pages of LIST in that order (a.gif:2-5, a.gif:-1-1 reversed; a\n"
    "file of that very name is read as itself); - reads one of them from standard\n"
    "input. Screens of different sizes give the largest width and height, each\n"
    "smaller animation at 0,0 with the rest transparent, and a warning. The\n"
    "frames written are compared with the frames joined before OUT.gif appears,\n"
    "whole or not at all. The comments and other blocks of A.gif stay in front of\n"
    "its frames; those of the others are named in a warning as left out.\n"
    "\n"
    "  -o PATH      the joined file (-: standard output, with no report)\n"
    "  --loop N     the loop count: 0 loops forever (the default), N plays N + 1\n"
    "               times in most viewers; none writes no loop block\n"
    "  --delay TIME every frame's display time: a bare number is milliseconds;\n"
    "               100ms, 10cs and 0.1s say the unit (GIF keeps 1/100 s)\n"
    "  --fps N      N frames per second: a delay of 1000/N ms\n"
    "  --max-pixels N  refuse pages and screens of more than N pixels (default 67108864)\n"
    "  --no-limits  no limit on pixels per page, per screen or per byte of the file\n"
    "  --force      write PATH even when it is an input or its name or content says\n"
    "               another format\n";

int Cat(int argc, char** argv) {
  const std::string cmd = "cat";
  Args args = Parse(cmd, argc, argv, 2, {"--no-limits", "--force"},
                    {"-o", "--loop", "--delay", "--fps", "--max-pixels"});
  // Help is answered before the checks below, so it needs neither inputs nor -o.
  if (args.help) return std::cout << kCatHelp, 0;
  // One input is enough, so a single file with a page list can be rewritten this way.
  if (args.positional.empty()) throw UsageError{cmd, "missing A.gif B.gif..."};
  const auto out = args.Value("-o");
  if (!out || out->empty()) throw UsageError{cmd, "missing -o OUT.gif"};
  std::vector<std::string> files;
  for (const std::string& input : args.positional) files.push_back(FrameInputFile(input));
  CheckOutput(*out, "GIF", files, args.Has("--force"), "use a .gif name");
  // Stays empty without --delay or --fps, and each frame then keeps its own delay.
  const std::optional<uint32_t> delay = DelayFrom(cmd, args);
  FrameWriterOptions options;
  options.limits = LimitsFrom(cmd, args);
  options.loopCount = LoopFrom(cmd, args, uint16_t(0));
  std::vector<std::unique_ptr<FrameInput>> inputs;
  for (const std::string& input : args.positional) {
    // The limits must be set by now, as each input is opened under them.
    inputs.push_back(OpenFrameInput(cmd, input, options.limits));
    if (inputs.back()->kind() != FrameInputKind::Gif)
      throw Error(inputs.back()->path(), 0,
                  std::string("not a GIF file but a ") + FrameInputKindName(inputs.back()->kind()) +
                      " one; cat joins animations (vgif create takes pictures)");
    // Width and height grow separately: 100x50 and 60x80 give 100x80, a size neither input has,
    // and both are then warned about.
    options.screenWidth = std::max(options.screenWidth, inputs.back()->screenWidth());
    options.screenHeight = std::max(options.screenHeight, inputs.back()->screenHeight());
  }
  // A second pass, since the largest size is known only once the last input is open.
  for (const auto& input : inputs)
    if (input->screenWidth() != options.screenWidth ||
        input->screenHeight() != options.screenHeight)
      Warn(input->path(), "its screen of " + std::to_string(input->screenWidth()) + "x" +
                              std::to_string(input->screenHeight()) + " is smaller than " +
                              std::to_string(options.screenWidth) + "x" +
                              std::to_string(options.screenHeight) +
                              "; its frames stand at 0,0, the rest transparent");
  // The first animation's comments and other blocks come over in front of
  // its frames; the others' are named as left out.
  options.blocksOf = inputs.front()->path();
  // One entry per joined frame, in writing order. Frames of later inputs get 0, as they have no
  // page in the file named by blocksOf: 2 entries here and a second input of 3 frames make 5, the
  // last three 0.
  options.frameOrigin = inputs.front()->pages();
  for (size_t i = 1; i < inputs.size(); ++i) {
    options.frameOrigin.resize(options.frameOrigin.size() + size_t(inputs[i]->frameCount()), 0);
    GifReader blocks(inputs[i]->path(), options.limits);
    size_t held = blocks.comments().size();
    // Loop blocks are not counted as left out, because the joined file's loop count comes from the
    // options.
    for (const ApplicationInfo& a : blocks.applications()) held += a.loop ? 0 : 1;
    if (held > 0)
      Warn(inputs[i]->path(),
           (held == 1 ? std::string("its comment or application block is")
                      : "its " + std::to_string(held) + " comment and application blocks are") +
               " left out; the joined file keeps those of " + OneLine(inputs.front()->path()));
  }
  OptimizedGifWriter writer(*out, options);
  size_t total = 0;
  for (const auto& input : inputs) total += size_t(input->frameCount());
  // Widened to 64 bits before multiplying, since 65535x65535 pixels would overflow a 32-bit int.
  Progress progress("joining frames", total,
                    LongWork(total, uint64_t(options.screenWidth) * options.screenHeight));
  // Taken by non-const reference because each input is released when used up. The pointers are
  // null afterwards, so whatever needs an input's path or size has to come before this loop.
  for (auto& input : inputs) {
    while (std::optional<Frame> frame = input->Next()) {
      // A delay from the command line replaces that of every frame. std::get throws if a frame
      // does not hold an RgbaImage.
      writer.Add(std::get<RgbaImage>(frame->image), delay.value_or(frame->attributes.delayMs),
                 frame->attributes.userInput);
      progress.Update(writer.frames());
    }
    input.reset();  // its file handle and memory go before the next is read
  }
  // Finish runs before the report is made, so a failure there reports nothing as written.
  ReportWritten(*out, writer.Finish());
  return 0;
}

}  // namespace vgif
