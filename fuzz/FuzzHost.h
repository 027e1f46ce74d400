// Shared pieces of the fuzz targets: the fuzzed bytes as a kernel memory
// file, the checks that every call released what it took, and a minimal
// host for loads (row sink) and saves (prepare, row and release callbacks).
//
// A broken invariant aborts the process, so that the fuzzer records the
// input and the replay programs stop on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FilterHarness.h"
#include "Gif.h"
#include "VantorHost.h"

namespace fuzzhost {

[[noreturn]] inline void Fail(const char* what, int64_t value = 0) {
  std::fprintf(stderr, "fuzz invariant broken: %s (%lld)\n", what, static_cast<long long>(value));
  std::abort();
}

inline uint64_t OpenHandles() {
  V_FILESTATS stats{};
  V_GetFileStats(&stats);
  return stats.openHandles;
}

// Nothing the filter takes may outlive a call: no local block, no handle,
// no drawing object, and no global block beyond the ScanRecords that states
// still hold.
inline void CheckKernelClean(uint64_t scanRecordsKept) {
  const uint64_t local = V_LiveBlockCount(V_BLOCK_LOCAL);
  if (local != 0) Fail("local blocks left allocated", int64_t(local));
  const uint64_t global = V_LiveBlockCount(V_BLOCK_GLOBAL);
  if (global != scanRecordsKept) Fail("global blocks not held by a state", int64_t(global));
  const uint64_t handles = OpenHandles();
  if (handles != 0) Fail("file handles left open", int64_t(handles));
  const uint64_t drawing = V_LiveDrawObjectCount();
  if (drawing != 0) Fail("drawing objects left alive", int64_t(drawing));
}

// A cheap hash of the input that picks faults and variations.
inline uint32_t Hash(const uint8_t* data, size_t size) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash;
}

// The filter linked into the fuzz targets, for the harness.
inline constexpr Vantor::Harness::LinkedFilter kLinkedFilter{&fltInfo, &fltLoad, &fltFreeData,
                                                             &fltSave};

inline void PutFile(const char16_t* name, const uint8_t* data, size_t size) {
  V_MemoryFileSet(name, data, size);
}

