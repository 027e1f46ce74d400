// vgif set: the delay, disposal, position, transparency and user-input flag
// of pages, and the loop count of the file.
#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "CommandSupport.h"
#include "PageSelection.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/PageEdits.h"

namespace vgif {

using namespace Vantor::Gif;

// The ranges told here are checked elsewhere: 0.01 to 100 in SpeedFrom, 0-7 in DisposalFrom,
// 0-65535 in PositionFrom. A change to one needs the other.
const char* const kSetHelp =
    "usage: vgif set FILE.gif [--page LIST | --all] [--delay TIME | --fps N | --speed F]\n"
    "                [--disposal D] [--position X,Y] [--transparent I|none]\n"
    "                [--user-input yes|no] [--loop N|none] [--raw]\n"
    "\n"
    "Changes what FILE.gif says about its pages or its looping. The pages named\n"
    "are saved again with their own indices and palette; the other pages keep\n"
    "their bytes. --loop, and --all, write the whole file again page by page.\n"
    "--disposal, --position and --transparent change what the pages behind the\n"
    "page are drawn on: they change one page, and every other frame shows as\n"
    "before, the pages behind it that need it stored again to show their frames\n"
    "(--raw: the page alone changes, on any number of pages, and later pages are\n"
    "drawn on it as it now is).\n"
    "Comments stay where they are; a warning names what the codec cannot write\n"
    "again (a comment behind the last page or a second one in front of a page,\n"
    "application blocks other than the loop). The file is changed whole or not at all.\n"
    "\n"
    "  --page LIST       the pages to change: a number (3; -1 the last page), a\n"
    "                    range (3-5, 2- to the end, -3--1) or a list (1,4,-1);\n"
    "                    --pages is the same option\n"
    "  --all             every page\n"
    "  --delay TIME      display time: a bare number is milliseconds; 100ms, 10cs\n"
    "                    and 0.1s say the unit (GIF keeps 1/100 s)\n"
    "  --fps N           N frames per second: a delay of 1000/N ms\n"
    "  --speed F         every page's own delay divided by F, 0.01 to 100: 2 plays\n"
    "                    twice as fast, 0.5 half as fast (to the nearest 1/100 s;\n"
    "                    a page of no delay keeps none, others keep at least 10 ms)\n"
    "  --disposal D      what happens to the page before the next one: 0-7, or\n"
    "                    unspecified (0), keep (1), background (2), previous (3)\n"
    "  --position X,Y    the page's place on the screen, 0-65535 each\n"
    "  --transparent I   the palette index shown as transparent; none: no index\n"
    "  --user-input F    yes or no: the viewer waits for input before going on\n"
    "  --loop N          the loop count (0: forever); none removes the loop block\n";

namespace {

// Reads the factor with strtod and narrows what that accepts, since strtod also takes leading
// spaces, signs, "inf" and "nan".
double SpeedFrom(const std::string& cmd, const std::string& text) {
  char* end = nullptr;
  const double speed = std::strtod(text.c_str(), &end);
  // The empty test must come first, as front() needs a character. The end pointer catches trailing
  // text such as 2x, and the leading digit rules out -1, .5 and nan. The lower bound is written as
  // a negated >= so that a value that does not compare is refused as well.
  if (text.empty() || end != text.c_str() + text.size() ||
      !std::isdigit(static_cast<unsigned char>(text.front())) || !(speed >= 0.01) || speed > 100)
    throw UsageError{cmd, "--speed takes a factor from 0.01 to 100 (2: twice as fast), not '" +
                              OneLine(text) + "'"};
  return speed;
}

uint32_t DisposalFrom(const std::string& cmd, const std::string& text) {
  // The position in this array is the disposal value, so "background" returns 2; the order must
  // not change.
  static const char* const kNames[] = {"unspecified", "keep", "background", "previous"};
  for (uint32_t i = 0; i < 4; ++i)
    if (text == kNames[i]) return i;
  // A misspelt name is stopped here and gets the message that lists the names. Text that starts
  // with a digit goes on to ParseInteger, which is also the way to 4-7, for which there are no
  // names.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
    throw UsageError{cmd,
                     "--disposal takes 0-7, unspecified, keep, background or previous, "
                     "not '" +
                         text + "'"};
  return uint32_t(ParseInteger(cmd, "--disposal", text, 0, 7));
}

// Splits at the first comma, so 10,20 gives {10, 20}; whatever follows that comma, a second one
// included, is left for ParseInteger to judge.
std::pair<int32_t, int32_t> PositionFrom(const std::string& cmd, const std::string& text) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) throw UsageError{cmd, "--position takes X,Y, not '" + text + "'"};
  return {int32_t(ParseInteger(cmd, "--position", text.substr(0, comma), 0, 65535)),
          int32_t(ParseInteger(cmd, "--position", text.substr(comma + 1), 0, 65535))};
}

}  // namespace

