// Palette building for RGBA pages: exact when the colours fit, otherwise
// median cut over a colour histogram in Oklab, refined with k-means in
// Oklab and then in sRGB, with the entries at the edge of the picture's
// colours moved out to reach them, and mapped with an optional serpentine
// Floyd-Steinberg error diffusion whose passed-on error is capped.
#include "vantor/gif/Quantizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Vantor::Gif {

namespace {

constexpr uint8_t kOpaqueThreshold = 128;  // alpha below this is transparent

struct Lab {
  float L = 0, a = 0, b = 0;
};

const std::array<float, 256>& LinearTable() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) {
      double c = i / 255.0;
      t[size_t(i)] = float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return t;
  }();
  return table;
}

Lab LinearToLab(float r, float g, float b) {
  float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
  float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
  float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
  l = std::cbrt(l);
  m = std::cbrt(m);
  s = std::cbrt(s);
  return Lab{0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s,
             1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
             0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

Lab ToLab(Rgb c) {
  const auto& lin = LinearTable();
  return LinearToLab(lin[c.r], lin[c.g], lin[c.b]);
}

uint8_t ToSrgb8(float linear) {
  linear = std::clamp(linear, 0.0f, 1.0f);
  double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return uint8_t(std::lround(std::clamp(c, 0.0, 1.0) * 255.0));
}

Rgb FromLab(const Lab& lab) {
  float l = lab.L + 0.3963377774f * lab.a + 0.2158037573f * lab.b;
  float m = lab.L - 0.1055613458f * lab.a - 0.0638541728f * lab.b;
  float s = lab.L - 0.0894841775f * lab.a - 1.2914855480f * lab.b;
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  return Rgb{ToSrgb8(4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s),
             ToSrgb8(-1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s),
             ToSrgb8(-0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s)};
}

float Distance2(const Lab& x, const Lab& y) {
  float dL = x.L - y.L, da = x.a - y.a, db = x.b - y.b;
  return dL * dL + da * da + db * db;
}

uint32_t Pack(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}
Rgb Unpack(uint32_t v) {
  return Rgb{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Nearest palette entry of a colour through `Search`, remembered in a
// direct-mapped cache of recent colours (exact keys, so cached answers equal
// computed ones).
template <typename Search>
class CachedNearest {
 public:
  explicit CachedNearest(const std::vector<Rgb>& palette)
      : search_(palette), keys_(kCacheSize, kEmpty), values_(kCacheSize, 0) {}
  uint8_t Map(uint32_t rgb) {
    const uint32_t slot = (rgb * 2654435761u) >> (32 - kCacheBits);
    if (keys_[slot] != rgb) {
      keys_[slot] = rgb;
      values_[slot] = search_.Nearest(rgb);
    }
    return values_[slot];
  }

 private:
  static constexpr int kCacheBits = 16;
  static constexpr size_t kCacheSize = size_t(1) << kCacheBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  Search search_;
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
};

// Nearest entry by Oklab distance (the first of equals).
class OklabSearch {
 public:
  explicit OklabSearch(const std::vector<Rgb>& palette) {
    for (const Rgb& c : palette) labs_.push_back(ToLab(c));
  }
  uint8_t Nearest(uint32_t rgb) const {
    const Lab lab = ToLab(Unpack(rgb));
    size_t best = 0;
    float bestDistance = Distance2(lab, labs_[0]);
    for (size_t i = 1; i < labs_.size(); ++i) {
      const float d = Distance2(lab, labs_[i]);
      if (d < bestDistance) bestDistance = d, best = i;
    }
    return uint8_t(best);
  }

 private:
  std::vector<Lab> labs_;
};

// Nearest entry by squared distance in sRGB (the first of equals), the space
// the error diffusion works in: choosing by another measure than the one
// the error is kept in lets the error drift and tints whole areas. The
// colour cube is cut into cells of 16 levels a side; a cell's candidates,
// found on its first use, are the entries that can be nearest to some colour
// in it (the ones no farther from the cell than the cell's farthest point is
// from the best entry), so the answer is the one a search of every entry
// gives.
class RgbSearch {
 public:
  explicit RgbSearch(const std::vector<Rgb>& palette)
      : palette_(palette), start_(kCells + 1, kUnknown) {}
  uint8_t Nearest(uint32_t rgb) {
    const int c[3] = {int(rgb >> 16 & 0xFF), int(rgb >> 8 & 0xFF), int(rgb & 0xFF)};
    const size_t cell = size_t(c[0] >> kShift) << (2 * kBits) | size_t(c[1] >> kShift) << kBits |
                        size_t(c[2] >> kShift);
    if (start_[cell] == kUnknown) FindCandidates(cell, c);
    size_t best = 0;
    int bestDistance = INT32_MAX;
    for (uint32_t i = start_[cell]; i < start_[cell] + count_[cell]; ++i) {
      const Rgb& e = palette_[candidates_[i]];
      const int dr = c[0] - e.r, dg = c[1] - e.g, db = c[2] - e.b;
      const int d = dr * dr + dg * dg + db * db;
      if (d < bestDistance) bestDistance = d, best = candidates_[i];
    }
    return uint8_t(best);
  }

 private:
  static constexpr int kBits = 4, kShift = 8 - kBits, kSide = 1 << kShift;
  static constexpr size_t kCells = size_t(1) << (3 * kBits);
  static constexpr uint32_t kUnknown = 0xFFFFFFFFu;

  void FindCandidates(size_t cell, const int* colour) {
    int low[3], high[3];
    for (int k = 0; k < 3; ++k) low[k] = colour[k] & ~(kSide - 1), high[k] = low[k] + kSide - 1;
    std::vector<int> nearest(palette_.size());
    int threshold = INT32_MAX;
    for (size_t j = 0; j < palette_.size(); ++j) {
      const int e[3] = {palette_[j].r, palette_[j].g, palette_[j].b};
      int dmin = 0, dmax = 0;
      for (int k = 0; k < 3; ++k) {
        const int gap = e[k] < low[k] ? low[k] - e[k] : e[k] > high[k] ? e[k] - high[k] : 0;
        const int far = std::max(std::abs(e[k] - low[k]), std::abs(e[k] - high[k]));
        dmin += gap * gap;
        dmax += far * far;
      }
      nearest[j] = dmin;
      threshold = std::min(threshold, dmax);
    }
    if (count_.empty()) count_.assign(kCells, 0);
    start_[cell] = uint32_t(candidates_.size());
    for (size_t j = 0; j < palette_.size(); ++j)
      if (nearest[j] <= threshold) candidates_.push_back(uint8_t(j));
    count_[cell] = uint32_t(candidates_.size()) - start_[cell];
  }

  const std::vector<Rgb>& palette_;
  std::vector<uint32_t> start_, count_;
  std::vector<uint8_t> candidates_;
};

// One histogram cell: the mean colour of the pixels in it and their count.
struct Cell {
  Lab lab;
  double weight = 0;
};

struct Box {
  size_t begin = 0, end = 0;
  double error = 0;  // weighted squared distance of the cells to the box mean
  Lab mean;
};

void Measure(const std::vector<Cell>& cells, Box& box) {
  double w = 0, L = 0, a = 0, b = 0;
  for (size_t i = box.begin; i < box.end; ++i) {
    w += cells[i].weight;
    L += cells[i].weight * cells[i].lab.L;
    a += cells[i].weight * cells[i].lab.a;
    b += cells[i].weight * cells[i].lab.b;
  }
  if (w > 0) box.mean = Lab{float(L / w), float(a / w), float(b / w)};
  double e = 0;
  for (size_t i = box.begin; i < box.end; ++i)
    e += cells[i].weight * Distance2(cells[i].lab, box.mean);
  box.error = e;
}

// Splits the box along its widest-spread axis at the weighted median.
bool Split(std::vector<Cell>& cells, Box& box, Box& second) {
  if (box.end - box.begin < 2) return false;
  double w = 0, var[3] = {0, 0, 0};
  for (size_t i = box.begin; i < box.end; ++i) {
    const Cell& c = cells[i];
    w += c.weight;
    var[0] += c.weight * (c.lab.L - box.mean.L) * (c.lab.L - box.mean.L);
    var[1] += c.weight * (c.lab.a - box.mean.a) * (c.lab.a - box.mean.a);
    var[2] += c.weight * (c.lab.b - box.mean.b) * (c.lab.b - box.mean.b);
  }
  int axis = var[0] >= var[1] && var[0] >= var[2] ? 0 : var[1] >= var[2] ? 1 : 2;
  auto key = [axis](const Cell& c) { return axis == 0 ? c.lab.L : axis == 1 ? c.lab.a : c.lab.b; };
  std::sort(cells.begin() + ptrdiff_t(box.begin), cells.begin() + ptrdiff_t(box.end),
            [&](const Cell& x, const Cell& y) { return key(x) < key(y); });
  double half = w / 2, running = 0;
  size_t cut = box.begin + 1;
  for (size_t i = box.begin; i < box.end - 1; ++i) {
    running += cells[i].weight;
    cut = i + 1;
    if (running >= half) break;
  }
  second.begin = cut;
  second.end = box.end;
  box.end = cut;
  Measure(cells, box);
  Measure(cells, second);
  return true;
}

// A point of a colour space (Oklab or sRGB) with its pixel count.
struct WeightedPoint {
  std::array<float, 3> at;
  float weight;
};

// Lloyd's k-means steps: each point goes to its nearest centre, each centre
// moves to the weighted mean of its points (a centre without points stays).
void KMeans(std::vector<std::array<float, 3>>& centres, const std::vector<WeightedPoint>& points,
            int steps) {
  const size_t k = centres.size();
  for (int step = 0; step < steps; ++step) {
    std::vector<std::array<double, 4>> acc(k, {0, 0, 0, 0});
    for (const WeightedPoint& p : points) {
      size_t owner = 0;
      float best = 1e30f;
      for (size_t j = 0; j < k; ++j) {
        const float d0 = p.at[0] - centres[j][0], d1 = p.at[1] - centres[j][1],
                    d2 = p.at[2] - centres[j][2];
        const float d = d0 * d0 + d1 * d1 + d2 * d2;
        if (d < best) best = d, owner = j;
      }
      for (int m = 0; m < 3; ++m) acc[owner][size_t(m)] += double(p.weight) * p.at[size_t(m)];
      acc[owner][3] += p.weight;
    }
    for (size_t j = 0; j < k; ++j)
      if (acc[j][3] > 0)
        for (size_t m = 0; m < 3; ++m) centres[j][m] = float(acc[j][m] / acc[j][3]);
  }
}

// Error diffusion can only make colours that lie between palette entries.
// A cluster's mean lies inside the cluster, so the entries at the edge of
// the picture's colours fall short of its outermost tones and the tone near
// them drifts. An entry with no neighbour beyond it in some direction moves
// out to the farthest local mean colour (`areas`: the means of small blocks
// of the picture) of its cluster in that direction. Local means rather than
// single pixels: noise reaches farther than any area's tone, and an entry
// moved out to the noise costs error everywhere for no gain in tone.
void ReachTheEdges(std::vector<Rgb>& palette, const std::vector<WeightedPoint>& areas) {
  // A neighbour within kRadius spacings whose direction lies within about
  // 78 degrees of the direction is beyond the entry.
  constexpr float kCone = 0.2f, kRadius = 3.0f;
  const size_t k = palette.size();
  if (k < 8 || areas.empty()) return;
  std::vector<std::array<float, 3>> at(k);
  for (size_t j = 0; j < k; ++j)
    at[j] = {float(palette[j].r), float(palette[j].g), float(palette[j].b)};
  std::vector<size_t> owner(areas.size());
  for (size_t i = 0; i < areas.size(); ++i) {
    float best = 1e30f;
    for (size_t j = 0; j < k; ++j) {
      const float dr = areas[i].at[0] - at[j][0], dg = areas[i].at[1] - at[j][1],
                  db = areas[i].at[2] - at[j][2];
      const float d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
      if (d < best) best = d, owner[i] = j;
    }
  }
  // Distance to the nearest other entry sets what counts as a neighbour.
  std::vector<float> spacing(k, 1e30f);
  for (size_t j = 0; j < k; ++j)
    for (size_t m = 0; m < k; ++m)
      if (m != j) {
        const float dr = at[j][0] - at[m][0], dg = at[j][1] - at[m][1], db = at[j][2] - at[m][2];
        spacing[j] = std::min(spacing[j], std::sqrt(dr * dr + dg * dg + db * db));
      }
  std::vector<std::array<float, 3>> directions;
  for (int a = -1; a <= 1; ++a)
    for (int b = -1; b <= 1; ++b)
      for (int c = -1; c <= 1; ++c) {
        if (a == 0 && b == 0 && c == 0) continue;
        const float len = std::sqrt(float(a * a + b * b + c * c));
        directions.push_back({a / len, b / len, c / len});
      }
  // The farthest colour of each cluster in each direction.
  std::vector<float> farthest(k * directions.size(), -1e30f);
  for (size_t i = 0; i < areas.size(); ++i)
    for (size_t d = 0; d < directions.size(); ++d) {
      const auto& v = directions[d];
      float& f = farthest[owner[i] * directions.size() + d];
      f = std::max(f, v[0] * areas[i].at[0] + v[1] * areas[i].at[1] + v[2] * areas[i].at[2]);
    }
  std::vector<std::array<float, 4>> shift(k, {0, 0, 0, 0});
  for (size_t j = 0; j < k; ++j) {
    const float radius = kRadius * std::max(spacing[j], 1.0f);
    for (size_t d = 0; d < directions.size(); ++d) {
      const auto& v = directions[d];
      bool beyond = false;
      for (size_t m = 0; m < k && !beyond; ++m) {
        if (m == j) continue;
        const float dr = at[m][0] - at[j][0], dg = at[m][1] - at[j][1], db = at[m][2] - at[j][2];
        const float dist = std::sqrt(dr * dr + dg * dg + db * db);
        beyond = dist < radius && v[0] * dr + v[1] * dg + v[2] * db > kCone * dist;
      }
      if (beyond) continue;
      const float own = v[0] * at[j][0] + v[1] * at[j][1] + v[2] * at[j][2];
      const float move = std::max(0.0f, farthest[j * directions.size() + d] - own);
      for (int c = 0; c < 3; ++c) shift[j][c] += v[c] * move;
      shift[j][3] += 1;
    }
  }
  for (size_t j = 0; j < k; ++j) {
    if (shift[j][3] == 0) continue;
    uint8_t* channel[3] = {&palette[j].r, &palette[j].g, &palette[j].b};
    for (int c = 0; c < 3; ++c)
      *channel[c] =
          uint8_t(std::lround(std::clamp(at[j][c] + shift[j][c] / shift[j][3], 0.0f, 255.0f)));
  }
}

// The mean colour of the opaque pixels of each 4x4 block, weighted by their count.
std::vector<WeightedPoint> AreaMeans(const RgbaImage& image) {
  constexpr int32_t kSide = 4;
  std::vector<WeightedPoint> means;
  for (int32_t by = 0; by < image.height; by += kSide)
    for (int32_t bx = 0; bx < image.width; bx += kSide) {
      float sum[3] = {0, 0, 0};
      int count = 0;
      for (int32_t y = by; y < std::min(image.height, by + kSide); ++y)
        for (int32_t x = bx; x < std::min(image.width, bx + kSide); ++x) {
          const uint8_t* p = image.At(x, y);
          if (p[3] < kOpaqueThreshold) continue;
          for (int c = 0; c < 3; ++c) sum[c] += p[c];
          ++count;
        }
      if (count)
        means.push_back(
            {{sum[0] / float(count), sum[1] / float(count), sum[2] / float(count)}, float(count)});
    }
  return means;
}

// Histogram of 5 bits per channel; each cell keeps the sum of its colours.
constexpr int kCellBits = 5;
constexpr size_t kColourCells = size_t(1) << (3 * kCellBits);

template <int bits = kCellBits>
size_t CellOf(uint8_t r, uint8_t g, uint8_t b) {
  return size_t(r >> (8 - bits)) << (2 * bits) | size_t(g >> (8 - bits)) << bits |
         size_t(b >> (8 - bits));
}

// A clip's histogram is finer: one palette serves many frames, so its
// entries lie closer together than a cell of 32 levels a channel allows.
constexpr int kClipCellBits = 6;
constexpr size_t kClipCells = size_t(1) << (3 * kClipCellBits);
// Whether frames share their colours is judged on cells of 16 levels a
// channel, which the noise of a video moves few pixels out of.
constexpr int kSharingCellBits = 4;
constexpr size_t kSharingCells = size_t(1) << (3 * kSharingCellBits);

// Median cut over the histogram's cells in Oklab, refined by k-means, with
// the entries at the edge moved out to the farthest of `areas`.
std::vector<Rgb> PaletteFromCells(const std::vector<uint64_t>& count,
                                  const std::vector<std::array<uint64_t, 3>>& sum,
                                  const std::vector<WeightedPoint>& areas, size_t colors) {
  std::vector<Cell> cells;
  std::vector<WeightedPoint> rgbCells;
  const auto& lin = LinearTable();
  for (size_t i = 0; i < count.size(); ++i) {
    if (!count[i]) continue;
    Rgb mean{uint8_t((sum[i][0] + count[i] / 2) / count[i]),
             uint8_t((sum[i][1] + count[i] / 2) / count[i]),
             uint8_t((sum[i][2] + count[i] / 2) / count[i])};
    cells.push_back(Cell{LinearToLab(lin[mean.r], lin[mean.g], lin[mean.b]), double(count[i])});
    rgbCells.push_back(
        WeightedPoint{{float(sum[i][0]) / float(count[i]), float(sum[i][1]) / float(count[i]),
                       float(sum[i][2]) / float(count[i])},
                      float(count[i])});
  }
  if (cells.empty()) return {Rgb{}};

  std::vector<Box> boxes(1);
  boxes[0].end = cells.size();
  Measure(cells, boxes[0]);
  while (boxes.size() < colors) {
    size_t pick = boxes.size();
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].end - boxes[i].begin > 1 &&
          (pick == boxes.size() || boxes[i].error > boxes[pick].error))
        pick = i;
    if (pick == boxes.size()) break;
    Box second;
    if (!Split(cells, boxes[pick], second)) break;
    boxes.push_back(second);
  }

  // The box means refined in Oklab, where the eye's differences are even,
  // then in sRGB, the space the error diffusion and the squared error of
  // the result are measured in.
  std::vector<WeightedPoint> labCells;
  for (const Cell& c : cells) labCells.push_back({{c.lab.L, c.lab.a, c.lab.b}, float(c.weight)});
  std::vector<std::array<float, 3>> centres;
  for (const Box& b : boxes) centres.push_back({b.mean.L, b.mean.a, b.mean.b});
  KMeans(centres, labCells, 4);
  for (auto& c : centres) {
    const Rgb rgb = FromLab(Lab{c[0], c[1], c[2]});
    c = {float(rgb.r), float(rgb.g), float(rgb.b)};
  }
  KMeans(centres, rgbCells, 3);
  std::vector<Rgb> palette;
  for (const auto& c : centres)
    palette.push_back(
        Rgb{uint8_t(std::lround(c[0])), uint8_t(std::lround(c[1])), uint8_t(std::lround(c[2]))});
  ReachTheEdges(palette, areas);
  return palette;
}

std::vector<Rgb> BuildPalette(const RgbaImage& image, size_t colors) {
  std::vector<uint64_t> count(kColourCells, 0);
  std::vector<std::array<uint64_t, 3>> sum(kColourCells, {0, 0, 0});
  const size_t n = size_t(image.width) * size_t(image.height);
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < n; ++i, p += 4) {
    if (p[3] < kOpaqueThreshold) continue;
    const size_t cell = CellOf(p[0], p[1], p[2]);
    ++count[cell];
    sum[cell][0] += p[0];
    sum[cell][1] += p[1];
    sum[cell][2] += p[2];
  }
  return PaletteFromCells(count, sum, AreaMeans(image), colors);
}

// Colours (0xRRGGBB) to palette indices for at most `entries` colours: open
// addressing over one array made up front, so that neither counting nor
// mapping a page's pixels allocates as it goes.
class ColourMap {
 public:
  explicit ColourMap(size_t entries) {
    size_t slots = 16;
    while (slots < 2 * entries + 2) slots *= 2;
    keys_.assign(slots, kEmpty);
    values_.assign(slots, 0);
    mask_ = slots - 1;
  }
  // Sets the colour's index; false when the colour was there already.
  bool Set(uint32_t rgb, uint8_t index) {
    size_t slot = SlotOf(rgb);
    const bool added = keys_[slot] == kEmpty;
    keys_[slot] = rgb;
    values_[slot] = index;
    return added;
  }
  bool Has(uint32_t rgb) const { return keys_[SlotOf(rgb)] == rgb; }
  uint8_t At(uint32_t rgb) const { return values_[SlotOf(rgb)]; }

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // no colour packs to it
  size_t SlotOf(uint32_t rgb) const {
    size_t slot = size_t(rgb * 2654435761u) & mask_;
    while (keys_[slot] != rgb && keys_[slot] != kEmpty) slot = (slot + 1) & mask_;
    return slot;
  }
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
  size_t mask_ = 0;
};

// Distinct opaque colours, stopping once more than `limit` are found (false);
// whether any pixel is transparent is found either way.
bool CollectColors(const RgbaImage& image, size_t limit, std::vector<uint32_t>* colors,
                   bool* transparent) {
  const size_t n = size_t(image.width) * size_t(image.height);
  ColourMap seen(std::min(limit, n) + 1);  // no more colours than pixels
  colors->clear();
  *transparent = false;
  const uint8_t* p = image.pixels.data();
  uint32_t last = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i, p += 4) {
    if (p[3] < kOpaqueThreshold) {
      *transparent = true;
      continue;
    }
    uint32_t c = Pack(p);
    if (c == last) continue;
    last = c;
    if (seen.Set(c, 0)) {
      colors->push_back(c);
      if (colors->size() > limit) {
        for (; i < n && !*transparent; ++i, p += 4) *transparent = p[3] < kOpaqueThreshold;
        colors->clear();
        return false;
      }
    }
  }
  std::sort(colors->begin(), colors->end());
  return true;
}

