// vgif diff: two GIF files compared as a viewer shows them.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "Json.h"
#include "PageSelection.h"
#include "vantor/gif/Compare.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kDiffHelp =
    "usage: vgif diff A.gif B.gif [--pages LIST | --raw | --timeline] [--json] [-o DIFF.png]\n"
    "                 [--max N] [--max-pixels N] [--no-limits] [--force]\n"
    "\n"
    "Compares two GIF files as a viewer shows them: screen size, loop count,\n"
    "page count, each page's delay and each composited frame (fully transparent\n"
    "pixels are equal whatever their colour). Prints the first differences, or\n"
    "'same frames'. Exit status: 0 when the same, 1 when different, 2 on an\n"
    "error. A.gif or B.gif '-' reads standard input.\n"
    "\n"
    "  --pages LIST only these pages' delays and frames: a number (3; -1 the last\n"
    "               page), a range (3-5, 2-, -3--1) or a list (1,4,-1); screen,\n"
    "               loop and page count are compared still\n"
    "  --raw        compare each page's rectangle, indices and palette instead\n"
    "  --timeline   compare what is shown over time instead: each frame for as\n"
    "               long as it stays on the screen, whichever pages show it (a\n"
    "               file whose equal neighbouring frames were merged equals its\n"
    "               source), and the total duration; page counts may differ\n"
    "  --json       one JSON object instead of text\n"
    "  -o PATH      a PNG of the first differing frame pair: A, B, and B dimmed\n"
    "               with the differing pixels in red (-: to standard output,\n"
    "               which then carries nothing else)\n"
    "  --max N      differences to list (default 10)\n"
    "  --max-pixels N  refuse pages and screens of more than N pixels (default 67108864)\n"
    "  --no-limits  no limit on pixels per page, per screen or per byte of the file\n"
    "  --force      write PATH even when it is A or B or its name or content says\n"
    "               another format\n";

namespace {

// A value of a difference as JSON: a count, page or delay as a number,
// other values ("forever", "10x20", "#ff0000ff") as text.
Json ValueOf(const std::string& text) {
  const bool digits =
      !text.empty() && text.size() <= 18 &&
      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) return Json(std::stoll(text));
  return Json(text);
}

std::string JsonReport(const Comparison& result, const std::string& a, const std::string& b) {
  Json j = {{"a", a}, {"b", b}, {"same", result.same}, {"differences", Json::array()}};
  for (const Difference& d : result.differences) {
    Json difference = {{"kind", d.kind}};
    if (d.page > 0) difference["page"] = d.page;
    if (d.pageB > 0) difference["page_b"] = d.pageB;
    if (d.atMs >= 0) difference["at_ms"] = d.atMs;
    if (d.x >= 0) difference["x"] = d.x;
    if (d.y >= 0) difference["y"] = d.y;
    difference["a"] = ValueOf(d.a);
    difference["b"] = ValueOf(d.b);
    if (d.count) difference["count"] = d.count;
    j["differences"].push_back(std::move(difference));
  }
  return JsonText(j) + "\n";
}

}  // namespace

int Diff(int argc, char** argv) {
  const std::string cmd = "diff";
  Args args = Parse(cmd, argc, argv, 2, {"--raw", "--timeline", "--json", "--no-limits", "--force"},
                    {"-o", "--max", "--max-pixels", "--pages"});
  if (args.help) return std::cout << kDiffHelp, 0;
  if (args.positional.size() != 2)
    throw UsageError{cmd, args.positional.size() < 2
                              ? "needs two files, A.gif and B.gif"
                              : "unexpected argument '" + OneLine(args.positional[2]) + "'"};
  CompareOptions options;
  options.raw = args.Has("--raw");
  options.timeline = args.Has("--timeline");
  if (options.timeline && (options.raw || args.Has("--pages")))
    throw UsageError{cmd,
                     "--timeline compares the whole of both files as they are shown; "
                     "give it without --raw and --pages"};
  options.limits = LimitsFrom(cmd, args);
  if (auto v = args.Value("--max"))
    options.maxDifferences = size_t(ParseInteger(cmd, "--max", *v, 1, 1000000));
  const auto picture = args.Value("-o");
  options.keepFirstFrames = picture.has_value();
  const std::string& a = args.positional[0];
  const std::string& b = args.positional[1];
  // Standard output carries the picture or the report, never both: with the
  // picture there, the exit status alone tells same from different.
  const bool pictureToStandardOutput = picture && IsStandardOutput(*picture);
  if (pictureToStandardOutput && args.Has("--json"))
    throw UsageError{cmd, "--json and -o - both write to standard output; name a file for -o"};
  if (picture) CheckOutput(*picture, "PNG", {a, b}, args.Has("--force"), "use a .png name");
  if (auto v = args.Value("--pages")) {
    const PageSelection selection = PageSelection::Parse(cmd, "--pages", *v);
    // Pages both files have; a page only one of them has is the page count's
    // difference.
    const int32_t count = std::min(GifReader(a, options.limits).pageCount(),
                                   GifReader(b, options.limits).pageCount());
    options.pages = selection.Resolve(a == "-" ? b : a, count);
  }
  const Comparison result = CompareGifs(a, b, options);
  if (picture && result.firstFramePage > 0)
    WritePngRgba(*picture, DifferencePicture(result.frameA, result.frameB));
  if (pictureToStandardOutput) return result.same ? 0 : 1;
  if (args.Has("--json")) {
    std::cout << JsonReport(result, a, b);
  } else if (result.same) {
    std::cout << "same frames\n";
  } else {
    for (const Difference& d : result.differences) std::cout << OneLine(d.Describe()) << "\n";
    if (picture && result.firstFramePage > 0)
      std::cout << "wrote " << OneLine(*picture) << " (page " << result.firstFramePage << ")\n";
  }
  return result.same ? 0 : 1;
}

}  // namespace vgif
