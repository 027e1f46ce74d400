// vgif-demo: draws a short animation as PNG frames and runs vgif on it,
// showing each command as it goes: create (quantising and optimising),
// info, extract, sheet, and an edit with the diff of its result.
//
// The frames are a photograph-like sunset (tens of thousands of colours,
// which creating the GIF quantises), a caption typed in word by word in the
// kernel's font, a ball crossing the scene, and rounded corners that are
// transparent in every frame. The optimised file stores each page after
// the first as the rectangle that changed, its unchanged pixels
// transparent; every page is interlaced.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vantor/gif/GifFile.h"
#include "vantor/gif/Png.h"
#include "vantor/gif/Text.h"

extern char** environ;

namespace {

using namespace Vantor::Gif;

constexpr int32_t kWidth = 240, kHeight = 135;
constexpr int32_t kMargin = 8;  // transparent around the card
constexpr int32_t kCornerRadius = 12;
constexpr int32_t kTitleCell = 26, kSubtitleCell = 13;
constexpr int32_t kBandTop = 76, kBandHeight = 50;
constexpr int32_t kSubtitleTop = kBandTop + 6 + kTitleCell;
constexpr const char* kSubtitle = "GIF files, made small";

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

// Shows `vgif ARGS` as a shell line, then runs it; true when it exits with `expected`.
bool Show(const std::string& vgif, const std::vector<std::string>& args, int expected = 0) {
  std::string line = "\n$ vgif";
  for (const std::string& a : args)
    line += " " + (a.find(' ') == std::string::npos ? a : "'" + a + "'");
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  std::vector<std::string> argv{vgif};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = RunProgram(argv);
  if (status != expected)
    std::fprintf(stderr, "vgif-demo: vgif %s exited with %d\n", args[0].c_str(), status);
  return status == expected;
}

// A repeatable noise in [-1, 1] for film grain.
double Grain(int32_t x, int32_t y) {
  uint32_t h = uint32_t(x) * 374761393u + uint32_t(y) * 668265263u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return double((h ^ (h >> 16)) & 0xffff) / 32767.5 - 1.0;
}

uint8_t Clamp(double v) {
  return uint8_t(std::clamp(v, 0.0, 255.0) + 0.5);
}

// A sunset over the sea: a sky from gold to violet, a sun with a glow, its
// reflection broken by waves, and grain: far more colours than a GIF page
// holds, so it must be quantised.
RgbaImage Sunset() {
  RgbaImage image(kWidth, kHeight);
  const double horizon = 76, sunX = 150, sunY = 58, sunR = 15;
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x) {
      double r, g, b;
      const double dx = x - sunX, dy = y - sunY, d = std::sqrt(dx * dx + dy * dy);
      if (y < horizon) {
        const double t = y / horizon;  // 0 at the top, 1 at the horizon
        r = 70 + 185 * t;
        g = 40 + 120 * t * t;
        b = 120 - 70 * t;
        const double glow = std::exp(-d / 28.0);
        r += 120 * glow, g += 90 * glow, b += 30 * glow;
        if (d < sunR) r = 255, g = 236 - d * 2, b = 170 - d * 3;
      } else {
        const double t = (y - horizon) / (kHeight - horizon);  // 0 at the horizon
        r = 150 - 100 * t;
        g = 80 - 40 * t;
        b = 90 - 20 * t;
        // The sun's path on the water, broken into wave crests.
        const double wave = std::sin(y * 1.7 + std::sin(x * 0.21) * 2.0);
        const double path = std::exp(-std::abs(dx) / (10 + 30 * t));
        if (wave > 0.2) r += 130 * path, g += 95 * path, b += 40 * path;
        r += 12 * wave, g += 8 * wave, b += 10 * wave;
      }
      const double n = 6 * Grain(x, y);
      uint8_t* p = image.At(x, y);
      p[0] = Clamp(r + n), p[1] = Clamp(g + n), p[2] = Clamp(b + n), p[3] = 255;
    }
  return image;
}

// The scene as a card with rounded corners: pixels outside it are transparent.
void CutCard(RgbaImage& image) {
  const int32_t inset = kMargin + kCornerRadius;
  for (int32_t y = 0; y < image.height; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      const int32_t cx = std::clamp(x, inset, image.width - 1 - inset);
      const int32_t cy = std::clamp(y, inset, image.height - 1 - inset);
      const int32_t dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy > kCornerRadius * kCornerRadius) std::fill_n(image.At(x, y), 4, 0);
    }
}

