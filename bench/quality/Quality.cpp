// vgif-quality: the pictures and the measures of the colour benchmark
// (bench/quality.sh). `generate DIR` writes the test pictures as PNG files;
// `measure PICTURE.png FILE.gif` compares the GIF's first frame with the
// picture and prints PSNR, the error of 8x8 block means and the mean error
// of each channel (the colour cast); `time PICTURE.png` prints how long the
// quantiser takes on the picture (best of a few runs, dithering on);
// `resized ORIGINAL.gif RESIZED.gif` measures a resized animation (Resized);
// `animation FRAMES OUT.gif` writes the bench's video-like animation.
// `video DIR [NOISE]` writes the frames of a generated clip (frame-001.png
// ...): a still background of a sky ramp and a soft sun, and in its middle
// a zooming pattern of swirls, with sensor noise of deviation NOISE levels
// on every pixel (default none); `measure-video DIR FILE.gif` compares every
// frame of the GIF with the clip's and prints PSNR over all frames, the mean
// change of the still background's pixels from one frame to the next, the
// count of dark spots in smooth areas, the error of 8x8 block means, and
// PSNR of the still and the moving parts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corpus.h"
#include "Giflib.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"
#include "vantor/gif/Quantizer.h"
#include "vantor/gif/Transforms.h"

using namespace Vantor::Gif;

