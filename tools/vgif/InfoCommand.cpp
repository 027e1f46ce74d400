// vgif info: the screen, the loop count and every page of a file.
#include <iostream>
#include <sstream>

#include "CommandSupport.h"
#include "Json.h"
#include "Messages.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kInfoHelp =
    "usage: vgif info FILE... [--json] [--strict] [--max-pixels N] [--no-limits]\n"
    "\n"
    "Prints the logical screen, the loop count and, for every page, its number,\n"
    "kind (image or plain text), position, size, bits per pixel, compression,\n"
    "interlacing, delay in ms, disposal method, transparent index, user-input\n"
    "flag and colour count; each comment once, in front of the page it is first\n"
    "in force at, with its length and its first 72 bytes. FILE '-' reads standard\n"
    "input, as a FIFO or device is read: as it comes, refused at once when it\n"
    "does not start like a GIF file and past 536870912 bytes. A damaged file is\n"
    "listed up to the damage, with one warning line.\n"
    "\n"
    "  --json          one JSON object per file instead of text (an array of\n"
    "                  them for several files); a file that cannot be read\n"
    "                  gets {\"file\": ..., \"error\": ...} and the exit status 1\n"
    "  --strict        refuse a damaged file instead of reading around the damage\n"
    "  --max-pixels N  refuse pages of more than N pixels (default 67108864)\n"
    "  --no-limits     no limit on pixels, nor on the bytes of standard input\n"
    "\n"
    "In JSON, a byte of a name or comment that is not UTF-8 is written as the\n"
    "escape \\udc80 to \\udcff (U+DC00 + the byte), which no UTF-8 text gives.\n";

namespace {

// Bytes of a comment shown in the text listing; --json gives it whole.
constexpr size_t kCommentShown = 72;

// The file's transparent index and whether it lies outside the page's table.
bool TransparentOutsideTable(const PageInfo& p) {
  return p.attributes.transparentIndex && *p.attributes.transparentIndex >= p.colorCount;
}

std::string Describe(GifReader& gif, const std::string& file, bool json) {
  std::vector<PageInfo> pages;
  std::vector<std::optional<size_t>> inForce;  // per page, an index into gif.comments()
  {
    Progress progress("reading pages", size_t(gif.pageCount()), gif.pageCount() >= 64);
    for (int32_t n = 1; n <= gif.pageCount(); ++n) {
      pages.push_back(gif.info(n));
      inForce.push_back(gif.commentIndex(n));
      progress.Update(size_t(n));
    }
  }
  // Each comment is shown once, where it stands: in front of the page it is
  // first in force at (or after the last page).
  const std::vector<CommentInfo>& comments = gif.comments();
  auto commentLine = [&](size_t index) {
    const CommentInfo& c = comments[index];
    std::string text = gif.commentText(index, kCommentShown + 1);
    const bool cut = text.size() > kCommentShown;
    if (cut) text.resize(kCommentShown);
    return "comment (" + std::to_string(c.length) + (c.length == 1 ? " byte): " : " bytes): ") +
           JsonString(text) + (cut ? "..." : "") + "\n";
  };
  auto startsAt = [&](size_t index) {
    return comments[index].firstPage > gif.pageCount() ? 0 : comments[index].firstPage;
  };
  const std::optional<Damage> damage = gif.damage();
  std::ostringstream out;
  if (json) {
    auto orNull = [](auto value, bool present) { return present ? Json(value) : Json(nullptr); };
    Json j;
    j["file"] = file;
    j["screen"] = {{"width", gif.screenWidth()}, {"height", gif.screenHeight()}};
    j["loop"] = orNull(gif.loopCount().value_or(0), gif.loopCount().has_value());
    j["page_count"] = gif.pageCount();
    j["damaged"] = nullptr;
    if (damage)
      j["damaged"] = {{"page", orNull(damage->page, damage->page > 0)},
                      {"after_page", damage->page > 0 ? damage->page - 1 : damage->afterPage},
                      {"rows_decoded", orNull(damage->rowsDecoded, damage->rowsDecoded >= 0)},
                      {"truncated", damage->truncated},
                      {"reason", damage->reason},
                      {"complete_pages", gif.completePages()}};
    // The comments and pages follow the head one by one, each made and
    // written alone: a file of many pages never has them all as JSON values.
    std::string head = JsonText(j);
    head.pop_back();  // the head's closing brace
    out << head << ", \"comments\": [";
    for (size_t i = 0; i < comments.size(); ++i) {
      const Json comment = {{"page", orNull(startsAt(i), startsAt(i) > 0)},
                            {"length", comments[i].length},
                            {"text", gif.commentText(i)}};
      out << (i ? ", " : "") << JsonText(comment);
    }
    out << "], \"pages\": [";
    for (size_t i = 0; i < pages.size(); ++i) {
      const PageInfo& p = pages[i];
      const PageAttributes& a = p.attributes;
      Json page = {{"page", p.page},
                   {"kind", p.plainText ? "plain-text" : "image"},
                   {"left", a.left},
                   {"top", a.top},
                   {"width", p.width},
                   {"height", p.height},
                   {"bits_per_pixel", p.bitsPerPixel},
                   {"compression", p.compression},
                   {"interlaced", p.interlaced},
                   {"delay_ms", a.delayMs},
                   {"disposal", a.disposal},
                   {"transparent_index",
                    orNull(int(a.transparentIndex.value_or(0)), a.transparentIndex.has_value())}};
      if (a.transparentIndex) page["transparent_outside_table"] = TransparentOutsideTable(p);
      page["user_input"] = a.userInput;
      page["colors"] = p.colorCount;
      page["comment"] = orNull(inForce[i].value_or(0), inForce[i].has_value());
      out << (i ? ", " : "") << JsonText(page);
    }
    out << "]}";
  } else {
    out << OneLine(file) << ": GIF, screen " << gif.screenWidth() << "x" << gif.screenHeight()
        << ", ";
    if (!gif.loopCount())
      out << "no loop block";
    else if (*gif.loopCount() == 0)
      out << "loops forever";
    else
      out << "loops " << *gif.loopCount() << " times";
    out << ", " << gif.pageCount() << (gif.pageCount() == 1 ? " page" : " pages");
    if (damage) out << " (" << DamageText(*damage, gif.completePages()) << ")";
    out << "\n";
    size_t nextComment = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      const PageInfo& p = pages[i];
      for (; nextComment < comments.size() && startsAt(nextComment) == p.page; ++nextComment)
        out << commentLine(nextComment);
      const PageAttributes& a = p.attributes;
      out << "page " << p.page << ": " << (p.plainText ? "plain text " : "") << p.width << "x"
          << p.height << " at " << a.left << "," << a.top << ", " << p.bitsPerPixel
          << " bits per pixel, " << p.compression << ", "
          << (p.interlaced ? "interlaced" : "not interlaced") << ", delay " << a.delayMs
          << " ms, disposal " << a.disposal << " (" << DisposalName(a.disposal)
          << "), transparent ";
      if (a.transparentIndex) {
        out << "index " << int(*a.transparentIndex);
        if (TransparentOutsideTable(p)) out << " (outside the " << p.colorCount << "-colour table)";
      } else {
        out << "none";
      }
      out << ", user input " << (a.userInput ? "yes" : "no") << ", " << p.colorCount << " colours";
      out << "\n";
    }
    for (; nextComment < comments.size(); ++nextComment) out << commentLine(nextComment);
  }
  return out.str();
}

}  // namespace

