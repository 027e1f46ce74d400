// Redirected files: disk files, in-memory files or a host's own functions,
// behind one buffered handle so that many one-byte reads and small seeks
// cost no system call each.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KernelInternal.h"
#include "Utf.h"
#include "VantorHost.h"

namespace {

// Positional access to the bytes behind one open handle. A write or a
// truncation that fails leaves its reason in LastError.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual uint64_t Read(uint64_t offset, void* buffer, uint64_t n) = 0;
  virtual uint64_t Write(uint64_t offset, const void* buffer, uint64_t n) = 0;
  virtual uint64_t Size() = 0;
  virtual bool Truncate(uint64_t length) = 0;
  // Releases what the backend holds; the reason when that lost written
  // bytes (a disk file's close can report a failed write-back), else 0.
  virtual int Close() { return 0; }
  // The reason of the latest failed write or truncation.
  virtual int LastError() { return EIO; }
  // A backend of its own on the same file, for reading from other handles
  // at the same time; null when the file cannot be shared.
  virtual std::shared_ptr<Backend> ShareForReading() { return nullptr; }
};

// The threads' group, from 0 to kThreadGroups - 1: the counters below and
// the handle slots are split by it, so that threads opening and reading
// files at once do not all write one cache line (on 10,000 small pages
// read on eight threads, the shared counters and slot cursor took more
// time than the opens themselves).
constexpr size_t kThreadGroups = 64;
size_t ThreadGroup() {
  static std::atomic<size_t> threads{0};
  thread_local const size_t mine = threads.fetch_add(1, std::memory_order_relaxed) % kThreadGroups;
  return mine;
}

// A count that threads add to in their group's own cache line; reading it
// sums the groups.
class SplitCounter {
 public:
  void Add(int64_t n = 1) { parts_[ThreadGroup()].value.fetch_add(n, std::memory_order_relaxed); }
  SplitCounter& operator++() {
    Add(1);
    return *this;
  }
  uint64_t Sum() const {
    int64_t sum = 0;
    for (const Part& part : parts_) sum += part.value.load(std::memory_order_relaxed);
    return uint64_t(sum);
  }
  void Reset() {
    for (Part& part : parts_) part.value.store(0, std::memory_order_relaxed);
  }

 private:
  struct alignas(64) Part {
    std::atomic<int64_t> value{0};
  };
  Part parts_[kThreadGroups];
};

SplitCounter g_opens, g_closes, g_backendReads, g_backendWrites, g_backendTruncates;

// What an open of a disk file saw: the file's identity and the moment it
// last changed. A parked descriptor is taken again only while the name
// still leads to the same file, unchanged.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool operator==(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool operator==(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified == b.modified && a.changed == b.changed;
}

// Read-only descriptors of disk files closed a moment ago, by name. The
// filter opens its file by name for every page; for a file of many small
// pages open, fstat and close were most of the cost of a page. A re-open of
// a parked name costs one stat of the name instead, which sees a file
// replaced, renamed over or written since.
class ParkedFiles {
 public:
  static constexpr size_t kCapacity = 8;

  // The descriptor parked under that name, or -1; the caller owns it.
  int Take(std::u16string_view name, FileIdentity* seen) {
    if (count_.load(std::memory_order_acquire) == 0) return -1;
    std::lock_guard lock(mutex_);
    for (size_t i = entries_.size(); i-- > 0;) {
      if (entries_[i].name != name) continue;
      const int fd = entries_[i].fd;
      *seen = entries_[i].identity;
      entries_.erase(entries_.begin() + ptrdiff_t(i));
      count_.store(entries_.size(), std::memory_order_release);
      return fd;
    }
    return -1;
  }

  // Keeps fd (a read-only descriptor of a regular file) for a re-open; the
  // oldest parked descriptor is closed when there is no room.
  void Park(std::u16string name, int fd, const FileIdentity& identity) {
    int evicted = -1;
    {
      std::lock_guard lock(mutex_);
      if (entries_.size() == kCapacity) {
        evicted = entries_.front().fd;
        entries_.erase(entries_.begin());
      }
      entries_.push_back(Entry{std::move(name), fd, identity});
      count_.store(entries_.size(), std::memory_order_release);
    }
    if (evicted >= 0) ::close(evicted);
  }

