#include "SafeOutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Internal.h"
#include "VantorHost.h"
#include "vantor/gif/Errors.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif::detail {

namespace {

[[noreturn]] void ThrowSystem(const std::string& path, const std::string& what, int error) {
  throw Error(path, 0, what + ": " + SystemReason(error));
}

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
std::string BaseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The descriptor a name stands for when it names one of the process's own:
// "-", /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N; else -1.
int OwnDescriptor(const std::string& name) {
  if (name == "-" || name == "/dev/stdout") return STDOUT_FILENO;
  if (name == "/dev/stderr") return STDERR_FILENO;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string p = prefix;
    if (name.size() > p.size() && name.compare(0, p.size(), p) == 0 &&
        name.find_first_not_of("0123456789", p.size()) == std::string::npos) {
      // A number past any descriptor stays one that is not open, so that
      // the write reports "Bad file descriptor".
      errno = 0;
      const long long n = std::strtoll(name.c_str() + p.size(), nullptr, 10);
      return errno == ERANGE || n > INT_MAX ? INT_MAX : int(n);
    }
  }
  return -1;
}

// Follows symbolic links of the last component until it names something that
// is not a link (or nothing). Stops at a name of the process's own
// descriptors, since those links point at pipes and terminals.
std::string FollowLinks(const std::string& target, const std::string& user) {
  std::string path = target;
  for (int hop = 0; hop < 40; ++hop) {
    if (OwnDescriptor(path) >= 0) return path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buffer(size_t(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) ThrowSystem(user, "cannot follow the link", errno);
    if (size_t(n) >= buffer.size()) {  // grew while we looked: go round again
      --hop;
      continue;
    }
    std::string next(buffer.data(), size_t(n));
    path = !next.empty() && next[0] == '/' ? next : FolderOf(path) + next;
  }
  ThrowSystem(user, "cannot follow the link", ELOOP);
}

// The process's umask, read once. Asking umask() for it means setting it
// for a moment, and a file another thread creates in that moment (a PNG
// beside the page writers, pages.json) would get mode 0666; the kernel
// reports it without changing it, so that is read where it can be.
mode_t ProcessUmask() {
  static const mode_t mask = [] {
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
      char line[256];
      unsigned value = 0;
      bool found = false;
      while (!found && std::fgets(line, sizeof line, status))
        found = std::sscanf(line, "Umask: %o", &value) == 1;
      std::fclose(status);
      if (found) return mode_t(value);
    }
    const mode_t old = ::umask(0);
    ::umask(old);
    return old;
  }();
  return mask;
}

unsigned NewFileMode() {
  return 0666u & ~unsigned(ProcessUmask());
}

bool WriteAll(int fd, const char* data, size_t n, int* error) {
  for (size_t done = 0; done < n;) {
    ssize_t put = ::write(fd, data + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      *error = put < 0 ? errno : ENOSPC;
      return false;
    }
    done += size_t(put);
  }
  return true;
}

// Copies everything from `in` at offset 0 on to `out` at its position;
// false with the reason in *error, *fromRead telling which side failed.
bool CopyBytes(int in, int out, int* error, bool* fromRead) {
  std::vector<char> buffer(1 << 16);
  for (off_t at = 0;;) {
    ssize_t got = ::pread(in, buffer.data(), buffer.size(), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = errno;
      *fromRead = true;
      return false;
    }
    if (got == 0) return true;
    *fromRead = false;
    if (!WriteAll(out, buffer.data(), size_t(got), error)) return false;
    at += got;
  }
}

std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t seed = uint64_t(::getpid()) * 0x9E3779B97F4A7C15ull ^ uint64_t(::time(nullptr)) ^
                  (counter.fetch_add(1) << 20) ^ uint64_t(reinterpret_cast<uintptr_t>(&seed));
  const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  for (int i = 0; i < 6; ++i) {
    seed ^= seed >> 33;
    seed *= 0xff51afd7ed558ccdull;
    out += letters[(seed >> 40) % 62];
  }
  return out;
}

