// vgif create: a new GIF file from PNG frames.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "FrameInputArgs.h"
#include "Manifest.h"
#include "vantor/gif/ClipColors.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/PageEdits.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kCreateHelp =
    "usage: vgif create OUT.gif FRAME... [--delay TIME | --fps N] [--loop N|none]\n"
    "                   [--interlace] [--comment TEXT] [--bits N] [--colors N]\n"
    "                   [--palette clip|frame] [--no-dither] [--no-optimize]\n"
    "                   [--lossy L] [--position X,Y] [--disposal D] [--threads N]\n"
    "                   [--force]\n"
    "       vgif create OUT.gif --manifest pages.json [--force]\n"
    "\n"
    "Writes a new GIF file of the frames. A FRAME is a PNG or JPEG picture, a GIF\n"
    "file (each of its frames as shown, with its delay unless --delay gives one),\n"
    "FILE.gif:LIST for chosen pages of one in the order written (a.gif:2-5,\n"
    "a.gif:-1-1 reversed; a file of that very name is read as itself), or - for\n"
    "standard input: a GIF file, or PNG files one after another as image2pipe\n"
    "writes them (ffmpeg -i clip.mp4 -f image2pipe -c:v png - | vgif create\n"
    "clip.gif -). Palette PNGs keep their palette and indices; other frames keep\n"
    "their exact colours when they fit, or are quantised (median cut in a\n"
    "perceptual colour space, with error diffusion). Pixels with alpha below 128\n"
    "become transparent. Frames after the first are stored as the part of the\n"
    "screen that changed, unchanged pixels transparent where that is smaller,\n"
    "with one colour table when the colours fit; the frames shown stay exactly\n"
    "the same. The file appears whole or not at all. OUT.gif may be - for\n"
    "standard output, or a device or FIFO, which receive the checked file as it\n"
    "is. A name that says another format, or an existing file that is not a GIF,\n"
    "is refused (a forgotten OUT.gif would otherwise overwrite the first frame).\n"
    "\n"
    "  --delay TIME    display time of each page: a bare number is milliseconds;\n"
    "                  100ms, 10cs and 0.1s say the unit (GIF keeps 1/100 s);\n"
    "                  TIME,TIME,... gives one per frame (a GIF's frames count one\n"
    "                  each)\n"
    "  --fps N         N frames per second: a delay of 1000/N ms for each page\n"
    "  --position X,Y  where the frames stand on the screen; X,Y:X,Y:... one per\n"
    "                  frame\n"
    "  --disposal D    disposal method 0-7 of each frame (default: 2 for frames with\n"
    "                  transparent pixels, else 1); D,D,... one per frame\n"
    "  --loop N        the loop count: 0 loops forever (the default for several\n"
    "                  frames), N plays N + 1 times in most viewers; none writes no\n"
    "                  loop block (the default for one frame), so it plays once\n"
    "  --interlace     write interlaced pages\n"
    "  --comment TEXT  a comment in front of the first page\n"
    "  --bits N        bits per pixel, 1-8 (default: what the colours need)\n"
    "  --colors N      at most N colours (2-256) in each page, or in the whole\n"
    "                  animation with --palette clip\n"
    "  --palette P     where the colours come from when they must be reduced: clip,\n"
    "                  one palette built from every frame, with each pixel that did\n"
    "                  not change beyond noise keeping its index (no flicker, and\n"
    "                  still areas cost nothing); frame, one palette for each\n"
    "                  frame. Default: clip when neighbouring frames share most\n"
    "                  colours (video), else frame\n"
    "  --no-dither     no error diffusion when colours are reduced (--dither: the\n"
    "                  default)\n"
    "  --no-optimize   every frame stored as a full page at 0,0\n"
    "  --lossy L       a smaller file whose pixels may show a colour of the page's\n"
    "                  palette up to L away from their own (distance in RGB, 0-255\n"
    "                  a channel; 0, the default, keeps every colour; 20-60 is usual)\n"
    "  --threads N     pages encoded at once (default: one per core; 1: one at a\n"
    "                  time); the file is the same either way\n"
    "  --force         write OUT.gif even when it is an input or its name or content\n"
    "                  says another format\n"
    "  --manifest M    rebuild the file that extract --all --raw took apart: pages,\n"
    "                  palettes, positions, delays, disposals, transparency,\n"
    "                  interlacing, screen, loop and comments as pages.json says;\n"
    "                  the pages are written as they are, without optimising\n";

