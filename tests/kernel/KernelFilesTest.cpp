// Redirected files: buffered access checked against a plain reference model
// under random mixes of seeks, reads, writes and truncations, on disk and
// memory files; redirection; injected faults; writes that fail in the
// backend (injected, and a real file-size limit) are reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KernelChecks.h"

namespace {

using testgif::Bytes;

// Widens byte by byte, so it is right for ASCII text only: a UTF-8 sequence would become several
// wrong UTF-16 units. Names with other characters append that part as a u"" literal instead.
std::u16string ToU16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// The process id keeps test processes that run side by side from sharing files. For the same
// reason a forked child would get a different path from its parent, so a path both need must be
// made before the fork.
std::string TempPath(const char* tag) {
  return std::string(::testing::TempDir()) + "vantor_files_" + tag + "_" +
         std::to_string(::getpid());
}

// Runs the same random operation sequence on the kernel handle and on a
// byte vector, comparing every result.
void RunRandomOperations(V_HFILE fd, Bytes model, uint32_t seed) {
  std::mt19937 rng(seed);
  // The count starts at 0, so the caller must hand over a handle positioned at offset 0 and a
  // model equal to the file's current contents. Any difference would show up as a false mismatch
  // at the first read.
  int64_t pos = 0;
  for (int step = 0; step < 4000; ++step) {
    int op = int(rng() % 10);
    if (op < 3) {  // seek
      int origin = int(rng() % 3);
      // From the start the offset is 0 to 2999; from the position or the end it is -1500 to 1499,
      // so seeks land before the start, inside the file and past its end.
      int64_t offset = int64_t(rng() % 3000) - (origin == 0 ? 0 : 1500);
      int64_t base = origin == 0 ? 0 : origin == 1 ? pos : int64_t(model.size());
      // A target before the start must fail with -1 and leave the position alone. With pos 100,
      // origin 1 and offset -1500 the target is -1400, so the call returns -1 and pos stays 100.
      int64_t expect = base + offset < 0 ? -1 : base + offset;
      ASSERT_EQ(V_RedirectedSeek(fd, offset, origin), expect) << "step " << step;
      if (expect >= 0) pos = expect;
    } else if (op < 6) {  // read
      // One read in four may be as long as 69999 bytes, so it can run beyond what is buffered. The
      // others stay below 300 bytes and include length 0.
      uint32_t n = (rng() % 4 == 0) ? rng() % 70000 : rng() % 300;
      Bytes got(n);
      uint32_t count = V_RedirectedRead(fd, got.data(), n);
      // A seek may have left pos past the end. The comparison comes before the subtraction because
      // the unsigned difference would wrap to a huge count; such a read must return 0 bytes.
      uint64_t avail = uint64_t(pos) < model.size() ? model.size() - uint64_t(pos) : 0;
      ASSERT_EQ(count, std::min<uint64_t>(n, avail)) << "step " << step;
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, model.begin() + pos));
      pos += count;
    } else if (op < 9) {  // write
      // The 1 + keeps the short writes from having length 0, because a zero-length write cuts the
      // file at the position instead of storing anything.
      uint32_t n = (rng() % 5 == 0) ? rng() % 70000 : 1 + rng() % 300;
      Bytes data(n);
      for (auto& b : data) b = uint8_t(rng());
      ASSERT_EQ(V_RedirectedWrite(fd, data.data(), n), n) << "step " << step;
      // Writing past the end makes the file grow, and resize fills the gap with zeros, so the
      // kernel must do the same. With 100 bytes, pos 150 and n 10 the size becomes 160 and bytes
      // 100 to 149 read as 0.
      if (uint64_t(pos) + n > model.size()) model.resize(size_t(pos) + n);
      std::copy(data.begin(), data.end(), model.begin() + pos);
      pos += n;
    } else if (rng() % 4 == 0) {  // truncate at the position
      ASSERT_EQ(V_RedirectedWrite(fd, nullptr, 0), 0u);
      // resize works in both directions: with pos past the end, the zero-length write is expected
      // to lengthen the file with zeros up to pos, not only to cut it.
      model.resize(size_t(pos));
    }
  }
  // The random reads may miss damaged bytes, so the whole file is compared at the end. The size is
  // checked first because the buffer and the read length are taken from the model.
  ASSERT_EQ(V_RedirectedSeek(fd, 0, V_SEEK_END), int64_t(model.size()));
  Bytes all(model.size());
  ASSERT_EQ(V_RedirectedSeek(fd, 0, V_SEEK_SET), 0);
  ASSERT_EQ(V_RedirectedRead(fd, all.data(), uint32_t(all.size())), all.size());
  EXPECT_EQ(all, model);
}

