/*
 * Gives the host library one process-wide codec, loaded on first use, along with name conversion,
 * errno sentences and self-removing temporary files.
 */
#include "Internal.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "CodecModule.h"
#include "Utf.h"
#include "vantor/gif/Errors.h"

namespace Vantor::Gif::detail {

Vantor::Internal::DefaultCodec& Codec() {
  static std::once_flag once;
  static std::unique_ptr<Vantor::Codecs::CodecModule> module;
  static std::string error;
  // Runs once even when it yields null: later calls do not retry, but throw again with the error
  // kept here.
  std::call_once(once, [] { module = Vantor::Codecs::CodecModule::LoadGif(&error); });
  if (!module) throw Error("", 0, error.empty() ? "cannot load the GIF codec module" : error);
  return module->codec();
}

std::u16string ToUtf16(const std::string& text) {
  return Vantor::Utf::BytesToUtf16(text);
}

ScratchFile::ScratchFile(const char* what) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("vgif-" + std::string(what) + "-XXXXXX")).string();
  // mkstemp replaces the X's in place, so pattern then holds the real name.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw Error("", 0, "cannot make a temporary file: " + SystemReason(errno));
  ::close(fd);
  path_ = pattern;
}

ScratchFile::~ScratchFile() {
  ::unlink(path_.c_str());
}

std::string SystemReason(int error) {
  // An errno of 0 is reported as EIO, so a failure never reads as success.
  return std::strerror(error ? error : EIO);
}

}  // namespace Vantor::Gif::detail
