// Edits of page attributes, the loop block and comments, and files written
// page by page exactly as described. The host hands the codec palette pages
// that are already what the file must hold; nothing here quantises.
#include "vantor/gif/PageEdits.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "ExactSave.h"
#include "GifGrammar.h"
#include "Internal.h"
#include "SafeOutput.h"
#include "VantorRecords.h"

namespace Vantor::Gif {

namespace {

constexpr int32_t kMaxDimension = 65535;
constexpr uint32_t kMaxDelayMs = 655350;

std::string PageName(int32_t page) {
  return "page " + std::to_string(page);
}

uint8_t HighestIndex(const IndexedImage& image) {
  uint8_t top = 0;
  for (uint8_t v : image.pixels) top = std::max(top, v);
  return top;
}

// The colours the page's indices name once it is in the file.
const std::vector<Rgb>& EffectivePalette(const ExactPage& page, const std::vector<Rgb>& global) {
  return !page.localPalette && !global.empty() ? global : page.image.palette;
}

// Throws unless page `number` of `written` reads back as `want`: the same
// indices, the same colours for them, the same attributes and interlacing.
void CheckWritten(const std::string& display, GifReader& written, int32_t number,
                  const ExactPage& want, const std::vector<Rgb>& global) {
  const Page got = written.load(number);
  const std::vector<Rgb>& colors = EffectivePalette(want, global);
  const PageAttributes& a = want.attributes;
  const PageAttributes& b = got.info.attributes;
  bool same = got.image.width == want.image.width && got.image.height == want.image.height &&
              got.image.pixels == want.image.pixels && got.info.interlaced == want.interlaced &&
              got.image.palette.size() >= colors.size() &&
              std::equal(colors.begin(), colors.end(), got.image.palette.begin()) &&
              (b.left & 0xFFFF) == a.left && (b.top & 0xFFFF) == a.top &&
              b.delayMs == RoundDelayMs(a.delayMs) && b.disposal == a.disposal &&
              b.userInput == a.userInput &&
              b.transparentIndex.has_value() == a.transparentIndex.has_value();
  // The reader reports an index past the page's colours as 0.
  if (same && a.transparentIndex && *a.transparentIndex < got.image.palette.size())
    same = b.transparentIndex == a.transparentIndex;
  if (!same)
    throw Error(
        display, 0,
        PageName(number) + " did not read back as it was saved; the file was left unchanged");
}

void CheckAttributes(const std::string& display, int32_t number, const ExactPage& page) {
  const PageAttributes& a = page.attributes;
  const IndexedImage& im = page.image;
  const std::string which = PageName(number);
  if (im.width < 0 || im.height < 0 || im.width > kMaxDimension || im.height > kMaxDimension)
    throw Error(display, 0,
                which + " is " + std::to_string(im.width) + "x" + std::to_string(im.height) +
                    "; GIF pages are 0 to 65535 pixels wide and high");
  if (im.pixels.size() != size_t(im.width) * size_t(im.height))
    throw Error(display, 0, which + " has a pixel buffer of the wrong size");
  if (a.left < 0 || a.top < 0 || a.left > kMaxDimension || a.top > kMaxDimension)
    throw Error(display, 0, which + " has a position outside 0..65535");
  if (a.disposal > 7) throw Error(display, 0, which + " has a disposal method above 7");
  if (a.delayMs > kMaxDelayMs)
    throw Error(display, 0, which + " has a delay above 655350 ms, the most GIF can hold");
  if (im.palette.size() > 256) throw Error(display, 0, which + " has more than 256 colours");
}

}  // namespace

uint32_t RoundDelayMs(uint32_t ms) {
  if (ms == 0) return 0;
  const uint64_t rounded = (uint64_t(ms) + 5) / 10 * 10;
  return uint32_t(std::clamp<uint64_t>(rounded, 10, kMaxDelayMs));
}

uint32_t ScaleDelayMs(uint32_t ms, double speed) {
  if (ms == 0 || !(speed > 0)) return ms;
  const double scaled = std::floor(double(ms) / speed + 0.5);
  return uint32_t(std::clamp(scaled, 1.0, double(kMaxDelayMs)));
}

namespace detail {

void SaveExactPage(SafeOutput& out, const ExactPage& page, Placement where, int32_t number,
                   int32_t imageNumber, int32_t bits, const std::vector<Rgb>& global,
                   const ExactHead& head) {
  SaveExactPage(out.target(), out.stagingPath(), &out, page, where, number, imageNumber, bits,
                global, head);
}

void SaveExactPage(const std::string& display, const std::string& filePath, SafeOutput* output,
                   const ExactPage& page, Placement where, int32_t number, int32_t imageNumber,
                   int32_t bits, const std::vector<Rgb>& global, const ExactHead& head) {
  CheckAttributes(display, number, page);
  const IndexedImage& image = page.image;
  const uint8_t top = HighestIndex(image);
  if (size_t(top) >= (size_t(1) << bits)) {
    const std::string why = PageName(number) + " uses colour index " + std::to_string(top) +
                            ", more than a page of " + std::to_string(bits) +
                            (bits == 1 ? " bit" : " bits") + " per pixel can hold";
    if (where == Placement::Replace) throw NeedsRewrite(display, 0, why);
    throw Error(display, 0, why);
  }
  // A page that uses the global table hands over exactly that table, all
  // 2^bits entries, which tells the codec to write no local one.
  std::vector<Rgb> globalTable = global;
  if (!globalTable.empty()) globalTable.resize(size_t(1) << bits, Rgb{});
  const bool ownTable = page.localPalette || globalTable.empty();

  SaveRequest request;
  request.placement = where;
  request.imageNumber = imageNumber;
  request.interlaced = page.interlaced;
  if (page.comment) request.comment = &*page.comment;
  request.what = PageName(number);
  if (where == Placement::NewFile) {
    request.globalPalette = &globalTable;
    request.loopCount = head.loopCount;
    request.backgroundIndex = head.backgroundIndex;
    request.screenWidth = head.screenWidth;
    request.screenHeight = head.screenHeight;
  }
  SaveAsGiven(display, filePath, output, image, ownTable ? image.palette : globalTable,
              page.attributes, bits, request);
}

int32_t ImagePageNumber(GifReader& reader, int32_t page) {
  int32_t images = 0;
  bool previousText = false;
  for (int32_t n = 1; n <= page; ++n) {
    const bool text = reader.describe(n).plainText;
    if (n == page && text)
      throw Error(reader.path(), 0,
                  PageName(page) + " is a plain-text page, which the codec cannot save again");
    if (n == page && previousText)
      throw Error(reader.path(), 0,
                  PageName(page) +
                      " follows a plain-text page that saving it again would drop; the "
                      "codec cannot write plain-text pages");
    if (!text) ++images;
    previousText = text;
  }
  return images;
}

std::optional<std::string> OwnComment(GifReader& reader, int32_t page) {
  const std::vector<CommentInfo>& comments = reader.comments();
  // In file order, so by page; the last one in front of the page is its own.
  const auto behind =
      std::upper_bound(comments.begin(), comments.end(), page,
                       [](int32_t p, const CommentInfo& c) { return p < c.firstPage; });
  if (behind == comments.begin() || std::prev(behind)->firstPage != page) return std::nullopt;
  return reader.commentText(size_t(std::prev(behind) - comments.begin()));
}

namespace {

// Printable ASCII of `bytes`, at most `most` characters of it.
std::string Shown(const std::string& bytes, size_t most) {
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < most; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += c >= 0x20 && c < 0x7F ? char(c) : '?';
  }
  if (bytes.size() > most) out += "...";
  return out;
}

std::string Place(int32_t firstPage, int32_t pageCount, bool withHead) {
  if (withHead) return "in the file's head";
  if (firstPage > pageCount) return "behind the last page";
  return "in front of page " + std::to_string(firstPage);
}

}  // namespace

namespace {

// A comment or application block, by what it holds and where it stands.
struct HeldBlock {
  bool comment = false;
  int32_t page = 0;
  bool withHead = false;
  std::string content;  // the comment's text or the application's identifier
};

std::vector<HeldBlock> HeldBlocks(GifReader& gif) {
  std::vector<HeldBlock> blocks;
  const std::vector<CommentInfo>& comments = gif.comments();
  for (size_t i = 0; i < comments.size(); ++i)
    blocks.push_back(HeldBlock{true, comments[i].firstPage, false, gif.commentText(i)});
  for (const ApplicationInfo& a : gif.applications())
    if (!a.loop) blocks.push_back(HeldBlock{false, a.firstPage, a.withHead, a.identifier});
  // Page by page, a page's comments before its application blocks.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const HeldBlock& x, const HeldBlock& y) { return x.page < y.page; });
  return blocks;
}

}  // namespace

LeftOut BlocksLeftOut(GifReader& before, GifReader& after,
                      const std::function<bool(int32_t)>& commentEdited, const PageOrigin& origin) {
  // Each block of `before` is matched with one of the same kind and content
  // at the same page of `after`; the others with one of the same content
  // elsewhere (moved), or with none (left out).
  std::vector<HeldBlock> was = HeldBlocks(before);
  const std::vector<HeldBlock> is = HeldBlocks(after);
  // Where each block of `before` belongs in `after`; a comment edited is
  // known by the page it stood in front of.
  std::vector<int32_t> sourcePage;
  for (HeldBlock& b : was) {
    sourcePage.push_back(b.page);
    b.page = CarriedPage(origin, b.page, before.pageCount(), after.pageCount());
  }
  using Content = std::pair<bool, std::string>;
  std::map<std::tuple<bool, int32_t, std::string>, size_t> atPlace;
  for (const HeldBlock& b : is) ++atPlace[{b.comment, b.page, b.content}];
  std::vector<const HeldBlock*> unmatched;
  for (size_t k = 0; k < was.size(); ++k) {
    const HeldBlock& b = was[k];
    if (b.comment && commentEdited && commentEdited(sourcePage[k])) continue;
    auto it = atPlace.find({b.comment, b.page, b.content});
    if (it != atPlace.end() && it->second > 0)
      --it->second;
    else
      unmatched.push_back(&b);
  }
  std::map<Content, std::vector<const HeldBlock*>> elsewhere;
  for (auto it = is.rbegin(); it != is.rend(); ++it) {
    auto place = atPlace.find({it->comment, it->page, it->content});
    if (place->second == 0) continue;
    --place->second;
    elsewhere[{it->comment, it->content}].push_back(&*it);
  }
  LeftOut out;
  const int32_t pagesBefore = before.pageCount(), pagesAfter = after.pageCount();
  for (const HeldBlock* b : unmatched) {
    std::string text = b->comment ? "the comment \"" + Shown(b->content, 24) + "\" (" +
                                        std::to_string(b->content.size()) +
                                        (b->content.size() == 1 ? " byte) " : " bytes) ")
                                  : "the application block \"" + Shown(b->content, 16) + "\" ";
    text += Place(sourcePage[size_t(b - was.data())], pagesBefore, b->withHead);
    auto moved = elsewhere.find({b->comment, b->content});
    if (moved != elsewhere.end() && !moved->second.empty()) {
      const HeldBlock* now = moved->second.back();
      moved->second.pop_back();
      text += " now stands " + Place(now->page, pagesAfter, now->withHead);
    }
    out.push_back(std::move(text));
  }
  return out;
}

void ResaveInPlace(SafeOutput& out, int32_t number, const ExactPage& page,
                   const std::optional<std::optional<std::string>>& here,
                   const std::optional<std::optional<std::string>>& next, Limits limits) {
  int32_t count = 0, imageNumber = 0, bits = 0;
  std::vector<Rgb> global;
  std::optional<uint32_t> loop;
  uint32_t screenWidth = 0, screenHeight = 0;
  const std::string& display = out.target();
  const std::string& file = out.stagingPath();
  {
    GifReader before(file, limits);
    count = before.pageCount();
    imageNumber = ImagePageNumber(before, number);
    bits = before.screenBits();
    global = before.globalPalette();
    loop = before.loopCount();
    screenWidth = before.screenWidth();
    screenHeight = before.screenHeight();
  }
  SaveExactPage(out, page, Placement::Replace, number, imageNumber, bits, global, ExactHead{});
  GifReader after(file, limits);
  const std::string unchanged = "; the file was left unchanged";
  if (after.pageCount() != count)
    throw Error(display, 0,
                "saving " + PageName(number) + " again changed the number of pages" + unchanged);
  // A loop block that stood behind a comment in front of the first image
  // belongs to page 1's blocks and would go with them.
  if (after.loopCount() != loop || after.screenWidth() != screenWidth ||
      after.screenHeight() != screenHeight)
    throw NeedsRewrite(
        display, 0,
        "saving " + PageName(number) + " again would change the file's head" + unchanged);
  CheckWritten(display, after, number, page, global);
  // The codec's page move brings the blocks behind the last image along in
  // front of the page it moves, a comment among them.
  if (here && after.comment(number) != *here)
    throw NeedsRewrite(
        display, 0, "saving " + PageName(number) + " again would change its comment" + unchanged);
  if (next && number < count && after.comment(number + 1) != *next)
    throw NeedsRewrite(display, 0,
                       "saving " + PageName(number) + " again would change the comment of " +
                           PageName(number + 1) + unchanged);
}

namespace {

// Saves `count` pages into the new file `target`, then reads it back and
// compares each page and the comment in force at it with what was asked.
// The pages after the first are saved on several threads, each behind a
// copy of the file's head, and joined in order. pageAt is called for one
// page at a time (under a lock), in page order, from whichever thread saves
// the page: each thread reads the pages of its run of pages at its turn, so
// that a reader of the source goes through it front to back once. pixelsAt
// is called on the caller's thread, before any of them.
void WriteAndCheck(SafeOutput& out, const ExactHead& head, size_t count,
                   const std::function<ExactPage(size_t)>& pageAt,
                   const std::function<uint64_t(size_t)>& pixelsAt,
                   const std::function<void(size_t, size_t)>& progress, Limits limits) {
  const std::string& display = out.target();
  SaveExactPage(out, pageAt(0), Placement::NewFile, 1, 0, head.bitsPerPixel, head.globalPalette,
                head);
  if (progress) progress(1, count);
  std::mutex reading;
  std::map<size_t, ExactPage> read;  // pages of the runs in flight
  LaterSaves later;
  later.first = 1;
  later.total = count;
  later.pixels = pixelsAt;
  later.beforeRun = [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) {
      std::lock_guard lock(reading);
      read.emplace(i, pageAt(i));
    }
  };
  later.save = [&](size_t i, const std::string& file, SafeOutput* keeper) {
    ExactPage page;
    {
      std::lock_guard lock(reading);
      // Pages saved into the file itself, one by one, were not read ahead.
      auto it = read.find(i);
      if (it == read.end()) {
        page = pageAt(i);
      } else {
        page = std::move(it->second);
        read.erase(it);
      }
    }
    SaveExactPage(display, file, keeper, page, Placement::Append, int32_t(i + 1), 0,
                  head.bitsPerPixel, head.globalPalette, head);
  };
  later.progress = progress;
  AddLaterPages(out, 0, later);
  GifReader written(out.stagingPath(), limits);
  const std::string unchanged = "; nothing was written";
  if (size_t(written.pageCount()) != count)
    throw Error(display, 0,
                "the written file holds " + std::to_string(written.pageCount()) +
                    " pages instead of " + std::to_string(count) + unchanged);
  std::optional<uint32_t> loop;
  if (head.loopCount) loop = *head.loopCount;
  if (written.loopCount() != loop)
    throw Error(display, 0, "the written file has another loop count" + unchanged);
  std::vector<Rgb> global = head.globalPalette;
  if (!global.empty()) global.resize(size_t(1) << head.bitsPerPixel, Rgb{});
  // The comment blocks, from one walk of the written file: one in front of
  // each page that asked for one, and no other.
  const std::vector<CommentInfo>& comments = written.comments();
  size_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    const ExactPage page = pageAt(i);
    CheckWritten(display, written, int32_t(i + 1), page, global);
    const bool same = page.comment
                          ? next < comments.size() && comments[next].firstPage == int32_t(i + 1) &&
                                written.commentText(next) == *page.comment
                          : next >= comments.size() || comments[next].firstPage != int32_t(i + 1);
    if (!same)
      throw Error(display, 0,
                  PageName(int32_t(i + 1)) + " has another comment than asked" + unchanged);
    if (page.comment) ++next;
  }
  if (next != comments.size())
    throw Error(display, 0, "the written file holds comments that were not asked for" + unchanged);
}

