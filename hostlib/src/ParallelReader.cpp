// The pages of one file decoded on several threads. Each thread finds its
// own pages: it scans with a codec session of its own (its own handle on
// the reader's open file and its own scan record), going on from the last
// page it read to the first page of its next run, and loads them there.
// No scan waits for another thread's, and nothing of the reader is touched
// off the caller's thread: the pages reach the caller in order, and what
// must follow page order (the pixel budget, the damage log) is settled
// there as each page is visited.
//
// A thread's scan steps over the pages other threads took, reading only
// their block heads and sub-block lengths; next to a decode that is a few
// per cent of a page of 32x32. Pages go to the threads in runs of
// consecutive pages, up to about kRunPixels pixels together (a larger page
// runs alone), taken in page order, so that files of many small pages pass
// few pages between threads; when the page scan was a turn shared in page
// order, passing runs of three pages cost more than the decoding.
#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Internal.h"
#include "OrderedWork.h"
#include "ReaderParts.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif {

namespace {

constexpr uint64_t kRunPixels = 1 << 16;
// What a page holds besides its pixels while it waits to be visited (its
// description, palette and buffers), counted as pixels: runs of tiny pages
// stay a few dozen pages long.
constexpr uint64_t kPageCost = 1024;
// Pixels of the pages decoded ahead of the one visited, at most: two runs
// per thread wait, so threads are fewer where runs are large (8192 x 8192
// pages: two threads, 256 MiB of indices), and memory holds a few pages'
// worth whatever the thread count.
constexpr uint64_t kWindowPixels = uint64_t(1) << 28;

struct PageRun {
  int32_t first = 1, end = 1;  // pages [first, end)
};

// Runs over pages 1 to `count`, sized by `area` (pixels of a page, or
// nullopt when the walk of the blocks did not reach it: such a page runs
// alone).
template <class Area>
std::vector<PageRun> PageRuns(int32_t count, Area area) {
  std::vector<PageRun> runs;
  uint64_t pixels = 0;
  for (int32_t page = 1; page <= count; ++page) {
    const uint64_t pagePixels = area(page).value_or(kRunPixels) + kPageCost;
    if (runs.empty() || (pixels > 0 && pixels + pagePixels > kRunPixels)) {
      runs.push_back(PageRun{page, page});
      pixels = 0;
    }
    runs.back().end = page + 1;
    pixels += pagePixels;
  }
  return runs;
}

// The threads' scan sessions. A run takes the free session that last read
// the page nearest in front of the run's first page, so that its scan goes
// on from there; there are at most as many sessions as threads, each made
// when a run finds none in front of it (its first scan starts at the file's
// head).
class Scanners {
 public:
  Scanners(const detail::CodecSession& owner, const std::string& path, unsigned threads)
      : owner_(owner), path_(path), limit_(threads) {}

  struct Scanner {
    detail::CodecSession session;
    int32_t last = 0;  // the page its record describes; 0 for none
    bool busy = false;
  };

  Scanner& Take(int32_t first) {
    std::lock_guard lock(mutex_);
    Scanner* best = nullptr;
    for (const std::unique_ptr<Scanner>& s : all_) {
      if (s->busy) continue;
      const bool behind = s->last < first;
      const bool bestBehind = best && best->last < first;
      if (!best || (behind && (!bestBehind || s->last > best->last)) ||
          (!behind && !bestBehind && s->last < best->last))
        best = s.get();
    }
    if (!best || (best->last >= first && all_.size() < limit_)) {
      auto made = std::make_unique<Scanner>();
      made->session.OpenShared(owner_, path_);
      all_.push_back(std::move(made));
      best = all_.back().get();
    }
    best->busy = true;
    return *best;
  }

  void Give(Scanner& scanner) {
    std::lock_guard lock(mutex_);
    scanner.busy = false;
  }

 private:
  const detail::CodecSession& owner_;
  const std::string& path_;
  const size_t limit_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Scanner>> all_;
};

class ParallelPageReader {
 public:
  explicit ParallelPageReader(GifReader& reader) : reader_(reader.parts()) {}

