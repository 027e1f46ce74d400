// The codec object the host's codec framework instantiates: it only forwards
// each call to the filter's entry point of the same name.
#pragma once

#include "DefaultCodec.h"

namespace Vantor::Codecs::Gif {

class GifCodec final : public Vantor::Internal::DefaultCodec {
 public:
  GifCodec();
  int32_t fltInfo(_INFODISPATCH* info) override;
  int32_t fltLoad(_LOADDISPATCH* load) override;
  int32_t fltFreeData(void* data, DATATYPE dataType) override;
  int32_t fltSave(_SAVEDISPATCH* save) override;
  int32_t fltComment(_COMMENTDISPATCH* comment) override;
  int32_t fltDeletePage(_DELETEPAGEDISPATCH* deletePage) override;
};

}  // namespace Vantor::Codecs::Gif
