#include "Internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "CodecModule.h"
#include "Utf.h"
#include "VantorHost.h"
#include "vantor/gif/Errors.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif::detail {

Vantor::Internal::DefaultCodec& Codec() {
  static std::once_flag once;
  static std::unique_ptr<Vantor::Codecs::CodecModule> module;
  static std::string error;
  std::call_once(once, [] { module = Vantor::Codecs::CodecModule::LoadGif(&error); });
  if (!module) throw Error("", 0, error.empty() ? "cannot load the GIF codec module" : error);
  return module->codec();
}

std::u16string ToUtf16(const std::string& text) {
  return Vantor::Utf::BytesToUtf16(text);
}

std::string SystemReason(int error) {
  return std::strerror(error ? error : EIO);
}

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

}  // namespace

SafeOutput::SafeOutput(const std::string& target, Kind kind) : target_(target) {
  if (target.empty()) throw Error(target, 0, "no file name given");
  resolved_ = FollowLinks(target, target);
  if (int own = OwnDescriptor(resolved_); own >= 0) {
    if (kind == Kind::Edit) throw Error(target, 0, "not a regular file; only files can be edited");
    streamFd_ = own;
  }
  struct stat st {};
  bool exists = streamFd_ < 0 && ::stat(resolved_.c_str(), &st) == 0;
  if (streamFd_ < 0 && !exists && errno != ENOENT) ThrowSystem(target, "cannot open", errno);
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
  const std::string folder = folder_.empty() ? "." : folder_;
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
  if (fd_ < 0) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      namedStaging_ = folder_ + "." + BaseOf(resolved_) + ".vgif-" + RandomSuffix();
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
  try {
    if (replacing) {
      if (::fchown(fd_, st.st_uid, st.st_gid) != 0)
        ThrowSystem(target, "cannot keep the file's owner and group", errno);
      if (::fchmod(fd_, st.st_mode & 07777) != 0)
        ThrowSystem(target, "cannot keep the file's permissions", errno);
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

void SafeOutput::CopyTargetIn() {
  int in = ::open(resolved_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) ThrowSystem(target_, "cannot open", errno);
  int error = 0;
  bool fromRead = false;
  bool ok = CopyBytes(in, fd_, &error, &fromRead);
  ::close(in);
  if (!ok) ThrowSystem(target_, fromRead ? "cannot read" : "cannot write", error);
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
      std::string name = folder_ + "." + BaseOf(resolved_) + ".vgif-" + RandomSuffix();
      if (::linkat(AT_FDCWD, stagingPath_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        namedStaging_ = name;
      else if (errno != EEXIST)
        ThrowSystem(target_, "cannot move the new file into place", errno);
    }
    if (namedStaging_.empty()) ThrowSystem(target_, "cannot move the new file into place", EEXIST);
  }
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

void VerifyGif(const SafeOutput& output, int32_t expectedPages, const Limits& limits,
               int32_t threads) {
  Limits strict = limits;
  strict.strict = true;  // a page read only up to damage is a failed write here
  try {
    GifReader check(output.stagingPath(), strict);
    if (expectedPages < 0) expectedPages = check.pageCount();
    if (check.pageCount() != expectedPages)
      throw Error(output.target(), 0,
                  "the written file holds " + std::to_string(check.pageCount()) +
                      " pages instead of " + std::to_string(expectedPages) +
                      "; the file was left unchanged");
    ParallelOptions parallel;
    parallel.threads = threads;
    ReadPagesInParallel(
        check, [](const Page&) { return true; }, parallel);
    output.verifiedStamp_ = output.Stamp();
  } catch (const Error& e) {
    if (e.path() != output.stagingPath()) throw;
    throw Error(output.target(), e.code(),
                std::string("the written file does not read back (") + e.what() +
                    "); the file was left unchanged");
  }
}

}  // namespace Vantor::Gif::detail