  void Run(const std::function<bool(const Page&)>& visit, unsigned threads) {
    struct Stopped {};
    // A page as its load left it: the scan record and the codec's
    // description went with the load, so that a run holds little more
    // than its pixels.
    struct Loaded {
      Page page;
      detail::LoadResult result;
    };
    // The pages of one run that were found, and the failure of the scan
    // that stopped it, if any, which comes after them.
    struct Batch {
      std::vector<Loaded> pages;
      std::exception_ptr failure;
      Batch() = default;
      Batch(Batch&&) = default;
      Batch& operator=(Batch&&) = default;
      // Records loads kept (plain-text pages) of pages never visited.
      ~Batch() {
        for (Loaded& loaded : pages) detail::ReleaseScanRecord(loaded.result.kept);
      }
    };
    const std::vector<uint64_t> areas = reader_.index.PageAreas();
    const std::vector<PageRun> runs =
        PageRuns(reader_.pageCount, [&](int32_t page) -> std::optional<uint64_t> {
          if (size_t(page) > areas.size()) return std::nullopt;
          return areas[size_t(page) - 1];
        });
    uint64_t largest = 1;
    for (const PageRun& run : runs) {
      uint64_t pixels = 0;
      for (int32_t page = run.first; page < run.end; ++page)
        pixels += (size_t(page) <= areas.size() ? areas[size_t(page) - 1] : kRunPixels) + kPageCost;
      largest = std::max(largest, pixels);
    }
    threads = unsigned(std::clamp<uint64_t>(kWindowPixels / (2 * largest), 1, threads));
    threads = unsigned(std::min<size_t>(threads, runs.size()));
    Scanners scanners(reader_.session, reader_.path, threads);
    auto produce = [&](size_t k) {
      Batch batch;
      batch.pages.reserve(size_t(runs[k].end - runs[k].first));
      try {
        Scanners::Scanner& scanner = scanners.Take(runs[k].first);
        struct GiveBack {
          Scanners& scanners;
          Scanners::Scanner& scanner;
          ~GiveBack() { scanners.Give(scanner); }
        } giveBack{scanners, scanner};
        for (int32_t page = runs[k].first; page < runs[k].end; ++page) {
          detail::PreparedPage prepared = Prepare(scanner, page);
          const detail::LoadResult result = detail::LoadPrepared(prepared, true);
          batch.pages.push_back(Loaded{std::move(prepared.page), result});
        }
      } catch (...) {
        batch.failure = std::current_exception();
      }
      return batch;
    };
    auto consume = [&](size_t, Batch& batch) {
      for (Loaded& loaded : batch.pages) {
        // Charged in page order, as a read page after page charges each
        // page before its load: the page that passes the budget is the one
        // refused, after the pages in front of it.
        reader_.budget.ChargePage(loaded.page.info);
        detail::PreparedPage prepared;
        prepared.page = std::move(loaded.page);
        const detail::LoadResult result = loaded.result;
        loaded.result.kept = nullptr;  // Finish releases it, also when it throws
        const Page page = reader_.Finish(prepared, result, true, false);
        if (!visit(page)) throw Stopped{};
      }
      if (batch.failure) std::rethrow_exception(batch.failure);
    };
    try {
      detail::RunInOrder<Batch>(runs.size(), threads, produce, consume);
    } catch (const Stopped&) {
    }
  }

 private:
  // GifReader::Impl::Prepare on a thread's own session, but for the charge
  // of the page's pixels, which the caller's thread makes in page order.
  detail::PreparedPage Prepare(Scanners::Scanner& scanner, int32_t page) {
    detail::CodecSession& session = scanner.session;
    scanner.last = 0;  // until the scan below succeeds
    reader_.CheckPage(page);
    detail::PreparedPage prepared;
    prepared.page.info = detail::DescribeFromInfo(session.Describe(reader_.path, page, false));
    scanner.last = page;
    const PageInfo& info = prepared.page.info;
    if (!reader_.budget.FitsPage(uint64_t(uint32_t(info.width)) * uint64_t(uint32_t(info.height))))
      detail::ThrowPageTooLarge(reader_.path, info.page, info.width, info.height,
                                reader_.limits.maxPixelsPerPage);
    prepared.info = session.cached();
    prepared.record.reset(detail::CopyScanRecord(session.scan()));
    if (!prepared.record)
      throw Error(reader_.path, FILTER_NO_MEMORY,
                  "page " + std::to_string(page) + ": " + FilterResultText(FILTER_NO_MEMORY));
    prepared.walked = reader_.index.page(page);
    prepared.name = &session.loadName();
    return prepared;
  }

  GifReader::Impl& reader_;
};

}  // namespace

void ReadPagesInParallel(GifReader& reader, const std::function<bool(const Page&)>& visit,
                         ParallelOptions options) {
  const unsigned threads = detail::ThreadsFor(options.threads);
  if (threads <= 1 || reader.pageCount() <= 1) {
    reader.forEachPage(visit);
    return;
  }
  ParallelPageReader(reader).Run(visit, threads);
}

}  // namespace Vantor::Gif
