// Edits that keep every frame they do not name. A page-level edit changes
// what later pages are drawn on whenever they keep what lies under them,
// restore an earlier screen, have transparent pixels or cover part of the
// screen; the pages behind the edit are then planned again, as the
// optimiser plans pages, to show the frames they showed, until one finds
// the screen it found before and the rest keep their bytes.
#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "ExactSave.h"
#include "FollowerPages.h"
#include "SafeOutput.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/PageEdits.h"

namespace Vantor::Gif {

namespace {

// What a page-level edit made of the file: for each page of the new file
// (from 1), the page of the old file whose frame it must still show, or 0
// for a frame the edit made.
struct EditShape {
  std::vector<int32_t> origin;  // origin[i - 1] for new page i
  // The first new page that may be planned again (the edited page itself
  // when its pixels are the user's to choose, the page in front of a gap)
  // and the first page behind the edit.
  int32_t firstPlanned = 1;
  int32_t firstFollower = 1;
  // Of the pages planned again, those the user named (the new page of a
  // replace or an insert) rather than pages saved again for its sake.
  int32_t named = 0;
};

// Thrown when the pages behind an edit cannot be planned at the file's
// depth, which pages saved in place must keep; the edit is made again on
// the file written anew at 8 bits per pixel.
struct NeedsDepth : Error {
  using Error::Error;
};

int32_t Origin(const EditShape& shape, int32_t page) {
  return shape.origin[size_t(page - 1)];
}

// Old page `page`'s frame and the screen it found, walking the old file
// once in order.
class OldFrames {
 public:
  OldFrames(GifReader& reader, uint32_t width, uint32_t height, const Limits& limits)
      : reader_(reader), compositor_(width, height, limits) {}
  // Moves to the page: the screen it finds is found(), and frame() after.
  void MoveTo(int32_t page) {
    while (next_ < page) Show(next_);
  }
  RgbaImage found() const { return compositor_.Next(); }
  const RgbaImage& Show(int32_t page) {
    MoveTo(page);
    last_ = reader_.load(page);
    ++next_;
    return compositor_.Add(last_);
  }
  const PageAttributes& attributes() const { return last_.info.attributes; }
  const Page& page() const { return last_; }

 private:
  GifReader& reader_;
  Compositor compositor_;
  int32_t next_ = 1;
  Page last_;
};

// The pages behind the edit that `shape` describes, planned again one at a
// time from the old file (for the frames to keep) and the edited one (for
// the pages in front of them). Holds the planner's few screens and the
// frames of the edit's own pages, whatever the page count.
class Cascade {
 public:
  Cascade(const std::string& oldPath, const std::string& newPath, const EditShape& shape,
          const Limits& limits, const std::string& target)
      : shape_(shape),
        target_(target),
        count_(int32_t(shape.origin.size())),
        next_(shape.firstFollower),
        before_(oldPath, limits),
        after_(newPath, limits) {
    bits_ = after_.screenBits();
    uint32_t width = 0, height = 0;
    CompositeScreenSize(after_, &width, &height);
    old_.emplace(before_, width, height, limits);
    if (next_ > count_) return;  // nothing behind the edit
    Compositor shown(width, height, limits);
    for (int32_t n = 1; n < shape.firstPlanned; ++n) shown.Add(after_.load(n));
    const RgbaImage start = shown.Next();
    // The pages of the edit drawn from there; when the page behind them as
    // it is still shows its frame and leaves what it left, nothing behind
    // the edit changes.
    for (int32_t n = shape.firstPlanned; n < shape.firstFollower; ++n) {
      const Page page = after_.load(n);
      made_.push_back(shown.Add(page));
      madeAttributes_.push_back(page.info.attributes);
    }
    MoveTo(next_);
    if (Keeps(shown.Next())) return;
    planner_.emplace(start, bits_);
  }

  // Whether any page is to be planned again.
  bool needed() const { return planner_.has_value(); }
  int32_t bits() const { return bits_; }