// The staging name's fixed part for a target called `base`: ".NAME.vgif-",
// to which six random letters are added. A name too long for that within
// the longest name a folder takes is cut (at a character boundary of UTF-8)
// and given a hash of the whole name, so that the staging files of
// different long names stay apart and each is still recognised by its
// target.
std::string StagingStem(const std::string& base) {
  constexpr size_t kSuffix = 6, kLongest = NAME_MAX;
  if (1 + base.size() + 6 + kSuffix <= kLongest) return "." + base + ".vgif-";
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : base) hash = (hash ^ c) * 0x100000001b3ull;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", unsigned(hash ^ (hash >> 32)));
  size_t keep = kLongest - (1 + 1 + 8 + 6 + kSuffix);
  while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return "." + base.substr(0, keep) + "~" + hex + ".vgif-";
}

bool IsStagingSuffix(const std::string& name, size_t from) {
  if (name.size() != from + 6) return false;
  for (size_t i = from; i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

int64_t Nanoseconds(const timespec& t) {
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool LooksLikeStagingName(const std::string& name) {
  return name.size() > 13 && name[0] == '.' && name.compare(name.size() - 12, 6, ".vgif-") == 0 &&
         IsStagingSuffix(name, name.size() - 6);
}

// The staging-pattern names of `folder`, for the staging files of `stem`.
// Each folder is listed once per process: listing it for every write would
// make a run that replaces many files of one folder (extract --all again)
// cost the square of their number. What the listing found is handed out by
// stem, each name once, and checked again when it is removed; a leftover
// made after the listing waits for the next process. A folder is told from
// one that took its inode after it was removed by its birth time, where the
// file system keeps one; a folder mistaken for another only misses
// removals.
std::vector<std::string> LeftoverNames(int dirFd, const std::string& stem) {
  struct statx folder {};
  if (::statx(dirFd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &folder) != 0) return {};
  const auto key = std::make_tuple(folder.stx_dev_major, folder.stx_dev_minor, folder.stx_ino,
                                   (folder.stx_mask & STATX_BTIME) ? folder.stx_btime.tv_sec : 0,
                                   (folder.stx_mask & STATX_BTIME) ? folder.stx_btime.tv_nsec : 0u);
  static std::mutex mutex;
  static std::map<decltype(key), std::vector<std::string>> listed;
  std::lock_guard<std::mutex> hold(mutex);
  auto at = listed.find(key);
  if (at == listed.end()) {
    if (listed.size() >= 256) listed.clear();  // a bound on a long-lived process
    std::vector<std::string> names;
    const int listing = ::dup(dirFd);
    DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (!dir) {
      if (listing >= 0) ::close(listing);
      return {};
    }
    while (const dirent* entry = ::readdir(dir))
      if (LooksLikeStagingName(entry->d_name)) names.push_back(entry->d_name);
    ::closedir(dir);
    at = listed.emplace(key, std::move(names)).first;
  }
  std::vector<std::string> mine;
  std::erase_if(at->second, [&](const std::string& name) {
    const bool match = name.compare(0, stem.size(), stem) == 0 && name.size() == stem.size() + 6;
    if (match) mine.push_back(name);
    return match;
  });
  return mine;
}

// Removes the staging files an interrupted write of `base` left in `folder`
// (named staging, on file systems without O_TMPFILE, or the moment between
// naming an unnamed one and the rename): only regular files of the staging
// name pattern, owned by this user, not modified since `before`, and not
// locked by a live writer, which holds its staging file locked until it is
// renamed or removed. Best effort: what cannot be removed stays.
void RemoveLeftovers(const std::string& folder, const std::string& base, int64_t before) {
  const int dirFd =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  for (const std::string& name : LeftoverNames(dirFd, StagingStem(base))) {
    // Looked at before it is opened: opening a device or FIFO someone put
    // there under such a name could have effects of its own.
    struct stat seen {};
    if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
        seen.st_uid != ::geteuid())
      continue;
    const int fd =
        ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino &&
        opened.st_uid == ::geteuid() && opened.st_nlink == 1 &&
        Nanoseconds(opened.st_mtim) < before && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
      ::unlinkat(dirFd, name.c_str(), 0);
    ::close(fd);
  }
  ::close(dirFd);
}

// Extended attributes of a file, by descriptor or, when it could not be
// opened for reading, by name.
struct AttributeFile {
  int fd = -1;
  const char* path = nullptr;
  ssize_t List(char* buffer, size_t size) const {
    return fd >= 0 ? ::flistxattr(fd, buffer, size) : ::listxattr(path, buffer, size);
  }
  ssize_t Get(const std::string& name, void* buffer, size_t size) const {
    return fd >= 0 ? ::fgetxattr(fd, name.c_str(), buffer, size)
                   : ::getxattr(path, name.c_str(), buffer, size);
  }
};

// The names of a file's extended attributes; 0 or the errno. A file system
// without them has none.
int AttributeNames(const AttributeFile& file, std::vector<std::string>* names) {
  for (;;) {
    const ssize_t size = file.List(nullptr, 0);
    if (size < 0) return errno == ENOTSUP || errno == ENOSYS ? 0 : errno;
    std::vector<char> buffer(size_t(size) + 1);
    const ssize_t got = file.List(buffer.data(), buffer.size());
    if (got < 0 && errno == ERANGE) continue;  // grew meanwhile
    if (got < 0) return errno;
    for (size_t at = 0; at < size_t(got);) {
      const std::string name(buffer.data() + at);
      at += name.size() + 1;
      if (!name.empty()) names->push_back(name);
    }
    return 0;
  }
}

// One attribute's value; 0, ENODATA when it went meanwhile, or the errno.
int AttributeValue(const AttributeFile& file, const std::string& name, std::string* value) {
  for (;;) {
    const ssize_t size = file.Get(name, nullptr, 0);
    if (size < 0) return errno;
    value->assign(size_t(size), '\0');
    const ssize_t got = file.Get(name, value->data(), value->size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return errno;
    value->resize(size_t(got));
    return 0;
  }
}

constexpr const char* kAccessAcl = "system.posix_acl_access";

// Gives the staging file `to` the owner, group, mode, extended attributes
// and ACL of the file it replaces. The owner goes first (a change of owner
// clears the set-user-ID bits), attributes the staging file got from its
// folder (a default ACL) and the original lacks go before the mode is set,
// and the original's ACL comes last: setting it sets the group bits of the
// mode to its mask, which then match the original's. Setting the mode alone
// would turn a mask wider than the owning group's entry into that group's
// permission.
void KeepAttributes(const std::string& target, const AttributeFile& from, int to,
                    const struct stat& original) {
  if (::fchown(to, original.st_uid, original.st_gid) != 0)
    ThrowSystem(target, "cannot keep the file's owner and group", errno);
  std::vector<std::string> names, present;
  if (int error = AttributeNames(from, &names); error != 0)
    ThrowSystem(target, "cannot read the file's extended attributes", error);
  const AttributeFile staging{to, nullptr};
  if (int error = AttributeNames(staging, &present); error != 0)
    ThrowSystem(target, "cannot keep the file's extended attributes", error);
  for (const std::string& name : present)
    if (std::find(names.begin(), names.end(), name) == names.end() &&
        ::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA)
      ThrowSystem(target, "cannot leave out the extended attribute " + name, errno);
  if (::fchmod(to, original.st_mode & 07777) != 0)
    ThrowSystem(target, "cannot keep the file's permissions", errno);
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& name) { return name != kAccessAcl; });
  for (const std::string& name : names) {
    std::string value, already;
    if (int error = AttributeValue(from, name, &value); error != 0) {
      if (error == ENODATA) continue;
      ThrowSystem(target, "cannot read the extended attribute " + name, error);
    }
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) == 0) continue;
    const int error = errno;
    // A value the staging file already has (a security label given at
    // creation) is kept even where it may not be set.
    if (AttributeValue(staging, name, &already) == 0 && already == value) continue;
    ThrowSystem(target, "cannot keep the extended attribute " + name, error);
  }
  struct stat now {};
  if (::fstat(to, &now) != 0 || (now.st_mode & 07777) != (original.st_mode & 07777))
    throw Error(target, 0,
                "cannot keep the file's permissions: the new file's mode came out " +
                    std::to_string(now.st_mode & 07777) + " instead of " +
                    std::to_string(original.st_mode & 07777));
}

