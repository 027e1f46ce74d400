// Saving pages through fltSave and deleting them through fltDeletePage.
// The host side of a save is the prepare callback, which turns the frame
// into a palette image of the file's depth, and the row callback, which
// hands its rows to the encoder. Every save and edit works on a staging
// copy (detail::SafeOutput) that is read back, every page decoded, before it
// takes the file's place; pages coded on the writer's threads are decoded
// there, as soon as each is coded, and the commit walks the joined file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <span>

#include "ExactSave.h"
#include "GifGrammar.h"
#include "Internal.h"
#include "OrderedWork.h"
#include "SafeOutput.h"
#include "VantorHost.h"
#include "VantorRecords.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Lossy.h"
#include "vantor/gif/PageEdits.h"
#include "vantor/gif/Png.h"
#include "vantor/gif/Quantizer.h"

namespace Vantor::Gif {

namespace {

using detail::Placement;
using detail::SaveRequest;

// Prepare result when the host itself refuses the frame (the reason is kept
// in the job); any value below 1 ends the save.
constexpr int32_t kPrepareRefused = 0;
constexpr int32_t kMaxGifDimension = 65535;

struct SaveJob {
  const Frame* frame = nullptr;
  // Indices and palette as given: no frame, and `image`, `palette`,
  // `transparent` and `attributes` set by the caller go to the codec as
  // they are.
  bool asGiven = false;
  const PageAttributes* attributes = nullptr;
  int32_t bits = 8;
  bool dither = false;
  const std::vector<Rgb>* preferred = nullptr;
  std::optional<uint8_t> preferredTransparent;
  int32_t lossy = 0;        // SaveOptions::lossy, for the pixels prepared
  bool interlaced = false;  // the rows' order in the code stream

