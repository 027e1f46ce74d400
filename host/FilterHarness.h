// The host's side of a filter's records in its smallest form, for the
// programs that drive a filter directly: the tests, the fuzz targets and the
// bench. `Filter` is anything with the entry points as members: a loaded
// codec (DefaultCodec) or LinkedFilter, the entry points of a filter linked
// into the program.
#pragma once

#include <cstdint>

#include "VantorHost.h"
#include "VantorRecords.h"

namespace Vantor::Harness {

struct LinkedFilter {
  int32_t (*fltInfo)(_INFODISPATCH*);
  int32_t (*fltLoad)(_LOADDISPATCH*);
  int32_t (*fltFreeData)(void*, int32_t);
  int32_t (*fltSave)(_SAVEDISPATCH*);
};

// Bytes of a bitmap row: `width` pixels at `bitsPerPixel`, padded to whole
// 32-bit words as the kernel's bitmaps keep them.
constexpr uint32_t PaddedBytesPerLine(int64_t width, int64_t bitsPerPixel) {
  return uint32_t(((width * bitsPerPixel + 31) / 32) * 4);
}
static_assert(PaddedBytesPerLine(1, 1) == 4 && PaddedBytesPerLine(33, 1) == 8);
static_assert(PaddedBytesPerLine(5, 8) == 8 && PaddedBytesPerLine(3, 4) == 4);

// fltInfo on a handle of its own, opened here and closed afterwards, as a
// host asks for a page; FILTER_OPEN_FAILED when `name` does not open.
template <class Filter>
int32_t InfoOnce(Filter& filter, const char16_t* name, _FILEINFO* info, _INFOLOADSTATE* state,
                 _LOADFILEOPTION* options) {
  V_HFILE file = V_RedirectedOpen(name, V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) return FILTER_OPEN_FAILED;
  _INFODISPATCH dispatch{};
  dispatch.FileHandle = file;
  dispatch.FileInfo = info;
  dispatch.LoadState = state;
  dispatch.LoadOptions = options;
  const int32_t status = filter.fltInfo(&dispatch);
  V_RedirectedClose(file);
  return status;
}

// Hands back the scan a state still holds, as a host does when it is done
// with the file.
template <class Filter>
void ReleaseScan(Filter& filter, _INFOLOADSTATE* state) {
  if (state->Scan != nullptr) (void)filter.fltFreeData(state->Scan, DATATYPE_GLOBAL_MEMORY);
  state->Scan = nullptr;
}

// The `width` indices of a row packed at `bitsPerPixel` (1 to 7), most
// significant bit first; no byte past the one holding the last pixel is read.
inline void UnpackRow(const uint8_t* row, int32_t width, int32_t bitsPerPixel, uint8_t* out) {
  const uint32_t mask = (1u << bitsPerPixel) - 1;
  for (int32_t x = 0; x < width; ++x) {
    const uint64_t bit = uint64_t(x) * uint64_t(bitsPerPixel);
    const uint64_t byte = bit / 8;
    const uint32_t offset = uint32_t(bit % 8);
    // The pixel lies within the 16 bits starting at its first byte.
    uint32_t unit = uint32_t(row[byte]) << 8;
    if (offset + uint32_t(bitsPerPixel) > 8) unit |= row[byte + 1];
    out[x] = uint8_t((unit >> (16 - offset - uint32_t(bitsPerPixel))) & mask);
  }
}

}  // namespace Vantor::Harness
