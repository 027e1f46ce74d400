/*
 * Turns a command's raw arguments into checked values, decides whether an output file may be
 * written, and words the messages that commands print. Parse sorts argv into an Args, and the
 * functions that take an Args then read one option each from it. A bad command line is thrown as
 * UsageError, while a page or output file that will not do is thrown as Error. CheckOutput belongs
 * before the work, since it compares the files as they stand on disk, and LockWhenInPlace belongs
 * before the input is read. State is kept between calls only in Progress, which remembers whether
 * a bar is on the screen.
 */
#include "CommandSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <utility>

#include "PageSelection.h"
#include "vantor/gif/ClipColors.h"
#include "vantor/gif/Lossy.h"
#include "vantor/gif/PageEdits.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

Args Parse(const std::string& command, int argc, char** argv, int first,
           const std::set<std::string>& flagNames, const std::set<std::string>& valueNames) {
  Args args;
  bool optionsDone = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    // The first "--" is dropped and everything after it is positional; a second "--" is then an
    // ordinary argument.
    if (!optionsDone && a == "--") {
      optionsDone = true;
      continue;
    }
    // A lone "-" is positional because it names a standard stream. A dash followed by a digit is
    // positional too, so a page such as -1 is not mistaken for an option.
    if (optionsDone || a.size() < 2 || a[0] != '-' ||
        (a[0] == '-' && a.size() >= 2 && std::isdigit(static_cast<unsigned char>(a[1])))) {
      args.positional.push_back(a);
      continue;
    }
    // Help only sets a mark and the loop goes on, so an unknown option after it still throws.
    if (a == "--help" || a == "-h") {
      args.help = true;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    // Only names that begin with "--" are split, and at the first '=': "--name=a=b" gives the
    // value "a=b". A short option with '=' in it stays whole.
    if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    // A flag written with "=value" does not match here and ends as an unknown option, unless the
    // name also takes values. Flags are a set, so repeating one does no harm.
    if (flagNames.count(name) && !inlineValue) {
      args.flags.insert(name);
    } else if (valueNames.count(name)) {
      if (!inlineValue) {
        // The next argument is taken whatever it looks like, which is what lets "--page -1" work.
        // Advancing i keeps the value from being parsed again as an argument of its own.
        if (i + 1 >= argc) throw UsageError{command, "option " + name + " needs a value"};
        value = argv[++i];
      }
      if (args.values.count(name)) throw UsageError{command, "option " + name + " given twice"};
      args.values[name] = value;
    } else {
      throw UsageError{command, "unknown option " + name};
    }
  }
  return args;
}

const char* const kDelayWords =
    "a time: a number of milliseconds (100), or with a unit (100ms, 10cs, 0.1s)";

int64_t ParseInteger(const std::string& command, const std::string& option, const std::string& text,
                     int64_t low, int64_t high) {
  // strtoll reports overflow only through errno and does not reset it on success, so an ERANGE
  // left by an earlier call would refuse a good number.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // Empty text needs its own test: strtoll would read nothing, stop at the terminator and return
  // 0, which passes wherever the range includes 0. "12x" fails because the parse stops at the x.
  // Callers rely on the range to make their narrowing casts lossless.
  if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
    throw UsageError{command, option + " takes a whole number from " + std::to_string(low) +
                                  " to " + std::to_string(high) + ", not '" + text + "'"};
  return value;
}

Limits LimitsFrom(const std::string& command, const Args& args) {
  Limits limits;
  // This replaces the whole struct, so it has to come before the other options; after them it
  // would wipe out --max-pixels and --strict.
  if (args.Has("--no-limits")) limits = Limits::None();
  if (auto v = args.Value("--max-pixels"))
    limits.maxPixelsPerPage = uint64_t(ParseInteger(command, "--max-pixels", *v, 1, INT64_MAX));
  limits.strict = args.Has("--strict");
  return limits;
}

int32_t ThreadsFrom(const std::string& command, const Args& args) {
  auto v = args.Value("--threads");
  return v ? int32_t(ParseInteger(command, "--threads", *v, 1, 1024)) : 0;
}

