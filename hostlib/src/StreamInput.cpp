// Inputs that cannot be read in place: standard input ("-"), FIFOs,
// character devices and /dev/fd/N of a pipe. The kernel opens regular files
// only, so these are read once, as they arrive, into a memory file of the
// same name, which every later open of that name finds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "Internal.h"
#include "VantorHost.h"
#include "vantor/gif/Errors.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif::detail {

namespace {

// The number N of /dev/fd/N or /proc/self/fd/N; INT64_MAX for a number too
// large for any descriptor, nothing for other names.
std::optional<int64_t> DescriptorNumber(const std::string& path) {
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t length = std::strlen(prefix);
    if (path.size() <= length || path.compare(0, length, prefix) != 0 ||
        path.find_first_not_of("0123456789", length) != std::string::npos)
      continue;
    errno = 0;
    const long long n = std::strtoll(path.c_str() + length, nullptr, 10);
    return errno == ERANGE || n > INT32_MAX ? INT64_MAX : int64_t(n);
  }
  return std::nullopt;
}

[[noreturn]] void ThrowOpen(const std::string& path, const std::string& reason) {
  throw Error(path, FILTER_OPEN_FAILED, "cannot open: " + reason);
}

// Reads `fd` to its end into memory, refusing the stream as soon as its first
// bytes are not a GIF signature or it grows past the limit.
std::vector<uint8_t> ReadBounded(const std::string& path, int fd, const Limits& limits) {
  static const char kSignature[] = "GIF";
  constexpr size_t kSignatureSize = sizeof kSignature - 1;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> chunk(size_t(1) << 16);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(path, FILTER_READ_FAILED, "cannot read: " + SystemReason(errno));
    if (got == 0) break;
    if (uint64_t(bytes.size()) + uint64_t(got) > limits.maxStreamBytes)
      throw Error(path, FILTER_READ_FAILED,
                  "more than " + std::to_string(limits.maxStreamBytes) +
                      " bytes, the limit for a GIF read as a stream; --no-limits lifts it");
    const size_t before = bytes.size();
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    // The signature is looked at as soon as its bytes are in, so that a
    // stream of anything else is refused before it costs memory.
    if (before < kSignatureSize) {
      const size_t seen = std::min(bytes.size(), kSignatureSize);
      if (std::memcmp(bytes.data(), kSignature, seen) != 0)
        throw Error(path, FILTER_BAD_FORMAT, "not a GIF file");
    }
  }
  if (bytes.empty()) throw Error(path, FILTER_BAD_FORMAT, "the file is empty, not a GIF file");
  return bytes;
}

}  // namespace

void ReadStreamInput(const std::string& path, const Limits& limits) {
  // Readers of one name on several threads read the stream once.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::u16string name = ToUtf16(path);
  if (V_MemoryFileGet(name.c_str(), nullptr, 0) >= 0) return;  // read already, or the host's own
  int fd = -1;
  bool owned = false;
  if (path == "-") {
    fd = STDIN_FILENO;
  } else if (std::optional<int64_t> number = DescriptorNumber(path)) {
    struct stat st {};
    if (*number > INT32_MAX || ::fstat(int(*number), &st) != 0)
      ThrowOpen(path, SystemReason(EBADF) + " (no open descriptor " +
                          (*number > INT32_MAX ? std::string("of that number")
                                               : std::to_string(*number)) +
                          ")");
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return;  // opened by name like any file
    fd = int(*number);
  } else {
    struct stat st {};
    // A missing or unreadable name, a file or a folder: the ordinary open
    // tells what it finds.
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) ThrowOpen(path, SystemReason(errno));
    owned = true;
  }
  struct Closer {
    int fd;
    bool owned;
    ~Closer() {
      if (owned) ::close(fd);
    }
  } closer{fd, owned};
  std::vector<uint8_t> bytes = ReadBounded(path, fd, limits);
  V_MemoryFileSet(name.c_str(), bytes.data(), bytes.size());
}

}  // namespace Vantor::Gif::detail