 private:
  struct Entry {
    std::u16string name;
    int fd;
    FileIdentity identity;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::atomic<size_t> count_{0};
};

ParkedFiles& Parked() {
  static ParkedFiles* parked = new ParkedFiles();  // outlives every static destructor
  return *parked;
}

class DiskBackend final : public Backend {
 public:
  explicit DiskBackend(int fd) : fd_(fd) {}
  // A read-only open of a regular file: its size is known from the open's
  // look at it, and at close the descriptor is parked under the name.
  DiskBackend(int fd, std::u16string name, const FileIdentity& identity)
      : fd_(fd), parkName_(std::move(name)), identity_(identity), knownSize_(identity.size) {}
  ~DiskBackend() override { Close(); }
  uint64_t Read(uint64_t offset, void* buffer, uint64_t n) override {
    uint64_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd_, static_cast<char*>(buffer) + done, n - done, off_t(offset + done));
      if (got <= 0) break;
      done += uint64_t(got);
    }
    return done;
  }
  uint64_t Write(uint64_t offset, const void* buffer, uint64_t n) override {
    uint64_t done = 0;
    while (done < n) {
      ssize_t put =
          ::pwrite(fd_, static_cast<const char*>(buffer) + done, n - done, off_t(offset + done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        // A write that stores nothing without a reason is a full device.
        error_ = put < 0 ? errno : ENOSPC;
        break;
      }
      done += uint64_t(put);
    }
    return done;
  }
  uint64_t Size() override {
    if (knownSize_ >= 0) {  // the handle's first look, right after the open
      const uint64_t size = uint64_t(knownSize_);
      knownSize_ = -1;
      return size;
    }
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
  }
  bool Truncate(uint64_t length) override {
    if (::ftruncate(fd_, off_t(length)) == 0) return true;
    error_ = errno;
    return false;
  }
  int Close() override {
    if (fd_ < 0) return 0;
    if (!parkName_.empty()) {
      Parked().Park(std::move(parkName_), fd_, identity_);
      fd_ = -1;
      return 0;
    }
    int result = ::close(fd_) == 0 || errno == EINTR ? 0 : errno;
    fd_ = -1;
    return result;
  }
  int LastError() override { return error_ ? error_ : EIO; }
  // A descriptor of its own, so that the share outlives this handle's close.
  std::shared_ptr<Backend> ShareForReading() override {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    return copy < 0 ? nullptr : std::make_shared<DiskBackend>(copy);
  }

 private:
  int fd_;
  int error_ = 0;
  std::u16string parkName_;  // empty: closed at close
  FileIdentity identity_;
  int64_t knownSize_ = -1;
};

// A read-only backend over the disk file of that name. A descriptor parked
// under the name is taken again when the name still leads to the same
// unchanged file; otherwise the file is opened afresh.
std::unique_ptr<Backend> OpenForReading(std::u16string_view name, const std::string& path) {
  FileIdentity parked;
  if (const int fd = Parked().Take(name, &parked); fd >= 0) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && IdentityOf(st) == parked)
      return std::make_unique<DiskBackend>(fd, std::u16string(name), parked);
    ::close(fd);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<DiskBackend>(fd, std::u16string(name), IdentityOf(st));
}

struct MemoryFile {
  std::mutex mutex;
  std::vector<uint8_t> data;
};

class MemoryBackend final : public Backend {
 public:
  explicit MemoryBackend(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
  uint64_t Read(uint64_t offset, void* buffer, uint64_t n) override {
    std::lock_guard lock(file_->mutex);
    if (offset >= file_->data.size()) return 0;
    uint64_t count = std::min<uint64_t>(n, file_->data.size() - offset);
    std::memcpy(buffer, file_->data.data() + offset, count);
    return count;
  }
  uint64_t Write(uint64_t offset, const void* buffer, uint64_t n) override {
    std::lock_guard lock(file_->mutex);
    if (offset + n > file_->data.size()) file_->data.resize(offset + n);
    std::memcpy(file_->data.data() + offset, buffer, n);
    return n;
  }
  uint64_t Size() override {
    std::lock_guard lock(file_->mutex);
    return file_->data.size();
  }
  bool Truncate(uint64_t length) override {
    std::lock_guard lock(file_->mutex);
    file_->data.resize(length);
    return true;
  }
  std::shared_ptr<Backend> ShareForReading() override {
    return std::make_shared<MemoryBackend>(file_);
  }

 private:
  std::shared_ptr<MemoryFile> file_;
};

// A handle's view of a shared backend (an alias's): reads and the size pass
// through; it neither writes nor closes the file, which goes when its last
// user does.
class SharedReadBackend final : public Backend {
 public:
  explicit SharedReadBackend(std::shared_ptr<Backend> shared) : shared_(std::move(shared)) {}
  uint64_t Read(uint64_t offset, void* buffer, uint64_t n) override {
    return shared_->Read(offset, buffer, n);
  }
  uint64_t Write(uint64_t, const void*, uint64_t) override { return 0; }
  uint64_t Size() override { return shared_->Size(); }
  bool Truncate(uint64_t) override { return false; }
  int LastError() override { return EBADF; }
  // An alias of a handle opened through an alias shares the file itself,
  // with a backend of its own.
  std::shared_ptr<Backend> ShareForReading() override { return shared_->ShareForReading(); }

