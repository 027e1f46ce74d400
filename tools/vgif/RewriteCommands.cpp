// vgif optimize and vgif coalesce: an existing animation rewritten with the
// smallest pages that show the same frames, or with every page a full frame.
#include <iostream>
#include <optional>
#include <set>

#include "CommandSupport.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"

namespace vgif {

using namespace Vantor::Gif;

// Written by hand beside the code: an option added to or taken from RewriteCommand's Parse call
// has to be changed here too.
const char* const kOptimizeHelp =
    "usage: vgif optimize FILE.gif [-o OUT.gif] [--lossy L] [--merge-duplicates]\n"
    "                     [--threads N] [--max-pixels N] [--no-limits] [--force]\n"
    "\n"
    "Rewrites the animation with the smallest pages found that show exactly the\n"
    "same frames: every page after the first covers only what changed, unchanged\n"
    "pixels in it become transparent where that is smaller, each page's disposal\n"
    "is chosen to suit the next, and one colour table serves every page when the\n"
    "colours fit. Screen, loop count, delays and the comment in front of each page\n"
    "are kept (a warning names what the codec cannot write again: a comment behind\n"
    "the last page or a second one in front of a page, other application blocks).\n"
    "The new file's frames are compared with the old ones before it replaces\n"
    "FILE.gif (or is written as OUT.gif); the file is changed whole or not at all.\n"
    "FILE.gif may be - for standard input, and OUT.gif - for standard output.\n"
    "\n"
    "  -o PATH      write the result there instead of replacing FILE.gif (-:\n"
    "               standard output, with no report)\n"
    "  --lossy L    smaller still: each pixel may show a colour of its page's palette\n"
    "               up to L away from its own (distance in RGB, 0-255 a channel); the\n"
    "               new frames are then checked to lie within L of the old ones\n"
    "  --merge-duplicates  neighbouring frames that show the same picture become\n"
    "               one page shown as long as they were together (a page holds at\n"
    "               most 655350 ms; a longer run stays split); a page with a\n"
    "               comment of its own or waiting for user input stays as it is.\n"
    "               The check compares what is shown over time (see vgif diff\n"
    "               --timeline)\n"
    "  --threads N  frames planned at once (default: one per core; 1: one at a\n"
    "               time); the file is the same either way\n"
    "  --max-pixels N  refuse pages and screens of more than N pixels (default 67108864)\n"
    "  --no-limits  no limit on pixels per page, per screen or per byte of the file\n"
    "  --force      write PATH even when its name or content says another format\n";

// The usage line lists what coalesce runs with; --lossy, --threads and --merge-duplicates are not
// among it.
const char* const kCoalesceHelp =
    "usage: vgif coalesce FILE.gif [-o OUT.gif] [--max-pixels N] [--no-limits] [--force]\n"
    "\n"
    "Rewrites the animation with every page a full frame at 0,0 as it is shown,\n"
    "for tools that edit frames one by one. A frame that shows more colours than\n"
    "one page can hold is refused. Comments are kept as by optimize. The file is\n"
    "changed whole or not at all. -o, - and the options are those of optimize.\n";

namespace {

// Runs both commands. `cmd` decides the options accepted, the help text, the progress label and
// the library call, and it heads the usage errors, so it must be exactly "optimize" to get the
// optimizer; another name is treated as coalesce.
int RewriteCommand(const std::string& cmd, int argc, char** argv) {
  std::set<std::string> flags = {"--no-limits", "--force"};
  if (cmd == "optimize") flags.insert("--merge-duplicates");
  // --lossy is listed for coalesce as well, so that the check below can answer it with the
  // commands that do have it.
  Args args =
      Parse(cmd, argc, argv, 2, flags,
            cmd == "optimize" ? std::set<std::string>{"-o", "--max-pixels", "--lossy", "--threads"}
                              : std::set<std::string>{"-o", "--max-pixels", "--lossy"});
  if (args.help) return std::cout << (cmd == "optimize" ? kOptimizeHelp : kCoalesceHelp), 0;
  if (cmd != "optimize" && args.Has("--lossy"))
    throw UsageError{cmd, "--lossy is an option of optimize, create and colors"};
  const std::string in = OnePositional(cmd, args, "FILE.gif");
  // Without -o the output path is the input path, which makes replacing the file the default.
  const std::string out = args.Value("-o").value_or(in);
  CheckOutput(out, "GIF", {in}, args.Has("--force"), "use a .gif name", in);
  FrameOptions options;
  options.limits = LimitsFrom(cmd, args);
  options.lossy = LossyFrom(cmd, args);
  options.mergeDuplicates = args.Has("--merge-duplicates");
  // Left alone when the option is missing, so the default in FrameOptions stands.
  if (args.Has("--threads")) options.threads = ThreadsFrom(cmd, args);
  // Declared at function level and filled before the first read of the file, so the hold spans the
  // page count, the rewrite and the report.
  std::optional<LockedForEdit> hold;
  LockWhenInPlace(in, out, hold);
  RewriteReport report;
  {
    // Every pass over the file counts, so the bar moves while the frames
    // are read, made into pages and checked.
    const int32_t pages = GifReader(in, options.limits).pageCount();
    Progress progress(cmd == "optimize" ? "optimizing" : "coalescing", 1,
                      LongWork(size_t(pages), 0));
    // The callback refers to `progress`, which ends with this block, while `options` lives on.
    // Passing `options` to another call after the block would leave it calling into a destroyed
    // object.
    options.progress = [&progress](size_t done, size_t total) { progress.Update(done, total); };
    report =
        cmd == "optimize" ? OptimizeGifFile(in, out, options) : CoalesceGifFile(in, out, options);
  }
  WarnLeftOut(out, report.leftOut);
  // Where the GIF goes to standard output, the report goes to standard
  // error: the GIF is all that may appear on the first.
  std::ostream& told = IsStandardOutput(out) ? std::cerr : std::cout;
  told << OneLine(out) << ": " << report.pages << (report.pages == 1 ? " page, " : " pages, ")
       << report.bytesBefore << " -> " << report.bytesAfter << " bytes";
  // Guards the division. The share is worked out in whole tenths of a percent and cut, not
  // rounded: 3000 -> 2000 bytes gives 2000 * 1000 / 3000 = 666, shown as 66.6%.
  if (report.bytesBefore > 0)
    told << " (" << (report.bytesAfter * 1000 / report.bytesBefore) / 10.0 << "%)";
  told << "\n";
  return 0;
}

}  // namespace

int Optimize(int argc, char** argv) {
  return RewriteCommand("optimize", argc, argv);
}
int Coalesce(int argc, char** argv) {
  return RewriteCommand("coalesce", argc, argv);
}

}  // namespace vgif