int Info(int argc, char** argv) {
  const std::string cmd = "info";
  Args args = Parse(cmd, argc, argv, 2, {"--json", "--strict", "--no-limits"}, {"--max-pixels"});
  if (args.help) return std::cout << kInfoHelp, 0;
  if (args.positional.empty()) throw UsageError{cmd, "missing FILE"};
  const bool json = args.Has("--json");
  const bool several = args.positional.size() > 1;
  Limits limits = LimitsFrom(cmd, args);
  limits.imagelessFiles = true;
  int status = 0;
  bool first = true;
  if (json && several) std::cout << "[";
  for (const std::string& name : args.positional) {
    std::string text;
    try {
      GifReader gif(name, limits);
      text = Describe(gif, name, json);
      WarnAboutDamage(gif);
    } catch (const Error& e) {
      // One line for this file; the others are still listed. In JSON the
      // file still gets its object, which says why, so that a script reads
      // an answer for every file.
      if (!several && !json) throw;
      std::string line = e.path().empty() ? name + ": " + ErrorReason(e) : ErrorLine(e);
      std::fprintf(stderr, "vgif: %s\n", OneLine(line).c_str());
      status = 1;
      if (!json) continue;
      Json failed;
      failed["file"] = name;
      failed["error"] = ErrorReason(e);
      text = JsonText(failed);
    }
    if (json) {
      std::cout << (first ? "" : ", ") << text << (several ? "" : "\n");
    } else {
      std::cout << (first ? "" : "\n") << text;
    }
    std::cout.flush();
    first = false;
  }
  if (json && several) std::cout << "]\n";
  return status;
}

}  // namespace vgif