  IndexedImage owned;                   // pixels made by the prepare step
  const IndexedImage* image = nullptr;  // the pixels the rows come from
  std::vector<Rgb> palette;             // 2^bits entries
  std::optional<uint8_t> transparent;
  _BITMAPHANDLE prepared{};
  _SAVEFILESTRUCT saveFile{};
  std::string failure;
};

int32_t FrameWidth(const Frame& f) {
  return std::visit([](const auto& image) { return image.width; }, f.image);
}
int32_t FrameHeight(const Frame& f) {
  return std::visit([](const auto& image) { return image.height; }, f.image);
}

// The OR of all the values: below 2^b exactly when every value is, and
// bits per pixel follow from it as from the largest value. Eight values a
// step, as it runs over every pixel of every page saved.
uint8_t IndexBits(const std::vector<uint8_t>& pixels) {
  uint64_t any = 0;
  const uint8_t* p = pixels.data();
  const size_t n = pixels.size();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t w[4];
    std::memcpy(w, p + i, sizeof w);
    any |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    any |= w;
  }
  for (; i < n; ++i) any |= p[i];
  any |= any >> 32;
  any |= any >> 16;
  any |= any >> 8;
  return uint8_t(any);
}

// Bits per pixel a frame needs to keep all its colours (8 when it has more).
int32_t BitsNeeded(const Frame& frame) {
  if (const auto* indexed = std::get_if<IndexedImage>(&frame.image)) {
    return BitsForColors(size_t(IndexBits(indexed->pixels)) + 1);
  }
  size_t colors = CountColors(std::get<RgbaImage>(frame.image), 257);
  return colors > 256 ? 8 : BitsForColors(colors);
}

void CheckFrame(const std::string& path, const Frame& frame, size_t number) {
  const int32_t w = FrameWidth(frame), h = FrameHeight(frame);
  std::string which = "frame " + std::to_string(number);
  if (w <= 0 || h <= 0) throw Error(path, 0, which + " has no pixels");
  if (w > kMaxGifDimension || h > kMaxGifDimension)
    throw Error(path, 0,
                which + " is " + std::to_string(w) + "x" + std::to_string(h) +
                    "; GIF pages are at most 65535 pixels wide and high");
  const PageAttributes& a = frame.attributes;
  if (a.left < 0 || a.top < 0 || a.left > kMaxGifDimension || a.top > kMaxGifDimension)
    throw Error(path, 0, which + " has a position outside 0..65535");
  if (a.disposal > 7) throw Error(path, 0, which + " has a disposal method above 7");
  if (const auto* indexed = std::get_if<IndexedImage>(&frame.image)) {
    if (indexed->pixels.size() != size_t(w) * size_t(h))
      throw Error(path, 0, which + " has a pixel buffer of the wrong size");
    if (indexed->palette.size() > 256) throw Error(path, 0, which + " has more than 256 colours");
  } else if (std::get<RgbaImage>(frame.image).pixels.size() != size_t(w) * size_t(h) * 4) {
    throw Error(path, 0, which + " has a pixel buffer of the wrong size");
  }
}

void PreparePixels(SaveJob& job) {
  const Frame& frame = *job.frame;
  const size_t capacity = size_t(1) << job.bits;
  const auto* indexed = std::get_if<IndexedImage>(&frame.image);
  // All values are below 2^bits exactly when the bits they use are.
  const uint8_t top = indexed ? IndexBits(indexed->pixels) : 0;
  if (indexed && size_t(top) < capacity) {
    job.image = indexed;
    job.palette = indexed->palette;
    if (frame.attributes.transparentIndex && *frame.attributes.transparentIndex < capacity)
      job.transparent = frame.attributes.transparentIndex;
  } else {
    QuantizeOptions q;
    q.bits = job.bits;
    q.dither = job.dither;
    q.preferredPalette = job.preferred;
    q.preferredTransparent = job.preferredTransparent;
    QuantizeResult result = indexed
                                ? Quantize(ToRgba(*indexed, frame.attributes.transparentIndex), q)
                                : Quantize(std::get<RgbaImage>(frame.image), q);
    job.owned = std::move(result.image);
    job.image = &job.owned;
    job.palette = job.owned.palette;
    job.transparent = result.transparentIndex;
  }
  // The file's global table in full, or a local table just large enough.
  const size_t colours = std::min(capacity, job.palette.size());
  size_t used = std::min(capacity, std::max<size_t>(job.palette.size(), size_t(top) + 1));
  job.palette.resize(capacity, Rgb{});
  if (job.preferred && job.palette != *job.preferred)
    job.palette.resize(size_t(1) << BitsForColors(used));
  if (job.lossy > 0) {
    // The indices are the page's own from here on, moved within the bound
    // to what codes shorter; the save itself stays exact.
    if (job.image != &job.owned) {
      job.owned = *job.image;
      job.image = &job.owned;
    }
    LossyOptions lossy;
    lossy.level = job.lossy;
    lossy.transparentIndex = job.transparent;
    lossy.interlaced = job.interlaced;
    lossy.codeBits = BitsForColors(job.palette.size());
    lossy.colours = colours;
    MakeLossy(job.owned, lossy);
  }
}

int32_t PrepareCallback(_BITMAPHANDLE*, _BITMAPHANDLE** prepared, int32_t, uint32_t*, uint64_t,
                        int32_t, uint64_t hostData1, uint64_t, _SAVEFILESTRUCT** saveFile) {
  auto* job = reinterpret_cast<SaveJob*>(hostData1);
  try {
    if (!job->asGiven) PreparePixels(*job);
  } catch (const std::bad_alloc&) {
    job->failure = "not enough memory to prepare the page";
    return FILTER_NO_MEMORY;
  } catch (const std::exception& e) {
    job->failure = e.what();
    return kPrepareRefused;
  }
  const PageAttributes& a = job->asGiven ? *job->attributes : job->frame->attributes;
  _BITMAPHANDLE& bitmap = job->prepared;
  bitmap = _BITMAPHANDLE{};
  bitmap.Width = job->image->width;
  bitmap.Height = job->image->height;
  bitmap.BitsPerPixel = 8;  // one byte per pixel; every value is below 2^bits
  bitmap.BytesPerLine = uint32_t(bitmap.Width);
  bitmap.RowOrder = ROW_ORDER_TOP_DOWN;
  bitmap.Left = a.left;
  bitmap.Top = a.top;
  bitmap.Delay = RoundDelayMs(a.delayMs);
  bitmap.DisposalMethod = a.disposal;
  if (a.userInput) bitmap.Flags |= BITMAP_USER_INPUT;
  if (job->transparent) {
    bitmap.Flags |= BITMAP_TRANSPARENT;
    bitmap.TransparentColor = COLOR_INDEX_FLAG | *job->transparent;
  }
  job->saveFile = _SAVEFILESTRUCT{};
  for (size_t i = 0; i < job->palette.size() && i < 256; ++i)
    job->saveFile.Palette[i] =
        tagRGBQUAD{job->palette[i].b, job->palette[i].g, job->palette[i].r, 0};
  job->saveFile.ColorCount = int32_t(job->palette.size());
  *prepared = &job->prepared;
  *saveFile = &job->saveFile;
  return FILTER_SUCCESS;
}

int32_t ReleaseCallback(_BITMAPHANDLE*, _BITMAPHANDLE**, uint32_t*, uint64_t, _SAVEFILESTRUCT**) {
  return FILTER_SUCCESS;  // the job owns everything it prepared
}

int32_t RowCallback(_BITMAPHANDLE*, _BITMAPHANDLE*, uint8_t* row, int32_t storageRow, int32_t,
                    uint32_t, uint64_t hostData1, uint64_t, _SAVEFILESTRUCT*) {
  auto* job = reinterpret_cast<SaveJob*>(hostData1);
  const IndexedImage& image = *job->image;
  if (!row || storageRow < 0 || storageRow >= image.height) return FILTER_READ_FAILED;
  std::copy_n(image.pixels.data() + size_t(storageRow) * size_t(image.width), size_t(image.width),
              row);
  return FILTER_SUCCESS;
}

void FillPalette(tagRGBQUAD* out, const std::vector<Rgb>& colors) {
  for (size_t i = 0; i < colors.size() && i < 256; ++i)
    out[i] = tagRGBQUAD{colors[i].b, colors[i].g, colors[i].r, 0};
}

// Saves the job's page into the file at filePath as `request` says.
// `output` is the staging file's keeper when that is the file (its failed
// writes then report the system's reason), null for a scratch file of the
// library's own.
void SaveInto(const std::string& displayPath, const std::string& filePath,
              detail::SafeOutput* output, SaveJob& job, const SaveRequest& request) {
  const bool rgba = !job.asGiven && std::holds_alternative<RgbaImage>(job.frame->image);
  _BITMAPHANDLE caller{};
  caller.Width = job.asGiven ? job.image->width : FrameWidth(*job.frame);
  caller.Height = job.asGiven ? job.image->height : FrameHeight(*job.frame);
  caller.BitsPerPixel = rgba ? 32 : 8;
  caller.BytesPerLine = uint32_t(caller.Width) * (rgba ? 4u : 1u);
  caller.RowOrder = ROW_ORDER_TOP_DOWN;

  GifSaveOptions gif{};
  _SAVEDISPATCH save{};
  switch (request.placement) {
    case Placement::NewFile:
      if (!request.globalPalette) {
        gif.Flags |= GIFSAVE_GLOBAL_PALETTE | GIFSAVE_PAGE_PALETTE_IS_GLOBAL;
      } else if (!request.globalPalette->empty()) {
        gif.Flags |= GIFSAVE_GLOBAL_PALETTE;
        FillPalette(gif.GlobalPalette, *request.globalPalette);
      }
      if (request.loopCount) {
        gif.Flags |= GIFSAVE_LOOP;
        gif.LoopCount = *request.loopCount;
      }
      if (request.backgroundIndex) {
        gif.Flags |= GIFSAVE_BACKGROUND;
        gif.BackgroundColor = COLOR_INDEX_FLAG | *request.backgroundIndex;
      }
      gif.ScreenWidth = request.screenWidth;
      gif.ScreenHeight = request.screenHeight;
      gif.PageNumber = 1;
      break;
    case Placement::Append:
      save.Flags = SAVE_APPEND;
      gif.PageNumber = 2;
      break;
    case Placement::Insert:
      gif.Flags |= GIFSAVE_INSERT;
      gif.PageNumber = request.imageNumber;
      break;
    case Placement::Replace:
      gif.Flags |= GIFSAVE_REPLACE;
      gif.PageNumber = request.imageNumber;
      break;
  }
  if (request.interlaced) gif.Flags |= GIFSAVE_INTERLACE;

  _HOSTCOMMENT comment{};
  if (request.comment) {
    comment.CommentData = reinterpret_cast<const uint8_t*>(request.comment->data());
    comment.CommentLength = uint32_t(std::min<size_t>(request.comment->size(), UINT32_MAX));
    save.Comments = &comment;
  }
  const std::u16string name = detail::ToUtf16(filePath);
  save.FileName = name.c_str();
  save.Bitmap = &caller;
  save.BitsPerPixel = job.bits;
  save.HostData1 = reinterpret_cast<uint64_t>(&job);
  save.Options = &gif;
  save.PrepareCallback = &PrepareCallback;
  save.ReleaseCallback = &ReleaseCallback;
  save.RowCallback = &RowCallback;
  int32_t result = detail::Codec().fltSave(&save);
  if (!job.failure.empty()) throw Error(displayPath, 0, job.failure);
  // The system's reason before the codec's code.
  if (output) {
    output->ThrowIfWritesFailed();
  } else if (int error = V_FileWriteError(name.c_str()); error != 0) {
    throw Error(displayPath, 0, "cannot write: " + detail::SystemReason(error));
  }
  if (result != FILTER_SUCCESS)
    ThrowFilterError(displayPath, result, "saving " + request.what + " failed: ");
}

// The request for a frame's save: a new file takes its screen, the loop
// block of the options and the first page's palette as its global table;
// the page is interlaced when the frame or the options say so, and has the
// frame's comment, or with `withComment` the options' one.
SaveRequest RequestFor(const SaveJob& job, Placement placement, int32_t imageNumber,
                       const SaveOptions& options, bool withComment, uint32_t screenWidth,
                       uint32_t screenHeight) {
  const Frame& frame = *job.frame;
  SaveRequest request;
  request.placement = placement;
  request.imageNumber = imageNumber;
  request.interlaced = options.interlace || frame.interlaced;
  request.comment = frame.comment                    ? &*frame.comment
                    : withComment && options.comment ? &*options.comment
                                                     : nullptr;
  request.screenWidth = screenWidth;
  request.screenHeight = screenHeight;
  request.loopCount = options.loopCount;
  return request;
}

void SaveInto(const std::string& displayPath, const std::string& filePath,
              detail::SafeOutput* output, SaveJob& job, Placement placement, int32_t imageNumber,
              const SaveOptions& options, bool withComment, uint32_t screenWidth,
              uint32_t screenHeight) {
  const SaveRequest request =
      RequestFor(job, placement, imageNumber, options, withComment, screenWidth, screenHeight);
  job.lossy = options.lossy;
  job.interlaced = request.interlaced;
  SaveInto(displayPath, filePath, output, job, request);
}

void SavePage(detail::SafeOutput& output, SaveJob& job, Placement placement, int32_t imageNumber,
              const SaveOptions& options, bool withComment, uint32_t screenWidth,
              uint32_t screenHeight) {
  SaveInto(output.target(), output.stagingPath(), &output, job, placement, imageNumber, options,
           withComment, screenWidth, screenHeight);
}

// The frames after the first of a multi-page write, and how each is saved.
struct LaterPages {
  std::span<const Frame> frames;
  size_t first;  // frames[first] is the first page to add
  int32_t bits;
  bool dither;
  const std::vector<Rgb>* preferred;
  std::optional<uint8_t> preferredTransparent;
  // frames[i] becomes page pageBase + i + 1 of the file.
  int32_t pageBase = 0;

