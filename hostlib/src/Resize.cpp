// Resizing an animation: every shown frame resampled in linear light with
// premultiplied alpha, its colours reduced where they must be, and the
// frames optimised again, one frame in memory at a time.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BlockCarry.h"
#include "ExactSave.h"
#include "Internal.h"
#include "OrderedWork.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/FrameOptimizer.h"
#include "vantor/gif/Quantizer.h"
#include "vantor/gif/Transforms.h"

namespace Vantor::Gif {

namespace {

// The old pixels one new pixel along an axis is made of, with their weights
// (adding up to 1). Edges repeat the outermost pixel.
using Taps = std::vector<std::pair<int32_t, float>>;

double Lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

std::vector<Taps> AxisTaps(int32_t from, int32_t to, ResizeFilter filter) {
  const double scale = double(from) / double(to);
  const double stretch = std::max(scale, 1.0);  // a shrinking filter covers what it replaces
  std::vector<Taps> taps(static_cast<size_t>(to));
  for (int32_t i = 0; i < to; ++i) {
    const double centre = (i + 0.5) * scale;  // pixel j covers [j, j + 1)
    Taps& t = taps[size_t(i)];
    auto add = [&](int64_t j, double w) {
      if (w == 0.0) return;
      const int32_t k = int32_t(std::clamp<int64_t>(j, 0, from - 1));
      for (auto& [index, weight] : t)
        if (index == k) return void(weight += float(w));
      t.emplace_back(k, float(w));
    };
    if (filter == ResizeFilter::Nearest) {
      add(int64_t(std::floor(centre)), 1.0);
    } else if (filter == ResizeFilter::Box) {
      const double lo = centre - scale / 2, hi = centre + scale / 2;
      for (int64_t j = int64_t(std::floor(lo)); j < int64_t(std::ceil(hi)); ++j)
        add(j, std::min<double>(double(j + 1), hi) - std::max<double>(double(j), lo));
    } else {
      const double reach = 3.0 * stretch;
      for (int64_t j = int64_t(std::floor(centre - reach)); j <= int64_t(std::ceil(centre + reach));
           ++j)
        add(j, Lanczos3((double(j) + 0.5 - centre) / stretch));
    }
    float sum = 0;
    for (const auto& tap : t) sum += tap.second;
    for (auto& tap : t) tap.second /= sum;
  }
  return taps;
}

float ToLinear(double v) {
  v /= 255.0;
  return float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

uint8_t EncodeLinear(double v) {
  v = std::clamp(v, 0.0, 1.0);
  const double s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
  return uint8_t(std::clamp(std::lround(s * 255.0), 0L, 255L));
}

// EncodeLinear by a search of the 255 values at which it steps up, each
// found once to the last bit: the same bytes without a power per channel
// of every new pixel.
uint8_t FromLinear(double v) {
  static const std::vector<double> steps = [] {
    std::vector<double> at(255);
    for (int k = 1; k < 256; ++k) {
      double lo = 0.0, hi = 1.0;  // EncodeLinear(lo) < k <= EncodeLinear(hi)
      while (std::nextafter(lo, hi) < hi) {
        const double mid = lo + (hi - lo) / 2;
        if (mid <= lo || mid >= hi) break;
        (EncodeLinear(mid) < k ? lo : hi) = mid;
      }
      at[size_t(k - 1)] = hi;
    }
    return at;
  }();
  return uint8_t(std::upper_bound(steps.begin(), steps.end(), v) - steps.begin());
}

// Colours that cover a good share of the frame, its flat areas, keep their
// exact value where the quantiser moved them a little: the entry nearest to
// each (not taken by a larger area) becomes that colour, and every pixel of
// it takes that entry. Error diffusion alone lets a flat area drift by a
// level or dither around it.
void KeepFlatColours(const RgbaImage& frame, QuantizeResult& quantized) {
  if (quantized.exact) return;
  std::unordered_map<uint32_t, size_t> counts;
  const size_t pixels = size_t(frame.width) * size_t(frame.height);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &frame.pixels[i * 4];
    if (p[3] != 0) ++counts[uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]];
  }
  std::vector<std::pair<size_t, uint32_t>> flat;
  for (const auto& [colour, count] : counts)
    if (count >= std::max<size_t>(16, pixels / 64)) flat.emplace_back(count, colour);
  std::sort(flat.rbegin(), flat.rend());
  std::vector<Rgb>& palette = quantized.image.palette;
  std::vector<bool> taken(palette.size(), false);
  std::unordered_map<uint32_t, uint8_t> kept;
  for (const auto& [count, colour] : flat) {
    const Rgb want{uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour)};
    int best = -1, bestDistance = 3 * 8 * 8 + 1;
    for (size_t e = 0; e < palette.size(); ++e) {
      if (taken[e] || quantized.transparentIndex == e) continue;
      const int dr = palette[e].r - want.r, dg = palette[e].g - want.g, db = palette[e].b - want.b;
      const int distance = dr * dr + dg * dg + db * db;
      if (distance < bestDistance) best = int(e), bestDistance = distance;
    }
    if (best < 0) continue;
    taken[size_t(best)] = true;
    palette[size_t(best)] = want;
    kept.emplace(colour, uint8_t(best));
  }
  if (kept.empty()) return;
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &frame.pixels[i * 4];
    if (p[3] == 0) continue;
    auto it = kept.find(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    if (it != kept.end()) quantized.image.pixels[i] = it->second;
  }
}