std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t> Identity(const struct stat& st) {
  return {uint64_t(st.st_dev), uint64_t(st.st_ino), int64_t(st.st_size), Nanoseconds(st.st_mtim),
          Nanoseconds(st.st_ctim)};
}

const char* const kChanged = "changed while it was being edited; nothing was written";

// The files this process holds locked for an edit, by device and inode, with
// the thread that holds each: a second lock of the same file on that thread
// takes the first one over.
struct HeldLocks {
  std::mutex mutex;
  std::map<std::pair<uint64_t, uint64_t>, std::pair<std::thread::id, const EditLock*>> byFile;
};
HeldLocks& Held() {
  static HeldLocks held;
  return held;
}

const EditLock* HeldByThisThread(const struct stat& st) {
  HeldLocks& held = Held();
  std::lock_guard<std::mutex> hold(held.mutex);
  auto at = held.byFile.find({uint64_t(st.st_dev), uint64_t(st.st_ino)});
  if (at == held.byFile.end() || at->second.first != std::this_thread::get_id()) return nullptr;
  return at->second.second;
}

}  // namespace

EditLock::EditLock(const std::string& target, bool forEdit) : target_(target) {
  if (target.empty()) throw Error(target, 0, "no file name given");
  for (int attempt = 0; attempt < 100; ++attempt) {
    resolved_ = FollowLinks(target, target);
    struct stat st {};
    if (OwnDescriptor(resolved_) >= 0) {
      if (forEdit) throw Error(target, 0, "not a regular file; only files can be edited");
      return;
    }
    if (::stat(resolved_.c_str(), &st) != 0) {
      if (errno == ENOENT && !forEdit) return;
      ThrowSystem(target, "cannot open", errno);
    }
    if (S_ISDIR(st.st_mode)) throw Error(target, 0, "is a folder, not a file");
    if (!S_ISREG(st.st_mode)) {
      if (forEdit) throw Error(target, 0, "not a regular file; only files can be edited");
      return;
    }
    const EditLock* outer = HeldByThisThread(st);
    fd_ = ::open(resolved_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ >= 0 && outer) {
      struct stat opened {};
      if (::fstat(fd_, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino) {
        stamp_ = outer->stamp_;
        since_ = outer->since_;
        return;
      }
      ::close(fd_);
      fd_ = -1;
      continue;  // the name moved on between the look and the open
    }
    if (fd_ < 0) {
      if (forEdit || errno == ENOENT) ThrowSystem(target, "cannot open", errno);
      stamp_ = Identity(st);  // unreadable, so not locked; its identity is still checked
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      since_ = Nanoseconds(now);
      return;
    }
    // A file system without flock leaves the identity check alone to catch
    // another writer.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat locked {
    }, named{};
    if (::fstat(fd_, &locked) == 0 && ::stat(resolved_.c_str(), &named) == 0 &&
        locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
      stamp_ = Identity(locked);
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      since_ = Nanoseconds(now);
      HeldLocks& held = Held();
      std::lock_guard<std::mutex> hold(held.mutex);
      held.byFile[{uint64_t(locked.st_dev), uint64_t(locked.st_ino)}] = {std::this_thread::get_id(),
                                                                         this};
      registered_ = true;
      return;
    }
    // The edit that held the lock put a new file in place: lock that one.
    ::close(fd_);
    fd_ = -1;
  }
  throw Error(target, 0, kChanged);
}