Bytes InitialBytes(size_t n) {
  Bytes b(n);
  // Since 7 is odd, the values run through all 256 bytes before they repeat (3, 10, 17 and so on).
  // Data read from a wrong offset therefore differs, unless the error is a multiple of 256.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

TEST(KernelFiles, BufferedDiskFileMatchesReferenceAndPersists) {
  std::string path = TempPath("disk");
  Bytes initial = InitialBytes(100000);
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(initial.data(), 1, initial.size(), f);
  std::fclose(f);
  // The rounds share one file: the first starts from the 100000 initial bytes, each later one from
  // what the round before left on disk. This also tests reopening a file that the kernel wrote.
  for (uint32_t seed : {1u, 2u, 3u}) {
    V_HFILE fd = V_RedirectedOpen(ToU16(path).c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
    ASSERT_NE(fd, V_INVALID_HFILE);
    V_RedirectedSeek(fd, 0, V_SEEK_END);
    RunRandomOperations(
        fd,
        [&] {
          Bytes now(static_cast<size_t>(V_RedirectedSeek(fd, 0, V_SEEK_END)));
          V_RedirectedSeek(fd, 0, V_SEEK_SET);
          V_RedirectedRead(fd, now.data(), uint32_t(now.size()));
          // The model was read through the handle, which left the position at the end; the rewind
          // restores the offset 0 from which RunRandomOperations counts.
          V_RedirectedSeek(fd, 0, V_SEEK_SET);
          return now;
        }(),
        seed);
    // What the handle saw is what reaches the disk after close.
    int64_t size = V_RedirectedSeek(fd, 0, V_SEEK_END);
    Bytes seen(static_cast<size_t>(size));
    V_RedirectedSeek(fd, 0, V_SEEK_SET);
    V_RedirectedRead(fd, seen.data(), uint32_t(seen.size()));
    EXPECT_EQ(V_RedirectedClose(fd), 1);
    FILE* g = std::fopen(path.c_str(), "rb");
    // The 10 spare bytes let a file that is too long on disk show up as a size difference. With a
    // buffer of exactly the expected size, extra bytes at the end would go unnoticed.
    Bytes disk(seen.size() + 10);
    size_t got = std::fread(disk.data(), 1, disk.size(), g);
    std::fclose(g);
    disk.resize(got);
    EXPECT_EQ(disk, seen);
  }
  std::remove(path.c_str());
  testgif::ExpectKernelClean();
}

TEST(KernelFiles, MemoryFileMatchesReference) {
  Bytes initial = InitialBytes(5000);
  auto name = testgif::PutMemoryFile(u"mem:kernel-random", initial);
  V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  ASSERT_NE(fd, V_INVALID_HFILE);
  // No seek is needed here: a newly opened handle stands at offset 0, and the model is the very
  // content the memory file was given.
  RunRandomOperations(fd, initial, 42);
  int64_t size = V_RedirectedSeek(fd, 0, V_SEEK_END);
  Bytes seen(static_cast<size_t>(size));
  V_RedirectedSeek(fd, 0, V_SEEK_SET);
  V_RedirectedRead(fd, seen.data(), uint32_t(seen.size()));
  V_RedirectedClose(fd);
  EXPECT_EQ(testgif::GetMemoryFile(name), seen);
  V_MemoryFileRemove(name.c_str());
  testgif::ExpectKernelClean();
}

TEST(KernelFiles, OpenModes) {
  std::string missing = TempPath("missing");
  // A file left behind by an earlier run would make the next two opens succeed, so it is removed
  // first. Neither the read mode nor the read-write mode may create it.
  std::remove(missing.c_str());
  EXPECT_EQ(V_RedirectedOpen(ToU16(missing).c_str(), V_OPEN_READ, V_SHARE_READ), V_INVALID_HFILE);
  EXPECT_EQ(V_RedirectedOpen(ToU16(missing).c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE),
            V_INVALID_HFILE);
  EXPECT_EQ(V_RedirectedOpen(nullptr, V_OPEN_READ, V_SHARE_READ), V_INVALID_HFILE);
  EXPECT_EQ(V_RedirectedOpen(u"", V_OPEN_READ, V_SHARE_READ), V_INVALID_HFILE);
  // A directory is not a file.
  EXPECT_EQ(V_RedirectedOpen(u"/tmp", V_OPEN_READ, V_SHARE_READ), V_INVALID_HFILE);

  V_HFILE fd = V_RedirectedOpen(ToU16(missing).c_str(), V_OPEN_CREATE_READWRITE, V_SHARE_READ);
  ASSERT_NE(fd, V_INVALID_HFILE);
  EXPECT_EQ(V_RedirectedWrite(fd, "abc", 3), 3u);
  V_RedirectedClose(fd);
  // The create mode does not truncate an existing file.
  fd = V_RedirectedOpen(ToU16(missing).c_str(), V_OPEN_CREATE_READWRITE, V_SHARE_READ);
  EXPECT_EQ(V_RedirectedSeek(fd, 0, V_SEEK_END), 3);
  V_RedirectedClose(fd);
  // A read-only handle writes nothing.
  fd = V_RedirectedOpen(ToU16(missing).c_str(), V_OPEN_READ, V_SHARE_READ);
  // The refused write must not move the position either: the read that follows still gets all
  // three bytes from offset 0.
  EXPECT_EQ(V_RedirectedWrite(fd, "x", 1), 0u);
  char c[3];
  EXPECT_EQ(V_RedirectedRead(fd, c, 3), 3u);
  EXPECT_EQ(std::string(c, 3), "abc");
  V_RedirectedClose(fd);
  std::remove(missing.c_str());
  testgif::ExpectKernelClean();
}

// The kernel keeps read-only descriptors of files closed a moment ago for a
// re-open of the same name: whatever happened to the file in between, the
// re-open reads what the name leads to now, or fails when that is no file.
TEST(KernelFiles, AReopenReadsWhatTheNameLeadsToNow) {
  const std::string path = TempPath("reopen"), other = path + ".other";
  const std::u16string name = ToU16(path);
  auto write = [](const std::string& to, const std::string& bytes) {
    FILE* f = std::fopen(to.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  // The whole file through a fresh handle; nullopt when the open fails.
  auto readAll = [&]() -> std::optional<std::string> {
    V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ);
    if (fd == V_INVALID_HFILE) return std::nullopt;
    std::string out(size_t(V_RedirectedSeek(fd, 0, V_SEEK_END)), '\0');
    V_RedirectedSeek(fd, 0, V_SEEK_SET);
    out.resize(V_RedirectedRead(fd, out.data(), uint32_t(out.size())));
    V_RedirectedClose(fd);
    return out;
  };
  struct Change {
    const char* what;
    std::function<void()> apply;
    std::optional<std::string> expected;
  };
  const Change changes[] = {
      {"nothing", [] {}, "first"},
      {"rewritten in place, same size",
       [&] {
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "FIRST", 5, 0), 5);
         ::close(fd);
       },
       "FIRST"},
      {"grown", [&] { write(path, "first and more"); }, "first and more"},
      {"cut", [&] { write(path, "fi"); }, "fi"},
      {"replaced by a rename",
       [&] { write(other, "other"), (void)std::rename(other.c_str(), path.c_str()); }, "other"},
      {"written through the kernel",
       [&] {
         V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
         ASSERT_NE(fd, V_INVALID_HFILE);
         EXPECT_EQ(V_RedirectedWrite(fd, "OTHER", 5), 5u);
         V_RedirectedClose(fd);
       },
       "OTHER"},
      {"removed", [&] { std::remove(path.c_str()); }, std::nullopt},
      {"a folder now",
       [&] {
         std::remove(path.c_str());
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
       },
       std::nullopt},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    ::rmdir(path.c_str());
    write(path, "first");
    ASSERT_EQ(readAll(), "first");  // the descriptor is parked now
    change.apply();
    EXPECT_EQ(readAll(), change.expected);
    EXPECT_EQ(readAll(), change.expected);  // and once more from the parked one
  }
  ::rmdir(path.c_str());

  // More files than are kept, re-opened in turn: each reads its own bytes.
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) {
    paths.push_back(path + "." + std::to_string(i));
    write(paths.back(), "file " + std::to_string(i));
  }
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 12; ++i) {
      V_HFILE fd = V_RedirectedOpen(ToU16(paths[size_t(i)]).c_str(), V_OPEN_READ, V_SHARE_READ);
      ASSERT_NE(fd, V_INVALID_HFILE);
      char got[16] = {};
      EXPECT_EQ(std::string(got, V_RedirectedRead(fd, got, sizeof got)),
                "file " + std::to_string(i));
      V_RedirectedClose(fd);
    }
  for (const std::string& p : paths) std::remove(p.c_str());
  testgif::ExpectKernelClean();
}

