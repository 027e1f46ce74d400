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

// Reads `fd` to its end into the memory file `name`, refusing the stream as
// soon as its first bytes are not a GIF signature or it grows past the
// limit. The bytes go straight into the memory file, so that the stream is
// held once, not once more on its way there; on a refusal there is no such
// memory file.
void ReadBounded(const std::string& path, const std::u16string& name, int fd,
                 const Limits& limits) {
  static const char kSignature[] = "GIF";
  constexpr size_t kSignatureSize = sizeof kSignature - 1;
  V_MemoryFileSet(name.c_str(), nullptr, 0);
  V_HFILE out = V_RedirectedOpen(name.c_str(), V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  struct Undo {
    const std::u16string& name;
    V_HFILE& out;
    bool done = false;
    ~Undo() {
      if (out != V_INVALID_HFILE) V_RedirectedClose(out);
      if (!done) V_MemoryFileRemove(name.c_str());
    }
  } undo{name, out};
  if (out == V_INVALID_HFILE) throw Error(path, FILTER_OPEN_FAILED, "cannot hold the input");
  char head[kSignatureSize] = {};
  uint64_t total = 0;
  std::vector<char> chunk(size_t(1) << 16);
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(path, FILTER_READ_FAILED, "cannot read: " + SystemReason(errno));
    if (got == 0) break;
    if (total + uint64_t(got) > limits.maxStreamBytes)
      throw LimitExceeded(path, FILTER_READ_FAILED, LimitExceeded::Kind::kStreamBytes,
                          total + uint64_t(got), limits.maxStreamBytes,
                          "more than " + std::to_string(limits.maxStreamBytes) +
                              " bytes, the limit for a GIF read as a stream");
    // The signature is looked at as soon as its bytes are in, so that a
    // stream of anything else is refused before it costs memory.
    if (total < kSignatureSize) {
      const size_t now = std::min(kSignatureSize - size_t(total), size_t(got));
      std::memcpy(head + total, chunk.data(), now);
      if (std::memcmp(head, kSignature, size_t(total) + now) != 0)
        throw Error(path, FILTER_BAD_FORMAT, "not a GIF file");
    }
    if (V_RedirectedWrite(out, chunk.data(), uint32_t(got)) != uint32_t(got))
      throw Error(path, FILTER_READ_FAILED, "cannot hold the input: not enough memory");
    total += uint64_t(got);
  }
  if (total == 0) throw Error(path, FILTER_BAD_FORMAT, "the file is empty, not a GIF file");
  const V_HFILE closing = out;
  out = V_INVALID_HFILE;
  if (const int error = V_RedirectedCloseWithError(closing))
    throw Error(path, FILTER_READ_FAILED, "cannot hold the input: " + SystemReason(error));
  undo.done = true;
}

// Standard input that is a file from its start (vgif info - <anim.gif) is
// read in place, as any file is: "-" becomes a second name of it. False
// when it is no such file.
bool AliasStandardInputFile(const std::u16string& name) {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::lseek(STDIN_FILENO, 0, SEEK_CUR) != 0)
    return false;
  const V_HFILE file = V_RedirectedOpen(u"/proc/self/fd/0", V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) return false;
  const bool aliased = V_FileAliasSet(name.c_str(), file) == 1;  // the alias keeps the file open
  V_RedirectedClose(file);
  return aliased;
}

}  // namespace

void ReadStreamInput(const std::string& path, const Limits& limits) {
  // Readers of one name on several threads read the stream once.
  static std::mutex mutex;
  static bool standardInputAliased = false;
  std::lock_guard lock(mutex);
  const std::u16string name = ToUtf16(path);
  if (V_MemoryFileGet(name.c_str(), nullptr, 0) >= 0) return;  // read already, or the host's own
  int fd = -1;
  bool owned = false;
  if (path == "-") {
    if (standardInputAliased || (standardInputAliased = AliasStandardInputFile(name))) return;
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
  ReadBounded(path, name, fd, limits);
}

}  // namespace Vantor::Gif::detail
