// vgif extract: pages as PNG files, composited or raw.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "CommandSupport.h"
#include "Manifest.h"
#include "PageSelection.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

namespace vgif {

using namespace Vantor::Gif;

const char* const kExtractHelp =
    "usage: vgif extract FILE [--page N | --pages LIST | --all] [--raw] [--images-only]\n"
    "                    [--strict]\n"
    "                    -o PATH [--max-pixels N] [--force]\n"
    "\n"
    "Writes pages as PNG files. By default a page is the composited frame, as a\n"
    "viewer shows it: RGBA at the size of the logical screen, with every earlier\n"
    "page and disposal applied. --raw writes the page's own rectangle instead,\n"
    "as a palette PNG holding the page's palette and its index values unchanged.\n"
    "\n"
    "  --page N   the page to write (default 1; -1: the last, -2 the one before);\n"
    "             PATH is the PNG file\n"
    "  --all      every page; PATH is a folder (made if missing) that receives\n"
    "             page-001.png, page-002.png, ..., all or none: they appear in\n"
    "             PATH once every one is written, and a failure leaves none\n"
    "  --pages LIST  the pages of LIST into the folder PATH as --all writes them,\n"
    "             each under its own number (a page named twice is one file):\n"
    "             a page number (3; -1 the last), a range (3-5, 2-, -3--1, 10-1)\n"
    "             or a list of them (1,4,-1)\n"
    "  --raw      the page's own pixels instead of the composited frame; with\n"
    "             --all also pages.json, the screen, loop, comments and every\n"
    "             page's position, delay, disposal, transparency and palette, from\n"
    "             which 'vgif create OUT.gif --manifest PATH/pages.json' rebuilds\n"
    "             the file\n"
    "  --images-only  leave out plain-text pages: they are neither written nor\n"
    "             drawn, and N counts images only, as most other tools count\n"
    "  --strict   refuse a damaged file instead of reading around the damage\n"
    "  -o PATH    where to write; - is standard output (one page), and a device\n"
    "             or FIFO receives the PNG as it is\n"
    "  --force    write PATH even when it is FILE or its name or content says another\n"
    "             format\n"
    "  --threads N  with --all, decode pages and write PNG files on N threads\n"
    "             (default: one per core; 1 decodes and writes on one thread;\n"
    "             the files are synced together at the end)\n"
    "  --max-pixels N  refuse pages and screens of more than N pixels\n"
    "             (default 67108864)\n"
    "  --no-limits  no limit on pixels per page, per screen or per byte of the file\n"
    "\n"
    "FILE '-' reads standard input. Of a damaged file, the pages in front of\n"
    "the damage are written whole and the page it cuts up to the damage (the\n"
    "rest of its rectangle shows what lies under it), with one warning line.\n";

namespace {

// PNG files written on other threads while the next pages are decoded and
// composited. At most two files per thread wait, and the copies they hold
// come to at most kHeldBytes (one write at a time when a frame is larger),
// so memory follows neither the page count nor the thread count times the
// frame. When writes fail, the one added first is the failure reported.
class PngWriters {
 public:
  static constexpr uint64_t kHeldBytes = uint64_t(64) << 20;

  explicit PngWriters(unsigned threads) : limit_(2 * size_t(threads)) {
    for (unsigned t = 0; t < threads; ++t) pool_.emplace_back([this] { Work(); });
  }
  ~PngWriters() { Stop(); }
  PngWriters(const PngWriters&) = delete;
  PngWriters& operator=(const PngWriters&) = delete;