inline std::vector<uint8_t> GetFile(const char16_t* name) {
  const int64_t size = V_MemoryFileGet(name, nullptr, 0);
  if (size < 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  V_MemoryFileGet(name, bytes.data(), bytes.size());
  return bytes;
}

// Codes a load may end with (from the filter's table of results), plus
// the row callback's own stop value.
inline bool IsLoadResult(int32_t status, int32_t callbackStop) {
  switch (status) {
    case FILTER_SUCCESS:
    case FILTER_NO_MEMORY:
    case FILTER_READ_FAILED:
    case FILTER_BAD_FORMAT:
    case FILTER_DECODER_OVERFLOW:
    case kGifEndOfFile:
      return true;
    default:
      return status == callbackStop;
  }
}

// --- Load host ------------------------------------------------------------

// Rows are bounded by the host: a page's bitmap is never larger than this
// in either direction, and a plain-text grid (whose size the file alone
// sets) is cut off after this many rows by the callback.
inline constexpr int32_t kMaxSide = 1024;
inline constexpr int32_t kRowStop = -4242;
inline constexpr int64_t kMaxTextPixels = int64_t(1)
                                          << 22;  // what the callback returns to stop a load

struct RowSink {
  uint32_t bytesPerLine = 0;
  int32_t height = 0;
  int32_t rows = 0;
  uint32_t checksum = 0;
};

inline int32_t SinkRow(_FILEINFO*, _BITMAPHANDLE*, uint8_t* row, uint32_t flags, int32_t rowIndex,
                       uint32_t count, uint64_t userData) {
  auto* sink = reinterpret_cast<RowSink*>(static_cast<uintptr_t>(userData));
  if (count != 1) Fail("row count other than 1", count);
  if ((flags & FILTER_ROW_ALWAYS) != FILTER_ROW_ALWAYS) Fail("row flags without 3", flags);
  if (((flags & FILTER_ROW_FIRST) != 0) != (rowIndex == 0)) Fail("first-row flag", rowIndex);
  // Read every byte the host may take from the row, so that a row buffer
  // shorter than one bitmap row shows up as an overread.
  for (uint32_t i = 0; i < sink->bytesPerLine; ++i) sink->checksum += row[i];
  if (++sink->rows >= kMaxSide) return kRowStop;
  return FILTER_SUCCESS;
}

inline int32_t Clamp(int64_t value, int32_t low, int32_t high) {
  if (value < low) return low;
  if (value > high) return high;
  return int32_t(value);
}

// Sets up a bitmap for the page that info describes, as a host does, within
// the host's size bounds.
inline void SetUpBitmap(_BITMAPHANDLE* bitmap, const _FILEINFO& info, int32_t bitsPerPixel) {
  std::memset(bitmap, 0, sizeof(*bitmap));
  bitmap->Width = Clamp(info.Width, 0, kMaxSide);
  bitmap->Height = Clamp(info.Height, 0, kMaxSide);
  bitmap->BitsPerPixel = bitsPerPixel;
  bitmap->BytesPerLine = Vantor::Harness::PaddedBytesPerLine(bitmap->Width, bitsPerPixel);
}

// --- Save host ------------------------------------------------------------

struct SaveHost {
  _BITMAPHANDLE bitmap{};
  _SAVEFILESTRUCT saveFile{};
  std::vector<uint8_t> pixels;  // rows of BytesPerLine bytes
  int32_t prepareCalls = 0;
  int32_t releaseCalls = 0;
  int32_t rowCalls = 0;
};

inline int32_t SavePrepare(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** prepared, int32_t,
                           uint32_t* flags, uint64_t, int32_t, uint64_t hostData1, uint64_t,
                           _SAVEFILESTRUCT** saveFile) {
  auto* host = reinterpret_cast<SaveHost*>(static_cast<uintptr_t>(hostData1));
  if (flags == nullptr) Fail("prepare without flags");
  ++host->prepareCalls;
  *prepared = bitmap;
  *saveFile = &host->saveFile;
  return FILTER_SUCCESS;
}

// The release callback gets no host value; the bitmap is the first member
// of the host record.
inline int32_t SaveRelease(_BITMAPHANDLE* bitmap, _BITMAPHANDLE**, uint32_t*, uint64_t,
                           _SAVEFILESTRUCT**) {
  auto* host = reinterpret_cast<SaveHost*>(bitmap);
  ++host->releaseCalls;
  return 1;
}

inline int32_t SaveRow(_BITMAPHANDLE* bitmap, _BITMAPHANDLE*, uint8_t* row, int32_t storageRow,
                       int32_t rowCount, uint32_t, uint64_t hostData1, uint64_t, _SAVEFILESTRUCT*) {
  auto* host = reinterpret_cast<SaveHost*>(static_cast<uintptr_t>(hostData1));
  ++host->rowCalls;
  if (rowCount != 1 || storageRow < 0 || storageRow >= bitmap->Height)
    Fail("save row out of range", storageRow);
  std::memcpy(row, host->pixels.data() + size_t(storageRow) * bitmap->BytesPerLine,
              bitmap->BytesPerLine);
  return FILTER_SUCCESS;
}

static_assert(offsetof(SaveHost, bitmap) == 0);

// A small page of width x height pixels at bitsPerPixel, pattern from seed.
inline void SetUpSaveHost(SaveHost* host, int32_t width, int32_t height, int32_t bitsPerPixel,
                          uint32_t seed) {
  host->bitmap.Width = width;
  host->bitmap.Height = height;
  host->bitmap.BitsPerPixel = bitsPerPixel;
  host->bitmap.BytesPerLine = Vantor::Harness::PaddedBytesPerLine(width, bitsPerPixel);
  host->bitmap.RowOrder = ROW_ORDER_TOP_DOWN;
  host->pixels.assign(size_t(host->bitmap.BytesPerLine) * size_t(height), 0);
  for (size_t i = 0; i < host->pixels.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    host->pixels[i] = uint8_t(seed >> 16);
  }
  const int32_t colors = 1 << bitsPerPixel;
  for (int32_t i = 0; i < colors; ++i)
    host->saveFile.Palette[i] = tagRGBQUAD{uint8_t(i * 7), uint8_t(i * 3), uint8_t(i), 0};
  host->saveFile.ColorCount = colors;
}

}  // namespace fuzzhost