// The taps without their negative lobes, weighing to 1 again: whether a
// new pixel is opaque is decided by these, so that it only grows with the
// old pixels' alpha. With the sinc's negative lobes a page that makes a
// pixel opaque could make a new pixel beside its edge transparent, which
// no page drawn over the frame before can show: the optimiser would have
// to clear the screen and draw every frame whole.
std::vector<Taps> CoveringTaps(std::vector<Taps> taps) {
  for (Taps& t : taps) {
    std::erase_if(t, [](const auto& tap) { return tap.second <= 0; });
    float sum = 0;
    for (const auto& tap : t) sum += tap.second;
    for (auto& tap : t) tap.second /= sum;
  }
  return taps;
}

}  // namespace

RgbaImage Resample(const RgbaImage& frame, int32_t width, int32_t height, ResizeFilter filter) {
  if (width < 1 || height < 1 || frame.width < 1 || frame.height < 1)
    throw Error("", 0, "cannot resample to or from an empty frame");
  static const std::vector<float> linear = [] {
    std::vector<float> table(256);
    for (int v = 0; v < 256; ++v) table[size_t(v)] = ToLinear(v);
    return table;
  }();
  const std::vector<Taps> across = AxisTaps(frame.width, width, filter);
  const std::vector<Taps> down = AxisTaps(frame.height, height, filter);
  // Only the windowed sinc has negative lobes; the others decide opacity
  // by their own alpha.
  const bool lobes = filter == ResizeFilter::Lanczos;
  const std::vector<Taps> acrossCovering = lobes ? CoveringTaps(across) : std::vector<Taps>{};
  const std::vector<Taps> downCovering = lobes ? CoveringTaps(down) : std::vector<Taps>{};
  // Rows of the old height at the new width: premultiplied linear RGBA and
  // the covering alpha.
  constexpr size_t kChannels = 5;
  std::vector<float> rows(size_t(width) * size_t(frame.height) * kChannels);
  std::vector<float> source(size_t(frame.width) * 4);
  for (int32_t y = 0; y < frame.height; ++y) {
    for (int32_t x = 0; x < frame.width; ++x) {
      const uint8_t* p = frame.At(x, y);
      const float a = p[3] / 255.0f;
      float* s = &source[size_t(x) * 4];
      s[0] = linear[p[0]] * a, s[1] = linear[p[1]] * a, s[2] = linear[p[2]] * a, s[3] = a;
    }
    float* out = &rows[size_t(y) * size_t(width) * kChannels];
    for (int32_t x = 0; x < width; ++x) {
      float acc[kChannels] = {0, 0, 0, 0, 0};
      for (const auto& [index, weight] : across[size_t(x)])
        for (int c = 0; c < 4; ++c) acc[c] += weight * source[size_t(index) * 4 + size_t(c)];
      if (lobes)
        for (const auto& [index, weight] : acrossCovering[size_t(x)])
          acc[4] += weight * source[size_t(index) * 4 + 3];
      std::copy_n(acc, kChannels, out + size_t(x) * kChannels);
    }
  }
  // Down the columns a whole new row at a time, the taps in the same order
  // for every pixel as one pixel at a time would add them.
  RgbaImage result(width, height);
  std::vector<double> acc(size_t(width) * 4);
  std::vector<double> covered(static_cast<size_t>(width));
  for (int32_t y = 0; y < height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0);
    for (const auto& [index, weight] : down[size_t(y)]) {
      const float* row = &rows[size_t(index) * size_t(width) * kChannels];
      const double w = weight;
      for (size_t x = 0; x < size_t(width); ++x)
        for (size_t c = 0; c < 4; ++c) acc[x * 4 + c] += w * row[x * kChannels + c];
    }
    if (lobes) {
      std::fill(covered.begin(), covered.end(), 0.0);
      for (const auto& [index, weight] : downCovering[size_t(y)]) {
        const float* row = &rows[size_t(index) * size_t(width) * kChannels];
        const double w = weight;
        for (size_t x = 0; x < size_t(width); ++x) covered[x] += w * row[x * kChannels + 4];
      }
    } else {
      for (size_t x = 0; x < size_t(width); ++x) covered[x] = acc[x * 4 + 3];
    }
    for (int32_t x = 0; x < width; ++x) {
      const double* a = &acc[size_t(x) * 4];
      uint8_t* p = result.At(x, y);
      if (covered[size_t(x)] < 0.5) continue;  // transparent: all four bytes 0
      // The sinc's alpha is near the covering one wherever that is above one
      // half; the floor only keeps the division finite.
      const double alpha = std::max(a[3], 1e-4);
      for (int c = 0; c < 3; ++c) p[c] = FromLinear(a[c] / alpha);
      p[3] = 255;
    }
  }
  return result;
}