 private:
  std::shared_ptr<Backend> shared_;
};

class RedirectBackend final : public Backend {
 public:
  RedirectBackend(const V_FILEREDIRECT& redirect, int64_t token)
      : redirect_(redirect), token_(token) {}
  ~RedirectBackend() override {
    if (redirect_.close) redirect_.close(redirect_.context, token_);
  }
  uint64_t Read(uint64_t offset, void* buffer, uint64_t n) override {
    return redirect_.read ? redirect_.read(redirect_.context, token_, offset, buffer, n) : 0;
  }
  uint64_t Write(uint64_t offset, const void* buffer, uint64_t n) override {
    return redirect_.write ? redirect_.write(redirect_.context, token_, offset, buffer, n) : 0;
  }
  uint64_t Size() override {
    return redirect_.size ? redirect_.size(redirect_.context, token_) : 0;
  }
  bool Truncate(uint64_t length) override {
    return redirect_.truncate && redirect_.truncate(redirect_.context, token_, length) == 1;
  }

 private:
  V_FILEREDIRECT redirect_;
  int64_t token_;
};

// One open file: a logical position and size over a backend, with a window
// of the file held in a buffer. Dirty bytes are written back before the
// window moves, before a read of them, before a truncation and at close. A
// handle serves one thread at a time, as every caller of one file already
// must; handles on different threads share nothing but the slot table.
//
// Written bytes are never lost silently. A write-back that fails is
// reported by the write that caused it when there is one (it returns fewer
// bytes than asked), and in any case it leaves the handle failed: every
// later write returns 0, the window is dropped so that reads serve what the
// file really holds, and the reason stays for WriteError and the close.
class Handle {
  // The window of the handle this thread closed last, for its next open: a
  // small page opens and closes its file twice, and a fresh 64 KiB block
  // each time went back to the system and came again (two brk calls).
  static std::unique_ptr<uint8_t[]>& SpareWindow() {
    thread_local std::unique_ptr<uint8_t[]> spare;
    return spare;
  }

 public:
  static constexpr uint64_t kWindow = 64 * 1024;
  // Refills start small and double, so a handle that reads a few header
  // bytes does not copy a whole window while one that streams soon does.
  static constexpr uint64_t kFirstFill = 4 * 1024;

  Handle(std::unique_ptr<Backend> backend, bool writable, std::u16string name)
      : backend_(std::move(backend)),
        writable_(writable),
        name_(std::move(name)),
        readSize_(g_vantorReadSize.load(std::memory_order_relaxed)) {
    size_ = backend_->Size();
    // A read size set for tests past the window holds up to the whole file.
    if (readSize_ > kWindow) capacity_ = std::max(kWindow, std::min(readSize_, size_));
    if (capacity_ == kWindow && SpareWindow()) {
      buffer_ = std::move(SpareWindow());
    } else {
      buffer_ = std::make_unique_for_overwrite<uint8_t[]>(capacity_);
    }
  }
  ~Handle() {
    Close();
    if (capacity_ == kWindow && !SpareWindow()) SpareWindow() = std::move(buffer_);
  }

  V_HFILE id = V_INVALID_HFILE;
  // The name it was opened with, for the record of failed writes.
  const std::u16string& name() const { return name_; }

  uint32_t Read(void* destination, uint32_t n) {
    // The common case: a few bytes inside a clean window, no fault armed.
    if (n > 0 && pos_ >= windowStart_ && pos_ + n <= cleanEnd_ && VantorShortReadOffset() < 0) {
      std::memcpy(destination, buffer_.get() + (pos_ - windowStart_), n);
      pos_ += n;
      return n;
    }
    uint32_t done = ReadSlowly(destination, n);
    UpdateCleanEnd();
    return done;
  }

