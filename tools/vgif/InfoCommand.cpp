// vgif info: the screen, the loop count and every page of a file.
#include <algorithm>
#include <cstdio>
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
    "Prints the logical screen, the loop count, the page count, the total\n"
    "duration, the file's size, the global colour table's size and the\n"
    "background index; for every page its number, kind (image or plain text),\n"
    "position, size, bits per pixel, compression, interlacing, delay in ms,\n"
    "disposal method, transparent index, user-input flag, the size of the\n"
    "colour table it uses, whether that is the global table or its own, and how\n"
    "many of its colours the page uses (not counted for pages too large to\n"
    "decode cheaply); each comment once, in front of the page it is first in\n"
    "force at, with its length and its first 72 bytes; every other extension\n"
    "block (application blocks other than the loop block, extensions of\n"
    "unknown labels) where it stands, with its identifier and size. FILE '-' reads standard\n"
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

// Pages whose colours are counted: decoding costs their pixels, so a
// page is decoded only while that stays near what the file's bytes could
// hold, and a page claiming millions of pixels from a few bytes is not.
constexpr uint64_t kCountedPagePixels = uint64_t(1) << 22;
constexpr uint64_t kCountedPixelsPerByte = 64;
constexpr uint64_t kCountedPixelAllowance = uint64_t(1) << 24;

// The colours a page's pixels use: distinct indices among its decoded
// rows (the transparent index among them when pixels have it: it is what
// the pixels say, whatever the control block makes of it).
int32_t ColoursUsed(const Page& page) {
  bool seen[256] = {};
  const IndexedImage& image = page.image;
  for (int32_t y = 0; y < image.height; ++y) {
    if (!page.rowsDecoded.empty() && !page.rowsDecoded[size_t(y)]) continue;
    const uint8_t* row = image.pixels.data() + size_t(y) * size_t(image.width);
    for (int32_t x = 0; x < image.width; ++x) seen[row[x]] = true;
  }
  return int32_t(std::count(std::begin(seen), std::end(seen), true));
}

// What an extension block is, for the listing.
std::string ExtensionKind(const ExtensionInfo& e) {
  return e.label == 0xFF ? "application" : "unknown";
}

std::string ExtensionLine(const ExtensionInfo& e) {
  char label[8];
  std::snprintf(label, sizeof label, "0x%02x", e.label);
  const std::string what = e.label == 0xFF ? "application block " + JsonString(e.identifier)
                                           : std::string("extension of label ") + label;
  return what + " (" + std::to_string(e.bytes) + (e.bytes == 1 ? " byte)\n" : " bytes)\n");
}

// The file's transparent index and whether it lies outside the page's table.
bool TransparentOutsideTable(const PageInfo& p) {
  // Valid indices run from 0 to colorCount - 1, so index 4 in a 4-colour table is already outside.
  // Without a transparent index the result is false.
  return p.attributes.transparentIndex && *p.attributes.transparentIndex >= p.colorCount;
}

