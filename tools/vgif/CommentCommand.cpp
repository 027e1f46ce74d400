// vgif comment: the comment in force at a page.
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kCommentHelp =
    "usage: vgif comment FILE.gif [--page N]\n"
    "\n"
    "Prints the text of the comment in force at page N (default 1): the latest\n"
    "comment in front of it. Prints nothing when there is none. FILE.gif '-'\n"
    "reads standard input.\n";

int Comment(int argc, char** argv) {
  const std::string cmd = "comment";
  Args args = Parse(cmd, argc, argv, 2, {}, {"--page"});
  if (args.help) return std::cout << kCommentHelp, 0;
  const std::string file = OnePositional(cmd, args, "FILE.gif");
  int32_t page = 1;
  if (auto v = args.Value("--page")) page = int32_t(ParseInteger(cmd, "--page", *v, 1, INT32_MAX));
  GifReader gif(InputFile(file));
  if (page > gif.pageCount())
    throw Error(file, 0,
                "no page " + std::to_string(page) + " (the file has " +
                    std::to_string(gif.pageCount()) + " pages)");
  if (auto text = gif.comment(page)) {
    std::cout.write(text->data(), std::streamsize(text->size()));
    std::cout << "\n";
  }
  return 0;
}

}  // namespace vgif