// Fills in what a head leaves to be chosen: the screen, and a depth that
// holds the global table and every page's indices (at least the one asked).
// Adds each page's pixel count to `pixels`.
void ResolveHead(ExactHead& head, size_t count, const std::function<ExactPage(size_t)>& pageAt,
                 std::vector<uint64_t>& pixels) {
  int32_t bits = head.globalPalette.empty() ? 1 : BitsForColors(head.globalPalette.size());
  uint32_t width = 0, height = 0;
  for (size_t i = 0; i < count; ++i) {
    const ExactPage page = pageAt(i);
    pixels.push_back(uint64_t(page.image.width) * uint64_t(page.image.height));
    bits = std::max(bits, BitsForColors(size_t(HighestIndex(page.image)) + 1));
    width = std::max<uint32_t>(width, uint32_t(page.attributes.left + page.image.width));
    height = std::max<uint32_t>(height, uint32_t(page.attributes.top + page.image.height));
  }
  head.bitsPerPixel = std::max(head.bitsPerPixel, bits);
  if (head.screenWidth == 0 || head.screenHeight == 0) {
    head.screenWidth = std::min<uint32_t>(width, kMaxDimension);
    head.screenHeight = std::min<uint32_t>(height, kMaxDimension);
  }
}

}  // namespace

