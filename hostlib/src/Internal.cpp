#include "Internal.h"

#include <cerrno>
#include <cstring>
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

}  // namespace Vantor::Gif::detail