// For the frames of a clip mapped one after another to one palette: the
// colour each pixel had when its index was last chosen (`anchor`, RGBA) and
// that index. A pixel whose colour is still within `tolerance` levels of its
// anchor in every channel keeps the index, so that what did not change
// beyond the noise of the source or of the dither shows the same entry in
// every frame: still areas neither flicker nor cost bytes in the next page.
// Measured from the anchor rather than from the frame before, so that a slow
// drift is followed once it adds up.
struct Continuity {
  std::vector<uint8_t> anchor;
  std::vector<uint8_t> indices;
  int tolerance = 0;
  int noise = 0;  // within this a pixel keeps its index whatever the error
  // With error diffusion the kept entry must also lie within `slack` levels
  // (root of summed squares) of the wanted colour's distance to the entry
  // chosen afresh, so that keeping costs little error.
  float slack = 0;
};
// Three levels: a slowly changing area follows its colour closely, and the
// dither's own flicker between neighbouring entries is mostly kept.
constexpr float kKeepSlack = 3.0f;

// Distance in sRGB levels from each entry to its nearest other entry.
std::vector<float> EntrySpacing(const std::vector<Rgb>& palette) {
  std::vector<float> spacing(palette.size(), 0.0f);
  for (size_t j = 0; j < palette.size(); ++j) {
    int nearest = INT32_MAX;
    for (size_t m = 0; m < palette.size(); ++m) {
      if (m == j) continue;
      const int dr = palette[j].r - palette[m].r, dg = palette[j].g - palette[m].g,
                db = palette[j].b - palette[m].b;
      nearest = std::min(nearest, dr * dr + dg * dg + db * db);
    }
    if (nearest != INT32_MAX) spacing[j] = std::sqrt(float(nearest));
  }
  return spacing;
}

