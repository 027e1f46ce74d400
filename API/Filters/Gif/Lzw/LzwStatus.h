// The LZW unit's own results. The coders report what went wrong in their
// terms; the filter's FILTER_* code is chosen once, at the unit's entry
// points (LzwEncode, DecodePixels), by ToFilterStatus.
#pragma once

#include <cstdint>

#include "Gif.h"

enum class [[nodiscard]] LzwStatus : int32_t{
    kOk,
    kWriteFailed,      // a sub-block could not be written whole
    kRowRefused,       // the host's row callback failed; its own result goes on
    kPixelOutOfRange,  // a row held a pixel the page's colour table does not have
    kReadFailed,       // the data ended early, or a sub-block could not be read
    kEndedEarly,       // an end code before the last pixel asked for
    kBadStream,        // a code no table can have, or clear codes up to the end
    kStackOverflow,    // a string longer than the pixel stack
};

// The filter's code for a result; hostStatus is the row callback's own
// result, passed on for kRowRefused.
constexpr int32_t ToFilterStatus(LzwStatus status, int32_t hostStatus = FILTER_SUCCESS) {
  switch (status) {
    case LzwStatus::kOk:
      return FILTER_SUCCESS;
    case LzwStatus::kWriteFailed:
      return FILTER_WRITE_FAILED;
    case LzwStatus::kRowRefused:
      return hostStatus;
    case LzwStatus::kPixelOutOfRange:
      return FILTER_BAD_BITS_PER_PIXEL;
    case LzwStatus::kReadFailed:
    case LzwStatus::kEndedEarly:
      return FILTER_READ_FAILED;
    case LzwStatus::kBadStream:
      return FILTER_BAD_FORMAT;
    case LzwStatus::kStackOverflow:
      return FILTER_DECODER_OVERFLOW;
  }
  return FILTER_BAD_FORMAT;
}
