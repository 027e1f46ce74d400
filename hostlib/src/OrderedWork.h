// Work items made on several threads and used in their order: the pages of a
// file encoded at once and written one after another. The caller's thread
// consumes; at most `window` results wait ahead of the one it consumes, so
// memory follows the window, not the number of items.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace Vantor::Gif::detail {

// Threads to use when the caller asks for `requested` (0: one per core).
inline unsigned ThreadsFor(int32_t requested) {
  if (requested > 0) return unsigned(requested);
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls produce(i) for every i in [0, count), on up to `threads` threads, and
// consume(i, result) on the calling thread in increasing order of i. The
// first failure in that order (an exception of produce(i) or consume(i)) is
// rethrown once the threads have stopped; items after it are not consumed.
// With one thread everything runs on the caller's thread.
template <class Result>
void RunInOrder(size_t count, unsigned threads, const std::function<Result(size_t)>& produce,
                const std::function<void(size_t, Result&)>& consume) {
  const size_t workers = std::min<size_t>(threads, count);
  if (workers <= 1) {
    for (size_t i = 0; i < count; ++i) {
      Result result = produce(i);
      consume(i, result);
    }
    return;
  }
  struct Slot {
    std::optional<Result> result;
    std::exception_ptr failure;
    bool ready = false;
  };
  const size_t window = 2 * workers;
  std::vector<Slot> slots(window);
  std::mutex mutex;
  std::condition_variable madeOne, usedOne;
  size_t next = 0, consumed = 0;
  bool stop = false;

  auto work = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mutex);
        usedOne.wait(lock, [&] { return stop || next >= count || next < consumed + window; });
        if (stop || next >= count) return;
        i = next++;
      }
      Slot made;
      try {
        made.result.emplace(produce(i));
      } catch (...) {
        made.failure = std::current_exception();
      }
      made.ready = true;
      {
        std::lock_guard lock(mutex);
        slots[i % window] = std::move(made);
      }
      madeOne.notify_one();  // only the consumer waits for it
    }
  };

  std::vector<std::thread> pool;
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    usedOne.notify_all();
    for (std::thread& t : pool) t.join();
    pool.clear();
  };
  try {
    for (size_t t = 0; t < workers; ++t) pool.emplace_back(work);
    for (size_t i = 0; i < count; ++i) {
      Slot taken;
      {
        std::unique_lock lock(mutex);
        madeOne.wait(lock, [&] { return slots[i % window].ready; });
        taken = std::move(slots[i % window]);
        slots[i % window] = Slot{};
      }
      if (taken.failure) std::rethrow_exception(taken.failure);
      consume(i, *taken.result);
      {
        std::lock_guard lock(mutex);
        ++consumed;
      }
      usedOne.notify_one();  // one more item may be started
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// Turns that the threads of RunInOrder take in item order: InTurn(k, f)
// runs f once the items before k have had theirs, under one lock, then wakes
// only the thread waiting for item k + 1. Waking every waiting thread at
// each turn cost more than the work on files of many small pages. At most
// 2 * threads items are in flight, so their waits never share a slot.
class Turns {
 public:
  explicit Turns(unsigned threads) : waiting_(2 * size_t(threads) + 1) {}
  // The turns' lock, for other work that must not overlap a turn.
  std::mutex& mutex() { return mutex_; }

  template <class F>
  void InTurn(size_t k, F&& f) {
    std::unique_lock lock(mutex_);
    waiting_[k % waiting_.size()].wait(lock, [&] { return next_ == k; });
    struct Advance {
      Turns& turns;
      ~Advance() {
        ++turns.next_;
        turns.waiting_[turns.next_ % turns.waiting_.size()].notify_all();
      }
    } advance{*this};
    f();
  }

 private:
  std::mutex mutex_;
  std::vector<std::condition_variable> waiting_;
  size_t next_ = 0;
};

}  // namespace Vantor::Gif::detail
