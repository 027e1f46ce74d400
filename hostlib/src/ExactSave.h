// Saving pages exactly as given (indices, palette, attributes) through
// fltSave, for the edits that must not change what they do not name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BlockCarry.h"
#include "Internal.h"
#include "SafeOutput.h"
#include "vantor/gif/PageEdits.h"

namespace Vantor::Gif::detail {

enum class Placement { NewFile, Append, Insert, Replace };

// What one fltSave writes besides the page's pixels and attributes.
struct SaveRequest {
  Placement placement = Placement::Append;
  int32_t imageNumber = 0;  // counted among images, the page an insert or replace goes to
  bool interlaced = false;
  const std::string* comment = nullptr;  // a comment block in front of the page
  // A new file's head. Its global table is the page's own palette unless
  // `globalPalette` is given: then that table, or none when it is empty.
  uint32_t screenWidth = 0, screenHeight = 0;
  std::optional<uint16_t> loopCount;
  std::optional<uint8_t> backgroundIndex;
  const std::vector<Rgb>* globalPalette = nullptr;
  std::string what = "the page";  // the page as messages name it
};

// One fltSave into the staging file of `output` of `image` with its indices
// as they are and `palette` as the page's colours (a page without a table
// of its own hands over the file's global table in full, which the codec
// then does not write again), at `bits` bits per pixel, with `attributes`.
// The same save as every other page of the library, without the host's
// preparation of the pixels. Throws Error naming the target on failure.
void SaveAsGiven(SafeOutput& output, const IndexedImage& image, const std::vector<Rgb>& palette,
                 const PageAttributes& attributes, int32_t bits, const SaveRequest& request);
// The same into the file at `filePath`: the staging file of `output`, or with
// a null `output` a scratch file of the library's own; `displayPath` names
// the file in messages.
void SaveAsGiven(const std::string& displayPath, const std::string& filePath, SafeOutput* output,
                 const IndexedImage& image, const std::vector<Rgb>& palette,
                 const PageAttributes& attributes, int32_t bits, const SaveRequest& request);

// Pages after the first of a multi-page write: `save` appends page i to the
// file at its path argument (the staging file, whose keeper it is then
// given, or a scratch file of the library's own with a null keeper); it may
// be called on several threads at once, for different pages.
struct LaterSaves {
  size_t first = 1, total = 0;             // pages [first, total) are added
  std::function<uint64_t(size_t)> pixels;  // of page i, to share the work out in runs
  std::function<void(size_t, const std::string&, SafeOutput*)> save;
  std::function<void(size_t, size_t)> progress;  // (pages done, total), on the caller's thread
  int32_t threads = 0;                           // 0: one per core
  // When given, called with [first, end) for each run of pages before they
  // are saved: one run at a time and in page order, for sources that read
  // best front to back.
  std::function<void(size_t, size_t)> beforeRun;
};

// Adds the later pages to the staging file of `output`, which has just had
// a page saved into it by the codec (sizeBefore: its size before that save),
// in page order, with the bytes one save per page in a row would give but
// without each save walking the pages in front of it. Returns the end of
// the pages that were saved into scratch files (with a null keeper) and
// joined: pages [later.first, end); the others were saved into the file itself.
size_t AddLaterPages(SafeOutput& output, uint64_t sizeBefore, const LaterSaves& later);

// One fltSave of `page` into the staging file of `out` (`number` names the
// page in messages). `imageNumber` is the page a replacement takes the
// place of, `bits` the depth of the save (for appends and replacements the
// file's depth), `global` the file's global table, used by a page without a
// local one; `head` is read for a new file only.
void SaveExactPage(SafeOutput& out, const ExactPage& page, Placement where, int32_t number,
                   int32_t imageNumber, int32_t bits, const std::vector<Rgb>& global,
                   const ExactHead& head);
// The same into the file at `filePath` (see SaveAsGiven).
void SaveExactPage(const std::string& displayPath, const std::string& filePath, SafeOutput* output,
                   const ExactPage& page, Placement where, int32_t number, int32_t imageNumber,
                   int32_t bits, const std::vector<Rgb>& global, const ExactHead& head);

// Counted among image pages only, the number of page `page`: the codec's
// page moves do not count plain-text pages, which travel with the image
// after them. Refuses a plain-text page, and an image page right behind one
// (saving it again would drop the plain text).
int32_t ImagePageNumber(GifReader& reader, int32_t page);

// The comment page `page` carries itself, as ReadExactPage gives it: the
// text of the last comment block in front of it, from the reader's walk.
std::optional<std::string> OwnComment(GifReader& reader, int32_t page);

// The comment and application blocks of `before` that `after`, the same
// pages written again, does not hold in front of the same page, described
// for the user. The loop block is not counted (it is written from the loop
// count), nor comments in front of a page for which `commentEdited` (when
// given) is true. `origin` says where each page of `after` comes from.
LeftOut BlocksLeftOut(GifReader& before, GifReader& after,
                      const std::function<bool(int32_t)>& commentEdited = {},
                      const PageOrigin& origin = {});

// Thrown by ResaveInPlace when the codec cannot save the page again in
// place: its indices need more bits than the file's declared depth (pages
// are added at that depth only), or the replacement took blocks of the
// file's head with the old page (a loop block behind a comment in front of
// the first image belongs to page 1's blocks), or the comment in force at
// the page or the next one changed (the codec's page move brings a comment
// behind the last image along in front of the page it moves). The edit
// must then write the file anew.
struct NeedsRewrite : Error {
  using Error::Error;
};

// A comment to check for, which may be none (an empty optional would mean
// "not checked").
inline std::optional<std::optional<std::string>> Expect(std::optional<std::string> comment) {
  return std::optional<std::optional<std::string>>(std::in_place, std::move(comment));
}

// Saves `page` again in place of page `number` of the staging file of `out`
// (a copy of the file being edited), then checks that the page reads back as given, that the
// file's head is unchanged and, when they are engaged, that the comments in
// force at the page and at the page after it are `here` and `next`.
void ResaveInPlace(SafeOutput& out, int32_t number, const ExactPage& page,
                   const std::optional<std::optional<std::string>>& here,
                   const std::optional<std::optional<std::string>>& next, Limits limits);

// Writes every page of the file `source` anew into the staging file of
// `out` (emptied first) with `head`, each page passed through `change`
// first (may be empty), and checks the result page by page. With
// `deeperWhereNeeded` the depth grows where a page's indices need more
// than `head` says (a local table larger than the file's declared depth);
// otherwise such a page is refused.
void Rewrite(const std::string& source, SafeOutput& out, const ExactHead& head,
             const std::function<void(int32_t, ExactPage&)>& change, Limits limits,
             bool deeperWhereNeeded = false);

// The page-level edits of GifFile.h (InsertPage or ReplacePage, DeletePage)
// made in the staging file of `output` without committing it, for edits
// that go on to save other pages before the file is put in place. `page`
// of a delete may be -1 for the last page.
void SaveStagedPage(SafeOutput& output, bool insert, int32_t page, const Frame& frame,
                    const SaveOptions& options);
void DeleteStagedPage(SafeOutput& output, int32_t page);

// EditAttributes' change of the pages `numbers` (from 1, sorted, each in
// the file of `count` pages whose head is `head`) made in the staging file
// of `out` without committing it; the file is written anew with `head`
// when `loopChanges`.
void EditAttributesInto(SafeOutput& out, const std::vector<int32_t>& numbers,
                        const AttributeChanges& changes, const ExactHead& head, bool loopChanges,
                        int32_t count, const Limits& limits);

// WriteExactGif of PageEdits.h, with `beforeCommit` called on the new file
// once it is written and checked, before it is put in place (a throw leaves
// the target as it was).
void WriteExactGif(const std::string& path, const ExactHead& head, size_t count,
                   const std::function<ExactPage(size_t)>& page,
                   const std::function<void(size_t, size_t)>& progress,
                   const std::function<void(SafeOutput&)>& beforeCommit);

// Carries into the staging file of `out`, which holds the pages of the file
// `source` written again, the blocks of `source` the codec's save could not
// write (CarryBlocks), then adds to `leftOut`, when given, BlocksLeftOut of
// the two. `origin` says where each page of the staging file comes from.
void NoteLeftOut(const std::string& source, const SafeOutput& out, const Limits& limits,
                 LeftOut* leftOut, const std::function<bool(int32_t)>& commentEdited = {},
                 const PageOrigin& origin = {});

}  // namespace Vantor::Gif::detail