TEST(KernelFiles, Utf16NamesReachTheDisk) {
  // The expected name is spelled in UTF-8 bytes, C3 A9 for each U+00E9. The hex escape ends before
  // the t only because t is not a hex digit; a letter from a to f there would be taken into the
  // escape.
  std::string path = TempPath("utf") + "\xC3\xA9t\xC3\xA9";  // "été"
  std::u16string name = ToU16(TempPath("utf")) + u"\u00E9t\u00E9";
  V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_CREATE_READWRITE, V_SHARE_READ);
  ASSERT_NE(fd, V_INVALID_HFILE);
  V_RedirectedClose(fd);
  // The file is opened through the C library with the UTF-8 spelling, so this succeeds only if the
  // kernel converted the UTF-16 name to those exact bytes.
  FILE* f = std::fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr);
  if (f) std::fclose(f);
  std::remove(path.c_str());
}

TEST(KernelFiles, BadHandlesFailQuietly) {
  char b[4];
  // Each call has its own failure value for an unknown handle: read and write report 0 bytes, seek
  // gives -1 and close gives 0.
  EXPECT_EQ(V_RedirectedRead(12345, b, 4), 0u);
  EXPECT_EQ(V_RedirectedWrite(12345, b, 4), 0u);
  EXPECT_EQ(V_RedirectedSeek(12345, 0, V_SEEK_SET), -1);
  EXPECT_EQ(V_RedirectedClose(12345), 0);
  EXPECT_EQ(V_RedirectedClose(V_INVALID_HFILE), 0);
  // A closed handle stays dead even when its slot is reused.
  auto name = testgif::PutMemoryFile(u"mem:kernel-stale", testgif::Bytes(10, 1));
  V_HFILE old = V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ);
  ASSERT_EQ(V_RedirectedClose(old), 1);
  std::vector<V_HFILE> fresh;
  // Twenty opens in a row, all kept open, give the table ample opportunity to hand out the slot of
  // the closed handle again. The old value must still fail and must not reach one of the new
  // files.
  for (int i = 0; i < 20; ++i)
    fresh.push_back(V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ));
  EXPECT_EQ(V_RedirectedRead(old, b, 1), 0u);
  EXPECT_EQ(V_RedirectedClose(old), 0);
  for (V_HFILE fd : fresh) EXPECT_EQ(V_RedirectedClose(fd), 1);
  V_MemoryFileRemove(name.c_str());
  testgif::ExpectKernelClean();
}