  uint32_t Write(const void* source, uint32_t n) {
    uint32_t done = WriteBuffered(source, n);
    UpdateCleanEnd();
    return done;
  }

  int64_t Seek(int64_t offset, int32_t origin) {
    int64_t base;
    switch (origin) {
      case V_SEEK_SET:
        base = 0;
        break;
      case V_SEEK_CUR:
        base = int64_t(pos_);
        break;
      case V_SEEK_END:
        base = int64_t(size_);
        break;
      default:
        return -1;
    }
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
    pos_ = uint64_t(target);
    return target;
  }

  // Writes back what is pending; the reason of the first write on this
  // handle that did not reach the file, or 0.
  int WriteError() {
    Flush();
    UpdateCleanEnd();
    return error_;
  }

  // The file behind the handle, for an alias; what was written is written
  // back first, so that the alias reads it.
  std::shared_ptr<Backend> ShareForReading() {
    if (closed_ || !Flush()) return nullptr;
    UpdateCleanEnd();
    return backend_->ShareForReading();
  }

  // Writes back, releases the backend and gives WriteError's answer.
  int Close() {
    if (closed_) return error_;
    closed_ = true;
    Flush();
    cleanEnd_ = 0;
    if (int reason = backend_->Close(); reason && !error_) error_ = reason;
    return error_;
  }

 private:
  // Where the bytes that a read may take from the window without any
  // further look end: the window or the file, whichever ends first, or
  // nothing while the window holds bytes not yet written back.
  void UpdateCleanEnd() { cleanEnd_ = dirty_ ? 0 : std::min(windowStart_ + windowLength_, size_); }

  uint32_t ReadSlowly(void* destination, uint32_t n) {
    // Bytes still waiting for their write-back are not served until the
    // file holds them.
    if (dirty_ && pos_ < windowStart_ + dirtyTo_ && pos_ + n > windowStart_ + dirtyFrom_) Flush();
    uint64_t count = n;
    if (int64_t limit = VantorShortReadOffset(); limit >= 0 && pos_ + count > uint64_t(limit))
      count = pos_ < uint64_t(limit) ? uint64_t(limit) - pos_ : 0;
    count = std::min<uint64_t>(count, size_ > pos_ ? size_ - pos_ : 0);
    auto* out = static_cast<uint8_t*>(destination);
    uint64_t done = 0;
    while (done < count) {
      if (pos_ >= windowStart_ && pos_ < windowStart_ + windowLength_) {
        uint64_t take = std::min(count - done, windowStart_ + windowLength_ - pos_);
        std::memcpy(out + done, buffer_.get() + (pos_ - windowStart_), take);
        pos_ += take;
        done += take;
        continue;
      }
      // A failed write-back drops the window and re-reads the size; what
      // is left of this read then comes from the file as it is.
      if (!Flush()) {
        count = done + std::min<uint64_t>(count - done, size_ > pos_ ? size_ - pos_ : 0);
        if (done == count) break;
      }
      if (readSize_ == 0 && count - done >= kWindow) {
        ++g_backendReads;
        uint64_t got = backend_->Read(pos_, out + done, count - done);
        pos_ += got;
        done += got;
        break;
      }
      ++g_backendReads;
      windowStart_ = pos_;
      windowLength_ = backend_->Read(pos_, buffer_.get(),
                                     readSize_ ? std::min(readSize_, capacity_) : fillSize_);
      fillSize_ = std::min(fillSize_ * 2, kWindow);
      if (windowLength_ == 0) break;
    }
    return uint32_t(done);
  }