void Rewrite(const std::string& source, SafeOutput& out, const ExactHead& asked,
             const std::function<void(int32_t, ExactPage&)>& change, Limits limits,
             bool deeperWhereNeeded) {
  const std::string& display = out.target();
  // The codec writes a new file over what is there without shortening it.
  if (::ftruncate(out.fd(), 0) != 0)
    throw Error(display, 0, "cannot empty the staging file: " + SystemReason(errno));
  GifReader from(source, limits);
  const int32_t count = from.pageCount();
  for (int32_t n = 1; n <= count; ++n)
    if (from.describe(n).plainText)
      throw Error(
          display, 0,
          PageName(n) + " is a plain-text page; the codec cannot write the file anew with it");
  auto pageAt = [&](size_t i) {
    ExactPage page = ReadExactPage(from, int32_t(i + 1));
    if (change) change(int32_t(i + 1), page);
    return page;
  };
  ExactHead head = asked;
  std::vector<uint64_t> pixels;
  if (deeperWhereNeeded) {
    ResolveHead(head, size_t(count), pageAt, pixels);
  } else {
    for (int32_t n = 1; n <= count; ++n) {
      const PageInfo info = from.describe(n);
      pixels.push_back(uint64_t(info.width) * uint64_t(info.height));
    }
  }
  WriteAndCheck(
      out, head, size_t(count), pageAt, [&](size_t i) { return pixels[i]; }, {}, limits);
}

