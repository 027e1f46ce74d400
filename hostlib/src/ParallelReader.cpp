// The pages of one file decoded on several threads. The reader's own state
// finds the pages one after another (a scan is short next to a decode) and
// hands each load a copy of the page's scan record; the loads run at once,
// each in its own codec state, and the pages reach the caller in order.
//
// Pages go to the threads in runs of a few consecutive pages (kRunPages, and
// no more than about kRunPixels pixels together; a larger page runs alone):
// a thread takes its turn at the reader's scan once per run and hands the
// run's pages over at once, so that files of many small pages spend less of
// their time passing pages between threads. A run's pages hold their record
// copies from the scan to their load, so runs stay short. A finished turn
// wakes the threads waiting on the next run's slot of a small ring, not
// every waiting thread: waking them all made 222,000 context switches in a
// `set --loop` of 40,000 one-pixel pages, most in the check before commit,
// and took more than half of its time.
#include <algorithm>
#include <condition_variable>
#include <exception>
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
constexpr int32_t kRunPages = 3;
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
    const uint64_t pagePixels = area(page).value_or(kRunPixels);
    if (runs.empty() || runs.back().end - runs.back().first >= kRunPages ||
        (pixels > 0 && pixels + pagePixels > kRunPixels)) {
      runs.push_back(PageRun{page, page});
      pixels = 0;
    }
    runs.back().end = page + 1;
    pixels += pagePixels;
  }
  return runs;
}

class ParallelPageReader {
 public:
  explicit ParallelPageReader(GifReader& reader) : reader_(reader.parts()) {}

  void Run(const std::function<bool(const Page&)>& visit, unsigned threads) {
    struct Stopped {};
    struct Loaded {
      detail::PreparedPage prepared;
      detail::LoadResult result;
    };
    // The pages of one run that were found, and the failure of the scan
    // that stopped it, if any, which comes after them.
    struct Batch {
      std::vector<Loaded> pages;
      std::exception_ptr failure;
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
        pixels += size_t(page) <= areas.size() ? areas[size_t(page) - 1] : kRunPixels;
      largest = std::max(largest, pixels);
    }
    threads = unsigned(std::clamp<uint64_t>(kWindowPixels / (2 * largest), 1, threads));
    // Scans (and everything else that touches the reader) take their turn
    // in page order under the turns' lock.
    detail::Turns turns(threads);
    auto produce = [&](size_t k) {
      Batch batch;
      batch.pages.reserve(size_t(runs[k].end - runs[k].first));
      turns.InTurn(k, [&] {
        try {
          for (int32_t page = runs[k].first; page < runs[k].end; ++page)
            batch.pages.push_back(Loaded{reader_.Prepare(page, true), {}});
        } catch (...) {
          batch.failure = std::current_exception();
        }
      });
      for (Loaded& loaded : batch.pages)
        loaded.result = detail::LoadPrepared(loaded.prepared, true);
      return batch;
    };
    auto consume = [&](size_t, Batch& batch) {
      for (Loaded& loaded : batch.pages) {
        Page page;
        {
          std::lock_guard lock(turns.mutex());
          page = reader_.Finish(loaded.prepared, loaded.result, true, false);
        }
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