  uint32_t WriteBuffered(const void* source, uint32_t n) {
    if (!writable_ || failed_) return 0;
    if (n == 0) {
      if (!Flush()) return 0;
      ++g_backendTruncates;
      if (backend_->Truncate(pos_)) {
        size_ = pos_;
      } else {
        Fail(backend_->LastError());
      }
      windowLength_ = std::min(windowLength_, pos_ > windowStart_ ? pos_ - windowStart_ : 0);
      return 0;
    }
    uint64_t count = n;
    if (int64_t limit = VantorShortWriteOffset(); limit >= 0 && pos_ + count > uint64_t(limit)) {
      count = pos_ < uint64_t(limit) ? uint64_t(limit) - pos_ : 0;
      if (!error_) error_ = EIO;  // the caller sees the short count; the host may ask
    }
    if (count == 0) return 0;
    const auto* in = static_cast<const uint8_t*>(source);
    bool fitsWindow = pos_ >= windowStart_ && pos_ <= windowStart_ + windowLength_ &&
                      pos_ + count <= windowStart_ + kWindow;
    if (!fitsWindow) {
      if (!Flush()) return 0;
      if (count >= kWindow) {
        uint64_t put = BackendWrite(pos_, in, count);
        windowLength_ = 0;
        pos_ += put;
        size_ = failed_ ? backend_->Size() : std::max(size_, pos_);
        return uint32_t(put);
      }
      windowStart_ = pos_;
      windowLength_ = 0;
    }
    uint64_t at = pos_ - windowStart_;
    std::memcpy(buffer_.get() + at, in, count);
    if (!dirty_) {
      dirtyFrom_ = at;
      dirtyTo_ = at + count;
      dirty_ = true;
    } else {
      dirtyFrom_ = std::min(dirtyFrom_, at);
      dirtyTo_ = std::max(dirtyTo_, at + count);
    }
    windowLength_ = std::max(windowLength_, at + count);
    pos_ += count;
    size_ = std::max(size_, pos_);
    return uint32_t(count);
  }

  // The backend's write, with the armed write-back fault applied.
  uint64_t BackendWrite(uint64_t offset, const uint8_t* bytes, uint64_t n) {
    ++g_backendWrites;
    uint64_t allowed = n;
    if (int64_t limit = VantorWriteBackFailOffset(); limit >= 0 && offset + n > uint64_t(limit))
      allowed = offset < uint64_t(limit) ? uint64_t(limit) - offset : 0;
    uint64_t put = allowed ? backend_->Write(offset, bytes, allowed) : 0;
    if (put < n) Fail(put < allowed ? backend_->LastError() : ENOSPC);
    return put;
  }

  void Fail(int reason) {
    if (!error_) error_ = reason ? reason : EIO;
    failed_ = true;
    dirty_ = false;
    windowLength_ = 0;
    size_ = backend_->Size();
  }

  // False when the write-back failed (the handle is then failed).
  bool Flush() {
    if (!dirty_) return !failed_;
    dirty_ = false;
    BackendWrite(windowStart_ + dirtyFrom_, buffer_.get() + dirtyFrom_, dirtyTo_ - dirtyFrom_);
    return !failed_;
  }

  // What the common read looks at comes first.
  uint64_t pos_ = 0;
  uint64_t windowStart_ = 0;
  uint64_t cleanEnd_ = 0;              // see UpdateCleanEnd
  std::unique_ptr<uint8_t[]> buffer_;  // capacity_ bytes, filled as needed
  uint64_t windowLength_ = 0;
  uint64_t size_ = 0;
  uint64_t fillSize_ = kFirstFill;  // bytes the next refill asks for
  uint64_t capacity_ = kWindow;     // of buffer_; writes use kWindow of it
  bool dirty_ = false;
  uint64_t dirtyFrom_ = 0;
  uint64_t dirtyTo_ = 0;
  std::unique_ptr<Backend> backend_;
  bool writable_;
  bool failed_ = false;  // a write-back failed: no more writes
  bool closed_ = false;
  int error_ = 0;  // errno of the first write that did not reach the file
  std::u16string name_;
  uint64_t readSize_ = 0;  // V_FAULT_READ_SIZE when the handle was opened; 0: none
};

// Open handles live in a fixed table of slots, found, taken and given back
// without a lock: a handle value is its slot number plus the slot's
// generation, so a stale value never reaches a reused slot. Each thread
// group looks for a free slot from a stretch of the table of its own.
constexpr uint32_t kSlotBits = 14;
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr uint32_t kSlotsPerGroup = kSlots / kThreadGroups;

// Memory files, split by name over shards with a lock each, so that threads
// working on files of their own seldom wait for one another.
constexpr size_t kMemoryShards = 32;
struct alignas(64) MemoryShard {
  std::mutex mutex;
  std::map<std::u16string, std::shared_ptr<MemoryFile>, std::less<>> files;
  std::map<std::u16string, std::shared_ptr<Backend>, std::less<>> aliases;
};

// Zero words from calloc, used through atomic references: fresh pages from
// the system come zero without being written, so a process that opens a
// few files touches a page or two of the table instead of filling 256 KB.
template <typename Word>
class ZeroedWords {
 public:
  explicit ZeroedWords(size_t count)
      : words_(static_cast<Word*>(std::calloc(count, sizeof(Word)))) {
    if (!words_) throw std::bad_alloc();
  }
  ~ZeroedWords() { std::free(words_); }
  ZeroedWords(const ZeroedWords&) = delete;
  ZeroedWords& operator=(const ZeroedWords&) = delete;
  std::atomic_ref<Word> operator[](size_t i) const { return std::atomic_ref<Word>(words_[i]); }