namespace {

// A small deterministic generator, so that every run measures the same pictures.
struct Random {
  uint64_t state;
  double Uniform() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return double(state >> 11) / double(1ull << 53);
  }
  double Normal() {
    double u = Uniform() + 1e-12, v = Uniform();
    return std::sqrt(-2 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

uint8_t Clamp(double v) {
  return uint8_t(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
}

template <typename F>
RgbaImage Picture(int32_t w, int32_t h, F colour) {
  RgbaImage image(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      double rgb[3];
      colour(double(x) / (w - 1), double(y) / (h - 1), rgb);
      uint8_t* p = image.At(x, y);
      for (int c = 0; c < 3; ++c) p[c] = Clamp(rgb[c]);
      p[3] = 255;
    }
  return image;
}

int Generate(const std::string& dir) {
  Random random{12345};
  // The gradient with noise of the colour complaint: smooth colour ramps in
  // both directions under fine noise.
  WritePngRgba(dir + "/gradient-noise.png", Picture(1024, 768, [&](double u, double v, double* c) {
                 const double n = random.Normal() * 6;
                 c[0] = 40 + 180 * u + n;
                 c[1] = 60 + 120 * v + n;
                 c[2] = 200 - 150 * u * v + n;
               }));
  // Smooth ramps alone, where banding shows most.
  WritePngRgba(dir + "/gradient-smooth.png", Picture(640, 480, [&](double u, double v, double* c) {
                 c[0] = 255 * u;
                 c[1] = 255 * (1 - v) * 0.8 + 30;
                 c[2] = 128 + 100 * std::sin(3.1 * (u + v));
               }));
  // A photograph-like scene: a sky ramp, soft coloured shapes, fine texture
  // and sensor noise.
  WritePngRgba(
      dir + "/photo-scene.png", Picture(800, 600, [&](double u, double v, double* c) {
        double r = 110 + 120 * v, g = 150 + 80 * v, b = 235 - 40 * v;  // sky
        const double sun = std::exp(-((u - 0.7) * (u - 0.7) + (v - 0.25) * (v - 0.25)) * 40);
        r += 120 * sun, g += 90 * sun, b -= 40 * sun;
        if (v > 0.6 + 0.08 * std::sin(u * 9)) {  // ground with grass texture
          const double t = std::sin(u * 300 + std::sin(v * 90) * 3) * 0.5 + 0.5;
          r = 70 + 40 * t + 30 * v, g = 110 + 50 * t, b = 40 + 20 * t;
        }
        const double face = std::exp(-((u - 0.3) * (u - 0.3) * 60 + (v - 0.55) * (v - 0.55) * 30));
        r = r * (1 - face) + 215 * face, g = g * (1 - face) + 160 * face,
        b = b * (1 - face) + 130 * face;  // a warm skin tone
        const double n = random.Normal() * 3;
        c[0] = r + n, c[1] = g + n, c[2] = b + n;
      }));
  // A grey ramp with a little noise: 256 greys at most, which fit a palette
  // exactly.
  WritePngRgba(dir + "/grey-ramp.png", Picture(512, 256, [&](double u, double, double* c) {
                 const double n = random.Normal() * 2;
                 c[0] = c[1] = c[2] = 255 * u + n;
               }));
  // A neutral ramp with a little colour noise in each channel: thousands of
  // near-greys, where any cast is plain to see.
  WritePngRgba(dir + "/neutral-noise.png", Picture(512, 256, [&](double u, double, double* c) {
                 for (int k = 0; k < 3; ++k) c[k] = 20 + 215 * u + random.Normal() * 3;
               }));
  // Saturated rainbow bands over a dark-to-light ramp.
  WritePngRgba(dir + "/rainbow.png", Picture(600, 400, [&](double u, double v, double* c) {
                 const double hue = u * 6.283185307179586;
                 for (int k = 0; k < 3; ++k)
                   c[k] = (0.5 + 0.5 * std::cos(hue - k * 2.0943951)) * 255 * (0.15 + 0.85 * v);
               }));
  return 0;
}

int Measure(const std::string& picturePath, const std::string& gifPath) {
  const RgbaImage picture = ReadPngRgba(picturePath);
  GifReader gif(gifPath);
  uint32_t w = 0, h = 0;
  CompositeScreenSize(gif, &w, &h);
  Compositor screen(w, h);
  const RgbaImage frame = screen.Add(gif.load(1));
  if (frame.width != picture.width || frame.height != picture.height) {
    std::fprintf(stderr, "vgif-quality: %s is not of the size of %s\n", gifPath.c_str(),
                 picturePath.c_str());
    return 1;
  }
  double squared = 0, signedSum[3] = {0, 0, 0};
  for (int32_t y = 0; y < picture.height; ++y)
    for (int32_t x = 0; x < picture.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = double(frame.At(x, y)[c]) - double(picture.At(x, y)[c]);
        squared += d * d;
        signedSum[c] += d;
      }
  const double n = double(picture.width) * double(picture.height);
  const double mse = squared / (n * 3);
  const double psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0;
  // Error of the means of 8x8 blocks: what the eye sees from a distance.
  double blockSquared = 0;
  size_t blocks = 0;
  for (int32_t by = 0; by + 8 <= picture.height; by += 8)
    for (int32_t bx = 0; bx + 8 <= picture.width; bx += 8, ++blocks)
      for (int c = 0; c < 3; ++c) {
        double d = 0;
        for (int32_t y = by; y < by + 8; ++y)
          for (int32_t x = bx; x < bx + 8; ++x)
            d += double(frame.At(x, y)[c]) - double(picture.At(x, y)[c]);
        d /= 64;
        blockSquared += d * d;
      }
  const double block = std::sqrt(blockSquared / (double(blocks) * 3));
  std::printf("psnr %.2f block %.3f mean_r %+.3f mean_g %+.3f mean_b %+.3f\n", psnr, block,
              signedSum[0] / n, signedSum[1] / n, signedSum[2] / n);
  return 0;
}

// Every frame of RESIZED against the composited frames of ORIGINAL
// resampled to RESIZED's screen in linear light with the 3-lobe windowed
// sinc, the float reference (transparent pixels of either count as mid
// grey): PSNR over all frames, the worst frame's, and the share of pixels
// that change from one frame of RESIZED to the next.
int Resized(const std::string& originalPath, const std::string& resizedPath) {
  GifReader original(originalPath), resized(resizedPath);
  if (original.pageCount() != resized.pageCount()) {
    std::fprintf(stderr, "vgif-quality: %s has %d frames, %s %d\n", originalPath.c_str(),
                 original.pageCount(), resizedPath.c_str(), resized.pageCount());
    return 1;
  }
  uint32_t ow = 0, oh = 0, w = 0, h = 0;
  CompositeScreenSize(original, &ow, &oh);
  CompositeScreenSize(resized, &w, &h);
  Compositor before(ow, oh), after(w, h);
  auto grey = [](const uint8_t* p, int c) { return p[3] == 0 ? 128.0 : double(p[c]); };
  double squared = 0, worst = 99.0;
  uint64_t changed = 0;
  RgbaImage last;
  for (int32_t n = 1; n <= original.pageCount(); ++n) {
    const RgbaImage reference =
        Resample(before.Add(original.load(n)), int32_t(w), int32_t(h), ResizeFilter::Lanczos);
    const RgbaImage& frame = after.Add(resized.load(n));
    double frameSquared = 0;
    for (size_t i = 0; i < frame.pixels.size(); i += 4)
      for (int c = 0; c < 3; ++c) {
        const double d = grey(&frame.pixels[i], c) - grey(&reference.pixels[i], c);
        frameSquared += d * d;
      }
    if (n > 1)
      for (size_t i = 0; i < frame.pixels.size(); i += 4)
        changed += !std::equal(&frame.pixels[i], &frame.pixels[i] + 4, &last.pixels[i]);
    last = frame;
    squared += frameSquared;
    const double frameMse = frameSquared / (double(w) * h * 3);
    worst = std::min(worst, frameMse > 0 ? 10 * std::log10(255.0 * 255.0 / frameMse) : 99.0);
  }
  const double pixels = double(w) * h;
  const double mse = squared / (pixels * 3 * original.pageCount());
  std::printf(
      "psnr %.2f worst %.2f changed %.3f\n", mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0,
      worst,
      original.pageCount() > 1 ? double(changed) / (pixels * (original.pageCount() - 1)) : 0.0);
  return 0;
}

// The video-like animation of vgif-bench's corpus, `frames` frames of
// 480x270, as giflib writes it.
int WriteAnimation(const std::string& frames, const std::string& path) {
  const int count = std::atoi(frames.c_str());
  if (count < 1) {
    std::fprintf(stderr, "vgif-quality: the frame count must be at least 1, not '%s'\n",
                 frames.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes;
  bench::GiflibEncode(bench::VideoLikeAnimation(480, 270, count), &bytes);
  FILE* out = std::fopen(path.c_str(), "wb");
  const bool written = out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  if (!out || std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "vgif-quality: cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}

int Time(const std::string& picturePath) {
  const RgbaImage picture = ReadPngRgba(picturePath);
  constexpr int kRuns = 5;
  double best = 1e30;
  size_t colours = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const QuantizeResult result = Quantize(picture, QuantizeOptions{});
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    colours = result.image.palette.size();
  }
  std::printf("quantise %dx%d to %zu colours: %.1f ms (best of %d)\n", picture.width,
              picture.height, colours, best, kRuns);
  return 0;
}

// The clip of `video`: the region where it moves, and its frames.
constexpr int32_t kClipWidth = 480, kClipHeight = 270, kClipFrames = 150;
constexpr int32_t kMovingLeft = 150, kMovingTop = 55, kMovingRight = 330, kMovingBottom = 215;

bool Moving(int32_t x, int32_t y) {
  return x >= kMovingLeft && x < kMovingRight && y >= kMovingTop && y < kMovingBottom;
}

int Video(const std::string& dir, double noiseLevel) {
  Random random{2027};
  for (int32_t f = 0; f < kClipFrames; ++f) {
    const double t = double(f) / kClipFrames;
    const double zoom = std::exp(-3.0 * t);  // the pattern's scale shrinks: a zoom in
    RgbaImage frame(kClipWidth, kClipHeight);
    for (int32_t y = 0; y < kClipHeight; ++y)
      for (int32_t x = 0; x < kClipWidth; ++x) {
        const double u = double(x) / (kClipWidth - 1), v = double(y) / (kClipHeight - 1);
        double c[3];
        if (Moving(x, y)) {
          // Sums of rotated waves at growing frequencies, seen ever closer,
          // with colours cycling: smooth swirls everywhere, no flat area.
          const double px = (x - 240.0) / 90.0 * zoom + 0.31, py = (y - 135.0) / 80.0 * zoom - 0.17;
          double value = 0, amplitude = 1, frequency = 2.0;
          for (int octave = 0; octave < 5; ++octave) {
            const double a = octave * 1.1 + t * 2.0;
            value += amplitude * std::sin(frequency * (px * std::cos(a) + py * std::sin(a)) +
                                          std::sin(frequency * py * 0.7 + t * 6));
            amplitude *= 0.55;
            frequency *= 2.1;
          }
          for (int k = 0; k < 3; ++k)
            c[k] = 128 + 110 * std::sin(value * 1.7 + k * 2.0943951 + t * 4.0);
        } else {
          // The still background: a dusk sky ramp and a soft sun.
          const double sun = std::exp(-((u - 0.15) * (u - 0.15) + (v - 0.3) * (v - 0.3)) * 30);
          c[0] = 40 + 150 * v + 90 * sun;
          c[1] = 50 + 90 * v + 70 * sun;
          c[2] = 110 + 60 * (1 - v) + 20 * sun;
        }
        const double noise = random.Normal() * noiseLevel;
        uint8_t* p = frame.At(x, y);
        for (int k = 0; k < 3; ++k) p[k] = Clamp(c[k] + noise);
        p[3] = 255;
      }
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%03d.png", f + 1);
    WritePngRgba(dir + name, frame);
  }
  return 0;
}

double Luma(const uint8_t* p) {
  return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

// Pixels at least 16 levels of luma darker than the mean of their 8
// neighbours in the GIF's frame where the source pixel is within 4 levels
// of its neighbours' mean: spots the dither made in a smooth area.
size_t IsolatedDark(const RgbaImage& shown, const RgbaImage& source) {
  constexpr double kDepth = 16, kSmooth = 4;
  size_t count = 0;
  for (int32_t y = 1; y + 1 < shown.height; ++y)
    for (int32_t x = 1; x + 1 < shown.width; ++x) {
      double around = 0, sourceAround = 0;
      for (int32_t dy = -1; dy <= 1; ++dy)
        for (int32_t dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          around += Luma(shown.At(x + dx, y + dy)) / 8;
          sourceAround += Luma(source.At(x + dx, y + dy)) / 8;
        }
      if (Luma(shown.At(x, y)) <= around - kDepth &&
          std::abs(Luma(source.At(x, y)) - sourceAround) <= kSmooth)
        ++count;
    }
  return count;
}

int MeasureVideo(const std::string& dir, const std::string& gifPath) {
  GifReader gif(gifPath);
  uint32_t w = 0, h = 0;
  CompositeScreenSize(gif, &w, &h);
  if (w != uint32_t(kClipWidth) || h != uint32_t(kClipHeight) || gif.pageCount() != kClipFrames) {
    std::fprintf(stderr, "vgif-quality: %s is not the clip's %d frames of %dx%d\n", gifPath.c_str(),
                 kClipFrames, kClipWidth, kClipHeight);
    return 1;
  }
  Compositor screen(w, h);
  RgbaImage before;
  double squared = 0, stillSquared = 0, change = 0;
  uint64_t samples = 0, stillSamples = 0, changeSamples = 0;
  size_t dark = 0, blocks = 0;
  double blockSquared = 0;  // error of 8x8 block means: banding and tone
  for (int32_t f = 1; f <= kClipFrames; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame-%03d.png", f);
    const RgbaImage source = ReadPngRgba(dir + name);
    RgbaImage shown = screen.Add(gif.load(f));
    for (int32_t y = 0; y < kClipHeight; ++y)
      for (int32_t x = 0; x < kClipWidth; ++x)
        for (int c = 0; c < 3; ++c) {
          const double d = double(shown.At(x, y)[c]) - double(source.At(x, y)[c]);
          squared += d * d;
          ++samples;
          if (Moving(x, y)) continue;
          stillSquared += d * d;
          ++stillSamples;
          if (f > 1) {
            change += std::abs(double(shown.At(x, y)[c]) - double(before.At(x, y)[c]));
            ++changeSamples;
          }
        }
    dark += IsolatedDark(shown, source);
    for (int32_t by = 0; by + 8 <= kClipHeight; by += 8)
      for (int32_t bx = 0; bx + 8 <= kClipWidth; bx += 8, ++blocks)
        for (int c = 0; c < 3; ++c) {
          double d = 0;
          for (int32_t y = by; y < by + 8; ++y)
            for (int32_t x = bx; x < bx + 8; ++x)
              d += double(shown.At(x, y)[c]) - double(source.At(x, y)[c]);
          blockSquared += (d / 64) * (d / 64);
        }
    before = std::move(shown);
  }
  auto psnr = [](double mse) { return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0; };
  std::printf(
      "psnr %.2f still_change %.3f isolated_dark %zu block %.3f psnr_still %.2f psnr_moving %.2f\n",
      psnr(squared / double(samples)), change / double(changeSamples), dark,
      std::sqrt(blockSquared / (double(blocks) * 3)), psnr(stillSquared / double(stillSamples)),
      psnr((squared - stillSquared) / double(samples - stillSamples)));
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "generate") == 0) return Generate(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "measure") == 0) return Measure(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "time") == 0) return Time(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "resized") == 0) return Resized(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "animation") == 0)
      return WriteAnimation(argv[2], argv[3]);
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "video") == 0)
      return Video(argv[2], argc == 4 ? std::atof(argv[3]) : 0.0);
    if (argc == 4 && std::strcmp(argv[1], "measure-video") == 0)
      return MeasureVideo(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: vgif-quality generate DIR | measure PICTURE.png FILE.gif | time "
                 "PICTURE.png | resized ORIGINAL.gif RESIZED.gif | animation FRAMES OUT.gif | "
                 "video DIR [NOISE] | measure-video DIR FILE.gif\n");
  } catch (const Error& e) {
    std::fprintf(stderr, "vgif-quality: %s\n", e.Line().c_str());
  }
  return 1;
}
