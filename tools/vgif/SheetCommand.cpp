// vgif sheet: every composited frame of a file as a labelled thumbnail in
// one PNG.
#include <iostream>
#include <optional>

#include "CommandSupport.h"
#include "PageSelection.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/ContactSheet.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kSheetHelp =
    "usage: vgif sheet FILE -o SHEET.png [--columns N] [--size PX] [--pages A-B]\n"
    "                  [--max-pixels N] [--no-limits] [--force]\n"
    "\n"
    "Writes a contact sheet: every composited frame as a thumbnail in a grid,\n"
    "labelled with its page number, delay and disposal (none, keep, clear, prev),\n"
    "with the page's own rectangle outlined and transparent areas on a\n"
    "checkerboard, under a header line with the file name, screen size, page\n"
    "count, loop count and total duration. FILE '-' reads standard input.\n"
    "\n"
    "  --columns N  thumbnails per row (default: about 16:10 overall)\n"
    "  --size PX    longer side of a thumbnail (default: 240 down to 96 as the\n"
    "               page count grows; small screens are enlarged by whole multiples)\n"
    "  --pages A-B  only pages A to B (earlier pages are still composited); also\n"
    "               3, 2- (to the end) or -3--1 (counted from the end)\n"
    "  -o PATH      the PNG to write (-: standard output, with no report)\n"
    "  --max-pixels N  refuse screens of more than N pixels (default 67108864)\n"
    "  --no-limits  no limit on pixels per screen or per byte of the file\n"
    "  --force      write PATH even when it is FILE or its name or content says\n"
    "               another format\n";

namespace {

// Both ends are included: 3 to 5 is 5 - 3 + 1 = 3 pages.
struct PageRange {
  int32_t first = 1, last = 0;  // last 0: the last page
};

// The missing count is tested before its value is read: no block and a count of 0 are different
// answers, and an empty optional must not be dereferenced.
std::string LoopText(const GifReader& gif) {
  if (!gif.loopCount()) return "no loop block";
  if (*gif.loopCount() == 0) return "loops forever";
  return "loops " + std::to_string(*gif.loopCount()) + " times";
}

std::string Seconds(uint64_t ms) {
  // The largest uint64_t needs 17 digits before the point once divided by 1000, so 32 characters
  // hold any result; 1234 ms gives "1.23 s".
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", double(ms) / 1000.0);
  return text;
}

}  // namespace

