/*
 * Bridges the framework's virtual calls to the filter's exported C functions, handing back their
 * status unchanged. The leading :: is essential: without it each name would find the method itself
 * and recurse forever.
 */
#include "GifCodec.h"

#include "Gif.h"

namespace Vantor::Codecs::Gif {

GifCodec::GifCodec() : DefaultCodec() {}

int32_t GifCodec::fltInfo(_INFODISPATCH* info) {
  return ::fltInfo(info);
}
int32_t GifCodec::fltLoad(_LOADDISPATCH* load) {
  return ::fltLoad(load);
}
int32_t GifCodec::fltFreeData(void* data, DATATYPE dataType) {
  return ::fltFreeData(data, dataType);
}
int32_t GifCodec::fltSave(_SAVEDISPATCH* save) {
  return ::fltSave(save);
}
int32_t GifCodec::fltComment(_COMMENTDISPATCH* comment) {
  return ::fltComment(comment);
}
int32_t GifCodec::fltDeletePage(_DELETEPAGEDISPATCH* deletePage) {
  return ::fltDeletePage(deletePage);
}

}  // namespace Vantor::Codecs::Gif
