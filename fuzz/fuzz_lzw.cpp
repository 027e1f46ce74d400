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

  // An independent decoder's reading of the same code stream: where it
  // decodes the stream cleanly, the filter's decoder must give the same
  // pixels.
  const testgif::Bytes blocks(data + 2, data + size);
  const testgif::SubBlockList list = testgif::ReadSubBlocks(blocks, 0, true);
  testgif::CodeTrace trace;
  if (list.ok) trace = testgif::TraceCodeStream(list.data, minCodeSize);
  const bool compare = list.ok && trace.ok && perCall > 0 && minCodeSize >= 2;

  // One decode of the whole stream over a table and stack whose memory
  // held the given values before InitDecoder; every call's row buffer and
  // result, in order.
  struct Run {
    int32_t status = 0;
    std::vector<uint8_t> rows;     // every call's row buffer as it was left
    std::vector<uint8_t> decoded;  // the rows of the calls that succeeded
  };
  auto decode = [&](LzwTableEntry tableFill, uint32_t stackFill) {
    Run run;
    std::vector<LzwTableEntry> table(kLzwTableEntries, tableFill);
    std::vector<uint32_t> stack(kLzwStackEntries, stackFill);
    // Exactly perCall bytes, so that a write past the row is caught.
    std::vector<uint8_t> row(size_t(perCall > 0 ? perCall : 1));
    lzw_decoder decoder{};
    decoder.StackSize = kLzwStackEntries;
    (void)InitDecoder(&decoder, minCodeSize, table.data(), stack.data());
    V_HFILE file = V_RedirectedOpen(kName, V_OPEN_READ, V_SHARE_READ);
    if (file == V_INVALID_HFILE) fuzzhost::Fail("memory file does not open");
    int32_t calls = 0;
    for (int32_t done = 0; done < kMaxPixels && run.status == 0;
         done += perCall > 0 ? perCall : 1) {
      run.status = DecodePixels(&decoder, file, table.data(), stack.data(), row.data(), perCall);
      run.rows.insert(run.rows.end(), row.begin(), row.end());
      if (run.status == 0 && compare) run.decoded.insert(run.decoded.end(), row.begin(), row.end());
      if (decoder.StackTop < stack.data() || decoder.StackTop > stack.data() + kLzwStackEntries)
        fuzzhost::Fail("stack pointer outside the stack");
      if (decoder.CodeWidth < 1 || decoder.CodeWidth > kMaxCodeSize + 1)
        fuzzhost::Fail("code width", decoder.CodeWidth);
      if (decoder.NextCode > kLzwTableEntries && decoder.NextCode != decoder.ClearCode + 2)
        fuzzhost::Fail("next code", decoder.NextCode);
      if (perCall == 0 && ++calls > 4) break;
    }
    V_RedirectedClose(file);
    return run;
  };

  const Run run = decode(LzwTableEntry{0, 0}, 0);
  // The table's memory is never cleared for a page: over memory that held
  // anything else the decoder must read only what it wrote, and give the
  // same rows and results as over zeros.
  const uint32_t salt = size > 2 ? uint32_t(data[2]) * 0x01010101u : 0xA5A5A5A5u;
  const Run filled = decode(LzwTableEntry{int32_t(salt % 4096), int32_t(salt >> 24)}, ~salt);
  if (filled.status != run.status) fuzzhost::Fail("result depends on the table's memory");
  if (filled.rows != run.rows) fuzzhost::Fail("rows depend on the table's memory");

  const int32_t status = run.status;
  const std::vector<uint8_t>& decoded = run.decoded;
  switch (status) {
    case 0:
    case FILTER_READ_FAILED:
    case FILTER_BAD_FORMAT:
    case FILTER_DECODER_OVERFLOW:
      break;
    default:
      fuzzhost::Fail("DecodePixels result", status);
  }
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