namespace {

// What a rework makes of one shown frame: the new frame's pixels (`image`,
// resampled or as they were), the palette image made of them and the
// page's timing.
struct Reworked {
  RgbaImage image;
  QuantizeResult quantized;
  uint32_t delayMs = 0;
  bool userInput = false;
};

// How a rework makes its frames. `reshape` and `quantize` run on several
// threads at once, for different frames; both must give the same result
// for the same frame whatever the thread.
struct FrameRework {
  // The new frame of a shown one (the shown frame itself when empty).
  std::function<RgbaImage(const RgbaImage& shown)> reshape;
  std::function<QuantizeResult(const RgbaImage& image)> quantize;
  // A new pixel that differs from the one held at its place in the frame
  // before by at most this much in every channel keeps that one (see Hold).
  int32_t holdLevels = 0;
  int32_t threads = 0;  // 0: one per core
};

// A pixel whose colour is an entry of the palette takes that entry: the
// error diffusion passes error on through a flat area, and the colour of a
// flat area that the palette holds should not flip to a neighbour's.
void KeepExactColours(const RgbaImage& image, QuantizeResult& quantized) {
  std::unordered_map<uint32_t, uint8_t> entries;
  const std::vector<Rgb>& palette = quantized.image.palette;
  for (size_t e = palette.size(); e-- > 0;)
    if (quantized.transparentIndex != e)
      entries[uint32_t(palette[e].r) << 16 | uint32_t(palette[e].g) << 8 | palette[e].b] =
          uint8_t(e);
  const size_t pixels = size_t(image.width) * size_t(image.height);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = &image.pixels[i * 4];
    if (p[3] == 0) continue;
    auto it = entries.find(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    if (it != entries.end()) quantized.image.pixels[i] = it->second;
  }
}

// A new opaque pixel within `levels` of the one held at its place in the
// frame before (in every channel, both opaque) takes that one's colour. A
// page that changes a few scattered pixels changes, once resampled, every
// new pixel whose filter reaches one of them, each by a little; holding
// those keeps the still parts of the frame still, so that the optimiser
// leaves them out, at an error that never exceeds `levels` (the held
// colour is compared with each new frame, not with the last one held).
void Hold(const RgbaImage& held, RgbaImage& image, int32_t levels) {
  if (levels <= 0 || held.width != image.width || held.height != image.height) return;
  const size_t bytes = image.pixels.size();
  for (size_t i = 0; i < bytes; i += 4) {
    const uint8_t* h = &held.pixels[i];
    uint8_t* p = &image.pixels[i];
    if (h[3] == 0 || p[3] == 0) continue;
    if (std::abs(int(h[0]) - int(p[0])) <= levels && std::abs(int(h[1]) - int(p[1])) <= levels &&
        std::abs(int(h[2]) - int(p[2])) <= levels)
      std::copy_n(h, 3, p);
  }
}

// A pixel whose new colour did not change from the frame before keeps that
// frame's index when both frames have the same palette: error diffusion
// would otherwise give a still background new noise in every frame, which
// shows as flicker and keeps the optimiser from leaving it out.
void KeepStillPixels(const Reworked& previous, Reworked& current) {
  const IndexedImage& before = previous.quantized.image;
  IndexedImage& now = current.quantized.image;
  if (before.width != now.width || before.height != now.height) return;
  // The entries both palettes hold alike (a frame without transparent
  // pixels has no transparent entry behind the shared ones).
  std::vector<bool> same(256, false);
  for (size_t e = 0; e < std::min(before.palette.size(), now.palette.size()); ++e)
    same[e] = before.palette[e] == now.palette[e] && previous.quantized.transparentIndex != e &&
              current.quantized.transparentIndex != e;
  const size_t pixels = size_t(now.width) * size_t(now.height);
  for (size_t i = 0; i < pixels; ++i)
    if (same[before.pixels[i]] &&
        std::equal(&current.image.pixels[i * 4], &current.image.pixels[i * 4] + 4,
                   &previous.image.pixels[i * 4]))
      now.pixels[i] = before.pixels[i];
}

// Frames made at once hold their pixels until they are written, two per
// thread at most: fewer threads when the frames are large, so that they
// hold at most this much.
constexpr uint64_t kFramesInFlightBytes = uint64_t(512) << 20;

// Threads for a rework whose every frame in flight holds `bytes`: those
// asked for, fewer when their frames would hold more than
// kFramesInFlightBytes, and at least one. The file is the same either way.
unsigned ThreadsWithin(int32_t requested, uint64_t bytes) {
  const uint64_t fit = kFramesInFlightBytes / std::max<uint64_t>(1, 2 * bytes);
  return unsigned(std::clamp<uint64_t>(fit, 1, detail::ThreadsFor(requested)));
}

// Every shown frame of the file at `in` that `wanted` names (by its index
// from 0), passed through `reshape` on up to `threads` threads (the file
// read and composited on them in page order, one page at a time), handed
// to `use` on the caller's thread in page order. A few frames per thread
// are in memory at once.
void ForEachReshaped(GifReader& reader, Compositor& compositor, unsigned threads,
                     const std::function<bool(size_t)>& wanted,
                     const std::function<RgbaImage(RgbaImage)>& reshape,
                     const std::function<void(size_t, RgbaImage&)>& use) {
  detail::Turns reading(threads);
  detail::RunInOrder<std::optional<RgbaImage>>(
      size_t(reader.pageCount()), threads,
      [&](size_t i) -> std::optional<RgbaImage> {
        RgbaImage shown;
        reading.InTurn(i, [&] {
          const RgbaImage& frame = compositor.Add(reader.load(int32_t(i + 1)));
          if (wanted(i)) shown = frame;
        });
        if (!wanted(i)) return std::nullopt;
        return reshape(std::move(shown));
      },
      [&](size_t i, std::optional<RgbaImage>& made) {
        if (made) use(i, *made);
      });
}

// Writes every frame of `in` as `rework` makes it, on a screen of the given
// size, each page a whole frame, into a staged file, which the optimiser
// then writes as `out`. Delays, user-input flags, the loop count, comments
// and the other blocks stay. The frames are made on several threads: each
// read and composited in page order, reshaped and quantised at once, held
// against the frame before in page order, and written in page order, so
// the file is the same at any thread count.
TransformReport Rework(const std::string& in, const std::string& out, uint32_t width,
                       uint32_t height, const Limits& limits, const FrameRework& rework,
                       int32_t lossy = 0) {
  // The file is written anew from what is read of it: a damaged file read
  // around its damage would come back without the part it lost.
  Limits whole = limits;
  whole.strict = true;
  Compositor::CheckScreen(width, height, limits);
  TransformReport report;
  detail::ScratchFile staged{"resize"};
  // Messages about the staged file are about the user's.
  auto naming = [&](auto&& work) {
    try {
      return work();
    } catch (Error& e) {
      if (!e.path().empty() && e.path() != staged.path()) throw;
      e.Rename(e.path().empty() ? in : out);
      throw;
    }
  };
  naming([&] {
    GifReader reader(in, whole);
    report.pagesBefore = reader.pageCount();
    report.bytesBefore = reader.fileSize();
    std::vector<std::optional<std::string>> comments;
    for (int32_t n = 1; n <= reader.pageCount(); ++n)
      comments.push_back(detail::OwnComment(reader, n));
    uint32_t screenWidth = 0, screenHeight = 0;
    CompositeScreenSize(reader, &screenWidth, &screenHeight);
    reader.setFramePixels(uint64_t(screenWidth) * screenHeight);
    // A frame in flight: the shown one while it is reshaped, the new one
    // and its indices.
    const unsigned threads = ThreadsWithin(
        rework.threads, uint64_t(screenWidth) * screenHeight * 4 + uint64_t(width) * height * 5);
    SaveOptions save;
    save.screenWidth = width;
    save.screenHeight = height;
    save.bitsPerPixel = 8;
    save.limits = limits;
    save.threads = rework.threads;
    if (auto loop = reader.loopCount()) save.loopCount = uint16_t(std::min<uint32_t>(*loop, 65535));
    GifPageWriter writer(staged.path(), save);
    Compositor compositor(screenWidth, screenHeight, whole);
    detail::Turns reading(threads), holding(threads);
    RgbaImage held;
    std::optional<Reworked> previous;
    detail::RunInOrder<Reworked>(
        comments.size(), threads,
        [&](size_t i) {
          Reworked made;
          RgbaImage shown;
          reading.InTurn(i, [&] {
            const Page page = reader.load(int32_t(i + 1));
            made.delayMs = page.info.attributes.delayMs;
            made.userInput = page.info.attributes.userInput;
            shown = compositor.Add(page);
          });
          made.image = rework.reshape ? rework.reshape(shown) : std::move(shown);
          if (rework.holdLevels > 0)
            holding.InTurn(i, [&] {
              Hold(held, made.image, rework.holdLevels);
              held = made.image;
            });
          made.quantized = rework.quantize(made.image);
          KeepExactColours(made.image, made.quantized);
          return made;
        },
        [&](size_t i, Reworked& made) {
          if (previous) KeepStillPixels(*previous, made);
          Frame frame;
          frame.attributes.delayMs = made.delayMs;
          frame.attributes.userInput = made.userInput;
          frame.attributes.disposal = 2;  // each page is a whole frame
          frame.attributes.transparentIndex = made.quantized.transparentIndex;
          frame.image = made.quantized.image;
          frame.comment = comments[i];
          writer.Add(std::move(frame));
          previous = std::move(made);
        });
    writer.Finish();
    // The blocks the page writer does not write (XMP, ICC and other
    // application blocks, unknown extensions, a page's further comments and
    // those behind the last page) go into the staged file, whose every page
    // stands for the source page of the same number; the optimiser carries
    // them on into `out`. A colour profile still applies: the new colours
    // are of the same colour space.
    detail::CarryBlocks(staged.path(), in, staged.path(), {});
  });
  FrameOptions optimise;
  optimise.limits = limits;
  optimise.lossy = lossy;
  const RewriteReport rewritten =
      naming([&] { return OptimizeGifFile(staged.path(), out, optimise); });
  report.pagesAfter = rewritten.pages;
  report.bytesAfter = rewritten.bytesAfter;
  report.screenWidth = width;
  report.screenHeight = height;
  return report;
}

constexpr size_t kPaletteFrames = 48;

// One palette of at most `colors` opaque entries for every frame of the
// file: built from a sample of at most 2^20 of the shown pixels, spread
// evenly over the frames, so a long file costs no more than a short one.
// `reshape`, when given, makes of each shown frame the one sampled (on up
// to `threads` threads). `exact`, when given, tells whether the palette
// holds every colour sampled.
std::vector<Rgb> AnimationPalette(const std::string& in, int32_t colors, const Limits& limits,
                                  int32_t threads,
                                  const std::function<RgbaImage(const RgbaImage&)>& reshape = {},
                                  bool* exact = nullptr) {
  Limits whole = limits;
  whole.strict = true;
  GifReader reader(in, whole);
  uint32_t width = 0, height = 0;
  CompositeScreenSize(reader, &width, &height);
  reader.setFramePixels(uint64_t(width) * height);
  uint64_t framePixels = uint64_t(width) * height;
  if (reshape) {
    const RgbaImage probe = reshape(RgbaImage(1, 1));
    framePixels = uint64_t(probe.width) * uint64_t(probe.height);
  }
  // Frames that must be reshaped to be sampled are sampled at most
  // kPaletteFrames of them, spread evenly: a long animation's colours are
  // found in a few dozen of its frames, and reshaping every frame twice
  // would cost as much as the rework itself.
  const size_t pages = size_t(std::max(1, reader.pageCount()));
  const size_t sampledFrames = reshape ? std::min(pages, kPaletteFrames) : pages;
  auto wanted = [&](size_t i) {
    return sampledFrames == pages || i * sampledFrames / pages != (i + 1) * sampledFrames / pages;
  };
  const uint64_t total = framePixels * uint64_t(sampledFrames);
  const uint64_t step = std::max<uint64_t>(1, total / (uint64_t(1) << 20));
  std::vector<uint8_t> sample;
  uint64_t position = 0;
  Compositor compositor(width, height, whole);
  ForEachReshaped(
      reader, compositor,
      reshape ? ThreadsWithin(threads, uint64_t(width) * height * 4 + framePixels * 4) : 1, wanted,
      [&](RgbaImage shown) { return reshape ? reshape(shown) : shown; },
      [&](size_t, RgbaImage& shown) {
        const uint64_t pixels = uint64_t(shown.width) * uint64_t(shown.height);
        for (; position < pixels; position += step) {
          const uint8_t* p = &shown.pixels[size_t(position) * 4];
          if (p[3] != 0) sample.insert(sample.end(), p, p + 4);
        }
        position -= pixels;
      });
  if (exact) *exact = true;
  if (sample.empty()) return {Rgb{0, 0, 0}};
  RgbaImage mosaic;
  mosaic.width = int32_t(sample.size() / 4);
  mosaic.height = 1;
  mosaic.pixels = std::move(sample);
  QuantizeOptions q;
  q.maxColors = colors;
  q.dither = false;
  QuantizeResult result = Quantize(mosaic, q);
  if (exact) *exact = result.exact;
  KeepFlatColours(mosaic, result);
  return result.image.palette;
}

// Whether the file's frames can show a transparent pixel: a page has a
// transparent index or clears or restores its rectangle, or the first page
// leaves part of the screen uncovered.
bool MayShowTransparency(const std::string& in, const Limits& limits) {
  GifReader reader(in, limits);
  uint32_t width = 0, height = 0;
  CompositeScreenSize(reader, &width, &height);
  for (int32_t n = 1; n <= reader.pageCount(); ++n) {
    const PageInfo info = reader.info(n);
    const PageAttributes& a = info.attributes;
    const bool coversScreen = a.left == 0 && a.top == 0 && uint32_t(info.width) >= width &&
                              uint32_t(info.height) >= height;
    if (a.transparentIndex || a.disposal == 2 || a.disposal == 3 || (n == 1 && !coversScreen))
      return true;
  }
  return false;
}

// The error of the shared palette in a frame at which the frame takes a
// palette of its own instead: that many times the error of its own.
constexpr double kOwnPaletteGain = 2.0;

// A mean squared error per channel of the nearest colours (34 dB) at
// which the shared palette serves a frame without a palette of its own
// being tried.
constexpr double kSharedPaletteServes = 25.0;

// At most kSampledPixels of the frame's opaque pixels, spread evenly, as
// a one-row picture.
constexpr size_t kSampledPixels = 4096;
RgbaImage OpaqueSample(const RgbaImage& image) {
  const size_t pixels = size_t(image.width) * size_t(image.height);
  const size_t step = std::max<size_t>(1, pixels / kSampledPixels);
  std::vector<uint8_t> taken;
  for (size_t i = 0; i < pixels; i += step)
    if (image.pixels[i * 4 + 3] != 0)
      taken.insert(taken.end(), &image.pixels[i * 4], &image.pixels[i * 4] + 4);
  RgbaImage sample;
  sample.width = int32_t(taken.size() / 4);
  sample.height = 1;
  sample.pixels = std::move(taken);
  return sample;
}

// The mean squared error per channel of the sample's pixels against the
// nearest colours of `palette` (at most 256 entries).
double NearestError(const RgbaImage& sample, const std::vector<Rgb>& palette) {
  if (sample.width == 0 || palette.empty()) return 0;
  QuantizeOptions q;
  q.dither = false;
  q.fixedPalette = &palette;
  const QuantizeResult mapped = Quantize(sample, q);
  double sum = 0;
  for (int32_t i = 0; i < sample.width; ++i) {
    const uint8_t* p = &sample.pixels[size_t(i) * 4];
    const Rgb c = mapped.image.palette[mapped.image.pixels[size_t(i)]];
    const double dr = double(c.r) - p[0], dg = double(c.g) - p[1], db = double(c.b) - p[2];
    sum += dr * dr + dg * dg + db * db;
  }
  return sum / (3.0 * sample.width);
}

// How far a resampled pixel may stay at the colour it had in the frame
// before: about the error the quantiser leaves anyway (4 levels of 255 is
// below what the eye tells apart in a moving picture), and nothing when
// the palette holds every colour or the filter makes no new ones.
constexpr int32_t kResampledHoldLevels = 4;

}  // namespace