void NoteLeftOut(const std::string& source, const SafeOutput& out, const Limits& limits,
                 LeftOut* leftOut, const std::function<bool(int32_t)>& commentEdited,
                 const PageOrigin& origin) {
  CarryBlocks(out.target(), source, out.stagingPath(), origin, commentEdited);
  if (!leftOut) return;
  GifReader before(source, limits), after(out.stagingPath(), limits);
  for (std::string& lost : BlocksLeftOut(before, after, commentEdited, origin))
    leftOut->push_back(std::move(lost));
}

}  // namespace detail

ExactHead ReadExactHead(GifReader& reader) {
  ExactHead head;
  head.screenWidth = reader.screenWidth();
  head.screenHeight = reader.screenHeight();
  if (reader.loopCount()) head.loopCount = uint16_t(*reader.loopCount());
  head.globalPalette = reader.globalPalette();
  head.backgroundIndex = reader.backgroundIndex();
  head.bitsPerPixel = reader.screenBits();
  return head;
}

ExactPage ReadExactPage(GifReader& reader, int32_t page) {
  Page loaded = reader.load(page);
  ExactPage out;
  out.attributes = loaded.info.attributes;
  // Positions are 16-bit in the file; the codec hands them over signed.
  out.attributes.left &= 0xFFFF;
  out.attributes.top &= 0xFFFF;
  out.interlaced = loaded.info.interlaced;
  const std::vector<Rgb>& global = reader.globalPalette();
  out.localPalette = global.empty() || loaded.image.palette != global;
  out.image = std::move(loaded.image);
  out.comment = detail::OwnComment(reader, page);
  return out;
}

