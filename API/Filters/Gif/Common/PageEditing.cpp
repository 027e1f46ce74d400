// Page locating, moving a file's tail, and fltDeletePage.
#include "Gif.h"

GIF_EXPORT int32_t fltDeletePage(_DELETEPAGEDISPATCH* deletePage) {
  if (deletePage == nullptr) return FILTER_NULL_RECORD;
  V_HFILE file = V_RedirectedOpen(deletePage->FileName, V_OPEN_READWRITE, V_SHARE_EXCLUSIVE);
  if (file == V_INVALID_HFILE) return FILTER_OPEN_WRITE_FAILED;
  V_RedirectedClose(file);
  return FILTER_PAGE_NOT_FOUND;  // the page editor is not built yet
}
