/*
 * Builds synthetic pictures of four kinds, seeded with constants, and has giflib encode them, so
 * runs at the same scale work on the same pictures. The generators paint colour indices into
 * pages, top down, and Make pairs a finished picture with its encoded bytes. MakeDefaultCorpus
 * chooses the sizes and collects the samples, while VideoLikeAnimation hands out a picture that is
 * not encoded. The generators share no state: those that draw random numbers seed their own
 * engines, so the order of calls does not alter a picture.
 */
#include "Corpus.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "Giflib.h"

namespace bench {

// Sums page areas, not the screen size, so an animation counts all its frames: 300 of 480x270 give
// 38,880,000. The factors are widened before multiplying, so a large page does not overflow int.
uint64_t Picture::Pixels() const {
  uint64_t total = 0;
  for (const Page& page : pages) total += uint64_t(page.width) * uint64_t(page.height);
  return total;
}

namespace {

// Smooth random field: a grid of random values every `cell` pixels,
// interpolated bilinearly; values 0..255 scaled by 256.
class ValueNoise {
 public:
  // Two extra grid lines cover the right and lower neighbours that At reads. With width 4000 and
  // cell 512 there are 7 + 2 = 9 columns; x = 3999 lies in cell 7 and reads columns 7 and 8.
  ValueNoise(int width, int height, int cell, uint32_t seed)
      : cell_(cell), columns_(width / cell + 2), rows_(height / cell + 2) {
    std::mt19937 random(seed);
    grid_.resize(size_t(columns_) * size_t(rows_));
    // A plain remainder of the engine's output, whose sequence the C++ standard fixes, gives the
    // same grid with any standard library; a distribution class would not promise that.
    for (int& v : grid_) v = int(random() % 256);
  }
  // Value at (x, y), times 256.
  int At(int x, int y) const {
    const int gx = x / cell_, gy = y / cell_;
    // Position inside the cell in 256ths, 0 to 255: with cell 23, x = 30 is 7 pixels into cell 1,
    // so fx = 7 * 256 / 23 = 77.
    const int fx = (x % cell_) * 256 / cell_, fy = (y % cell_) * 256 / cell_;
    const int* r0 = grid_.data() + size_t(gy) * size_t(columns_) + size_t(gx);
    const int* r1 = r0 + columns_;
    const int top = r0[0] * (256 - fx) + r0[1] * fx;
    const int bottom = r1[0] * (256 - fx) + r1[1] * fx;
    // The two blends scale by 256 twice and the shift takes one factor back, so the result is at
    // most 255 * 256; the sum before it stays below 2^24.
    return (top * (256 - fy) + bottom * fy) >> 8;
  }

