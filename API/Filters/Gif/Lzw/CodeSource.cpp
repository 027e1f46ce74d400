#include "CodeSource.h"

namespace lzw {

Fill FillBits(lzw_decoder* decoder, V_HFILE file) {
  constexpr int32_t kCarriedBits = 8 * kCarriedBytes;
  uint8_t* input = decoder->InputBytes;
  input[0] = input[decoder->BufferedBytes - 2];
  input[1] = input[decoder->BufferedBytes - 1];
  int32_t length = ReadDataBlock(decoder, file, input + kCarriedBytes);
  if (length < 0) return Fill::kReadError;
  if (length == 0) decoder->DataDone = 1;
  decoder->BitPos += kCarriedBits - decoder->BitEnd;
  decoder->BufferedBytes = length + kCarriedBytes;
  decoder->BitEnd = 8 * decoder->BufferedBytes;
  if (decoder->BitPos + decoder->CodeWidth < decoder->BitEnd) return Fill::kReady;
  if (length != 0) {
    // The sub-block was too short for the code: a second one goes right
    // behind it. This happens only for a 1-byte sub-block, so the buffer
    // holds at most 2 + 1 + 255 bytes.
    int32_t second = ReadDataBlock(decoder, file, input + decoder->BufferedBytes);
    // A code that fits the first exactly is still read when the file ends
    // behind it; the next fill meets the failure again.
    if (second < 0)
      return decoder->BitPos + decoder->CodeWidth == decoder->BitEnd ? Fill::kReady
                                                                     : Fill::kReadError;
    if (second == 0) {
      decoder->DataDone = 1;
    } else {
      decoder->BufferedBytes += second;
      decoder->BitEnd += 8 * second;
      if (decoder->BitPos + decoder->CodeWidth < decoder->BitEnd) return Fill::kReady;
    }
  }
  // The data ended: a code that fits exactly is still read.
  return decoder->BitPos + decoder->CodeWidth == decoder->BitEnd ? Fill::kReady : Fill::kEnded;
}

}  // namespace lzw

int32_t ReadDataBlock(lzw_decoder* decoder, V_HFILE file, uint8_t* destination) {
  if (decoder->TerminatorSeen == lzw::kSubBlockCut) return FILTER_READ_FAILED;
  if (decoder->TerminatorSeen) return 0;
  uint8_t length = 0;
  if (V_RedirectedRead(file, &length, 1) != 1) return FILTER_READ_FAILED;
  if (length == 0) {
    decoder->TerminatorSeen = 1;
    return 0;
  }
  const uint32_t got = V_RedirectedRead(file, destination, length);
  if (got == length) return length;
  // A sub-block the file cuts short: the bytes it does hold still carry
  // codes, and the rows they complete are the file's. The next read fails.
  if (got == 0 || got > length) return FILTER_READ_FAILED;
  decoder->TerminatorSeen = lzw::kSubBlockCut;
  return int32_t(got);
}
