// ScanPages and fltInfo: describe one page of a GIF file.
#include "Gif.h"

GIF_EXPORT int32_t fltInfo(_INFODISPATCH* info) {
  if (info == nullptr) return FILTER_NULL_RECORD;
  return FILTER_BAD_FORMAT;  // the scanner is not built yet
}
