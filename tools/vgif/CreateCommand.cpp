// vgif create: a new GIF file from PNG frames.
#include <filesystem>
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kCreateHelp =
    "usage: vgif create OUT.gif FRAME.png... [--delay MS] [--loop N] [--interlace]\n"
    "                   [--comment TEXT] [--bits N] [--no-dither] [--no-optimize]\n"
    "                   [--threads N] [--force]\n"
    "\n"
    "Writes a new GIF file with one page per PNG frame. Palette PNGs keep their\n"
    "palette and indices; other PNGs keep their exact colours when they fit, or\n"
    "are quantised (median cut in a perceptual colour space, with error\n"
    "diffusion). Pixels with alpha below 128 become transparent. Frames after\n"
    "the first are stored as the part of the screen that changed, unchanged\n"
    "pixels transparent where that is smaller, with one colour table when the\n"
    "colours fit; the frames shown stay exactly the same. The file appears whole\n"
    "or not at all. OUT.gif may be - for standard output, or a device or FIFO,\n"
    "which receive the checked file as it is. A name that says another format,\n"
    "or an existing file that is not a GIF, is refused (a forgotten OUT.gif would\n"
    "otherwise overwrite the first frame).\n"
    "\n"
    "  --delay MS      display time of each page in milliseconds (GIF keeps 1/100 s)\n"
    "  --loop N        add a loop block; 0 loops forever\n"
    "  --interlace     write interlaced pages\n"
    "  --comment TEXT  a comment in front of the first page\n"
    "  --bits N        bits per pixel, 1-8 (default: what the colours need)\n"
    "  --no-dither     no error diffusion when colours are reduced (--dither: the default)\n"
    "  --no-optimize   every frame stored as a full page at 0,0\n"
    "  --threads N     pages encoded at once (default: one per core; 1: one at a\n"
    "                  time); the file is the same either way\n"
    "  --force         write OUT.gif even when its name or content says another format\n";

int Create(int argc, char** argv) {
  const std::string cmd = "create";
  Args args = Parse(cmd, argc, argv, 2,
                    {"--interlace", "--dither", "--no-dither", "--no-optimize", "--force"},
                    {"--delay", "--loop", "--comment", "--bits", "--max-pixels", "--threads"});
  if (args.help) return std::cout << kCreateHelp, 0;
  if (args.positional.empty()) throw UsageError{cmd, "missing OUT.gif"};
  if (args.positional.size() < 2) throw UsageError{cmd, "missing FRAME.png (at least one)"};
  const std::string out = args.positional[0];
  CheckOutputFormat(out, "GIF", args.Has("--force"),
                    "name the output first: vgif create OUT.gif FRAME.png...");
  SaveOptions options;
  options.limits = LimitsFrom(cmd, args);
  const uint32_t delay = DelayFrom(cmd, args);
  if (auto v = args.Value("--loop"))
    options.loopCount = uint16_t(ParseInteger(cmd, "--loop", *v, 0, 65535));
  if (auto v = args.Value("--bits"))
    options.bitsPerPixel = int32_t(ParseInteger(cmd, "--bits", *v, 1, 8));
  options.comment = args.Value("--comment");
  options.interlace = args.Has("--interlace");
  if (args.Has("--dither") && args.Has("--no-dither"))
    throw UsageError{cmd, "--dither and --no-dither exclude each other"};
  options.dither = !args.Has("--no-dither");
  options.threads = ThreadsFrom(cmd, args);
  std::vector<Frame> frames;
  uint64_t pixels = 0;
  for (size_t i = 1; i < args.positional.size(); ++i) {
    frames.push_back(FrameFromPng(args.positional[i], delay));
    pixels = std::max<uint64_t>(
        pixels, std::visit([](const auto& im) { return uint64_t(im.width) * uint64_t(im.height); },
                           frames.back().image));
    if (pixels > options.limits.maxPixelsPerPage)
      throw Error(
          args.positional[i], 0,
          "more pixels than the limit of " + std::to_string(options.limits.maxPixelsPerPage));
  }
  Progress progress("writing pages", frames.size(), LongWork(frames.size(), pixels));
  options.progress = [&progress](size_t done, size_t) { progress.Update(done); };
  if (frames.size() > 1 && !args.Has("--no-optimize")) {
    FrameOptions frameOptions;
    frameOptions.bitsPerPixel = options.bitsPerPixel;
    frameOptions.dither = options.dither;
    frameOptions.limits = options.limits;
    frameOptions.quantizeWhereNeeded = true;
    PageSet pages = OptimizeFrames(
        CompositeFrames(frames, options.screenWidth, options.screenHeight, frameOptions),
        frameOptions);
    options.screenWidth = pages.screenWidth;
    options.screenHeight = pages.screenHeight;
    if (options.bitsPerPixel == 0) options.bitsPerPixel = pages.bitsPerPixel;
    frames = std::move(pages.pages);
  }
  CreateGif(out, frames, options);
  if (IsStandardOutput(out)) return 0;  // the GIF itself went there
  std::cout << "wrote " << OneLine(out) << " (" << frames.size()
            << (frames.size() == 1 ? " page" : " pages");
  std::error_code noSize;  // a device or FIFO has none
  if (auto bytes = std::filesystem::file_size(out, noSize); !noSize)
    std::cout << ", " << bytes << " bytes";
  std::cout << ")\n";
  return 0;
}

}  // namespace vgif
