// Where the decoder's codes come from: the image's data sub-blocks, read
// into the decoder record's bit buffer as the codes need them.
//
// The bit buffer holds two bytes carried over from the previous fill, then
// the data of one sub-block (of two when the first was too short for the
// next code).
#pragma once

#include "Gif.h"
#include "LzwStatus.h"

namespace lzw {

inline constexpr int32_t kCarriedBytes = 2;
// TerminatorSeen's value once a sub-block came short of its length: its
// bytes were taken, and no more data follows.
inline constexpr uint32_t kSubBlockCut = 2;

enum class Fill : int32_t {
  kReady,      // the next code can be read (possibly as the exactly fitting last code)
  kEnded,      // the data ended before it
  kReadError,  // a sub-block could not be read
};

// Refills the bit buffer so that a code of CodeWidth bits can be read.
[[nodiscard]] Fill FillBits(lzw_decoder* decoder, V_HFILE file);

}  // namespace lzw
