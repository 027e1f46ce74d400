// The LZW encoder against the plain, slow coder of the tests
// (LzwReferenceCoder.h): the stream must be the same byte for byte, whatever
// the pixels, the depth, the row length, the row order and the tables. The
// first byte picks the depth (1 to 8 bits), the second the row length (1 to
// 256), the third the shape: interlaced, bottom-up storage, pixels biased
// to 0 (which reaches the standard hash's forgetting of the string "0 after
// 0"), the data repeated eight times (which fills and clears the table), and
// one of the record's other table set-ups. The rest are the pixels.
#include <vector>

#include "FuzzHost.h"
#include "LzwReferenceCoder.h"

namespace {

enum : uint8_t {
  kInterlaced = 1,
  kBottomUp = 2,
  kZeroBiased = 4,
  kRepeated = 8,
  kOtherTables = 16,
};

// Table set-ups other than the save driver's, which take the general path.
const testgif::Config kOtherConfigs[] = {{5003, 11, 2048}, {8191, 12, 4096}, {4099, 12, 4096}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int bitsPerPixel = 1 + data[0] % 8;
  const int width = 1 + data[1];
  const uint8_t shape = data[2];
  const uint32_t mask = (1u << bitsPerPixel) - 1;

  std::vector<uint8_t> pixels;
  const int copies = shape & kRepeated ? 8 : 1;
  for (int copy = 0; copy < copies; ++copy) {
    for (size_t i = 3; i < size; ++i) {
      const uint8_t byte = data[i];
      const bool zero = (shape & kZeroBiased) != 0 && (byte & 0x80) == 0;
      pixels.push_back(zero ? 0 : uint8_t(byte & mask));
    }
  }
  testgif::IndexedImage image;
  image.width = width;
  image.height = int((pixels.size() + size_t(width) - 1) / size_t(width));
  pixels.resize(size_t(image.width) * size_t(image.height), 0);
  image.pixels = std::move(pixels);
  image.palette.resize(size_t(1) << bitsPerPixel);
  for (size_t i = 0; i < image.palette.size(); ++i)
    image.palette[i] = testgif::Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)};

  testgif::Config config;
  if (shape & kOtherTables) config = kOtherConfigs[(shape >> 5) % 3];
  const bool interlaced = (shape & kInterlaced) != 0;
  const int rowOrder = shape & kBottomUp ? ROW_ORDER_BOTTOM_UP : ROW_ORDER_TOP_DOWN;

  int32_t status = 0;
  const testgif::Bytes actual =
      testgif::FastEncode(image, bitsPerPixel, interlaced, rowOrder, config, &status);
  if (status != FILTER_SUCCESS) fuzzhost::Fail("LzwEncode result", status);
  const testgif::Bytes expected = testgif::SlowEncode(image, bitsPerPixel, interlaced, config);
  if (actual != expected) {
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    fuzzhost::Fail("stream differs from the slow coder's at byte", int64_t(at));
  }
  fuzzhost::CheckKernelClean(0);
  return 0;
}
