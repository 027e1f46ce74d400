// vgif-demo: draws a small animation, saves it as a GIF with the host
// library, then shows it with the vgif tool: its info and its composited
// frames as PNG files.
//
// The animation has a loop block, a comment, delays, a full-screen
// background page kept on screen (disposal 1), sprite pages with
// transparency that restore the screen behind them (disposal 3), and a
// last interlaced banner page that is cleared afterwards (disposal 2).
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vantor/gif/GifFile.h"

extern char** environ;

namespace {

using namespace Vantor::Gif;

constexpr int32_t kWidth = 96, kHeight = 64;

std::string SelfDirectory() {
  std::vector<char> buffer(4096);
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return ".";
  std::string path(buffer.data(), size_t(n));
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Runs a program with arguments, without a shell; returns its exit status.
int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return 127;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Background: a sky gradient over green hills, as a palette image.
Frame Background() {
  IndexedImage image;
  image.width = kWidth;
  image.height = kHeight;
  for (int i = 0; i < 16; ++i)  // sky, light to dark blue
    image.palette.push_back(Rgb{uint8_t(150 - i * 6), uint8_t(200 - i * 5), uint8_t(255 - i * 3)});
  for (int i = 0; i < 8; ++i)  // hills
    image.palette.push_back(Rgb{uint8_t(30 + i * 6), uint8_t(120 + i * 12), uint8_t(40 + i * 4)});
  image.pixels.resize(size_t(kWidth * kHeight));
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      double hill = 44 + 8 * std::sin(x / 11.0) + 4 * std::cos(x / 5.0);
      uint8_t v = y > hill ? uint8_t(16 + std::min(7, int((y - hill) / 2)))
                           : uint8_t(15 - std::min(15, y / 3));
      image.pixels[size_t(y * kWidth + x)] = v;
    }
  Frame frame;
  frame.image = std::move(image);
  frame.attributes.delayMs = 400;
  frame.attributes.disposal = 1;  // keep: the sprites are drawn over it
  return frame;
}

// A 20x20 ball with a highlight, transparent around it, at (left, top).
Frame Ball(int32_t left, int32_t top, uint8_t red, uint8_t green, uint8_t blue) {
  RgbaImage image(20, 20);
  for (int32_t y = 0; y < 20; ++y)
    for (int32_t x = 0; x < 20; ++x) {
      double dx = x - 9.5, dy = y - 9.5, d = std::sqrt(dx * dx + dy * dy);
      uint8_t* p = image.At(x, y);
      if (d > 9.5) continue;  // alpha 0: transparent
      double light = (dx + dy < -6) ? 1.0 : d < 6 ? 0.85 : 0.65;
      p[0] = uint8_t(red * light);
      p[1] = uint8_t(green * light);
      p[2] = uint8_t(blue * light);
      p[3] = 255;
    }
  Frame frame;
  frame.image = std::move(image);
  frame.attributes.left = left;
  frame.attributes.top = top;
  frame.attributes.delayMs = 150;
  frame.attributes.disposal = 3;  // restore: the background comes back behind it
  return frame;
}

// A banner across the middle of the screen, saved interlaced.
Frame Banner() {
  IndexedImage image;
  image.width = 80;
  image.height = 24;
  image.palette = {Rgb{250, 250, 240}, Rgb{200, 40, 40}, Rgb{30, 30, 30}};
  image.pixels.assign(size_t(80 * 24), 0);
  for (int32_t y = 0; y < 24; ++y)
    for (int32_t x = 0; x < 80; ++x) {
      bool border = x < 2 || x >= 78 || y < 2 || y >= 22;
      bool stripe = (x / 8 + y / 8) % 2 == 0 && y > 6 && y < 18 && x > 8 && x < 72;
      image.pixels[size_t(y * 80 + x)] = border ? 1 : stripe ? 2 : 0;
    }
  Frame frame;
  frame.image = std::move(image);
  frame.attributes.left = 8;
  frame.attributes.top = 20;
  frame.attributes.delayMs = 800;
  frame.attributes.disposal = 2;  // cleared to transparent when the loop starts over
  frame.interlaced = true;
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = SelfDirectory();
  const std::string folder =
      argc > 1 ? argv[1] : std::filesystem::path(self + "/../demo").lexically_normal().string();
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "vgif-demo: cannot create %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string gif = folder + "/demo.gif";
  const std::string vgif = self + "/vgif";
  try {
    std::vector<Frame> frames;
    frames.push_back(Background());
    const int32_t path[][2] = {{6, 30}, {28, 14}, {50, 8}, {72, 20}};
    const uint8_t colours[][3] = {{230, 60, 50}, {240, 170, 40}, {60, 120, 230}, {160, 70, 200}};
    for (int i = 0; i < 4; ++i)
      frames.push_back(Ball(path[i][0], path[i][1], colours[i][0], colours[i][1], colours[i][2]));
    frames.push_back(Banner());
    SaveOptions options;
    options.loopCount = 0;  // forever
    options.comment = "Drawn by vgif-demo: a ball over hills, then a banner.";
    CreateGif(gif, frames, options);
  } catch (const Error& e) {
    std::fprintf(stderr, "vgif-demo: %s\n", e.Line().c_str());
    return 1;
  }
  std::printf("Made %s\n\n$ vgif info %s\n", gif.c_str(), gif.c_str());
  std::fflush(stdout);
  if (RunProgram({vgif, "info", gif}) != 0) return 1;
  const std::string frameFolder = folder + "/frames";
  std::printf("\n$ vgif extract %s --all -o %s\n", gif.c_str(), frameFolder.c_str());
  std::fflush(stdout);
  if (RunProgram({vgif, "extract", gif, "--all", "-o", frameFolder}) != 0) return 1;
  const std::string sheet = folder + "/sheet.png";
  std::printf("\n$ vgif sheet %s -o %s\n", gif.c_str(), sheet.c_str());
  std::fflush(stdout);
  if (RunProgram({vgif, "sheet", gif, "-o", sheet}) != 0) return 1;
  std::printf(
      "\nThe animation is %s; its composited frames are %s/page-001.png to page-006.png,\n"
      "and %s shows them all at a glance.\n",
      gif.c_str(), frameFolder.c_str(), sheet.c_str());
  return 0;
}