  // The next page planned again (new page firstPlanned, then the ones after
  // it), or none once the pages behind are kept as they are.
  std::optional<Frame> Next() {
    try {
      while (planner_ && ready_.empty() && !done_) Feed();
    } catch (const Error& e) {
      if (!e.path().empty()) throw;
      if (bits_ < 8) throw NeedsDepth(target_, 0, e.what());
      throw FramesNotKept(target_, 0,
                          std::string(e.what()) +
                              " while the pages behind the edit are planned again to keep their "
                              "frames; the file was left unchanged");
    }
    if (ready_.empty()) return std::nullopt;
    std::optional<Frame> page = std::move(ready_.front());
    ready_.pop_front();
    return page;
  }

 private:
  // Old page `n`'s frame and what it left.
  void MoveTo(int32_t n) {
    oldFrame_ = old_->Show(Origin(shape_, n));
    oldLeft_ = old_->found();
  }
  // Whether the old page, as it is, drawn on `base` shows its frame and
  // leaves the same.
  bool Keeps(const RgbaImage& base) const {
    Compositor alone(base);
    return alone.Add(old_->page()).pixels == oldFrame_.pixels &&
           alone.Next().pixels == oldLeft_.pixels;
  }
  void Feed() {
    auto keep = [&](std::optional<Frame> page) {
      if (page) ready_.push_back(std::move(*page));
    };
    if (madeFed_ < made_.size()) {
      keep(planner_->Add(made_[madeFed_], madeAttributes_[madeFed_].delayMs,
                         madeAttributes_[madeFed_].userInput, {}));
      ++madeFed_;
      return;
    }
    if (next_ <= count_) {
      if (next_ > shape_.firstFollower) MoveTo(next_);
      ++next_;
      keep(planner_->Add(oldFrame_, old_->attributes().delayMs, old_->attributes().userInput,
                         [this](const RgbaImage& base) { return Keeps(base); }));
      if (planner_->joined()) done_ = true;
      return;
    }
    ready_.push_back(planner_->Finish());
    done_ = true;
  }