EditLock::~EditLock() {
  // Out of the table before the lock goes, so that whoever takes it next
  // does not find this one there.
  if (registered_) {
    HeldLocks& held = Held();
    std::lock_guard<std::mutex> hold(held.mutex);
    for (auto at = held.byFile.begin(); at != held.byFile.end(); ++at)
      if (at->second.second == this) {
        held.byFile.erase(at);
        break;
      }
  }
  if (fd_ >= 0) ::close(fd_);
}

void EditLock::ThrowIfChanged() const {
  if (!stamp_) return;
  struct stat now {};
  if (::stat(resolved_.c_str(), &now) != 0 || Identity(now) != *stamp_)
    throw Error(target_, 0, kChanged);
}

SafeOutput::SafeOutput(const std::string& target, Kind kind, Staging staging) : target_(target) {
  if (target.empty()) throw Error(target, 0, "no file name given");
  ownLock_.emplace(target, kind == Kind::Edit);
  lock_ = &*ownLock_;
  Open(kind, staging);
}

SafeOutput::SafeOutput(const EditLock& lock, Staging staging)
    : lock_(&lock), target_(lock.target()) {
  Open(Kind::Edit, staging);
}

void SafeOutput::Open(Kind kind, Staging staging) {
  const std::string& target = target_;
  resolved_ = lock_->resolved();
  if (int own = OwnDescriptor(resolved_); own >= 0) {
    if (kind == Kind::Edit) throw Error(target, 0, "not a regular file; only files can be edited");
    streamFd_ = own;
  }
  struct stat st {};
  bool exists = false;
  if (lock_->fd() >= 0) {
    exists = ::fstat(lock_->fd(), &st) == 0;
    if (!exists) ThrowSystem(target, "cannot open", errno);
  } else if (streamFd_ < 0) {
    exists = ::stat(resolved_.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) ThrowSystem(target, "cannot open", errno);
  }
  if (kind == Kind::Edit && !exists) ThrowSystem(target, "cannot open", ENOENT);
  if (exists && S_ISDIR(st.st_mode)) throw Error(target, 0, "is a folder, not a file");
  if (exists && !S_ISREG(st.st_mode)) {
    if (kind == Kind::Edit) throw Error(target, 0, "not a regular file; only files can be edited");
    // A device or FIFO takes the bytes as they are; it is opened now so that
    // a refusal comes before any work.
    streamFd_ = ::open(resolved_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (streamFd_ < 0) ThrowSystem(target, "cannot open for writing", errno);
    ownsStreamFd_ = true;
  }
  const bool replacing = exists && streamFd_ < 0;
  if (replacing) {
    if (::faccessat(AT_FDCWD, resolved_.c_str(), W_OK, AT_EACCESS) != 0)
      ThrowSystem(target, "cannot write", errno);
    if (st.st_nlink > 1)
      throw Error(target, 0,
                  "the file has " + std::to_string(st.st_nlink) +
                      " hard links; replacing it would separate them, so it was left unchanged");
  }

  // Streams stage their bytes in the temporary folder; files beside
  // themselves, so that the rename stays inside one file system.
  if (streamFd_ >= 0) {
    const char* tmp = std::getenv("TMPDIR");
    folder_ = tmp && *tmp ? std::string(tmp) + "/" : "/tmp/";
  } else {
    folder_ = FolderOf(resolved_);
  }
  // No other edit of this file runs while the lock is held, so a staging
  // file of its name that no writer holds was left by one that died.
  if (replacing && lock_->fd() >= 0) RemoveLeftovers(folder_, BaseOf(resolved_), lock_->since());
  const std::string folder = folder_.empty() ? "." : folder_;
  if (staging == Staging::UnnamedWherePossible) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      stagingPath_ = "/proc/self/fd/" + std::to_string(fd_);
      if (::access(stagingPath_.c_str(), F_OK) != 0) {  // no /proc: a named file instead
        ::close(fd_);
        fd_ = -1;
      }
    } else if (errno == EACCES || errno == EROFS || errno == ENOSPC || errno == EDQUOT) {
      ThrowSystem(target, "cannot create a file in its folder", errno);
    }
  }
  if (fd_ < 0) {
    const std::string stem = folder_ + StagingStem(BaseOf(resolved_));
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      namedStaging_ = stem + RandomSuffix();
      fd_ = ::open(namedStaging_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) {
        namedStaging_.clear();
        ThrowSystem(target, "cannot create a file in its folder", errno);
      }
    }
    if (fd_ < 0) {
      namedStaging_.clear();
      ThrowSystem(target, "cannot create a file in its folder", EEXIST);
    }
    stagingPath_ = namedStaging_;
  }
  // Held until the staging file is renamed or removed: it tells a later
  // run's removal of leftovers that this one is alive.
  (void)::flock(fd_, LOCK_EX | LOCK_NB);
  try {
    if (replacing) {
      KeepAttributes(target, AttributeFile{lock_->fd(), resolved_.c_str()}, fd_, st);
    } else if (streamFd_ < 0 && ::fchmod(fd_, NewFileMode()) != 0) {
      ThrowSystem(target, "cannot set the new file's permissions", errno);
    }
    if (kind == Kind::Edit) CopyTargetIn();
  } catch (...) {
    Discard();
    throw;
  }
  // A record left by an earlier file under the same kernel name is not ours.
  (void)V_FileWriteError(ToUtf16(stagingPath_).c_str());
}