namespace {

// A list of values separated by `separator` (pairs of positions by ':').
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> items;
  std::string item;
  std::istringstream list(text);
  while (std::getline(list, item, separator)) items.push_back(item);
  if (items.empty()) items.push_back(text);
  return items;
}

// The values of a list given for the frames: one for every frame, or one
// for each ("a,b,c").
void CheckPerFrame(const std::string& cmd, const std::string& option, size_t values,
                   size_t frames) {
  if (values != 1 && values != frames)
    throw UsageError{cmd, option + " gives " + std::to_string(values) + " values for " +
                              std::to_string(frames) + " frames"};
}

size_t CreateFromManifest(const std::string& cmd, const Args& args, const std::string& out) {
  for (const char* other :
       {"--delay", "--fps", "--loop", "--comment", "--bits", "--colors", "--palette", "--interlace",
        "--position", "--disposal", "--no-optimize", "--dither", "--no-dither", "--lossy"})
    if (args.Has(other))
      throw UsageError{
          cmd, std::string("--manifest takes every setting from the manifest, not ") + other};
  if (args.positional.size() > 1)
    throw UsageError{cmd, "--manifest names the frames; no FRAME.png after OUT.gif"};
  const std::string path = *args.Value("--manifest");
  const Manifest manifest = ReadManifest(path);
  const std::string folder = FolderOf(path);
  for (const ManifestPage& p : manifest.pages)
    if (p.plainText)
      Warn(path, OneLine(p.file) + " was a plain-text page; it is written as an image page");
  auto page = [&](size_t i) {
    const ManifestPage& entry = manifest.pages[i];
    if (entry.noPixels) {
      ExactPage exact = entry.page;
      if (!exact.localPalette) exact.image.palette = manifest.head.globalPalette;
      return exact;
    }
    const std::string file = entry.file.front() == '/' ? entry.file : folder + entry.file;
    PngImage png = ReadPng(file);
    auto* indexed = std::get_if<IndexedImage>(&png.image);
    if (!indexed)
      throw Error(file, 0,
                  "not a palette PNG; a manifest's pages are the palette PNGs of extract --raw");
    ExactPage exact = entry.page;
    exact.image = std::move(*indexed);
    return exact;
  };
  Progress progress("writing pages", manifest.pages.size(), LongWork(manifest.pages.size(), 0));
  WriteExactGif(out, manifest.head, manifest.pages.size(), page,
                [&progress](size_t done, size_t) { progress.Update(done); });
  return manifest.pages.size();
}

// What was written: on standard error when the GIF itself went to standard
// output, where nothing else may appear.
void Report(const std::string& out, size_t pages) {
  std::ostream& told = IsStandardOutput(out) ? std::cerr : std::cout;
  told << "wrote " << OneLine(out) << " (" << pages << (pages == 1 ? " page" : " pages");
  std::error_code noSize;  // a device or FIFO has none
  if (auto bytes = std::filesystem::file_size(out, noSize); !noSize && !IsStandardOutput(out))
    told << ", " << bytes << " bytes";
  told << ")\n";
}

uint64_t PixelsOf(const Frame& frame) {
  return std::visit([](const auto& im) { return uint64_t(im.width) * uint64_t(im.height); },
                    frame.image);
}

// --position and --disposal as given, read before any frame: one value for
// every frame, or one each.
struct FrameSettings {
  std::vector<std::pair<int32_t, int32_t>> positions;
  std::vector<uint32_t> disposals;

  void Check(const std::string& cmd, size_t frames) const {
    if (!positions.empty()) CheckPerFrame(cmd, "--position", positions.size(), frames);
    if (!disposals.empty()) CheckPerFrame(cmd, "--disposal", disposals.size(), frames);
  }
  // Frame i's delay, position and disposal as the options give them; a
  // GIF's frames keep their delays unless --delay gives others.
  void Apply(size_t i, bool ownDelay, const std::optional<std::vector<uint32_t>>& delays,
             Frame& frame) const {
    if (delays)
      frame.attributes.delayMs = (*delays)[i];
    else if (!ownDelay)
      frame.attributes.delayMs = 0;
    if (!positions.empty()) {
      const auto& [left, top] = positions[positions.size() == 1 ? 0 : i];
      frame.attributes.left = left;
      frame.attributes.top = top;
    }
    if (!disposals.empty()) frame.attributes.disposal = disposals[disposals.size() == 1 ? 0 : i];
  }
};

