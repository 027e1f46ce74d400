#include "Internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "CodecModule.h"
#include "vantor/gif/Errors.h"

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
  std::u16string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    uint32_t c = s[i];
    size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
    bool valid = extra < 4 && i + extra < n;
    if (valid && extra > 0) {
      c &= 0x3Fu >> extra;
      for (size_t k = 1; k <= extra && valid; ++k) {
        valid = (s[i + k] & 0xC0) == 0x80;
        c = (c << 6) | (s[i + k] & 0x3Fu);
      }
      valid = valid && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    }
    if (!valid) {
      out.push_back(char16_t(0xFFFD));
      ++i;
      continue;
    }
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

namespace {
std::string SystemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}
}  // namespace

TempFile::TempFile(const std::string& target) : target_(target) {
  auto slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string pattern = dir + "." + base + ".vgif-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) throw Error(target, 0, SystemError("cannot create a temporary file beside it"));
  ::close(fd);
  path_ = name.data();
}

TempFile::~TempFile() {
  if (!committed_) ::unlink(path_.c_str());
}

void TempFile::CopyFromTarget() {
  int in = ::open(target_.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw Error(target_, 0, SystemError("cannot open"));
  int out = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) {
    ::close(in);
    throw Error(path_, 0, SystemError("cannot open"));
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(out, buffer.data() + done, size_t(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        ok = false;
        break;
      }
      done += put;
    }
    if (!ok) break;
  }
  std::string failure = ok ? std::string() : SystemError("cannot copy the file");
  ::close(in);
  if (::close(out) != 0 && ok) failure = SystemError("cannot copy the file");
  if (!failure.empty()) throw Error(target_, 0, failure);
}

void TempFile::Commit(unsigned mode) {
  if (::chmod(path_.c_str(), mode) != 0)
    throw Error(target_, 0, SystemError("cannot set the permissions of the new file"));
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    throw Error(target_, 0, SystemError("cannot move the new file into place"));
  committed_ = true;
}

unsigned NewFileMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666u & ~unsigned(mask);
}

unsigned ExistingFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw Error(path, 0, SystemError("cannot open"));
  if (!S_ISREG(st.st_mode)) throw Error(path, 0, "not a regular file");
  return unsigned(st.st_mode) & 07777u;
}

}  // namespace Vantor::Gif::detail
