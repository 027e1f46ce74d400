// The codec framework: loads a codec module with the dynamic loader, creates
// its codec object through the module's factory and hands it to callers.
#pragma once

#include <memory>
#include <string>

#include "DefaultCodec.h"

namespace Vantor::Codecs {

class __attribute__((visibility("default"))) CodecModule {
 public:
  // Loads the module at path; on failure returns null and sets *error.
  static std::unique_ptr<CodecModule> Load(const std::string& path, std::string* error);
  // Loads the GIF module: $VANTOR_GIF_MODULE if set, else the module beside
  // this library (build/lib or the install's library folder).
  static std::unique_ptr<CodecModule> LoadGif(std::string* error);
  static std::string DefaultGifModulePath();

  ~CodecModule();
  CodecModule(const CodecModule&) = delete;
  CodecModule& operator=(const CodecModule&) = delete;

  Vantor::Internal::DefaultCodec& codec() { return *codec_; }
  const std::string& path() const { return path_; }

 private:
  CodecModule() = default;
  void* handle_ = nullptr;
  Vantor::Internal::DefaultCodec* codec_ = nullptr;
  VANTOR_DESTROY_CODEC destroy_ = nullptr;
  std::string path_;
};

}  // namespace Vantor::Codecs
