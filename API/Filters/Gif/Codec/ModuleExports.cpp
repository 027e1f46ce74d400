// The module's codec factory, found by the framework by name.
#include <new>

#include "GifCodec.h"

extern "C" __attribute__((visibility("default"))) Vantor::Internal::DefaultCodec*
VantorCreateCodec() {
  return new (std::nothrow) Vantor::Codecs::Gif::GifCodec();
}

extern "C" __attribute__((visibility("default"))) void VantorDestroyCodec(
    Vantor::Internal::DefaultCodec* codec) {
  delete codec;
}