 private:
  Word* words_;
};

struct FileSystem {
  ZeroedWords<Handle*> slots{kSlots};
  ZeroedWords<uint64_t> generations{kSlots};  // handles the slot has held
  SplitCounter openCount;
  MemoryShard memory[kMemoryShards];
  std::atomic<uint64_t> memoryFileCount{0};  // an open looks them up only when there are any
  std::atomic<uint64_t> aliasCount{0};       // likewise
  std::mutex mutex;                          // guards the failed writes and the redirection
  // Names whose handles closed with a failed write, until the host asks.
  std::map<std::u16string, int, std::less<>> writeErrors;
  std::atomic<bool> anyWriteErrors{false};
  std::atomic<bool> redirected{false};
  V_FILEREDIRECT redirect{};

  MemoryShard& MemoryFor(std::u16string_view name) {
    return memory[std::hash<std::u16string_view>{}(name) % kMemoryShards];
  }
};

FileSystem& Files() {
  static FileSystem* files = new FileSystem();  // outlives every static destructor
  return *files;
}

Handle* Find(V_HFILE fd) {
  if (fd < 0) return nullptr;
  FileSystem& fs = Files();
  uint32_t slot = uint32_t(fd) & (kSlots - 1);
  Handle* handle = fs.slots[slot].load(std::memory_order_acquire);
  return handle && handle->id == fd ? handle : nullptr;
}

// The shared file an alias of that name stands for, or null.
std::shared_ptr<Backend> FindAlias(FileSystem& fs, std::u16string_view name) {
  if (fs.aliasCount.load(std::memory_order_acquire) == 0) return nullptr;
  MemoryShard& shard = fs.MemoryFor(name);
  std::lock_guard lock(shard.mutex);
  auto it = shard.aliases.find(name);
  return it == shard.aliases.end() ? nullptr : it->second;
}

// The memory file of that name, or null.
std::shared_ptr<MemoryFile> FindMemoryFile(FileSystem& fs, std::u16string_view name) {
  if (fs.memoryFileCount.load(std::memory_order_acquire) == 0) return nullptr;
  MemoryShard& shard = fs.MemoryFor(name);
  std::lock_guard lock(shard.mutex);
  auto it = shard.files.find(name);
  return it == shard.files.end() ? nullptr : it->second;
}

// The name as the operating system takes it: the bytes it was made from.
std::string ToUtf8(const char16_t* text) {
  return Vantor::Utf::Utf16ToBytes(text);
}

constexpr uint32_t kCreateFlag = 0x100;
bool WantsWrite(uint32_t mode) {
  return (mode & 3) != 0;
}

}  // namespace