// A darker band for the caption, so the text reads on any part of the scene.
void DarkenBand(RgbaImage& image) {
  for (int32_t y = kBandTop; y < kBandTop + kBandHeight; ++y)
    for (int32_t x = 0; x < image.width; ++x) {
      uint8_t* p = image.At(x, y);
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(p[c] * 2 / 5);
    }
}

// Text centred on the screen's width, with a one-pixel shadow.
void Caption(RgbaImage& image, const std::string& text, int32_t top, int32_t cell, Rgb colour) {
  const int32_t width = RenderText(text, cell).width;
  const int32_t left = (image.width - width) / 2;
  DrawText(image, left + 1, top + 1, text, cell, Rgb{20, 10, 30});
  DrawText(image, left, top, text, cell, colour);
}

// A ball with a highlight, drawn over the scene and, where it bounces out
// of the card, over the transparent margin.
void Ball(RgbaImage& image, int32_t centreX, int32_t centreY) {
  const double radius = 8;
  for (int32_t y = centreY - 9; y <= centreY + 9; ++y)
    for (int32_t x = centreX - 9; x <= centreX + 9; ++x) {
      if (x < 0 || y < 0 || x >= image.width || y >= image.height) continue;
      const double dx = x - centreX, dy = y - centreY;
      if (std::sqrt(dx * dx + dy * dy) > radius) continue;
      const double light = dx + dy < -5 ? 1.0 : dx + dy < 4 ? 0.8 : 0.6;
      uint8_t* p = image.At(x, y);
      p[0] = Clamp(60 * light), p[1] = Clamp(200 * light), p[2] = Clamp(250 * light), p[3] = 255;
    }
}

struct DemoFrame {
  const char* caption;
  int32_t ballX;
  uint32_t delayMs;
};

const DemoFrame kFrames[] = {
    {"", 20, 500},
    {"Hello", 60, 250},
    {"Hello from", 100, 250},
    {"Hello from vgif", 140, 250},
    {"Hello from vgif", 180, 250},
    {"Hello from vgif", 220, 2000},
};

// Frame i of the animation; the last one carries `subtitle` too.
RgbaImage DrawFrame(const RgbaImage& scene, size_t i, const std::string& subtitle) {
  RgbaImage image = scene;
  if (i > 0) DarkenBand(image);
  CutCard(image);
  // It bounces highest in frame 3, out of the top of the card.
  Ball(image, kFrames[i].ballX, 62 - int32_t(std::abs(std::sin(double(i) * 0.8)) * 56));
  if (*kFrames[i].caption)
    Caption(image, kFrames[i].caption, kBandTop + 4, kTitleCell, Rgb{255, 240, 200});
  if (i + 1 == std::size(kFrames))
    Caption(image, subtitle, kSubtitleTop, kSubtitleCell, Rgb{200, 220, 255});
  return image;
}

uint8_t NearestEntry(const IndexedImage& page, std::optional<uint8_t> skip, Rgb colour) {
  uint8_t best = 0;
  int64_t bestDistance = INT64_MAX;
  for (size_t i = 0; i < page.palette.size(); ++i) {
    if (skip && i == *skip) continue;
    const Rgb& e = page.palette[i];
    const int64_t d = (e.r - colour.r) * (e.r - colour.r) + (e.g - colour.g) * (e.g - colour.g) +
                      (e.b - colour.b) * (e.b - colour.b);
    if (d < bestDistance) best = uint8_t(i), bestDistance = d;
  }
  return best;
}