  const EditShape& shape_;
  std::string target_;
  int32_t count_, next_;
  int32_t bits_ = 8;
  GifReader before_, after_;
  std::optional<OldFrames> old_;
  std::vector<RgbaImage> made_;
  std::vector<PageAttributes> madeAttributes_;
  size_t madeFed_ = 0;
  RgbaImage oldFrame_, oldLeft_;
  std::optional<detail::FollowerPlanner> planner_;
  std::deque<Frame> ready_;
  bool done_ = false;
};

// Pages saved again in place one by one; a longer run writes the file anew
// instead, since each save in place costs a walk of the file.
constexpr size_t kSavedInPlace = 8;

// The page `planned` as it goes into the file in place of `page`: the
// comment and interlacing stay the page's.
void TakePlanned(Frame&& planned, ExactPage& page) {
  page.image = std::move(std::get<IndexedImage>(planned.image));
  page.attributes = planned.attributes;
  page.localPalette = true;
}

// Plans again, in the staging file of `out`, the pages behind the edit
// that `shape` describes, and saves them; returns how many besides the
// pages the user named. `rewritten` tells whether the file was written anew.
int32_t KeepFramesBehind(detail::SafeOutput& out, const std::string& oldPath,
                         const EditShape& shape, const Limits& limits, bool* rewritten) {
  const int32_t count = int32_t(shape.origin.size());
  std::vector<Frame> planned;
  {
    Cascade cascade(oldPath, out.stagingPath(), shape, limits, out.target());
    if (!cascade.needed()) return 0;
    while (planned.size() <= kSavedInPlace)
      if (std::optional<Frame> page = cascade.Next())
        planned.push_back(std::move(*page));
      else
        break;
  }
  if (planned.size() > kSavedInPlace) {
    // The edited file, held in memory as the source of the pages, while the
    // staging file is written anew page by page, the pages behind the edit
    // planned again as they are written (once for the write, once more for
    // the check of what was written).
    planned.clear();
    const std::string source = out.stagingPath() + ".edited";
    {
      std::ifstream in(out.stagingPath(), std::ios::binary);
      SetMemoryFile(source, std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>()));
    }
    struct Forget {
      const std::string& name;
      ~Forget() { RemoveMemoryFile(name); }
    } forget{source};
    ExactHead head;
    {
      GifReader reader(source, limits);
      head = ReadExactHead(reader);
    }
    std::optional<Cascade> run;
    bool ended = false;
    int32_t saved = 0;
    detail::Rewrite(
        source, out, head,
        [&](int32_t n, ExactPage& page) {
          if (n == 1) {
            run.emplace(oldPath, source, shape, limits, out.target());
            ended = false;
            saved = 0;
          }
          if (n < shape.firstPlanned || ended) return;
          std::optional<Frame> next = run->Next();
          if (!next) {
            ended = true;
            return;
          }
          TakePlanned(std::move(*next), page);
          ++saved;
        },
        limits);
    *rewritten = true;
    return std::max(saved - shape.named, 0);
  }
  // Each page saved again in place of the one it stands for, keeping the
  // comment that page carried and the interlacing it had.
  for (size_t i = 0; i < planned.size(); ++i) {
    const int32_t n = shape.firstPlanned + int32_t(i);
    ExactPage page;
    std::optional<std::string> here, next;
    {
      GifReader current(out.stagingPath(), limits);
      page.comment = detail::OwnComment(current, n);
      page.interlaced = current.describe(n).interlaced;
      here = current.comment(n);
      if (n < count) next = current.comment(n + 1);
    }
    TakePlanned(std::move(planned[i]), page);
    detail::ResaveInPlace(out, n, page, detail::Expect(here), detail::Expect(next), limits);
  }
  return std::max(int32_t(planned.size()) - shape.named, 0);
}

// Throws unless every page of the staging file of `out` that stands for a
// page of the old file shows that page's frame, for as long.
void CheckFramesKept(const detail::SafeOutput& out, const std::string& oldPath,
                     const EditShape& shape, const Limits& limits) {
  GifReader before(oldPath, limits), after(out.stagingPath(), limits);
  const std::string unchanged = "; the file was left unchanged";
  if (after.pageCount() != int32_t(shape.origin.size()))
    throw Error(out.target(), 0, "the edit left another number of pages than asked" + unchanged);
  uint32_t width = 0, height = 0, oldWidth = 0, oldHeight = 0;
  CompositeScreenSize(after, &width, &height);
  CompositeScreenSize(before, &oldWidth, &oldHeight);
  if (width != oldWidth || height != oldHeight)
    throw Error(out.target(), 0, "the edit changed the screen" + unchanged);
  OldFrames old(before, width, height, limits);
  Compositor shown(width, height, limits);
  for (int32_t n = 1; n <= after.pageCount(); ++n) {
    const Page page = after.load(n);
    const RgbaImage& frame = shown.Add(page);
    const int32_t origin = Origin(shape, n);
    if (origin == 0) continue;
    const RgbaImage& want = old.Show(origin);
    if (frame.pixels != want.pixels ||
        page.info.attributes.delayMs / 10 != old.attributes().delayMs / 10)
      throw Error(out.target(), 0,
                  "the edit would change the frame of page " + std::to_string(n) +
                      ", which it does not name" + unchanged);
  }
}

// -1 for the last page; the page-level edit refuses a page outside the file
// in its own words.
int32_t ResolvePage(int32_t page, int32_t count) {
  return page == -1 ? count : page;
}

}  // namespace