void WriteExactGif(const std::string& path, const ExactHead& head, size_t count,
                   const std::function<ExactPage(size_t)>& page,
                   const std::function<void(size_t, size_t)>& progress) {
  detail::WriteExactGif(path, head, count, page, progress, {});
}

namespace detail {

void WriteExactGif(const std::string& path, const ExactHead& head, size_t count,
                   const std::function<ExactPage(size_t)>& page,
                   const std::function<void(size_t, size_t)>& progress,
                   const std::function<void(SafeOutput&)>& beforeCommit) {
  if (count == 0) throw Error(path, 0, "no pages to save");
  if (head.bitsPerPixel < 0 || head.bitsPerPixel > 8)
    throw Error(path, 0, "bits per pixel must be 1 to 8");
  if (head.globalPalette.size() > 256)
    throw Error(path, 0, "the global colour table has more than 256 colours");
  ExactHead resolved = head;
  std::vector<uint64_t> pixels;
  detail::ResolveHead(resolved, count, page, pixels);
  detail::SafeOutput out(path, detail::SafeOutput::Kind::NewFile);
  detail::WriteAndCheck(
      out, resolved, count, page, [&](size_t i) { return pixels[i]; }, progress, Limits{});
  if (beforeCommit) beforeCommit(out);
  out.Commit();
}

}  // namespace detail