TEST(KernelFiles, HandlesOnDifferentThreadsAreIndependent) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads are starting. failures can
    // be a reference, since all threads are joined before it goes out of scope.
    threads.emplace_back([t, &failures] {
      std::u16string name = u"mem:kernel-thread-" + std::u16string(1, char16_t(u'a' + t));
      testgif::Bytes initial(3000, uint8_t(t));
      V_MemoryFileSet(name.c_str(), initial.data(), initial.size());
      for (int round = 0; round < 200; ++round) {
        V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
        uint8_t b[100];
        // round is at most 199, so the 100 bytes read and the 100 written after them end by offset
        // 399, well inside the 3000. The write puts back the value t, so later rounds still find
        // it.
        V_RedirectedSeek(fd, round, V_SEEK_SET);
        if (V_RedirectedRead(fd, b, 100) != 100 || b[0] != uint8_t(t)) ++failures;
        if (V_RedirectedWrite(fd, b, 100) != 100) ++failures;
        V_RedirectedClose(fd);
      }
      V_MemoryFileRemove(name.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  testgif::ExpectKernelClean();
}

// Threads open and close disk files, memory files they make and remove, and
// one shared disk file, all at once: every handle open at one time is its
// own, reads what its file holds, and the table is empty afterwards.
TEST(KernelFiles, OpensAndClosesOnManyThreadsAtOnceKeepHandlesApart) {
  constexpr int kThreads = 8, kRounds = 400;
  const std::string shared = TempPath("shared");
  {
    FILE* f = std::fopen(shared.c_str(), "wb");
    ASSERT_TRUE(f);
    const Bytes bytes = InitialBytes(5000);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  V_FILESTATS before{};
  // The counters cover the whole process and include what earlier tests did, so only the
  // differences between before and after are checked.
  V_GetFileStats(&before);
  std::vector<std::thread> threads;
  // Each thread touches only its own element and the main thread reads them after the joins, so
  // these counters need no lock or atomic.
  std::vector<int> wrong(kThreads, 0);
  std::atomic<bool> handleSeenTwice{false};
  std::mutex openMutex;
  std::set<V_HFILE> open;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = TempPath("own") + "-" + std::to_string(t);
      {
        FILE* f = std::fopen(own.c_str(), "wb");
        if (!f) return void(++wrong[t]);
        std::fputc('a' + t, f);
        std::fclose(f);
      }
      const Bytes sharedBytes = InitialBytes(5000);
      for (int round = 0; round < kRounds; ++round) {
        // Each thread cycles through three names of its own. Number 2 is removed after use and is
        // created anew each time, while 0 and 1 stay and are opened as existing files from the
        // second cycle on.
        const std::u16string memory =
            u"mem:kernel-threads/" + ToU16(std::to_string(t) + "/" + std::to_string(round % 3));
        V_HFILE fds[3] = {
            V_RedirectedOpen(ToU16(own).c_str(), V_OPEN_READ, V_SHARE_READ),
            V_RedirectedOpen(memory.c_str(), V_OPEN_CREATE_READWRITE, V_SHARE_EXCLUSIVE),
            V_RedirectedOpen(ToU16(shared).c_str(), V_OPEN_READ, V_SHARE_READ)};
        {
          std::lock_guard lock(openMutex);
          // The set holds the handles that are open in all threads at this time. insert reports
          // false when the value is already there, which means two live opens were given the same
          // handle.
          for (V_HFILE fd : fds)
            if (fd == V_INVALID_HFILE || !open.insert(fd).second) handleSeenTwice = true;
        }
        uint8_t b[4] = {};
        if (V_RedirectedRead(fds[0], b, 1) != 1 || b[0] != uint8_t('a' + t)) ++wrong[t];
        const uint8_t mark[2] = {uint8_t(t), uint8_t(round)};
        if (V_RedirectedWrite(fds[1], mark, 2) != 2) ++wrong[t];
        // The largest offset is 4989, so the 4 bytes always lie within the 5000. The factor
        // spreads the rounds over the file: round 100 reads at 3700 and round 135 at 4995 - 4990 =
        // 5.
        const int64_t at = (round * 37) % 4990;
        if (V_RedirectedSeek(fds[2], at, V_SEEK_SET) != at || V_RedirectedRead(fds[2], b, 4) != 4 ||
            std::memcmp(b, sharedBytes.data() + at, 4) != 0)
          ++wrong[t];
        {
          // The handles leave the set before they are closed. After a close another thread may be
          // given the same value at once, and its insert would then be reported as a duplicate
          // although nothing is wrong.
          std::lock_guard lock(openMutex);
          for (V_HFILE fd : fds) open.erase(fd);
        }
        for (V_HFILE fd : fds)
          if (V_RedirectedClose(fd) != 1) ++wrong[t];
        // The bytes are fetched by name after the close, so this checks that the handle's write
        // reached this thread's file. The round is compared modulo 256, as it was stored: round
        // 300 gives 44.
        Bytes got(2);
        if (V_MemoryFileGet(memory.c_str(), got.data(), 2) != 2 || got[0] != uint8_t(t) ||
            got[1] != uint8_t(round))
          ++wrong[t];
        if (round % 3 == 2) V_MemoryFileRemove(memory.c_str());
      }
      // The last round is 399, which leaves numbers 0 and 1 in place (from rounds 399 and 397).
      // Removing all three names also covers number 2, which is already gone.
      for (int k = 0; k < 3; ++k)
        V_MemoryFileRemove(
            (u"mem:kernel-threads/" + ToU16(std::to_string(t) + "/" + std::to_string(k))).c_str());
      std::remove(own.c_str());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[size_t(t)], 0) << "thread " << t;
  EXPECT_FALSE(handleSeenTwice.load());
  V_FILESTATS after{};
  V_GetFileStats(&after);
  EXPECT_EQ(after.openHandles, before.openHandles);
  // 8 threads, 400 rounds and 3 handles make 9600 opens and as many closes. A lost update of a
  // counter would show here even if every handle had worked.
  EXPECT_EQ(after.opens - before.opens, uint64_t(kThreads) * kRounds * 3);
  EXPECT_EQ(after.closes - before.closes, uint64_t(kThreads) * kRounds * 3);
  std::remove(shared.c_str());
  testgif::ExpectKernelClean();
}

// An alias of an open handle: for a disk file and a memory file alike, opens
// of the alias read the bytes of the file the handle has open (what it wrote
// too), also after the handle is closed and after its name was given to
// another file; it cannot be opened for writing; once removed, the name
// means nothing again. Redirected files cannot be aliased.
TEST(KernelFiles, AnAliasReadsTheOpenFileItWasMadeFrom) {
  const std::string path = TempPath("alias");
  const Bytes original = InitialBytes(9000);
  struct Case {
    const char* what;
    bool disk;
  };
  for (const Case& c : {Case{"disk", true}, Case{"memory", false}}) {
    SCOPED_TRACE(c.what);
    std::u16string name = c.disk ? ToU16(path) : u"mem:kernel-alias";
    if (c.disk) {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_TRUE(f);
      std::fwrite(original.data(), 1, original.size(), f);
      std::fclose(f);
    } else {
      V_MemoryFileSet(name.c_str(), original.data(), original.size());
    }
    V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
    ASSERT_NE(fd, V_INVALID_HFILE);
    V_RedirectedSeek(fd, 100, V_SEEK_SET);
    ASSERT_EQ(V_RedirectedWrite(fd, "new", 3), 3u);  // still in the handle's window
    const std::u16string alias = u"alias:kernel-test";
    ASSERT_EQ(V_FileAliasSet(alias.c_str(), fd), 1);
    Bytes expected = original;
    std::memcpy(expected.data() + 100, "new", 3);
    // Reads a file by name in one piece and checks on the way that the size from the seek agrees
    // with the bytes read and that a write is refused. A failed open gives an empty result, which
    // cannot equal the non-empty contents expected.
    auto readWhole = [&](const std::u16string& n) {
      Bytes out(expected.size() + 10);
      V_HFILE a = V_RedirectedOpen(n.c_str(), V_OPEN_READ, V_SHARE_READ);
      if (a == V_INVALID_HFILE) return Bytes{};
      const int64_t size = V_RedirectedSeek(a, 0, V_SEEK_END);
      V_RedirectedSeek(a, 0, V_SEEK_SET);
      out.resize(V_RedirectedRead(a, out.data(), uint32_t(out.size())));
      EXPECT_EQ(size, int64_t(out.size()));
      EXPECT_EQ(V_RedirectedWrite(a, "x", 1), 0u);
      V_RedirectedClose(a);
      return out;
    };
    EXPECT_EQ(readWhole(alias), expected);
    EXPECT_EQ(V_RedirectedOpen(alias.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE),
              V_INVALID_HFILE);
    {
      // The block limits the injected fault to this one open; the opens further down must succeed
      // again.
      testgif::FaultGuard fault(V_FAULT_OPEN, 1);
      EXPECT_EQ(V_RedirectedOpen(alias.c_str(), V_OPEN_READ, V_SHARE_READ), V_INVALID_HFILE);
    }
    EXPECT_EQ(V_RedirectedClose(fd), 1);
    // The name now leads to other bytes; the alias keeps the file it had.
    const Bytes other(50, 0xEE);
    if (c.disk) {
      // The new bytes go into a second file that is renamed over the path, so the name leads to a
      // different file while the old one lives on for the alias. Writing to the path directly
      // would change the very file the alias reads.
      const std::string replacement = path + ".other";
      FILE* f = std::fopen(replacement.c_str(), "wb");
      ASSERT_TRUE(f);
      std::fwrite(other.data(), 1, other.size(), f);
      std::fclose(f);
      ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);
    } else {
      V_MemoryFileSet(name.c_str(), other.data(), other.size());
    }
    EXPECT_EQ(readWhole(alias), expected);
    EXPECT_EQ(readWhole(name), other);
    V_FileAliasRemove(alias.c_str());
    EXPECT_EQ(V_RedirectedOpen(alias.c_str(), V_OPEN_READ, V_SHARE_READ), V_INVALID_HFILE);
    V_FileAliasRemove(alias.c_str());  // a second removal is harmless
    if (c.disk)
      std::remove(path.c_str());
    else
      V_MemoryFileRemove(name.c_str());
  }
  EXPECT_EQ(V_FileAliasSet(u"alias:none", V_INVALID_HFILE), 0);
  // A host's own files stay the host's: they cannot be shared.
  V_FILEREDIRECT redirect{};
  // This redirection accepts every name and leaves the members it does not set at zero. That is
  // enough here, because the handle is only opened, offered for an alias and closed.
  redirect.open = [](void*, const char16_t*, uint32_t, uint32_t) -> int64_t { return 1; };
  redirect.size = [](void*, int64_t) -> uint64_t { return 0; };
  V_SetFileRedirection(&redirect);
  V_HFILE fd = V_RedirectedOpen(u"any", V_OPEN_READ, V_SHARE_READ);
  EXPECT_EQ(V_FileAliasSet(u"alias:redirected", fd), 0);
  V_RedirectedClose(fd);
  V_SetFileRedirection(nullptr);
  testgif::ExpectKernelClean();
}

TEST(KernelFiles, SmallReadsAndSeeksAreServedFromTheBuffer) {
  auto name = testgif::PutMemoryFile(u"mem:kernel-buffer", InitialBytes(20000));
  V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ);
  V_ResetFileStats();
  uint8_t b;
  // Each turn reads one byte and skips two, so the loop covers 15000 of the 20000 bytes. Without a
  // buffer it would take 5000 backend reads.
  for (int i = 0; i < 5000; ++i) {
    ASSERT_EQ(V_RedirectedRead(fd, &b, 1), 1u);
    V_RedirectedSeek(fd, 2, V_SEEK_CUR);
  }
  V_FILESTATS stats{};
  V_GetFileStats(&stats);
  EXPECT_LE(stats.backendReads, 3u);  // refills of 4, 8 and 16 KiB
  V_RedirectedClose(fd);
  V_MemoryFileRemove(name.c_str());
}