// How the error diffusion trades runs and reach for error.
struct DitherStyle {
  float runSlack;  // how much farther the entry of the pixel before may be
  float reach;     // how many palette steps past the nearest entry a choice may go
  // Only entries darker than the pixel (by kDarkSpot of luma) are held to
  // the reach.
  bool darkOnly;
};
constexpr float kDarkSpot = 8.0f;

float Luma(const Rgb& c) {
  return 0.299f * float(c.r) + 0.587f * float(c.g) + 0.114f * float(c.b);
}
float Luma(const float* c) {
  return 0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2];
}

// A palette made for one picture is sparse, and the nearest neighbour of an
// entry often lies in another hue than the ramp the picture runs along:
// held to one step in every direction, the dither would band the ramps
// between entries. Dark spots are what stands out of a smooth area, so
// only a darker entry is held to the reach. Runs are favoured, since the
// picture's size is what such a palette is for.
constexpr DitherStyle kPictureDither{6.0f, 1.0f, true};
// A clip's palette is dense (cells of 4 levels a channel over every frame):
// half a step keeps the dither to the entries around each colour, and
// every run of the same index is left to the frames' repetition.
constexpr DitherStyle kClipDither{0.0f, 0.5f, false};

// The entries of `palette` for the pixels of `rgba` (transparent ones take
// `clear` when there is one), with or without error diffusion, keeping the
// indices `keep` allows and updating it.
void MapPixels(const RgbaImage& rgba, const std::vector<Rgb>& palette, std::optional<uint8_t> clear,
               bool dither, const DitherStyle& style, std::vector<uint8_t>& out, Continuity* keep) {
  const int32_t w = rgba.width;
  const size_t n = size_t(rgba.width) * size_t(rgba.height);
  // Whether pixel i keeps its index from the frame before; when it does not
  // the anchor becomes its colour.
  auto kept = [&](size_t i, const uint8_t* p, bool serves) {
    if (!keep) return false;
    uint8_t* a = &keep->anchor[i * 4];
    const int moved = std::max(
        {std::abs(int(p[0]) - a[0]), std::abs(int(p[1]) - a[1]), std::abs(int(p[2]) - a[2])});
    const bool still = a[3] >= kOpaqueThreshold && (!clear || keep->indices[i] != *clear) &&
                       (moved <= keep->noise || (moved <= keep->tolerance && serves));
    if (!still) std::copy(p, p + 4, a);
    return still;
  };
  auto transparentAt = [&](size_t i, const uint8_t* p) {
    if (keep) std::copy(p, p + 4, &keep->anchor[i * 4]);
    out[i] = *clear;
  };
  if (!dither) {
    CachedNearest<OklabSearch> mapper(palette);
    const uint8_t* p = rgba.pixels.data();
    for (size_t i = 0; i < n; ++i, p += 4) {
      if (p[3] < kOpaqueThreshold && clear)
        transparentAt(i, p);
      else {
        out[i] = mapper.Map(Pack(p));
        if (keep) {
          const uint8_t before = keep->indices[i];
          // The index kept from the frame before may be the transparent
          // one, past the palette: it serves no colour.
          auto distance2 = [&](uint8_t j) {
            if (j >= palette.size()) return std::numeric_limits<float>::infinity();
            const int dr = p[0] - palette[j].r, dg = p[1] - palette[j].g, db = p[2] - palette[j].b;
            return float(dr * dr + dg * dg + db * db);
          };
          if (kept(i, p, distance2(before) <= distance2(out[i]) + keep->slack * keep->slack))
            out[i] = before;
        }
      }
    }
  } else {
    // Floyd-Steinberg in sRGB units, rows in alternating directions so that
    // the error does not pile up towards one side; the error a pixel passes
    // on is capped, which keeps a bright or dark spot from spreading a
    // streak. Transparent pixels neither take nor pass error.
    // The cap follows the spacing of the palette: a small palette needs
    // larger errors passed on to make its in-between tones.
    const std::vector<float> spacing = EntrySpacing(palette);
    float meanSpacing = 0;
    for (float s : spacing) meanSpacing += s / float(palette.size());
    const float kMaxError = std::max(16.0f, 2.0f * meanSpacing);
    // A pixel takes the entry of the pixel before it when that entry is no
    // more than style.runSlack (in sRGB levels, as the root of the sum of
    // squared differences) farther from the wanted colour than the nearest
    // entry's distance allows for: a run of one index costs far fewer LZW
    // bytes than dither noise, and the error of the choice is passed on like
    // any other, so the tone of the area stays.
    const float kRunSlack = style.runSlack;
    int previous = -1;
    CachedNearest<RgbSearch> rgbMapper(palette);
    std::vector<float> current(size_t(w + 2) * 3, 0.0f), next(size_t(w + 2) * 3, 0.0f);
    for (int32_t y = 0; y < rgba.height; ++y) {
      std::fill(next.begin(), next.end(), 0.0f);
      const bool leftward = (y & 1) != 0;
      previous = -1;
      const int32_t step = leftward ? -1 : 1;
      for (int32_t n = 0; n < w; ++n) {
        const int32_t x = leftward ? w - 1 - n : n;
        const uint8_t* p = rgba.At(x, y);
        size_t i = size_t(y) * size_t(w) + size_t(x);
        if (p[3] < kOpaqueThreshold && clear) {
          transparentAt(i, p);
          continue;
        }
        const float* e = &current[size_t(x + 1) * 3];
        float want[3];
        uint8_t rounded[3];
        for (int k = 0; k < 3; ++k) {
          want[k] = float(p[k]) + e[k];
          rounded[k] = uint8_t(std::lround(std::clamp(want[k], 0.0f, 255.0f)));
        }
        auto distance2 = [&](size_t j, const float* to) {
          if (j >= palette.size()) return std::numeric_limits<float>::infinity();
          const float dr = to[0] - palette[j].r, dg = to[1] - palette[j].g,
                      db = to[2] - palette[j].b;
          return dr * dr + dg * dg + db * db;
        };
        uint8_t index = rgbMapper.Map(Pack(rounded));
        if (previous >= 0 && previous != index &&
            distance2(size_t(previous), want) <= distance2(index, want) + kRunSlack * kRunSlack)
          index = uint8_t(previous);
        // The entry must lie within style.reach palette steps (the
        // spacing of the entry nearest the pixel's own colour) beyond
        // that entry's distance: error gathered over a smooth area would
        // otherwise reach an entry far from every pixel around it, a lone
        // dark or bright spot that the area's other pixels cannot balance.
        const float source[3] = {float(p[0]), float(p[1]), float(p[2])};
        const uint8_t own = rgbMapper.Map(Pack(p));
        const float reach = std::sqrt(distance2(own, source)) + style.reach * spacing[own];
        if (distance2(index, source) > reach * reach &&
            (!style.darkOnly || Luma(palette[index]) < Luma(source) - kDarkSpot))
          index = own;
        // A pixel of a clip that stood still keeps its entry from the frame
        // before (see Continuity); the error it leaves is passed on as any
        // other.
        if (keep && kept(i, p,
                         distance2(keep->indices[i], want) <=
                             distance2(index, want) + keep->slack * keep->slack))
          index = keep->indices[i];
        previous = index;
        out[i] = index;
        const Rgb got = palette[index];
        const float err[3] = {std::clamp(want[0] - got.r, -kMaxError, kMaxError),
                              std::clamp(want[1] - got.g, -kMaxError, kMaxError),
                              std::clamp(want[2] - got.b, -kMaxError, kMaxError)};
        const size_t ahead = size_t(x + 1 + step) * 3, behind = size_t(x + 1 - step) * 3,
                     below = size_t(x + 1) * 3;
        for (int k = 0; k < 3; ++k) {
          current[ahead + size_t(k)] += err[k] * 7.0f / 16.0f;
          next[behind + size_t(k)] += err[k] * 3.0f / 16.0f;
          next[below + size_t(k)] += err[k] * 5.0f / 16.0f;
          next[ahead + size_t(k)] += err[k] * 1.0f / 16.0f;
        }
      }
      std::swap(current, next);
    }
  }
}

}  // namespace