  SaveJob JobFor(size_t i) const {
    SaveJob job;
    job.frame = &frames[i];
    job.bits = bits;
    job.dither = dither;
    job.preferred = preferred;
    job.preferredTransparent = preferredTransparent;
    return job;
  }
};

// A memory file of the kernel that holds a file head and a trailer, for
// one page after another to be saved behind the head; removed when it goes.
class HeadCopy {
 public:
  explicit HeadCopy(const std::vector<uint8_t>& head) : start_(head) {
    static std::atomic<uint64_t> made{0};
    const std::string name = "mem:vantor-gif-writer/" + std::to_string(made++);
    name_ = detail::ToUtf16(name);
    plainName_ = name;
    start_.push_back(kGifTrailer);
  }
  ~HeadCopy() { V_MemoryFileRemove(name_.c_str()); }
  HeadCopy(const HeadCopy&) = delete;
  HeadCopy& operator=(const HeadCopy&) = delete;

  // Sets the file back to the head and the trailer; returns its name.
  const std::string& Reset() {
    V_MemoryFileSet(name_.c_str(), start_.data(), start_.size());
    return plainName_;
  }
  const std::string& name() const { return plainName_; }
  // Makes the file the head, `pages` (as TakePage gave them) and the
  // trailer; returns its name.
  const std::string& Hold(const std::vector<uint8_t>& pages) {
    std::vector<uint8_t> file(start_.begin(), start_.end() - 1);
    file.insert(file.end(), pages.begin(), pages.end());
    file.push_back(kGifTrailer);
    V_MemoryFileSet(name_.c_str(), file.data(), file.size());
    return plainName_;
  }
  // Appends what stands between the head and the final trailer to `out`;
  // false when the file does not hold the head, something and a trailer.
  bool TakePage(std::vector<uint8_t>& out, std::vector<uint8_t>& scratch) const {
    // One copy into a buffer kept from the page before, a second only when
    // the page has grown past it.
    if (scratch.size() < start_.size()) scratch.resize(std::max<size_t>(start_.size(), 1 << 16));
    int64_t size = V_MemoryFileGet(name_.c_str(), scratch.data(), scratch.size());
    const size_t head = start_.size() - 1;
    if (size < int64_t(head + 3)) return false;
    if (size_t(size) > scratch.size()) {
      scratch.resize(size_t(size));
      size = V_MemoryFileGet(name_.c_str(), scratch.data(), scratch.size());
      if (size_t(size) != scratch.size()) return false;
    }
    const auto end = scratch.begin() + std::ptrdiff_t(size);
    if (!std::equal(start_.begin(), start_.end() - 1, scratch.begin()) || end[-1] != kGifTrailer)
      return false;
    if (out.empty()) {
      // The first page of a run keeps the buffer instead of a copy of it:
      // a large page is then held once, not twice.
      scratch.resize(size_t(size) - 1);
      scratch.erase(scratch.begin(), scratch.begin() + std::ptrdiff_t(head));
      out.swap(scratch);
      return true;
    }
    out.insert(out.end(), scratch.begin() + std::ptrdiff_t(head), end - 1);
    return true;
  }

 private:
  std::vector<uint8_t> start_;  // the head and a trailer
  std::u16string name_;
  std::string plainName_;
};

// Consecutive pages saved as one piece of work: enough pixels that handing
// the work to a thread and its bytes back costs little beside the coding.
struct PageRun {
  size_t first, end;
};
constexpr uint64_t kRunPixels = 1 << 17;

std::vector<PageRun> PageRuns(const detail::LaterSaves& later) {
  std::vector<PageRun> runs;
  uint64_t pixels = 0;
  for (size_t i = later.first; i < later.total; ++i) {
    if (runs.empty() || pixels >= kRunPixels) {
      runs.push_back(PageRun{i, i});
      pixels = 0;
    }
    runs.back().end = i + 1;
    pixels += later.pixels(i);
  }
  return runs;
}

// The bytes that the pages of a run add behind `head`, one after another,
// and the end of the pages that went there: a save that does not add its
// page behind the head (the codec writes a new file when the page's depth is
// not the head's) ends the run, for that page to be saved into the file
// itself as one save per page in a row would.
struct SavedRun {
  std::vector<uint8_t> bytes;
  size_t end = 0;
};

SavedRun SaveBehindHead(const std::vector<uint8_t>& head, const detail::LaterSaves& later,
                        PageRun run) {
  HeadCopy scratch(head);
  SavedRun saved;
  std::vector<uint8_t> file;
  for (saved.end = run.first; saved.end < run.end; ++saved.end) {
    later.save(saved.end, scratch.Reset(), nullptr);
    if (!scratch.TakePage(saved.bytes, file)) break;
  }
  // The pages are read back from the very bytes that are joined, all of the
  // run in one file: one reader's opening for the run, not one per page. A
  // run of one page is read where it was saved, which still holds it.
  if (later.checkRun && saved.end == run.first + 1 && run.end == saved.end)
    later.checkRun(run.first, saved.end, scratch.name());
  else if (later.checkRun && saved.end > run.first)
    later.checkRun(run.first, saved.end, scratch.Hold(saved.bytes));
  return saved;
}

// Positional reads and writes of the staging file, for joining pages at its
// end; failures carry the system's reason.
class StagingBytes {
 public:
  explicit StagingBytes(const detail::SafeOutput& output) : output_(output) {}

