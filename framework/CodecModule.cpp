/*
 * Opens a shared library, looks up its create and destroy functions and makes one codec with them.
 * The CodecModule owns both handle and codec, so a reference from codec() must not outlive it. A
 * failed step returns null, and the destructor of the half-built object undoes only what had
 * succeeded.
 */
#include "CodecModule.h"

#include <dlfcn.h>

#include <cstdlib>

namespace Vantor::Codecs {

namespace {
constexpr const char* kGifModuleName = "libVantor.Codecs.Gif.so";

std::string ThisLibraryDirectory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ThisLibraryDirectory), &info) == 0 || !info.dli_fname)
    return {};
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  // With no slash in the name, "." keeps one in the joined path, so dlopen opens that file instead
  // of searching the library directories.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}
}  // namespace

std::string CodecModule::DefaultGifModulePath() {
  // An empty variable counts as unset.
  if (const char* env = std::getenv("VANTOR_GIF_MODULE"); env && *env) return env;
  std::string dir = ThisLibraryDirectory();
  if (dir.empty()) dir = VANTOR_DEFAULT_MODULE_DIR;
  return dir + "/" + kGifModuleName;
}

std::unique_ptr<CodecModule> CodecModule::LoadGif(std::string* error) {
  return Load(DefaultGifModulePath(), error);
}

std::unique_ptr<CodecModule> CodecModule::Load(const std::string& path, std::string* error) {
  std::unique_ptr<CodecModule> module(new CodecModule());
  module->path_ = path;
  // RTLD_NOW makes unresolved symbols fail here, not at a later call into the codec.
  module->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module->handle_) {
    if (error) *error = std::string("cannot load codec module: ") + dlerror();
    return nullptr;
  }
  auto create =
      reinterpret_cast<VANTOR_CREATE_CODEC>(dlsym(module->handle_, VANTOR_CREATE_CODEC_SYMBOL));
  module->destroy_ =
      reinterpret_cast<VANTOR_DESTROY_CODEC>(dlsym(module->handle_, VANTOR_DESTROY_CODEC_SYMBOL));
  if (!create || !module->destroy_) {
    if (error) *error = "codec module " + path + " has no codec factory";
    return nullptr;
  }
  module->codec_ = create();
  if (!module->codec_) {
    if (error) *error = "codec module " + path + " could not create its codec";
    return nullptr;
  }
  return module;
}

CodecModule::~CodecModule() {
  // The codec goes first, because destroy_ points into the library that dlclose may unmap.
  if (codec_ && destroy_) destroy_(codec_);
  if (handle_) dlclose(handle_);
}

}  // namespace Vantor::Codecs
