// vgif comment: the comment in force at a page; setting or removing it.
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/PageEdits.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kCommentHelp =
    "usage: vgif comment FILE.gif [--page N]\n"
    "       vgif comment FILE.gif --set TEXT [--page N]\n"
    "       vgif comment FILE.gif --remove\n"
    "\n"
    "Prints the text of the comment in force at page N (default 1; -1: the last\n"
    "page): the latest comment in front of it. Prints nothing when there is none.\n"
    "FILE.gif '-' reads standard input.\n"
    "\n"
    "  --set TEXT  puts TEXT as the comment in front of page N (default 1, the\n"
    "              file's comment); only that page is saved again\n"
    "  --remove    removes every comment of the file; the pages that carried one\n"
    "              are saved again, the others keep their bytes\n"
    "  --max-pixels N  refuse pages of more than N pixels (default 67108864)\n"
    "  --no-limits  no limit on pixels, nor on the bytes of standard input\n"
    "\n"
    "An edit changes the file whole or not at all.\n";

int Comment(int argc, char** argv) {
  const std::string cmd = "comment";
  Args args =
      Parse(cmd, argc, argv, 2, {"--remove", "--no-limits"}, {"--page", "--set", "--max-pixels"});
  if (args.help) return std::cout << kCommentHelp, 0;
  const std::string file = OnePositional(cmd, args, "FILE.gif");
  const Limits limits = LimitsFrom(cmd, args);
  if (args.Has("--set") && args.Has("--remove"))
    throw UsageError{cmd, "give --set TEXT or --remove, not both"};
  if (args.Has("--remove") && args.Has("--page"))
    throw UsageError{cmd, "--remove takes every comment of the file; it has no --page"};
  const bool edit = args.Has("--set") || args.Has("--remove");
  if (edit && file == "-") throw UsageError{cmd, "standard input cannot be edited; name a file"};
  int32_t page = 1;
  {
    GifReader gif(file, limits);
    page = PageFrom(cmd, args, file, gif.pageCount(), 1);
    if (!edit) {
      if (auto text = gif.comment(page)) {
        std::cout.write(text->data(), std::streamsize(text->size()));
        std::cout << "\n";
      }
      return 0;
    }
  }
  if (auto text = args.Value("--set")) {
    if (text->empty()) throw UsageError{cmd, "--set needs a text; --remove removes comments"};
    std::vector<std::string> leftOut;
    SetComment(file, page, *text, limits, &leftOut);
    WarnLeftOut(file, leftOut);
    std::cout << OneLine(file) << ": comment set in front of page " << page << "\n";
    return 0;
  }
  std::vector<std::string> leftOut;
  const size_t pages = RemoveComments(file, limits, &leftOut);
  WarnLeftOut(file, leftOut);
  if (pages == 0)
    std::cout << OneLine(file) << ": no comment to remove\n";
  else
    std::cout << OneLine(file) << ": comments removed (" << pages
              << (pages == 1 ? " page saved again)\n" : " pages saved again)\n");
  return 0;
}

}  // namespace vgif