  uint64_t Size() const {
    struct stat st {};
    if (::fstat(output_.fd(), &st) != 0) Fail("cannot read");
    return uint64_t(st.st_size);
  }
  // True when all n bytes were there.
  bool ReadAt(uint64_t offset, uint8_t* data, size_t n) const {
    while (n > 0) {
      ssize_t got = ::pread(output_.fd(), data, n, off_t(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) Fail("cannot read");
      if (got == 0) return false;
      data += got, offset += uint64_t(got), n -= size_t(got);
    }
    return true;
  }
  void WriteAt(uint64_t offset, const uint8_t* data, size_t n) const {
    while (n > 0) {
      ssize_t put = ::pwrite(output_.fd(), data, n, off_t(offset));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        if (put == 0) errno = ENOSPC;
        Fail("cannot write");
      }
      data += put, offset += uint64_t(put), n -= size_t(put);
    }
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw Error(output_.target(), 0, std::string(what) + ": " + detail::SystemReason(errno));
  }
  const detail::SafeOutput& output_;
};

// The header, screen descriptor and global table of the file; empty when the
// file is too short to hold them.
std::vector<uint8_t> ReadHead(const StagingBytes& file) {
  std::vector<uint8_t> head(sizeof(_GIFGLOBALHEAD));
  if (!file.ReadAt(0, head.data(), head.size())) return {};
  const size_t screenOnly = head.size();
  head.resize(FileHeadBytes(head[offsetof(_GIFGLOBALHEAD, Flags)]));
  if (head.size() > screenOnly &&
      !file.ReadAt(screenOnly, head.data() + screenOnly, head.size() - screenOnly))
    return {};
  return head;
}

}  // namespace

namespace detail {

// A page added to a file depends only on the file's head (header, screen
// descriptor and global table), so each later page is saved into a small
// memory file holding that head and a trailer, on whichever thread is free,
// and what the save put behind the head is joined to the staging file in
// page order. The file comes out as one save per page in a row would leave
// it, without every save walking all the pages before it. The pages are
// joined at the file's end when the save before grew the file, so that its
// trailer is its last byte; otherwise (old bytes past the trailer) each page
// is saved into the staging file on its own, as the codec finds the trailer.
// So is every page from the first whose save does not go behind the head.
size_t AddLaterPages(SafeOutput& output, uint64_t sizeBefore, const LaterSaves& later) {
  const size_t total = later.total;
  if (later.first >= total) return total;
  const StagingBytes file(output);
  const uint64_t size = file.Size();
  const std::vector<uint8_t> head = ReadHead(file);
  uint8_t last = 0;
  const bool joinable = size > sizeBefore && !head.empty() && size > head.size() &&
                        file.ReadAt(size - 1, &last, 1) && last == kGifTrailer;
  size_t unjoined = later.first;  // the first page saved into the file itself
  if (joinable) {
    const std::vector<PageRun> runs = PageRuns(later);
    uint64_t end = size - 1;  // the trailer, which the next page overwrites
    struct Unjoined {};
    unjoined = total;
    const unsigned threads = ThreadsFor(later.threads);
    Turns turns(threads);  // the runs' turns at beforeRun, in run order
    auto produce = [&](size_t k) {
      if (later.beforeRun) turns.InTurn(k, [&] { later.beforeRun(runs[k].first, runs[k].end); });
      return SaveBehindHead(head, later, runs[k]);
    };
    try {
      RunInOrder<SavedRun>(runs.size(), threads, produce, [&](size_t k, SavedRun& run) {
        file.WriteAt(end, run.bytes.data(), run.bytes.size());
        end += run.bytes.size();
        if (later.progress)
          for (size_t i = runs[k].first; i < run.end; ++i) later.progress(i + 1, total);
        if (run.end < runs[k].end) {
          unjoined = run.end;
          throw Unjoined{};
        }
      });
    } catch (const Unjoined&) {
    }
    const uint8_t trailer = kGifTrailer;
    file.WriteAt(end, &trailer, 1);
  }
  for (size_t i = unjoined; i < total; ++i) {
    later.save(i, output.stagingPath(), &output);
    if (later.progress) later.progress(i + 1, total);
  }
  return unjoined;
}

}  // namespace detail

