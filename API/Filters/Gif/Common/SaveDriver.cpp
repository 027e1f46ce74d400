// fltSave: write one bitmap as one GIF page.
#include "Gif.h"

GIF_EXPORT int32_t fltSave(_SAVEDISPATCH* save) {
  if (save == nullptr) return FILTER_NULL_RECORD;
  return FILTER_WRITE_FAILED;  // the save driver is not built yet
}
