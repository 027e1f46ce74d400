// Pictures the host library tests save and read back.
#pragma once

#include <cstdint>

#include "vantor/gif/Image.h"

namespace hosttest {

// How the pages of a Pattern differ from seed to seed.
struct PatternSeeding {
  int blueWeight = 3;      // the seed's weight in the palette's blue
  bool scrambled = false;  // the seed multiplies x^y in the pixels instead of shifting them
};

// A w x h picture of `colours` entries in diagonal stripes, its palette and
// stripes moved by the seed.
inline Vantor::Gif::IndexedImage Pattern(int32_t w, int32_t h, int colours, int seed,
                                         PatternSeeding seeding = {}) {
  Vantor::Gif::IndexedImage image;
  image.width = w;
  image.height = h;
  for (int i = 0; i < colours; ++i)
    image.palette.push_back(Vantor::Gif::Rgb{uint8_t(i * 37 + seed), uint8_t(255 - i * 11),
                                             uint8_t(i * 5 + seeding.blueWeight * seed)});
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int seedTerm = seeding.scrambled ? seed * (x ^ y) : seed;
      image.pixels.push_back(uint8_t((x * 3 + y * 7 + seedTerm) % colours));
    }
  return image;
}

}  // namespace hosttest