 private:
  int cell_, columns_, rows_;
  std::vector<int> grid_;
};

// A photograph-like still: several octaves of smooth noise per channel with
// fine grain, reduced to a fixed 8x8x4 colour cube with error diffusion, as
// a quantiser does for a real photo. The result compresses as badly as a
// dithered photo does.
Picture Photo(int width, int height, bool interlaced) {
  Picture picture;
  picture.name = interlaced ? "photo-interlaced" : "photo";
  picture.screenWidth = width;
  picture.screenHeight = height;
  picture.bitsPerPixel = 8;
  // The nesting order must match how index is built below, blue varying fastest: levels 3, 5, 2
  // are entry (3 * 8 + 5) * 4 + 2 = 118.
  for (int r = 0; r < 8; ++r)
    for (int g = 0; g < 8; ++g)
      for (int b = 0; b < 4; ++b)
        picture.global.push_back(Rgb{uint8_t(r * 255 / 7), uint8_t(g * 255 / 7), uint8_t(b * 85)});

  // Laid out channel by channel, coarse to fine, so channel c owns entries 3c to 3c + 2. Each
  // entry gets a different seed.
  std::vector<ValueNoise> noise;
  for (uint32_t channel = 0; channel < 3; ++channel)
    for (int cell : {512, 97, 23})
      noise.emplace_back(width, height, cell, 77 + channel * 13 + cell);
  std::mt19937 grain(4242);

  Page page;
  page.width = width;
  page.height = height;
  page.interlaced = interlaced;
  page.pixels.resize(size_t(width) * size_t(height));
  // Diffusion errors of this row and the next, per channel, with a margin.
  std::vector<int> error(size_t(width + 2) * 6, 0);
  const int levels[3] = {7, 7, 3};
  for (int y = 0; y < height; ++y) {
    // The two halves of the buffer swap roles by row parity. Column x is kept at x + 1, so the
    // spill to the left of the first pixel and to the right of the last lands in the margin.
    int* current = error.data() + size_t(y & 1) * size_t(width + 2) * 3;
    int* next = error.data() + size_t((y + 1) & 1) * size_t(width + 2) * 3;
    // This half still holds the errors of the row before, already used, and the new row only adds
    // to it.
    std::fill(next, next + size_t(width + 2) * 3, 0);
    for (int x = 0; x < width; ++x) {
      int index = 0;
      const uint32_t g = grain();
      for (int c = 0; c < 3; ++c) {
        // The weights 5, 2 and 1 sum to 8 and the noise is scaled by 256, so the quotient is back
        // in 0..255.
        int value = (noise[size_t(c) * 3].At(x, y) * 5 + noise[size_t(c) * 3 + 1].At(x, y) * 2 +
                     noise[size_t(c) * 3 + 2].At(x, y)) /
                    (8 * 256);
        value += int((g >> (c * 8)) & 15) - 8;  // sensor grain
        value += current[(x + 1) * 3 + c] / 16;
        value = std::clamp(value, 0, 255);
        // Rounds to the nearest level. Red 100 gives (700 + 127) / 255 = 3, which the colour table
        // shows as 109, so err is -9.
        const int level = (value * levels[c] + 127) / 255;
        const int err = value - level * 255 / levels[c];
        // Errors are stored in sixteenths and divided when read. The shares 7, 3, 5 and 1 add up
        // to 16, so the whole error is passed on.
        current[(x + 2) * 3 + c] += err * 7;
        next[x * 3 + c] += err * 3;
        next[(x + 1) * 3 + c] += err * 5;
        next[(x + 2) * 3 + c] += err;
        index = index * (levels[c] + 1) + level;
      }
      page.pixels[size_t(y) * size_t(width) + size_t(x)] = uint8_t(index);
    }
  }
  picture.pages.push_back(std::move(page));
  return picture;
}

// A technical drawing in 8 colours: grid, filled boxes with outlines,
// circles, diagonal connectors and rows of small glyph-like marks.
Picture Diagram(int size) {
  Picture picture;
  picture.name = "diagram";
  picture.screenWidth = size;
  picture.screenHeight = size;
  picture.bitsPerPixel = 3;
  picture.global = {{255, 255, 255}, {220, 220, 220}, {200, 40, 40},   {40, 160, 60},
                    {40, 80, 200},   {240, 200, 40},  {120, 120, 120}, {0, 0, 0}};
  Page page;
  page.width = page.height = size;
  page.pixels.assign(size_t(size) * size_t(size), 0);
  // Drops points outside the page, so circles may run over its edge. Later shapes overwrite
  // earlier ones.
  auto plot = [&](int x, int y, uint8_t colour) {
    if (x >= 0 && y >= 0 && x < size && y < size)
      page.pixels[size_t(y) * size_t(size) + size_t(x)] = colour;
  };
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (x % 50 == 0 || y % 50 == 0) plot(x, y, 1);
  // One engine serves boxes, labels, circles and lines in turn, so an extra draw anywhere changes
  // all that is drawn after it.
  std::mt19937 random(2024);
  for (int box = 0; box < 120; ++box) {
    const int w = 40 + int(random() % 200), h = 30 + int(random() % 120);
    const int x0 = int(random() % uint32_t(size - w)), y0 = int(random() % uint32_t(size - h));
    const uint8_t fill = uint8_t(2 + random() % 4);
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x)
        plot(x, y, (x == x0 || y == y0 || x == x0 + w - 1 || y == y0 + h - 1) ? 7 : fill);
    // Glyph-like marks inside the box: a label.
    for (int k = 0; k < w / 8 - 1; ++k)
      for (int dy = 0; dy < 7; ++dy)
        for (int dx = 0; dx < 5; ++dx)
          if ((random() & 3) != 0) plot(x0 + 4 + k * 8 + dx, y0 + 4 + dy, 7);
  }
  for (int circle = 0; circle < 60; ++circle) {
    const int cx = int(random() % uint32_t(size)), cy = int(random() % uint32_t(size));
    const int radius = 10 + int(random() % 90);
    for (int y = -radius; y <= radius; ++y)
      for (int x = -radius; x <= radius; ++x) {
        // Squared distances avoid a root. The outer two pixels form the outline: at radius 10, d
        // from 64 to 100 is colour 7 and less is 6.
        const int d = x * x + y * y;
        if (d <= radius * radius) plot(cx + x, cy + y, d >= (radius - 2) * (radius - 2) ? 7 : 6);
      }
  }
  for (int line = 0; line < 150; ++line) {
    int x0 = int(random() % uint32_t(size)), y0 = int(random() % uint32_t(size));
    const int x1 = int(random() % uint32_t(size)), y1 = int(random() % uint32_t(size));
    // One point per pixel along the longer axis leaves no gaps. Equal ends give 0 steps and a
    // single point, hence the divisor of at least 1.
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int s = 0; s <= steps; ++s)
      plot(x0 + (x1 - x0) * s / std::max(steps, 1), y0 + (y1 - y0) * s / std::max(steps, 1), 7);
  }
  picture.pages.push_back(std::move(page));
  return picture;
}