double PerceptualDistance(Rgb a, Rgb b) {
  return std::sqrt(Distance2(ToLab(a), ToLab(b))) * 100.0;
}

size_t CountColors(const RgbaImage& rgba, size_t stopAt) {
  std::vector<uint32_t> colors;
  bool transparent = false;
  if (!CollectColors(rgba, stopAt, &colors, &transparent)) return stopAt;
  return std::min(stopAt, colors.size() + (transparent ? 1 : 0));
}

QuantizeResult Quantize(const RgbaImage& rgba, const QuantizeOptions& options) {
  if (options.bits < 1 || options.bits > 8) throw std::invalid_argument("bits must be 1 to 8");
  if (rgba.width <= 0 || rgba.height <= 0 ||
      rgba.pixels.size() != size_t(rgba.width) * size_t(rgba.height) * 4)
    throw std::invalid_argument("the RGBA image has no pixels or a wrong buffer size");
  if (options.maxColors < 0 || options.maxColors > 256)
    throw std::invalid_argument("the colour count must be 0 to 256");
  size_t capacity = size_t(1) << options.bits;
  if (options.maxColors > 0) capacity = std::min(capacity, size_t(options.maxColors));
  if (options.fixedPalette &&
      (options.fixedPalette->empty() || options.fixedPalette->size() > capacity))
    throw std::invalid_argument("the fixed palette must have 1 to 2^bits entries");
  const size_t n = size_t(rgba.width) * size_t(rgba.height);

  QuantizeResult result;
  result.image.width = rgba.width;
  result.image.height = rgba.height;
  result.image.pixels.assign(n, 0);

  std::vector<uint32_t> colors;
  bool transparent = false;
  // A fixed palette takes every colour, so the colours are not counted.
  const bool fits = !options.fixedPalette && CollectColors(rgba, capacity, &colors, &transparent);
  if (options.fixedPalette) {
    const uint8_t* p = rgba.pixels.data();
    for (size_t i = 0; i < n && !transparent; ++i, p += 4) transparent = p[3] < kOpaqueThreshold;
  }

  // A palette given by the caller (the file's global table, an earlier
  // page's palette) is used when it holds every colour exactly.
  if (fits && options.preferredPalette && !options.preferredPalette->empty() &&
      options.preferredPalette->size() <= capacity &&
      (!transparent || (options.preferredTransparent &&
                        *options.preferredTransparent < options.preferredPalette->size()))) {
    const auto& pal = *options.preferredPalette;
    ColourMap index(pal.size());
    for (size_t i = pal.size(); i-- > 0;) {  // the first of equal entries
      if (options.preferredTransparent && i == *options.preferredTransparent) continue;
      index.Set(uint32_t(pal[i].r) << 16 | uint32_t(pal[i].g) << 8 | pal[i].b, uint8_t(i));
    }
    bool all = std::all_of(colors.begin(), colors.end(), [&](uint32_t c) { return index.Has(c); });
    if (all) {
      const uint8_t* p = rgba.pixels.data();
      for (size_t i = 0; i < n; ++i, p += 4)
        result.image.pixels[i] =
            p[3] < kOpaqueThreshold ? *options.preferredTransparent : index.At(Pack(p));
      result.image.palette = pal;
      if (transparent) result.transparentIndex = options.preferredTransparent;
      result.exact = true;
      return result;
    }
  }

  if (fits && colors.size() + (transparent ? 1 : 0) <= capacity) {
    ColourMap index(colors.size());
    for (size_t i = 0; i < colors.size(); ++i) {
      index.Set(colors[i], uint8_t(i));
      result.image.palette.push_back(Unpack(colors[i]));
    }
    if (transparent) {
      result.transparentIndex = uint8_t(colors.size());
      result.image.palette.push_back(Rgb{0, 0, 0});
    }
    if (result.image.palette.empty()) result.image.palette.push_back(Rgb{0, 0, 0});
    const uint8_t* p = rgba.pixels.data();
    for (size_t i = 0; i < n; ++i, p += 4)
      result.image.pixels[i] =
          p[3] < kOpaqueThreshold ? *result.transparentIndex : index.At(Pack(p));
    result.exact = true;
    return result;
  }

  // Too many colours: reduce. One entry stays free for transparency.
  const size_t opaqueSlots = std::max<size_t>(1, capacity - (transparent ? 1 : 0));
  std::vector<Rgb> palette =
      options.fixedPalette ? *options.fixedPalette : BuildPalette(rgba, opaqueSlots);
  // The transparent entry follows the opaque ones and is added only once
  // every pixel is mapped, so that no opaque pixel can be given it.
  std::optional<uint8_t> clear;
  const size_t entries = options.fixedPalette ? 256 : capacity;
  if (transparent && palette.size() < entries) clear = uint8_t(palette.size());
  result.transparentIndex = clear;

  MapPixels(rgba, palette, clear, options.dither, kPictureDither, result.image.pixels, nullptr);
  if (clear) palette.push_back(Rgb{0, 0, 0});
  result.image.palette = std::move(palette);
  return result;
}

}  // namespace Vantor::Gif

