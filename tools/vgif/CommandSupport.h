// Pieces shared by the vgif commands: argument parsing, message and JSON
// text, the progress bar, and the declarations of each command.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vantor/gif/ClipColors.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/GifFile.h"

namespace vgif {

// A mistake in the command line: reported with a pointer to --help.
struct UsageError {
  std::string command;
  std::string message;
};

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  bool help = false;

  bool Has(const std::string& name) const { return flags.count(name) || values.count(name); }
  std::optional<std::string> Value(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

// Splits argv[first..] into positional arguments, flags and options with a
// value ("--name value" or "--name=value"); throws UsageError on anything else.
Args Parse(const std::string& command, int argc, char** argv, int first,
           const std::set<std::string>& flagNames, const std::set<std::string>& valueNames);
int64_t ParseInteger(const std::string& command, const std::string& option, const std::string& text,
                     int64_t low, int64_t high);
// --max-pixels and --strict.
Vantor::Gif::Limits LimitsFrom(const std::string& command, const Args& args);
// --threads N (1 to 1024); 0, the library's choice of one per core, without it.
int32_t ThreadsFrom(const std::string& command, const Args& args);
// --lossy L (0 to 255, the distance in RGB a pixel's colour may move); 0 without it.
int32_t LossyFrom(const std::string& command, const Args& args);
// One warning line on standard error when the reader read around damage
// ("vgif: anim.gif: page 175 is truncated after row 83; 174 complete pages").
void WarnAboutDamage(Vantor::Gif::GifReader& gif);
// The words of that line after the file's name.
std::string DamageText(const Vantor::Gif::Damage& damage, int32_t completePages);
// The single positional argument of a command; throws UsageError otherwise.
std::string OnePositional(const std::string& command, const Args& args, const char* what);

// Text for a one-line message: control characters shown as '?'.
std::string OneLine(const std::string& text);
const char* DisposalName(uint32_t disposal);

// A progress bar on standard error, shown only when it is a terminal and
// the work is long enough to be worth it. It is cleared when the work is
// done (Update with the total) and when it goes out of scope, leaving the
// line to what follows.
class Progress {
 public:
  Progress(std::string label, size_t total, bool long_work);
  ~Progress();
  void Update(size_t done);
  // For work whose total is learnt as it goes; shown only once the total
  // makes it long work.
  void Update(size_t done, size_t total);

 private:
  void Clear();

  std::string label_;
  size_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};
bool LongWork(size_t pages, uint64_t pixelsPerPage);

// --colors N and --palette clip|frame of create and append; the caller adds
// the depth, the dithering and whether the frames are optimised.
Vantor::Gif::FrameColorOptions ColorsFrom(const std::string& cmd, const Args& args);

// What --delay takes, for messages: a bare number is milliseconds; 100ms,
// 10cs and 0.1s say the unit.
extern const char* const kDelayWords;
// One such time, in milliseconds (at most 655350).
uint32_t ParseDelay(const std::string& cmd, const std::string& text);
// --delay TIME, or --fps N (1000/N ms), empty when neither is given. GIF
// keeps hundredths of a second: a delay that is not a multiple of 10 ms is
// rounded, with one note on standard error.
std::optional<uint32_t> DelayFrom(const std::string& cmd, const Args& args);
// --delay TIME or TIME,TIME,... (one per frame), or --fps N, for `frames`
// frames; empty when not given.
std::optional<std::vector<uint32_t>> DelaysFrom(const std::string& cmd, const Args& args,
                                                size_t frames);
// --loop N|none: the loop count to write (none: no loop block), or
// `fallback` without the option.
std::optional<uint16_t> LoopFrom(const std::string& cmd, const Args& args,
                                 std::optional<uint16_t> fallback);
// "wrote OUT (N pages, B bytes)", on standard error when the file itself
// went to standard output.
void ReportWritten(const std::string& out, const Vantor::Gif::RewriteReport& report);
// Writes the note about rounded delays once for all of `delays`.
void NoteRoundedDelays(const std::vector<uint32_t>& delays);

// --page naming one page (a number; -1 the last page, -2 the one before; a
// range or list is refused, see PageSelection): the page number from 1 (or
// `fallback` when the option is missing), checked against `count` pages
// (`count` + 1 is allowed when `pastEnd`).
int32_t PageFrom(const std::string& cmd, const Args& args, const std::string& file, int32_t count,
                 int32_t fallback, bool pastEnd = false);

// One warning line on standard error: "vgif: warning: FILE: text".
void Warn(const std::string& file, const std::string& text);
// One warning line for what an edit left out because the codec cannot
// write it (nothing when the list is empty); the first few are named.
void WarnLeftOut(const std::string& file, const std::vector<std::string>& leftOut);
// Warns when a page of w x h at (left, top) reaches outside the screen.
void WarnOutsideScreen(const std::string& file, const std::string& what, int32_t left, int32_t top,
                       int32_t width, int32_t height, uint32_t screenWidth, uint32_t screenHeight);

// Output names. A command that writes one format refuses a name or an
// existing file that says another, unless --force is given, so that a
// forgotten argument cannot overwrite an input.
//
// The format the name's extension stands for ("PNG", "GIF", "JPEG"...), or
// empty for a name without a known image extension.
std::string FormatOfName(const std::string& path);
// The format the file's first bytes show; empty when it is missing, empty,
// not a regular file or of no format known here ("data" for other bytes).
std::string FormatOfContent(const std::string& path);
// Throws Error unless `path` may receive a file of `format`: its name must
// not say another image format and an existing file there must be of that
// format (or empty), unless `force`. `hint` ends the message.
void CheckOutputFormat(const std::string& path, const std::string& format, bool force,
                       const std::string& hint);
// The one rule for what a command writes, checked before any work: unless
// `force`, `path` is refused when it is one of the command's `inputs` (the
// same file however it is named: links followed, device and inode compared;
// "-" is standard input among the inputs and standard output as `path`), or
// when CheckOutputFormat refuses it. An edit in place names the file it
// edits as `edited`: `path` being that very file is then what was asked for,
// and the file keeps its format.
void CheckOutput(const std::string& path, const std::string& format,
                 const std::vector<std::string>& inputs, bool force, const std::string& hint,
                 const std::optional<std::string>& edited = std::nullopt);
// True when writing `path` reaches this process's standard output ("-",
// /dev/stdout or the very file standard output is), where a command prints
// no report of its own.
bool IsStandardOutput(const std::string& path);
// For a rewrite of `in` as `out` that is the same regular file: reading the
// file and writing it anew are then one edit, so the edit's lock is taken
// into `hold` before the read and another edit waits for it instead of
// being overwritten by a rewrite of what was read before it. Nothing when
// they differ or the file cannot be locked (the rewrite then says why it
// cannot be read).
void LockWhenInPlace(const std::string& in, const std::string& out,
                     std::optional<Vantor::Gif::LockedForEdit>& hold);

// The commands: each returns the exit status, prints its help for --help
// and throws UsageError or Vantor::Gif::Error on failure.
struct Command {
  const char* name;
  const char* help;
  int (*run)(int argc, char** argv);
  int failureStatus = 1;  // exit status after an error message
};
int Info(int argc, char** argv);
int Extract(int argc, char** argv);
int Create(int argc, char** argv);
int Append(int argc, char** argv);
int Insert(int argc, char** argv);
int Replace(int argc, char** argv);
int Delete(int argc, char** argv);
int Comment(int argc, char** argv);
int Set(int argc, char** argv);
int Sheet(int argc, char** argv);
int Diff(int argc, char** argv);
int Optimize(int argc, char** argv);
int Coalesce(int argc, char** argv);
int Crop(int argc, char** argv);
int Resize(int argc, char** argv);
int Colors(int argc, char** argv);
int Rotate(int argc, char** argv);
int Flip(int argc, char** argv);
int Cat(int argc, char** argv);
int Select(int argc, char** argv);
extern const char* const kInfoHelp;
extern const char* const kExtractHelp;
extern const char* const kCreateHelp;
extern const char* const kAppendHelp;
extern const char* const kInsertHelp;
extern const char* const kReplaceHelp;
extern const char* const kDeleteHelp;
extern const char* const kCommentHelp;
extern const char* const kSetHelp;
extern const char* const kSheetHelp;
extern const char* const kDiffHelp;
extern const char* const kOptimizeHelp;
extern const char* const kCoalesceHelp;
extern const char* const kCropHelp;
extern const char* const kResizeHelp;
extern const char* const kColorsHelp;
extern const char* const kRotateHelp;
extern const char* const kFlipHelp;
extern const char* const kCatHelp;
extern const char* const kSelectHelp;

}  // namespace vgif
