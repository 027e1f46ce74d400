// Reading and editing GIF files through the GIF codec module.
//
//   Vantor::Gif::GifReader gif("anim.gif");
//   for (int32_t n = 1; n <= gif.pageCount(); ++n) {
//     Vantor::Gif::Page page = gif.load(n);  // indices, palette, attributes
//   }
//
// A reader keeps one open file handle and one page-walk state for its
// lifetime. The state holds the codec's record of the page read last, and
// every load works on a copy of it, so the next page is found by going on
// from there: reading all pages in order walks the file once. Reading a page
// in front of the last one read starts again at the first page. It is not
// safe to share one reader between threads (ReadPagesInParallel decodes the
// pages of one file on several threads).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Errors.h"
#include "Export.h"
#include "Image.h"

// Declared ahead of the export region: a part the library keeps to itself.
namespace Vantor::Gif::detail {
class EditLock;
}  // namespace Vantor::Gif::detail

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

// What reading one file may cost. The defaults keep a small hostile file
// from costing more than a few hundred megabytes and a few seconds.
struct Limits {
  // Pixels one page, or the composited screen, may have; larger ones are
  // refused before anything is allocated for them (2^26: 256 MiB as RGBA).
  uint64_t maxPixelsPerPage = uint64_t(1) << 26;
  // Pixels a reader makes from one file, all pages and composited frames
  // together, may reach this many per byte of the file, or pixelAllowance
  // when that is more; 0: no such limit. A page of a few bytes can claim
  // millions of pixels, so without it the work grows with what the file
  // claims rather than with what it holds.
  uint64_t maxPixelsPerFileByte = 4096;
  uint64_t pixelAllowance = uint64_t(1) << 28;
  // Bytes an input read as a stream (standard input "-", a FIFO, a device)
  // may have. Such input is held in memory whole, since it cannot be read
  // twice; a stream that goes on past this is refused as it arrives.
  uint64_t maxStreamBytes = uint64_t(1) << 29;
  // Refuse a damaged file, or a page that cannot be decoded whole, instead
  // of reading what it still holds.
  bool strict = false;
  // Open a well-formed file that holds no image (its trailer right after
  // the head and extensions) with pageCount() 0, for a caller that lists
  // files; other readers refuse it, having no page to work on.
  bool imagelessFiles = false;

  // No limit at all.
  static Limits None() {
    Limits none;
    none.maxPixelsPerPage = UINT64_MAX;
    none.maxPixelsPerFileByte = 0;
    none.pixelAllowance = UINT64_MAX;
    none.maxStreamBytes = UINT64_MAX;
    return none;
  }
};

// Where a damaged file stops being readable. Without Limits::strict a reader
// gives every page in front of the damage whole and, of the page it cuts,
// the rows decoded before it.
struct Damage {
  int32_t page = 0;          // the page cut by the damage; 0 when it lies after the last page
  int32_t afterPage = 0;     // for damage after the last page: that page's number
  int32_t rowsDecoded = -1;  // rows of `page` decoded before the damage; -1 while not known
  bool truncated = false;    // the file ends too early (rather than holding wrong bytes)
  std::string reason;        // what was found, e.g. "the file is truncated or could not be read"
};

struct PageInfo {
  int32_t page = 0;  // from 1
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitsPerPixel = 0;
  std::string compression;  // "LZW-Interlaced", "LZW-NonInterlaced", "NonInterlaced"...
  bool interlaced = false;
  bool plainText = false;  // a plain-text extension drawn by the codec
  int32_t colorCount = 0;
  PageAttributes attributes;
};

// A comment block of the file.
struct CommentInfo {
  int32_t firstPage = 0;  // the first page it is in force at; pageCount() + 1 after the last page
  uint64_t length = 0;    // bytes of text
};

// An application block of the file, the NETSCAPE2.0 loop block among them.
struct ApplicationInfo {
  std::string identifier;  // its first sub-block: normally 8 name bytes and a 3-byte code
  int32_t firstPage = 0;   // the page it stands in front of; pageCount() + 1 after the last page
  bool withHead = false;   // in front of every other block of page 1 (it stays with the head)
  bool loop = false;       // the loop block loopCount() reads
};

// An extension block other than the ones the reader reads for its pages and
// comments (graphic control, comment, plain text): application blocks and
// extensions of labels GIF does not define.
struct ExtensionInfo {
  uint8_t label = 0;       // 0xFF for an application block
  std::string identifier;  // an application block's, as in ApplicationInfo; empty for others
  int32_t firstPage = 0;   // the page it stands in front of; pageCount() + 1 after the last page
  uint64_t bytes = 0;      // the whole block as it lies in the file, label and terminator included
  bool loop = false;       // the loop block loopCount() reads
};

