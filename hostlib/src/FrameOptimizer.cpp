// Frame optimisation. Frames are held as one 32-bit value per pixel (the
// RGBA bytes, 0 for transparent). For each frame after the first, the
// disposal of the page before it is chosen among none, background and
// previous by planning the frame's page against each of the three screens
// they leave and keeping the smallest. A page is planned by running the
// same LZW coding the codec uses over its rectangle and counting the bytes;
// pixels that may be either their own colour or the transparent index take
// whichever continues the string being coded.
#include "vantor/gif/FrameOptimizer.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "ExactSave.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/Png.h"
#include "vantor/gif/Quantizer.h"

namespace Vantor::Gif {

namespace {

using Pixel = uint32_t;
constexpr Pixel kClear = 0;

struct Screen {
  int32_t width = 0, height = 0;
  std::vector<Pixel> pixels;
  Pixel At(int32_t x, int32_t y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

Screen ToScreen(const RgbaImage& image) {
  Screen s;
  s.width = image.width;
  s.height = image.height;
  s.pixels.resize(size_t(image.width) * size_t(image.height));
  const uint8_t* p = image.pixels.data();
  for (Pixel& v : s.pixels) {
    v = p[3] < 128 ? kClear
                   : Pixel(p[0]) | Pixel(p[1]) << 8 | Pixel(p[2]) << 16 | Pixel(0xFFu) << 24;
    p += 4;
  }
  return s;
}

Rgb ColourOf(Pixel v) {
  return Rgb{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
}

struct Rect {
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 exclusive
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
  int32_t Width() const { return x1 - x0; }
  int32_t Height() const { return y1 - y0; }
  void Include(int32_t x, int32_t y) {
    if (Empty()) {
      *this = Rect{x, y, x + 1, y + 1};
      return;
    }
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    x1 = std::max(x1, x + 1);
    y1 = std::max(y1, y + 1);
  }
  void Include(const Rect& r) {
    if (r.Empty()) return;
    Include(r.x0, r.y0);
    Include(r.x1 - 1, r.y1 - 1);
  }
};

// Colour to palette index for at most 256 colours: open addressing over
// 1024 slots.
class ColourIndex {
 public:
  ColourIndex() { keys_.fill(kClear); }
  void Clear() {
    keys_.fill(kClear);
    size_ = 0;
  }
  size_t size() const { return size_; }
  // Index of the colour, or -1.
  int Find(Pixel v) const {
    for (size_t slot = Hash(v);; slot = (slot + 1) & kMask) {
      if (keys_[slot] == v) return values_[slot];
      if (keys_[slot] == kClear) return -1;
    }
  }
  void Add(Pixel v, uint8_t index) {
    size_t slot = Hash(v);
    while (keys_[slot] != kClear && keys_[slot] != v) slot = (slot + 1) & kMask;
    if (keys_[slot] == kClear) ++size_;
    keys_[slot] = v;
    values_[slot] = index;
  }

 private:
  static constexpr size_t kSlots = 1024, kMask = kSlots - 1;
  static size_t Hash(Pixel v) { return (v * 2654435761u) >> 22; }
  std::array<Pixel, kSlots> keys_{};
  std::array<uint8_t, kSlots> values_{};
  size_t size_ = 0;
};

// Counts the bytes of the image data the codec writes for a row of indices
// (its LZW coding: 12-bit codes at most, a clear code when the table is
// full, sub-blocks of 254 bytes). Where `second` differs from `first` the
// pixel may take either value; the one chosen goes to `chosen`.
class LzwSizer {
 public:
  LzwSizer() : child_(size_t(4096) * 256, 0) { used_.reserve(4096); }

  size_t Code(int32_t bits, const uint8_t* first, const uint8_t* second, size_t n,
              uint8_t* chosen) {
    const int32_t size = std::max(2, bits);
    const uint32_t clearCode = 1u << size;
    ResetTable(clearCode);
    uint64_t total = 0;
    int32_t width = size + 1;
    uint32_t maxCode = (1u << width) - 1;
    bool clearPending = false;
    auto write = [&](uint32_t) {
      total += uint64_t(width);
      if (clearPending) {
        width = size + 1;
        maxCode = (1u << width) - 1;
        clearPending = false;
      } else if (next_ > maxCode) {
        ++width;
        maxCode = width == 12 ? 4096 : (1u << width) - 1;
      }
    };
    write(clearCode);
    uint32_t prefix = first[0];
    chosen[0] = first[0];
    for (size_t i = 1; i < n; ++i) {
      const uint8_t a = first[i], b = second[i];
      if (uint16_t code = child_[prefix * 256 + a]) {
        prefix = code;
        chosen[i] = a;
        continue;
      }
      if (b != a) {
        if (uint16_t code = child_[prefix * 256 + b]) {
          prefix = code;
          chosen[i] = b;
          continue;
        }
      }
      // Neither continues the string: keep a run going where possible.
      const uint8_t pick = (b != a && b == chosen[i - 1]) ? b : a;
      chosen[i] = pick;
      write(prefix);
      if (next_ < 4096) {
        const size_t slot = size_t(prefix) * 256 + pick;
        child_[slot] = uint16_t(next_++);
        used_.push_back(uint32_t(slot));
      } else {
        ResetTable(clearCode);
        clearPending = true;
        write(clearCode);
      }
      prefix = pick;
    }
    write(prefix);
    write(clearCode + 1);
    const size_t bytes = size_t((total + 7) / 8);
    return 1 + bytes + (bytes + 253) / 254 + 1;  // code size byte, sub-block sizes, terminator
  }

 private:
  void ResetTable(uint32_t clearCode) {
    for (uint32_t slot : used_) child_[slot] = 0;
    used_.clear();
    next_ = clearCode + 2;
  }
  std::vector<uint16_t> child_;
  std::vector<uint32_t> used_;
  uint32_t next_ = 0;
};

// The colours of the pages: one table for all, or each page its own.
struct PaletteMode {
  bool global = false;
  std::vector<Rgb> palette;  // the global table, transparent entry included
  uint8_t transparent = 0;
  ColourIndex index;
  int32_t capacity = 256;  // entries a page's table may have
  int32_t codeBits = 8;    // depth the pages are coded at, for the byte counts
};

struct PagePlan {
  bool feasible = false;
  Rect rect;
  std::vector<uint8_t> indices;
  std::vector<Rgb> palette;
  std::optional<uint8_t> transparent;
  size_t bytes = 0;
};

constexpr size_t kPageHeadBytes = 8 + 10;  // graphic control extension and image descriptor

size_t TableBytes(size_t colours) {
  size_t entries = 2;
  while (entries < colours) entries *= 2;
  return entries * 3;
}

// Plans the page that turns `base` into `frame` over `rect`. Pixels where the
// two differ must be drawn; a pixel transparent in the frame must be
// transparent in the base as well.
class Planner {
 public:
  Planner(PaletteMode& mode) : mode_(mode) {}

  PagePlan Plan(const Screen& frame, const Screen& base, Rect rect) {
    PagePlan plan;
    if (rect.Empty()) rect = Rect{0, 0, 1, 1};
    plan.rect = rect;
    const size_t n = size_t(rect.Width()) * size_t(rect.Height());
    first_.resize(n);
    second_.resize(n);
    chosen_.resize(n);
    best_.resize(n);

    // What each pixel must be: 0 must draw, 1 must stay (frame transparent),
    // 2 may stay (unchanged colour).
    bool needTransparent = false, mustStayTransparent = false;
    local_.Clear();
    localColours_.clear();
    for (int32_t y = rect.y0; y < rect.y1; ++y)
      for (int32_t x = rect.x0; x < rect.x1; ++x) {
        const Pixel f = frame.At(x, y), b = base.At(x, y);
        if (f != b && f == kClear) return plan;  // drawing cannot make a pixel transparent
        if (f == b) {
          needTransparent = true;
          if (f == kClear) mustStayTransparent = true;
          continue;
        }
        if (!mode_.global && local_.Find(f) < 0) {
          if (localColours_.size() >= size_t(mode_.capacity)) return plan;
          local_.Add(f, uint8_t(localColours_.size()));
          localColours_.push_back(f);
        }
      }

    int transparent = -1;
    bool wildcardsDrawn = false;  // unchanged pixels drawn in their colour: no transparent index
    if (mode_.global) {
      transparent = mode_.transparent;
    } else if (!needTransparent) {
    } else if (localColours_.size() + 1 <= size_t(mode_.capacity)) {
      transparent = int(localColours_.size());
    } else if (!mustStayTransparent) {
      // No room for a transparent entry: the unchanged pixels keep their colours.
      wildcardsDrawn = true;
      for (int32_t y = rect.y0; y < rect.y1; ++y)
        for (int32_t x = rect.x0; x < rect.x1; ++x) {
          const Pixel f = frame.At(x, y);
          if (f != base.At(x, y) || local_.Find(f) >= 0) continue;
          if (localColours_.size() >= size_t(mode_.capacity)) return plan;
          local_.Add(f, uint8_t(localColours_.size()));
          localColours_.push_back(f);
        }
    } else {
      return plan;
    }

    const ColourIndex& lookup = mode_.global ? mode_.index : local_;
    bool anyChoice = false;
    size_t i = 0;
    for (int32_t y = rect.y0; y < rect.y1; ++y)
      for (int32_t x = rect.x0; x < rect.x1; ++x, ++i) {
        const Pixel f = frame.At(x, y);
        if (f != base.At(x, y) || (wildcardsDrawn && f != kClear)) {
          first_[i] = second_[i] = uint8_t(lookup.Find(f));
        } else if (f == kClear) {
          first_[i] = second_[i] = uint8_t(transparent);
        } else {
          const int own = lookup.Find(f);
          first_[i] = own >= 0 ? uint8_t(own) : uint8_t(transparent);
          second_[i] = uint8_t(transparent);
          anyChoice = anyChoice || own >= 0;
        }
      }

    // Three ways to code it: each free pixel as the string needs, every
    // free pixel in its colour, every free pixel transparent.
    size_t best = sizer_.Code(mode_.codeBits, first_.data(), second_.data(), n, best_.data());
    if (anyChoice) {
      size_t own = sizer_.Code(mode_.codeBits, first_.data(), first_.data(), n, chosen_.data());
      if (own < best) best = own, best_.swap(chosen_);
      size_t clear = sizer_.Code(mode_.codeBits, second_.data(), second_.data(), n, chosen_.data());
      if (clear < best) best = clear, best_.swap(chosen_);
    }

    plan.feasible = true;
    plan.indices.assign(best_.begin(), best_.begin() + ptrdiff_t(n));
    plan.bytes = best + kPageHeadBytes;
    if (transparent >= 0 && std::find(plan.indices.begin(), plan.indices.end(),
                                      uint8_t(transparent)) != plan.indices.end())
      plan.transparent = uint8_t(transparent);
    if (mode_.global) {
      plan.palette = mode_.palette;
    } else {
      for (Pixel v : localColours_) plan.palette.push_back(ColourOf(v));
      if (transparent >= 0) plan.palette.push_back(Rgb{});
      if (plan.palette.empty()) plan.palette.push_back(Rgb{});
      plan.bytes += TableBytes(plan.palette.size());
    }
    return plan;
  }

 private:
  PaletteMode& mode_;
  LzwSizer sizer_;
  ColourIndex local_;
  std::vector<Pixel> localColours_;
  std::vector<uint8_t> first_, second_, chosen_, best_;
};

// The rectangle of pixels that differ between two screens.
Rect Changed(const Screen& a, const Screen& b) {
  Rect r;
  for (int32_t y = 0; y < a.height; ++y) {
    const Pixel* pa = a.pixels.data() + size_t(y) * size_t(a.width);
    const Pixel* pb = b.pixels.data() + size_t(y) * size_t(a.width);
    int32_t x = 0;
    while (x < a.width && pa[x] == pb[x]) ++x;
    if (x == a.width) continue;
    int32_t last = a.width - 1;
    while (pa[last] == pb[last]) --last;
    r.Include(x, y);
    r.Include(last, y);
  }
  return r;
}

// The pixels transparent in `next` but not in `base`: drawing cannot
// clear them, so the page before must be disposed of over them.
Rect Uncleared(const Screen& next, const Screen& base) {
  Rect r;
  for (int32_t y = 0; y < next.height; ++y)
    for (int32_t x = 0; x < next.width; ++x)
      if (next.At(x, y) == kClear && base.At(x, y) != kClear) r.Include(x, y);
  return r;
}

void ClearRect(Screen& s, const Rect& r) {
  for (int32_t y = r.y0; y < r.y1; ++y)
    std::fill_n(s.pixels.data() + size_t(y) * size_t(s.width) + size_t(r.x0), size_t(r.Width()),
                kClear);
}

Frame PageFrom(const PagePlan& plan, const ScreenFrame& shown) {
  IndexedImage image;
  image.width = plan.rect.Width();
  image.height = plan.rect.Height();
  image.pixels = plan.indices;
  image.palette = plan.palette;
  Frame page;
  page.image = std::move(image);
  page.attributes.left = plan.rect.x0;
  page.attributes.top = plan.rect.y0;
  page.attributes.delayMs = shown.delayMs;
  page.attributes.userInput = shown.userInput;
  page.attributes.transparentIndex = plan.transparent;
  page.attributes.disposal = 1;
  return page;
}

int32_t BitsFor(size_t colours) {
  int32_t bits = 1;
  while (bits < 8 && (size_t(1) << bits) < colours) ++bits;
  return bits;
}

int32_t DepthLimit(const FrameOptions& options) {
  if (options.bitsPerPixel < 0 || options.bitsPerPixel > 8)
    throw Error("", 0, "bits per pixel must be 1 to 8");
  return options.bitsPerPixel == 0 ? 8 : options.bitsPerPixel;
}

std::vector<Screen> ScreensOf(const std::vector<ScreenFrame>& frames) {
  std::vector<Screen> screens;
  screens.reserve(frames.size());
  for (const ScreenFrame& f : frames) {
    if (f.image.width <= 0 || f.image.height <= 0 ||
        f.image.pixels.size() != size_t(f.image.width) * size_t(f.image.height) * 4)
      throw Error("", 0, "a frame has no pixels or a pixel buffer of the wrong size");
    if (!screens.empty() &&
        (f.image.width != screens[0].width || f.image.height != screens[0].height))
      throw Error("", 0, "the frames are not all of the same size");
    screens.push_back(ToScreen(f.image));
  }
  return screens;
}

// One table for every page when all colours fit with a transparent entry.
PaletteMode ChoosePalettes(const std::vector<Screen>& screens, int32_t depth) {
  PaletteMode mode;
  const size_t capacity = size_t(1) << depth;
  ColourIndex all;
  std::vector<Pixel> colours;
  bool fits = true;
  for (const Screen& s : screens) {
    Pixel last = kClear;
    for (Pixel v : s.pixels) {
      if (v == kClear || v == last) continue;
      last = v;
      if (all.Find(v) >= 0) continue;
      if (colours.size() + 1 >= capacity) {
        fits = false;
        break;
      }
      all.Add(v, uint8_t(colours.size()));
      colours.push_back(v);
    }
    if (!fits) break;
  }
  mode.capacity = int32_t(capacity);
  if (fits) {
    std::sort(colours.begin(), colours.end());
    mode.global = true;
    for (size_t i = 0; i < colours.size(); ++i) {
      mode.index.Add(colours[i], uint8_t(i));
      mode.palette.push_back(ColourOf(colours[i]));
    }
    mode.transparent = uint8_t(colours.size());
    mode.palette.push_back(Rgb{});
    mode.codeBits = BitsFor(mode.palette.size());
  } else {
    mode.codeBits = depth;
  }
  return mode;
}

// The file's own global table for every page, when it holds every colour of
// the frames and has an entry that none of them needs, for transparency.
std::optional<PaletteMode> FileTableMode(const std::vector<Screen>& screens,
                                         const std::vector<Rgb>& table) {
  if (table.empty() || table.size() > 256) return std::nullopt;
  PaletteMode mode;
  mode.global = true;
  mode.palette = table;
  mode.capacity = int32_t(table.size());
  mode.codeBits = BitsFor(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const Pixel v =
        Pixel(table[i].r) | Pixel(table[i].g) << 8 | Pixel(table[i].b) << 16 | Pixel(0xFFu) << 24;
    if (mode.index.Find(v) < 0) mode.index.Add(v, uint8_t(i));
  }
  std::vector<bool> used(table.size(), false);
  for (const Screen& s : screens) {
    Pixel last = kClear;
    for (Pixel v : s.pixels) {
      if (v == kClear || v == last) continue;
      last = v;
      const int index = mode.index.Find(v);
      if (index < 0) return std::nullopt;
      used[size_t(index)] = true;
    }
  }
  const auto spare = std::find(used.begin(), used.end(), false);
  if (spare == used.end()) return std::nullopt;
  mode.transparent = uint8_t(spare - used.begin());
  return mode;
}

int32_t DepthOf(const std::vector<Frame>& pages) {
  size_t colours = 1;
  for (const Frame& p : pages)
    colours = std::max(colours, std::get<IndexedImage>(p.image).palette.size());
  return BitsFor(colours);
}

// Composites the pages and compares every frame with what was asked for.
void CheckShows(const PageSet& set, const std::vector<Screen>& screens, const Screen& start) {
  RgbaImage canvas(start.width, start.height);
  std::memcpy(canvas.pixels.data(), start.pixels.data(), canvas.pixels.size());
  Compositor compositor(std::move(canvas));
  for (size_t k = 0; k < set.pages.size(); ++k) {
    Page page;
    page.image = std::get<IndexedImage>(set.pages[k].image);
    page.info.width = page.image.width;
    page.info.height = page.image.height;
    page.info.attributes = set.pages[k].attributes;
    if (ToScreen(compositor.Add(page)).pixels != screens[k].pixels)
      throw Error("", 0,
                  "the optimised pages would not show frame " + std::to_string(k + 1) +
                      " as it was; nothing was written");
  }
}

// A page of the changed rectangle with its colours reduced to fit.
PagePlan PlanReduced(const Screen& frame, Rect rect, int32_t depth, bool dither) {
  if (rect.Empty()) rect = Rect{0, 0, 1, 1};
  RgbaImage part(rect.Width(), rect.Height());
  for (int32_t y = rect.y0; y < rect.y1; ++y)
    for (int32_t x = rect.x0; x < rect.x1; ++x) {
      const Pixel f = frame.At(x, y);
      if (f == kClear) continue;
      uint8_t* p = part.At(x - rect.x0, y - rect.y0);
      p[0] = uint8_t(f);
      p[1] = uint8_t(f >> 8);
      p[2] = uint8_t(f >> 16);
      p[3] = 255;
    }
  QuantizeOptions q;
  q.bits = depth;
  q.dither = dither;
  QuantizeResult result = Quantize(part, q);
  PagePlan plan;
  plan.feasible = true;
  plan.rect = rect;
  plan.indices = std::move(result.image.pixels);
  plan.palette = std::move(result.image.palette);
  plan.transparent = result.transparentIndex;
  return plan;
}

// The screen after drawing the page on `base`.
Screen Shows(const PagePlan& plan, const Screen& base) {
  Screen shown = base;
  size_t i = 0;
  for (int32_t y = plan.rect.y0; y < plan.rect.y1; ++y)
    for (int32_t x = plan.rect.x0; x < plan.rect.x1; ++x, ++i) {
      const uint8_t v = plan.indices[i];
      if (plan.transparent && v == *plan.transparent) continue;
      const Rgb c = v < plan.palette.size() ? plan.palette[v] : Rgb{};
      shown.pixels[size_t(y) * size_t(shown.width) + size_t(x)] =
          Pixel(c.r) | Pixel(c.g) << 8 | Pixel(c.b) << 16 | Pixel(0xFFu) << 24;
    }
  return shown;
}

// Draws a page to save on the compositor: what a viewer shows while it is on screen.
ScreenFrame ShowFrame(Compositor& compositor, const Frame& f) {
  ScreenFrame frame;
  if (const auto* indexed = std::get_if<IndexedImage>(&f.image)) {
    Page page;
    page.info.attributes = f.attributes;
    page.image = *indexed;
    page.info.width = page.image.width;
    page.info.height = page.image.height;
    frame.image = compositor.Add(page);
  } else {
    frame.image = compositor.Add(std::get<RgbaImage>(f.image), f.attributes);
  }
  frame.delayMs = f.attributes.delayMs;
  frame.userInput = f.attributes.userInput;
  return frame;
}

}  // namespace

std::vector<ScreenFrame> CompositeFrames(const std::vector<Frame>& pages, uint32_t screenWidth,
                                         uint32_t screenHeight, const FrameOptions& options) {
  if (screenWidth == 0 || screenHeight == 0) {
    uint32_t w = 0, h = 0;
    for (const Frame& f : pages) {
      const int32_t fw = std::visit([](const auto& im) { return im.width; }, f.image);
      const int32_t fh = std::visit([](const auto& im) { return im.height; }, f.image);
      w = std::max<uint32_t>(w, uint32_t(std::max(0, f.attributes.left + fw)));
      h = std::max<uint32_t>(h, uint32_t(std::max(0, f.attributes.top + fh)));
    }
    screenWidth = std::min<uint32_t>(w, 65535);
    screenHeight = std::min<uint32_t>(h, 65535);
  }
  Compositor compositor(screenWidth, screenHeight, options.limits);
  std::vector<ScreenFrame> shown;
  shown.reserve(pages.size());
  for (const Frame& f : pages) {
    shown.push_back(ShowFrame(compositor, f));
  }
  return shown;
}

namespace {

// Pages and the bytes their coding takes, as the planner counts them.
struct Planned {
  PageSet set;
  size_t bytes = 0;
};

// The pages that show `frames` drawn from the screen `start` (transparent
// for a new file; what an existing file leaves for its next page), with
// the colours of `given` when it is set, else of ChoosePalettes.
Planned OptimizeFrom(const std::vector<ScreenFrame>& frames, const FrameOptions& options,
                     const RgbaImage* start, std::optional<PaletteMode> given = std::nullopt) {
  const int32_t depth = DepthLimit(options);
  if (frames.empty()) throw Error("", 0, "no frames to optimise");
  std::vector<Screen> screens = ScreensOf(frames);
  if (start && (start->width != screens[0].width || start->height != screens[0].height))
    throw Error("", 0, "the frames are not of the size of the screen they go on");
  PaletteMode mode = given ? std::move(*given) : ChoosePalettes(screens, depth);
  Planner planner(mode);
  PageSet set;
  size_t bytes = 0;
  set.screenWidth = uint32_t(screens[0].width);
  set.screenHeight = uint32_t(screens[0].height);

  // A page whose colours do not fit: quantised when the caller allows it,
  // and the frame is from then on what that page shows.
  auto reduce = [&](size_t k, const Screen& base) {
    if (!options.quantizeWhereNeeded)
      throw Error("", 0,
                  "frame " + std::to_string(k + 1) +
                      " changes more colours at once than one page can hold");
    return PlanReduced(screens[k], Changed(screens[k], base), depth, options.dither);
  };

  // The page before the current frame is kept open until the frame shows
  // which disposal suits it: its plan, the screen it was drawn on.
  const Screen empty{screens[0].width, screens[0].height,
                     std::vector<Pixel>(screens[0].pixels.size(), kClear)};
  Screen before = start ? ToScreen(*start) : empty;  // the screen the open page is drawn on
  const Screen first = before;
  PagePlan open = planner.Plan(screens[0], before, Changed(screens[0], before));
  // Once a frame shows reduced colours, the pixels of later frames that did
  // not change show what that frame showed.
  std::vector<Pixel> givenPrevious;  // the frame before, as given, once one was reduced
  bool reduced = false;
  size_t reducedFrames = 0;
  auto showReduced = [&](size_t k, const PagePlan& page, const Screen& base) {
    ++reducedFrames;
    if (!reduced) givenPrevious = screens[k].pixels;
    reduced = true;
    screens[k] = Shows(page, base);
  };
  if (!open.feasible) {
    open = reduce(0, before);
    showReduced(0, open, before);
  }

  for (size_t k = 1; k < screens.size(); ++k) {
    if (reduced) {
      std::vector<Pixel> given = screens[k].pixels;
      for (size_t i = 0; i < given.size(); ++i)
        if (given[i] == givenPrevious[i]) screens[k].pixels[i] = screens[k - 1].pixels[i];
      givenPrevious = std::move(given);
    }
    const Screen& previous = screens[k - 1];
    const Screen& frame = screens[k];
    struct Choice {
      uint32_t disposal;
      Screen base;
      PagePlan previousPage;  // the open page again when disposal 2 had to grow it
      PagePlan page;
      size_t bytes = SIZE_MAX;
    };
    std::optional<Choice> best, fallback;
    auto consider = [&](uint32_t disposal, Screen base, PagePlan previousPage) {
      if (!previousPage.feasible) return;
      if (!Uncleared(frame, base).Empty()) return;
      PagePlan page = planner.Plan(frame, base, Changed(frame, base));
      if (!page.feasible) {
        if (!fallback) fallback = Choice{disposal, std::move(base), std::move(previousPage), {}};
        return;
      }
      const size_t bytes = page.bytes + previousPage.bytes;
      if (best && best->bytes <= bytes) return;
      best = Choice{disposal, std::move(base), std::move(previousPage), std::move(page), bytes};
    };
    consider(1, previous, open);
    {
      // Background: the open page's rectangle is cleared; it grows to cover
      // every pixel that must become transparent.
      Rect grown = open.rect;
      grown.Include(Uncleared(frame, previous));
      PagePlan page = grown.x0 == open.rect.x0 && grown.y0 == open.rect.y0 &&
                              grown.x1 == open.rect.x1 && grown.y1 == open.rect.y1
                          ? open
                          : planner.Plan(previous, before, grown);
      Screen base = previous;
      ClearRect(base, page.rect);
      consider(2, std::move(base), std::move(page));
    }
    consider(3, before, open);
    if (!best && fallback) {
      fallback->page = reduce(k, fallback->base);
      showReduced(k, fallback->page, fallback->base);
      best = std::move(fallback);
    }
    if (!best)
      throw Error("", 0,
                  "frame " + std::to_string(k + 1) +
                      " changes more colours at once than one page can hold");
    bytes += best->previousPage.bytes;
    Frame done = PageFrom(best->previousPage, frames[k - 1]);
    done.attributes.disposal = best->disposal;
    set.pages.push_back(std::move(done));
    before = std::move(best->base);
    open = std::move(best->page);
  }
  bytes += open.bytes;
  set.pages.push_back(PageFrom(open, frames.back()));
  set.bitsPerPixel = mode.global ? mode.codeBits : DepthOf(set.pages);
  set.reducedFrames = reducedFrames;
  CheckShows(set, screens, first);
  return Planned{std::move(set), bytes};
}

}  // namespace

PageSet OptimizeFrames(const std::vector<ScreenFrame>& frames, const FrameOptions& options) {
  return OptimizeFrom(frames, options, nullptr).set;
}

PageSet OptimizeAppendedFrames(GifReader& file, const std::vector<Frame>& frames,
                               const FrameOptions& options) {
  uint32_t width = 0, height = 0;
  CompositeScreenSize(file, &width, &height);
  Compositor compositor(width, height, options.limits);
  file.forEachPage([&](const Page& page) {
    compositor.Add(page);
    return true;
  });
  const RgbaImage start = compositor.Next();
  std::vector<ScreenFrame> shown;
  for (const Frame& f : frames) {
    shown.push_back(ShowFrame(compositor, f));
  }
  FrameOptions depth = options;
  depth.bitsPerPixel = file.screenBits();
  try {
    Planned own = OptimizeFrom(shown, depth, &start);
    // Pages of colours of their own carry them as a local table each,
    // unless they happen to be the file's global table.
    const std::vector<Rgb>& table = file.globalPalette();
    for (const Frame& page : own.set.pages) {
      const std::vector<Rgb>& colours = std::get<IndexedImage>(page.image).palette;
      if (colours != table) own.bytes += TableBytes(colours.size());
    }
    // The file's table serves the new pages too when it holds their colours
    // and that comes out smaller.
    std::optional<PaletteMode> fileTable = FileTableMode(ScreensOf(shown), table);
    if (fileTable && own.set.reducedFrames == 0) {
      Planned shared = OptimizeFrom(shown, depth, &start, std::move(fileTable));
      if (shared.bytes < own.bytes) return std::move(shared.set);
    }
    return std::move(own.set);
  } catch (const Error& e) {
    throw Error(file.path(), e.code(), e.what());
  }
}

PageSet CoalesceFrames(const std::vector<ScreenFrame>& frames, const FrameOptions& options) {
  const int32_t depth = DepthLimit(options);
  if (frames.empty()) throw Error("", 0, "no frames to coalesce");
  const std::vector<Screen> screens = ScreensOf(frames);
  PaletteMode mode = ChoosePalettes(screens, depth);
  Planner planner(mode);
  PageSet set;
  set.screenWidth = uint32_t(screens[0].width);
  set.screenHeight = uint32_t(screens[0].height);
  const Screen empty{screens[0].width, screens[0].height,
                     std::vector<Pixel>(screens[0].pixels.size(), kClear)};
  const Rect whole{0, 0, screens[0].width, screens[0].height};
  // Against an empty screen every opaque pixel must be drawn, so the page
  // holds the whole frame.
  for (size_t k = 0; k < screens.size(); ++k) {
    PagePlan plan = planner.Plan(screens[k], empty, whole);
    if (!plan.feasible)
      throw Error("", 0,
                  "frame " + std::to_string(k + 1) +
                      " shows more colours than one page of the depth can hold");
    Frame page = PageFrom(plan, frames[k]);
    if (k + 1 < screens.size() && !Uncleared(screens[k + 1], screens[k]).Empty())
      page.attributes.disposal = 2;
    set.pages.push_back(std::move(page));
  }
  set.bitsPerPixel = mode.global ? mode.codeBits : DepthOf(set.pages);
  CheckShows(set, screens, empty);
  return set;
}

std::vector<ScreenFrame> ReadScreenFrames(GifReader& reader, const Limits& limits) {
  uint32_t width = 0, height = 0;
  CompositeScreenSize(reader, &width, &height);
  Compositor compositor(width, height, limits);
  std::vector<ScreenFrame> frames;
  reader.forEachPage([&](const Page& page) {
    ScreenFrame frame;
    frame.image = compositor.Add(page);
    frame.delayMs = page.info.attributes.delayMs;
    frame.userInput = page.info.attributes.userInput;
    frames.push_back(std::move(frame));
    return true;
  });
  return frames;
}

namespace {

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return uint64_t(st.st_size);
}

RewriteReport Rewrite(const std::string& in, const std::string& out, const FrameOptions& options,
                      bool optimise) {
  RewriteReport report;
  std::vector<ScreenFrame> frames;
  std::vector<std::optional<std::string>> comments;  // the one each page carries
  SaveOptions save;
  save.limits = options.limits;
  // The file is written anew from what is read of it, so a damaged file is
  // refused rather than rewritten without the part it lost.
  Limits whole = options.limits;
  whole.strict = true;
  {
    GifReader reader(in, whole);
    frames = ReadScreenFrames(reader, whole);
    if (auto loop = reader.loopCount()) save.loopCount = uint16_t(std::min<uint32_t>(*loop, 65535));
    for (int32_t n = 1; n <= reader.pageCount(); ++n)
      comments.push_back(detail::OwnComment(reader, n));
  }
  report.bytesBefore = FileBytes(in);
  PageSet set;
  try {
    set = optimise ? OptimizeFrames(frames, options) : CoalesceFrames(frames, options);
  } catch (const Error& e) {
    throw Error(in, e.code(), e.what());
  }
  for (size_t k = 0; k < set.pages.size() && k < comments.size(); ++k)
    set.pages[k].comment = std::move(comments[k]);
  save.screenWidth = set.screenWidth;
  save.screenHeight = set.screenHeight;
  save.bitsPerPixel = set.bitsPerPixel;

  save.beforeCommit = [&](const std::string& written) {
    GifReader reader(written, options.limits);
    std::vector<ScreenFrame> shown = ReadScreenFrames(reader, options.limits);
    bool same = shown.size() == frames.size();
    for (size_t k = 0; same && k < shown.size(); ++k)
      same = shown[k].image.pixels == frames[k].image.pixels &&
             shown[k].delayMs / 10 == frames[k].delayMs / 10;
    if (!same)
      throw Error(in, 0, "the rewritten file would not show the same frames; nothing was changed");
    const std::vector<CommentInfo>& got = reader.comments();
    size_t next = 0;
    for (size_t k = 0; same && k < set.pages.size(); ++k) {
      const std::optional<std::string>& want = set.pages[k].comment;
      if (!want) continue;
      same = next < got.size() && got[next].firstPage == int32_t(k + 1) &&
             reader.commentText(next) == *want;
      ++next;
    }
    if (!same || next != got.size())
      throw Error(in, 0,
                  "the rewritten file would not hold the comments in front of the same pages; "
                  "nothing was changed");
    GifReader source(in, whole);
    report.leftOut = detail::BlocksLeftOut(source, reader);
    report.bytesAfter = FileBytes(written);
  };
  CreateGif(out, set.pages, save);
  report.pages = int32_t(set.pages.size());
  return report;
}

}  // namespace

RewriteReport OptimizeGifFile(const std::string& in, const std::string& out,
                              const FrameOptions& options) {
  return Rewrite(in, out, options, true);
}

RewriteReport CoalesceGifFile(const std::string& in, const std::string& out,
                              const FrameOptions& options) {
  return Rewrite(in, out, options, false);
}

}  // namespace Vantor::Gif