namespace {

// Adds later.frames[later.first...] to the staging file, which has just had
// a page saved into it by the codec; sizeBefore is its size before that save.
// A page coded into a scratch file is read back there, on the thread that
// coded it, while the other threads code theirs; the pages that went into
// the file that way are marked in *checked (by page number), so that the
// check before commit walks them without decoding them again.
void AddLaterPages(detail::SafeOutput& output, uint64_t sizeBefore, const LaterPages& later,
                   const SaveOptions& options, std::vector<bool>* checked) {
  detail::LaterSaves saves;
  saves.first = later.first;
  saves.total = later.frames.size();
  saves.pixels = [&](size_t i) {
    return uint64_t(FrameWidth(later.frames[i])) * uint64_t(FrameHeight(later.frames[i]));
  };
  // The indices each page coded into a scratch file was given, until its
  // run is read back: a run holds about kRunPixels of them.
  struct Given {
    IndexedImage owned;                   // made by the prepare step
    const IndexedImage* frame = nullptr;  // or the frame's own, as it was given
    const IndexedImage& image() const { return frame ? *frame : owned; }
  };
  std::mutex givenMutex;
  std::map<size_t, Given> given;
  saves.save = [&](size_t i, const std::string& file, detail::SafeOutput* keeper) {
    SaveJob job = later.JobFor(i);
    SaveInto(output.target(), file, keeper, job, Placement::Append, 0, options, false, 0, 0);
    if (keeper) return;
    std::lock_guard hold(givenMutex);
    Given& kept = given[i];
    if (job.image == &job.owned)
      kept.owned = std::move(job.owned);
    else
      kept.frame = job.image;
  };
  saves.checkRun = [&](size_t first, size_t end, const std::string& file) {
    std::vector<Given> run;
    {
      std::lock_guard hold(givenMutex);
      for (size_t i = first; i < end; ++i) {
        auto at = given.find(i);
        run.push_back(std::move(at->second));
        given.erase(at);
      }
    }
    std::vector<const IndexedImage*> images;
    for (const Given& g : run) images.push_back(&g.image());
    detail::CheckCodedPages(output.target(), file, later.pageBase + int32_t(first) + 1, images,
                            options.limits);
  };
  saves.progress = options.progress;
  saves.threads = options.threads;
  const size_t joinedEnd = detail::AddLaterPages(output, sizeBefore, saves);
  const size_t last = size_t(later.pageBase) + joinedEnd;
  if (checked->size() <= last) checked->resize(last + 1, false);
  for (size_t i = later.first; i < joinedEnd; ++i)
    (*checked)[size_t(later.pageBase) + i + 1] = true;
}

// Number, among image pages only, of the image that is page `page` (or, for
// an insert, of the image the new page goes in front of). Plain-text pages
// count as pages for readers but belong to the image that follows them
// when pages are moved.
int32_t ImageNumber(GifReader& reader, int32_t page, bool insert) {
  int32_t images = 0;
  const int32_t last = insert ? page - 1 : page;
  for (int32_t n = 1; n <= last; ++n)
    if (!reader.describe(n).plainText) ++images;
  if (!insert && reader.describe(page).plainText)
    throw Error(reader.path(), 0,
                "page " + std::to_string(page) +
                    " is a plain-text page; only image pages can be replaced or deleted");
  return insert ? images + 1 : images;
}

// The codec counts everything in front of the first image but application
// blocks as page 1's, so a loop block behind a comment there goes with page 1.
const char* const kLoopWouldGo =
    "the file's loop block stands among page 1's blocks (behind a comment) and would go "
    "with them; the file was left unchanged";

// Pages added to a file take its depth. Another depth asked for means
// writing the file anew at that depth first (`bits` and `global` then
// describe the new file); a frame whose colours do not fit is refused
// unless the caller chose the depth, accepting fewer colours.
void SettleDepth(detail::SafeOutput& output, std::span<const Frame> frames,
                 const SaveOptions& options, ExactHead head, int32_t& bits,
                 std::vector<Rgb>& global) {
  const std::string& path = output.target();
  if (options.bitsPerPixel == 0)
    for (size_t i = 0; i < frames.size(); ++i)
      if (BitsNeeded(frames[i]) > bits)
        throw DepthExceeded(path, int32_t(i + 1), bits,
                            "frame " + std::to_string(i + 1) + " has more colours than the " +
                                std::to_string(1 << bits) + " that a page of this file can hold (" +
                                std::to_string(bits) + (bits == 1 ? " bit" : " bits") +
                                " per pixel)");
  if (options.bitsPerPixel == 0 || options.bitsPerPixel == bits) return;
  head.bitsPerPixel = options.bitsPerPixel;
  if (!head.globalPalette.empty()) head.globalPalette.resize(size_t(1) << head.bitsPerPixel);
  detail::Rewrite(path, output, head, {}, options.limits);
  detail::NoteLeftOut(path, output, options.limits, options.leftOut);
  bits = head.bitsPerPixel;
  global = head.globalPalette;
}

void EditWithSave(detail::SafeOutput& output, Placement placement, int32_t page, const Frame& frame,
                  const SaveOptions& options) {
  const std::string& path = output.target();
  CheckFrame(path, frame, 1);
  int32_t count = 0, imageNumber = 0, bits = 0;
  std::vector<Rgb> global;
  // The comment a page carries travels with its blocks: a replaced page
  // hands it on to the new one, and a page inserted in front of page 1 gets
  // the file's comment, unless the caller gives a comment of its own.
  std::optional<std::string> kept;
  ExactHead head;
  {
    GifReader before(path, options.limits);
    count = before.pageCount();
    if (placement == Placement::Insert && page == count + 1) placement = Placement::Append;
    if (placement == Placement::Insert && (page < 1 || page > count))
      throw Error(path, FILTER_PAGE_NOT_FOUND,
                  "cannot insert before page " + std::to_string(page) + " (the file has " +
                      std::to_string(count) + " pages)");
    if (placement == Placement::Replace && (page < 1 || page > count))
      throw Error(path, FILTER_PAGE_NOT_FOUND,
                  "no page " + std::to_string(page) + " to replace (the file has " +
                      std::to_string(count) + " pages)");
    if (placement == Placement::Insert || placement == Placement::Replace)
      imageNumber = ImageNumber(before, page, placement == Placement::Insert);
    bits = before.screenBits();
    global = before.globalPalette();
    if (placement == Placement::Replace) kept = detail::OwnComment(before, page);
    if (placement == Placement::Insert && page == 1) kept = before.comment(1);
    head = ReadExactHead(before);
  }
  SettleDepth(output, std::span<const Frame>(&frame, 1), options, head, bits, global);

  SaveJob job;
  job.frame = &frame;
  job.bits = bits;
  job.dither = options.dither;
  if (!global.empty()) job.preferred = &global;
  SaveOptions withComment = options;
  if (frame.comment) withComment.comment = frame.comment;
  if (!withComment.comment) withComment.comment = kept;
  SavePage(output, job, placement, imageNumber, withComment, true, 0, 0);

  const int32_t expected = placement == Placement::Replace ? count : count + 1;
  detail::VerifyGif(output, expected, options.limits, options.threads);
  {
    GifReader after(output.stagingPath(), options.limits);
    const int32_t where = placement == Placement::Append ? expected : page;
    bool placed = after.pageCount() == expected;
    if (placed) {
      PageInfo info = after.describe(where);
      placed = info.width == FrameWidth(frame) && info.height == FrameHeight(frame);
    }
    if (!placed)
      throw Error(path, 0,
                  "the codec did not put the page where it was asked to; the file was "
                  "left unchanged");
    if (std::optional<uint16_t>(after.loopCount()) != head.loopCount)
      throw Error(path, 0, kLoopWouldGo);
    if (placement != Placement::Append && after.comment(page) != withComment.comment &&
        (withComment.comment || page == 1))
      throw Error(path, 0,
                  "the new page did not get the comment in force at its place; the file was "
                  "left unchanged");
  }
}

// Appends the frames in order, the first with one save that finds the old
// trailer, the others joined behind it.
void AppendFrames(const std::string& path, std::span<const Frame> frames,
                  const SaveOptions& options) {
  if (frames.empty()) throw Error(path, 0, "no frames to append");
  for (size_t i = 0; i < frames.size(); ++i) CheckFrame(path, frames[i], i + 1);
  detail::SafeOutput output(path, detail::SafeOutput::Kind::Edit);
  int32_t count = 0, bits = 0;
  std::vector<Rgb> global;
  ExactHead head;
  {
    GifReader before(path, options.limits);
    count = before.pageCount();
    bits = before.screenBits();
    global = before.globalPalette();
    head = ReadExactHead(before);
  }
  SettleDepth(output, frames, options, head, bits, global);

  const uint64_t sizeBefore = StagingBytes(output).Size();
  LaterPages pages{frames,       0,    bits, options.dither, global.empty() ? nullptr : &global,
                   std::nullopt, count};
  SaveJob first = pages.JobFor(0);
  SavePage(output, first, Placement::Append, 0, options, true, 0, 0);
  if (options.progress) options.progress(1, frames.size());
  pages.first = 1;
  std::vector<bool> checked;
  AddLaterPages(output, sizeBefore, pages, options, &checked);

  const int32_t expected = count + int32_t(frames.size());
  detail::VerifyGif(output, expected, options.limits, options.threads, &checked);
  {
    GifReader after(output.stagingPath(), options.limits);
    PageInfo info = after.describe(expected);
    if (info.width != FrameWidth(frames.back()) || info.height != FrameHeight(frames.back()))
      throw Error(path, 0,
                  "the codec did not put the pages at the end; the file was left unchanged");
  }
  output.Commit();
}

}  // namespace

