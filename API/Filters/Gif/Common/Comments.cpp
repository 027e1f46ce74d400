// fltComment: the comment extension in force at a page.
#include "Gif.h"

GIF_EXPORT int32_t fltComment(_COMMENTDISPATCH* comment) {
  if (comment == nullptr) return FILTER_NULL_RECORD;
  return FILTER_BAD_FORMAT;  // the comment reader is not built yet
}