FrameSettings FrameSettingsFrom(const std::string& cmd, const Args& args) {
  FrameSettings settings;
  if (auto v = args.Value("--position"))
    for (const std::string& item : Split(*v, ':')) {
      const auto comma = item.find(',');
      if (comma == std::string::npos)
        throw UsageError{cmd, "--position takes X,Y, not '" + item + "'"};
      settings.positions.emplace_back(
          int32_t(ParseInteger(cmd, "--position", item.substr(0, comma), 0, 65535)),
          int32_t(ParseInteger(cmd, "--position", item.substr(comma + 1), 0, 65535)));
    }
  if (auto v = args.Value("--disposal"))
    for (const std::string& item : Split(*v, ','))
      settings.disposals.push_back(uint32_t(ParseInteger(cmd, "--disposal", item, 0, 7)));
  return settings;
}

// The optimiser's settings of a save.
FrameOptions OptimiserOptions(const SaveOptions& options) {
  FrameOptions frameOptions;
  frameOptions.bitsPerPixel = options.bitsPerPixel;
  frameOptions.dither = options.dither;
  frameOptions.limits = options.limits;
  frameOptions.quantizeWhereNeeded = true;
  frameOptions.threads = options.threads;
  frameOptions.lossy = options.lossy;  // pages planned for the lossy save they go to
  return frameOptions;
}

// Create of frames held in memory: one frame to optimise (it is stored as
// it is), or frames saved lossy (whose check compares every page with its
// frame).
void CreateHeld(const std::string& cmd, const Args& args, const std::string& out,
                std::vector<InputFrame> read, const FrameSettings& settings,
                FrameColorOptions colors, SaveOptions options) {
  const size_t count = read.size();
  const std::optional<std::vector<uint32_t>> delays = DelaysFrom(cmd, args, count);
  settings.Check(cmd, count);
  // An animation loops forever unless --loop says otherwise, as viewers and
  // other tools expect of one; a single picture has no loop block.
  if (count <= 1 && !args.Has("--loop")) options.loopCount.reset();
  std::vector<Frame> frames;
  uint64_t pixels = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    frames.push_back(std::move(read[i].frame));
    settings.Apply(i, read[i].ownDelay, delays, frames.back());
    pixels = std::max<uint64_t>(pixels, PixelsOf(frames.back()));
  }
  read.clear();
  // Optimising takes as long as writing, or longer: the bar counts both.
  const bool optimise = frames.size() > 1 && !args.Has("--no-optimize");
  colors.spareEntry = optimise;
  ReduceFrameColors(frames, colors);
  const size_t planned = optimise ? frames.size() : 0;
  Progress progress("writing pages", planned + frames.size(), LongWork(frames.size(), pixels));
  options.progress = [&progress, planned](size_t done, size_t) { progress.Update(planned + done); };
  if (optimise) {
    FrameOptions frameOptions = OptimiserOptions(options);
    frameOptions.progress = [&progress](size_t done, size_t) { progress.Update(done); };
    PageSet pages = OptimizeFrames(
        CompositeFrames(frames, options.screenWidth, options.screenHeight, frameOptions),
        frameOptions);
    options.screenWidth = pages.screenWidth;
    options.screenHeight = pages.screenHeight;
    if (options.bitsPerPixel == 0) options.bitsPerPixel = pages.bitsPerPixel;
    frames = std::move(pages.pages);
  }
  CreateGif(out, frames, options);
  Report(out, frames.size());
}

}  // namespace