SafeOutput::~SafeOutput() {
  if (!committed_) Discard();
  if (ownsStreamFd_) ::close(streamFd_);
}

void SafeOutput::Discard() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!namedStaging_.empty()) ::unlink(namedStaging_.c_str());
  namedStaging_.clear();
}

// The copy is read from the locked file, the one whose identity the commit
// checks.
void SafeOutput::CopyTargetIn() {
  int error = 0;
  bool fromRead = false;
  if (!CopyBytes(lock_->fd(), fd_, &error, &fromRead))
    ThrowSystem(target_, fromRead ? "cannot read" : "cannot write", error);
}

std::tuple<int64_t, int64_t, int64_t> SafeOutput::Stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {-1, -1, -1};
  return {int64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)};
}

void SafeOutput::ThrowIfWritesFailed() {
  if (int error = V_FileWriteError(ToUtf16(stagingPath_).c_str()); error != 0)
    ThrowSystem(target_, "cannot write", error);
}

void SafeOutput::Stream() {
  int error = 0;
  bool fromRead = false;
  if (!CopyBytes(fd_, streamFd_, &error, &fromRead)) ThrowSystem(target_, "cannot write", error);
  // Devices and pipes need no sync; a regular file behind standard output does.
  struct stat st {};
  if (::fstat(streamFd_, &st) == 0 && S_ISREG(st.st_mode) && ::fsync(streamFd_) != 0)
    ThrowSystem(target_, "cannot write", errno);
}