// The edit, made on the last page's own indices and palette (at `left`,
// `top` on the screen): the subtitle `was` blanked and `text` written in
// the palette's entries nearest to a dark violet and to gold.
void RewriteSubtitle(IndexedImage& page, int32_t left, int32_t top,
                     std::optional<uint8_t> transparent, const std::string& was,
                     const std::string& text) {
  const TextMask mask = RenderText(text, kSubtitleCell);
  const int32_t blank = std::max(mask.width, RenderText(was, kSubtitleCell).width) + 6;
  const uint8_t dark = NearestEntry(page, transparent, Rgb{40, 20, 50});
  const uint8_t gold = NearestEntry(page, transparent, Rgb{255, 210, 90});
  const int32_t textLeft = (kWidth - mask.width) / 2;
  for (int32_t y = kSubtitleTop - 1; y < kSubtitleTop + mask.height + 1; ++y)
    for (int32_t x = (kWidth - blank) / 2; x < (kWidth + blank) / 2; ++x) {
      const int32_t px = x - left, py = y - top;
      if (px < 0 || py < 0 || px >= page.width || py >= page.height) continue;
      const int32_t mx = x - textLeft, my = y - kSubtitleTop;
      const bool ink = mx >= 0 && my >= 0 && mx < mask.width && my < mask.height && mask.At(mx, my);
      page.pixels[size_t(py) * size_t(page.width) + size_t(px)] = ink ? gold : dark;
    }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = SelfDirectory();
  const std::string folder =
      std::filesystem::absolute(argc > 1 ? argv[1] : self + "/../demo").lexically_normal();
  // The commands run in the demo's folder, so that they read as a user would type them.
  if ((::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) || ::chdir(folder.c_str()) != 0 ||
      (::mkdir("drawn", 0777) != 0 && errno != EEXIST)) {
    std::fprintf(stderr, "vgif-demo: cannot create %s/drawn: %s\n", folder.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const std::string drawn = "drawn";
  const std::string vgif = self + "/vgif";
  const std::string gif = "demo.gif", edited = "edited.gif";
  const std::string edit = drawn + "/last-page.png";
  std::string delays;
  std::vector<std::string> frames;
  try {
    if (RenderText("vgif", kTitleCell).width == 0) {
      std::fprintf(stderr, "vgif-demo: no monospace font found to draw the captions\n");
      return 1;
    }
    const RgbaImage scene = Sunset();
    for (size_t i = 0; i < std::size(kFrames); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/frame-%02zu.png", i + 1);
      frames.push_back(drawn + name);
      WritePngRgba(frames.back(), DrawFrame(scene, i, kSubtitle));
      delays += (i ? "," : "") + std::to_string(kFrames[i].delayMs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vgif-demo: %s\n", e.what());
    return 1;
  }
  std::printf("In %s: drew %zu frames of %dx%d in drawn/\n", folder.c_str(), frames.size(), kWidth,
              kHeight);

  std::vector<std::string> create = {"create", gif};
  create.insert(create.end(), frames.begin(), frames.end());
  create.insert(create.end(), {"--delay", delays, "--loop", "0", "--interlace", "--comment",
                               "Drawn by vgif-demo: a sunset, a ball and a caption."});
  if (!Show(vgif, create) || !Show(vgif, {"info", gif}) ||
      !Show(vgif, {"extract", gif, "--all", "-o", "frames"}) ||
      !Show(vgif, {"sheet", gif, "-o", "sheet.png"}))
    return 1;
  // An edit of a copy: the last page's own rectangle with another subtitle
  // in its own palette, put back where it stood; then what changed.
  std::string position;
  try {
    std::printf("\n$ cp %s %s\n", gif.c_str(), edited.c_str());
    std::filesystem::copy_file(gif, edited, std::filesystem::copy_options::overwrite_existing);
    GifReader reader(edited);
    Page last = reader.load(reader.pageCount());
    const PageAttributes& at = last.info.attributes;
    RewriteSubtitle(last.image, at.left, at.top, at.transparentIndex, kSubtitle,
                    "edited with vgif");
    WritePngIndexed(edit, last.image, at.transparentIndex);
    position = std::to_string(at.left) + "," + std::to_string(at.top);
    std::printf("\nRewrote the subtitle in the indices of the last page: %s\n", edit.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vgif-demo: %s\n", e.what());
    return 1;
  }
  // diff exits with 1 when the files differ, as they do here.
  if (!Show(vgif, {"replace", edited, edit, "--page", "-1", "--interlace"}) ||
      !Show(vgif, {"set", edited, "--page", "-1", "--position", position, "--disposal", "1"}) ||
      !Show(vgif, {"diff", gif, edited, "-o", "diff.png"}, 1))
    return 1;
  const std::string at = folder + "/";
  std::printf(
      "\nMade:\n  %sdemo.gif  the animation\n"
      "  %sframes/page-001.png to page-%03zu.png  its frames as shown\n"
      "  %ssheet.png  all frames at a glance\n"
      "  %sdiff.png  what the edit changed\n",
      at.c_str(), at.c_str(), frames.size(), at.c_str(), at.c_str());
  return 0;
}