int Create(int argc, char** argv) {
  const std::string cmd = "create";
  Args args = Parse(
      cmd, argc, argv, 2, {"--interlace", "--dither", "--no-dither", "--no-optimize", "--force"},
      {"--delay", "--fps", "--loop", "--comment", "--bits", "--colors", "--palette", "--max-pixels",
       "--threads", "--position", "--disposal", "--manifest", "--lossy"});
  if (args.help) return std::cout << kCreateHelp, 0;
  if (args.positional.empty()) throw UsageError{cmd, "missing OUT.gif"};
  const std::string out = args.positional[0];
  if (args.Has("--manifest")) {
    CheckOutput(out, "GIF", {*args.Value("--manifest")}, args.Has("--force"),
                "name the output first: vgif create OUT.gif --manifest pages.json");
    Report(out, CreateFromManifest(cmd, args, out));
    return 0;
  }
  if (args.positional.size() < 2) throw UsageError{cmd, "missing FRAME (at least one)"};
  const std::vector<std::string> inputs(args.positional.begin() + 1, args.positional.end());
  std::vector<std::string> inputFiles;
  for (const std::string& input : inputs) inputFiles.push_back(FrameInputFile(input));
  CheckOutput(out, "GIF", inputFiles, args.Has("--force"),
              "name the output first: vgif create OUT.gif FRAME...");
  SaveOptions options;
  options.limits = LimitsFrom(cmd, args);
  // Every option is read before the frames, so that a mistake in one is
  // told before a stream of frames is taken from standard input.
  options.loopCount = LoopFrom(cmd, args, uint16_t(0));
  if (auto v = args.Value("--delay"))
    for (const std::string& item : Split(*v, ',')) ParseDelay(cmd, item);
  if (auto v = args.Value("--bits"))
    options.bitsPerPixel = int32_t(ParseInteger(cmd, "--bits", *v, 1, 8));
  options.comment = args.Value("--comment");
  options.interlace = args.Has("--interlace");
  if (args.Has("--dither") && args.Has("--no-dither"))
    throw UsageError{cmd, "--dither and --no-dither exclude each other"};
  options.dither = !args.Has("--no-dither");
  options.threads = ThreadsFrom(cmd, args);
  options.lossy = LossyFrom(cmd, args);
  FrameColorOptions colors = ColorsFrom(cmd, args);
  colors.bitsPerPixel = options.bitsPerPixel;
  colors.dither = options.dither;
  const FrameSettings settings = FrameSettingsFrom(cmd, args);
  const bool mayOptimise = !args.Has("--no-optimize");
  // A lossy save checks every page against its frame, so it holds them all.
  if (options.lossy > 0) {
    CreateHeld(cmd, args, out, ReadFrames(cmd, inputs, options.limits), settings, colors, options);
    return 0;
  }
  // The frames are read again for each step rather than held: once here
  // for their number, their size and their colours, then by the writer.
  FrameWalk walk(cmd, inputs, options.limits);
  colors.spareEntry = mayOptimise;
  FrameColorReducer reducer(colors);
  size_t count = 0;
  uint64_t pixels = 0;
  walk.ForEach([&](InputFrame&& read) {
    ++count;
    pixels = std::max<uint64_t>(pixels, PixelsOf(read.frame));
    reducer.Survey(read.frame);
  });
  if (count == 1 && mayOptimise) {
    // One frame is stored as it is: there is nothing to optimise it against.
    std::vector<InputFrame> read;
    walk.ForEach([&](InputFrame&& frame) { read.push_back(std::move(frame)); });
    CreateHeld(cmd, args, out, std::move(read), settings, colors, options);
    return 0;
  }
  const std::optional<std::vector<uint32_t>> delays = DelaysFrom(cmd, args, count);
  settings.Check(cmd, count);
  if (count <= 1 && !args.Has("--loop")) options.loopCount.reset();
  FrameOptions frameOptions = OptimiserOptions(options);
  Progress progress("writing pages", count, LongWork(count, pixels));
  frameOptions.progress = [&progress](size_t done, size_t) { progress.Update(done); };
  options.progress = frameOptions.progress;
  const FramePass pass = [&](const std::function<void(const Frame&)>& visit) {
    reducer.Restart();
    size_t i = 0;
    // A file changed between two readings would give other frames than
    // the ones counted and surveyed.
    auto changed = [&](const std::string& name) {
      return Error(name, 0, "changed while its frames were read; nothing was written");
    };
    walk.ForEach([&](InputFrame&& read) {
      if (i == count) throw changed(read.name);
      Frame frame = std::move(read.frame);
      settings.Apply(i, read.ownDelay, delays, frame);
      ++i;
      reducer.Reduce(frame);
      visit(frame);
    });
    if (i != count) throw changed(inputs.back());
  };
  Report(out, mayOptimise ? CreateOptimizedGif(out, pass, frameOptions, options)
                          : CreateGifFromPass(out, pass, options));
  return 0;
}

}  // namespace vgif