struct Page {
  PageInfo info;
  IndexedImage image;  // the page's own rectangle
  // Set when the page could not be decoded whole; the rows after the damage
  // are then zeros in `image` and not shown by the compositor.
  std::optional<Damage> damage;
  // One entry per row, nonzero for a row that was decoded; empty when the
  // page is whole.
  std::vector<uint8_t> rowsDecoded;
};

class GifReader {
 public:
  // Opens the file and reads its screen, loop count and page count; throws
  // Error when the file cannot be opened or is not a readable GIF file. A
  // damaged file gives the pages in front of the damage and the page it
  // cuts (see damage()), unless limits.strict is set. "-" is standard input;
  // it, a FIFO or a device is read once, as it arrives, into memory under
  // its name (refused at once when it does not start like a GIF file, and
  // past limits.maxStreamBytes), so other readers of the name find it there;
  // standard input that is a file is read in place.
  explicit GifReader(const std::string& path, Limits limits = {});
  ~GifReader();
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;

  const std::string& path() const;
  uint32_t screenWidth() const;
  uint32_t screenHeight() const;
  // The NETSCAPE2.0 loop count (0: forever); empty when the file has no loop block.
  std::optional<uint32_t> loopCount() const;
  int32_t pageCount() const;
  // The global colour table, all 2^screenBits() entries; empty when the file has none.
  const std::vector<Rgb>& globalPalette() const;
  // The colour table size field of the logical screen plus 1 (1-8), whether
  // or not a global table is present; pages added to the file use this depth.
  int32_t screenBits() const;
  // The logical screen's background colour index; empty without a global table.
  std::optional<uint8_t> backgroundIndex() const;

  // What the file's scan says of the page: size, depth, storage kind; no
  // attributes (those come with loading), no pixels.
  PageInfo describe(int32_t page);
  // The page's description and attributes without decoding its pixels:
  // from the reader's walk of the blocks, the same values loading the page
  // gives. Damage inside the page's image data is not seen here; a strict
  // reader asks the codec's loader, which refuses a page whose first row
  // cannot be decoded.
  PageInfo info(int32_t page);
  // The whole page: indices, palette and attributes.
  Page load(int32_t page);
  // Calls visit for every page in order; stops early when visit returns false.
  void forEachPage(const std::function<bool(const Page&)>& visit);

  // Pixels each page loaded from now on costs beyond its own, such as the
  // composited frame made of it; counted with the page against the limit
  // of pixels per byte of the file, before the page is decoded.
  void setFramePixels(uint64_t pixels);
  // setFramePixels for frames of width x height, and a refusal now, before
  // any is made, when `frames` of them would pass that limit together.
  // It also refuses then, as expectPages, what loading pages 1 to `frames`
  // would pass with their own pixels.
  void expectFrames(uint32_t width, uint32_t height, int32_t frames);
  // A refusal now when loading these pages (numbers from 1), each with its
  // own pixels and the frame pixels set above, would pass the limit of
  // pixels per byte of the file: the rule each load applies, applied once
  // before any page is decoded, so that work which writes as it goes is
  // not refused halfway. Pages the walk of the blocks does not reach count
  // only their frame pixels (their load checks them).
  void expectPages(const std::vector<int32_t>& pages);
  uint64_t fileSize() const;
  const Limits& limits() const;

  // The text of the comment extension in force at the page (the latest one
  // in front of it); empty when there is none. Bytes as they stand in the file.
  std::optional<std::string> comment(int32_t page) const;
  // The last comment of the whole file.
  std::optional<std::string> lastComment() const;

  // The file's comment blocks in file order, from one walk of its blocks;
  // commentIndex gives the one in force at a page (the latest in front of
  // it, as comment() reads it), commentText the first maxBytes of its text.
  const std::vector<CommentInfo>& comments();
  std::optional<size_t> commentIndex(int32_t page);
  std::string commentText(size_t index, uint64_t maxBytes = UINT64_MAX);
  // The file's application blocks in file order, from the same walk.
  const std::vector<ApplicationInfo>& applications();
  // The extension blocks of ExtensionInfo in file order, from one more walk
  // of the blocks (head and lengths only) on each call.
  std::vector<ExtensionInfo> extensions();
  // Whether the page carries a colour table of its own rather than using
  // the global one, as its image descriptor says (false for plain text and
  // for a page the walk of the blocks does not reach).
  bool localTable(int32_t page);

