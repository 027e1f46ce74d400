#include "Commands.h"

#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include "CommandSupport.h"
#include "Messages.h"

namespace vgif {

namespace {

using namespace Vantor::Gif;

const char* const kMainHelp =
    "usage: vgif COMMAND [ARGUMENTS]\n"
    "\n"
    "Inspect, extract, create and edit GIF files.\n"
    "\n"
    "commands:\n"
    "  info FILE... [--json]                  screen, loop count and every page\n"
    "  extract FILE [--page N | --pages LIST | --all] [--raw] -o PATH\n"
    "                                         pages as PNG files\n"
    "  create OUT.gif FRAME...                a new GIF from PNG, JPEG or GIF frames\n"
    "  create OUT.gif --manifest pages.json   a GIF rebuilt from extract --all --raw\n"
    "  append FILE.gif FRAME...               add pages at the end\n"
    "  insert FILE.gif FRAME --page N         add frames in front of page N\n"
    "  replace FILE.gif FRAME --page N        put a new page in place of page N\n"
    "  delete FILE.gif --page LIST            remove pages (3, 2-4, -1, 1,4)\n"
    "  comment FILE.gif [--page N]            print the comment in force at a page\n"
    "  comment FILE.gif --set TEXT | --remove set or remove the comment\n"
    "  set FILE.gif [--page LIST | --all] [--delay TIME] [--disposal D] [--position X,Y]\n"
    "      [--transparent I|none] [--loop N|none]\n"
    "                                         change page attributes or the loop count\n"
    "  sheet FILE -o SHEET.png                every frame as a thumbnail on one PNG\n"
    "  diff A.gif B.gif                       compare two files frame by frame\n"
    "  optimize FILE.gif [-o OUT.gif]         smallest pages that show the same frames\n"
    "  coalesce FILE.gif [-o OUT.gif]         every page a full frame\n"
    "  crop FILE.gif X,Y+WxH [-o OUT.gif]     cut the screen to a rectangle, losslessly\n"
    "  rotate FILE.gif 90|180|270 [-o OUT.gif]\n"
    "                                         turn the animation clockwise, losslessly\n"
    "  flip FILE.gif --horizontal|--vertical  mirror the animation, losslessly\n"
    "  resize FILE.gif --width W|--height H|--size WxH|--scale F [-o OUT.gif]\n"
    "                                         the animation at a new size\n"
    "  colors FILE.gif N [-o OUT.gif]         at most N colours (2-256)\n"
    "  cat A.gif B.gif... -o OUT.gif          join animations one after another\n"
    "  select FILE.gif --pages LIST [-o OUT.gif]\n"
    "                                         chosen frames in the order given (-1-1 reverses)\n"
    "\n"
    "'vgif COMMAND --help' describes a command; 'vgif --version' prints the\n"
    "version. Exit status: 0 on success, 1 on an error, after a one-line\n"
    "message on standard error ('diff': 0 same, 1 different, 2 error). A\n"
    "damaged file is read up to the damage, with one warning line; --strict\n"
    "refuses it.\n";

const Command kCommands[] = {
    {"info", kInfoHelp, &Info},
    {"extract", kExtractHelp, &Extract},
    {"create", kCreateHelp, &Create},
    {"append", kAppendHelp, &Append},
    {"insert", kInsertHelp, &Insert},
    {"replace", kReplaceHelp, &Replace},
    {"delete", kDeleteHelp, &Delete},
    {"comment", kCommentHelp, &Comment},
    {"set", kSetHelp, &Set},
    {"sheet", kSheetHelp, &Sheet},
    {"diff", kDiffHelp, &Diff, 2},
    {"optimize", kOptimizeHelp, &Optimize},
    {"coalesce", kCoalesceHelp, &Coalesce},
    {"crop", kCropHelp, &Crop},
    {"rotate", kRotateHelp, &Rotate},
    {"flip", kFlipHelp, &Flip},
    {"resize", kResizeHelp, &Resize},
    {"colors", kColorsHelp, &Colors},
    {"cat", kCatHelp, &Cat},
    {"select", kSelectHelp, &Select},
};

// Exact, case-sensitive match; null for an unknown or empty name, which callers must test before
// use.
const Command* FindCommand(const std::string& name) {
  for (const Command& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

}  // namespace

int Run(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  const Command* found = FindCommand(command);
  try {
    if (command.empty()) throw UsageError{"", "no command given"};
    if (command == "--help" || command == "-h" || command == "help") {
      if (command == "help" && argc > 2) {
        const Command* c = FindCommand(argv[2]);
        if (!c) throw UsageError{"", std::string("unknown command '") + OneLine(argv[2]) + "'"};
        std::cout << c->help;
      } else {
        std::cout << kMainHelp;
      }
      return 0;
    }
    if (command == "--version") {
      std::cout << "vgif " << VGIF_VERSION << "\n";
      return 0;
    }
    if (found) return found->run(argc, argv);
    throw UsageError{"", "unknown command '" + OneLine(command) + "'"};
  } catch (const UsageError& e) {
    std::string hint = e.command.empty() ? "vgif --help" : "vgif " + e.command + " --help";
    std::fprintf(stderr, "vgif: %s%s (see '%s')\n",
                 e.command.empty() ? "" : (e.command + ": ").c_str(), OneLine(e.message).c_str(),
                 hint.c_str());
  } catch (const Error& e) {
    // An error that knows no file (the compositor's, a frame's) is about the
    // file the command works on, which every command takes first.
    std::string line = ErrorLine(e);
    if (e.path().empty() && argc > 2 && (argv[2][0] != '-' || std::string(argv[2]) == "-"))
      line = std::string(argv[2]) + ": " + line;
    std::fprintf(stderr, "vgif: %s\n", OneLine(line).c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vgif: %s: not enough memory\n", command.c_str());
  }
  return found ? found->failureStatus : 1;
}

}  // namespace vgif