void SafeOutput::Commit() {
  if (committed_ || fd_ < 0) throw Error(target_, 0, "internal error: output committed twice");
  ThrowIfWritesFailed();
  char signature[4] = {};
  if (verifiedStamp_ != Stamp() && ::pread(fd_, signature, sizeof signature, 0) == 4 &&
      std::memcmp(signature, "GIF8", 4) == 0)
    VerifyGif(*this, -1, Limits{});
  if (streamFd_ >= 0) {
    Stream();
    committed_ = true;
    Discard();
    return;
  }
  if (::fsync(fd_) != 0) ThrowSystem(target_, "cannot write", errno);
  const std::string folder = folder_.empty() ? "." : folder_;
  if (namedStaging_.empty()) {
    // Give the unnamed file a hidden name beside the target, then rename it:
    // a link cannot replace an existing name.
    for (int attempt = 0; attempt < 100 && namedStaging_.empty(); ++attempt) {
      std::string name = folder_ + StagingStem(BaseOf(resolved_)) + RandomSuffix();
      if (::linkat(AT_FDCWD, stagingPath_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        namedStaging_ = name;
      else if (errno != EEXIST)
        ThrowSystem(target_, "cannot move the new file into place", errno);
    }
    if (namedStaging_.empty()) ThrowSystem(target_, "cannot move the new file into place", EEXIST);
  }
  // The last moment to find another writer's change; an edit of this library
  // waits for the lock instead.
  lock_->ThrowIfChanged();
  if (::rename(namedStaging_.c_str(), resolved_.c_str()) != 0)
    ThrowSystem(target_, "cannot move the new file into place", errno);
  namedStaging_.clear();
  committed_ = true;
  ::close(fd_);
  fd_ = -1;
  // The rename is only durable once the folder is.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    int synced = ::fsync(dir);
    int error = errno;
    ::close(dir);
    if (synced != 0 && error != EINVAL)
      ThrowSystem(target_, "the new file is in place, but its folder could not be synced", error);
  }
}

namespace {

// Runs `read`, a reading of `readPath` on behalf of `target`, and gives a
// failure of that reading the target's name and the reason the write was
// refused; a limit stays a LimitExceeded, so that the caller can still say
// how to raise it.
template <class Read>
void ReadBackFor(const std::string& target, const std::string& readPath, Read&& read) {
  try {
    read();
  } catch (const LimitExceeded& e) {
    if (e.path() != readPath) throw;
    throw LimitExceeded(target, e.code(), e.kind(), e.value(), e.limit(),
                        std::string("the written file does not read back within the limits (") +
                            e.what() + "); the file was left unchanged");
  } catch (const Error& e) {
    if (e.path() != readPath) throw;
    throw Error(target, e.code(),
                std::string("the written file does not read back (") + e.what() +
                    "); the file was left unchanged");
  }
}

}  // namespace

void VerifyGif(const SafeOutput& output, int32_t expectedPages, const Limits& limits,
               int32_t threads, const std::vector<bool>* checkedAsCoded) {
  Limits strict = limits;
  strict.strict = true;  // a page read only up to damage is a failed write here
  ReadBackFor(output.target(), output.stagingPath(), [&] {
    GifReader check(output.stagingPath(), strict);
    if (expectedPages < 0) expectedPages = check.pageCount();
    if (check.pageCount() != expectedPages)
      throw Error(output.target(), 0,
                  "the written file holds " + std::to_string(check.pageCount()) +
                      " pages instead of " + std::to_string(expectedPages) +
                      "; the file was left unchanged");
    std::vector<int32_t> unchecked;
    if (checkedAsCoded) {
      std::vector<int32_t> all;
      for (int32_t n = 1; n <= expectedPages; ++n) {
        all.push_back(n);
        if (size_t(n) >= checkedAsCoded->size() || !(*checkedAsCoded)[size_t(n)])
          unchecked.push_back(n);
      }
      // The pages checked as they were coded are charged here, as reading
      // them all would charge them.
      check.expectPages(all);
    }
    // Decoding a few pages one by one costs less than starting threads; when
    // most were not checked yet, all are decoded on the threads.
    if (checkedAsCoded && unchecked.size() * 4 <= size_t(expectedPages)) {
      for (int32_t n : unchecked) (void)check.load(n);
    } else {
      ParallelOptions parallel;
      parallel.threads = threads;
      ReadPagesInParallel(
          check, [](const Page&) { return true; }, parallel);
    }
    output.verifiedStamp_ = output.Stamp();
  });
}

void CheckCodedPage(const std::string& target, const std::string& scratchPath, int32_t number,
                    const IndexedImage& given, const Limits& limits) {
  Limits strict = limits;
  strict.strict = true;
  strict.maxPixelsPerFileByte = 0;  // the whole file's, checked once it is joined
  ReadBackFor(target, scratchPath, [&] {
    GifReader back(scratchPath, strict);
    const Page page = back.load(1);
    if (page.image.width != given.width || page.image.height != given.height ||
        page.image.pixels != given.pixels)
      throw Error(target, 0,
                  "page " + std::to_string(number) +
                      " does not read back as the pixels given; the file was left unchanged");
  });
}

}  // namespace Vantor::Gif::detail

namespace Vantor::Gif {

LockedForEdit::LockedForEdit(const std::string& path)
    : lock_(std::make_unique<detail::EditLock>(path, true)) {}

LockedForEdit::~LockedForEdit() = default;

}  // namespace Vantor::Gif