// A read size set for tests: every read of the storage asks for that many
// bytes, whatever the caller asks for (single bytes, and one read larger
// than the window), and a size past the file reads it whole once; the
// bytes are the file's either way.
TEST(KernelFiles, ReadSizeSetForTestsSplitsEveryStorageRead) {
  const testgif::Bytes bytes = InitialBytes(150000);
  auto name = testgif::PutMemoryFile(u"mem:kernel-read-size", bytes);
  struct Case {
    int64_t readSize;
    uint64_t storageReads;
  };
  const Case cases[] = {{1, 150000},
                        {13, (150000 + 12) / 13},
                        {4096, (150000 + 4095) / 4096},
                        {testgif::kWholeFile, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readSize);
    testgif::FaultGuard reads(V_FAULT_READ_SIZE, c.readSize);
    V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ);
    ASSERT_NE(fd, V_INVALID_HFILE);
    V_ResetFileStats();
    testgif::Bytes got(bytes.size());
    for (size_t i = 0; i < 100; ++i) ASSERT_EQ(V_RedirectedRead(fd, &got[i], 1), 1u);
    const uint32_t rest = uint32_t(bytes.size() - 100);
    ASSERT_EQ(V_RedirectedRead(fd, got.data() + 100, rest), rest);
    V_FILESTATS stats{};
    V_GetFileStats(&stats);
    EXPECT_EQ(stats.backendReads, c.storageReads);
    EXPECT_EQ(got, bytes);
    V_RedirectedClose(fd);
  }
  V_MemoryFileRemove(name.c_str());
  testgif::ExpectKernelClean();
}