// Checks the options, then the sizes, and allocates the screen and the sheet after that. The pages
// are then composited in order, those in range become thumbnails, and the header is written last,
// when the total time is known.
int Sheet(int argc, char** argv) {
  const std::string cmd = "sheet";
  Args args = Parse(cmd, argc, argv, 2, {"--no-limits", "--force"},
                    {"-o", "--columns", "--size", "--pages", "--max-pixels"});
  if (args.help) return std::cout << kSheetHelp, 0;
  const std::string file = OnePositional(cmd, args, "FILE");
  auto output = args.Value("-o");
  if (!output || output->empty()) throw UsageError{cmd, "missing -o SHEET.png"};
  CheckOutput(*output, "PNG", {file}, args.Has("--force"), "use a .png name");
  SheetOptions options;
  if (auto v = args.Value("--columns"))
    options.columns = int32_t(ParseInteger(cmd, "--columns", *v, 1, 1000));
  if (auto v = args.Value("--size"))
    options.thumbnailSize = int32_t(ParseInteger(cmd, "--size", *v, 8, 4096));
  std::optional<PageSelection> selection;
  if (auto v = args.Value("--pages")) selection = PageSelection::Parse(cmd, "--pages", *v);
  const Limits limits = LimitsFrom(cmd, args);

  GifReader gif(file, limits);
  const int32_t count = gif.pageCount();
  // Without --pages the whole file is shown; a selection replaces both ends below.
  PageRange range{1, count};
  if (selection) {
    // The sheet shows frames in the order they play: one run of pages.
    const std::vector<int32_t> pages = selection->Resolve(file, count);
    // Each page must be one more than the page before it: 3-5 and 3,4,5 pass, while 5-3, 1,3 and
    // 2,2 are refused. A parsed selection has at least one item and each item gives at least one
    // page, so front() and back() below have something to return.
    for (size_t i = 1; i < pages.size(); ++i)
      if (pages[i] != pages[i - 1] + 1)
        throw UsageError{cmd,
                         "--pages of a sheet names one run of pages in playing order (3, "
                         "3-5, 2-, -3--1), not '" +
                             OneLine(selection->text()) + "'"};
    range = PageRange{pages.front(), pages.back()};
  }
  uint32_t width = 0, height = 0;
  CompositeScreenSize(gif, &width, &height);
  if (width == 0 || height == 0)
    throw Error(file, 0, "the logical screen is empty; nothing to show");
  // Every page drawn makes a frame of the screen's size; too many are
  // refused before the screen is allocated.
  Compositor::CheckScreen(width, height, limits);
  // Counts up to the last page shown rather than the number of thumbnails, since the pages ahead
  // of the range are drawn too.
  gif.expectFrames(width, height, range.last);
  // The sheet is laid out and its size refused before it or the screen is
  // allocated: a small file of many pages asks for a sheet of gigabytes.
  const int32_t thumbnails = range.last - range.first + 1;
  const SheetLayout planned = LayOutSheet(width, height, thumbnails, options);
  // Widened before multiplying, so that a large sheet cannot wrap round to a small number and slip
  // under the limit: 100000 x 100000 does not fit 32 bits.
  const uint64_t sheetPixels = uint64_t(planned.width) * uint64_t(planned.height);
  if (sheetPixels > limits.maxPixelsPerPage)
    throw Error(file, 0,
                "the sheet would be " + std::to_string(planned.width) + "x" +
                    std::to_string(planned.height) +
                    " pixels, more than the limit; use --pages or a smaller --size");
  Compositor compositor(width, height, limits);
  ContactSheet sheet(width, height, thumbnails, options);

  uint64_t totalMs = 0;
  {
    Progress progress("drawing the sheet", size_t(range.last),
                      LongWork(size_t(range.last), uint64_t(width) * height));
    // Starts at page 1 whatever the range, because a frame is built on what earlier pages left on
    // the screen. Pages before range.first are composited and timed but get no thumbnail.
    for (int32_t n = 1; n <= range.last; ++n) {
      Page page = gif.load(n);
      const RgbaImage& frame = compositor.Add(page);
      totalMs += page.info.attributes.delayMs;
      if (n >= range.first) sheet.Add(frame, page.info);
      progress.Update(size_t(n));
    }
  }
  // Adds the delays of the pages after the range without loading them, so the header gives the
  // time of the whole file. With 10 pages of 100 ms and --pages 3-5, the loop above counts 500 ms
  // and this one another 500, giving 1.00 s.
  for (int32_t n = range.last + 1; n <= count; ++n) totalMs += gif.info(n).attributes.delayMs;

  std::string name = file;
  // Keeps what follows the last slash, so a/b.gif is shown as b.gif; a name without a slash stays
  // whole.
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string header = OneLine(name) + "  " + std::to_string(width) + "x" + std::to_string(height) +
                       "  " + std::to_string(count) + (count == 1 ? " page" : " pages");
  // The page count in the header is the file's, so a partial sheet also says which pages it shows.
  if (range.first != 1 || range.last != count)
    header += " (" + std::to_string(range.first) + "-" + std::to_string(range.last) + " shown)";
  header += "  " + LoopText(gif) + "  " + Seconds(totalMs);
  sheet.SetHeader(header);
  WritePngRgba(*output, sheet.image());
  WarnAboutDamage(gif);
  if (IsStandardOutput(*output)) return 0;  // there the PNG is all that may appear
  std::cout << "wrote " << OneLine(*output) << " (" << sheet.layout().width << "x"
            << sheet.layout().height << ", " << (range.last - range.first + 1)
            << (range.last == range.first ? " thumbnail)\n" : " thumbnails)\n");
  return 0;
}

}  // namespace vgif
