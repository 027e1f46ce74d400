// vgif append, insert, replace and delete: page edits in place.
#include <algorithm>
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "FrameInputArgs.h"
#include "PageSelection.h"
#include "vantor/gif/ClipColors.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/PageEdits.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kAppendHelp =
    "usage: vgif append FILE.gif FRAME... [--delay TIME | --fps N] [--bits N]\n"
    "                   [--colors N] [--palette clip|frame] [--interlace]\n"
    "                   [--no-dither] [--no-optimize] [--threads N]\n"
    "\n"
    "Adds the frames, in order, as the last pages of FILE.gif. A FRAME is a PNG\n"
    "or JPEG picture, a GIF file (each of its frames as shown, with its delay),\n"
    "A.gif:LIST for chosen pages of one in the order written (a.gif:2-5,\n"
    "a.gif:-1-1 reversed; a file of that very name is read as itself), or -:\n"
    "standard input holding a GIF file or PNG files one after another. The pages\n"
    "take the file's bits per pixel; a frame with more colours than that depth\n"
    "holds is refused unless --bits says what to do. Without --delay the pages\n"
    "take the delay of the file's last page (a GIF's frames keep theirs).\n"
    "Several frames are stored as the part of the screen each changes\n"
    "(--no-optimize: each as it is), showing the same frames. The file is\n"
    "changed whole or not at all.\n"
    "\n"
    "  --delay TIME    display time of each new page: a bare number is milliseconds;\n"
    "                  100ms, 10cs and 0.1s say the unit (GIF keeps 1/100 s)\n"
    "  --fps N         N frames per second: a delay of 1000/N ms\n"
    "  --bits N        the file's depth: reduces the frames' colours to fit it, or,\n"
    "                  for another depth, first writes the file again at N bits\n"
    "                  per pixel (indices and colours of its pages unchanged)\n"
    "  --colors N      the new frames reduced to at most N colours (2-256) each, or\n"
    "                  all together with --palette clip\n"
    "  --palette P     clip: one palette built from all the new frames, pixels that\n"
    "                  did not change beyond noise keeping their index; frame: one\n"
    "                  each (the default unless the frames share most colours)\n"
    "  --threads N     pages encoded at once (default: one per core; 1: one at a\n"
    "                  time); the file is the same either way\n";

const char* const kInsertHelp =
    "usage: vgif insert FILE.gif FRAME --page N [--delay TIME | --fps N]\n"
    "                   [--bits N] [--interlace] [--no-dither] [--comment TEXT] [--raw]\n"
    "\n"
    "Adds FRAME in front of page N of FILE.gif (-1: the last page; the page\n"
    "count + 1 appends). Without --delay or --fps the new page takes page N's\n"
    "delay; a bare --delay number is milliseconds, and 100ms, 10cs and 0.1s say\n"
    "the unit. A page inserted in front of page 1 gets the file's comment, or\n"
    "TEXT. FRAME is any frame append takes; --bits as for append. Every other\n"
    "frame shows as before: pages behind the new one that are drawn on what it\n"
    "changed are stored again to show their frames (--raw: the page is added\n"
    "alone, and later pages are drawn on it). A GIF file of several frames (or\n"
    "a.gif:LIST) inserts them all, each drawn on the one before, the file written\n"
    "anew and optimised with its blocks kept (no --raw, --bits, --interlace or\n"
    "--comment then). The file is changed whole or not at all.\n";

const char* const kReplaceHelp =
    "usage: vgif replace FILE.gif FRAME --page N [--delay TIME | --fps N]\n"
    "                    [--bits N] [--interlace] [--no-dither] [--comment TEXT] [--raw]\n"
    "\n"
    "Puts FRAME in place of page N (-1: the last page) of FILE.gif: a PNG or JPEG\n"
    "picture, or one frame of a GIF file (a.gif:3, or a one-page file). The new\n"
    "page keeps page N's delay unless --delay or --fps gives one (a bare --delay\n"
    "number is milliseconds; 100ms, 10cs and 0.1s say the unit), and the comment\n"
    "page N carried (for page 1 the file's comment) unless --comment gives\n"
    "another. --bits as for append. Every other frame shows as before: pages\n"
    "behind page N that are drawn on what it changed are stored again to show\n"
    "their frames (--raw: the page alone is replaced, and later pages are drawn\n"
    "on it). The file is changed whole or not at all.\n";

