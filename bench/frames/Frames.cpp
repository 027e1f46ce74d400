// vgif-frames: PNG frame sequences for the optimiser's benchmark
// (bench/optimize.sh).
//   vgif-frames video DIR [N W H]  a zoom into a fractal, smoothly coloured:
//                                  every pixel changes a little from one
//                                  frame to the next and each frame has
//                                  thousands of colours (video-like)
//   vgif-frames sprites DIR [N]    480x270 RGBA frames of at most 255 colours
//                                  each, a plasma with a bouncing disc and a
//                                  still border, transparent corners
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "vantor/gif/Png.h"

namespace {

using Vantor::Gif::RgbaImage;

std::string FrameName(const std::string& dir, int t) {
  char name[32];
  std::snprintf(name, sizeof name, "/frame-%04d.png", t + 1);
  return dir + name;
}

int Video(const std::string& dir, int frames, int width, int height) {
  const double cx = -0.743643887037151, cy = 0.131825904205330;
  for (int t = 0; t < frames; ++t) {
    RgbaImage image(width, height);
    const double scale = 0.02 * std::pow(0.99, t) / width;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double x0 = cx + (x - width / 2) * scale, y0 = cy + (y - height / 2) * scale;
        double zx = 0, zy = 0;
        int n = 0;
        while (n < 200 && zx * zx + zy * zy < 16) {
          const double nx = zx * zx - zy * zy + x0;
          zy = 2 * zx * zy + y0;
          zx = nx;
          ++n;
        }
        // A smooth escape count, so neighbouring frames differ by a little
        // everywhere rather than in bands.
        double v =
            n < 200 ? n + 1 - std::log2(std::log2(zx * zx + zy * zy) / 2) : 40 * std::atan2(zy, zx);
        v += ((x * 7 + y * 13 + t * 17) % 5) * 0.02;  // grain, as a camera's
        const double phase = v * 0.08 + t * 0.02;
        uint8_t* p = image.At(x, y);
        p[0] = uint8_t(127.5 + 127.5 * std::sin(phase));
        p[1] = uint8_t(127.5 + 127.5 * std::sin(phase + 2.1));
        p[2] = uint8_t(127.5 + 127.5 * std::sin(phase + 4.2));
        p[3] = 255;
      }
    Vantor::Gif::WritePngRgba(FrameName(dir, t), image);
  }
  return 0;
}

int Sprites(const std::string& dir, int frames) {
  const int width = 480, height = 270;
  for (int t = 0; t < frames; ++t) {
    RgbaImage image(width, height);
    const int cx = width / 2 + int((width / 3) * std::sin(t * 0.05)),
              cy = height / 2 + int((height / 3) * std::cos(t * 0.07));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        uint8_t* p = image.At(x, y);
        if ((x < 24 || x >= width - 24) && (y < 24 || y >= height - 24)) continue;  // transparent
        if (x < 40 || x >= width - 40 || y < 20 || y >= height - 20) {
          p[0] = uint8_t(x / 60 * 32), p[1] = 64, p[2] = uint8_t(y / 54 * 50),
          p[3] = 255;  // still border
          continue;
        }
        const int dx = x - cx, dy = y - cy;
        int v = ((x * 3 + t * 5) ^ (y * 4 - t * 3)) & 127;
        if (dx * dx + dy * dy < 40 * 40) v = 128 + ((dx + dy + t) & 63);
        p[0] = uint8_t(v * 2), p[1] = uint8_t(255 - v), p[2] = uint8_t((v * 7) & 255), p[3] = 255;
      }
    Vantor::Gif::WritePngRgba(FrameName(dir, t), image);
  }
  return 0;
}

int Number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v <= 0 || v > 100000)
    throw std::runtime_error(std::string("not a count: ") + text);
  return int(v);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc >= 3 && std::strcmp(argv[1], "video") == 0)
      return Video(argv[2], argc > 3 ? Number(argv[3]) : 150, argc > 4 ? Number(argv[4]) : 480,
                   argc > 5 ? Number(argv[5]) : 270);
    if (argc >= 3 && std::strcmp(argv[1], "sprites") == 0)
      return Sprites(argv[2], argc > 3 ? Number(argv[3]) : 300);
    std::fputs("usage: vgif-frames video DIR [N W H] | sprites DIR [N]\n", stderr);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vgif-frames: %s\n", e.what());
    return 1;
  }
}