int32_t LossyFrom(const std::string& command, const Args& args) {
  auto v = args.Value("--lossy");
  return v ? int32_t(ParseInteger(command, "--lossy", *v, 0, Vantor::Gif::kMaxLossyLevel)) : 0;
}

std::string DamageText(const Damage& damage, int32_t completePages) {
  std::string text;
  const std::string what = damage.truncated ? "truncated" : "damaged";
  const std::string why = damage.truncated ? "" : " (" + damage.reason + ")";
  if (damage.page > 0) {
    text = "page " + std::to_string(damage.page) + " is " + what;
    // Zero rows and some rows are worded differently, and a negative count adds nothing about
    // rows.
    if (damage.rowsDecoded == 0)
      text += " before its first row";
    else if (damage.rowsDecoded > 0)
      text += " after row " + std::to_string(damage.rowsDecoded);
  } else {
    // Without a page number the damage lies between pages, so the place is given by the page
    // before it.
    text = "the file is " + what + " after page " + std::to_string(damage.afterPage);
  }
  text += why + "; " + std::to_string(completePages) +
          (completePages == 1 ? " complete page" : " complete pages");
  return text;
}

void WarnAboutDamage(GifReader& gif) {
  if (std::optional<Damage> damage = gif.damage())
    std::fprintf(stderr, "vgif: %s: %s\n", OneLine(gif.path()).c_str(),
                 OneLine(DamageText(*damage, gif.completePages())).c_str());
}

// Works byte by byte and keeps the length. Bytes from 0x80 up pass through, so UTF-8 names stay
// readable; without the cast they would be negative where char is signed and would all turn into
// '?'.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

const char* DisposalName(uint32_t disposal) {
  switch (disposal) {
    case kDisposalUnspecified:
      return "unspecified";
    case kDisposalKeep:
      return "keep";
    case kDisposalClearToBackground:
      return "clear to background";
    case kDisposalRestorePrevious:
      return "restore previous";
    default:
      return "reserved";
  }
}

// The choice is made once, here; later code only ever turns enabled_ off. Descriptor 2 is standard
// error, so a redirected log gets no bar.
Progress::Progress(std::string label, size_t total, bool long_work)
    : label_(std::move(label)), total_(total), enabled_(long_work && total > 0 && isatty(2)) {}

Progress::~Progress() {
  Clear();
}

