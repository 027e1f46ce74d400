// The benchmark's input: multi-page indexed images, the default corpus the
// program makes itself, and the GIF bytes of each, written by giflib so that
// neither side decodes its own output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Rgb {
  uint8_t r, g, b;
};

struct Page {
  int width = 0, height = 0;
  int left = 0, top = 0;
  bool interlaced = false;
  std::vector<uint8_t> pixels;  // width * height colour indices, display order
  std::vector<Rgb> palette;     // local colour table; empty: the global one
  uint32_t delayCs = 0;         // hundredths of a second
  int transparent = -1;         // index, or -1 for none
  int disposal = 0;
};

struct Picture {
  std::string name;
  int screenWidth = 0, screenHeight = 0;
  int bitsPerPixel = 8;     // every colour table has 2^bitsPerPixel entries
  std::vector<Rgb> global;  // global colour table (always present)
  bool loop = false;
  std::vector<Page> pages;

  uint64_t Pixels() const;
};

// One file of the run: its bytes and, when known, the pages behind them.
struct Sample {
  std::string name;
  std::string kind;  // a short description of the class of image
  std::vector<uint8_t> bytes;
  Picture picture;  // pages to encode; decoded from the bytes for outside files
  bool generated = false;
};

// The default corpus's video-like animation: a moving plasma with a
// bouncing disc, every frame a whole page with its own 256-colour table.
Picture VideoLikeAnimation(int width, int height, int frames);

// The default corpus. scale < 1 shrinks every image (for --quick runs).
std::vector<Sample> MakeDefaultCorpus(double scale);

// GIF bytes of a picture, written with giflib's EGifPutLine.
std::vector<uint8_t> EncodeWithGiflib(const Picture& picture);

// Pages of a GIF file as giflib decodes them; false when giflib rejects it.
bool PictureFromGif(const std::vector<uint8_t>& bytes, Picture* picture, std::string* error);

}  // namespace bench
