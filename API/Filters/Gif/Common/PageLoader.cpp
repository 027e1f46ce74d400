// fltLoad: decode one page and deliver it row by row.
#include "Gif.h"

GIF_EXPORT int32_t fltLoad(_LOADDISPATCH* load) {
  if (load == nullptr) return FILTER_NULL_RECORD;
  V_HFILE file = V_RedirectedOpen(load->FileName, V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) return FILTER_OPEN_FAILED;
  V_RedirectedClose(file);
  return FILTER_BAD_FORMAT;  // the loader is not built yet
}