const char* const kDeleteHelp =
    "usage: vgif delete FILE.gif --page LIST [--raw]\n"
    "\n"
    "Removes the pages of LIST from FILE.gif in one edit, each with the blocks in\n"
    "front of it that belong to it. LIST is a page number (3; -1 the last page,\n"
    "-2 the one before), a range (3-5, 2- to the end, -3--1) or a list of them\n"
    "(1,4,-1); --pages is the same option. Every other frame shows as before:\n"
    "pages behind a deleted one that were drawn on it are stored again to show\n"
    "their frames (--raw: the pages alone are removed, and later pages are drawn\n"
    "on what is left). Every page of a file cannot be deleted. The file is changed\n"
    "whole or not at all.\n";

namespace {

// How many pages a frame-exact edit stored again, for its report line.
std::string SavedAgain(int32_t pages) {
  if (pages == 0) return "";
  return pages == 1 ? "; 1 page stored again to keep the other frames"
                    : "; " + std::to_string(pages) + " pages stored again to keep the other frames";
}

// vgif append. The frames are walked, never held: once to count them
// (before the edit's lock is taken, so that no other edit of the file waits
// on standard input), once more to survey their colours for --colors or
// --palette, then as the append takes them.
int AppendFrames(const Args& args, const std::string& file, SaveOptions options,
                 std::optional<uint32_t> delay, FrameColorOptions colors,
                 std::vector<std::string>& leftOut) {
  const std::string cmd = "append";
  // A GIF's frames keep their delays unless --delay gives one.
  const bool givenDelay = delay.has_value();
  FrameWalk walk(cmd, {args.positional.begin() + 1, args.positional.end()}, options.limits);
  struct Shape {
    int32_t width = 0, height = 0;
    std::string name;
  };
  std::vector<Shape> shapes;  // for the warning about frames outside the screen
  walk.ForEach([&](InputFrame&& read) {
    std::visit(
        [&](const auto& image) {
          shapes.push_back({image.width, image.height, read.name});
        },
        read.frame.image);
  });
  // What is read of the file from here on (the delay of its last page, its
  // depth, the last frame the new ones are optimised against) must be the
  // file the edit changes: the edit's lock is taken first and held to the end.
  std::optional<LockedForEdit> hold;
  std::optional<GifReader> before;
  try {
    hold.emplace(file);
    before.emplace(file, options.limits);
  } catch (const Error&) {
    // The append itself says why the file cannot be edited.
  }
  uint32_t screenWidth = 0, screenHeight = 0;
  int32_t fileBits = 0;
  if (before) {
    // New pages show as long as the last page.
    if (!delay) delay = before->info(before->pageCount()).attributes.delayMs;
    screenWidth = before->screenWidth();
    screenHeight = before->screenHeight();
    fileBits = before->screenBits();
    before.reset();
  }
  if (screenWidth > 0)
    for (const Shape& shape : shapes)
      WarnOutsideScreen(file, "frame " + OneLine(shape.name), 0, 0, shape.width, shape.height,
                        screenWidth, screenHeight);
  options.threads = ThreadsFrom(cmd, args);
  const bool optimize = shapes.size() > 1 && !args.Has("--no-optimize");
  // Without --colors or --palette the frames keep their colours, or are
  // refused when they do not fit, as the help says.
  std::optional<FrameColorReducer> reducer;
  if (args.Has("--colors") || args.Has("--palette")) {
    colors.bitsPerPixel = options.bitsPerPixel;
    colors.dither = options.dither;
    colors.spareEntry = optimize;
    reducer.emplace(colors);
  }
  auto timed = [&](InputFrame& read) {
    if (!read.ownDelay || givenDelay) read.frame.attributes.delayMs = delay.value_or(0);
  };
  if (reducer)
    walk.ForEach([&](InputFrame&& read) {
      timed(read);
      reducer->Survey(read.frame);
    });
  const FramePass frames = [&](const std::function<void(const Frame&)>& visit) {
    if (reducer) reducer->Restart();
    walk.ForEach([&](InputFrame&& read) {
      timed(read);
      if (reducer) reducer->Reduce(read.frame);
      visit(read.frame);
    });
  };
  // At another depth the file is first written again at it; the frames then
  // go as they are.
  if (optimize && fileBits > 0 && (options.bitsPerPixel == 0 || options.bitsPerPixel == fileBits)) {
    FrameOptions frameOptions;
    frameOptions.dither = options.dither;
    frameOptions.limits = options.limits;
    frameOptions.quantizeWhereNeeded = options.bitsPerPixel != 0;
    const AppendReport report = AppendOptimizedFrames(file, frames, frameOptions, options);
    if (report.reducedFrames > 0)
      std::cerr << "vgif: " << OneLine(file) << ": warning: " << report.reducedFrames
                << (report.reducedFrames == 1 ? " frame changes" : " frames change")
                << " more colours than the file's depth holds; reduced to fit\n";
  } else {
    GifPageAppender appender(file, options);
    frames([&](const Frame& frame) { appender.Add(frame); });
    appender.Finish();
  }
  WarnLeftOut(file, leftOut);
  GifReader after(file, options.limits);
  const int32_t added = int32_t(shapes.size());
  std::cout << OneLine(file) << ": ";
  if (added > 1)
    std::cout << "pages " << after.pageCount() - added + 1 << " to " << after.pageCount()
              << " appended";
  else
    std::cout << "page " << after.pageCount() << " appended";
  std::cout << " (" << after.pageCount() << (after.pageCount() == 1 ? " page)" : " pages)") << "\n";
  return 0;
}

int EditPage(const std::string& cmd, int argc, char** argv) {
  const bool needsPage = cmd != "append";
  std::set<std::string> values = {"--delay", "--fps", "--max-pixels", "--bits"};
  if (needsPage) values.insert({"--page", "--comment"});
  if (cmd == "append") values.insert({"--threads", "--colors", "--palette"});
  std::set<std::string> flags = {"--interlace", "--dither", "--no-dither"};
  if (cmd == "append") flags.insert("--no-optimize");
  if (needsPage) flags.insert("--raw");
  Args args = Parse(cmd, argc, argv, 2, flags, values);
  if (args.help)
    return std::cout << (cmd == "append"   ? kAppendHelp
                         : cmd == "insert" ? kInsertHelp
                                           : kReplaceHelp),
           0;
  if (args.positional.empty()) throw UsageError{cmd, "missing FILE.gif"};
  if (args.positional.size() < 2) throw UsageError{cmd, "missing FRAME"};
  if (args.positional.size() > 2 && cmd != "append")
    throw UsageError{cmd, "unexpected argument '" + OneLine(args.positional[2]) + "'"};
  if (needsPage && !args.Has("--page")) throw UsageError{cmd, "missing --page N"};
  const std::string file = args.positional[0];
  SaveOptions options;
  options.limits = LimitsFrom(cmd, args);
  options.interlace = args.Has("--interlace");
  if (args.Has("--dither") && args.Has("--no-dither"))
    throw UsageError{cmd, "--dither and --no-dither exclude each other"};
  options.dither = !args.Has("--no-dither");
  options.comment = args.Value("--comment");
  if (auto v = args.Value("--bits"))
    options.bitsPerPixel = int32_t(ParseInteger(cmd, "--bits", *v, 1, 8));
  std::vector<std::string> leftOut;  // by writing the file anew at another depth
  options.leftOut = &leftOut;
  std::optional<uint32_t> delay = DelayFrom(cmd, args);
  FrameColorOptions colors = ColorsFrom(cmd, args);
  int32_t page = 0;
  // A first look at the file refuses a page it does not have before the
  // frames are read.
  std::optional<int32_t> count;
  try {
    count = GifReader(file, options.limits).pageCount();
  } catch (const Error&) {
    // The edit itself says why the file cannot be edited.
  }
  if (needsPage)
    page = PageFrom(cmd, args, file, count.value_or(INT32_MAX - 1), 1, cmd == "insert");
  // The frames are read (from standard input, perhaps) before the edit's
  // lock is taken, so that no other edit of the file waits for them.
  if (cmd == "append") return AppendFrames(args, file, options, delay, colors, leftOut);
  std::vector<Frame> frames;
  std::vector<bool> ownDelay;  // a GIF's frames keep theirs unless --delay gives one
  std::vector<std::string> frameNames;
  for (InputFrame& read :
       ReadFrames(cmd, {args.positional.begin() + 1, args.positional.end()}, options.limits)) {
    frames.push_back(std::move(read.frame));
    ownDelay.push_back(read.ownDelay && !delay);
    frameNames.push_back(std::move(read.name));
  }
  const size_t added = frames.size();
  if (cmd == "replace" && frames.size() != 1)
    throw Error(FrameInputFile(args.positional[1]), 0,
                "gives " + std::to_string(frames.size()) + " frames; " + cmd +
                    " takes one (name it: " + OneLine(FrameInputFile(args.positional[1])) + ":N)");
  // Several frames are inserted by writing the file anew; what only a page
  // saved on its own can take does not apply.
  const bool several = cmd == "insert" && frames.size() > 1;
  if (several)
    for (const char* option : {"--raw", "--bits", "--interlace", "--comment"})
      if (args.Has(option))
        throw UsageError{cmd, std::string(option) +
                                  " applies to one inserted frame; several are inserted by "
                                  "writing the file anew, optimised"};
  // What is read of the file from here on (the page --page -1 names, the
  // delay of the page a new one takes the place of, the last frame appended
  // frames are optimised against) must be the file the edit changes: the
  // edit's lock is taken first and held to the end.
  std::optional<LockedForEdit> hold;
  std::optional<GifReader> before;
  try {
    hold.emplace(file);
    before.emplace(file, options.limits);
  } catch (const Error&) {
    // The edit itself says why the file cannot be edited.
  }
  uint32_t screenWidth = 0, screenHeight = 0;
  if (before) {
    const int32_t now = before->pageCount();
    if (needsPage) page = PageFrom(cmd, args, file, now, 1, cmd == "insert");
    // A new page shows as long as the page whose place it takes, or as the
    // last page when it is added at the end.
    if (!delay) delay = before->info(needsPage ? std::min(page, now) : now).attributes.delayMs;
    screenWidth = before->screenWidth();
    screenHeight = before->screenHeight();
    before.reset();
  }
  int32_t resaved = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!ownDelay[i]) frames[i].attributes.delayMs = delay.value_or(0);
    std::visit(
        [&](const auto& image) {
          if (screenWidth > 0)
            WarnOutsideScreen(file, "frame " + OneLine(frameNames[i]), 0, 0, image.width,
                              image.height, screenWidth, screenHeight);
        },
        frames[i].image);
  }
  if (several) {
    InsertFrames(file, page, frames, options.limits);
  } else if (args.Has("--raw")) {
    if (cmd == "insert")
      InsertPage(file, page, frames.front(), options);
    else
      ReplacePage(file, page, frames.front(), options);
  } else {
    resaved = (cmd == "insert" ? InsertFrame(file, page, frames.front(), options)
                               : ReplaceFrame(file, page, frames.front(), options))
                  .pagesSavedAgain;
  }
  WarnLeftOut(file, leftOut);
  GifReader after(file, options.limits);
  std::cout << OneLine(file) << ": ";
  if (several)
    std::cout << "pages inserted as pages " << page << " to " << page + int32_t(added) - 1
              << " (the file written anew)";
  else if (cmd == "insert")
    std::cout << "page inserted as page " << page;
  else
    std::cout << "page " << page << " replaced";
  std::cout << " (" << after.pageCount() << (after.pageCount() == 1 ? " page)" : " pages)")
            << SavedAgain(resaved) << "\n";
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
  Args args = Parse(cmd, argc, argv, 2, {"--raw"}, {"--page", "--pages"});
  if (args.help) return std::cout << kDeleteHelp, 0;
  const std::string file = OnePositional(cmd, args, "FILE.gif");
  if (args.Has("--page") && args.Has("--pages"))
    throw UsageError{cmd, "--page and --pages are the same option; give one"};
  const char* option = args.Has("--pages") ? "--pages" : "--page";
  if (!args.Has(option)) throw UsageError{cmd, "missing --page LIST"};
  const PageSelection selection = PageSelection::Parse(cmd, option, *args.Value(option));
  std::vector<int32_t> pages;
  {
    // The pages named are those of the file as it is when the edit locks
    // it: the count is read under that lock, which the edit takes over.
    LockedForEdit hold(file);
    GifReader before(file);
    pages = selection.Resolve(file, before.pageCount());
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    int32_t resaved = 0;
    const bool raw = args.Has("--raw");
    std::vector<std::string> leftOut;  // when the pages behind are written anew
    if (pages.size() == 1)
      resaved = raw ? (DeletePage(file, pages.front()), 0)
                    : DeleteFrame(file, pages.front(), {}, &leftOut).pagesSavedAgain;
    else
      resaved = raw ? (DeletePages(file, pages), 0)
                    : DeleteFrames(file, pages, {}, &leftOut).pagesSavedAgain;
    WarnLeftOut(file, leftOut);
    GifReader after(file);
    std::cout << OneLine(file) << ": "
              << (pages.size() == 1 ? "page " + std::to_string(pages.front())
                                    : std::to_string(pages.size()) + " pages")
              << " deleted (" << after.pageCount()
              << (after.pageCount() == 1 ? " page left)" : " pages left)") << SavedAgain(resaved)
              << "\n";
  }
  return 0;
}

}  // namespace vgif
