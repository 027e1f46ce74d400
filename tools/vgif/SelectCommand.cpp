// vgif select: chosen frames of an animation, in the order given.
#include <iostream>
#include <memory>

#include "CommandSupport.h"
#include "PageSelection.h"
#include "vantor/gif/FrameInputs.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kSelectHelp =
    "usage: vgif select FILE.gif --pages LIST [-o OUT.gif] [--loop N|none]\n"
    "                   [--max-pixels N] [--no-limits] [--force]\n"
    "\n"
    "Writes the frames of LIST, as FILE.gif shows them, in the order written, as\n"
    "an optimised file: --pages 3-5 keeps three frames, --pages -1-1 reverses the\n"
    "animation, --pages 1,1,2 shows the first frame twice. LIST is a page number\n"
    "(3; -1 the last page, -2 the one before), a range (3-5, 2- to the end, -3--1,\n"
    "10-1 backwards) or a list of them (1,4,-1). Each frame keeps its delay; the\n"
    "screen, the loop count, the comments and the other blocks stay (each in front\n"
    "of the frame of the page it stood before, the file's own in front of the\n"
    "first frame). Frames in another order than the file's are\n"
    "composited in one reading of the file and kept compressed in a temporary\n"
    "file, so memory holds a few frames however many there are. The frames\n"
    "written are compared with those chosen before the file appears (FILE.gif\n"
    "itself, or OUT.gif), whole or not at all.\n"
    "\n"
    "  --pages LIST the frames to keep, in order (--page is the same option)\n"
    "  -o PATH      write there instead of replacing FILE.gif (-: standard output,\n"
    "               with no report)\n"
    "  --loop N     the loop count: 0 loops forever, N plays N + 1 times in most\n"
    "               viewers; none writes no loop block (default: the file's)\n"
    "  --max-pixels N  refuse pages and screens of more than N pixels (default 67108864)\n"
    "  --no-limits  no limit on pixels per page, per screen or per byte of the file\n"
    "  --force      write PATH even when its name or content says another format\n";

// Checks the options, resolves the page list against the opened input, then passes frames one by
// one from the input to the writer. The output is complete once Finish has returned.
int Select(int argc, char** argv) {
  const std::string cmd = "select";
  Args args = Parse(cmd, argc, argv, 2, {"--no-limits", "--force"},
                    {"-o", "--pages", "--page", "--loop", "--max-pixels"});
  if (args.help) return std::cout << kSelectHelp, 0;
  const std::string in = OnePositional(cmd, args, "FILE.gif");
  if (args.Has("--page") && args.Has("--pages"))
    throw UsageError{cmd, "--page and --pages are the same option; give one"};
  // Keeps the spelling the user typed, so that errors about the list name that option.
  const char* option = args.Has("--page") ? "--page" : "--pages";
  if (!args.Has(option)) throw UsageError{cmd, "missing --pages LIST"};
  // Parsed before the input is opened: a malformed list is refused without reading the file, while
  // page numbers it does not have come to light in Resolve.
  const PageSelection selection = PageSelection::Parse(cmd, option, *args.Value(option));
  const std::string out = args.Value("-o").value_or(in);
  // value_or covers a missing -o but not an empty one, which would otherwise go on as a path.
  if (out.empty()) throw UsageError{cmd, "-o takes a path"};
  CheckOutput(out, "GIF", {in}, args.Has("--force"), "use a .gif name", in);
  FrameWriterOptions options;
  options.limits = LimitsFrom(cmd, args);
  // Taken before the input is opened and held until the function returns, so reading and replacing
  // the file both fall within it.
  std::optional<LockedForEdit> hold;
  LockWhenInPlace(in, out, hold);
  auto input = std::make_unique<FrameInput>(in, options.limits);
  // FrameInput opens other kinds of input too, so the kind has to be checked before pages are
  // resolved as those of a GIF.
  if (input->kind() != FrameInputKind::Gif)
    throw Error(in, 0,
                std::string("not a GIF file but a ") + FrameInputKindName(input->kind()) + " one");
  const std::vector<int32_t> pages = selection.Resolve(in, input->pageCount());
  input->Select(pages);
  // The file's comments and other blocks stay in front of the frames of
  // the pages they stood before (the head's in front of the first frame).
  options.blocksOf = in;
  // The same list, in the same order, goes to the input and to the writer, which ties every frame
  // written to its source page: for --pages 3,1,1 the first frame comes from page 3 and the next
  // two from page 1. Sorting or thinning one of the two would put blocks in front of the wrong
  // frames.
  options.frameOrigin = pages;
  std::optional<uint16_t> loop;
  // Capped before the cast, which would otherwise keep the low 16 bits: 70000 becomes 65535 rather
  // than 4464.
  if (auto l = input->loopCount()) loop = uint16_t(std::min<uint32_t>(*l, 65535));
  // The file's count is handed over as the default for when --loop is not given.
  options.loopCount = LoopFrom(cmd, args, loop);
  options.screenWidth = input->screenWidth();
  options.screenHeight = input->screenHeight();
  OptimizedGifWriter writer(out, options);
  const size_t total = size_t(input->frameCount());
  Progress progress("selecting frames", total,
                    LongWork(total, uint64_t(options.screenWidth) * options.screenHeight));
  while (std::optional<Frame> frame = input->Next()) {
    // Relies on the frame holding an RgbaImage; std::get throws for any other alternative.
    writer.Add(std::get<RgbaImage>(frame->image), frame->attributes.delayMs,
               frame->attributes.userInput);
    progress.Update(writer.frames());
  }
  // Without -o the writer's target is this very file, so the input is let go before Finish puts
  // the result in place. This is why it is held by a pointer that can be reset early.
  input.reset();
  ReportWritten(out, writer.Finish());
  return 0;
}

}  // namespace vgif