TEST(KernelFiles, ZeroLengthWriteEndsTheFile) {
  auto name = testgif::PutMemoryFile(u"mem:kernel-trunc", InitialBytes(3000));
  V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  V_RedirectedSeek(fd, 1000, V_SEEK_SET);
  EXPECT_EQ(V_RedirectedWrite(fd, "zz", 2), 2u);
  // The first write moved the position from 1000 to 1002, and the file is cut there. The two new
  // bytes must survive the cut and everything after them must go.
  EXPECT_EQ(V_RedirectedWrite(fd, nullptr, 0), 0u);
  EXPECT_EQ(V_RedirectedSeek(fd, 0, V_SEEK_END), 1002);
  V_RedirectedClose(fd);
  Bytes after = testgif::GetMemoryFile(name);
  ASSERT_EQ(after.size(), 1002u);
  EXPECT_EQ(after[1000], 'z');
  EXPECT_EQ(after[999], InitialBytes(3000)[999]);
  V_MemoryFileRemove(name.c_str());
}

TEST(KernelFiles, InjectedFaults) {
  Bytes initial = InitialBytes(100);
  auto name = testgif::PutMemoryFile(u"mem:kernel-faults", initial);
  {
    testgif::FaultGuard guard(V_FAULT_OPEN, 1);
    EXPECT_EQ(V_RedirectedOpen(name.c_str(), V_OPEN_READ, V_SHARE_READ), V_INVALID_HFILE);
  }
  V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  ASSERT_NE(fd, V_INVALID_HFILE);
  {
    testgif::FaultGuard guard(V_FAULT_SHORT_READ, 40);
    uint8_t b[30];
    V_RedirectedSeek(fd, 20, V_SEEK_SET);
    // The read starts at 20 and the fault sits at 40, so 20 of the 30 bytes arrive. The position
    // then stands on the fault, and the next read gets nothing.
    EXPECT_EQ(V_RedirectedRead(fd, b, 30), 20u);  // stops at offset 40
    EXPECT_EQ(V_RedirectedRead(fd, b, 1), 0u);
    V_RedirectedSeek(fd, 0, V_SEEK_SET);
    EXPECT_EQ(V_RedirectedRead(fd, b, 30), 30u);  // before the fault: whole
  }
  {
    testgif::FaultGuard guard(V_FAULT_SHORT_WRITE, 50);
    V_RedirectedSeek(fd, 45, V_SEEK_SET);
    // From offset 45 only the 5 bytes up to the fault at 50 are stored. The checks after the close
    // confirm that 45 to 49 hold the new digits and that byte 50 is still the original.
    EXPECT_EQ(V_RedirectedWrite(fd, "0123456789", 10), 5u);
    EXPECT_EQ(V_RedirectedWrite(fd, "x", 1), 0u);
  }
  V_RedirectedClose(fd);
  Bytes after = testgif::GetMemoryFile(name);
  EXPECT_EQ(std::string(after.begin() + 45, after.begin() + 50), "01234");
  EXPECT_EQ(after[50], initial[50]);
  V_MemoryFileRemove(name.c_str());
  testgif::ExpectKernelClean();
}

// A redirection that serves one in-memory buffer and counts its calls.
struct CountingRedirect {
  Bytes data;
  int opens = 0, reads = 0, closes = 0;
};

TEST(KernelFiles, RedirectionRoutesEveryOpen) {
  CountingRedirect state;
  state.data = InitialBytes(500);
  V_FILEREDIRECT redirect{};
  redirect.context = &state;
  // The callbacks are lambdas without captures, as they must convert to plain function pointers,
  // so they reach the counters through the context argument. A value of -1 refuses the open.
  redirect.open = [](void* c, const char16_t* n, uint32_t, uint32_t) -> int64_t {
    ++static_cast<CountingRedirect*>(c)->opens;
    return std::u16string_view(n) == u"any" ? 7 : -1;
  };
  redirect.read = [](void* c, int64_t, uint64_t off, void* buf, uint64_t n) -> uint64_t {
    auto* s = static_cast<CountingRedirect*>(c);
    ++s->reads;
    // An offset at or past the end is answered before the subtraction below, which would otherwise
    // wrap around and allow a copy far outside the buffer.
    if (off >= s->data.size()) return 0;
    n = std::min<uint64_t>(n, s->data.size() - off);
    std::memcpy(buf, s->data.data() + off, n);
    return n;
  };
  redirect.write = [](void*, int64_t, uint64_t, const void*, uint64_t) -> uint64_t { return 0; };
  redirect.size = [](void* c, int64_t) -> uint64_t {
    return static_cast<CountingRedirect*>(c)->data.size();
  };
  redirect.truncate = [](void*, int64_t, uint64_t) -> int32_t { return 0; };
  redirect.close = [](void* c, int64_t) { ++static_cast<CountingRedirect*>(c)->closes; };
  V_SetFileRedirection(&redirect);
  EXPECT_EQ(V_RedirectedOpen(u"other", V_OPEN_READ, V_SHARE_READ), V_INVALID_HFILE);
  V_HFILE fd = V_RedirectedOpen(u"any", V_OPEN_READ, V_SHARE_READ);
  ASSERT_NE(fd, V_INVALID_HFILE);
  uint8_t b[10];
  EXPECT_EQ(V_RedirectedRead(fd, b, 10), 10u);
  EXPECT_EQ(b[3], state.data[3]);
  EXPECT_EQ(V_RedirectedSeek(fd, 0, V_SEEK_END), 500);
  V_RedirectedClose(fd);
  V_SetFileRedirection(nullptr);
  // The refused open of "other" counts as an open but gets no close, hence 2 opens and 1 close.
  // The single read also shows that seeking to the end asks for the size and reads no data.
  EXPECT_EQ(state.opens, 2);
  EXPECT_EQ(state.reads, 1);
  EXPECT_EQ(state.closes, 1);
  testgif::ExpectKernelClean();
}

