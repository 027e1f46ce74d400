// vgif append, insert, replace and delete: page edits in place.
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kAppendHelp =
    "usage: vgif append FILE.gif FRAME.png... [--delay MS] [--interlace] [--dither]\n"
    "                   [--threads N]\n"
    "\n"
    "Adds the frames, in order, as the last pages of FILE.gif. The pages take the\n"
    "file's bits per pixel. The file is changed whole or not at all.\n"
    "\n"
    "  --threads N     pages encoded at once (default: one per core; 1: one at a\n"
    "                  time); the file is the same either way\n";

const char* const kInsertHelp =
    "usage: vgif insert FILE.gif FRAME.png --page N [--delay MS] [--interlace] [--dither]\n"
    "\n"
    "Adds FRAME.png in front of page N of FILE.gif (N = page count + 1 appends).\n"
    "The file is changed whole or not at all.\n";

const char* const kReplaceHelp =
    "usage: vgif replace FILE.gif FRAME.png --page N [--delay MS] [--interlace] [--dither]\n"
    "\n"
    "Puts FRAME.png in place of page N of FILE.gif. The file is changed whole or\n"
    "not at all.\n";

const char* const kDeleteHelp =
    "usage: vgif delete FILE.gif --page N\n"
    "\n"
    "Removes page N (-1: the last page) from FILE.gif, with the blocks in front\n"
    "of it that belong to it. The only page of a file cannot be deleted.\n";

namespace {

int EditPage(const std::string& cmd, int argc, char** argv) {
  const bool needsPage = cmd != "append";
  std::set<std::string> values = {"--delay", "--max-pixels"};
  if (needsPage) values.insert("--page");
  if (cmd == "append") values.insert("--threads");
  Args args = Parse(cmd, argc, argv, 2, {"--interlace", "--dither"}, values);
  if (args.help)
    return std::cout << (cmd == "append"   ? kAppendHelp
                         : cmd == "insert" ? kInsertHelp
                                           : kReplaceHelp),
           0;
  if (args.positional.empty()) throw UsageError{cmd, "missing FILE.gif"};
  if (args.positional.size() < 2) throw UsageError{cmd, "missing FRAME.png"};
  if (args.positional.size() > 2 && cmd != "append")
    throw UsageError{cmd, "unexpected argument '" + OneLine(args.positional[2]) + "'"};
  int32_t page = 0;
  if (needsPage) {
    auto v = args.Value("--page");
    if (!v) throw UsageError{cmd, "missing --page N"};
    page = int32_t(ParseInteger(cmd, "--page", *v, 1, INT32_MAX));
  }
  const std::string file = args.positional[0];
  SaveOptions options;
  options.limits = LimitsFrom(cmd, args);
  options.interlace = args.Has("--interlace");
  options.dither = args.Has("--dither");
  const uint32_t delay = DelayFrom(cmd, args);
  const size_t added = args.positional.size() - 1;
  if (cmd == "append") {
    options.threads = ThreadsFrom(cmd, args);
    std::vector<Frame> frames;
    for (size_t i = 1; i < args.positional.size(); ++i)
      frames.push_back(FrameFromPng(args.positional[i], delay));
    AppendPages(file, frames, options);
  } else if (cmd == "insert") {
    InsertPage(file, page, FrameFromPng(args.positional[1], delay), options);
  } else {
    ReplacePage(file, page, FrameFromPng(args.positional[1], delay), options);
  }
  GifReader after(file, options.limits);
  std::cout << OneLine(file) << ": ";
  if (cmd == "append" && added > 1)
    std::cout << "pages " << after.pageCount() - int32_t(added) + 1 << " to " << after.pageCount()
              << " appended";
  else if (cmd == "append")
    std::cout << "page " << after.pageCount() << " appended";
  else if (cmd == "insert")
    std::cout << "page inserted as page " << page;
  else
    std::cout << "page " << page << " replaced";
  std::cout << " (" << after.pageCount() << (after.pageCount() == 1 ? " page)\n" : " pages)\n");
  return 0;
}

}  // namespace

int Append(int argc, char** argv) {
  return EditPage("append", argc, argv);
}
int Insert(int argc, char** argv) {
  return EditPage("insert", argc, argv);
}
int Replace(int argc, char** argv) {
  return EditPage("replace", argc, argv);
}

int Delete(int argc, char** argv) {
  const std::string cmd = "delete";
  Args args = Parse(cmd, argc, argv, 2, {}, {"--page"});
  if (args.help) return std::cout << kDeleteHelp, 0;
  const std::string file = OnePositional(cmd, args, "FILE.gif");
  auto v = args.Value("--page");
  if (!v) throw UsageError{cmd, "missing --page N"};
  int32_t page = *v == "-1" ? -1 : int32_t(ParseInteger(cmd, "--page", *v, 1, INT32_MAX));
  DeletePage(file, page);
  GifReader after(file);
  std::cout << OneLine(file) << ": page " << (page == -1 ? after.pageCount() + 1 : page)
            << " deleted (" << after.pageCount()
            << (after.pageCount() == 1 ? " page left)\n" : " pages left)\n");
  return 0;
}

}  // namespace vgif