  // The first damage found so far: at opening (a cut or broken tail), or by
  // loading a page whose data is broken. When the page it cuts was not
  // loaded yet, it is decoded here to learn how many rows it holds.
  std::optional<Damage> damage();
  // Pages known to be whole: the page count less the pages found damaged.
  int32_t completePages() const;

  // The reader's parts (codec session, file index, pixel budget, damage
  // log), opaque outside the library, whose parallel page reader drives them.
  struct VANTOR_GIF_HIDDEN Impl;
  Impl& parts() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes `bytes` readable under `name` as a file held in memory, ahead of
// any disk file of that name (data that is not on disk, such as standard
// input, can be read so); RemoveMemoryFile forgets it.
void SetMemoryFile(const std::string& name, const std::vector<uint8_t>& bytes);
void RemoveMemoryFile(const std::string& name);

struct ParallelOptions {
  int32_t threads = 0;  // 0: one per core; 1: the caller's thread alone, as forEachPage
};

// Decodes the pages of the reader's file on several threads, each finding
// its own pages with a codec state and a handle of its own on the file, and
// calls visit with every page in page order on the caller's thread,
// stopping when it returns false. Pages go to the threads in runs of
// consecutive pages (up to about 65,536 pixels together; a large page
// alone), and at most two runs per thread are decoded ahead of the one
// visited, whatever the page count. The pages, their attributes and
// damage, and any failure are those of reader.load() page after page: a
// page that fails throws the same Error once every page in front of it has
// been visited. visit runs on the caller's thread and may use the reader:
// the threads touch neither its file handle nor its scan state.
void ReadPagesInParallel(GifReader& reader, const std::function<bool(const Page&)>& visit,
                         ParallelOptions options = {});

// A page to save: a palette image, or an RGBA image that is turned into one
// (the exact colours when they fit, else a quantised palette).
struct Frame {
  std::variant<IndexedImage, RgbaImage> image;
  PageAttributes attributes;  // transparentIndex is ignored for RGBA images: alpha decides
  bool interlaced = false;    // written interlaced (also when SaveOptions.interlace is set)
  // A comment block written in front of the page (for the first page saved,
  // in place of SaveOptions.comment).
  std::optional<std::string> comment;
};

struct SaveOptions {
  uint32_t screenWidth = 0;  // 0: the first page's size
  uint32_t screenHeight = 0;
  std::optional<uint16_t> loopCount;   // a NETSCAPE2.0 block; 0 loops forever
  bool interlace = false;              // every saved page interlaced
  std::optional<std::string> comment;  // in front of the first saved page (see Frame.comment)
  int32_t bitsPerPixel = 0;            // 1-8; 0 chooses from the colours (new files only)
  bool dither = true;                  // error diffusion when colours are quantised
  // Pages made from frames may show colours within this distance of their
  // own, for a smaller file (MakeLossy in Lossy.h; 0: exactly their own).
  // CreateGif then checks, when its frames are pages of indices, that the
  // file's frames lie within the bound of theirs before it is put in place.
  int32_t lossy = 0;
  // Pages prepared and encoded at once when several are written: 0 one per
  // core, 1 all on the caller's thread. The file is the same either way.
  int32_t threads = 0;
  Limits limits;
  // Called after each page with (done, total); for progress displays.
  std::function<void(size_t, size_t)> progress;
  // Edits that first write the file anew at another depth add to it, when
  // given, what the codec could not write again (see LeftOut in PageEdits.h).
  std::vector<std::string>* leftOut = nullptr;
  // CreateGif: called with a name under which the finished file can be read
  // before it is put in place; a throw leaves the target as it was.
  std::function<void(const std::string&)> beforeCommit;
};

// Writes a new GIF file of the frames. The file appears whole or not at all:
// the pages go to a temporary file beside it that is renamed into place.
// The cost grows with the size of the file written, not with the square of
// the page count; memory holds a few pages per thread beyond the frames.
void CreateGif(const std::string& path, const std::vector<Frame>& frames,
               const SaveOptions& options = {});

// Pages to save given one at a time: each call of a FramePass calls `visit`
// with every page, in order, the same ones every time.
using FramePass = std::function<void(const std::function<void(const Frame&)>& visit)>;

// The file CreateGif writes of the pages `frames` gives, byte for byte,
// holding a few pages whatever their number: the pages are walked once for
// the screen and the depth, and once to write each as it comes (through
// GifPageWriter; options.progress is called after each). Returns the pages
// written. A lossy save is not made here (its check compares every page
// with its frame, which CreateGif holds).
size_t CreateGifFromPass(const std::string& path, const FramePass& frames,
                         const SaveOptions& options = {});

// A new GIF file written page by page, for pages made one after another
// that should not all be held at once (a rewrite of a long animation). The
// file is the one CreateGif writes of the same pages and options; it is
// staged, read back page by page and put in place by Finish, whole or not at
// all. The options must give the screen and the bits per pixel (the pages
// after the first are written as they come, so nothing can be chosen from
// all of them; options.progress is not called, the total being unknown).
// Memory holds the pages not yet encoded: a few, by their pixels, whatever
// the page count.
class GifPageWriter {
 public:
  GifPageWriter(const std::string& path, const SaveOptions& options);
  ~GifPageWriter();  // without Finish: the target is left as it was
  GifPageWriter(const GifPageWriter&) = delete;
  GifPageWriter& operator=(const GifPageWriter&) = delete;