// Colour of hue h (0..255 around the circle) at full saturation.
Rgb Hue(int h, int shade) {
  // Wraps any hue, so callers may pass a running sum. Hue 100 is then 600 / 256 = sector 2 with f
  // = 88, which is green 255 and blue 88 before shading.
  h &= 255;
  const int sector = h * 6 / 256, f = (h * 6) % 256;
  int r = 0, g = 0, b = 0;
  switch (sector) {
    case 0:
      r = 255, g = f, b = 0;
      break;
    case 1:
      r = 255 - f, g = 255, b = 0;
      break;
    case 2:
      r = 0, g = 255, b = f;
      break;
    case 3:
      r = 0, g = 255 - f, b = 255;
      break;
    case 4:
      r = f, g = 0, b = 255;
      break;
    default:
      r = 255, g = 0, b = 255 - f;
      break;
  }
  return Rgb{uint8_t(r * shade / 255), uint8_t(g * shade / 255), uint8_t(b * shade / 255)};
}

// A video-like animation: a moving plasma with a bouncing disc, every frame
// with its own 256-colour local table.
Picture Animation(int width, int height, int frames) {
  Picture picture;
  picture.name = "animation";
  picture.screenWidth = width;
  picture.screenHeight = height;
  picture.bitsPerPixel = 8;
  picture.loop = true;
  for (int i = 0; i < 256; ++i) picture.global.push_back(Rgb{uint8_t(i), uint8_t(i), uint8_t(i)});
  int wave[256];
  // One full period in 256 entries, so indices masked with 255 wrap without a seam, negative ones
  // too.
  for (int i = 0; i < 256; ++i) wave[i] = int(127.5 + 127.5 * std::sin(i * 2 * M_PI / 256));
  std::mt19937 random(99);
  for (int t = 0; t < frames; ++t) {
    Page page;
    page.width = width;
    page.height = height;
    page.delayCs = 4;
    page.disposal = 1;
    page.pixels.resize(size_t(width) * size_t(height));
    // The hues turn by 3 per frame while the shades stay with their index, so neighbouring frames
    // have different tables.
    for (int i = 0; i < 256; ++i) page.palette.push_back(Hue(i + t * 3, 128 + (i & 127)));
    const int cx = width / 2 + int((width / 3) * std::sin(t * 0.05)),
              cy = height / 2 + int((height / 3) * std::cos(t * 0.07));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        int v = (wave[(x * 3 + t * 5) & 255] + wave[(y * 4 - t * 3) & 255] +
                 wave[((x + y) * 2 + t * 7) & 255]) /
                3;
        if ((random() & 7) == 0) v += int(random() % 5) - 2;  // grain
        const int dx = x - cx, dy = y - cy;
        // Inside radius 40 the plasma is inverted and flattened to the top quarter of the table or
        // close to it: 200 becomes 205.
        if (dx * dx + dy * dy < 40 * 40) v = 255 - v / 4;
        page.pixels[size_t(y) * size_t(width) + size_t(x)] = uint8_t(v & 255);
      }
    picture.pages.push_back(std::move(page));
  }
  return picture;
}