  // Waits for room for a write holding `bytes`; false once a write has
  // failed (Finish then reports it). Call before making the write's copy.
  bool Reserve(uint64_t bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return failure_ ||
             (waiting_.size() + running_ < limit_ && (held_ == 0 || held_ + bytes <= kHeldBytes));
    });
    if (failure_) return false;
    held_ += bytes;
    return true;
  }
  // Queues a write that Reserve made room for.
  void Add(std::function<void()> write, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(Job{added_++, bytes, std::move(write)});
    ready_.notify_one();
  }
  // Waits for every queued write; rethrows the first failure, and the pool
  // goes on taking writes.
  void Drain() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return failure_ || (waiting_.empty() && running_ == 0); });
    if (failure_) {
      lock.unlock();
      Finish();
    }
  }
  // Waits for every queued write; rethrows the first failure.
  void Finish() {
    {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [&] { return waiting_.empty() && running_ == 0; });
    }
    Stop();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Job {
    size_t order;
    uint64_t bytes;
    std::function<void()> write;
  };
  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty()) return;
        job = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
      }
      std::exception_ptr failed;
      try {
        job.write();
      } catch (...) {
        failed = std::current_exception();
      }
      job.write = nullptr;  // the copy it held goes before its bytes are counted free
      {
        std::lock_guard lock(mutex_);
        --running_;
        held_ -= job.bytes;
        if (failed && (!failure_ || job.order < failureOrder_)) {
          failure_ = failed;
          failureOrder_ = job.order;
        }
        if (failure_) {
          for (const Job& dropped : waiting_) held_ -= dropped.bytes;
          waiting_.clear();
        }
      }
      room_.notify_all();
    }
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : pool_) t.join();
    pool_.clear();
  }

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Job> waiting_;
  size_t running_ = 0, added_ = 0, failureOrder_ = 0;
  uint64_t held_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> pool_;
};

// The comment in force at every page, from the reader's one walk of the
// blocks: reading each page's through the codec walks the file from its
// start every time. Read once, before any page is decoded; each comment's
// text is held once.
class PageComments {
 public:
  PageComments() = default;
  explicit PageComments(GifReader& gif) {
    index_.reserve(size_t(gif.pageCount()));
    for (int32_t n = 1; n <= gif.pageCount(); ++n) {
      std::optional<size_t> index = gif.commentIndex(n);
      if (index && !texts_.count(*index)) texts_[*index] = gif.commentText(*index);
      index_.push_back(index);
    }
  }
  const std::optional<std::string>& At(int32_t page) const {
    static const std::optional<std::string> kNone;
    const std::optional<size_t> index =
        page >= 1 && size_t(page) <= index_.size() ? index_[size_t(page) - 1] : std::nullopt;
    return index ? texts_.at(*index) : kNone;
  }

 private:
  std::vector<std::optional<size_t>> index_;            // per page
  std::map<size_t, std::optional<std::string>> texts_;  // by comment index
};