namespace {

// Page numbers from 1, -1 for the last; sorted, each once.
std::vector<int32_t> ResolvePages(const std::string& path, const std::vector<int32_t>& pages,
                                  int32_t count) {
  std::set<int32_t> out;
  for (int32_t p : pages) {
    const int32_t n = p == -1 ? count : p;
    if (n < 1 || n > count)
      throw Error(path, FILTER_PAGE_NOT_FOUND,
                  "no page " + std::to_string(p) + " (the file has " + std::to_string(count) +
                      (count == 1 ? " page)" : " pages)"));
    out.insert(n);
  }
  return {out.begin(), out.end()};
}

void Apply(const std::string& path, int32_t number, const AttributeChanges& c, ExactPage& page) {
  PageAttributes& a = page.attributes;
  if (c.delayMs) a.delayMs = *c.delayMs;
  if (c.speed) a.delayMs = ScaleDelayMs(a.delayMs, *c.speed);
  if (c.disposal) a.disposal = *c.disposal;
  if (c.position) {
    a.left = c.position->first;
    a.top = c.position->second;
  }
  if (c.userInput) a.userInput = *c.userInput;
  if (c.transparentIndex) {
    a.transparentIndex = *c.transparentIndex;
    if (a.transparentIndex && *a.transparentIndex >= page.image.palette.size())
      throw Error(path, 0,
                  PageName(number) + " has " + std::to_string(page.image.palette.size()) +
                      " colours; transparent index " + std::to_string(*a.transparentIndex) +
                      " names none of them");
  }
}

}  // namespace

