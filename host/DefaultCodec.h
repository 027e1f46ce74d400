// Base class of every codec the host's codec framework instantiates, and the
// factory each codec module exports.
#pragma once

#include <cstdint>

#include "VantorRecords.h"

namespace Vantor::Internal {

class DefaultCodec {
 public:
  DefaultCodec() = default;
  DefaultCodec(const DefaultCodec&) = delete;
  DefaultCodec& operator=(const DefaultCodec&) = delete;
  virtual ~DefaultCodec() = default;

  virtual int32_t fltInfo(_INFODISPATCH* info) = 0;
  virtual int32_t fltLoad(_LOADDISPATCH* load) = 0;
  virtual int32_t fltFreeData(void* data, DATATYPE dataType) = 0;
  virtual int32_t fltSave(_SAVEDISPATCH* save) = 0;
  virtual int32_t fltComment(_COMMENTDISPATCH* comment) = 0;
  virtual int32_t fltDeletePage(_DELETEPAGEDISPATCH* deletePage) = 0;
};

}  // namespace Vantor::Internal

// Factory symbols a codec module exports with C linkage.
using VANTOR_CREATE_CODEC = Vantor::Internal::DefaultCodec* (*)();
using VANTOR_DESTROY_CODEC = void (*)(Vantor::Internal::DefaultCodec*);
#define VANTOR_CREATE_CODEC_SYMBOL "VantorCreateCodec"
#define VANTOR_DESTROY_CODEC_SYMBOL "VantorDestroyCodec"