namespace detail {

void SaveAsGiven(SafeOutput& output, const IndexedImage& image, const std::vector<Rgb>& palette,
                 const PageAttributes& attributes, int32_t bits, const SaveRequest& request) {
  SaveAsGiven(output.target(), output.stagingPath(), &output, image, palette, attributes, bits,
              request);
}

void SaveAsGiven(const std::string& displayPath, const std::string& filePath, SafeOutput* output,
                 const IndexedImage& image, const std::vector<Rgb>& palette,
                 const PageAttributes& attributes, int32_t bits, const SaveRequest& request) {
  SaveJob job;
  job.asGiven = true;
  job.image = &image;
  job.palette = palette;
  job.transparent = attributes.transparentIndex;
  job.attributes = &attributes;
  job.bits = bits;
  SaveInto(displayPath, filePath, output, job, request);
}

}  // namespace detail

namespace {

// After a lossy save, every frame the file shows lies within the level's
// bound of what the frames given show, when they are pages of indices that
// the save took as they are (frames quantised on the way have no colours of
// their own to compare with; the pass keeps each of their pixels within the
// bound of what the quantiser made). Frames are held one at a time.
void CheckLossyFrames(const detail::SafeOutput& output, const std::vector<Frame>& frames,
                      int32_t bits, const SaveOptions& options) {
  for (const Frame& f : frames) {
    const auto* indexed = std::get_if<IndexedImage>(&f.image);
    if (!indexed || (size_t(IndexBits(indexed->pixels)) >> bits) != 0 ||
        (f.attributes.transparentIndex && size_t(*f.attributes.transparentIndex) >> bits) != 0)
      return;
  }
  GifReader written(output.stagingPath(), options.limits);
  uint32_t width = 0, height = 0;
  CompositeScreenSize(written, &width, &height);
  Compositor shown(width, height, options.limits), wanted(width, height, options.limits);
  for (size_t k = 0; k < frames.size(); ++k) {
    shown.Add(written.load(int32_t(k + 1)));
    Page page;
    page.image = std::get<IndexedImage>(frames[k].image);
    page.info.width = page.image.width;
    page.info.height = page.image.height;
    page.info.attributes = frames[k].attributes;
    wanted.Add(page);
    if (!ShowsWithinLossyBound(shown.frame(), wanted.frame(), options.lossy))
      throw Error(output.target(), 0,
                  "frame " + std::to_string(k + 1) +
                      " would show colours farther from its own than lossy level " +
                      std::to_string(options.lossy) + " allows; nothing was written");
  }
}

}  // namespace

void CreateGif(const std::string& path, const std::vector<Frame>& frames,
               const SaveOptions& options) {
  if (frames.empty()) throw Error(path, 0, "no frames to save");
  int32_t bits = options.bitsPerPixel;
  if (bits < 0 || bits > 8) throw Error(path, 0, "bits per pixel must be 1 to 8");
  uint32_t screenWidth = options.screenWidth, screenHeight = options.screenHeight;
  uint32_t coverWidth = 0, coverHeight = 0;
  int32_t needed = 1;
  for (size_t i = 0; i < frames.size(); ++i) {
    CheckFrame(path, frames[i], i + 1);
    const PageAttributes& a = frames[i].attributes;
    coverWidth = std::max<uint32_t>(coverWidth, uint32_t(a.left + FrameWidth(frames[i])));
    coverHeight = std::max<uint32_t>(coverHeight, uint32_t(a.top + FrameHeight(frames[i])));
    if (bits == 0) needed = std::max(needed, BitsNeeded(frames[i]));
  }
  if (bits == 0) bits = needed;
  if (screenWidth == 0 || screenHeight == 0) {
    screenWidth = std::min<uint32_t>(coverWidth, kMaxGifDimension);
    screenHeight = std::min<uint32_t>(coverHeight, kMaxGifDimension);
  }

  detail::SafeOutput output(path, detail::SafeOutput::Kind::NewFile);
  SaveJob first;
  first.frame = &frames[0];
  first.bits = bits;
  first.dither = options.dither;
  SavePage(output, first, Placement::NewFile, 0, options, true, screenWidth, screenHeight);
  if (options.progress) options.progress(1, frames.size());
  // Later pages prefer the first page's colours when they are quantised.
  LaterPages later{frames, 1, bits, options.dither, &first.palette, first.transparent};
  std::vector<bool> checked;
  AddLaterPages(output, 0, later, options, &checked);
  detail::VerifyGif(output, int32_t(frames.size()), options.limits, options.threads, &checked);
  if (options.lossy > 0) CheckLossyFrames(output, frames, bits, options);
  if (options.beforeCommit) options.beforeCommit(output.stagingPath());
  output.Commit();
}

size_t CreateGifFromPass(const std::string& path, const FramePass& frames,
                         const SaveOptions& options) {
  if (options.lossy > 0) throw Error(path, 0, "a lossy save needs its pages at hand");
  if (options.bitsPerPixel < 0 || options.bitsPerPixel > 8)
    throw Error(path, 0, "bits per pixel must be 1 to 8");
  // The screen and the depth, as CreateGif takes them from all the pages.
  uint32_t coverWidth = 0, coverHeight = 0;
  int32_t needed = 1;
  size_t count = 0;
  frames([&](const Frame& frame) {
    CheckFrame(path, frame, ++count);
    const PageAttributes& a = frame.attributes;
    coverWidth = std::max<uint32_t>(coverWidth, uint32_t(a.left + FrameWidth(frame)));
    coverHeight = std::max<uint32_t>(coverHeight, uint32_t(a.top + FrameHeight(frame)));
    if (options.bitsPerPixel == 0) needed = std::max(needed, BitsNeeded(frame));
  });
  if (count == 0) throw Error(path, 0, "no frames to save");
  SaveOptions save = options;
  if (save.bitsPerPixel == 0) save.bitsPerPixel = needed;
  if (save.screenWidth == 0 || save.screenHeight == 0) {
    save.screenWidth = std::min<uint32_t>(coverWidth, kMaxGifDimension);
    save.screenHeight = std::min<uint32_t>(coverHeight, kMaxGifDimension);
  }
  GifPageWriter writer(path, save);
  size_t written = 0;
  frames([&](const Frame& frame) {
    if (++written > count) return;
    writer.Add(frame);
    if (options.progress) options.progress(written, count);
  });
  if (written != count)
    throw Error(path, 0, "the frames changed while they were read; nothing was written");
  writer.Finish();
  return writer.pages();
}