std::string Describe(GifReader& gif, const std::string& file, bool json) {
  std::vector<PageInfo> pages;
  std::vector<std::optional<size_t>> inForce;  // per page, an index into gif.comments()
  std::vector<bool> local;                     // per page, whether its table is its own
  std::vector<std::optional<int32_t>> used;    // per page, the colours it uses
  uint64_t durationMs = 0;
  for (int32_t n = 1; n <= gif.pageCount(); ++n) {
    pages.push_back(gif.info(n));
    inForce.push_back(gif.commentIndex(n));
    local.push_back(gif.localTable(n));
    durationMs += pages.back().attributes.delayMs;
  }
  auto orNull = [](auto value, bool present) { return present ? Json(value) : Json(nullptr); };
  // Each comment is shown once, where it stands: in front of the page it is
  // first in force at (or after the last page).
  const std::vector<CommentInfo>& comments = gif.comments();
  auto startsAt = [&](size_t index) {
    return comments[index].firstPage > gif.pageCount() ? 0 : comments[index].firstPage;
  };
  // The colours each page uses; decoding them is the work that takes time.
  {
    const uint64_t budget =
        std::max(kCountedPixelAllowance, kCountedPixelsPerByte * gif.fileSize());
    uint64_t decoded = 0;
    Progress progress("reading pages", pages.size(), pages.size() >= 64);
    for (const PageInfo& p : pages) {
      const uint64_t pixels = uint64_t(p.width) * uint64_t(p.height);
      used.emplace_back();
      if (pixels == 1 && !p.plainText) {
        // One pixel shows one colour: the many one-pixel pages of an
        // optimised animation (frames that did not change) are not decoded,
        // since decoding costs the decoder's tables whatever the page's size.
        used.back() = 1;
      } else if (!p.plainText && pixels <= kCountedPagePixels && decoded + pixels <= budget) {
        decoded += pixels;
        try {
          used.back() = ColoursUsed(gif.load(p.page));
        } catch (const Error&) {
          // A page the reader refuses to decode is listed without the count;
          // the damage warning, if that is why, comes after the listing.
        }
      }
      progress.Update(size_t(p.page));
    }
  }
  const std::vector<ExtensionInfo> all = gif.extensions();
  std::vector<ExtensionInfo> extensions;
  for (const ExtensionInfo& e : all)
    if (!e.loop) extensions.push_back(e);
  auto tableText = [&](size_t i) {
    if (local[i]) return "its own table";
    return gif.globalPalette().empty() ? "no table" : "the global table";
  };
  auto commentLine = [&](size_t index) {
    const CommentInfo& c = comments[index];
    std::string text = gif.commentText(index, kCommentShown + 1);
    const bool cut = text.size() > kCommentShown;
    if (cut) text.resize(kCommentShown);
    return "comment (" + std::to_string(c.length) + (c.length == 1 ? " byte): " : " bytes): ") +
           JsonString(text) + (cut ? "..." : "") + "\n";
  };
  const std::optional<Damage> damage = gif.damage();
  if (json) {
    Json j;
    j["file"] = file;
    j["screen"] = {{"width", gif.screenWidth()}, {"height", gif.screenHeight()}};
    j["loop"] = orNull(gif.loopCount().value_or(0), gif.loopCount().has_value());
    j["page_count"] = gif.pageCount();
    j["duration_ms"] = durationMs;
    j["file_size"] = gif.fileSize();
    j["global_table"] = orNull(gif.globalPalette().size(), !gif.globalPalette().empty());
    j["background_index"] =
        orNull(int(gif.backgroundIndex().value_or(0)), gif.backgroundIndex().has_value());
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
    // One string of about the size it will have, which the caller takes
    // over: a long comment is copied into it once.
    std::string out;
    uint64_t commentBytes = 0;
    for (const CommentInfo& c : comments) commentBytes += c.length;
    out.reserve(size_t(commentBytes) + 512 * (comments.size() + pages.size() + extensions.size()) +
                1024);
    out = JsonText(j);
    out.pop_back();  // the head's closing brace
    out += ", \"comments\": [";
    for (size_t i = 0; i < comments.size(); ++i) {
      if (i) out += ", ";
      AppendJsonText(out, Json{{"page", orNull(startsAt(i), startsAt(i) > 0)},
                               {"length", comments[i].length},
                               {"text", gif.commentText(i)}});
    }
    out += "], \"extensions\": [";
    for (size_t i = 0; i < extensions.size(); ++i) {
      const ExtensionInfo& e = extensions[i];
      const bool behind = e.firstPage > gif.pageCount();
      Json extension = {{"kind", ExtensionKind(e)}, {"label", e.label}};
      if (e.label == 0xFF) extension["identifier"] = e.identifier;
      extension["page"] = orNull(e.firstPage, !behind);
      extension["bytes"] = e.bytes;
      if (i) out += ", ";
      AppendJsonText(out, extension);
    }
    out += "], \"pages\": [";
    // One object serves every page, its members set anew in their order,
    // so that a file of many pages costs no allocations per member and page
    // (a member list for each page cost 3 MiB per 1,000 pages). It is made
    // afresh only where a page has a member the one before has not.
    Json page;
    bool outsideMember = false;
    for (size_t i = 0; i < pages.size(); ++i) {
      const PageInfo& p = pages[i];
      const PageAttributes& a = p.attributes;
      if (page.is_null() || outsideMember != a.transparentIndex.has_value()) {
        page = Json::object();
        outsideMember = a.transparentIndex.has_value();
      }
      page["page"] = p.page;
      page["kind"] = p.plainText ? "plain-text" : "image";
      page["left"] = a.left;
      page["top"] = a.top;
      page["width"] = p.width;
      page["height"] = p.height;
      page["bits_per_pixel"] = p.bitsPerPixel;
      page["compression"] = p.compression;
      page["interlaced"] = p.interlaced;
      page["delay_ms"] = a.delayMs;
      page["disposal"] = a.disposal;
      page["transparent_index"] =
          orNull(int(a.transparentIndex.value_or(0)), a.transparentIndex.has_value());
      if (a.transparentIndex) page["transparent_outside_table"] = TransparentOutsideTable(p);
      page["user_input"] = a.userInput;
      page["colors"] = p.colorCount;
      page["table"] = local[i] ? "local" : gif.globalPalette().empty() ? "none" : "global";
      page["colors_used"] = orNull(used[i].value_or(0), used[i].has_value());
      page["comment"] = orNull(inForce[i].value_or(0), inForce[i].has_value());
      if (i) out += ", ";
      AppendJsonText(out, page);
    }
    out += "]}";
    return out;
  }
  std::ostringstream out;
  {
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
    out << "\n"
        << durationMs << " ms in all, " << gif.fileSize()
        << (gif.fileSize() == 1 ? " byte, " : " bytes, ");
    if (gif.globalPalette().empty())
      out << "no global colour table\n";
    else
      out << "global colour table of " << gif.globalPalette().size()
          << " colours, background index " << int(gif.backgroundIndex().value_or(0)) << "\n";
    size_t nextComment = 0, nextExtension = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
      const PageInfo& p = pages[i];
      for (; nextComment < comments.size() && startsAt(nextComment) == p.page; ++nextComment)
        out << commentLine(nextComment);
      for (; nextExtension < extensions.size() && extensions[nextExtension].firstPage <= p.page;
           ++nextExtension)
        out << ExtensionLine(extensions[nextExtension]);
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
      out << ", user input " << (a.userInput ? "yes" : "no") << ", " << p.colorCount
          << " colours in " << tableText(i);
      if (used[i]) out << ", " << *used[i] << " used";
      out << "\n";
    }
    for (; nextComment < comments.size(); ++nextComment) out << commentLine(nextComment);
    for (; nextExtension < extensions.size(); ++nextExtension)
      out << ExtensionLine(extensions[nextExtension]);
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
