// RenderPlainText placeholder until the renderer lands: plain-text pages fail.
#include "Gif.h"

int32_t RenderPlainText(_LOADDISPATCH*, V_HFILE, const _GIFTEXTHEAD*) { return FILTER_BAD_FORMAT; }