extern "C" {

VANTOR_KERNEL_API V_HFILE V_RedirectedOpen(const char16_t* pFile, uint32_t mode, uint32_t) {
  if (!pFile || VantorOpenFault()) return V_INVALID_HFILE;
  FileSystem& fs = Files();
  const std::u16string_view name(pFile);
  std::unique_ptr<Backend> backend;
  if (fs.redirected.load(std::memory_order_acquire)) {
    std::lock_guard lock(fs.mutex);
    if (fs.redirected) {
      if (!fs.redirect.open) return V_INVALID_HFILE;
      int64_t token = fs.redirect.open(fs.redirect.context, pFile, mode, 0);
      if (token == -1) return V_INVALID_HFILE;
      backend = std::make_unique<RedirectBackend>(fs.redirect, token);
    }
  }
  if (!backend) {
    if (auto shared = FindAlias(fs, name)) {
      if (WantsWrite(mode)) return V_INVALID_HFILE;
      backend = std::make_unique<SharedReadBackend>(std::move(shared));
    } else if (auto file = FindMemoryFile(fs, name)) {
      backend = std::make_unique<MemoryBackend>(std::move(file));
    } else if ((mode & kCreateFlag) && name.substr(0, 4) == u"mem:") {
      // Names under "mem:" create memory files instead of disk files.
      MemoryShard& shard = fs.MemoryFor(name);
      std::lock_guard lock(shard.mutex);
      auto [it, made] = shard.files.try_emplace(std::u16string(name));
      if (made) {
        it->second = std::make_shared<MemoryFile>();
        fs.memoryFileCount.fetch_add(1, std::memory_order_release);
      }
      backend = std::make_unique<MemoryBackend>(it->second);
    }
  }
  if (!backend) {
    std::string path = ToUtf8(pFile);
    if (path.empty()) return V_INVALID_HFILE;
    if (!WantsWrite(mode) && !(mode & kCreateFlag)) {
      backend = OpenForReading(name, path);
      if (!backend) return V_INVALID_HFILE;
    } else {
      int flags = WantsWrite(mode) ? O_RDWR : O_RDONLY;
      if (mode & kCreateFlag) flags |= O_CREAT;
      int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0) return V_INVALID_HFILE;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return V_INVALID_HFILE;
      }
      backend = std::make_unique<DiskBackend>(fd);
    }
  }
  auto handle = std::make_unique<Handle>(std::move(backend), WantsWrite(mode), pFile);
  // The thread's group goes on from the slot after the one it took last,
  // through its own stretch first and then the rest of the table; a table
  // with no free slot refuses the open.
  thread_local uint32_t cursor = uint32_t(ThreadGroup()) * kSlotsPerGroup;
  for (uint32_t tried = 0; tried < kSlots; ++tried) {
    const uint32_t slot = cursor;
    cursor = (cursor + 1) & (kSlots - 1);
    if (fs.slots[slot].load(std::memory_order_relaxed) != nullptr) continue;
    const uint64_t generation = fs.generations[slot].fetch_add(1, std::memory_order_relaxed) + 1;
    const V_HFILE id = V_HFILE((generation << kSlotBits) | slot);
    handle->id = id;
    Handle* expected = nullptr;
    if (fs.slots[slot].compare_exchange_strong(expected, handle.get(), std::memory_order_release,
                                               std::memory_order_relaxed)) {
      handle.release();
      fs.openCount.Add(1);
      ++g_opens;
      return id;
    }
  }
  return V_INVALID_HFILE;
}

VANTOR_KERNEL_API uint32_t V_RedirectedRead(V_HFILE fd, void* pBuffer, uint32_t nSize) {
  Handle* handle = Find(fd);
  if (!handle || (!pBuffer && nSize)) return 0;
  return handle->Read(pBuffer, nSize);
}

VANTOR_KERNEL_API uint32_t V_RedirectedWrite(V_HFILE fd, const void* pBuffer, uint32_t nSize) {
  Handle* handle = Find(fd);
  if (!handle || (!pBuffer && nSize)) return 0;
  return handle->Write(pBuffer, nSize);
}

VANTOR_KERNEL_API int64_t V_RedirectedSeek(V_HFILE fd, int64_t pos, int32_t origin) {
  Handle* handle = Find(fd);
  return handle ? handle->Seek(pos, origin) : -1;
}

VANTOR_KERNEL_API int32_t V_RedirectedCloseWithError(V_HFILE fd) {
  FileSystem& fs = Files();
  Handle* found = Find(fd);
  if (!found) return -1;
  // Of two closes of one handle at once, one takes it.
  if (!fs.slots[uint32_t(fd) & (kSlots - 1)].compare_exchange_strong(found, nullptr,
                                                                     std::memory_order_acq_rel))
    return -1;
  fs.openCount.Add(-1);
  std::unique_ptr<Handle> handle(found);
  ++g_closes;
  int reason = handle->Close();
  if (reason) {
    std::lock_guard lock(fs.mutex);
    fs.writeErrors.try_emplace(handle->name(), reason);  // the first failure is kept
    fs.anyWriteErrors = true;
  }
  return reason;
}

VANTOR_KERNEL_API int32_t V_RedirectedClose(V_HFILE fd) {
  return V_RedirectedCloseWithError(fd) < 0 ? 0 : 1;
}

VANTOR_KERNEL_API int32_t V_RedirectedWriteError(V_HFILE fd) {
  Handle* handle = Find(fd);
  return handle ? handle->WriteError() : 0;
}

