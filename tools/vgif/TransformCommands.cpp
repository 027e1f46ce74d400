// vgif crop, rotate and flip: the animation's geometry changed on its
// indices, so every frame shows the old one cropped, turned or mirrored,
// with the same colours.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "CommandSupport.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/Transforms.h"

namespace vgif {

using namespace Vantor::Gif;

// Turns the command lines of five GIF commands (crop, rotate, flip, resize and colors) into filled
// option structs, and hands those to library calls that rewrite the file. Each command follows the
// same path: parse the arguments, refuse bad ones with a UsageError, settle and check the output
// path, take the hold for an in-place edit, run one transform, and print a one-line report from
// its TransformReport. Crop, rotate and flip share one function that branches on the command name,
// while resize and colors have their own. The hold has to be taken before the input is measured or
// transformed and kept until the write is done. When the result goes to standard output the report
// is skipped.
const char* const kCropHelp =
    "usage: vgif crop FILE.gif X,Y+WxH [-o OUT.gif] [--force] [--max-pixels N] [--no-limits]\n"
    "       vgif crop FILE.gif --crop-transparent [-o OUT.gif] ...\n"
    "\n"
    "Cuts the screen to the rectangle of W x H pixels whose top left corner is\n"
    "at X,Y (it must lie inside the screen), or with --crop-transparent to the\n"
    "smallest rectangle that holds every pixel some frame shows. Every page is\n"
    "clipped to it, keeping its indices, colour table, disposal, transparency,\n"
    "delay and comment, so nothing is recoloured. A page that falls wholly\n"
    "outside is left out and its delay given to the page in front of it; when\n"
    "its frame differs from that page's (the page in front clears or restores\n"
    "part of the new screen) or it carries a comment, it stays as a one-pixel\n"
    "transparent page. The loop count stays. Without -o FILE.gif is changed in\n"
    "place, whole or not at all.\n"
    "\n"
    "  -o PATH      write the result there instead of replacing FILE.gif (-:\n"
    "               standard output, with no report)\n"
    "  --crop-transparent  crop to the area the frames draw\n"
    "  --max-pixels N  refuse pages and screens of more than N pixels (default 67108864)\n"
    "  --no-limits  no limit on pixels per page, per screen or per byte of the file\n"
    "  --force      write PATH even when its name or content says another format\n";

// Refers to crop for the options, which holds because TransformCommand parses one option list for
// crop, rotate and flip alike.
const char* const kRotateHelp =
    "usage: vgif rotate FILE.gif 90|180|270 [-o OUT.gif] [--force] [--max-pixels N] [--no-limits]\n"
    "\n"
    "Turns the animation clockwise by 90, 180 or 270 degrees. The screen and\n"
    "every page's position turn with the pixels; indices, colour tables,\n"
    "disposal, transparency, delays, interlacing, comments and the loop count\n"
    "stay, so the frames are the old ones turned, exactly. Pages reaching past\n"
    "the screen are clipped to it first. Without -o FILE.gif is changed in\n"
    "place, whole or not at all. The options are those of crop.\n";

const char* const kFlipHelp =
    "usage: vgif flip FILE.gif --horizontal|--vertical [-o OUT.gif] [--force] [--max-pixels N]\n"
    "                 [--no-limits]\n"
    "\n"
    "Mirrors the animation: --horizontal swaps left and right, --vertical top\n"
    "and bottom. As with rotate, the pages' positions move with the pixels and\n"
    "nothing is recoloured. Without -o FILE.gif is changed in place, whole or\n"
    "not at all. The options are those of crop.\n";

// The alternatives in brackets on the usage line are enforced by the count in ResizeCommand, so a
// new way to give the size needs adding there as well as here.
const char* const kResizeHelp =
    "usage: vgif resize FILE.gif (--width W | --height H | --size WxH | --scale F)\n"
    "                   [--filter lanczos|box|nearest] [--no-dither] [--threads N] [-o OUT.gif]\n"
    "                   [--force] [--max-pixels N] [--no-limits]\n"
    "\n"
    "Shows the same animation at a new size. Every frame as a viewer shows it is\n"
    "resampled in linear light with transparency premultiplied, so flat areas\n"
    "keep their colour and transparent areas stay transparent; its colours come\n"
    "from one palette for the animation (one of its own for a frame that palette\n"
    "serves badly), with error diffusion, and a pixel within a few levels of the\n"
    "frame before keeps its colour, so still areas stay still; then the frames\n"
    "are optimised as by optimize. Delays, the loop count, comments and the\n"
    "file's other blocks (XMP, colour profiles) stay. --width or --height alone\n"
    "keeps the aspect ratio. Without -o FILE.gif is changed in place, whole or\n"
    "not at all.\n"
    "\n"
    "  --width W      the new width (the height follows)\n"
    "  --height H     the new height (the width follows)\n"
    "  --size WxH     both\n"
    "  --scale F      both times F (0.5 halves the animation)\n"
    "  --filter F     lanczos (default: windowed sinc, sharp when growing), box\n"
    "                 (area averaging) or nearest (no new colours)\n"
    "  --no-dither    reduce colours without error diffusion\n"
    "  --threads N    frames resampled at once (default: one per core); the file\n"
    "                 is the same either way\n"
    "  -o PATH, --force, --max-pixels N, --no-limits: as for crop\n";

// The range 2-256 stated here is the one ColorsCommand passes to ParseInteger; change both
// together.
const char* const kColorsHelp =
    "usage: vgif colors FILE.gif N [--local] [--no-dither] [--lossy L] [--threads N]\n"
    "                   [-o OUT.gif] [--force] [--max-pixels N] [--no-limits]\n"
    "\n"
    "Shows the animation with at most N colours (2-256; a file with transparent\n"
    "pixels spends one of them on transparency): one palette for the whole\n"
    "animation, built from a sample of every frame, or with --local one for each\n"
    "frame. Every frame as a viewer shows it is mapped to the palette with error\n"
    "diffusion, then the frames are optimised as by optimize. Delays, the loop\n"
    "count, comments and the file's other blocks (XMP, colour profiles) stay.\n"
    "Without -o FILE.gif is changed in place, whole or not at all.\n"
    "\n"
    "  --local        one palette per frame\n"
    "  --no-dither    map each pixel to the nearest colour, without error diffusion\n"
    "  --lossy L      smaller still: each pixel may then show a palette colour up to\n"
    "                 L away from the one it was mapped to (as for optimize)\n"
    "  --threads N    frames mapped at once (default: one per core); the file is\n"
    "                 the same either way\n"
    "  -o PATH, --force, --max-pixels N, --no-limits: as for crop\n";

namespace {

// X,Y+WxH.
CropRect CropFrom(const std::string& cmd, const std::string& text) {
  // Each find takes the first occurrence, and the positions found are the cutting points. In
  // "10,20+300x200" the comma is at 2, the plus at 5 and the x at 9, so the parts are "10", "20"
  // (2 characters from 3), "300" (3 characters from 6) and "200".
  const auto comma = text.find(','), plus = text.find('+'), times = text.find('x');
  // The order matters as well as the presence: with comma < plus < times the unsigned lengths
  // computed below cannot wrap around.
  if (comma == std::string::npos || plus == std::string::npos || times == std::string::npos ||
      !(comma < plus && plus < times))
    throw UsageError{cmd, "the crop is X,Y+WxH, not '" + text + "'"};
  // The position may be 0 but the size must be at least 1. Only the numbers' own ranges are tested
  // here, since the screen's size is not known at this point.
  CropRect rect;
  rect.left = uint32_t(ParseInteger(cmd, "X", text.substr(0, comma), 0, 65535));
  rect.top = uint32_t(ParseInteger(cmd, "Y", text.substr(comma + 1, plus - comma - 1), 0, 65535));
  rect.width = uint32_t(ParseInteger(cmd, "W", text.substr(plus + 1, times - plus - 1), 1, 65535));
  rect.height = uint32_t(ParseInteger(cmd, "H", text.substr(times + 1), 1, 65535));
  return rect;
}

// Parses the options every geometry command shares, then writes the file.
int TransformCommand(const std::string& cmd, int argc, char** argv, const char* help) {
  // One option list serves crop, rotate and flip, so an option belonging to another of them gets
  // through Parse and has to be refused by name below.
  Args args = Parse(cmd, argc, argv, 2,
                    {"--no-limits", "--force", "--crop-transparent", "--horizontal", "--vertical"},
                    {"-o", "--max-pixels"});
  if (args.help) return std::cout << help, 0;
  if (args.positional.empty()) throw UsageError{cmd, "no FILE.gif given"};
  const std::string in = args.positional[0];
  // Flip takes its direction from an option and --crop-transparent replaces the rectangle, so both
  // need the file alone; otherwise a rectangle or an angle must follow it.
  const size_t wanted = cmd == "flip" || args.Has("--crop-transparent") ? 1 : 2;
  if (args.positional.size() != wanted)
    throw UsageError{
        // An empty list was already refused above, so "not enough" here means that the file was
        // given without its rectangle or angle.
        cmd, args.positional.size() < wanted ? "not enough arguments" : "too many arguments"};
  // Must come before the branches below: "rotate FILE.gif --crop-transparent" passes the count
  // with one argument, and the rotate branch would then read positional[1] past the end.
  if (cmd != "crop" && args.Has("--crop-transparent"))
    throw UsageError{cmd, "--crop-transparent is an option of crop"};
  // Without this test crop and rotate would ignore the two flags silently, as only the flip branch
  // reads them.
  if (cmd != "flip" && (args.Has("--horizontal") || args.Has("--vertical")))
    throw UsageError{cmd, "--horizontal and --vertical are options of flip"};

  // Without -o the output path equals the input path, which is what makes the edit an in-place
  // one.
  const std::string out = args.Value("-o").value_or(in);
  CheckOutput(out, "GIF", {in}, args.Has("--force"), "use a .gif name", in);
  const Limits limits = LimitsFrom(cmd, args);
  // Declared at function level so that whatever LockWhenInPlace puts in it lives until the return,
  // covering both the reading by DrawnArea and the write by TransformGifFile.
  std::optional<LockedForEdit> hold;
  LockWhenInPlace(in, out, hold);

  // Just one branch below fills in its part; the other fields keep their defaults.
  IndexGeometry geometry;
  if (cmd == "crop") {
    // DrawnArea has to read the file under the same limits as the transform. In the other case
    // positional[1] exists, because the count above demanded two arguments.
    geometry.crop =
        args.Has("--crop-transparent") ? DrawnArea(in, limits) : CropFrom(cmd, args.positional[1]);
  } else if (cmd == "rotate") {
    const std::string& angle = args.positional[1];
    // Comparing the text exactly refuses forms such as "090" or "90.0", and leaves std::stoi
    // nothing it could fail on.
    if (angle != "90" && angle != "180" && angle != "270")
      throw UsageError{cmd, "the angle is 90, 180 or 270, not '" + angle + "'"};
    // The angle becomes a count of clockwise quarter turns: 90 gives 1, 180 gives 2 and 270 gives
    // 3.
    geometry.quarterTurns = int32_t(std::stoi(angle) / 90);
  } else {
    // The two are equal both when neither flag is given and when both are, so this one test
    // refuses either case.
    if (args.Has("--horizontal") == args.Has("--vertical"))
      throw UsageError{cmd, "give one of --horizontal and --vertical"};
    geometry.flipHorizontal = args.Has("--horizontal");
    geometry.flipVertical = args.Has("--vertical");
  }
  const TransformReport report = TransformGifFile(in, out, geometry, limits);
  if (IsStandardOutput(out)) return 0;  // there the GIF is all that may appear
  std::cout << OneLine(out) << ": " << report.screenWidth << "x" << report.screenHeight << ", "
            << report.pagesAfter << (report.pagesAfter == 1 ? " page" : " pages");
  // The note appears only when the count changed: 12 pages before and 9 after print "9 pages (3
  // outside left out)".
  if (report.pagesAfter != report.pagesBefore)
    std::cout << " (" << report.pagesBefore - report.pagesAfter << " outside left out)";
  std::cout << ", " << report.bytesBefore << " -> " << report.bytesAfter << " bytes\n";
  return 0;
}

// Rounds to the nearest pixel, halves upwards, and keeps the result within 1 to 65535, the range
// also allowed for sizes typed by hand. A side of 5 times 0.5 is 2.5 and gives 3; a side of 3
// times 0.1 rounds to 0 and is raised to 1, so a strong reduction never yields an empty side.
uint32_t Scaled(uint32_t size, double factor) {
  return uint32_t(std::clamp<double>(std::lround(size * factor), 1, 65535));
}

int ResizeCommand(int argc, char** argv) {
  const std::string cmd = "resize";
  Args args = Parse(
      cmd, argc, argv, 2, {"--no-limits", "--force", "--no-dither"},
      {"-o", "--max-pixels", "--width", "--height", "--size", "--scale", "--filter", "--threads"});
  if (args.help) return std::cout << kResizeHelp, 0;
  const std::string in = OnePositional(cmd, args, "FILE.gif");
  int given = 0;
  // Has counts as 0 or 1, so the sum is the number of different size options given.
  for (const char* option : {"--width", "--height", "--size", "--scale"}) given += args.Has(option);
  // Exactly one is required, which lets the last branch of the size chain below dereference
  // --scale without testing it.
  if (given != 1) throw UsageError{cmd, "give one of --width, --height, --size and --scale"};
  ResizeOptions options;
  // When --filter is absent the field keeps the default set by ResizeOptions.
  if (auto f = args.Value("--filter")) {
    if (*f == "lanczos")
      options.filter = ResizeFilter::Lanczos;
    else if (*f == "box")
      options.filter = ResizeFilter::Box;
    else if (*f == "nearest")
      options.filter = ResizeFilter::Nearest;
    else
      throw UsageError{cmd, "--filter is lanczos, box or nearest, not '" + *f + "'"};
  }
  options.dither = !args.Has("--no-dither");
  options.threads = ThreadsFrom(cmd, args);
  const std::string out = args.Value("-o").value_or(in);
  CheckOutput(out, "GIF", {in}, args.Has("--force"), "use a .gif name", in);
  options.limits = LimitsFrom(cmd, args);
  std::optional<LockedForEdit> hold;
  LockWhenInPlace(in, out, hold);
  // The inner block ends the reader's life before ResizeGifFile runs, so this reader is gone by
  // the time the same path may be replaced.
  uint32_t width = 0, height = 0;
  {
    // The screen the frames are shown on: a screen of no size takes the first page's.
    GifReader reader(in, options.limits);
    CompositeScreenSize(reader, &width, &height);
  }
  if (auto w = args.Value("--width")) {
    options.width = uint32_t(ParseInteger(cmd, "--width", *w, 1, 65535));
    // The height follows by the ratio of new to old width: 640x360 with --width 320 has the factor
    // 0.5 and becomes 320x180. The division is done in double, as whole numbers would drop the
    // fraction.
    options.height = Scaled(height, double(options.width) / width);
  } else if (auto h = args.Value("--height")) {
    options.height = uint32_t(ParseInteger(cmd, "--height", *h, 1, 65535));
    options.width = Scaled(width, double(options.height) / height);
  } else if (auto size = args.Value("--size")) {
    // Both sides are taken as given, so this form may change the aspect ratio.
    const auto times = size->find('x');
    if (times == std::string::npos) throw UsageError{cmd, "--size is WxH, not '" + *size + "'"};
    options.width = uint32_t(ParseInteger(cmd, "--size", size->substr(0, times), 1, 65535));
    options.height = uint32_t(ParseInteger(cmd, "--size", size->substr(times + 1), 1, 65535));
  } else {
    const std::string text = *args.Value("--scale");
    char* end = nullptr;
    const double factor = std::strtod(text.c_str(), &end);
    // A character left at end means trailing text, as in "2x". Writing !(factor > 0) rather than
    // factor <= 0 also refuses NaN, which strtod accepts as input, and the upper bound refuses
    // infinity.
    if (text.empty() || *end != '\0' || !(factor > 0) || factor > 65535)
      throw UsageError{cmd, "--scale takes a factor above 0, not '" + text + "'"};
    // The sides are rounded separately, so the ratio can shift slightly: 5x4 at 0.5 becomes 3x2.
    options.width = Scaled(width, factor);
    options.height = Scaled(height, factor);
  }
  const TransformReport report = ResizeGifFile(in, out, options);
  if (IsStandardOutput(out)) return 0;
  std::cout << OneLine(out) << ": " << report.screenWidth << "x" << report.screenHeight << ", "
            << report.pagesAfter << (report.pagesAfter == 1 ? " page" : " pages") << ", "
            << report.bytesBefore << " -> " << report.bytesAfter << " bytes\n";
  return 0;
}

int ColorsCommand(int argc, char** argv) {
  const std::string cmd = "colors";
  Args args = Parse(cmd, argc, argv, 2, {"--no-limits", "--force", "--no-dither", "--local"},
                    {"-o", "--max-pixels", "--lossy", "--threads"});
  if (args.help) return std::cout << kColorsHelp, 0;
  // The file and the count are both required, so the two positional reads below stay in range.
  if (args.positional.size() != 2)
    throw UsageError{cmd, args.positional.size() < 2 ? "give FILE.gif and a colour count N"
                                                     : "too many arguments"};
  const std::string in = args.positional[0];
  ColorOptions options;
  // 256 is the most entries a GIF colour table can hold.
  options.colors = int32_t(ParseInteger(cmd, "N", args.positional[1], 2, 256));
  options.local = args.Has("--local");
  options.dither = !args.Has("--no-dither");
  options.lossy = LossyFrom(cmd, args);
  options.threads = ThreadsFrom(cmd, args);
  const std::string out = args.Value("-o").value_or(in);
  CheckOutput(out, "GIF", {in}, args.Has("--force"), "use a .gif name", in);
  options.limits = LimitsFrom(cmd, args);
  // Kept until the function returns, so the hold spans the whole of ReduceColorsGifFile.
  std::optional<LockedForEdit> hold;
  LockWhenInPlace(in, out, hold);
  const TransformReport report = ReduceColorsGifFile(in, out, options);
  if (IsStandardOutput(out)) return 0;
  // The colour count printed is the limit asked for, not a count of the colours the result uses.
  std::cout << OneLine(out) << ": " << options.colors << " colours, " << report.pagesAfter
            << (report.pagesAfter == 1 ? " page" : " pages") << ", " << report.bytesBefore << " -> "
            << report.bytesAfter << " bytes\n";
  return 0;
}

}  // namespace

int Colors(int argc, char** argv) {
  return ColorsCommand(argc, argv);
}
int Resize(int argc, char** argv) {
  return ResizeCommand(argc, argv);
}
// The name passed here selects the branch in TransformCommand and also appears in its usage
// errors, so it must match the strings compared there; a name other than "crop" or "rotate" falls
// through to the flip branch.
int Crop(int argc, char** argv) {
  return TransformCommand("crop", argc, argv, kCropHelp);
}
int Rotate(int argc, char** argv) {
  return TransformCommand("rotate", argc, argv, kRotateHelp);
}
int Flip(int argc, char** argv) {
  return TransformCommand("flip", argc, argv, kFlipHelp);
}

}  // namespace vgif