namespace {

// Edits that work on the staging copy read the file itself first, so that a
// file that cannot be read is reported under its own name rather than the
// copy's.
void CheckReadable(const std::string& path, const Limits& limits) {
  GifReader reader(path, limits);
}

}  // namespace

void EditAttributes(const std::string& path, const std::vector<int32_t>& pages,
                    const AttributeChanges& changes, std::optional<std::optional<uint16_t>> loop,
                    Limits limits, LeftOut* leftOut) {
  // These edits may write the file anew from what is read of it: a damaged
  // file read around its damage would come back without the part it lost.
  limits.strict = true;
  // Locked before the first read, so that what is read is what is replaced.
  detail::EditLock lock(path, true);
  std::vector<int32_t> numbers;
  bool loopChanges = false;
  ExactHead head;
  int32_t count = 0;
  {
    GifReader reader(path, limits);
    count = reader.pageCount();
    numbers = ResolvePages(path, pages, count);
    head = ReadExactHead(reader);
    if (loop) {
      loopChanges = *loop != head.loopCount;
      head.loopCount = *loop;
    }
  }
  if (!changes.Any()) numbers.clear();
  if (numbers.empty() && !loopChanges) return;

  detail::SafeOutput out(lock);
  detail::EditAttributesInto(out, numbers, changes, head, loopChanges, count, limits);
  detail::NoteLeftOut(path, out, limits, leftOut);
  out.Commit();
}

namespace detail {

void EditAttributesInto(SafeOutput& out, const std::vector<int32_t>& numbers,
                        const AttributeChanges& changes, const ExactHead& head, bool loopChanges,
                        int32_t count, const Limits& limits) {
  const std::string& path = out.target();
  const std::set<int32_t> chosen(numbers.begin(), numbers.end());
  auto rewrite = [&] {
    detail::Rewrite(
        path, out, head,
        [&](int32_t n, ExactPage& page) {
          if (chosen.count(n)) Apply(path, n, changes, page);
        },
        limits, true);
  };
  // The loop block is written only with a new file; so is a file whose
  // pages mostly change, which is cheaper than moving its tail once a page.
  if (loopChanges || numbers.size() * 2 > size_t(count)) {
    rewrite();
  } else {
    try {
      for (int32_t n : numbers) {
        ExactPage page;
        std::optional<std::string> here, next;
        {
          GifReader current(out.stagingPath(), limits);
          page = ReadExactPage(current, n);
          here = current.comment(n);
          if (n < count) next = current.comment(n + 1);
        }
        Apply(path, n, changes, page);
        detail::ResaveInPlace(out, n, page, detail::Expect(here), detail::Expect(next), limits);
      }
    } catch (const detail::NeedsRewrite&) {
      rewrite();
    }
  }
}

}  // namespace detail

void SetComment(const std::string& path, int32_t page, const std::string& text, Limits limits,
                LeftOut* leftOut) {
  // These edits may write the file anew from what is read of it: a damaged
  // file read around its damage would come back without the part it lost.
  limits.strict = true;
  CheckReadable(path, limits);
  if (text.empty())
    throw Error(path, 0, "an empty comment reads as none; remove the comment instead");
  detail::SafeOutput out(path, detail::SafeOutput::Kind::Edit);
  int32_t number = 0;
  ExactPage exact;
  std::optional<std::string> next;
  {
    GifReader reader(out.stagingPath(), limits);
    number = ResolvePages(path, {page}, reader.pageCount()).front();
    exact = ReadExactPage(reader, number);
    // The page after keeps its own comment, or takes the new one.
    if (number < reader.pageCount()) {
      next = detail::OwnComment(reader, number + 1);
      if (!next) next = text;
    }
  }
  exact.comment = text;
  try {
    detail::ResaveInPlace(out, number, exact, detail::Expect(text),
                          next ? detail::Expect(next) : std::nullopt, limits);
  } catch (const detail::NeedsRewrite&) {
    ExactHead head;
    {
      GifReader reader(path, limits);
      head = ReadExactHead(reader);
    }
    detail::Rewrite(
        path, out, head,
        [&](int32_t n, ExactPage& page) {
          if (n == number) page.comment = text;
        },
        limits, true);
  }
  detail::NoteLeftOut(path, out, limits, leftOut, [&](int32_t p) { return p == number; });
  out.Commit();
}