namespace Vantor::Gif {

ClipHistogram::ClipHistogram()
    : count_(kClipCells, 0), sum_(kClipCells, {0, 0, 0}), lastUsed_(kClipCells, false) {}

void ClipHistogram::Add(const RgbaImage& frame) {
  std::vector<bool> used(kSharingCells, false);
  uint64_t opaque = 0, shared = 0;
  const size_t n = size_t(frame.width) * size_t(frame.height);
  const bool compare = frame.width == width_ && frame.height == height_;
  const uint8_t* p = frame.pixels.data();
  for (size_t i = 0; i < n; ++i, p += 4) {
    if (p[3] < kOpaqueThreshold) {
      transparent_ = true;
      continue;
    }
    const size_t cell = CellOf<kClipCellBits>(p[0], p[1], p[2]);
    ++count_[cell];
    for (int c = 0; c < 3; ++c) sum_[cell][size_t(c)] += p[c];
    const size_t coarse = CellOf<kSharingCellBits>(p[0], p[1], p[2]);
    used[coarse] = true;
    ++opaque;
    if (lastUsed_[coarse]) ++shared;
    // The frame before is looked at only when it has this frame's size (the
    // first frame has none).
    if (const uint8_t* q = compare ? previous_.data() + i * 4 : nullptr;
        q && q[3] >= kOpaqueThreshold) {
      const int moved = std::max(
          {std::abs(int(p[0]) - q[0]), std::abs(int(p[1]) - q[1]), std::abs(int(p[2]) - q[2])});
      if (size_t(moved) < smallMoves_.size()) ++smallMoves_[size_t(moved)];
    }
  }
  if (frames_ > 0 && opaque > 0 && shared * 10 >= opaque * 9) ++sharingPairs_;
  lastUsed_ = std::move(used);
  previous_ = frame.pixels;
  width_ = frame.width;
  height_ = frame.height;
  ++frames_;
}

bool ClipHistogram::SharesColours() const {
  return frames_ > 1 && sharingPairs_ * 4 >= (frames_ - 1) * 3;
}

int ClipHistogram::NoiseLevel() const {
  // The median of the small moves is about the noise's deviation (of the
  // difference of two samples) when most pixels stand still; three times it
  // holds nearly all of the noise. Where most of the picture moves the
  // median is large, so the level is capped: past it a pixel changed.
  constexpr int kCap = 8;
  uint64_t total = 0;
  for (uint64_t c : smallMoves_) total += c;
  if (total == 0) return 0;
  uint64_t running = 0;
  for (size_t d = 0; d < smallMoves_.size(); ++d) {
    running += smallMoves_[d];
    if (running * 2 >= total) return std::min(kCap, 3 * int(d));
  }
  return kCap;
}

std::vector<Rgb> ClipHistogram::Palette(size_t colors) const {
  if (colors < 1 || colors > 256) throw std::invalid_argument("the colour count must be 1 to 256");
  // No areas to reach: over many frames the outermost local means are
  // mostly noise, and entries moved out to them cost error in every frame.
  return PaletteFromCells(count_, sum_, {}, colors);
}

ClipQuantizer::ClipQuantizer(std::vector<Rgb> palette, bool transparentEntry, bool dither,
                             int noise)
    : palette_(std::move(palette)), transparentEntry_(transparentEntry), dither_(dither) {
  if (palette_.empty() || palette_.size() + (transparentEntry ? 1 : 0) > 256)
    throw std::invalid_argument("the clip palette must have 1 to 256 entries");
  if (noise < 0 || noise > 255) throw std::invalid_argument("the noise level must be 0 to 255");
  noise_ = noise;
  // Past the noise, a pixel that moved less than about one palette step
  // keeps its entry when the entry still serves it (see Continuity).
  const std::vector<float> spacing = EntrySpacing(palette_);
  float mean = 0;
  for (float s : spacing) mean += s / float(spacing.size());
  tolerance_ = std::max(noise_, int(std::lround(std::clamp(mean, 6.0f, 16.0f))));
}

QuantizeResult ClipQuantizer::Next(const RgbaImage& frame) {
  if (frame.width <= 0 || frame.height <= 0 ||
      frame.pixels.size() != size_t(frame.width) * size_t(frame.height) * 4)
    throw std::invalid_argument("the RGBA image has no pixels or a wrong buffer size");
  const size_t n = size_t(frame.width) * size_t(frame.height);
  std::optional<uint8_t> clear;
  if (transparentEntry_) clear = uint8_t(palette_.size());
  QuantizeResult result;
  result.image.width = frame.width;
  result.image.height = frame.height;
  result.image.pixels.assign(n, 0);
  // A frame of another size than the one before starts afresh.
  Continuity keep;
  const bool continues = frame.width == width_ && frame.height == height_;
  keep.anchor = continues ? std::move(anchor_) : std::vector<uint8_t>(n * 4, 0);
  keep.indices = continues ? std::move(indices_) : std::vector<uint8_t>(n, 0);
  keep.tolerance = tolerance_;
  keep.noise = noise_;
  keep.slack = kKeepSlack;
  MapPixels(frame, palette_, clear, dither_, kClipDither, result.image.pixels, &keep);
  anchor_ = std::move(keep.anchor);
  indices_ = result.image.pixels;
  width_ = frame.width;
  height_ = frame.height;
  result.image.palette = palette_;
  if (clear) {
    result.image.palette.push_back(Rgb{0, 0, 0});
    const bool any = std::find(result.image.pixels.begin(), result.image.pixels.end(), *clear) !=
                     result.image.pixels.end();
    if (any) result.transparentIndex = clear;
  }
  return result;
}

}  // namespace Vantor::Gif
