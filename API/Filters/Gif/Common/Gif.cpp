// fltFreeData: releases the scan records the filter leaves with the host.
#include "Gif.h"

GIF_EXPORT int32_t fltFreeData(void* data, int32_t dataType) {
  if (dataType == DATATYPE_GLOBAL_MEMORY && data != nullptr) GIF_GLOBAL_FREE(data);
  return FILTER_SUCCESS;
}
