#include "Commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace vgif {

namespace {

using namespace Vantor::Gif;

// A mistake in the command line: reported with a pointer to --help.
struct UsageError {
  std::string command;
  std::string message;
};

// ---------------------------------------------------------------------------
// Help texts
// ---------------------------------------------------------------------------

const char* const kMainHelp =
    "usage: vgif COMMAND [ARGUMENTS]\n"
    "\n"
    "Inspect, extract, create and edit GIF files.\n"
    "\n"
    "commands:\n"
    "  info FILE [--json]                     screen, loop count and every page\n"
    "  extract FILE [--page N | --all] [--raw] -o PATH\n"
    "                                         pages as PNG files\n"
    "  create OUT.gif FRAME.png...            a new GIF from PNG frames\n"
    "  append FILE.gif FRAME.png              add a page at the end\n"
    "  insert FILE.gif FRAME.png --page N     add a page in front of page N\n"
    "  replace FILE.gif FRAME.png --page N    put a new page in place of page N\n"
    "  delete FILE.gif --page N               remove page N\n"
    "  comment FILE.gif [--page N]            print the comment in force at a page\n"
    "\n"
    "'vgif COMMAND --help' describes a command. Exit status: 0 on success, 1 on\n"
    "an error, after a one-line message on standard error.\n";

const std::map<std::string, std::string>& CommandHelp() {
  static const std::map<std::string, std::string> help = {
      {"info",
       "usage: vgif info FILE [--json] [--max-pixels N]\n"
       "\n"
       "Prints the logical screen, the loop count and, for every page, its number,\n"
       "position, size, bits per pixel, compression, interlacing, delay in ms,\n"
       "disposal method, transparent index, user-input flag, colour count and the\n"
       "comment in force at it.\n"
       "\n"
       "  --json          one JSON object instead of text\n"
       "  --max-pixels N  refuse pages of more than N pixels (default 268435456)\n"},
      {"extract",
       "usage: vgif extract FILE [--page N | --all] [--raw] -o PATH [--max-pixels N]\n"
       "\n"
       "Writes pages as PNG files. By default a page is the composited frame, as a\n"
       "viewer shows it: RGBA at the size of the logical screen, with every earlier\n"
       "page and disposal applied. --raw writes the page's own rectangle instead,\n"
       "as a palette PNG holding the page's palette and its index values unchanged.\n"
       "\n"
       "  --page N   the page to write (default 1); PATH is the PNG file\n"
       "  --all      every page; PATH is a folder (made if missing) that receives\n"
       "             page-001.png, page-002.png, ...\n"
       "  --raw      the page's own pixels instead of the composited frame\n"
       "  -o PATH    where to write\n"},
      {"create",
       "usage: vgif create OUT.gif FRAME.png... [--delay MS] [--loop N] [--interlace]\n"
       "                   [--comment TEXT] [--bits N] [--dither]\n"
       "\n"
       "Writes a new GIF file with one page per PNG frame. Palette PNGs keep their\n"
       "palette and indices; other PNGs keep their exact colours when they fit, or\n"
       "are quantised (median cut in a perceptual colour space). Pixels with alpha\n"
       "below 128 become transparent. The file appears whole or not at all.\n"
       "\n"
       "  --delay MS      display time of each page in milliseconds (GIF keeps 1/100 s)\n"
       "  --loop N        add a loop block; 0 loops forever\n"
       "  --interlace     write interlaced pages\n"
       "  --comment TEXT  a comment in front of the first page\n"
       "  --bits N        bits per pixel, 1-8 (default: what the colours need)\n"
       "  --dither        Floyd-Steinberg dithering when colours are reduced\n"},
      {"append",
       "usage: vgif append FILE.gif FRAME.png [--delay MS] [--interlace] [--dither]\n"
       "\n"
       "Adds FRAME.png as the last page of FILE.gif. The page takes the file's bits\n"
       "per pixel. The file is changed whole or not at all.\n"},
      {"insert",
       "usage: vgif insert FILE.gif FRAME.png --page N [--delay MS] [--interlace] [--dither]\n"
       "\n"
       "Adds FRAME.png in front of page N of FILE.gif (N = page count + 1 appends).\n"
       "The file is changed whole or not at all.\n"},
      {"replace",
       "usage: vgif replace FILE.gif FRAME.png --page N [--delay MS] [--interlace] [--dither]\n"
       "\n"
       "Puts FRAME.png in place of page N of FILE.gif. The file is changed whole or\n"
       "not at all.\n"},
      {"delete",
       "usage: vgif delete FILE.gif --page N\n"
       "\n"
       "Removes page N (-1: the last page) from FILE.gif, with the blocks in front\n"
       "of it that belong to it. The only page of a file cannot be deleted.\n"},
      {"comment",
       "usage: vgif comment FILE.gif [--page N]\n"
       "\n"
       "Prints the text of the comment in force at page N (default 1): the latest\n"
       "comment in front of it. Prints nothing when there is none.\n"},
  };
  return help;
}

// ---------------------------------------------------------------------------
// Arguments
// ---------------------------------------------------------------------------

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

Args Parse(const std::string& command, int argc, char** argv, int first,
           const std::set<std::string>& flagNames, const std::set<std::string>& valueNames) {
  Args args;
  bool optionsDone = false;
  for (int i = first; i < argc; ++i) {
    std::string a = argv[i];
    if (!optionsDone && a == "--") {
      optionsDone = true;
      continue;
    }
    if (optionsDone || a.size() < 2 || a[0] != '-' ||
        (a[0] == '-' && a.size() >= 2 && std::isdigit(static_cast<unsigned char>(a[1])))) {
      args.positional.push_back(a);
      continue;
    }
    if (a == "--help" || a == "-h") {
      args.help = true;
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (flagNames.count(name) && !inlineValue) {
      args.flags.insert(name);
    } else if (valueNames.count(name)) {
      if (!inlineValue) {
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

int64_t ParseInteger(const std::string& command, const std::string& option, const std::string& text,
                     int64_t low, int64_t high) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || value < low || value > high)
    throw UsageError{command, option + " takes a whole number from " + std::to_string(low) +
                                  " to " + std::to_string(high) + ", not '" + text + "'"};
  return value;
}

Limits LimitsFrom(const std::string& command, const Args& args) {
  Limits limits;
  if (auto v = args.Value("--max-pixels"))
    limits.maxPixelsPerPage = uint64_t(ParseInteger(command, "--max-pixels", *v, 1, INT64_MAX));
  return limits;
}

// ---------------------------------------------------------------------------
// Output helpers
// ---------------------------------------------------------------------------

// Text for a one-line message: control characters shown as '?'.
std::string OneLine(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// The comment's bytes as JSON string content: valid UTF-8 kept, other bytes
// read as Latin-1, control characters escaped.
std::string JsonString(const std::string& bytes) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  auto put = [&out](uint32_t c) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", unsigned(c));
      out += buffer;
    } else if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  };
  for (size_t i = 0; i < n;) {
    uint32_t c = s[i];
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    bool valid = extra > 0 && extra < 4 && i + extra < n;
    uint32_t code = c & (0x3Fu >> extra);
    for (size_t k = 1; valid && k <= extra; ++k) {
      valid = (s[i + k] & 0xC0) == 0x80;
      code = (code << 6) | (s[i + k] & 0x3Fu);
    }
    static const uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (valid && code >= kMinimum[extra] && code <= 0x10FFFF &&
        !(code >= 0xD800 && code <= 0xDFFF)) {
      put(code);
      i += extra + 1;
    } else {
      put(c);  // a single byte: ASCII or Latin-1
      ++i;
    }
  }
  out += '"';
  return out;
}

const char* DisposalName(uint32_t disposal) {
  switch (disposal) {
    case 0:
      return "unspecified";
    case 1:
      return "keep";
    case 2:
      return "clear to background";
    case 3:
      return "restore previous";
    default:
      return "reserved";
  }
}

// A progress bar on standard error, shown only when it is a terminal and
// the work is long enough to be worth it.
class Progress {
 public:
  Progress(std::string label, size_t total, bool long_work)
      : label_(std::move(label)), total_(total), enabled_(long_work && total > 0 && isatty(2)) {}
  ~Progress() {
    if (enabled_ && drawn_) std::fprintf(stderr, "\r%*s\r", 60 + int(label_.size()), "");
  }
  void Update(size_t done) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && done < total_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;
    const int width = 40;
    int filled = int(double(done) / double(total_) * width);
    std::fprintf(stderr, "\r%s [%s%s] %zu/%zu", label_.c_str(),
                 std::string(size_t(filled), '#').c_str(),
                 std::string(size_t(width - filled), '.').c_str(), done, total_);
    std::fflush(stderr);
  }

 private:
  std::string label_;
  size_t total_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_{};
};

bool LongWork(size_t pages, uint64_t pixelsPerPage) {
  return pages >= 16 || uint64_t(pages) * pixelsPerPage >= (uint64_t(1) << 24);
}

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

std::string OnePositional(const std::string& command, const Args& args, const char* what) {
  if (args.positional.empty()) throw UsageError{command, std::string("missing ") + what};
  if (args.positional.size() > 1)
    throw UsageError{command, "unexpected argument '" + OneLine(args.positional[1]) + "'"};
  return args.positional[0];
}

int Info(int argc, char** argv) {
  const std::string cmd = "info";
  Args args = Parse(cmd, argc, argv, 2, {"--json"}, {"--max-pixels"});
  if (args.help) return std::cout << CommandHelp().at(cmd), 0;
  const std::string file = OnePositional(cmd, args, "FILE");
  GifReader gif(file, LimitsFrom(cmd, args));
  std::vector<PageInfo> pages;
  std::vector<std::optional<std::string>> comments;
  {
    Progress progress("reading pages", size_t(gif.pageCount()), gif.pageCount() >= 64);
    for (int32_t n = 1; n <= gif.pageCount(); ++n) {
      pages.push_back(gif.info(n));
      comments.push_back(gif.comment(n));
      progress.Update(size_t(n));
    }
  }
  std::ostringstream out;
  if (args.Has("--json")) {
    out << "{\"file\": " << JsonString(file) << ", \"screen\": {\"width\": " << gif.screenWidth()
        << ", \"height\": " << gif.screenHeight() << "}, \"loop\": ";
    if (gif.loopCount())
      out << *gif.loopCount();
    else
      out << "null";
    out << ", \"page_count\": " << gif.pageCount() << ", \"pages\": [";
    for (size_t i = 0; i < pages.size(); ++i) {
      const PageInfo& p = pages[i];
      const PageAttributes& a = p.attributes;
      out << (i ? ", " : "") << "{\"page\": " << p.page << ", \"left\": " << a.left
          << ", \"top\": " << a.top << ", \"width\": " << p.width << ", \"height\": " << p.height
          << ", \"bits_per_pixel\": " << p.bitsPerPixel
          << ", \"compression\": " << JsonString(p.compression)
          << ", \"interlaced\": " << (p.interlaced ? "true" : "false")
          << ", \"delay_ms\": " << a.delayMs << ", \"disposal\": " << a.disposal
          << ", \"transparent_index\": ";
      if (a.transparentIndex)
        out << int(*a.transparentIndex);
      else
        out << "null";
      out << ", \"user_input\": " << (a.userInput ? "true" : "false")
          << ", \"colors\": " << p.colorCount
          << ", \"comment\": " << (comments[i] ? JsonString(*comments[i]) : "null") << "}";
    }
    out << "]}\n";
  } else {
    out << OneLine(file) << ": GIF, screen " << gif.screenWidth() << "x" << gif.screenHeight()
        << ", ";
    if (!gif.loopCount())
      out << "no loop block";
    else if (*gif.loopCount() == 0)
      out << "loops forever";
    else
      out << "loops " << *gif.loopCount() << " times";
    out << ", " << gif.pageCount() << (gif.pageCount() == 1 ? " page\n" : " pages\n");
    for (size_t i = 0; i < pages.size(); ++i) {
      const PageInfo& p = pages[i];
      const PageAttributes& a = p.attributes;
      out << "page " << p.page << ": " << p.width << "x" << p.height << " at " << a.left << ","
          << a.top << ", " << p.bitsPerPixel << " bits per pixel, " << p.compression << ", "
          << (p.interlaced ? "interlaced" : "not interlaced") << ", delay " << a.delayMs
          << " ms, disposal " << a.disposal << " (" << DisposalName(a.disposal)
          << "), transparent ";
      if (a.transparentIndex)
        out << "index " << int(*a.transparentIndex);
      else
        out << "none";
      out << ", user input " << (a.userInput ? "yes" : "no") << ", " << p.colorCount << " colours";
      if (comments[i]) out << ", comment " << JsonString(*comments[i]);
      out << "\n";
    }
  }
  std::cout << out.str();
  return 0;
}

std::string PagePath(const std::string& folder, int32_t page, int32_t count) {
  int digits = std::max(3, int(std::to_string(count).size()));
  char name[32];
  std::snprintf(name, sizeof name, "page-%0*d.png", digits, page);
  return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
}

int Extract(int argc, char** argv) {
  const std::string cmd = "extract";
  Args args = Parse(cmd, argc, argv, 2, {"--all", "--raw"}, {"--page", "-o", "--max-pixels"});
  if (args.help) return std::cout << CommandHelp().at(cmd), 0;
  const std::string file = OnePositional(cmd, args, "FILE");
  auto output = args.Value("-o");
  if (!output || output->empty()) throw UsageError{cmd, "missing -o PATH"};
  if (args.Has("--all") && args.Has("--page"))
    throw UsageError{cmd, "give --page N or --all, not both"};
  const bool raw = args.Has("--raw"), all = args.Has("--all");
  const Limits limits = LimitsFrom(cmd, args);
  GifReader gif(file, limits);
  int32_t page = 1;
  if (auto v = args.Value("--page")) page = int32_t(ParseInteger(cmd, "--page", *v, 1, INT32_MAX));
  if (page > gif.pageCount())
    throw Error(file, 0,
                "no page " + std::to_string(page) + " (the file has " +
                    std::to_string(gif.pageCount()) + " pages)");
  if (all) {
    struct stat st {};
    if (::stat(output->c_str(), &st) != 0) {
      if (::mkdir(output->c_str(), 0777) != 0)
        throw Error(*output, 0, std::string("cannot create the folder: ") + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
      throw Error(*output, 0, "not a folder (--all writes one PNG per page into a folder)");
    }
  }
  const int32_t last = all ? gif.pageCount() : page;
  const int32_t firstWritten = all ? 1 : page;

  uint32_t screenWidth = 0, screenHeight = 0;
  std::optional<Compositor> compositor;
  if (!raw) {
    CompositeScreenSize(gif, &screenWidth, &screenHeight);
    if (screenWidth == 0 || screenHeight == 0)
      throw Error(file, 0, "the logical screen is empty; nothing to composite (try --raw)");
    compositor.emplace(screenWidth, screenHeight, limits);
  }
  Progress progress(all ? "extracting" : "compositing", size_t(last - (raw ? firstWritten - 1 : 0)),
                    LongWork(size_t(last), raw ? 0 : uint64_t(screenWidth) * screenHeight));
  size_t done = 0, written = 0;
  for (int32_t n = raw ? firstWritten : 1; n <= last; ++n) {
    Page p = gif.load(n);
    if (n >= firstWritten) {
      std::string path = all ? PagePath(*output, n, gif.pageCount()) : *output;
      if (raw) {
        if (p.image.width <= 0 || p.image.height <= 0)
          throw Error(file, 0,
                      "page " + std::to_string(n) + " has no pixels (" +
                          std::to_string(p.image.width) + "x" + std::to_string(p.image.height) +
                          "); nothing to write");
        WritePngIndexed(path, p.image, p.info.attributes.transparentIndex);
      } else {
        WritePngRgba(path, compositor->Add(p));
      }
      ++written;
    } else {
      compositor->Add(p);
    }
    progress.Update(++done);
  }
  if (all)
    std::cout << "wrote " << written << (written == 1 ? " page to " : " pages to ")
              << OneLine(*output) << "\n";
  else
    std::cout << "wrote " << OneLine(*output) << "\n";
  return 0;
}

Frame FrameFromPng(const std::string& path, uint32_t delayMs) {
  PngImage png = ReadPng(path);
  Frame frame;
  frame.attributes.delayMs = delayMs;
  bool transparent = false;
  if (auto* indexed = std::get_if<IndexedImage>(&png.image)) {
    if (png.transparentIndex)
      for (uint8_t v : indexed->pixels)
        if (v == *png.transparentIndex) {
          transparent = true;
          break;
        }
    frame.attributes.transparentIndex = png.transparentIndex;
    frame.image = std::move(*indexed);
  } else {
    RgbaImage& rgba = std::get<RgbaImage>(png.image);
    for (size_t i = 3; i < rgba.pixels.size(); i += 4)
      if (rgba.pixels[i] < 128) {
        transparent = true;
        break;
      }
    frame.image = std::move(rgba);
  }
  // A frame with see-through pixels is shown on a cleared screen, not over
  // the frame before it.
  frame.attributes.disposal = transparent ? 2 : 1;
  return frame;
}

uint32_t DelayFrom(const std::string& cmd, const Args& args) {
  if (auto v = args.Value("--delay")) return uint32_t(ParseInteger(cmd, "--delay", *v, 0, 655350));
  return 0;
}

int Create(int argc, char** argv) {
  const std::string cmd = "create";
  Args args = Parse(cmd, argc, argv, 2, {"--interlace", "--dither"},
                    {"--delay", "--loop", "--comment", "--bits", "--max-pixels"});
  if (args.help) return std::cout << CommandHelp().at(cmd), 0;
  if (args.positional.empty()) throw UsageError{cmd, "missing OUT.gif"};
  if (args.positional.size() < 2) throw UsageError{cmd, "missing FRAME.png (at least one)"};
  const std::string out = args.positional[0];
  SaveOptions options;
  options.limits = LimitsFrom(cmd, args);
  const uint32_t delay = DelayFrom(cmd, args);
  if (auto v = args.Value("--loop"))
    options.loopCount = uint16_t(ParseInteger(cmd, "--loop", *v, 0, 65535));
  if (auto v = args.Value("--bits"))
    options.bitsPerPixel = int32_t(ParseInteger(cmd, "--bits", *v, 1, 8));
  options.comment = args.Value("--comment");
  options.interlace = args.Has("--interlace");
  options.dither = args.Has("--dither");
  std::vector<Frame> frames;
  uint64_t pixels = 0;
  for (size_t i = 1; i < args.positional.size(); ++i) {
    frames.push_back(FrameFromPng(args.positional[i], delay));
    pixels = std::max<uint64_t>(
        pixels, std::visit([](const auto& im) { return uint64_t(im.width) * uint64_t(im.height); },
                           frames.back().image));
    if (pixels > options.limits.maxPixelsPerPage)
      throw Error(
          args.positional[i], 0,
          "more pixels than the limit of " + std::to_string(options.limits.maxPixelsPerPage));
  }
  Progress progress("writing pages", frames.size(), LongWork(frames.size(), pixels));
  options.progress = [&progress](size_t done, size_t) { progress.Update(done); };
  CreateGif(out, frames, options);
  std::cout << "wrote " << OneLine(out) << " (" << frames.size()
            << (frames.size() == 1 ? " page)\n" : " pages)\n");
  return 0;
}

int EditPage(const std::string& cmd, int argc, char** argv) {
  const bool needsPage = cmd != "append";
  std::set<std::string> values = {"--delay", "--max-pixels"};
  if (needsPage) values.insert("--page");
  Args args = Parse(cmd, argc, argv, 2, {"--interlace", "--dither"}, values);
  if (args.help) return std::cout << CommandHelp().at(cmd), 0;
  if (args.positional.empty()) throw UsageError{cmd, "missing FILE.gif"};
  if (args.positional.size() < 2) throw UsageError{cmd, "missing FRAME.png"};
  if (args.positional.size() > 2)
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
  Frame frame = FrameFromPng(args.positional[1], DelayFrom(cmd, args));
  if (cmd == "append")
    AppendPage(file, frame, options);
  else if (cmd == "insert")
    InsertPage(file, page, frame, options);
  else
    ReplacePage(file, page, frame, options);
  GifReader after(file, options.limits);
  std::cout << OneLine(file) << ": ";
  if (cmd == "append")
    std::cout << "page " << after.pageCount() << " appended";
  else if (cmd == "insert")
    std::cout << "page inserted as page " << page;
  else
    std::cout << "page " << page << " replaced";
  std::cout << " (" << after.pageCount() << (after.pageCount() == 1 ? " page)\n" : " pages)\n");
  return 0;
}

int Delete(int argc, char** argv) {
  const std::string cmd = "delete";
  Args args = Parse(cmd, argc, argv, 2, {}, {"--page"});
  if (args.help) return std::cout << CommandHelp().at(cmd), 0;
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

int Comment(int argc, char** argv) {
  const std::string cmd = "comment";
  Args args = Parse(cmd, argc, argv, 2, {}, {"--page"});
  if (args.help) return std::cout << CommandHelp().at(cmd), 0;
  const std::string file = OnePositional(cmd, args, "FILE.gif");
  int32_t page = 1;
  if (auto v = args.Value("--page")) page = int32_t(ParseInteger(cmd, "--page", *v, 1, INT32_MAX));
  GifReader gif(file);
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

}  // namespace

int Run(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command.empty()) throw UsageError{"", "no command given"};
    if (command == "--help" || command == "-h" || command == "help") {
      if (command == "help" && argc > 2) {
        auto it = CommandHelp().find(argv[2]);
        if (it == CommandHelp().end())
          throw UsageError{"", std::string("unknown command '") + OneLine(argv[2]) + "'"};
        std::cout << it->second;
      } else {
        std::cout << kMainHelp;
      }
      return 0;
    }
    if (command == "info") return Info(argc, argv);
    if (command == "extract") return Extract(argc, argv);
    if (command == "create") return Create(argc, argv);
    if (command == "append" || command == "insert" || command == "replace")
      return EditPage(command, argc, argv);
    if (command == "delete") return Delete(argc, argv);
    if (command == "comment") return Comment(argc, argv);
    throw UsageError{"", "unknown command '" + OneLine(command) + "'"};
  } catch (const UsageError& e) {
    std::string hint = e.command.empty() ? "vgif --help" : "vgif " + e.command + " --help";
    std::fprintf(stderr, "vgif: %s%s (see '%s')\n",
                 e.command.empty() ? "" : (e.command + ": ").c_str(), OneLine(e.message).c_str(),
                 hint.c_str());
  } catch (const Error& e) {
    std::fprintf(stderr, "vgif: %s\n", OneLine(e.Line()).c_str());
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vgif: %s: not enough memory\n", command.c_str());
  }
  return 1;
}

}  // namespace vgif