VANTOR_KERNEL_API int32_t V_FileWriteError(const char16_t* pFile) {
  if (!pFile) return 0;
  FileSystem& fs = Files();
  if (!fs.anyWriteErrors.load(std::memory_order_acquire)) return 0;
  std::lock_guard lock(fs.mutex);
  auto it = fs.writeErrors.find(std::u16string_view(pFile));
  if (it == fs.writeErrors.end()) return 0;
  int reason = it->second;
  fs.writeErrors.erase(it);
  fs.anyWriteErrors = !fs.writeErrors.empty();
  return reason;
}

VANTOR_KERNEL_API void V_SetFileRedirection(const V_FILEREDIRECT* redirect) {
  FileSystem& fs = Files();
  std::lock_guard lock(fs.mutex);
  fs.redirect = redirect ? *redirect : V_FILEREDIRECT{};
  fs.redirected = redirect != nullptr;
}

VANTOR_KERNEL_API void V_MemoryFileSet(const char16_t* name, const void* data, uint64_t size) {
  if (!name) return;
  auto file = std::make_shared<MemoryFile>();
  if (data && size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    file->data.assign(bytes, bytes + size);
  }
  FileSystem& fs = Files();
  MemoryShard& shard = fs.MemoryFor(name);
  std::lock_guard lock(shard.mutex);
  auto [it, made] = shard.files.try_emplace(std::u16string(name));
  it->second = std::move(file);
  if (made) fs.memoryFileCount.fetch_add(1, std::memory_order_release);
}

VANTOR_KERNEL_API int64_t V_MemoryFileGet(const char16_t* name, void* data, uint64_t capacity) {
  if (!name) return -1;
  std::shared_ptr<MemoryFile> file = FindMemoryFile(Files(), name);
  if (!file) return -1;
  std::lock_guard lock(file->mutex);
  if (data) std::memcpy(data, file->data.data(), std::min<uint64_t>(capacity, file->data.size()));
  return int64_t(file->data.size());
}

VANTOR_KERNEL_API void V_MemoryFileRemove(const char16_t* name) {
  if (!name) return;
  FileSystem& fs = Files();
  MemoryShard& shard = fs.MemoryFor(name);
  std::lock_guard lock(shard.mutex);
  auto it = shard.files.find(std::u16string_view(name));
  if (it == shard.files.end()) return;
  shard.files.erase(it);
  fs.memoryFileCount.fetch_sub(1);
}

VANTOR_KERNEL_API int32_t V_FileAliasSet(const char16_t* name, V_HFILE fd) {
  if (!name) return 0;
  Handle* handle = Find(fd);
  std::shared_ptr<Backend> shared = handle ? handle->ShareForReading() : nullptr;
  if (!shared) return 0;
  FileSystem& fs = Files();
  MemoryShard& shard = fs.MemoryFor(name);
  std::lock_guard lock(shard.mutex);
  auto [it, made] = shard.aliases.try_emplace(std::u16string(name));
  it->second = std::move(shared);
  if (made) fs.aliasCount.fetch_add(1, std::memory_order_release);
  return 1;
}

VANTOR_KERNEL_API void V_FileAliasRemove(const char16_t* name) {
  if (!name) return;
  FileSystem& fs = Files();
  MemoryShard& shard = fs.MemoryFor(name);
  std::shared_ptr<Backend> released;  // closed outside the lock
  std::lock_guard lock(shard.mutex);
  auto it = shard.aliases.find(std::u16string_view(name));
  if (it == shard.aliases.end()) return;
  released = std::move(it->second);
  shard.aliases.erase(it);
  fs.aliasCount.fetch_sub(1);
}

VANTOR_KERNEL_API void V_GetFileStats(V_FILESTATS* stats) {
  if (!stats) return;
  FileSystem& fs = Files();
  stats->opens = g_opens.Sum();
  stats->closes = g_closes.Sum();
  stats->openHandles = fs.openCount.Sum();
  stats->backendReads = g_backendReads.Sum();
  stats->backendWrites = g_backendWrites.Sum();
  stats->backendTruncates = g_backendTruncates.Sum();
}

VANTOR_KERNEL_API void V_ResetFileStats(void) {
  for (SplitCounter* counter :
       {&g_opens, &g_closes, &g_backendReads, &g_backendWrites, &g_backendTruncates})
    counter->Reset();
}

}  // extern "C"