// --- Writes that do not reach the file -------------------------------------
//
// Each case is a sequence of calls on a fresh, empty file whose backend
// stops storing bytes at some offset. Whatever the sequence, the failure must
// reach the caller: a write returns fewer bytes than asked (and every write
// after it nothing), the handle's error and the close give the reason, reads
// return only what the file really holds, and the file keeps every byte that
// was stored before the failure point.

struct FileOp {
  enum Kind { Write, Seek, Read, Truncate } kind;
  uint32_t value;  // bytes to write or read, or the offset to seek to
};

struct WriteFailureCase {
  const char* name;
  std::vector<FileOp> ops;
  bool sequential;  // writes only, from offset 0: the file must be the prefix
};

std::vector<WriteFailureCase> WriteFailureCases() {
  using K = FileOp;
  std::vector<FileOp> stream;
  // The sizes repeat as 1000, 70000 and 300, mixing small writes with large ones. The loop stops
  // after 8 writes at 213600 bytes, well past the highest failure point of 100000.
  for (uint32_t total = 0, i = 0; total < 200000; ++i) {
    uint32_t n = i % 3 == 0 ? 1000 : i % 3 == 1 ? 70000 : 300;
    stream.push_back({K::Write, n});
    total += n;
  }
  std::vector<FileOp> truncate;
  // These writes end at exactly 100000, so with the failure point there all of them still fit. The
  // cut at 50000 and the 10 bytes after it then have to work without an error.
  for (int i = 0; i < 100; ++i) truncate.push_back({K::Write, 1000});
  truncate.insert(truncate.end(), {{K::Seek, 50000}, {K::Truncate, 0}, {K::Write, 10}});
  // In "read-after-write" the last read straddles the failure point 1500: from 1400 it asks for
  // 200 bytes but may return only 100. "close" makes no call after its one write, so nothing later
  // in the sequence can bring the failure to light.
  return {
      {"write", stream, true},
      {"seek-then-write",
       {{K::Write, 2000}, {K::Seek, 150000}, {K::Write, 1000}, {K::Seek, 10}, {K::Write, 10}},
       false},
      {"read-after-write",
       {{K::Write, 5000},
        {K::Seek, 0},
        {K::Read, 5000},
        {K::Seek, 120000},
        {K::Write, 1000},
        {K::Seek, 0},
        {K::Read, 200000},
        {K::Seek, 1400},
        {K::Read, 200}},
       false},
      {"truncate", truncate, false},
      {"close", {{K::Write, 3000}}, true},
  };
}

// What the file at `path` (or the memory file `name`) holds now.
Bytes FileBytes(const std::string& path, const std::u16string& name) {
  // A disk file is read with system calls, past the kernel's handle and its buffer. This shows
  // what is really stored even while the handle is open. A file that cannot be opened counts as
  // empty.
  if (path.empty()) return testgif::GetMemoryFile(name);
  Bytes bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
    bytes.insert(bytes.end(), buffer, buffer + got);
  ::close(fd);
  return bytes;
}