TransformReport ResizeGifFile(const std::string& in, const std::string& out,
                              const ResizeOptions& options) {
  if (options.width < 1 || options.height < 1 || options.width > 65535 || options.height > 65535)
    throw Error(in, 0, "the new size must be 1 to 65535 pixels each way");
  // One palette for every frame, of the new frames' colours (exact when
  // they fit), so that what does not change keeps its indices. One entry
  // of the 256 stays free, for transparency or, when no frame shows any,
  // for the optimiser to mark what a page leaves as it was: without it
  // every page that leaves something would need a table of its own.
  auto resample = [&](const RgbaImage& shown) {
    return Resample(shown, int32_t(options.width), int32_t(options.height), options.filter);
  };
  bool exact = false;
  const std::vector<Rgb> shared =
      AnimationPalette(in, 255, options.limits, options.threads, resample, &exact);
  FrameRework rework;
  rework.reshape = resample;
  rework.quantize = [&](const RgbaImage& image) {
    QuantizeOptions q;
    q.dither = options.dither;
    q.fixedPalette = &shared;
    if (exact) return Quantize(image, q);
    // A frame whose colours the shared palette serves badly (an animation
    // whose colours move from frame to frame) gets a palette of its own.
    // The shared one is kept while it comes within a factor of the frame's
    // own error, for what it gives the file: still areas keep their
    // indices from frame to frame. The palettes are compared on a sample
    // of the frame by their nearest colours, so the frame is mapped once.
    const RgbaImage sample = OpaqueSample(image);
    const double sharedError = NearestError(sample, shared);
    if (sharedError <= kSharedPaletteServes) return Quantize(image, q);
    QuantizeOptions own;
    own.dither = options.dither;
    QuantizeResult fitted = Quantize(image, own);
    std::vector<Rgb> fittedColours = fitted.image.palette;
    if (fitted.transparentIndex)
      fittedColours.erase(fittedColours.begin() + *fitted.transparentIndex);
    if (NearestError(sample, fittedColours) * kOwnPaletteGain < sharedError) return fitted;
    return Quantize(image, q);
  };
  rework.holdLevels = exact || options.filter == ResizeFilter::Nearest ? 0 : kResampledHoldLevels;
  rework.threads = options.threads;
  return Rework(in, out, options.width, options.height, options.limits, rework);
}

TransformReport ReduceColorsGifFile(const std::string& in, const std::string& out,
                                    const ColorOptions& options) {
  if (options.colors < 2 || options.colors > 256)
    throw Error(in, 0, "the colour count must be 2 to 256");
  uint32_t width = 0, height = 0;
  {
    GifReader reader(in, options.limits);
    CompositeScreenSize(reader, &width, &height);
  }
  // A file that shows transparent pixels spends one entry on them.
  const bool transparent = MayShowTransparency(in, options.limits);
  const int32_t opaque = std::max(1, options.colors - (transparent ? 1 : 0));
  std::vector<Rgb> shared;
  if (!options.local) shared = AnimationPalette(in, opaque, options.limits, options.threads);
  FrameRework rework;
  rework.quantize = [&](const RgbaImage& shown) {
    QuantizeOptions q;
    q.dither = options.dither;
    if (options.local) {
      q.maxColors = options.colors;
    } else {
      q.fixedPalette = &shared;
    }
    return Quantize(shown, q);
  };
  rework.threads = options.threads;
  return Rework(in, out, width, height, options.limits, rework, options.lossy);
}

}  // namespace Vantor::Gif
