// The lossy pass follows the LZW table the save will build from the indices
// it hands out. A pixel may take any index whose colour is within the bound
// of its own. Where a string starts, the strings of the table that go on
// through such indices over the pixels ahead are searched (nearest colours
// first, within a budget of steps), and the one of least cost per pixel is
// taken: one code plus the error its colours add, measured against the mean
// colour around each pixel (for a dithered page, nearer the picture it was
// made from than any one pixel), so that a long string of small moves wins
// over a short exact one and a move away from the surroundings costs more
// than it gains. When the table has no extension left, the string's code is
// what the coder writes; as the coder writes a code exactly where no
// extension of the chosen indices is in its table, its table stays the one
// followed here.
#include "vantor/gif/Lossy.h"

#include <algorithm>
#include <array>
#include <vector>

namespace Vantor::Gif {

namespace {

constexpr uint32_t kCodes = 4096;     // 12-bit codes
constexpr size_t kStartChoices = 8;   // near colours tried where a string starts
constexpr size_t kSearchSteps = 512;  // strings looked at for one that starts there
// A string's cost per pixel is one code and the error its colours add
// (against the colours around each pixel, less the error of its own
// colour) over its length; an error of the squared bound counts as this
// many codes. Moves that take a dithered pixel towards its surroundings
// then cost nothing, and those away from them more than the string gains.
constexpr int64_t kErrorWeight = 12;

int32_t SquaredDistance(Rgb a, Rgb b) {
  const int32_t dr = int32_t(a.r) - b.r, dg = int32_t(a.g) - b.g, db = int32_t(a.b) - b.b;
  return dr * dr + dg * dg + db * db;
}

// The rows of the page in the order the save codes them.
void CodingOrder(int32_t height, bool interlaced, std::vector<int32_t>& rows) {
  rows.clear();
  rows.reserve(size_t(height));
  if (!interlaced) {
    for (int32_t y = 0; y < height; ++y) rows.push_back(y);
    return;
  }
  constexpr std::array<std::pair<int32_t, int32_t>, 4> kPasses{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};
  for (auto [start, step] : kPasses)
    for (int32_t y = start; y < height; y += step) rows.push_back(y);
}

// The table's extensions: a code and an index to the code of their string,
// 0 for none. An open hash with twice the slots of the codes a table can
// add (80 KiB, where one entry for every code and index took 2 MiB per
// thread), emptied at once by a new stamp.
class Extensions {
 public:
  void Clear() {
    if (stamps_.empty()) {
      keys_.resize(kSlots);
      values_.resize(kSlots);
      stamps_.resize(kSlots);
    }
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
  }

  uint16_t Find(uint32_t code, uint8_t index) const {
    const uint32_t key = code << 8 | index;
    for (uint32_t slot = Slot(key);; slot = (slot + 1) & (kSlots - 1)) {
      if (stamps_[slot] != stamp_) return 0;
      if (keys_[slot] == key) return values_[slot];
    }
  }

  void Add(uint32_t code, uint8_t index, uint16_t value) {
    const uint32_t key = code << 8 | index;
    uint32_t slot = Slot(key);
    while (stamps_[slot] == stamp_) slot = (slot + 1) & (kSlots - 1);
    stamps_[slot] = stamp_;
    keys_[slot] = key;
    values_[slot] = value;
  }

 private:
  static constexpr uint32_t kSlots = 2 * kCodes;
  static uint32_t Slot(uint32_t key) { return (key * 0x9E3779B1u) >> 19; }  // 13 bits

  std::vector<uint32_t> keys_, stamps_;
  std::vector<uint16_t> values_;
  uint32_t stamp_ = 0;
};

// The coder's tables, kept from one page to the next on each thread.
class LossyCoder {
 public:
  void Configure(const std::vector<Rgb>& palette, const LossyOptions& options) {
    palette_ = &palette;
    bound_ = options.level * options.level;
    colours_ = std::min<size_t>(options.colours == 0 ? palette.size() : options.colours,
                                std::min<size_t>(palette.size(), 256));
    transparent_ = options.transparentIndex;
    firstFree_ = (1u << std::clamp(options.codeBits, 2, 8)) + 2;
  }