// Many small frames with one global 16-colour table: a sprite sheet played
// as an animation.
Picture ManyPages(int size, int frames) {
  Picture picture;
  picture.name = "many-pages";
  picture.screenWidth = size;
  picture.screenHeight = size;
  picture.bitsPerPixel = 4;
  picture.loop = true;
  for (int i = 0; i < 16; ++i) picture.global.push_back(Hue(i * 16, 255));
  for (int t = 0; t < frames; ++t) {
    Page page;
    page.width = page.height = size;
    page.delayCs = 2;
    page.pixels.resize(size_t(size) * size_t(size));
    // The t / 7 term shifts the path slowly, and the remainders make the disc jump back at the
    // page's edge.
    const int cx = (t * 3) % size, cy = (t * 5 + t / 7) % size;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        const int dx = x - cx, dy = y - cy;
        // Diagonal stripes use colours 0 to 7 and the disc 8 to 15, so both fit 4 bits and the
        // disc stands out from the stripes.
        uint8_t v = uint8_t(((x + y + t) / 4) & 7);
        if (dx * dx + dy * dy < 36) v = uint8_t(8 + ((t / 16) & 7));
        page.pixels[size_t(y) * size_t(size) + size_t(x)] = v;
      }
    picture.pages.push_back(std::move(page));
  }
  return picture;
}

Sample Make(Picture picture, const std::string& kind) {
  Sample sample;
  sample.name = picture.name;
  sample.kind = kind;
  sample.bytes.clear();
  // Must come before the picture is moved into the sample, which would leave no pages to encode.
  GiflibEncode(picture, &sample.bytes);
  sample.picture = std::move(picture);
  sample.generated = true;
  return sample;
}

}  // namespace

// Frames depend only on the size and the frames before them, so a shorter animation is the start
// of a longer one.
Picture VideoLikeAnimation(int width, int height, int frames) {
  return Animation(width, height, frames);
}

std::vector<Sample> MakeDefaultCorpus(double scale) {
  // Scales side lengths for the stills but the frame count for the animation, so 0.5 leaves a
  // quarter of the photo's pixels and half of the animation's. Nothing drops below 16.
  auto scaled = [scale](int n) { return std::max(16, int(std::lround(n * scale))); };
  std::vector<Sample> corpus;
  Picture photo = Photo(scaled(4000), scaled(3000), false);
  // Copied before photo is moved away below. Both samples hold the same pixels and differ only in
  // the interlace flag and name.
  Picture interlaced = photo;
  interlaced.name = "photo-interlaced";
  interlaced.pages[0].interlaced = true;
  const std::string size =
      std::to_string(photo.screenWidth) + "x" + std::to_string(photo.screenHeight);
  corpus.push_back(Make(std::move(photo), size + " photo, 256 colours"));
  corpus.push_back(Make(std::move(interlaced), size + " photo, interlaced"));
  const int diagram = scaled(2000);
  corpus.push_back(Make(Diagram(diagram), std::to_string(diagram) + "x" + std::to_string(diagram) +
                                              " diagram, 8 colours"));
  corpus.push_back(Make(Animation(480, 270, scaled(300)),
                        std::to_string(scaled(300)) + " x 480x270 frames, local tables"));
  corpus.push_back(Make(ManyPages(32, 10000), "10000 x 32x32 frames, 16 colours"));
  return corpus;
}

}  // namespace bench
