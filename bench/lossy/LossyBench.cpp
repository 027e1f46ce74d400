// vgif-lossy: the clips and the measure of the lossy benchmark
// (bench/lossy.sh). `generate DIR` writes three clips as PNG frames,
// DIR/gradient/frame-001.png ..., DIR/pan/... and DIR/video/...; `psnr
// FRAMES_DIR FILE.gif` composites every frame of the GIF and prints the
// PSNR (RGB, over all frames) against the clip's frames.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "vantor/gif/Compositor.h"
#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"

using namespace Vantor::Gif;

namespace {

// A small deterministic generator, so that every run measures the same clips.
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

constexpr int32_t kWidth = 320, kHeight = 240;

std::string FrameName(const std::string& dir, int32_t k) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame-%03d.png", k + 1);
  return dir + name;
}

// Writes `frames` frames of colour(x, y, k, rgb) into dir.
template <typename F>
void WriteClip(const std::string& dir, int32_t frames, F colour) {
  std::filesystem::create_directories(dir);
  for (int32_t k = 0; k < frames; ++k) {
    RgbaImage image(kWidth, kHeight);
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x) {
        double rgb[3];
        colour(x, y, k, rgb);
        uint8_t* p = image.At(x, y);
        for (int c = 0; c < 3; ++c) p[c] = Clamp(rgb[c]);
        p[3] = 255;
      }
    WritePngRgba(FrameName(dir, k), image);
  }
}

// A photograph-like scene larger than the screen, for the pan to move over.
double Scene(double x, double y, int c, Random& noise) {
  const double u = x / 800, v = y / 400;
  double rgb[3] = {110 + 120 * v, 150 + 80 * v, 235 - 40 * v};  // sky
  const double sun = std::exp(-((u - 0.7) * (u - 0.7) + (v - 0.25) * (v - 0.25)) * 40);
  rgb[0] += 120 * sun, rgb[1] += 90 * sun, rgb[2] -= 40 * sun;
  if (v > 0.6 + 0.08 * std::sin(u * 9)) {  // ground with a grass texture
    const double t = std::sin(u * 300 + std::sin(v * 90) * 3) * 0.5 + 0.5;
    rgb[0] = 70 + 40 * t + 30 * v, rgb[1] = 110 + 50 * t, rgb[2] = 40 + 20 * t;
  }
  for (int k = 0; k < 3; ++k) {  // soft coloured shapes
    const double cx = 0.2 + 0.25 * k, cy = 0.45 + 0.1 * k;
    const double d = (u - cx) * (u - cx) * 4 + (v - cy) * (v - cy) * 9;
    if (d < 0.02) rgb[k] = rgb[k] * 0.4 + 150 * (1 - d / 0.02);
  }
  return rgb[c] + noise.Normal() * 3;
}

int Generate(const std::string& dir) {
  // Full-screen colour ramps that drift a little every frame.
  WriteClip(dir + "/gradient", 60, [](int32_t x, int32_t y, int32_t k, double* c) {
    const double u = double(x) / (kWidth - 1), v = double(y) / (kHeight - 1), t = k / 60.0;
    c[0] = 255 * std::fmod(u + t, 1.0);
    c[1] = 255 * (1 - v) * 0.8 + 30;
    c[2] = 128 + 100 * std::sin(3.1 * (u + v) + 6.28 * t);
  });
  // A still photograph the screen pans across, 4 pixels a frame.
  {
    Random noise{7};
    const int32_t sceneWidth = 800, sceneHeight = 400;
    std::vector<double> scene(size_t(sceneWidth) * sceneHeight * 3);
    for (int32_t y = 0; y < sceneHeight; ++y)
      for (int32_t x = 0; x < sceneWidth; ++x)
        for (int c = 0; c < 3; ++c)
          scene[(size_t(y) * sceneWidth + x) * 3 + c] = Scene(x, y, c, noise);
    WriteClip(dir + "/pan", 40, [&](int32_t x, int32_t y, int32_t k, double* c) {
      const size_t at = (size_t(y + 80) * sceneWidth + size_t(x + 4 * k)) * 3;
      for (int i = 0; i < 3; ++i) c[i] = scene[at + i];
    });
  }
  // Video: a textured still background with sensor noise in every frame and
  // a ball moving across it.
  {
    Random noise{11};
    WriteClip(dir + "/video", 40, [&](int32_t x, int32_t y, int32_t k, double* c) {
      const double u = double(x) / kWidth, v = double(y) / kHeight;
      c[0] = 90 + 60 * u + 20 * std::sin(x * 0.15) * std::sin(y * 0.11);
      c[1] = 100 + 50 * v + 15 * std::sin((x + y) * 0.07);
      c[2] = 120 + 40 * std::sin(u * 5 + v * 3);
      const double bx = 40 + 6 * k, by = 120 + 50 * std::sin(k * 0.3);
      const double d = std::hypot(x - bx, y - by);
      if (d < 30) {
        const double shade = 1 - d / 45;
        c[0] = 230 * shade, c[1] = 80 * shade, c[2] = 40 * shade;
      }
      for (int i = 0; i < 3; ++i) c[i] += noise.Normal() * 2.5;
    });
  }
  return 0;
}

// The reference is a folder of frames or a GIF file (whose frames are shown).
int Psnr(const std::string& reference, const std::string& gifPath) {
  GifReader gif(gifPath);
  uint32_t width = 0, height = 0;
  CompositeScreenSize(gif, &width, &height);
  Compositor screen(width, height);
  const bool fromGif = !std::filesystem::is_directory(reference);
  std::optional<GifReader> referenceGif;
  std::optional<Compositor> referenceScreen;
  if (fromGif) {
    referenceGif.emplace(reference);
    referenceScreen.emplace(width, height);
  }
  double squared = 0;
  uint64_t samples = 0;
  for (int32_t n = 1; n <= gif.pageCount(); ++n) {
    const RgbaImage& shown = screen.Add(gif.load(n));
    const RgbaImage wanted = fromGif ? referenceScreen->Add(referenceGif->load(n))
                                     : ReadPngRgba(FrameName(reference, n - 1));
    if (wanted.width != shown.width || wanted.height != shown.height) {
      std::fprintf(stderr, "vgif-lossy: frame %d has another size\n", n);
      return 1;
    }
    for (size_t i = 0; i < shown.pixels.size(); i += 4)
      for (size_t c = 0; c < 3; ++c) {
        const double d = double(shown.pixels[i + c]) - wanted.pixels[i + c];
        squared += d * d;
        ++samples;
      }
  }
  const double mse = squared / double(samples);
  std::printf("%.2f\n", mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "generate" && argc == 3) return Generate(argv[2]);
    if (what == "psnr" && argc == 4) return Psnr(argv[2], argv[3]);
    std::fprintf(stderr,
                 "usage: vgif-lossy generate DIR | psnr FRAMES_DIR|REFERENCE.gif FILE.gif\n");
    return 2;
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.Line().c_str());
    return 1;
  }
}