// The folder --all writes, all or nothing. The files go to a hidden staging
// folder first: beside PATH, renamed to PATH at the end, when PATH does not
// exist; inside PATH, its files renamed into PATH at the end, when it does.
// Until then no file of the run is in PATH, and a failure (or a refusal
// halfway) removes the staging folder with everything in it. A run holds
// its staging folder locked (flock on the folder) for its whole life, so
// that the staging folders of runs that were killed can be told from live
// ones and removed by the next run that writes beside or into PATH.
class StagedFolder {
 public:
  explicit StagedFolder(const std::string& target) : target_(target) {
    std::string name = target;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode))
        throw Error(target, 0, "not a folder (--all writes one PNG per page into a folder)");
      RemoveDeadStaging(name + "/", kInside);
      RemoveDeadStaging(FolderOf(name), BesideStem(name));
      Make(name + "/" + kInside);
      return;
    }
    if (errno != ENOENT)
      throw Error(target, 0, "cannot use the folder: " + std::string(std::strerror(errno)));
    const std::string folder = FolderOf(name);
    renameWhole_ = true;
    final_ = name;
    RemoveDeadStaging(folder, BesideStem(name));
    Make(folder + BesideStem(name));
  }
  ~StagedFolder() {
    if (lock_ >= 0) ::close(lock_);
    if (committed_ || staging_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(staging_, ignored);
  }
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;

  // Where the files are written until Commit.
  const std::string& path() const { return staging_; }

  // Every file in the staging folder synced, and then the folder itself:
  // the files are written unsynced, and nothing of the run may show under
  // PATH before all of it is durable. The syncs wait on the device, not on
  // a processor, so at least kSyncThreads of them wait at once whatever the
  // thread count (ten small pages on one thread: 80 ms one after another).
  static constexpr unsigned kSyncThreads = 8;
  void Sync(unsigned threads) {
    threads = std::max(threads, kSyncThreads);
    std::vector<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(staging_, error))
      files.push_back(entry.path().string());
    if (error) throw Error(target_, 0, "cannot read the staging folder: " + error.message());
    std::atomic<size_t> next{0};
    std::mutex mutex;
    std::optional<std::pair<size_t, int>> failed;  // the first file by name order, and why
    auto work = [&] {
      for (size_t i; (i = next++) < files.size();) {
        const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        const int reason = fd < 0 ? errno : ::fsync(fd) != 0 ? errno : 0;
        if (fd >= 0) ::close(fd);
        if (reason == 0) continue;
        std::lock_guard lock(mutex);
        if (!failed || i < failed->first) failed = std::pair(i, reason);
      }
    };
    std::sort(files.begin(), files.end());
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<size_t>(threads, files.size()); ++t) pool.emplace_back(work);
    work();
    for (std::thread& t : pool) t.join();
    if (failed) {
      const std::string name = std::filesystem::path(files[failed->first]).filename().string();
      throw Error(target_ + (target_.back() == '/' ? "" : "/") + name, 0,
                  std::string("cannot write: ") + std::strerror(failed->second));
    }
    const int fd = ::open(staging_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int reason = errno;
      if (fd >= 0) ::close(fd);
      throw Error(target_, 0, std::string("cannot write the folder: ") + std::strerror(reason));
    }
    ::close(fd);
  }

  void Commit(unsigned threads) {
    Sync(threads);
    if (renameWhole_) {
      if (::rename(staging_.c_str(), final_.c_str()) != 0)
        throw Error(target_, 0, "cannot create the folder: " + std::string(std::strerror(errno)));
    } else {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(staging_, error)) {
        const std::string name = entry.path().filename().string();
        const std::string to = target_ + (target_.back() == '/' ? "" : "/") + name;
        if (::rename(entry.path().c_str(), to.c_str()) != 0)
          throw Error(to, 0, "cannot put the file in place: " + std::string(std::strerror(errno)));
      }
      if (error) throw Error(target_, 0, "cannot read the staging folder: " + error.message());
      ::rmdir(staging_.c_str());
    }
    committed_ = true;
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
    // The names are durable once the folder that holds them is synced.
    const std::string folder = renameWhole_ ? FolderOf(final_) : target_;
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }

 private:
  static constexpr const char* kInside = ".vgif-extract-";
  static constexpr size_t kSuffix = 6;
  static constexpr const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The staging name's fixed part beside PATH: ".NAME.vgif-".
  static std::string BesideStem(const std::string& name) {
    const std::string folder = FolderOf(name);
    return "." + name.substr(folder.size()) + ".vgif-";
  }

  // Removes from `folder` the staging folders of `stem` that runs which
  // died left: folders of the name pattern, owned by this user, that no
  // live run holds locked. Taking the lock first also keeps a run that has
  // just made its folder from using one that is being removed (see Make).
  // Best effort: what cannot be removed stays.
  static void RemoveDeadStaging(const std::string& folder, const std::string& stem) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() == stem.size() + kSuffix && name.compare(0, stem.size(), stem) == 0 &&
          name.find_first_not_of(kLetters, stem.size()) == std::string::npos)
        names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
      const std::string path = folder + name;
      struct stat seen {
      }, opened{};
      if (::lstat(path.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid())
        continue;
      const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      if (::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev &&
          opened.st_ino == seen.st_ino && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
      ::close(fd);
    }
  }

  void Make(const std::string& prefix) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = prefix;
      for (size_t i = 0; i < kSuffix; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
      if (::mkdir(name.c_str(), 0777) == 0) {
        // Locked before anything is written into it; a folder another run
        // took the lock of first is being removed as a dead run's, and a
        // new one is made.
        const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          staging_ = name;
          lock_ = fd;
          return;
        }
        if (fd < 0) {
          const int reason = errno;
          ::rmdir(name.c_str());
          throw Error(target_, 0,
                      "cannot create the folder: " + std::string(std::strerror(reason)));
        }
        ::close(fd);
        continue;
      }
      if (errno != EEXIST)
        throw Error(target_, 0, "cannot create the folder: " + std::string(std::strerror(errno)));
    }
    throw Error(target_, 0, "cannot create the folder: no free staging name");
  }

  std::string target_;
  std::string final_;         // PATH without trailing slashes, when the run makes it
  bool renameWhole_ = false;  // the staging folder becomes PATH
  std::string staging_;
  int lock_ = -1;  // the staging folder, held locked while the run lives
  bool committed_ = false;
};