namespace {

// The edit made in a staging copy of the file within `lock`, by `stage`
// (given whether the file is first written anew at 8 bits per pixel), and
// its followers planned again; tried once more at 8 bits when the file's
// depth does not hold their pages.
FrameEditReport FrameEdit(const detail::EditLock& lock, const Limits& limits,
                          const std::function<EditShape(detail::SafeOutput&, bool)>& stage,
                          LeftOut* leftOut = nullptr, bool stagedAnew = false) {
  const std::string& path = lock.target();
  for (bool deeper : {false, true}) {
    detail::SafeOutput out(lock);
    const EditShape shape = stage(out, deeper);
    FrameEditReport report;
    bool rewritten = deeper || stagedAnew;
    try {
      report.pagesSavedAgain = KeepFramesBehind(out, path, shape, limits, &rewritten);
    } catch (const NeedsDepth&) {
      if (!deeper) continue;
      throw;
    }
    CheckFramesKept(out, path, shape, limits);
    // The blocks the codec could not write again come over from the old
    // file, each in front of the page that now stands for the one it stood
    // before; what is still left out is named when the file was written anew.
    detail::NoteLeftOut(path, out, limits, rewritten ? leftOut : nullptr, {}, shape.origin);
    out.Commit();
    return report;
  }
  throw Error(path, 0, "no depth holds the pages behind the edit; the file was left unchanged");
}

// The file's head, and its page count.
ExactHead HeadOf(const std::string& path, const Limits& limits, int32_t* count) {
  GifReader reader(path, limits);
  *count = reader.pageCount();
  return ReadExactHead(reader);
}

// The head of the file written anew at 8 bits per pixel.
ExactHead Deeper(ExactHead head) {
  head.bitsPerPixel = 8;
  if (!head.globalPalette.empty()) head.globalPalette.resize(256, Rgb{});
  return head;
}

FrameEditReport SaveFrame(const std::string& path, bool insert, int32_t page, const Frame& frame,
                          const SaveOptions& options) {
  Limits limits = options.limits;
  limits.strict = true;
  detail::EditLock lock(path, true);
  int32_t count = 0;
  HeadOf(path, limits, &count);
  page = ResolvePage(page, count);
  return FrameEdit(
      lock, limits,
      [&](detail::SafeOutput& out, bool deeper) {
        SaveOptions save = options;
        // The file written anew is compared with the old one once, at the end.
        save.leftOut = nullptr;
        if (deeper) save.bitsPerPixel = 8;
        detail::SaveStagedPage(out, insert, page, frame, save);
        EditShape shape;
        const int32_t pages = insert ? count + 1 : count;
        for (int32_t n = 1; n <= pages; ++n)
          shape.origin.push_back(n < page ? n : n == page ? 0 : insert ? n - 1 : n);
        shape.firstPlanned = page;
        shape.firstFollower = page + 1;
        shape.named = 1;
        return shape;
      },
      options.leftOut);
}

}  // namespace

FrameEditReport ReplaceFrame(const std::string& path, int32_t page, const Frame& frame,
                             const SaveOptions& options) {
  return SaveFrame(path, false, page, frame, options);
}

FrameEditReport InsertFrame(const std::string& path, int32_t page, const Frame& frame,
                            const SaveOptions& options) {
  return SaveFrame(path, true, page, frame, options);
}

FrameEditReport DeleteFrame(const std::string& path, int32_t page, Limits limits,
                            LeftOut* leftOut) {
  limits.strict = true;
  detail::EditLock lock(path, true);
  int32_t count = 0;
  const ExactHead head = HeadOf(path, limits, &count);
  page = ResolvePage(page, count);
  return FrameEdit(
      lock, limits,
      [&](detail::SafeOutput& out, bool deeper) {
        if (deeper) detail::Rewrite(path, out, Deeper(head), {}, limits);
        detail::DeleteStagedPage(out, page);
        EditShape shape;
        for (int32_t n = 1; n < count; ++n) shape.origin.push_back(n < page ? n : n + 1);
        // The page in front of the gap keeps its frame but may end otherwise.
        shape.firstPlanned = std::max(page - 1, 1);
        shape.firstFollower = page;
        return shape;
      },
      leftOut);
}