  // Chooses the indices of `in` (in coding order) into `out`; `near[i]` is
  // the mean colour around pixel i, against which choices are measured.
  void Code(const std::vector<uint8_t>& in, const std::vector<Rgb>& near,
            std::vector<uint8_t>& out) {
    near_ = near.data();
    const size_t n = in.size();
    out.resize(n);
    if (n == 0) return;
    // Codes of the table reached by the pixels, sized for what this page can use.
    const size_t codes = std::min<size_t>(kCodes, firstFree_ + n);
    extensions_.Clear();
    parent_.assign(codes, 0);
    symbol_.assign(codes, 0);
    firstChild_.assign(codes, 0);
    nextSibling_.assign(codes, 0);
    children_.assign(codes, 0);
    candidates_.resize(256 * 256);  // read only up to candidateCount_
    candidateCount_.fill(-1);
    for (uint32_t c = 0; c < 256 && c < codes; ++c) symbol_[c] = uint8_t(c);
    next_ = firstFree_;

    size_t i = 0;
    uint32_t prefix = Start(in, out, i);
    while (i < n) {
      uint32_t code = 0;
      int64_t best = -1;
      ForEachExtension(prefix, in[i], i, [&](uint32_t c, int64_t score, int64_t) {
        if (best < 0 || score < best) code = c, best = score;
      });
      if (code != 0) {
        prefix = code;
        out[i++] = symbol_[code];
        continue;
      }
      // The coder writes `prefix` here and adds prefix + the next index,
      // unless its table is full: then it starts the table again.
      if (next_ >= kCodes) {
        Reset();
        prefix = Start(in, out, i);
        continue;
      }
      const uint32_t parent = prefix;
      const size_t at = i;
      prefix = Start(in, out, i);
      Add(parent, out[at]);
    }
  }

 private:
  bool Fixed(uint8_t index) const {
    return index >= colours_ || (transparent_ && index == *transparent_);
  }

  // The indices a pixel of index `own` may take, nearest first.
  const uint8_t* Candidates(uint8_t own, int32_t* count) {
    int32_t& known = candidateCount_[own];
    uint8_t* list = candidates_.data() + size_t(own) * 256;
    if (known < 0) {
      known = 0;
      if (Fixed(own)) {
        list[known++] = own;
      } else {
        std::array<std::pair<int32_t, uint8_t>, 256> near{};
        size_t found = 0;
        for (size_t c = 0; c < colours_; ++c) {
          if (transparent_ && c == *transparent_) continue;
          const int32_t d = SquaredDistance((*palette_)[c], (*palette_)[own]);
          if (d <= bound_) near[found++] = {c == own ? -1 : d, uint8_t(c)};
        }
        std::sort(near.begin(), near.begin() + ptrdiff_t(found));
        for (size_t k = 0; k < found; ++k) list[known++] = near[k].second;
      }
    }
    *count = known;
    return list;
  }

  // How far index `shown` is from the colour around pixel i, of index
  // `own`; -1 when it may not stand for it (farther than the bound from its
  // own colour).
  int64_t Score(uint8_t shown, uint8_t own, size_t i) const {
    if (Fixed(own)) return shown == own ? 0 : -1;
    if (Fixed(shown)) return -1;
    if (shown != own && SquaredDistance((*palette_)[shown], (*palette_)[own]) > bound_) return -1;
    return SquaredDistance((*palette_)[shown], near_[i]);
  }

  // What showing `shown` for pixel i, of index `own`, adds to its error
  // against the colour around it (negative where it comes nearer).
  int64_t AddedError(uint8_t shown, uint8_t own, size_t i) const {
    return shown == own || Fixed(own) || Fixed(shown)
               ? 0
               : SquaredDistance((*palette_)[shown], near_[i]) -
                     SquaredDistance((*palette_)[own], near_[i]);
  }

  // Calls visit(code, score, added error) for each extension of `code` by
  // an index that may stand for pixel i, of index `own`.
  template <class Visit>
  void ForEachExtension(uint32_t code, uint8_t own, size_t i, Visit&& visit) {
    int32_t count = 0;
    const uint8_t* list = Candidates(own, &count);
    if (count <= children_[code]) {
      for (int32_t k = 0; k < count; ++k)
        if (uint16_t c = extensions_.Find(code, list[k]))
          visit(c, Score(list[k], own, i), AddedError(list[k], own, i));
      return;
    }
    for (uint32_t c = firstChild_[code]; c != 0; c = nextSibling_[c]) {
      const int64_t score = Score(symbol_[c], own, i);
      if (score >= 0) visit(c, score, AddedError(symbol_[c], own, i));
    }
  }