// A failed write names the file the user asked for, not the staging one.
template <class Write>
void NamingFile(const std::string& shown, Write&& write) {
  try {
    write();
  } catch (Error& e) {
    e.Rename(shown);
    throw;
  }
}

std::string PagePath(const std::string& folder, int32_t page, int32_t count) {
  int digits = std::max(3, int(std::to_string(count).size()));
  char name[32];
  std::snprintf(name, sizeof name, "page-%0*d.png", digits, page);
  return folder + (folder.empty() || folder.back() == '/' ? "" : "/") + name;
}

}  // namespace

int Extract(int argc, char** argv) {
  const std::string cmd = "extract";
  Args args = Parse(cmd, argc, argv, 2,
                    {"--all", "--raw", "--force", "--images-only", "--strict", "--no-limits"},
                    {"--page", "--pages", "-o", "--max-pixels", "--threads"});
  if (args.help) return std::cout << kExtractHelp, 0;
  const std::string file = OnePositional(cmd, args, "FILE");
  auto output = args.Value("-o");
  if (!output || output->empty()) throw UsageError{cmd, "missing -o PATH"};
  if (args.Has("--all") && args.Has("--page"))
    throw UsageError{cmd, "give --page N or --all, not both"};
  if (args.Has("--pages") && (args.Has("--all") || args.Has("--page")))
    throw UsageError{cmd, std::string("give --pages LIST or ") +
                              (args.Has("--all") ? "--all" : "--page N") + ", not both"};
  const bool raw = args.Has("--raw"), all = args.Has("--all");
  // --all and --pages write a folder of files, staged alike.
  const bool several = all || args.Has("--pages");
  if (several && IsStandardOutput(*output))
    throw UsageError{cmd, std::string(all ? "--all" : "--pages") +
                              " writes a folder of files; standard output takes one page"};
  if (!several) CheckOutput(*output, "PNG", {file}, args.Has("--force"), "use a .png name");
  const bool imagesOnly = args.Has("--images-only");
  const Limits limits = LimitsFrom(cmd, args);
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (auto v = args.Value("--threads"))
    threads = unsigned(ParseInteger(cmd, "--threads", *v, 1, 1024));
  std::optional<PageSelection> selection;
  if (auto v = args.Value("--page")) selection = PageSelection::Parse(cmd, "--page", *v);
  std::optional<PageSelection> chosenList;
  if (auto v = args.Value("--pages")) chosenList = PageSelection::Parse(cmd, "--pages", *v);
  GifReader gif(file, limits);

  // The file's pages to go through, and the number each is written under.
  std::vector<int32_t> pages;
  for (int32_t n = 1; n <= gif.pageCount(); ++n)
    if (!imagesOnly || !gif.describe(n).plainText) pages.push_back(n);
  const int32_t count = int32_t(pages.size());
  const char* unit = imagesOnly ? " image" : " page";
  int32_t wanted = 1;
  // The pages --pages names (by the numbers they are written under), once each.
  std::vector<bool> chosen;
  if (chosenList) {
    chosen.assign(size_t(count) + 1, false);
    int32_t lowest = count, highest = 1;
    for (int32_t k : chosenList->Resolve(file, count)) {
      chosen[size_t(k)] = true;
      lowest = std::min(lowest, k);
      highest = std::max(highest, k);
    }
    wanted = lowest;
    chosen.resize(size_t(highest) + 1);
  }
  if (selection) {
    try {
      wanted = selection->One(file, count);
    } catch (const Error&) {
      wanted = INT32_MAX;  // no such page: said below, counting what is counted
    }
  }
  if (wanted > count)
    throw Error(file, 0,
                "no" + std::string(unit) + " " + (selection ? selection->text() : "1") +
                    " (the file has " + std::to_string(count) + unit + (count == 1 ? ")" : "s)"));
  const int32_t last = all ? count : chosenList ? int32_t(chosen.size()) - 1 : wanted;
  const int32_t firstWritten = all ? 1 : wanted;
  // Whether the page written as number k is one the command writes.
  auto writes = [&](int32_t k) {
    return chosenList ? size_t(k) < chosen.size() && chosen[size_t(k)] : k >= firstWritten;
  };

  uint32_t screenWidth = 0, screenHeight = 0;
  std::optional<Compositor> compositor;
  if (!raw) {
    CompositeScreenSize(gif, &screenWidth, &screenHeight);
    if (screenWidth == 0 || screenHeight == 0)
      throw Error(file, 0, "the logical screen is empty; nothing to composite (try --raw)");
    try {
      Compositor::CheckScreen(screenWidth, screenHeight, limits);
    } catch (Error& e) {
      e.Rename(file);
      throw;
    }
    // Every page read makes a frame of the screen's size; frames that would
    // pass the limit together are refused before any is made or written.
    gif.expectFrames(screenWidth, screenHeight, last);
  }
  // Admission is decided here, once, by the rule each load applies: every
  // page that will be decoded with its frame, so that --all is not refused
  // after some of its files are written.
  {
    std::vector<int32_t> loaded;
    for (int32_t k = raw ? firstWritten : 1; k <= last; ++k)
      if (!raw || writes(k)) loaded.push_back(pages[size_t(k) - 1]);
    gif.expectPages(loaded);
  }
  std::optional<StagedFolder> folder;
  if (several) folder.emplace(*output);
  if (!raw) compositor.emplace(screenWidth, screenHeight, limits);
  Progress progress(several ? "extracting" : "compositing",
                    size_t(last - (raw ? firstWritten - 1 : 0)),
                    LongWork(size_t(last), raw ? 0 : uint64_t(screenWidth) * screenHeight));
  size_t done = 0, written = 0;
  // Every raw page of the file: a manifest beside them says how to put the
  // file together again.
  const bool manifest = raw && all;
  Manifest layout;
  std::optional<std::string> inForce;
  PageComments comments;
  if (manifest) {
    layout.head = ReadExactHead(gif);
    comments = PageComments(gif);
  }
  // With several threads the PNG files are written beside the decoding;
  // each write then takes its own copy of the frame.
  std::optional<PngWriters> writers;
  const bool parallel = several && !imagesOnly && threads > 1;
  if (parallel) writers.emplace(threads);
  // `now` writes from the page or frame in place; `job` makes a write that
  // owns a copy of it, called only when the write goes to another thread.
  auto write = [&](const std::function<void()>& now,
                   const std::function<std::function<void()>()>& job, uint64_t bytes) {
    if (!writers) return now();
    // A frame larger than the copies may hold is written from where it is,
    // once the writes in front of it are done.
    if (bytes > PngWriters::kHeldBytes) {
      writers->Drain();
      return now();
    }
    if (!writers->Reserve(bytes)) writers->Finish();  // throws the failure
    writers->Add(job(), bytes);
  };
  // The files of a folder go straight into its staging folder, which is
  // made durable as a whole before it is shown (StagedFolder::Commit); a
  // single page is a safe output of its own.
  PngWriteOptions how;
  how.staged = !several;
  auto handle = [&](int32_t k, int32_t n, const Page& p) {
    if (writes(k)) {
      // Written in the staging folder; failures name the file as the user will see it.
      const std::string shown = several ? PagePath(*output, k, count) : *output;
      const std::string path = several ? PagePath(folder->path(), k, count) : *output;
      const bool noPixels = p.image.width <= 0 || p.image.height <= 0;
      if (manifest) {
        ManifestPage entry;
        entry.file = shown.substr(FolderOf(shown).size());
        if (noPixels) {
          // No PNG can hold it: the manifest keeps its size and palette.
          entry.noPixels = true;
          entry.page.image.width = std::max(p.image.width, 0);
          entry.page.image.height = std::max(p.image.height, 0);
          entry.page.image.palette = p.image.palette;
        }
        entry.plainText = p.info.plainText;
        entry.page.attributes = p.info.attributes;
        entry.page.attributes.left &= 0xFFFF;  // 16 bits in the file, handed over signed
        entry.page.attributes.top &= 0xFFFF;
        entry.page.interlaced = p.info.interlaced;
        entry.page.localPalette =
            gif.globalPalette().empty() || p.image.palette != gif.globalPalette();
        const std::optional<std::string>& comment = comments.At(n);
        if (k == 1 || comment != inForce) entry.page.comment = comment;
        inForce = comment;
        layout.pages.push_back(std::move(entry));
      }
      if (raw && noPixels) {
        if (!manifest)
          throw Error(file, 0,
                      "page " + std::to_string(n) + " has no pixels (" +
                          std::to_string(p.image.width) + "x" + std::to_string(p.image.height) +
                          "); nothing to write");
        // pages.json notes it; no file is written.
        progress.Update(++done);
        return;
      } else if (raw) {
        write(
            [path, shown, how, &p] {
              NamingFile(shown, [&] {
                WritePngIndexed(path, p.image, p.info.attributes.transparentIndex, how);
              });
            },
            [&] {
              return std::function<void()>(
                  [path, shown, how, image = p.image, t = p.info.attributes.transparentIndex] {
                    NamingFile(shown, [&] { WritePngIndexed(path, image, t, how); });
                  });
            },
            p.image.pixels.size());
      } else {
        const RgbaImage& frame = compositor->Add(p);
        // The copy is a plain RgbaImage, so that handing the job over moves it.
        write([path, shown, how,
               &frame] { NamingFile(shown, [&] { WritePngFrame(path, frame, how); }); },
              [&] {
                return std::function<void()>([path, shown, how, copy = RgbaImage(frame)] {
                  NamingFile(shown, [&] { WritePngFrame(path, copy, how); });
                });
              },
              frame.pixels.size());
      }
      ++written;
    } else {
      compositor->Add(p);
    }
    progress.Update(++done);
  };
  if (parallel) {
    ParallelOptions options;
    options.threads = int32_t(threads);
    ReadPagesInParallel(
        gif,
        [&](const Page& p) {
          handle(p.info.page, p.info.page, p);
          return p.info.page < last;
        },
        options);
    writers->Finish();
  } else {
    for (int32_t k = raw ? firstWritten : 1; k <= last; ++k) {
      if (raw && !writes(k)) continue;
      const int32_t n = pages[size_t(k) - 1];
      handle(k, n, gif.load(n));
    }
  }
  WarnAboutDamage(gif);
  if (manifest) {
    const std::string shown = *output + (output->back() == '/' ? "" : "/") + "pages.json";
    const std::string path = folder->path() + "/pages.json";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string text = ManifestText(layout);
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    if (!out) throw Error(shown, 0, std::string("cannot write: ") + std::strerror(errno));
  }
  if (folder) folder->Commit(threads);
  if (several)
    std::cout << "wrote " << written << (written == 1 ? " page to " : " pages to ")
              << OneLine(*output) << "\n";
  else if (!IsStandardOutput(*output))  // there the PNG is all that may appear
    std::cout << "wrote " << OneLine(*output) << "\n";
  return 0;
}

}  // namespace vgif