FrameEditReport DeleteFrames(const std::string& path, const std::vector<int32_t>& pages,
                             Limits limits, LeftOut* leftOut) {
  limits.strict = true;
  detail::EditLock lock(path, true);
  int32_t count = 0;
  const ExactHead head = HeadOf(path, limits, &count);
  std::set<int32_t> gone;
  for (int32_t p : pages) {
    const int32_t n = ResolvePage(p, count);
    if (n < 1 || n > count)
      throw Error(path, FILTER_PAGE_NOT_FOUND,
                  "no page " + std::to_string(p) + " to delete (the file has " +
                      std::to_string(count) + (count == 1 ? " page)" : " pages)"));
    gone.insert(n);
  }
  if (gone.empty()) throw Error(path, 0, "no pages to delete");
  if (int32_t(gone.size()) >= count) throw Error(path, 0, "cannot delete every page of a GIF file");
  if (gone.size() == 1) return DeleteFrame(path, *gone.begin(), limits, leftOut);
  EditShape whole;  // the new file against the old one
  for (int32_t n = 1; n <= count; ++n)
    if (!gone.count(n)) whole.origin.push_back(n);
  for (bool deeper : {false, true}) {
    detail::SafeOutput out(lock);
    if (deeper) detail::Rewrite(path, out, Deeper(head), {}, limits);
    FrameEditReport report;
    bool rewritten = deeper;
    try {
      // From the last page named to the first, each deletion a frame-exact
      // edit of the staging file as the one before left it, which is held
      // in memory as the frames to keep.
      int32_t now = count;
      const std::string before = out.stagingPath() + ".before";
      for (auto it = gone.rbegin(); it != gone.rend(); ++it, --now) {
        std::vector<uint8_t> bytes;
        {
          std::ifstream in(out.stagingPath(), std::ios::binary);
          bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        SetMemoryFile(before, bytes);
        struct Forget {
          const std::string& name;
          ~Forget() { RemoveMemoryFile(name); }
        } forget{before};
        const int32_t page = *it;
        detail::DeleteStagedPage(out, page);
        EditShape shape;
        for (int32_t n = 1; n < now; ++n) shape.origin.push_back(n < page ? n : n + 1);
        shape.firstPlanned = std::max(page - 1, 1);
        shape.firstFollower = page;
        report.pagesSavedAgain += KeepFramesBehind(out, before, shape, limits, &rewritten);
      }
    } catch (const NeedsDepth&) {
      if (!deeper) continue;
      throw;
    }
    CheckFramesKept(out, path, whole, limits);
    detail::NoteLeftOut(path, out, limits, rewritten ? leftOut : nullptr, {}, whole.origin);
    out.Commit();
    return report;
  }
  throw Error(path, 0, "no depth holds the pages behind the edit; the file was left unchanged");
}

FrameEditReport EditFrameAttributes(const std::string& path, int32_t page,
                                    const AttributeChanges& changes,
                                    std::optional<std::optional<uint16_t>> loop, Limits limits,
                                    LeftOut* leftOut) {
  limits.strict = true;
  detail::EditLock lock(path, true);
  int32_t count = 0;
  ExactHead head = HeadOf(path, limits, &count);
  page = ResolvePage(page, count);
  if (page < 1 || page > count)
    throw Error(path, FILTER_PAGE_NOT_FOUND,
                "no page " + std::to_string(page) + " (the file has " + std::to_string(count) +
                    (count == 1 ? " page)" : " pages)"));
  const bool loopChanges = loop && *loop != head.loopCount;
  if (loop) head.loopCount = *loop;
  // The page itself is changed as a page-level edit does it, and its
  // followers planned again on what it now leaves.
  return FrameEdit(
      lock, limits,
      [&](detail::SafeOutput& out, bool deeper) {
        detail::EditAttributesInto(out, {page}, changes, deeper ? Deeper(head) : head,
                                   loopChanges || deeper, count, limits);
        EditShape shape;
        for (int32_t n = 1; n <= count; ++n) shape.origin.push_back(n == page ? 0 : n);
        shape.firstPlanned = page + 1;
        shape.firstFollower = page + 1;
        return shape;
      },
      leftOut, loopChanges);
}

}  // namespace Vantor::Gif
