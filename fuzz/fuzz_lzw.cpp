// The LZW decoder alone on a raw code stream: the first byte picks the
// minimum code size (0 to 12), the second the pixels asked for per call;
// the rest is the data sub-blocks, served from a memory file.
#include "FuzzHost.h"
#include "SaveHelpers.h"

namespace {

constexpr char16_t kName[] = u"mem:fuzz-lzw.bin";
constexpr int32_t kMaxCodeSize = 12;
constexpr int32_t kMaxPixels = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int32_t minCodeSize = data[0] % (kMaxCodeSize + 1);
  const int32_t perCall = data[1] == 0 ? 0 : 1 + (int32_t(data[1]) * 37) % 1500;
  fuzzhost::PutFile(kName, data + 2, size - 2);

  std::vector<LzwTableEntry> table(kLzwTableEntries, LzwTableEntry{0, 0});
  std::vector<uint32_t> stack(kLzwStackEntries);
  // Exactly perCall bytes, so that a write past the row is caught.
  std::vector<uint8_t> row(size_t(perCall > 0 ? perCall : 1));
  lzw_decoder decoder{};
  decoder.StackSize = kLzwStackEntries;
  (void)InitDecoder(&decoder, minCodeSize, table.data(), stack.data());

  V_HFILE file = V_RedirectedOpen(kName, V_OPEN_READ, V_SHARE_READ);
  if (file == V_INVALID_HFILE) fuzzhost::Fail("memory file does not open");
  // An independent decoder's reading of the same code stream: where it
  // decodes the stream cleanly, the filter's decoder must give the same
  // pixels.
  const testgif::Bytes blocks(data + 2, data + size);
  const testgif::SubBlockList list = testgif::ReadSubBlocks(blocks, 0, true);
  testgif::CodeTrace trace;
  if (list.ok) trace = testgif::TraceCodeStream(list.data, minCodeSize);
  const bool compare = list.ok && trace.ok && perCall > 0 && minCodeSize >= 2;
  std::vector<uint8_t> decoded;

  int32_t status = 0;
  int32_t calls = 0;
  for (int32_t done = 0; done < kMaxPixels && status == 0; done += perCall > 0 ? perCall : 1) {
    status = DecodePixels(&decoder, file, table.data(), stack.data(), row.data(), perCall);
    if (status == 0 && compare) decoded.insert(decoded.end(), row.begin(), row.end());
    if (decoder.StackTop < stack.data() || decoder.StackTop > stack.data() + kLzwStackEntries)
      fuzzhost::Fail("stack pointer outside the stack");
    if (decoder.CodeWidth < 1 || decoder.CodeWidth > kMaxCodeSize + 1)
      fuzzhost::Fail("code width", decoder.CodeWidth);
    if (decoder.NextCode > kLzwTableEntries && decoder.NextCode != decoder.ClearCode + 2)
      fuzzhost::Fail("next code", decoder.NextCode);
    if (perCall == 0 && ++calls > 4) break;
  }
  switch (status) {
    case 0:
    case FILTER_READ_FAILED:
    case FILTER_BAD_FORMAT:
    case FILTER_DECODER_OVERFLOW:
      break;
    default:
      fuzzhost::Fail("DecodePixels result", status);
  }
  V_RedirectedClose(file);
  fuzzhost::CheckKernelClean(0);
  if (compare) {
    // A call that meets the end code before its last pixel fails like one
    // that runs out of data, and a call that fails hands over nothing: the
    // pixels of the calls that succeeded are compared with the reference's.
    const size_t n = std::min(decoded.size(), trace.pixels.size());
    for (size_t i = 0; i < n; ++i) {
      if (decoded[i] != trace.pixels[i]) fuzzhost::Fail("pixel differs from the reference", i);
    }
  }
  return 0;
}