size_t RemoveComments(const std::string& path, Limits limits, LeftOut* leftOut) {
  // These edits may write the file anew from what is read of it: a damaged
  // file read around its damage would come back without the part it lost.
  limits.strict = true;
  CheckReadable(path, limits);
  detail::SafeOutput out(path, detail::SafeOutput::Kind::Edit);
  const std::string& staging = out.stagingPath();
  size_t resaved = 0;
  int32_t count = 0;
  size_t comments = 0;
  {
    GifReader reader(staging, limits);
    count = reader.pageCount();
    comments = reader.comments().size();
  }
  const std::string kept =
      "a comment is still there after saving the pages that carried one; the file was left "
      "unchanged";
  const auto rewriteAll = [&] {
    ExactHead head;
    {
      GifReader reader(path, limits);
      head = ReadExactHead(reader);
    }
    detail::Rewrite(
        path, out, head, [](int32_t, ExactPage& page) { page.comment.reset(); }, limits, true);
    resaved = size_t(count);
  };
  // Each pass below reads the file once, so on a file of many comments the
  // passes would cost comments x file; past a few, one rewrite is cheaper.
  constexpr size_t kMostCommentsSavedInPlace = 4;
  if (comments > kMostCommentsSavedInPlace) {
    rewriteAll();
  } else {
    try {
      // Saving a page again without a comment takes every comment block in
      // front of it away, so each pass saves the first page that still has
      // one, found by one walk of the file. A comment behind the last image
      // comes in front of it when the last page is saved again, and goes with
      // the next pass.
      for (;;) {
        int32_t n = 0;
        {
          GifReader current(staging, limits);
          if (current.comments().empty()) break;
          n = std::min(current.comments().front().firstPage, count);
        }
        if (resaved > comments + 1) throw Error(path, 0, kept);
        ExactPage page;
        {
          GifReader current(staging, limits);
          page = ReadExactPage(current, n);
        }
        page.comment.reset();
        detail::ResaveInPlace(out, n, page, std::nullopt, std::nullopt, limits);
        ++resaved;
      }
    } catch (const detail::NeedsRewrite&) {
      rewriteAll();
    }
  }
  {
    GifReader after(staging, limits);
    if (!after.comments().empty()) throw Error(path, 0, kept);
  }
  if (resaved > 0) {
    detail::NoteLeftOut(path, out, limits, leftOut, [](int32_t) { return true; });
    out.Commit();
  }
  return resaved;
}

void ChangeDepth(const std::string& path, int32_t bits, Limits limits, LeftOut* leftOut) {
  // These edits may write the file anew from what is read of it: a damaged
  // file read around its damage would come back without the part it lost.
  limits.strict = true;
  if (bits < 1 || bits > 8) throw Error(path, 0, "bits per pixel must be 1 to 8");
  detail::EditLock lock(path, true);
  ExactHead head;
  {
    GifReader reader(path, limits);
    head = ReadExactHead(reader);
  }
  if (head.bitsPerPixel == bits) return;
  if (!head.globalPalette.empty()) head.globalPalette.resize(size_t(1) << bits, Rgb{});
  head.bitsPerPixel = bits;
  detail::SafeOutput out(lock);
  detail::Rewrite(path, out, head, {}, limits);
  detail::NoteLeftOut(path, out, limits, leftOut);
  out.Commit();
}

}  // namespace Vantor::Gif