void Progress::Clear() {
  // The bar goes once the work is done (or has failed), so that what comes
  // next, a report or an error line, starts on a clean line of its own.
  if (!drawn_) return;
  // The carriage return goes back to the first column and the escape sequence erases to the end of
  // the line. With drawn_ reset, a second call, such as the destructor's after a finished Update,
  // prints nothing.
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

void Progress::Update(size_t done) {
  if (!enabled_) return;
  // Reaching the total ends the bar for good. It also leaves done below total_ for the code that
  // follows, so the division is never by zero and the filled part never exceeds the width.
  if (done >= total_) {
    enabled_ = false;
    Clear();
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // Redraws are held to one per 100 ms so that fast loops do not flood the terminal. The first
  // draw is never held back, because drawn_ is still false.
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  drawn_ = true;
  const int width = 40;
  // With 30 of 120 done this is 0.25 * 40, so 10 marks and 30 dots.
  int filled = int(double(done) / double(total_) * width);
  std::fprintf(stderr, "\r%s [%s%s] %zu/%zu", label_.c_str(),
               std::string(size_t(filled), '#').c_str(),
               std::string(size_t(width - filled), '.').c_str(), done, total_);
  std::fflush(stderr);
}

void Progress::Update(size_t done, size_t total) {
  // The new total has to be stored first, since the other Update measures done against it.
  total_ = total;
  Update(done);
}

bool LongWork(size_t pages, uint64_t pixelsPerPage) {
  // Either many pages or many pixels will do: 4 pages of 2048x2048 make exactly 2^24 pixels and
  // count as long. The product is only formed for fewer than 16 pages.
  return pages >= 16 || uint64_t(pages) * pixelsPerPage >= (uint64_t(1) << 24);
}

std::string OnePositional(const std::string& command, const Args& args, const char* what) {
  if (args.positional.empty()) throw UsageError{command, std::string("missing ") + what};
  if (args.positional.size() > 1)
    throw UsageError{command, "unexpected argument '" + OneLine(args.positional[1]) + "'"};
  return args.positional[0];
}

FrameColorOptions ColorsFrom(const std::string& cmd, const Args& args) {
  // Options that are not given leave the defaults of FrameColorOptions as they are.
  FrameColorOptions colors;
  if (auto v = args.Value("--colors"))
    colors.colors = int32_t(ParseInteger(cmd, "--colors", *v, 2, 256));
  if (auto v = args.Value("--palette")) {
    if (*v == "clip")
      colors.scope = PaletteScope::Clip;
    else if (*v == "frame")
      colors.scope = PaletteScope::Frame;
    else
      throw UsageError{cmd, "--palette takes clip or frame, not '" + OneLine(*v) + "'"};
  }
  return colors;
}

void NoteRoundedDelays(const std::vector<uint32_t>& delays) {
  // Each delay that changes is named once, however many frames have it: a
  // video of 150 frames at 15 fps gets one "67 ms is kept as 70 ms".
  std::vector<uint32_t> named;
  for (uint32_t ms : delays)
    if (RoundDelayMs(ms) != ms && std::find(named.begin(), named.end(), ms) == named.end())
      named.push_back(ms);
  if (named.empty()) return;
  constexpr size_t kNamed = 3;
  std::string text;
  // Only the first pair carries the full wording. Five distinct delays read "A ms is kept as B ms,
  // C ms as D ms, E ms as F ms (and 2 other delays)".
  for (size_t i = 0; i < named.size() && i < kNamed; ++i)
    text += (i ? ", " : "") + std::to_string(named[i]) + (i ? " ms as " : " ms is kept as ") +
            std::to_string(RoundDelayMs(named[i])) + " ms";
  if (named.size() > kNamed)
    text += " (and " + std::to_string(named.size() - kNamed) + " other delays)";
  std::fprintf(stderr, "vgif: note: GIF keeps delays in hundredths of a second; %s\n",
               text.c_str());
}

uint32_t ParseDelay(const std::string& cmd, const std::string& text) {
  // A number, whole or with a decimal point, then an optional unit.
  size_t digits = 0;
  while (digits < text.size() &&
         (std::isdigit(static_cast<unsigned char>(text[digits])) || text[digits] == '.'))
    ++digits;
  const std::string number = text.substr(0, digits), unit = text.substr(digits);
  // A scale of 0 marks an unknown unit, which the check further down refuses. "0.1s" splits into
  // "0.1" and "s" and gives 0.1 * 1000 = 100 ms.
  const double scale = unit.empty() || unit == "ms" ? 1
                       : unit == "cs"               ? 10
                       : unit == "s"                ? 1000
                                                    : 0;
  char* end = nullptr;
  const double value = number.empty() ? -1 : std::strtod(number.c_str(), &end);
  const double ms = value * scale;
  // strtod alone would accept ".5" and "5.", so a point at either end is refused here, as is a
  // second point. The upper bound comes from the format: a GIF delay is a 16-bit count of
  // hundredths, and 65535 of them are 655350 ms.
  if (scale == 0 || number.empty() || number.front() == '.' || number.back() == '.' ||
      number.find('.') != number.rfind('.') || end != number.c_str() + number.size() ||
      !(ms >= 0) || ms > 655350.5)
    throw UsageError{cmd,
                     "--delay takes " + std::string(kDelayWords) + ", not '" + OneLine(text) + "'"};
  // Adding a half before the cut rounds to the nearest millisecond: 1.26cs is 12.6 ms and becomes
  // 13.
  return uint32_t(ms + 0.5);
}

std::optional<std::vector<uint32_t>> DelaysFrom(const std::string& cmd, const Args& args,
                                                size_t frames) {
  auto v = args.Value("--delay");
  auto fps = args.Value("--fps");
  if (v && fps) throw UsageError{cmd, "--delay and --fps both give the delay; give one"};
  std::vector<uint32_t> delays;
  if (fps) {
    char* end = nullptr;
    // strtod also takes leading spaces, signs, "inf" and "nan", hence the test for a leading
    // digit. The lower bound is written as a negation so that a value that is not a number fails
    // it.
    const double rate = std::strtod(fps->c_str(), &end);
    if (fps->empty() || end != fps->c_str() + fps->size() || !(rate >= 0.01) || rate > 1000 ||
        !std::isdigit(static_cast<unsigned char>(fps->front())))
      throw UsageError{cmd, "--fps takes frames per second, a number from 0.01 to 1000, not '" +
                                OneLine(*fps) + "'"};
    // 15 fps gives 66.67 + 0.5, cut to 67 ms, for each frame.
    delays.assign(frames, uint32_t(1000.0 / rate + 0.5));
  } else if (v) {
    std::string item;
    std::istringstream list(*v);
    while (std::getline(list, item, ',')) delays.push_back(ParseDelay(cmd, item));
    // getline yields no item for empty text and none after a final comma, so "100," would pass as
    // a single delay. Parsing empty text is done for the usage error it throws.
    if (delays.empty() || v->back() == ',') ParseDelay(cmd, "");
    // A single time stands for every frame. A longer list has to match the frame count exactly:
    // "10,20" for 3 frames is refused.
    if (delays.size() == 1) delays.resize(frames, delays.front());
    if (delays.size() != frames)
      throw UsageError{cmd, "--delay gives " + std::to_string(delays.size()) + " delays for " +
                                std::to_string(frames) + " frames"};
  } else {
    return std::nullopt;
  }
  NoteRoundedDelays(delays);
  return delays;
}

std::optional<uint32_t> DelayFrom(const std::string& cmd, const Args& args) {
  // Asking for one frame guarantees that front() exists, and makes a list of two or more times a
  // usage error.
  auto delays = DelaysFrom(cmd, args, 1);
  if (!delays) return std::nullopt;
  return delays->front();
}

int32_t PageFrom(const std::string& cmd, const Args& args, const std::string& file, int32_t count,
                 int32_t fallback, bool pastEnd) {
  auto v = args.Value("--page");
  int32_t page = fallback;
  if (v) {
    // The text is parsed before anything else, ahead of the shortcut for appending. That shortcut
    // compares text: with 12 pages and pastEnd, "13" returns 13. The sum is widened to 64 bits so
    // that the largest count cannot overflow.
    const PageSelection selection = PageSelection::Parse(cmd, "--page", *v);
    // The page after the last, where an insert appends, is no page of the
    // file: it is named by its number alone.
    if (pastEnd && *v == std::to_string(int64_t(count) + 1)) return count + 1;
    page = selection.One(file, count);
  }
  // The fallback goes through the same check, so a default of page 1 is refused for a file with 0
  // pages.
  if (page < 1 || page > count + (pastEnd ? 1 : 0))
    throw Error(file, 0,
                "no page " + (v ? *v : std::to_string(page)) + " (the file has " +
                    std::to_string(count) + (count == 1 ? " page)" : " pages)"));
  return page;
}

void Warn(const std::string& file, const std::string& text) {
  std::fprintf(stderr, "vgif: warning: %s: %s\n", OneLine(file).c_str(), OneLine(text).c_str());
}

void WarnLeftOut(const std::string& file, const std::vector<std::string>& leftOut) {
  if (leftOut.empty()) return;
  constexpr size_t kNamed = 4;
  std::string text = "left out what the codec cannot write: ";
  // Six entries print the first four and then "and 2 more such blocks".
  for (size_t i = 0; i < leftOut.size() && i < kNamed; ++i)
    text += (i == 0 ? "" : "; ") + leftOut[i];
  if (leftOut.size() > kNamed)
    text += "; and " + std::to_string(leftOut.size() - kNamed) + " more such blocks";
  Warn(file, text);
}

void WarnOutsideScreen(const std::string& file, const std::string& what, int32_t left, int32_t top,
                       int32_t width, int32_t height, uint32_t screenWidth, uint32_t screenHeight) {
  // The sums are made in 64 bits, since a position and a size near the 32-bit maximum would
  // overflow. Touching the edge is allowed: a width of 10 at 90 on a screen 100 wide gives no
  // warning.
  if (int64_t(left) + width <= int64_t(screenWidth) &&
      int64_t(top) + height <= int64_t(screenHeight))
    return;
  Warn(file, what + " (" + std::to_string(width) + "x" + std::to_string(height) + " at " +
                 std::to_string(left) + "," + std::to_string(top) + ") reaches outside the " +
                 std::to_string(screenWidth) + "x" + std::to_string(screenHeight) +
                 " screen; viewers show only the part on the screen");
}

namespace {

std::string Lower(std::string text) {
  // tolower is undefined for negative values other than EOF, which a plain char may hold for bytes
  // from 0x80 up.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string FormatOfName(const std::string& path) {
  static const std::pair<const char*, const char*> kExtensions[] = {
      {".gif", "GIF"},   {".png", "PNG"},  {".apng", "PNG"}, {".jpg", "JPEG"},  {".jpeg", "JPEG"},
      {".webp", "WebP"}, {".bmp", "BMP"},  {".tif", "TIFF"}, {".tiff", "TIFF"}, {".avif", "AVIF"},
      {".heic", "HEIC"}, {".ico", "ICO"},  {".svg", "SVG"},  {".pdf", "PDF"},   {".psd", "PSD"},
      {".mp4", "MP4"},   {".webm", "WebM"}};
  // Only the last path component is searched, so a dot in a directory name is not taken for an
  // extension.
  auto slash = path.rfind('/');
  const std::string base = Lower(slash == std::string::npos ? path : path.substr(slash + 1));
  auto dot = base.rfind('.');
  // A name whose only dot comes first, such as ".gif", is a hidden file without an extension.
  if (dot == std::string::npos || dot == 0) return "";
  const std::string extension = base.substr(dot);
  for (const auto& [ending, format] : kExtensions)
    if (extension == ending) return format;
  return "";
}

std::string FormatOfContent(const std::string& path) {
  struct stat st {};
  // The kind of file is settled before open, because opening a FIFO for reading could block until
  // a writer appears.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return "";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  // Twelve bytes are what the longest test needs: WebP has "RIFF" at 0 and "WEBP" at 8. Only the
  // bytes really read are compared, so a shorter file is not matched against the zero padding.
  unsigned char head[12] = {};
  ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  if (got <= 0) return "";
  const std::string bytes(reinterpret_cast<char*>(head), size_t(got));
  if (bytes.rfind("GIF8", 0) == 0) return "GIF";
  if (bytes.rfind("\x89PNG", 0) == 0) return "PNG";
  if (bytes.rfind("\xFF\xD8\xFF", 0) == 0) return "JPEG";
  if (bytes.rfind("BM", 0) == 0) return "BMP";
  // The size is tested before substr, which throws when its start lies past the end of the string.
  if (bytes.rfind("RIFF", 0) == 0 && bytes.size() >= 12 && bytes.substr(8, 4) == "WEBP")
    return "WebP";
  if (bytes.rfind("II*", 0) == 0 || bytes.rfind("MM\x00*", 0) == 0) return "TIFF";
  // Unrecognised content gets a name instead of an empty string, so CheckOutputFormat refuses to
  // overwrite it as well.
  return "data";
}

void CheckOutputFormat(const std::string& path, const std::string& format, bool force,
                       const std::string& hint) {
  if (force || IsStandardOutput(path)) return;
  // The name is judged first and the existing content second. An empty answer passes either test,
  // so an unknown extension or a missing file raises no objection.
  const std::string named = FormatOfName(path);
  if (!named.empty() && named != format)
    throw Error(path, 0,
                "the name says " + named + " but this writes a " + format + " file; " + hint +
                    " (--force writes it anyway)");
  const std::string held = FormatOfContent(path);
  if (!held.empty() && held != format)
    throw Error(
        path, 0,
        "is " +
            (held == "data" ? std::string("not a ") + format + " file" : "a " + held + " file") +
            " and would be overwritten; " + hint + " (--force overwrites it)");
}

namespace {

// Device and inode of the regular file `name` leads to, links followed;
// nothing when there is none (yet). A terminal, a FIFO or /dev/null may well
// be both read and written: only a file can be overwritten.
std::optional<std::pair<dev_t, ino_t>> Identity(const std::string& name, int standardFd) {
  struct stat st {};
  // "-" has no path to look up, so the open descriptor is asked instead; the caller's standardFd
  // says whether it means input or output.
  if (name == "-" ? ::fstat(standardFd, &st) != 0 : ::stat(name.c_str(), &st) != 0)
    return std::nullopt;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Both numbers are needed, since an inode is unique only within its device.
  return std::make_pair(st.st_dev, st.st_ino);
}

}  // namespace

void CheckOutput(const std::string& path, const std::string& format,
                 const std::vector<std::string>& inputs, bool force, const std::string& hint,
                 const std::optional<std::string>& edited) {
  if (force) return;
  const bool toStandardOutput = IsStandardOutput(path);
  // Because "-" is resolved through the descriptor, output redirected by the shell onto an input
  // file is caught too. A target that does not exist yet has no identity and matches no input.
  const auto target = Identity(path, STDOUT_FILENO);
  const auto sameFile = [&](const std::string& input) {
    const auto identity = Identity(input, STDIN_FILENO);
    return target && identity && *target == *identity;
  };
  // Writing the file an edit works on is the edit itself.
  if (edited && !toStandardOutput && sameFile(*edited)) return;
  for (const std::string& input : inputs)
    if (sameFile(input))
      throw Error(path, 0,
                  (input == path  ? std::string("is an input of this command")
                   : input == "-" ? std::string("is the file standard input reads")
                                  : "is the same file as the input " + input) +
                      " and would be overwritten; name another file (--force overwrites it)");
  // force is known to be false by now, so the name and content checks apply in full.
  CheckOutputFormat(path, format, false, hint);
}

bool IsStandardOutput(const std::string& path) {
  if (path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1")
    return true;
  struct stat named {
  }, out{};
  // A path counts whatever kind of file it is, if standard output is already open on the same one.
  // When either lookup fails the answer is false.
  return ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
         named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

void LockWhenInPlace(const std::string& in, const std::string& out,
                     std::optional<Vantor::Gif::LockedForEdit>& hold) {
  struct stat source {
  }, target{};
  // Only the source is tested for being a regular file, because an equal device and inode make the
  // target that same file. In each of these cases hold is left untouched.
  if (::stat(in.c_str(), &source) != 0 || !S_ISREG(source.st_mode) ||
      ::stat(out.c_str(), &target) != 0 || source.st_dev != target.st_dev ||
      source.st_ino != target.st_ino)
    return;
  try {
    // The lock is built inside the caller's optional, so it outlives this function. If building it
    // throws, hold is left empty and the command carries on without a lock.
    hold.emplace(in);
  } catch (const Vantor::Gif::Error&) {
    // The rewrite says why the file cannot be read.
  }
}

std::optional<uint16_t> LoopFrom(const std::string& cmd, const Args& args,
                                 std::optional<uint16_t> fallback) {
  auto v = args.Value("--loop");
  if (!v) return fallback;
  // An empty result means that no loop block is written, so "none" overrides a fallback that holds
  // a count. It differs from 0, which is returned as a number.
  if (*v == "none") return std::nullopt;
  return uint16_t(ParseInteger(cmd, "--loop", *v, 0, 65535));
}

void ReportWritten(const std::string& out, const RewriteReport& report) {
  // When the file itself goes to standard output, the report must not mix with its bytes.
  std::ostream& told = IsStandardOutput(out) ? std::cerr : std::cout;
  told << "wrote " << OneLine(out) << " (" << report.pages
       << (report.pages == 1 ? " page" : " pages");
  if (!IsStandardOutput(out)) told << ", " << report.bytesAfter << " bytes";
  told << ")\n";
}

}  // namespace vgif