// Pages wait until they are worth handing to the encoding threads together,
// the way CreateGif hands them all at once; a page larger than this goes on
// its own.
constexpr uint64_t kQueuedPixels = uint64_t(1) << 22;
// What a waiting page holds besides its pixels (its frame, palette and
// attributes), counted as pixels: without it a file of one-pixel pages
// queued every page (100,000 pages: 17 MB of waiting frames).
constexpr uint64_t kQueuedPageCost = 1024;

namespace detail {

// The pages a page writer or appender holds until they are handed to the
// encoding threads together, and the state both share: a failed step leaves
// the file unfinishable, and nothing is added after the finish.
struct VANTOR_GIF_HIDDEN WaitingPages {
  explicit WaitingPages(const char* what) : what_(what) {}
  std::vector<Frame> frames;
  bool failed = false, finished = false;

  // Queues a page; true once the pages waiting are worth handing over.
  bool Add(Frame frame) {
    weight_ += uint64_t(FrameWidth(frame)) * uint64_t(FrameHeight(frame)) + kQueuedPageCost;
    frames.push_back(std::move(frame));
    return weight_ >= kQueuedPixels;
  }
  void Clear() {
    frames.clear();
    weight_ = 0;
  }
  void CheckUsable(const std::string& target) const {
    if (failed) throw Error(target, 0, std::string("an earlier page of the ") + what_ + " failed");
    if (finished) throw Error(target, 0, std::string("the ") + what_ + " is already finished");
  }
  // Runs a step; a throw leaves the writer failed.
  template <class Step>
  void Guarded(const std::string& target, Step&& step) {
    CheckUsable(target);
    try {
      step();
    } catch (...) {
      failed = true;
      throw;
    }
  }

 private:
  const char* what_;  // "file" or "edit", for the messages
  uint64_t weight_ = 0;
};

}  // namespace detail

// Hidden, as the library's internals are (the public header names it).
struct VANTOR_GIF_HIDDEN GifPageWriter::State {
  State(const std::string& path, const SaveOptions& saveOptions)
      : options(saveOptions), output(path, detail::SafeOutput::Kind::NewFile) {}
  SaveOptions options;
  detail::SafeOutput output;
  Frame firstFrame;
  SaveJob first;  // its palette is the one later pages prefer
  detail::WaitingPages waiting{"file"};
  size_t pages = 0;
  std::vector<bool> checked;  // pages read back as they were coded, by number
  // Add of a page CheckFrame accepted.
  void AddChecked(Frame frame);

  void CheckUsable() const { waiting.CheckUsable(output.target()); }
  template <class Step>
  void Guarded(Step&& step) {
    waiting.Guarded(output.target(), step);
  }

  void Flush() {
    if (waiting.frames.empty()) return;
    const LaterPages later{waiting.frames,
                           0,
                           first.bits,
                           options.dither,
                           &first.palette,
                           first.transparent,
                           int32_t(pages - waiting.frames.size())};
    SaveOptions quiet = options;
    quiet.progress = nullptr;
    AddLaterPages(output, 0, later, quiet, &checked);
    waiting.Clear();
  }
};

GifPageWriter::GifPageWriter(const std::string& path, const SaveOptions& options) {
  if (options.bitsPerPixel < 1 || options.bitsPerPixel > 8)
    throw Error(path, 0, "bits per pixel must be 1 to 8");
  if (options.screenWidth == 0 || options.screenHeight == 0 ||
      options.screenWidth > uint32_t(kMaxGifDimension) ||
      options.screenHeight > uint32_t(kMaxGifDimension))
    throw Error(path, 0, "the screen must be 1 to 65535 pixels wide and high");
  state_ = std::make_unique<State>(path, options);
}

GifPageWriter::~GifPageWriter() = default;

size_t GifPageWriter::pages() const {
  return state_->pages;
}

void GifPageWriter::Add(Frame frame) {
  State& s = *state_;
  s.CheckUsable();
  // A page refused before anything of it is written leaves the writer usable.
  CheckFrame(s.output.target(), frame, s.pages + 1);
  s.Guarded([&] { s.AddChecked(std::move(frame)); });
}

void GifPageWriter::State::AddChecked(Frame frame) {
  State& s = *this;
  ++s.pages;
  if (s.pages == 1) {
    s.firstFrame = std::move(frame);
    s.first.frame = &s.firstFrame;
    s.first.bits = s.options.bitsPerPixel;
    s.first.dither = s.options.dither;
    SavePage(s.output, s.first, Placement::NewFile, 0, s.options, true, s.options.screenWidth,
             s.options.screenHeight);
    // The palette and transparent index the save chose stay with the job;
    // the pixels are not needed again.
    s.firstFrame.image = IndexedImage{};
    s.first.owned = IndexedImage{};
    s.first.image = nullptr;
    return;
  }
  if (s.waiting.Add(std::move(frame))) s.Flush();
}

void GifPageWriter::Finish() {
  State& s = *state_;
  s.CheckUsable();
  if (s.pages == 0) throw Error(s.output.target(), 0, "no frames to save");
  s.Guarded([&] {
    s.Flush();
    detail::VerifyGif(s.output, int32_t(s.pages), s.options.limits, s.options.threads, &s.checked);
    if (s.options.beforeCommit) s.options.beforeCommit(s.output.stagingPath());
    s.output.Commit();
  });
  s.waiting.finished = true;
}

struct VANTOR_GIF_HIDDEN GifPageAppender::State {
  State(const std::string& path, const SaveOptions& saveOptions)
      : options(saveOptions), output(path, detail::SafeOutput::Kind::Edit) {}
  SaveOptions options;
  detail::SafeOutput output;
  int32_t count = 0, bits = 0;  // the file's pages before the edit, and its depth
  std::vector<Rgb> global;
  uint64_t sizeBefore = 0;  // of the staging file before the first page was saved
  detail::WaitingPages waiting{"edit"};
  size_t pages = 0;
  uint32_t lastWidth = 0, lastHeight = 0;  // of the last page added
  std::vector<bool> checked;               // pages read back as they were coded, by number

  void CheckUsable() const { waiting.CheckUsable(output.target()); }
  template <class Step>
  void Guarded(Step&& step) {
    waiting.Guarded(output.target(), step);
  }
  void Flush() {
    if (waiting.frames.empty()) return;
    const LaterPages later{waiting.frames,
                           0,
                           bits,
                           options.dither,
                           global.empty() ? nullptr : &global,
                           std::nullopt,
                           count + int32_t(pages - waiting.frames.size())};
    SaveOptions quiet = options;
    quiet.progress = nullptr;
    AddLaterPages(output, sizeBefore, later, quiet, &checked);
    waiting.Clear();
  }
};

GifPageAppender::GifPageAppender(const std::string& path, const SaveOptions& options)
    : state_(std::make_unique<State>(path, options)) {
  State& s = *state_;
  ExactHead head;
  {
    GifReader before(path, options.limits);
    s.count = before.pageCount();
    s.bits = before.screenBits();
    s.global = before.globalPalette();
    head = ReadExactHead(before);
  }
  // Another depth asked for: the file is written anew at it before the
  // first page; the frames' own depth is checked as each comes.
  SettleDepth(s.output, {}, options, head, s.bits, s.global);
}

