// vgif-lzw-counts: decodes and encodes every picture of the bench's default
// corpus once through the codec module, with callgrind collecting only inside
// those calls, and dumps one profile per call ("decode NAME", "encode NAME").
// The instruction counts are exact and repeatable, so a change to the LZW
// coder can be compared case by case:
//   valgrind --tool=callgrind --collect-atstart=no
//     --callgrind-out-file=out/cg build/bin/vgif-lzw-counts [scale [name]]
// (one command line); with a name, only the pictures whose name contains it.
// Outside valgrind it runs the same calls and checks their results.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CodecModule.h"
#include "Corpus.h"
#include "Giflib.h"
#include "Ours.h"
#include "VantorHost.h"

namespace {

// The photo at 5 bits per pixel: the corpus has no page of 17 to 32 colours,
// which the encoder codes with a dictionary of its own.
bench::Sample FiveBitPhoto(const bench::Sample& photo) {
  bench::Sample sample;
  sample.name = "photo-5bit";
  sample.picture = photo.picture;
  sample.picture.name = sample.name;
  sample.picture.bitsPerPixel = 5;
  sample.picture.global.resize(32);
  for (bench::Page& page : sample.picture.pages) {
    for (uint8_t& pixel : page.pixels) pixel &= 31;
    if (!page.palette.empty()) page.palette.resize(32);
    if (page.transparent >= 32) page.transparent = -1;
  }
  bench::GiflibEncode(sample.picture, &sample.bytes);
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 0.5;
  const std::string only = argc > 2 ? argv[2] : "";
  std::string error;
  auto module = Vantor::Codecs::CodecModule::LoadGif(&error);
  if (!module) {
    std::fprintf(stderr, "vgif-lzw-counts: cannot load the GIF codec module: %s\n", error.c_str());
    return 1;
  }
  auto& codec = module->codec();
  int failures = 0;
  std::vector<bench::Sample> samples = bench::MakeDefaultCorpus(scale);
  if (!samples.empty()) samples.push_back(FiveBitPhoto(samples.front()));
  for (const bench::Sample& sample : samples) {
    if (sample.name.find(only) == std::string::npos) continue;
    const std::u16string input = u"mem:lzw-counts/in.gif";
    const std::u16string output = u"mem:lzw-counts/out.gif";
    V_MemoryFileSet(input.c_str(), sample.bytes.data(), sample.bytes.size());
    int32_t status = 0;
    CALLGRIND_TOGGLE_COLLECT;
    const bench::DecodeResult decoded = bench::OursDecode(codec, input, 8, &status);
    CALLGRIND_TOGGLE_COLLECT;
    const std::string decodeName = "decode " + sample.name;
    CALLGRIND_DUMP_STATS_AT(decodeName.c_str());
    const uint64_t expected = bench::PictureChecksum(sample.picture);
    if (!decoded.ok || decoded.checksum != expected) {
      std::fprintf(stderr, "%s: decode differs from the picture\n", sample.name.c_str());
      ++failures;
    }
    const bench::PackedPicture packed = bench::PackPicture(sample.picture);
    CALLGRIND_TOGGLE_COLLECT;
    const uint64_t size = bench::OursEncode(codec, sample.picture, packed, output, &status);
    CALLGRIND_TOGGLE_COLLECT;
    const std::string encodeName = "encode " + sample.name;
    CALLGRIND_DUMP_STATS_AT(encodeName.c_str());
    const bench::DecodeResult again = bench::OursDecode(codec, output, 8, &status);
    if (size == 0 || !again.ok || again.checksum != expected) {
      std::fprintf(stderr, "%s: encode does not decode to the picture\n", sample.name.c_str());
      ++failures;
    }
    std::printf("%s: %zu bytes in, %llu bytes out\n", sample.name.c_str(), sample.bytes.size(),
                static_cast<unsigned long long>(size));
    V_MemoryFileRemove(input.c_str());
    V_MemoryFileRemove(output.c_str());
  }
  return failures == 0 ? 0 : 1;
}
