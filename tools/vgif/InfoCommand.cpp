// vgif info: the screen, the loop count and every page of a file.
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kInfoHelp =
    "usage: vgif info FILE [--json] [--max-pixels N]\n"
    "\n"
    "Prints the logical screen, the loop count and, for every page, its number,\n"
    "position, size, bits per pixel, compression, interlacing, delay in ms,\n"
    "disposal method, transparent index, user-input flag, colour count and the\n"
    "comment in force at it.\n"
    "\n"
    "  --json          one JSON object instead of text\n"
    "  --max-pixels N  refuse pages of more than N pixels (default 268435456)\n";

int Info(int argc, char** argv) {
  const std::string cmd = "info";
  Args args = Parse(cmd, argc, argv, 2, {"--json"}, {"--max-pixels"});
  if (args.help) return std::cout << kInfoHelp, 0;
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

}  // namespace vgif