GifPageAppender::~GifPageAppender() = default;

size_t GifPageAppender::pages() const {
  return state_->pages;
}

void GifPageAppender::Add(Frame frame) {
  State& s = *state_;
  s.CheckUsable();
  const std::string& path = s.output.target();
  // A frame refused before anything of it is written leaves the edit usable.
  CheckFrame(path, frame, s.pages + 1);
  if (s.options.bitsPerPixel == 0 && BitsNeeded(frame) > s.bits)
    throw DepthExceeded(path, int32_t(s.pages + 1), s.bits,
                        "frame " + std::to_string(s.pages + 1) + " has more colours than the " +
                            std::to_string(1 << s.bits) + " that a page of this file can hold (" +
                            std::to_string(s.bits) + (s.bits == 1 ? " bit" : " bits") +
                            " per pixel)");
  s.Guarded([&] {
    ++s.pages;
    s.lastWidth = uint32_t(FrameWidth(frame));
    s.lastHeight = uint32_t(FrameHeight(frame));
    if (s.pages == 1) {
      s.sizeBefore = StagingBytes(s.output).Size();
      LaterPages first{std::span<const Frame>(&frame, 1),
                       0,
                       s.bits,
                       s.options.dither,
                       s.global.empty() ? nullptr : &s.global,
                       std::nullopt,
                       s.count};
      SaveJob job = first.JobFor(0);
      SavePage(s.output, job, Placement::Append, 0, s.options, true, 0, 0);
      return;
    }
    if (s.waiting.Add(std::move(frame))) s.Flush();
  });
}

void GifPageAppender::Finish() {
  State& s = *state_;
  s.CheckUsable();
  if (s.pages == 0) throw Error(s.output.target(), 0, "no frames to append");
  s.Guarded([&] {
    s.Flush();
    const int32_t expected = s.count + int32_t(s.pages);
    detail::VerifyGif(s.output, expected, s.options.limits, s.options.threads, &s.checked);
    {
      GifReader after(s.output.stagingPath(), s.options.limits);
      PageInfo info = after.describe(expected);
      if (uint32_t(info.width) != s.lastWidth || uint32_t(info.height) != s.lastHeight)
        throw Error(s.output.target(), 0,
                    "the codec did not put the pages at the end; the file was left unchanged");
    }
    s.output.Commit();
  });
  s.waiting.finished = true;
}

void AppendPages(const std::string& path, const std::vector<Frame>& frames,
                 const SaveOptions& options) {
  AppendFrames(path, frames, options);
}

void AppendPage(const std::string& path, const Frame& frame, const SaveOptions& options) {
  AppendFrames(path, std::span<const Frame>(&frame, 1), options);
}

void InsertPage(const std::string& path, int32_t page, const Frame& frame,
                const SaveOptions& options) {
  detail::SafeOutput output(path, detail::SafeOutput::Kind::Edit);
  EditWithSave(output, Placement::Insert, page, frame, options);
  output.Commit();
}

void ReplacePage(const std::string& path, int32_t page, const Frame& frame,
                 const SaveOptions& options) {
  detail::SafeOutput output(path, detail::SafeOutput::Kind::Edit);
  EditWithSave(output, Placement::Replace, page, frame, options);
  output.Commit();
}

void DeletePage(const std::string& path, int32_t page) {
  detail::SafeOutput output(path, detail::SafeOutput::Kind::Edit);
  detail::DeleteStagedPage(output, page);
  output.Commit();
}

void DeletePages(const std::string& path, const std::vector<int32_t>& pages) {
  detail::SafeOutput output(path, detail::SafeOutput::Kind::Edit);
  int32_t count = 0;
  {
    GifReader before(output.stagingPath());
    count = before.pageCount();
  }
  std::set<int32_t> gone;
  for (int32_t p : pages) {
    const int32_t n = p == -1 ? count : p;
    if (n < 1 || n > count)
      throw Error(path, FILTER_PAGE_NOT_FOUND,
                  "no page " + std::to_string(p) + " to delete (the file has " +
                      std::to_string(count) + " pages)");
    gone.insert(n);
  }
  if (gone.empty()) throw Error(path, 0, "no pages to delete");
  if (int32_t(gone.size()) >= count) throw Error(path, 0, "cannot delete every page of a GIF file");
  // From the last, so that the numbers of those still to go stay the same.
  for (auto it = gone.rbegin(); it != gone.rend(); ++it) detail::DeleteStagedPage(output, *it);
  output.Commit();
}

namespace detail {

void SaveStagedPage(SafeOutput& output, bool insert, int32_t page, const Frame& frame,
                    const SaveOptions& options) {
  EditWithSave(output, insert ? Placement::Insert : Placement::Replace, page, frame, options);
}

void DeleteStagedPage(SafeOutput& output, int32_t page) {
  const std::string& path = output.target();
  int32_t count = 0, imageNumber = 0;
  // The page behind the deleted one keeps the comment in force at it, also
  // when that comment stood in front of the deleted page (the file's
  // comment, when page 1 goes).
  std::optional<std::string> nextComment;
  std::optional<uint32_t> loop;
  {
    GifReader before(output.stagingPath());
    count = before.pageCount();
    loop = before.loopCount();
    if (page == -1) page = count;
    if (page < 1 || page > count)
      throw Error(path, FILTER_PAGE_NOT_FOUND,
                  "no page " + std::to_string(page) + " to delete (the file has " +
                      std::to_string(count) + " pages)");
    if (count == 1) throw Error(path, 0, "cannot delete the only page of a GIF file");
    imageNumber = ImageNumber(before, page, false);
    if (page < count) nextComment = before.comment(page + 1);
  }
  const std::u16string name = detail::ToUtf16(output.stagingPath());
  _DELETEPAGEDISPATCH dispatch{};
  dispatch.FileName = name.c_str();
  dispatch.PageNumber = imageNumber;
  int32_t result = detail::Codec().fltDeletePage(&dispatch);
  output.ThrowIfWritesFailed();
  if (result != FILTER_SUCCESS)
    ThrowFilterError(path, result, "deleting page " + std::to_string(page) + " failed: ");
  detail::VerifyGif(output, count - 1, Limits{});
  std::optional<ExactPage> moved;
  {
    GifReader after(output.stagingPath());
    if (after.loopCount() != loop) throw Error(path, 0, kLoopWouldGo);
  }
  if (page < count) {
    GifReader after(output.stagingPath());
    if (after.comment(page) != nextComment) {
      moved = ReadExactPage(after, page);
      moved->comment = nextComment;
    }
  }
  if (moved) ResaveInPlace(output, page, *moved, Expect(nextComment), std::nullopt, {});
}

}  // namespace detail

}  // namespace Vantor::Gif