// Runs one case on `name` (a disk file at `path`, or a memory file when path
// is empty) whose backend fails from `failAt` on with `reason`; returns what
// went wrong, empty when the kernel behaved.
std::string RunWriteFailureCase(const WriteFailureCase& c, const std::u16string& name,
                                const std::string& path, uint64_t failAt, int reason) {
  std::string problems;
  // Problems are collected as text instead of being reported by test macros, because this function
  // also runs in a forked child, which can only send its findings back through a pipe.
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "; ";
  };
  V_HFILE fd = V_RedirectedOpen(name.c_str(), V_OPEN_CREATE_READWRITE, V_SHARE_READ);
  if (fd == V_INVALID_HFILE) return "cannot open";
  Bytes model;  // what a faultless file would hold
  // touched is the end of the furthest write asked for that has not been cut off again. It decides
  // at the end whether the sequence had to meet the failure point.
  uint64_t pos = 0, touched = 0;
  bool shortSeen = false;
  std::mt19937 rng(7);
  for (size_t i = 0; i < c.ops.size(); ++i) {
    const FileOp& op = c.ops[i];
    const std::string at = std::string(c.name) + " op " + std::to_string(i);
    if (op.kind == FileOp::Write) {
      Bytes data(op.value);
      for (auto& b : data) b = uint8_t(rng());
      uint32_t put = V_RedirectedWrite(fd, data.data(), op.value);
      // A failure is final for the handle: after one short write, later ones must store nothing,
      // even when they aim below the failure point, as the last write of "seek-then-write" does.
      if (shortSeen) check(put == 0, at + ": a write after a failed one stored bytes");
      if (put < op.value) shortSeen = true;
      if (model.size() < pos + op.value) model.resize(pos + op.value);
      std::copy(data.begin(), data.end(), model.begin() + pos);
      touched = std::max(touched, pos + op.value);
      // The model took the whole write above, but pos advances only by the accepted count, as the
      // handle's own position does. The following operations therefore start from the same offset
      // on both sides.
      pos += put;
    } else if (op.kind == FileOp::Seek) {
      check(V_RedirectedSeek(fd, op.value, V_SEEK_SET) == int64_t(op.value), at + ": seek");
      pos = op.value;
    } else if (op.kind == FileOp::Read) {
      Bytes got(op.value);
      uint32_t count = V_RedirectedRead(fd, got.data(), op.value);
      got.resize(count);
      Bytes held = FileBytes(path, name);
      // Both ends are limited to the size of the file, so a range that begins past the end is
      // empty. With 1500 bytes held, a read of 200 at 1400 is expected to give the bytes 1400 to
      // 1499.
      Bytes expect(held.begin() + std::min<size_t>(pos, held.size()),
                   held.begin() + std::min<size_t>(pos + op.value, held.size()));
      check(got == expect, at + ": a read returned bytes the file does not hold");
      pos += count;
    } else {
      V_RedirectedWrite(fd, nullptr, 0);
      if (model.size() > pos) model.resize(pos);
      // Bytes behind the cut no longer have to reach the file, so they must not count towards
      // meeting the failure point.
      touched = std::min<uint64_t>(touched, pos);
    }
  }
  // The comparison is strict because data that ends exactly at failAt still fits: bytes 0 to
  // failAt - 1 can be stored.
  const bool reachesFault = touched > failAt;
  // The order matters: the handle can be asked only while it is open, the close then gives its own
  // result, and the record kept under the name is read after it. The first query by name clears
  // the record, so its value is saved for the checks.
  const int32_t handleError = V_RedirectedWriteError(fd);
  const int32_t closeError = V_RedirectedCloseWithError(fd);
  const int32_t recorded = V_FileWriteError(name.c_str());
  const Bytes held = FileBytes(path, name);
  if (reachesFault) {
    check(handleError == reason, "handle error " + std::to_string(handleError));
    check(closeError == reason, "close error " + std::to_string(closeError));
    check(recorded == reason, "recorded error " + std::to_string(recorded));
    check(V_FileWriteError(name.c_str()) == 0, "the record is not cleared by asking");
    // Only cases that write straight on from offset 0 leave a plain prefix. After seeks and cuts
    // the stored bytes depend on the sequence, so there only the errors and the reads are checked.
    if (c.sequential)
      check(held == Bytes(model.begin(), model.begin() + std::min<size_t>(failAt, model.size())),
            "the file does not hold exactly the bytes before the failure point");
  } else {
    // Reached by "close" and "truncate" with the failure point at 100000: a fault that lies beyond
    // the data must leave no trace in any of the results.
    check(!shortSeen && handleError == 0 && closeError == 0 && recorded == 0,
          "a failure reported below the failure point");
    check(held == model, "the file differs from what was written");
  }
  return problems;
}

const uint64_t kFailurePoints[] = {0, 1500, 100000};  // before, inside, after the first window

TEST(KernelFilesWriteFailures, InjectedWriteBackFailuresReachTheCaller) {
  for (const WriteFailureCase& c : WriteFailureCases()) {
    for (uint64_t failAt : kFailurePoints) {
      for (bool disk : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (disk ? " disk" : " memory") + " failing at " +
                     std::to_string(failAt));
        std::string path = disk ? TempPath("writeback") : std::string();
        std::u16string name = disk ? ToU16(path) : u"mem:kernel-writeback";
        // The create mode keeps an existing file's contents, so leftovers have to go first; the
        // case relies on starting with an empty file.
        if (disk)
          ::unlink(path.c_str());
        else
          V_MemoryFileRemove(name.c_str());
        testgif::FaultGuard guard(V_FAULT_WRITE_BACK, int64_t(failAt));
        EXPECT_EQ(RunWriteFailureCase(c, name, path, failAt, ENOSPC), "");
        if (disk)
          ::unlink(path.c_str());
        else
          V_MemoryFileRemove(name.c_str());
      }
    }
  }
  testgif::ExpectKernelClean();
}

// The same cases against the operating system's own refusal: a child process
// whose file-size limit is the failure point, with SIGXFSZ ignored so that
// the write fails with EFBIG instead of killing it.
TEST(KernelFilesWriteFailures, FileSizeLimitGivesEfbigToTheCaller) {
  for (const WriteFailureCase& c : WriteFailureCases()) {
    for (uint64_t failAt : kFailurePoints) {
      SCOPED_TRACE(std::string(c.name) + " limited to " + std::to_string(failAt));
      // Made before the fork, since the child has another process id and would compute a different
      // name.
      const std::string path = TempPath("fsize");
      ::unlink(path.c_str());
      int pipeFds[2];
      ASSERT_EQ(::pipe(pipeFds), 0);
      pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The limit is set in the child alone because a lowered hard limit cannot normally be raised
      // again and would hamper the later tests. The child leaves with _exit so that it runs
      // neither the remaining tests nor the exit handlers inherited from the parent.
      if (child == 0) {
        ::close(pipeFds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit applies to regular files and not to pipes, so the child can still send its
        // report when the limit is 0.
        rlimit limit{rlim_t(failAt), rlim_t(failAt)};
        std::string problems = ::setrlimit(RLIMIT_FSIZE, &limit) == 0
                                   ? RunWriteFailureCase(c, ToU16(path), path, failAt, EFBIG)
                                   : "setrlimit failed";
        (void)!::write(pipeFds[1], problems.data(), problems.size());
        ::_exit(0);
      }
      ::close(pipeFds[1]);
      std::string problems;
      char buffer[512];
      // read returns 0 only when every write end is closed, which is why the parent closed its own
      // copy first. The pipe is emptied before waitpid, as a child blocked on a full pipe would
      // never exit.
      for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        problems.append(buffer, size_t(got));
      ::close(pipeFds[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      // A child that crashed would send no text and look like a success, so its exit status is
      // checked as well.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(problems, "");
      ::unlink(path.c_str());
    }
  }
}

}  // namespace