// Collects the changes from the options, settles the page list with a short-lived reader, makes
// the edit in one library call, and opens the file again to report on the result.
int Set(int argc, char** argv) {
  const std::string cmd = "set";
  Args args = Parse(cmd, argc, argv, 2, {"--all", "--raw"},
                    {"--page", "--pages", "--delay", "--fps", "--speed", "--disposal", "--position",
                     "--transparent", "--user-input", "--loop", "--max-pixels"});
  if (args.help) return std::cout << kSetHelp, 0;
  const std::string file = OnePositional(cmd, args, "FILE.gif");
  const Limits limits = LimitsFrom(cmd, args);
  if (args.Has("--page") && args.Has("--pages"))
    throw UsageError{cmd, "--page and --pages are the same option; give one"};
  // The two spellings of one option, as delete takes them.
  const std::string pageOption = args.Has("--pages") ? "--pages" : "--page";
  if (args.Has(pageOption) && args.Has("--all"))
    throw UsageError{cmd, "give --page N or --all, not both"};
  AttributeChanges changes;
  if (auto v = args.Value("--speed")) {
    if (args.Has("--delay") || args.Has("--fps"))
      throw UsageError{cmd,
                       "--speed scales the delays the pages have; give it without --delay "
                       "and --fps"};
    changes.speed = SpeedFrom(cmd, *v);
  }
  changes.delayMs = DelayFrom(cmd, args);
  if (auto v = args.Value("--disposal")) changes.disposal = DisposalFrom(cmd, *v);
  if (auto v = args.Value("--position")) changes.position = PositionFrom(cmd, *v);
  if (auto v = args.Value("--transparent"))
    changes.transparentIndex =
        *v == "none"
            ? std::optional<uint8_t>()
            : std::optional<uint8_t>(uint8_t(ParseInteger(cmd, "--transparent", *v, 0, 255)));
  if (auto v = args.Value("--user-input")) {
    if (*v != "yes" && *v != "no")
      throw UsageError{cmd, "--user-input takes yes or no, not '" + *v + "'"};
    changes.userInput = *v == "yes";
  }
  // Two levels: the outer optional is empty when --loop was not given, the inner one when it was
  // given as none. The branches build an optional<uint16_t> for that reason; assigning
  // std::nullopt would empty the outer one and lose the request to remove the block.
  std::optional<std::optional<uint16_t>> loop;
  if (auto v = args.Value("--loop"))
    loop = *v == "none"
               ? std::optional<uint16_t>()
               : std::optional<uint16_t>(uint16_t(ParseInteger(cmd, "--loop", *v, 0, 65535)));
  // This check and the two after it make page settings and a choice of pages come together, while
  // --loop can stand alone and then needs neither.
  if (!changes.Any() && !loop) throw UsageError{cmd, "nothing to change"};
  if (changes.Any() && !args.Has(pageOption) && !args.Has("--all"))
    throw UsageError{cmd, "say which pages: --page N or --all"};
  if (!changes.Any() && (args.Has(pageOption) || args.Has("--all")))
    throw UsageError{cmd, "--page and --all need a page setting to change"};

  std::vector<int32_t> pages;
  {
    // The reader lives in this block so that it is closed before the edit replaces the file it
    // reads.
    GifReader gif(file, limits);
    // With --loop alone neither branch runs and `pages` stays empty, which the report further down
    // relies on.
    if (args.Has("--all"))
      for (int32_t n = 1; n <= gif.pageCount(); ++n) pages.push_back(n);
    else if (changes.Any())
      pages = PageSelection::Parse(cmd, pageOption, *args.Value(pageOption))
                  .Resolve(file, gif.pageCount());
    // unique drops equal neighbours alone, hence the sort. The list 3,1,3 becomes 1,3, so a page
    // named twice counts once in the one-page test below and in the report, and the order the user
    // wrote has no effect.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    // One note for the whole command about the delays the scaling rounds.
    if (changes.speed) {
      // These delays are worked out for the note alone; the edit gets the factor itself in
      // `changes`.
      std::vector<uint32_t> scaled;
      for (int32_t n : pages)
        scaled.push_back(ScaleDelayMs(gif.info(n).attributes.delayMs, *changes.speed));
      NoteRoundedDelays(scaled);
    }
  }
  // The options that change what later pages are drawn on keep the other
  // frames by storing pages behind the edited one again, which one page at
  // a time allows.
  const bool framesChange =
      (changes.disposal || changes.position || changes.transparentIndex) && !args.Has("--raw");
  if (framesChange && pages.size() > 1)
    throw UsageError{cmd,
                     "--disposal, --position and --transparent change one page while the other "
                     "frames stay as they are; give --page N, or --raw to change the pages alone"};
  std::vector<std::string> leftOut;
  // Stays 0 when EditAttributes does the work, which leaves the last part of the report out.
  int32_t resaved = 0;
  if (framesChange)
    resaved =
        EditFrameAttributes(file, pages.front(), changes, loop, limits, &leftOut).pagesSavedAgain;
  else
    EditAttributes(file, pages, changes, loop, limits, &leftOut);
  WarnLeftOut(file, leftOut);

  // A new reader, because the earlier one saw the file before the edit.
  GifReader after(file, limits);
  if (changes.position)
    for (int32_t n : pages) {
      // The position is the new one for every page listed, but the size differs from page to page,
      // so each is checked against the screen by itself.
      const PageInfo info = after.describe(n);
      WarnOutsideScreen(file, "page " + std::to_string(n), changes.position->first,
                        changes.position->second, info.width, info.height, after.screenWidth(),
                        after.screenHeight());
    }
  std::cout << OneLine(file) << ":";
  // Empty when the loop count was all that changed; the line then reads "FILE: loop count 3", and
  // the comma below appears only after a page part.
  if (!pages.empty())
    std::cout << (pages.size() == 1 ? " page " + std::to_string(pages.front())
                                    : " " + std::to_string(pages.size()) + " pages")
              << " changed";
  if (loop) {
    if (!pages.empty()) std::cout << ",";
    // `*loop` asks whether there is a number and `**loop` is that number, so a count of 0 prints
    // as 0 and not as a missing block.
    if (*loop)
      std::cout << " loop count " << **loop;
    else
      std::cout << " no loop block";
  }
  if (resaved > 0)
    std::cout << "; " << resaved << (resaved == 1 ? " page" : " pages")
              << " stored again to keep the other frames";
  std::cout << "\n";
  return 0;
}

}  // namespace vgif
