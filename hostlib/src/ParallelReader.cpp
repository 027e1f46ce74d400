// The pages of one file decoded on several threads. The reader's own state
// finds the pages one after another (a scan is short next to a decode) and
// hands each load a copy of the page's scan record; the loads run at once,
// each in its own codec state, and the pages reach the caller in order.
#include <condition_variable>
#include <mutex>

#include "Internal.h"
#include "OrderedWork.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif {

class ParallelPageReader {
 public:
  explicit ParallelPageReader(GifReader& reader) : reader_(reader) {}

  void Run(const std::function<bool(const Page&)>& visit, unsigned threads) {
    struct Stopped {};
    struct Loaded {
      detail::PreparedPage prepared;
      detail::LoadResult result;
    };
    // Scans (and everything else that touches the reader) take their turn
    // in page order under this lock.
    std::mutex turn;
    std::condition_variable scanned;
    size_t nextScan = 0;
    auto produce = [&](size_t i) {
      Loaded loaded;
      {
        std::unique_lock lock(turn);
        scanned.wait(lock, [&] { return nextScan == i; });
        struct Advance {
          size_t& next;
          std::condition_variable& done;
          ~Advance() {
            ++next;
            done.notify_all();
          }
        } advance{nextScan, scanned};
        loaded.prepared = reader_.Prepare(int32_t(i + 1), true);
      }
      loaded.result = detail::LoadPrepared(loaded.prepared, true);
      return loaded;
    };
    auto consume = [&](size_t, Loaded& loaded) {
      Page page;
      {
        std::lock_guard lock(turn);
        page = reader_.Finish(loaded.prepared, loaded.result, true, false);
      }
      if (!visit(page)) throw Stopped{};
    };
    try {
      detail::RunInOrder<Loaded>(size_t(reader_.pageCount()), threads, produce, consume);
    } catch (const Stopped&) {
    }
  }

 private:
  GifReader& reader_;
};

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