  // Starts a string at pixel i: of the strings of the table that begin at
  // a near colour of pixel i and go on through near colours of the pixels
  // after it, the one of least cost per pixel found (the nearest to the
  // colours around among equals), searched from the nearest colours first
  // within a bounded number of steps. Its indices go to out[i...]; returns
  // its code.
  uint32_t Start(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t& i) {
    int32_t count = 0;
    const uint8_t* list = Candidates(in[i], &count);
    uint32_t best = in[i];
    uint32_t bestLength = 1;
    int64_t bestError = -1, bestCost = 0;
    size_t steps = 0, tried = 0;
    const size_t n = in.size();
    for (int32_t k = 0; k < count && tried < kStartChoices && steps < kSearchSteps; ++k) {
      ++tried;
      stack_.clear();
      stack_.push_back(Step{list[k], 1, Score(list[k], in[i], i), AddedError(list[k], in[i], i)});
      while (!stack_.empty() && steps < kSearchSteps) {
        const Step at = stack_.back();
        stack_.pop_back();
        ++steps;
        // Codes per pixel, each pixel's move counted as a part of a code.
        const int64_t cost = std::max<int64_t>(1, bound_ + kErrorWeight * at.added);
        const int64_t lhs = cost * int64_t(bestLength), rhs = bestCost * int64_t(at.length);
        if (bestError < 0 || lhs < rhs || (lhs == rhs && at.error < bestError)) {
          best = at.code, bestLength = at.length, bestError = at.error, bestCost = cost;
        }
        const size_t j = i + at.length;
        if (j >= n) continue;
        // The nearest extension is pushed last, to be looked at first.
        const size_t mark = stack_.size();
        ForEachExtension(at.code, in[j], j, [&](uint32_t code, int64_t score, int64_t added) {
          stack_.push_back(Step{code, at.length + 1, at.error + score, at.added + added});
          ++steps;  // a step too: the search's work stays within its budget
        });
        std::sort(stack_.begin() + ptrdiff_t(mark), stack_.end(),
                  [](const Step& a, const Step& b) { return a.error > b.error; });
      }
    }
    // The string's indices, from its last back to its first.
    uint32_t code = best;
    for (size_t j = i + bestLength; j-- > i;) {
      out[j] = symbol_[code];
      code = parent_[code];
    }
    i += bestLength;
    return best;
  }

  void Add(uint32_t parent, uint8_t s) {
    const uint32_t code = next_++;
    extensions_.Add(parent, s, uint16_t(code));
    parent_[code] = uint16_t(parent);
    symbol_[code] = s;
    nextSibling_[code] = firstChild_[parent];
    firstChild_[parent] = uint16_t(code);
    ++children_[parent];
  }

  void Reset() {
    extensions_.Clear();
    for (uint32_t code = firstFree_; code < next_; ++code) {
      const uint32_t parent = parent_[code];
      firstChild_[parent] = 0;
      children_[parent] = 0;
      firstChild_[code] = 0;
      children_[code] = 0;
    }
    next_ = firstFree_;
  }

  const std::vector<Rgb>* palette_ = nullptr;
  int32_t bound_ = 0;  // squared distance
  size_t colours_ = 0;
  std::optional<uint8_t> transparent_;
  uint32_t firstFree_ = 0;
  const Rgb* near_ = nullptr;
  uint32_t next_ = 0;
  Extensions extensions_;
  std::vector<uint16_t> parent_, firstChild_, nextSibling_, children_;
  std::vector<uint8_t> symbol_;  // the last index of each code's string
  std::vector<uint8_t> candidates_;
  std::array<int32_t, 256> candidateCount_{};
  struct Step {
    uint32_t code;
    uint32_t length;
    int64_t error;
    int64_t added;  // error added against the colours around, less the own colours'
  };
  std::vector<Step> stack_;
};

// The mean colour of each pixel's 3x3 neighbourhood (its drawn pixels),
// in coding order: where the page's colours are dithered, closer to the
// picture they were made from than the pixel's own colour, so that a choice
// between near colours leans towards it.
void NearColours(const IndexedImage& image, const std::vector<int32_t>& rows,
                 const LossyOptions& options, std::vector<Rgb>& near) {
  const int32_t w = image.width, h = image.height;
  const size_t colours = std::min(image.palette.size(), size_t(256));
  auto drawn = [&](uint8_t v) {
    return v < colours && !(options.transparentIndex && v == *options.transparentIndex);
  };
  near.clear();
  near.reserve(image.pixels.size());
  for (int32_t y : rows)
    for (int32_t x = 0; x < w; ++x) {
      int32_t r = 0, g = 0, b = 0, count = 0;
      for (int32_t dy = -1; dy <= 1; ++dy) {
        if (y + dy < 0 || y + dy >= h) continue;
        const uint8_t* row = image.pixels.data() + size_t(y + dy) * size_t(w);
        for (int32_t dx = -1; dx <= 1; ++dx) {
          if (x + dx < 0 || x + dx >= w || !drawn(row[x + dx])) continue;
          const Rgb c = image.palette[row[x + dx]];
          r += c.r, g += c.g, b += c.b, ++count;
        }
      }
      near.push_back(count == 0
                         ? Rgb{}
                         : Rgb{uint8_t((r + count / 2) / count), uint8_t((g + count / 2) / count),
                               uint8_t((b + count / 2) / count)});
    }
}

constexpr size_t kKeptPixels = size_t(1) << 20;

struct LossyWork {
  LossyCoder coder;
  std::vector<int32_t> rows;  // in coding order
  std::vector<uint8_t> in, out;
  std::vector<Rgb> near;