  // Throws Error when the page cannot be written (a page refused for its
  // shape may be followed by others; after any other failure the writer
  // takes nothing more).
  void Add(Frame frame);
  // Encodes what is left, checks the file (every page decoded, then
  // options.beforeCommit) and puts it in place.
  void Finish();
  size_t pages() const;

 private:
  struct VANTOR_GIF_HIDDEN State;
  std::unique_ptr<State> state_;
};

// Edits in place, also all-or-nothing (a temporary copy is edited and
// renamed over the file). Page numbers count from 1 as GifReader does.
void AppendPage(const std::string& path, const Frame& frame, const SaveOptions& options = {});
// The frames as the last pages, in order, in one edit: the same file as one
// AppendPage per frame, at the cost of one. A comment in the options goes in
// front of the first of them.
void AppendPages(const std::string& path, const std::vector<Frame>& frames,
                 const SaveOptions& options = {});
// AppendPages for frames made one after another that should not all be
// held at once: the file Finish puts in place is the one AppendPages writes
// of the same frames and options, byte for byte, staged and checked the same
// way; memory holds the pages not yet encoded, a few by their pixels. The
// file is read and locked (the edit's lock) from the constructor on, and
// written anew first when options.bitsPerPixel gives another depth;
// options.progress is not called. Without Finish the file is left as it was.
class GifPageAppender {
 public:
  GifPageAppender(const std::string& path, const SaveOptions& options = {});
  ~GifPageAppender();
  GifPageAppender(const GifPageAppender&) = delete;
  GifPageAppender& operator=(const GifPageAppender&) = delete;

  // Throws Error when the frame cannot be added (a frame refused for its
  // shape or its colours leaves the edit usable; after any other failure it
  // takes nothing more).
  void Add(Frame frame);
  // Encodes what is left, checks the staged file and puts it in place.
  void Finish();
  size_t pages() const;

 private:
  struct VANTOR_GIF_HIDDEN State;
  std::unique_ptr<State> state_;
};
void InsertPage(const std::string& path, int32_t page, const Frame& frame,
                const SaveOptions& options = {});
void ReplacePage(const std::string& path, int32_t page, const Frame& frame,
                 const SaveOptions& options = {});
void DeletePage(const std::string& path, int32_t page);
// Several pages (from 1, -1 the last) in one edit, each once whatever the order.
void DeletePages(const std::string& path, const std::vector<int32_t>& pages);

// Every edit locks its file (an advisory lock that every process of this
// library takes) from before it reads the file until the new file is in
// place, so edits of one file take turns; and just before that it checks
// that the file did not change since it locked it, else it fails with
// "FILE: changed while it was being edited; nothing was written". A caller
// that reads the file itself to prepare an edit (the delay of the page it
// replaces, frames optimised against the last one) holds this lock across
// its read and the edit: the edit on the same thread takes the lock over
// and checks against the file as it was when this was taken. Other threads
// and processes wait for it. The lock stays on the file it was taken on;
// after an edit puts a new file in place, a later edit locks that one.
class LockedForEdit {
 public:
  // Throws Error when `path` does not name a regular file that can be read.
  explicit LockedForEdit(const std::string& path);
  ~LockedForEdit();
  LockedForEdit(const LockedForEdit&) = delete;
  LockedForEdit& operator=(const LockedForEdit&) = delete;

 private:
  std::unique_ptr<detail::EditLock> lock_;
};

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