  void ReleasePages() {
    std::vector<int32_t>().swap(rows);
    std::vector<uint8_t>().swap(in);
    std::vector<uint8_t>().swap(out);
    std::vector<Rgb>().swap(near);
  }
};

// This thread's buffers. Out of line, so that the pass reaches them through
// a plain reference rather than a thread-local lookup at each use.
[[gnu::noinline]] LossyWork& ThreadWork() {
  thread_local LossyWork work;
  return work;
}

}  // namespace

bool WithinLossyBound(Rgb shown, Rgb wanted, int32_t level) {
  return SquaredDistance(shown, wanted) <= level * level;
}

bool ShowsWithinLossyBound(const RgbaImage& shown, const RgbaImage& wanted, int32_t level) {
  if (shown.width != wanted.width || shown.height != wanted.height ||
      shown.pixels.size() != wanted.pixels.size())
    return false;
  const int32_t bound = std::clamp(level, 0, kMaxLossyLevel) * std::clamp(level, 0, kMaxLossyLevel);
  const uint8_t* a = shown.pixels.data();
  const uint8_t* b = wanted.pixels.data();
  for (const uint8_t* end = a + shown.pixels.size(); a < end; a += 4, b += 4) {
    const bool clear = a[3] < 128;
    if (clear != (b[3] < 128)) return false;
    if (!clear && SquaredDistance(Rgb{a[0], a[1], a[2]}, Rgb{b[0], b[1], b[2]}) > bound)
      return false;
  }
  return true;
}

size_t MakeLossy(IndexedImage& image, const LossyOptions& options) {
  if (options.level <= 0 || image.width <= 0 || image.height <= 0 || image.palette.empty())
    return 0;
  const size_t width = size_t(image.width);
  // Each thread keeps its buffers from page to page (the planner runs the
  // pass several times per frame, on several threads at once).
  LossyWork& work = ThreadWork();
  std::vector<int32_t>& rows = work.rows;
  std::vector<uint8_t>& in = work.in;
  std::vector<uint8_t>& out = work.out;
  CodingOrder(image.height, options.interlaced, rows);
  in.clear();
  in.reserve(image.pixels.size());
  for (int32_t y : rows)
    in.insert(in.end(), image.pixels.begin() + ptrdiff_t(size_t(y) * width),
              image.pixels.begin() + ptrdiff_t(size_t(y + 1) * width));
  LossyOptions bounded = options;
  bounded.level = std::min(options.level, kMaxLossyLevel);
  // The page's depth holds every index it has, whatever it was told, and
  // bounds those it may be given: the table's roots are the indices below
  // 2^depth, and the codes after them strings.
  const uint8_t top = *std::max_element(in.begin(), in.end());
  bounded.codeBits = std::clamp(bounded.codeBits, 1, 8);
  while (bounded.codeBits < 8 && (1u << bounded.codeBits) <= top) ++bounded.codeBits;
  const size_t depthColours = size_t(1) << bounded.codeBits;
  bounded.colours =
      std::min(bounded.colours == 0 ? image.palette.size() : bounded.colours, depthColours);
  work.coder.Configure(image.palette, bounded);
  NearColours(image, rows, bounded, work.near);
  work.coder.Code(in, work.near, out);
  size_t changed = 0;
  const uint8_t* from = out.data();
  for (int32_t y : rows) {
    uint8_t* row = image.pixels.data() + size_t(y) * width;
    for (size_t x = 0; x < width; ++x) changed += row[x] != from[x];
    std::copy(from, from + width, row);
    from += width;
  }
  // A thread keeps the buffers of pages of a usual size; those of a very
  // large page (5 bytes a pixel) are not held on after it.
  if (in.size() > kKeptPixels) work.ReleasePages();
  return changed;
}

}  // namespace Vantor::Gif
