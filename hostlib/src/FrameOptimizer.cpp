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
#include <bit>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "ExactSave.h"
#include "FollowerPages.h"
#include "GifGrammar.h"
#include "OrderedWork.h"
#include "vantor/gif/Compare.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/Lossy.h"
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

Pixel PixelOf(const uint8_t* p) {
  return p[3] < 128 ? kClear
                    : Pixel(p[0]) | Pixel(p[1]) << 8 | Pixel(p[2]) << 16 | Pixel(0xFFu) << 24;
}

Screen ToScreen(const RgbaImage& image) {
  Screen s;
  s.width = image.width;
  s.height = image.height;
  s.pixels.resize(size_t(image.width) * size_t(image.height));
  const uint8_t* p = image.pixels.data();
  for (Pixel& v : s.pixels) {
    v = PixelOf(p);
    p += 4;
  }
  return s;
}

// Whether the RGBA image shows the screen's pixels.
bool ShowsScreen(const RgbaImage& image, const Screen& screen) {
  if (image.width != screen.width || image.height != screen.height) return false;
  // A screen's pixel is the bytes of the RGBA pixel that shows it (on a
  // little-endian machine), as a compositor makes them: equal bytes say so
  // at once; else each pixel is read as the planner reads it.
  static_assert(sizeof(Pixel) == 4);
  if (std::endian::native == std::endian::little &&
      std::memcmp(image.pixels.data(), screen.pixels.data(), image.pixels.size()) == 0)
    return true;
  const uint8_t* p = image.pixels.data();
  for (Pixel v : screen.pixels) {
    if (PixelOf(p) != v) return false;
    p += 4;
  }
  return true;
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
  LzwSizer() : keys_(kSlots, 0), codes_(kSlots, 0), stamps_(kSlots, 0) {}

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
      if (uint32_t code = Find(prefix, a)) {
        prefix = code;
        chosen[i] = a;
        continue;
      }
      if (b != a) {
        if (uint32_t code = Find(prefix, b)) {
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
        Insert(prefix, pick, next_++);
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
  // The string table as open addressing over twice its 4096 entries, so it
  // stays in the cache; a slot is in use when its stamp is the table's, so
  // starting a table anew clears nothing.
  static constexpr size_t kSlots = 8192, kMask = kSlots - 1;
  static size_t Slot(uint32_t key) { return (key * 2654435761u) >> 19; }
  uint32_t Find(uint32_t prefix, uint8_t byte) const {
    const uint32_t key = prefix << 8 | byte;
    for (size_t slot = Slot(key); stamps_[slot] == stamp_; slot = (slot + 1) & kMask)
      if (keys_[slot] == key) return codes_[slot];
    return 0;
  }
  void Insert(uint32_t prefix, uint8_t byte, uint32_t code) {
    const uint32_t key = prefix << 8 | byte;
    size_t slot = Slot(key);
    while (stamps_[slot] == stamp_) slot = (slot + 1) & kMask;
    stamps_[slot] = stamp_;
    keys_[slot] = key;
    codes_[slot] = uint16_t(code);
  }
  void ResetTable(uint32_t clearCode) {
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
    next_ = clearCode + 2;
  }
  std::vector<uint32_t> keys_;
  std::vector<uint16_t> codes_;
  std::vector<uint32_t> stamps_;
  uint32_t stamp_ = 0;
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
  int32_t lossy = 0;       // the level the pages are saved at (Lossy.h)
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
  explicit Planner(const PaletteMode& mode) : mode_(mode) {}

  // The bytes of a page whose every index is fixed (a quantised page).
  size_t Size(const PagePlan& plan) {
    const size_t n = plan.indices.size();
    chosen_.resize(n);
    size_t bytes = (mode_.lossy > 0 ? LossyBytes(plan.indices, plan.rect, plan.palette,
                                                 plan.transparent ? int(*plan.transparent) : -1)
                                    : sizer_.Code(mode_.codeBits, plan.indices.data(),
                                                  plan.indices.data(), n, chosen_.data())) +
                   kPageHeadBytes;
    if (!mode_.global) bytes += TableBytes(plan.palette.size());
    return bytes;
  }

  template <class Base>
  PagePlan Plan(const Screen& frame, const Base& base, Rect rect) {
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
    if (mode_.global) {
      plan.palette = mode_.palette;
    } else {
      for (Pixel v : localColours_) plan.palette.push_back(ColourOf(v));
      if (transparent >= 0) plan.palette.push_back(Rgb{});
      if (plan.palette.empty()) plan.palette.push_back(Rgb{});
      plan.bytes += TableBytes(plan.palette.size());
    }
    const std::vector<uint8_t>* chosen = &best_;
    if (mode_.lossy > 0) {
      // The save moves colours before it codes: the free pixels are then
      // coded the way that is smallest after that pass.
      // The pass is the planner's main cost: a way whose indices are those
      // already sized (the exact sizing often picks one of them whole) would
      // size the same, so it is not run again.
      best = LossyBytes(best_, rect, plan.palette, transparent);
      if (anyChoice)
        for (const std::vector<uint8_t>* way : {&first_, &second_}) {
          if (std::equal(way->begin(), way->begin() + ptrdiff_t(n), best_.begin())) continue;
          if (size_t bytes = LossyBytes(*way, rect, plan.palette, transparent); bytes < best)
            best = bytes, chosen = way;
        }
    }
    plan.indices.assign(chosen->begin(), chosen->begin() + ptrdiff_t(n));
    plan.bytes += best + kPageHeadBytes;
    if (transparent >= 0 && std::find(plan.indices.begin(), plan.indices.end(),
                                      uint8_t(transparent)) != plan.indices.end())
      plan.transparent = uint8_t(transparent);
    return plan;
  }

 private:
  // The bytes of the page's indices after the lossy pass the save makes.
  size_t LossyBytes(const std::vector<uint8_t>& indices, Rect rect, const std::vector<Rgb>& palette,
                    int transparent) {
    const size_t n = size_t(rect.Width()) * size_t(rect.Height());
    lossy_.width = rect.Width();
    lossy_.height = rect.Height();
    lossy_.pixels.assign(indices.begin(), indices.begin() + ptrdiff_t(n));
    lossy_.palette = palette;
    LossyOptions options;
    options.level = mode_.lossy;
    if (transparent >= 0) options.transparentIndex = uint8_t(transparent);
    options.codeBits = mode_.global ? mode_.codeBits : BitsForColors(palette.size());
    MakeLossy(lossy_, options);
    return sizer_.Code(mode_.codeBits, lossy_.pixels.data(), lossy_.pixels.data(), n,
                       chosen_.data());
  }

  const PaletteMode& mode_;
  IndexedImage lossy_;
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

// The same for a screen that is read through At only.
template <class Base>
Rect Changed(const Screen& a, const Base& b) {
  Rect r;
  for (int32_t y = 0; y < a.height; ++y) {
    int32_t x = 0;
    while (x < a.width && a.At(x, y) == b.At(x, y)) ++x;
    if (x == a.width) continue;
    int32_t last = a.width - 1;
    while (a.At(last, y) == b.At(last, y)) --last;
    r.Include(x, y);
    r.Include(last, y);
  }
  return r;
}

// A screen with a rectangle cleared, as disposal 2 leaves it, read without
// being made: the choice among disposals then costs no screen of its own.
struct ClearedScreen {
  const Screen& screen;
  Rect cleared;
  Pixel At(int32_t x, int32_t y) const {
    return x >= cleared.x0 && x < cleared.x1 && y >= cleared.y0 && y < cleared.y1 ? kClear
                                                                                  : screen.At(x, y);
  }
};

// A screen with nothing on it, as every coalesced page is drawn on.
struct EmptyScreen {
  Pixel At(int32_t, int32_t) const { return kClear; }
};

// The pixels transparent in `next` but not in `base`: drawing cannot
// clear them, so the page before must be disposed of over them.
template <class Base>
Rect Uncleared(const Screen& next, const Base& base) {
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

// What the optimiser keeps of a frame besides its pixels.
struct FrameTiming {
  uint32_t delayMs = 0;
  bool userInput = false;
};

Frame PageFrom(PagePlan&& plan, FrameTiming timing) {
  IndexedImage image;
  image.width = plan.rect.Width();
  image.height = plan.rect.Height();
  image.pixels = std::move(plan.indices);
  image.palette = std::move(plan.palette);
  Frame page;
  page.image = std::move(image);
  page.attributes.left = plan.rect.x0;
  page.attributes.top = plan.rect.y0;
  page.attributes.delayMs = timing.delayMs;
  page.attributes.userInput = timing.userInput;
  page.attributes.transparentIndex = plan.transparent;
  page.attributes.disposal = kDisposalKeep;
  return page;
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

// One bit for each of the 2^24 colours (2 MiB), zero at first. calloc hands
// over fresh pages from the system without writing them, so a chooser costs
// only the pages its colours fall in: filling the table with zeros cost a
// small file's optimize more than the rest of its work.
class ColourBits {
 public:
  explicit ColourBits(bool wanted)
      : words_(wanted ? static_cast<uint64_t*>(std::calloc(kWords, sizeof(uint64_t))) : nullptr) {
    if (wanted && !words_) throw std::bad_alloc();
  }
  uint64_t& operator[](size_t word) { return words_[word]; }
  bool empty() const { return !words_; }

 private:
  static constexpr size_t kWords = size_t(1) << 18;
  struct Free {
    void operator()(uint64_t* words) const { std::free(words); }
  };
  std::unique_ptr<uint64_t[], Free> words_;
};

// One table for every page when all colours fit with a transparent entry;
// the frames are shown to it one at a time.
class PaletteChooser {
 public:
  // With `countFrames`, each frame's colours are counted too (KnownDepth).
  explicit PaletteChooser(int32_t depth, bool countFrames = false)
      : depth_(depth), capacity_(size_t(1) << depth), seen_(true), frameSeen_(countFrames) {}
  void Add(const RgbaImage& frame) {
    const bool counting = !frameSeen_.empty();
    if (!fits_) {
      if (counting) CountFrame(frame);
      return;
    }
    // While the colours fit, no frame has more than all of them so far: a
    // frame is counted on its own only once they no longer do.
    const bool first = frames_++ == 0;
    if (!AddColours(frame)) {
      if (counting) {
        mostColours_ = std::max(mostColours_, colours_.size());
        --frames_;
        CountFrame(frame);
      }
      return;
    }
    if (first) firstColours_ = colours_.size();
    mostColours_ = std::max(mostColours_, colours_.size());
  }
  // Adds the frame's colours to the table's; false once they do not fit.
  bool AddColours(const RgbaImage& frame) {
    Pixel last = kClear;
    const uint8_t* p = frame.pixels.data();
    const uint8_t* end = p + frame.pixels.size();
    for (; p < end; p += 4) {
      const Pixel v = PixelOf(p);
      if (v == kClear || v == last) continue;
      last = v;
      // One bit for each of the 2^24 colours: a test per pixel, no probing.
      const uint32_t rgb = v & 0xFFFFFFu;
      uint64_t& word = seen_[rgb >> 6];
      const uint64_t bit = uint64_t(1) << (rgb & 63);
      if (word & bit) continue;
      if (colours_.size() + 1 >= capacity_) {
        fits_ = false;
        return false;
      }
      word |= bit;
      colours_.push_back(v);
    }
    return true;
  }
  // The colours another chooser met, as if its frames had been added here
  // (the table is sorted, so the order they come in does not matter).
  void Merge(const PaletteChooser& other) {
    fits_ = fits_ && other.fits_;
    for (Pixel v : other.colours_) {
      if (!fits_) return;
      const uint32_t rgb = v & 0xFFFFFFu;
      uint64_t& word = seen_[rgb >> 6];
      const uint64_t bit = uint64_t(1) << (rgb & 63);
      if (word & bit) continue;
      if (colours_.size() + 1 >= capacity_) {
        fits_ = false;
        return;
      }
      word |= bit;
      colours_.push_back(v);
    }
  }
  PaletteMode Choose() {
    PaletteMode mode;
    mode.capacity = int32_t(capacity_);
    if (fits_) {
      // In the order a page stored whole lists them (red, green, blue), so
      // the whole frame as a page codes as it would there.
      auto rgb = [](Pixel v) { return (v & 0xFFu) << 16 | (v & 0xFF00u) | (v >> 16 & 0xFFu); };
      std::sort(colours_.begin(), colours_.end(),
                [&](Pixel a, Pixel b) { return rgb(a) < rgb(b); });
      mode.global = true;
      for (size_t i = 0; i < colours_.size(); ++i) {
        mode.index.Add(colours_[i], uint8_t(i));
        mode.palette.push_back(ColourOf(colours_[i]));
      }
      mode.transparent = uint8_t(colours_.size());
      mode.palette.push_back(Rgb{});
      mode.codeBits = BitsForColors(mode.palette.size());
    } else {
      mode.codeBits = depth_;
    }
    return mode;
  }
  // With tables of their own, the depth the pages need when the frames
  // tell it: no page's table holds more than its frame's colours and a
  // transparent entry, and the first page's holds every colour of the
  // first frame.
  std::optional<int32_t> KnownDepth() const {
    const int32_t most = BitsForColors(std::min(capacity_, mostColours_ + 1));
    return BitsForColors(firstColours_) == most ? std::optional<int32_t>(most) : std::nullopt;
  }

 private:
  // The frame's colours, up to one more than a table holds.
  void CountFrame(const RgbaImage& frame) {
    size_t colours = 0;
    Pixel last = kClear;
    const uint8_t* p = frame.pixels.data();
    const uint8_t* end = p + frame.pixels.size();
    for (; p < end && colours <= capacity_; p += 4) {
      const Pixel v = PixelOf(p);
      if (v == kClear || v == last) continue;
      last = v;
      const uint32_t rgb = v & 0xFFFFFFu;
      uint64_t& word = frameSeen_[rgb >> 6];
      const uint64_t bit = uint64_t(1) << (rgb & 63);
      if (word & bit) continue;
      if (word == 0) touched_.push_back(rgb >> 6);
      word |= bit;
      ++colours;
    }
    for (uint32_t w : touched_) frameSeen_[w] = 0;
    touched_.clear();
    if (frames_++ == 0) firstColours_ = colours;
    mostColours_ = std::max(mostColours_, colours);
  }

  int32_t depth_;
  size_t capacity_;
  ColourBits seen_;                // the colours met so far
  ColourBits frameSeen_;           // this frame's colours, when counting
  std::vector<uint32_t> touched_;  // the words of frameSeen_ set
  size_t frames_ = 0, firstColours_ = 0, mostColours_ = 0;
  std::vector<Pixel> colours_;
  bool fits_ = true;
};

// The file's own global table for every page, when it holds every colour of
// the frames and has an entry that none of them needs, for transparency.
std::optional<PaletteMode> FileTableMode(const std::vector<Screen>& screens,
                                         const std::vector<Rgb>& table) {
  if (table.empty() || table.size() > 256) return std::nullopt;
  PaletteMode mode;
  mode.global = true;
  mode.palette = table;
  mode.capacity = int32_t(table.size());
  mode.codeBits = BitsForColors(table.size());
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

// The frame must be a whole screen of the size of the frames before it.
void CheckScreenFrame(const RgbaImage& image, const Screen* first) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != size_t(image.width) * size_t(image.height) * 4)
    throw Error("", 0, "a frame has no pixels or a pixel buffer of the wrong size");
  if (first && (image.width != first->width || image.height != first->height))
    throw Error("", 0, "the frames are not all of the same size");
}

// Where the pages made of frames are checked: a compositor that draws each
// page as it is made and compares what it shows with the frame it was made
// for, from the screen the pages start on.
class ShownCheck {
 public:
  explicit ShownCheck(const Screen& start) : compositor_(CanvasOf(start)) {}
  // The page with its image taken and given back, so that it is not copied.
  bool Shows(Frame& page, const Screen& frame) {
    Page drawn;
    drawn.image = std::move(std::get<IndexedImage>(page.image));
    drawn.info.width = drawn.image.width;
    drawn.info.height = drawn.image.height;
    drawn.info.attributes = page.attributes;
    const bool same = ShowsScreen(compositor_.Add(drawn), frame);
    page.image = std::move(drawn.image);
    return same;
  }

 private:
  static RgbaImage CanvasOf(const Screen& start) {
    RgbaImage canvas(start.width, start.height);
    std::memcpy(canvas.pixels.data(), start.pixels.data(), canvas.pixels.size());
    return canvas;
  }
  Compositor compositor_;
};

// The page of `plan` with its disposal, checked (when there is a check) to
// show `shows`; counts it and keeps the largest table's size for the depth.
Frame EmitPage(PagePlan&& plan, uint32_t disposal, FrameTiming timing, const Screen& shows,
               std::optional<ShownCheck>& check, size_t& largestTable, size_t& emitted) {
  largestTable = std::max(largestTable, plan.palette.size());
  Frame page = PageFrom(std::move(plan), timing);
  page.attributes.disposal = disposal;
  if (check && !check->Shows(page, shows))
    throw Error("", 0,
                "the optimised pages would not show frame " + std::to_string(emitted + 1) +
                    " as it was; nothing was written");
  ++emitted;
  return page;
}

// What planning a frame's page needs that does not depend on the pages
// chosen before it, so that it can be worked out ahead on the writer's
// threads for several frames at once: the frame as a page of its own, and
// its pages drawn on the frames before it as they were given (the screens
// the pages leave while each page is drawn on the frame before). The frames
// are then taken in order, and a page planned ahead is used only where the
// screen it was planned on is the one the chosen pages leave; elsewhere it
// is planned there and then. It is the same page either way, so the file is
// the same at any thread count.
struct PlannedAhead {
  bool planned = false;   // worked out ahead (else planned when it is needed)
  bool drawable = false;  // no pixel must turn transparent, which drawing cannot do
  PagePlan page;
};

// Pages planned on frame `is` as the screen the page before was drawn on:
// the page before restored to it, and on frame k-1 with a rectangle cleared
// (the page before cleared) when that page was drawn on it over openRect:
// grownRect is openRect grown to cover every pixel that must turn
// transparent, grown the page before planned over it when it grew.
struct EarlierAhead {
  size_t is = SIZE_MAX;
  PlannedAhead onEarlier;
  Rect openRect, grownRect;
  PagePlan grown;
  PlannedAhead onCleared;
};

struct FrameAhead {
  Screen frame;  // as given
  bool opaque = true;
  // Nearly every pixel differs from both frames before: a page drawn on
  // either can hardly be smaller than the frame alone, so none is planned.
  bool noGain = false;
  PagePlan whole;  // every pixel drawn, at 0,0 (infeasible before it is made)
  bool wholeExact = false;
  PlannedAhead onPrevious;  // on frame k-1 (the page before kept)
  // For each of a few earlier frames (k-2, k-3, the one the pages were last
  // restored to), as the screen the page before may have been drawn on.
  std::vector<EarlierAhead> earlier;
};

bool SameRect(const Rect& a, const Rect& b) {
  return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}

size_t SamePixels(const Screen& a, const Screen& b) {
  size_t same = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) same += a.pixels[i] == b.pixels[i];
  return same;
}

// Threads that plan ahead for frames of `pixels` pixels: each holds a few
// frames' worth of screens and pages in flight (some 32 bytes a pixel), and
// all of them together stay within 128 MiB, so large frames are
// planned one at a time and memory never follows the number of frames.
// Small frames are planned on the caller's thread, where handing them to
// others would cost more than their planning.
unsigned PlanningThreads(unsigned threads, size_t pixels) {
  constexpr size_t kBudget = size_t(128) << 20, kBytesPerPixel = 32, kSmall = 128 * 128;
  if (pixels < kSmall) return 1;
  const size_t fit = kBudget / std::max<size_t>(1, pixels * kBytesPerPixel);
  return unsigned(std::clamp<size_t>(fit, 1, std::max(1u, threads)));
}

// Planners for the threads that work ahead; each thread takes one for a
// frame and gives it back, so the tables are made once per thread.
class PlannerPool {
 public:
  explicit PlannerPool(const PaletteMode& mode) : mode_(mode) {}
  class Lease {
   public:
    explicit Lease(PlannerPool& pool) : pool_(pool), planner_(pool.Take()) {}
    ~Lease() { pool_.Give(std::move(planner_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Planner& operator*() { return *planner_; }

   private:
    PlannerPool& pool_;
    std::unique_ptr<Planner> planner_;
  };

 private:
  std::unique_ptr<Planner> Take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Planner> p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    return std::make_unique<Planner>(mode_);
  }
  void Give(std::unique_ptr<Planner> p) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(p));
  }
  const PaletteMode& mode_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Planner>> free_;
};

// The smallest pages found that show the frames given one at a time, drawn
// from the screen `start` (transparent for a new file; what an existing
// file leaves for its next page) with the colours of `mode`. The page of a
// frame is kept open until the next frame shows which disposal suits it, so
// Add gives the page of the frame before and Finish the last one. No page
// is larger than the frame stored as a page of its own, which is taken
// instead where it codes smaller. Each page is checked by compositing it
// (unless `check` is false, for a run that only learns the pages' depth).
// Memory: the frame, the two before as given and as shown, the screen the
// open page is drawn on, and the check's canvas, whatever the number of
// frames; with AddRange, a frame and its pages for each frame worked ahead.
class StreamingOptimizer {
 public:
  StreamingOptimizer(PaletteMode mode, const FrameOptions& options, const RgbaImage* start,
                     bool check)
      : mode_(WithLossy(std::move(mode), options.lossy)),
        planner_(mode_),
        pool_(mode_),
        options_(options),
        depth_(DepthLimit(options)),
        start_(start),
        checking_(check) {}
  StreamingOptimizer(const StreamingOptimizer&) = delete;
  StreamingOptimizer& operator=(const StreamingOptimizer&) = delete;
  static PaletteMode WithLossy(PaletteMode mode, int32_t lossy) {
    mode.lossy = lossy;
    return mode;
  }

  // With `wanted`, for a file being edited: whether the page this frame had
  // there, drawn on a screen, shows the frame and leaves what it left. The
  // disposal that leaves such a screen is chosen wherever it can be, and
  // joined() then says the page as it was can follow.
  std::optional<Frame> Add(const RgbaImage& image, FrameTiming timing,
                           const std::function<bool(const Screen&)>* wanted = nullptr);
  // Frames begin..end-1 (the next ones), image(k) giving frame k for k from
  // begin - 3 on: their pages are planned ahead on up to `threads` threads
  // and each page made goes to `put` in order, as Add would make them.
  // planned(k), when set, is called once frame k is planned.
  void AddRange(size_t begin, size_t end, const std::function<const RgbaImage&(size_t)>& image,
                const std::function<FrameTiming(size_t)>& timing,
                const std::function<void(Frame&&)>& put, unsigned threads,
                const std::function<void(size_t)>& planned);
  Frame Finish();
  bool joined() const { return joined_; }
  // Pages' bytes as the planner counts them; frames quantised to fit.
  size_t bytes() const { return bytes_; }
  size_t reducedFrames() const { return reducedFrames_; }
  int32_t bitsPerPixel() const {
    return mode_.global ? mode_.codeBits : BitsForColors(largestTable_);
  }
  uint32_t width() const { return uint32_t(previous_.width); }
  uint32_t height() const { return uint32_t(previous_.height); }

 private:
  // The parts of frame k's planning that need only the frames as given;
  // with `full` the pages on the frames before too (else they are planned
  // when needed), and with `mayGiveUp` the test whether any can gain.
  // `bases` are earlier frames as given, with their numbers, that the page
  // before may have been drawn on (frame k-2 is `earlier`).
  FrameAhead Prepare(size_t k, const RgbaImage& image, const Screen* previous,
                     const Screen* earlier, Planner& planner, bool full, bool mayGiveUp,
                     const std::vector<std::pair<const Screen*, size_t>>& bases = {}) const;
  PagePlan Whole(const RgbaImage& image, const Screen& frame, Planner& planner, bool* exact) const;
  std::optional<Frame> Resolve(FrameAhead&& ahead, FrameTiming timing,
                               const std::function<bool(const Screen&)>* wanted);
  // The page of a frame whose colours do not fit on `base`: the frame
  // quantised whole, or its changed rectangle quantised where that is small
  // enough to pay and codes smaller.
  PagePlan Reduce(size_t k, const Screen& frame, const Screen& base, const FrameAhead& ahead) {
    if (!options_.quantizeWhereNeeded)
      throw Error("", 0,
                  "frame " + std::to_string(k + 1) +
                      " changes more colours at once than one page can hold");
    const Rect rect = Changed(frame, base);
    const bool wholeFits = ahead.whole.feasible && ahead.opaque;
    const uint64_t area = uint64_t(frame.width) * uint64_t(frame.height);
    if (wholeFits && 2 * uint64_t(rect.Width()) * uint64_t(rect.Height()) >= area)
      return ahead.whole;
    PagePlan part = PlanReduced(frame, rect, depth_, options_.dither);
    part.bytes = planner_.Size(part);
    if (wholeFits && WholeBytes(ahead) <= part.bytes) return ahead.whole;
    return part;
  }
  // A page whose colours did not fit was quantised: the frame is from then
  // on what that page shows.
  void ShowReduced(Screen& frame, const PagePlan& page, const Screen& base) {
    ++reducedFrames_;
    reduced_ = true;
    frame = Shows(page, base);
  }
  Frame Emit(PagePlan&& plan, uint32_t disposal, FrameTiming timing, const Screen& shows) {
    if (emitted_ == 0 && !mode_.global) firstTable_ = plan.palette;
    return EmitPage(std::move(plan), disposal, timing, shows, check_, largestTable_, emitted_);
  }
  // The bytes of the frame stored whole: the writer gives a page no table
  // of its own when its colours are the first page's, which the file's
  // global table holds.
  size_t WholeBytes(const FrameAhead& ahead) const {
    const std::vector<Rgb>& first = emitted_ > 0 ? firstTable_ : open_.palette;
    const std::vector<Rgb>& own = ahead.whole.palette;
    if (mode_.global || frames_ <= 1) return ahead.whole.bytes;
    for (size_t i = 0; i < std::max(first.size(), own.size()); ++i)
      if ((i < first.size() ? first[i] : Rgb{}) != (i < own.size() ? own[i] : Rgb{}))
        return ahead.whole.bytes;
    return ahead.whole.bytes - TableBytes(own.size());
  }

  static constexpr size_t kNotGiven = SIZE_MAX;
  // Frames of up to this many pixels are compared with the one before the
  // one before too, which for larger ones would cost a frame of memory.
  static bool KeepsEarlier(const Screen& frame) { return frame.pixels.size() <= (size_t(1) << 22); }
  const Screen& GivenPrevious() const { return previousIsGiven_ ? previous_ : givenPrevious_; }
  const Screen& GivenEarlier() const {
    return beforeIsGiven_ == frames_ - 2 ? before_ : givenEarlier_;
  }

  PaletteMode mode_;
  Planner planner_;
  PlannerPool pool_;
  const FrameOptions options_;
  const int32_t depth_;
  const RgbaImage* start_;
  const bool checking_;
  std::optional<ShownCheck> check_;
  size_t frames_ = 0, emitted_ = 0;
  Screen before_;    // the screen the open page is drawn on
  Screen previous_;  // the frame the open page shows
  FrameTiming previousTiming_;
  PagePlan open_;
  // The two frames before as given, which the parts planned ahead were
  // drawn on, each held apart only where the screens above are not it.
  Screen givenPrevious_, givenEarlier_;
  bool previousIsGiven_ = false;
  size_t beforeIsGiven_ = kNotGiven;  // the frame before_ is, as given
  // Once a frame shows reduced colours, the pixels of later frames that did
  // not change show what that frame showed.
  bool reduced_ = false;
  size_t reducedFrames_ = 0;
  size_t bytes_ = 0;
  size_t largestTable_ = 1;
  std::vector<Rgb> firstTable_;            // the first page's colours, with tables of their own
  uint32_t lastDisposal_ = kDisposalKeep;  // of the page emitted last
  // The frame the pages were last restored to, for the threads planning
  // ahead (restoredIs_ as given), while they keep going back to it.
  std::mutex restoredMutex_;
  std::shared_ptr<const Screen> restored_;
  size_t restoredIs_ = kNotGiven;
  bool joined_ = false;
};

// Whether `base`, made into a screen of its own, is one `wanted` accepts.
bool Accepts(const std::function<bool(const Screen&)>& wanted, const Screen& base) {
  return wanted(base);
}
bool Accepts(const std::function<bool(const Screen&)>& wanted, const ClearedScreen& base) {
  Screen cleared = base.screen;
  ClearRect(cleared, base.cleared);
  return wanted(cleared);
}

template <class Base>
PlannedAhead PlanAhead(Planner& planner, const Screen& frame, const Base& base) {
  PlannedAhead ahead;
  ahead.planned = true;
  ahead.drawable = Uncleared(frame, base).Empty();
  if (ahead.drawable) ahead.page = planner.Plan(frame, base, Changed(frame, base));
  return ahead;
}

PagePlan StreamingOptimizer::Whole(const RgbaImage& image, const Screen& frame, Planner& planner,
                                   bool* exact) const {
  const Rect all{0, 0, frame.width, frame.height};
  if (mode_.global) {
    *exact = true;
    return planner.Plan(frame, EmptyScreen{}, all);
  }
  // Colours of its own, as the frame stored whole has them; quantised only
  // where pages may be (a GIF file's frames are kept exactly).
  const size_t capacity = size_t(1) << depth_;
  if (!options_.quantizeWhereNeeded && CountColors(image, capacity + 1) > capacity) {
    *exact = false;
    return PagePlan{};
  }
  QuantizeOptions q;
  q.bits = depth_;
  q.dither = options_.dither;
  QuantizeResult result = Quantize(image, q);
  *exact = result.exact;
  PagePlan plan;
  plan.feasible = true;
  plan.rect = all;
  plan.indices = std::move(result.image.pixels);
  plan.palette = std::move(result.image.palette);
  plan.transparent = result.transparentIndex;
  plan.bytes = planner.Size(plan);
  return plan;
}

FrameAhead StreamingOptimizer::Prepare(
    size_t k, const RgbaImage& image, const Screen* previous, const Screen* earlier,
    Planner& planner, bool full, bool mayGiveUp,
    const std::vector<std::pair<const Screen*, size_t>>& bases) const {
  FrameAhead ahead;
  ahead.frame = ToScreen(image);
  const Screen& frame = ahead.frame;
  ahead.opaque = std::find(frame.pixels.begin(), frame.pixels.end(), kClear) == frame.pixels.end();
  // The frame alone can code smaller only where most of the screen changed;
  // elsewhere it is not made (a rectangle under half the screen codes in
  // less than the whole).
  const Rect changed = previous ? Changed(frame, *previous) : Rect{};
  if (!previous ||
      2 * uint64_t(changed.Width()) * uint64_t(changed.Height()) >= uint64_t(frame.pixels.size()))
    ahead.whole = Whole(image, frame, planner, &ahead.wholeExact);
  if (!previous) return ahead;
  if (mayGiveUp && ahead.opaque && ahead.whole.feasible &&
      (ahead.wholeExact || options_.quantizeWhereNeeded)) {
    const size_t n = frame.pixels.size();
    ahead.noGain =
        SamePixels(frame, *previous) * 32 < n && (!earlier || SamePixels(frame, *earlier) * 32 < n);
  }
  if (ahead.noGain || !full) return ahead;
  ahead.onPrevious = PlanAhead(planner, frame, *previous);
  std::vector<std::pair<const Screen*, size_t>> all = bases;
  if (earlier) all.insert(all.begin(), {earlier, k - 2});
  const Rect uncleared = Uncleared(frame, *previous);
  for (const auto& [base, is] : all) {
    EarlierAhead& on = ahead.earlier.emplace_back();
    on.is = is;
    on.onEarlier = PlanAhead(planner, frame, *base);
    on.openRect = Changed(*previous, *base);
    if (on.openRect.Empty()) on.openRect = Rect{0, 0, 1, 1};  // as Plan makes it
    on.grownRect = on.openRect;
    on.grownRect.Include(uncleared);
    if (!SameRect(on.grownRect, on.openRect))
      on.grown = planner.Plan(*previous, *base, on.grownRect);
    on.onCleared = PlanAhead(planner, frame, ClearedScreen{*previous, on.grownRect});
  }
  return ahead;
}

std::optional<Frame> StreamingOptimizer::Add(const RgbaImage& image, FrameTiming timing,
                                             const std::function<bool(const Screen&)>* wanted) {
  CheckScreenFrame(image, frames_ > 0 ? &previous_ : nullptr);
  FrameAhead ahead = Prepare(frames_, image, frames_ > 0 ? &GivenPrevious() : nullptr,
                             frames_ > 1 && KeepsEarlier(previous_) ? &GivenEarlier() : nullptr,
                             planner_, false, !wanted);
  return Resolve(std::move(ahead), timing, wanted);
}

void StreamingOptimizer::AddRange(size_t begin, size_t end,
                                  const std::function<const RgbaImage&(size_t)>& image,
                                  const std::function<FrameTiming(size_t)>& timing,
                                  const std::function<void(Frame&&)>& put, unsigned threads,
                                  const std::function<void(size_t)>& planned) {
  if (begin < end) threads = PlanningThreads(threads, image(begin).pixels.size() / 4);
  if (threads <= 1 || end - begin < 2) {
    for (size_t k = begin; k < end; ++k) {
      if (std::optional<Frame> page = Add(image(k), timing(k))) put(std::move(*page));
      if (planned) planned(k);
    }
    return;
  }
  const std::function<FrameAhead(size_t)> produce = [&](size_t i) {
    const size_t k = begin + i;
    const RgbaImage& frame = image(k);
    CheckScreenFrame(frame, nullptr);
    std::optional<Screen> previous, earlier;
    // Frames of another size are refused in order, by Resolve.
    auto sameSize = [&](const RgbaImage& other) {
      return other.width == frame.width && other.height == frame.height;
    };
    if (k >= 1 && sameSize(image(k - 1))) previous = ToScreen(image(k - 1));
    if (previous && k >= 2 && sameSize(image(k - 2)) && KeepsEarlier(*previous))
      earlier = ToScreen(image(k - 2));
    // Where the pages go back to an earlier screen every other frame, the
    // page before was drawn on frame k-3, or on the one they were last
    // restored to.
    std::optional<Screen> third;
    if (earlier && k >= 3 && sameSize(image(k - 3))) third = ToScreen(image(k - 3));
    std::shared_ptr<const Screen> restored;
    size_t restoredIs = kNotGiven;
    {
      std::lock_guard lock(restoredMutex_);
      if (earlier && restored_ && restoredIs_ + 3 < k && restored_->width == frame.width &&
          restored_->height == frame.height) {
        restored = restored_;
        restoredIs = restoredIs_;
      }
    }
    std::vector<std::pair<const Screen*, size_t>> bases;
    if (third) bases.emplace_back(&*third, k - 3);
    if (restored) bases.emplace_back(restored.get(), restoredIs);
    PlannerPool::Lease planner(pool_);
    return Prepare(k, frame, previous ? &*previous : nullptr, earlier ? &*earlier : nullptr,
                   *planner, true, true, bases);
  };
  const std::function<void(size_t, FrameAhead&)> consume = [&](size_t i, FrameAhead& ahead) {
    CheckScreenFrame(image(begin + i), frames_ > 0 ? &previous_ : nullptr);
    if (std::optional<Frame> page = Resolve(std::move(ahead), timing(begin + i), nullptr))
      put(std::move(*page));
    // Pages restored to an earlier frame are planned ahead on it from now on;
    // other disposals bring the frame before back.
    const bool restoring = lastDisposal_ == kDisposalRestorePrevious && beforeIsGiven_ != kNotGiven;
    if (restoring != bool(restored_) || (restoring && restoredIs_ != beforeIsGiven_)) {
      std::shared_ptr<const Screen> shown =
          restoring ? std::make_shared<const Screen>(before_) : nullptr;
      std::lock_guard lock(restoredMutex_);
      restored_ = std::move(shown);
      restoredIs_ = restoring ? beforeIsGiven_ : kNotGiven;
    }
    if (planned) planned(begin + i);
  };
  detail::RunInOrder<FrameAhead>(end - begin, threads, produce, consume);
}

std::optional<Frame> StreamingOptimizer::Resolve(FrameAhead&& ahead, FrameTiming timing,
                                                 const std::function<bool(const Screen&)>* wanted) {
  Screen frame = std::move(ahead.frame);
  Screen given;  // the frame as given, once `frame` is to become something else
  auto keepGiven = [&] {
    if (given.pixels.empty()) given = frame;
  };
  const size_t k = frames_++;
  // The frame as given becomes the one shown where its page shows it whole.
  auto takeWhole = [&](PagePlan& page) {
    if (!ahead.whole.feasible || !ahead.wholeExact || WholeBytes(ahead) >= page.bytes) return false;
    page = std::move(ahead.whole);
    if (!given.pixels.empty()) frame = given;
    return true;
  };
  // Frame k-1 as given is the one before the one before the next frame:
  // held apart where the screen the next page is drawn on will not be it.
  auto keepEarlier = [&](uint32_t disposal) {
    if ((disposal == kDisposalKeep && previousIsGiven_) || !KeepsEarlier(previous_))
      givenEarlier_ = Screen{};
    else if (previousIsGiven_)
      givenEarlier_ = previous_;
    else
      givenEarlier_ = std::move(givenPrevious_);
  };
  auto remember = [&](bool shownAsGiven) {
    previousIsGiven_ = shownAsGiven;
    givenPrevious_ = shownAsGiven ? Screen{} : std::move(given);
    previous_ = std::move(frame);
    previousTiming_ = timing;
  };
  if (k == 0) {
    if (start_ && (start_->width != frame.width || start_->height != frame.height))
      throw Error("", 0, "the frames are not of the size of the screen they go on");
    before_ =
        start_ ? ToScreen(*start_)
               : Screen{frame.width, frame.height, std::vector<Pixel>(frame.pixels.size(), kClear)};
    beforeIsGiven_ = kNotGiven;
    if (checking_) check_.emplace(before_);
    joined_ = wanted && Accepts(*wanted, before_);
    open_ = planner_.Plan(frame, before_, Changed(frame, before_));
    bool asGiven = true;
    if (!open_.feasible) {
      keepGiven();
      open_ = Reduce(0, frame, before_, ahead);
      ShowReduced(frame, open_, before_);
      asGiven = false;
    } else {
      takeWhole(open_);
    }
    remember(asGiven);
    return std::nullopt;
  }

  bool patched = false;
  if (reduced_) {
    keepGiven();
    const Screen& givenBefore = GivenPrevious();
    for (size_t i = 0; i < frame.pixels.size(); ++i)
      if (given.pixels[i] == givenBefore.pixels[i] && frame.pixels[i] != previous_.pixels[i]) {
        frame.pixels[i] = previous_.pixels[i];
        patched = true;
      }
  }
  // What was planned ahead holds where the screens are the frames as given.
  const bool onGiven = !patched && previousIsGiven_;
  EarlierAhead* onBefore = nullptr;  // planned on the screen the open page was drawn on
  if (onGiven)
    for (EarlierAhead& on : ahead.earlier)
      if (on.is == beforeIsGiven_) onBefore = &on;

  if (ahead.noGain) {
    // Every pixel drawn: the page before may stay, whatever it left.
    PagePlan page = std::move(ahead.whole);
    if (!given.pixels.empty()) frame = given;
    bool asGiven = true;
    if (!ahead.wholeExact) {
      keepGiven();
      ShowReduced(frame, page, previous_);
      asGiven = false;
    }
    bytes_ += open_.bytes;
    Frame done = Emit(std::move(open_), kDisposalKeep, previousTiming_, previous_);
    lastDisposal_ = kDisposalKeep;
    keepEarlier(kDisposalKeep);
    before_ = std::move(previous_);
    beforeIsGiven_ = previousIsGiven_ ? k - 1 : kNotGiven;
    open_ = std::move(page);
    remember(asGiven);
    return done;
  }

  // The open page is finished with one of three disposals, each leaving a
  // screen for this frame's page: the previous frame (none), it with the
  // open page's rectangle cleared (background), the screen the open page
  // was drawn on (previous).
  struct Choice {
    uint32_t disposal;
    PagePlan* previousPage;  // the open page, or it grown for disposal 2
    PagePlan page;
    size_t bytes = SIZE_MAX;
    bool joins = false;
  };
  std::optional<Choice> best, fallback;
  auto consider = [&](uint32_t disposal, const auto& base, PagePlan* previousPage,
                      PlannedAhead* planned) {
    if (!previousPage->feasible) return;
    if (planned && !planned->planned) planned = nullptr;
    if (!(planned ? planned->drawable : Uncleared(frame, base).Empty())) return;
    // The page that was there follows a base equal to the one it found,
    // however large a page planned on another base would be.
    const bool joins = wanted && Accepts(*wanted, base);
    if (best && best->joins && !joins) return;
    PagePlan page =
        planned ? std::move(planned->page) : planner_.Plan(frame, base, Changed(frame, base));
    if (!page.feasible) {
      if (!fallback) fallback = Choice{disposal, previousPage, {}};
      return;
    }
    const size_t bytes = page.bytes + previousPage->bytes;
    if (best && best->bytes <= bytes && (best->joins || !joins)) return;
    best = Choice{disposal, previousPage, std::move(page), bytes, joins};
  };
  consider(kDisposalKeep, previous_, &open_, onGiven ? &ahead.onPrevious : nullptr);
  // Background: the open page's rectangle is cleared; it grows to cover
  // every pixel that must become transparent.
  const bool backgroundAhead = onBefore && SameRect(onBefore->openRect, open_.rect);
  Rect grown = open_.rect;
  if (backgroundAhead)
    grown = onBefore->grownRect;
  else
    grown.Include(Uncleared(frame, previous_));
  PagePlan grownPage;
  PagePlan* clearing = &open_;
  if (!SameRect(grown, open_.rect)) {
    grownPage =
        backgroundAhead ? std::move(onBefore->grown) : planner_.Plan(previous_, before_, grown);
    clearing = &grownPage;
  }
  const Rect clearedRect = clearing->rect;
  consider(kDisposalClearToBackground, ClearedScreen{previous_, clearedRect}, clearing,
           backgroundAhead ? &onBefore->onCleared : nullptr);
  consider(kDisposalRestorePrevious, before_, &open_, onBefore ? &onBefore->onEarlier : nullptr);
  bool asGiven = !patched;
  if (!best && fallback) {
    keepGiven();
    auto reduceOn = [&](const Screen& base) {
      fallback->page = Reduce(k, frame, base, ahead);
      ShowReduced(frame, fallback->page, base);
    };
    if (fallback->disposal == kDisposalClearToBackground) {
      Screen cleared = previous_;
      ClearRect(cleared, clearedRect);
      reduceOn(cleared);
    } else {
      reduceOn(fallback->disposal == kDisposalKeep ? previous_ : before_);
    }
    best = std::move(fallback);
    asGiven = false;
  } else if (best && takeWhole(best->page)) {
    asGiven = true;
  }
  if (!best)
    throw Error(
        "", 0,
        "frame " + std::to_string(k + 1) + " changes more colours at once than one page can hold");
  joined_ = best->joins;
  bytes_ += best->previousPage->bytes;
  Frame done = Emit(std::move(*best->previousPage), best->disposal, previousTiming_, previous_);
  lastDisposal_ = best->disposal;
  keepEarlier(best->disposal);
  if (best->disposal != kDisposalRestorePrevious) {
    before_ = std::move(previous_);
    beforeIsGiven_ = previousIsGiven_ ? k - 1 : kNotGiven;
  }
  if (best->disposal == kDisposalClearToBackground) {
    ClearRect(before_, clearedRect);
    beforeIsGiven_ = kNotGiven;
  }
  open_ = std::move(best->page);
  remember(asGiven);
  return done;
}

Frame StreamingOptimizer::Finish() {
  if (frames_ == 0) throw Error("", 0, "no frames to optimise");
  bytes_ += open_.bytes;
  return Emit(std::move(open_), kDisposalKeep, previousTiming_, previous_);
}

// Every page a full frame at 0,0 against an empty screen, so that every
// opaque pixel is drawn and the page holds the whole frame; a page is
// cleared after it (disposal 2) when the next frame is transparent where it
// is not, so a page comes out when the next frame arrives, as with
// StreamingOptimizer.
class StreamingCoalescer {
 public:
  StreamingCoalescer(PaletteMode mode, const FrameOptions& options, bool check)
      : mode_(std::move(mode)), planner_(mode_), checking_(check) {
    DepthLimit(options);
  }
  StreamingCoalescer(const StreamingCoalescer&) = delete;
  StreamingCoalescer& operator=(const StreamingCoalescer&) = delete;

  std::optional<Frame> Add(const RgbaImage& image, FrameTiming timing) {
    CheckScreenFrame(image, frames_ > 0 ? &previous_ : nullptr);
    Screen frame = ToScreen(image);
    const size_t k = frames_++;
    if (k == 0 && checking_)
      check_.emplace(
          Screen{frame.width, frame.height, std::vector<Pixel>(frame.pixels.size(), kClear)});
    PagePlan plan = planner_.Plan(frame, EmptyScreen{}, Rect{0, 0, frame.width, frame.height});
    if (!plan.feasible)
      throw Error("", 0,
                  "frame " + std::to_string(k + 1) +
                      " shows more colours than one page of the depth can hold");
    std::optional<Frame> done;
    if (k > 0)
      done = Emit(Uncleared(frame, previous_).Empty() ? kDisposalKeep : kDisposalClearToBackground);
    pending_ = std::move(plan);
    previous_ = std::move(frame);
    previousTiming_ = timing;
    return done;
  }
  Frame Finish() {
    if (frames_ == 0) throw Error("", 0, "no frames to coalesce");
    return Emit(kDisposalKeep);
  }
  int32_t bitsPerPixel() const {
    return mode_.global ? mode_.codeBits : BitsForColors(largestTable_);
  }
  uint32_t width() const { return uint32_t(previous_.width); }
  uint32_t height() const { return uint32_t(previous_.height); }

 private:
  Frame Emit(uint32_t disposal) {
    return EmitPage(std::move(pending_), disposal, previousTiming_, previous_, check_,
                    largestTable_, emitted_);
  }

  PaletteMode mode_;
  Planner planner_;
  const bool checking_;
  std::optional<ShownCheck> check_;
  size_t frames_ = 0, emitted_ = 0;
  Screen previous_;
  FrameTiming previousTiming_;
  PagePlan pending_;  // the page of the frame before, waiting for its disposal
  size_t largestTable_ = 1;
};

// The checks OptimizeFrames and CoalesceFrames make of all their frames
// before the first is planned.
void CheckFrames(const std::vector<ScreenFrame>& frames, const char* none) {
  if (frames.empty()) throw Error("", 0, none);
  Screen first;
  for (const ScreenFrame& f : frames) {
    CheckScreenFrame(f.image, first.width > 0 ? &first : nullptr);
    first.width = f.image.width;
    first.height = f.image.height;
  }
}

// The colours of all frames, gathered by up to `threads` threads from runs
// of frames and merged in order.
PaletteMode ChoosePalettes(const std::vector<ScreenFrame>& frames, int32_t depth,
                           unsigned threads = 1) {
  const size_t runs = std::min<size_t>(frames.size(), std::max(1u, threads));
  PaletteChooser chooser(depth);
  const std::function<std::unique_ptr<PaletteChooser>(size_t)> gather = [&](size_t run) {
    auto part = std::make_unique<PaletteChooser>(depth);
    for (size_t k = run * frames.size() / runs; k < (run + 1) * frames.size() / runs; ++k)
      part->Add(frames[k].image);
    return part;
  };
  if (runs <= 1) {
    for (const ScreenFrame& f : frames) chooser.Add(f.image);
  } else {
    detail::RunInOrder<std::unique_ptr<PaletteChooser>>(
        runs, threads, gather,
        [&](size_t, std::unique_ptr<PaletteChooser>& part) { chooser.Merge(*part); });
  }
  return chooser.Choose();
}

// Pages and the bytes their coding takes, as the planner counts them.
struct Planned {
  PageSet set;
  size_t bytes = 0;
};

// The pages that show `frames` drawn from the screen `start`, with the
// colours of `given` when it is set, else of ChoosePalettes.
Planned OptimizeFrom(const std::vector<ScreenFrame>& frames, const FrameOptions& options,
                     const RgbaImage* start, std::optional<PaletteMode> given = std::nullopt) {
  const int32_t depth = DepthLimit(options);
  CheckFrames(frames, "no frames to optimise");
  if (start && (start->width != frames[0].image.width || start->height != frames[0].image.height))
    throw Error("", 0, "the frames are not of the size of the screen they go on");
  const unsigned threads =
      PlanningThreads(detail::ThreadsFor(options.threads),
                      size_t(frames[0].image.width) * size_t(frames[0].image.height));
  StreamingOptimizer optimizer(given ? std::move(*given) : ChoosePalettes(frames, depth, threads),
                               options, start, true);
  PageSet set;
  optimizer.AddRange(
      0, frames.size(), [&](size_t k) -> const RgbaImage& { return frames[k].image; },
      [&](size_t k) {
        return FrameTiming{frames[k].delayMs, frames[k].userInput};
      },
      [&](Frame&& page) { set.pages.push_back(std::move(page)); },
      detail::ThreadsFor(options.threads),
      [&](size_t k) {
        if (options.progress) options.progress(k + 1, frames.size());
      });
  set.pages.push_back(optimizer.Finish());
  set.screenWidth = optimizer.width();
  set.screenHeight = optimizer.height();
  set.bitsPerPixel = optimizer.bitsPerPixel();
  set.reducedFrames = optimizer.reducedFrames();
  return Planned{std::move(set), optimizer.bytes()};
}

// Frames that come one at a time planned in batches of one a thread, each
// with the frames before it that AddRange looks back at, so that a short
// clip holds as much as a long one.
class BatchedPlanning {
 public:
  BatchedPlanning(StreamingOptimizer& optimizer, unsigned threads,
                  const std::function<void(Frame&&)>& put,
                  std::function<void(size_t)> planned = nullptr)
      : optimizer_(optimizer), threads_(threads), put_(put), planned_(std::move(planned)) {}
  void Add(const RgbaImage& image, FrameTiming timing) {
    batch_.push_back(image);
    timings_.push_back(timing);
    if (batch_.size() - kept_ >= threads_) Plan();
  }
  // Plans the frames still waiting.
  void Flush() {
    if (batch_.size() > kept_) Plan();
  }

 private:
  // AddRange reads the frames from begin - 3 on.
  static constexpr size_t kLookBack = 3;
  void Plan() {
    const size_t count = batch_.size() - kept_;
    optimizer_.AddRange(
        first_, first_ + count,
        [&](size_t k) -> const RgbaImage& { return batch_[k + kept_ - first_]; },
        [&](size_t k) { return timings_[k + kept_ - first_]; }, put_, threads_, planned_);
    first_ += count;
    const size_t keep = std::min(kLookBack, batch_.size());
    batch_.erase(batch_.begin(), batch_.end() - ptrdiff_t(keep));
    timings_.erase(timings_.begin(), timings_.end() - ptrdiff_t(keep));
    kept_ = keep;
  }

  StreamingOptimizer& optimizer_;
  unsigned threads_;
  const std::function<void(Frame&&)>& put_;
  std::function<void(size_t)> planned_;
  std::vector<RgbaImage> batch_;  // frames first_ - kept_ .. the last given
  std::vector<FrameTiming> timings_;
  size_t first_ = 0, kept_ = 0;
};

// Calls visit with every frame of the file as it is shown, one at a time.
void ForEachFrame(GifReader& reader, const Limits& limits,
                  const std::function<void(const RgbaImage&, FrameTiming)>& visit) {
  uint32_t width = 0, height = 0;
  CompositeScreenSize(reader, &width, &height);
  Compositor compositor(width, height, limits);
  reader.forEachPage([&](const Page& page) {
    visit(compositor.Add(page),
          FrameTiming{page.info.attributes.delayMs, page.info.attributes.userInput});
    return true;
  });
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
  } catch (Error& e) {
    e.Rename(file.path());
    throw;
  }
}

PageSet CoalesceFrames(const std::vector<ScreenFrame>& frames, const FrameOptions& options) {
  const int32_t depth = DepthLimit(options);
  CheckFrames(frames, "no frames to coalesce");
  StreamingCoalescer coalescer(ChoosePalettes(frames, depth), options, true);
  PageSet set;
  for (const ScreenFrame& f : frames)
    if (std::optional<Frame> page = coalescer.Add(f.image, FrameTiming{f.delayMs, f.userInput}))
      set.pages.push_back(std::move(*page));
  set.pages.push_back(coalescer.Finish());
  set.screenWidth = coalescer.width();
  set.screenHeight = coalescer.height();
  set.bitsPerPixel = coalescer.bitsPerPixel();
  return set;
}

std::vector<ScreenFrame> ReadScreenFrames(GifReader& reader, const Limits& limits) {
  std::vector<ScreenFrame> frames;
  ForEachFrame(reader, limits, [&](const RgbaImage& image, FrameTiming timing) {
    frames.push_back(ScreenFrame{image, timing.delayMs, timing.userInput});
  });
  return frames;
}

namespace {

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return uint64_t(st.st_size);
}

// The optimiser's own refusals name no file; a rewrite names its input.
template <class Work>
auto NamingInput(const std::string& in, Work&& work) {
  try {
    return work();
  } catch (Error& e) {
    if (e.path().empty()) e.Rename(in);
    throw;
  }
}

// Whether the written file shows the frames of the source, page by page:
// each file's composited frame and page are held once, whatever the page
// count.
bool ShowsSameFrames(GifReader& written, const Limits& limits, GifReader& source,
                     const Limits& sourceLimits, int32_t lossy, const std::function<void()>& step) {
  if (written.pageCount() != source.pageCount()) return false;
  uint32_t width = 0, height = 0, sourceWidth = 0, sourceHeight = 0;
  CompositeScreenSize(written, &width, &height);
  CompositeScreenSize(source, &sourceWidth, &sourceHeight);
  if (width != sourceWidth || height != sourceHeight) return false;
  Compositor shown(width, height, limits), wanted(sourceWidth, sourceHeight, sourceLimits);
  for (int32_t n = 1; n <= written.pageCount(); ++n) {
    uint32_t delay = 0, sourceDelay = 0;
    {
      const Page page = written.load(n);
      shown.Add(page);
      delay = page.info.attributes.delayMs;
    }
    {
      const Page page = source.load(n);
      wanted.Add(page);
      sourceDelay = page.info.attributes.delayMs;
    }
    if (delay / 10 != sourceDelay / 10) return false;
    if (lossy > 0 ? !ShowsWithinLossyBound(shown.frame(), wanted.frame(), lossy)
                  : shown.frame().pixels != wanted.frame().pixels)
      return false;
    step();
  }
  return true;
}

// With merged duplicates, whether the written file shows what the source
// shows over time: the same frames for the same durations.
bool ShowsSameTimeline(const std::string& written, const std::string& source,
                       const Limits& limits) {
  CompareOptions timeline;
  timeline.timeline = true;
  timeline.maxDifferences = 1;
  timeline.limits = limits;
  return CompareGifs(written, source, timeline).same;
}

// A page of the rewritten file: the source page whose frame it shows and
// for how long (more than that page's delay where neighbours showing the
// same frame were merged into it).
struct ShownPage {
  int32_t source = 0;
  FrameTiming timing;
};

constexpr uint32_t kLongestPageMs = 655350;

// The file is read three times at most and never held as frames: once for
// its colours (one table for all pages when they fit), once more without
// keeping the pages when they have tables of their own and the frames'
// colours do not tell the depth (that of the largest table, which the first
// page written needs), and once to make the pages and write each as it is
// made. The check before the new
// file replaces the old compares them page by page.
RewriteReport Rewrite(const std::string& in, const std::string& out, const FrameOptions& options,
                      bool optimise) {
  RewriteReport report;
  std::vector<std::optional<std::string>> comments;  // the one each source page carries
  // The pages to write when duplicates are merged; empty: one per source page.
  std::vector<ShownPage> shown;
  size_t steps = 0, totalSteps = 0;
  auto step = [&] {
    if (options.progress) options.progress(++steps, totalSteps);
  };
  SaveOptions save;
  save.limits = options.limits;
  // The file is written anew from what is read of it, so a damaged file is
  // refused rather than rewritten without the part it lost.
  Limits whole = options.limits;
  whole.strict = true;
  const int32_t depth = NamingInput(in, [&] { return DepthLimit(options); });
  PaletteMode mode;
  std::optional<int32_t> knownDepth;  // of pages with tables of their own
  uint32_t width = 0, height = 0;
  {
    GifReader reader(in, whole);
    if (auto loop = reader.loopCount()) save.loopCount = uint16_t(std::min<uint32_t>(*loop, 65535));
    for (int32_t n = 1; n <= reader.pageCount(); ++n)
      comments.push_back(detail::OwnComment(reader, n));
    CompositeScreenSize(reader, &width, &height);
    // Passes over the file: this one, the one that writes and the check.
    totalSteps = 3 * size_t(reader.pageCount());
    PaletteChooser chooser(depth, true);
    RgbaImage last;  // the frame of shown.back(), when merging
    int32_t n = 0;
    NamingInput(in, [&] {
      ForEachFrame(reader, whole, [&](const RgbaImage& image, FrameTiming timing) {
        ++n;
        step();
        if (!options.mergeDuplicates) {
          chooser.Add(image);
          return;
        }
        const bool merges =
            !shown.empty() && !comments[size_t(n - 1)] && !timing.userInput &&
            !shown.back().timing.userInput &&
            uint64_t(shown.back().timing.delayMs) + timing.delayMs <= kLongestPageMs &&
            image.pixels == last.pixels;
        if (merges) {
          shown.back().timing.delayMs += timing.delayMs;
          return;
        }
        shown.push_back(ShownPage{n, timing});
        last = image;
        chooser.Add(image);
      });
    });
    mode = chooser.Choose();
    knownDepth = chooser.KnownDepth();
    // The reader's size, which standard input (held in memory) has too.
    report.bytesBefore = reader.fileSize();
  }

  // The comment in front of each page written, and the source page each
  // shows (empty: page i shows source page i).
  std::vector<std::optional<std::string>> pageComments;
  detail::PageOrigin origin;
  if (options.mergeDuplicates) {
    for (const ShownPage& page : shown) {
      pageComments.push_back(comments[size_t(page.source - 1)]);
      origin.push_back(page.source);
    }
  } else {
    pageComments = comments;
  }

  // Makes the pages of the file's frames and hands each to `put`; returns
  // the depth they need.
  auto makePages = [&](PaletteMode palettes, bool check, const std::function<void(Frame &&)>& put) {
    GifReader reader(in, whole);
    return NamingInput(in, [&] {
      // The frames pages are made of, with the delays they are shown for.
      auto forEachShown = [&](const std::function<void(const RgbaImage&, FrameTiming)>& visit) {
        int32_t n = 0;
        size_t next = 0;  // into shown
        ForEachFrame(reader, whole, [&](const RgbaImage& image, FrameTiming timing) {
          ++n;
          step();
          if (options.mergeDuplicates) {
            // Merged frames are passed over; the page that shows them is
            // shown for their delays too.
            if (next >= shown.size() || shown[next].source != n) return;
            timing = shown[next++].timing;
          }
          visit(image, timing);
        });
      };
      auto run = [&](auto& maker) {
        forEachShown([&](const RgbaImage& image, FrameTiming timing) {
          if (std::optional<Frame> page = maker.Add(image, timing)) put(std::move(*page));
        });
        put(maker.Finish());
        return maker.bitsPerPixel();
      };
      if (optimise) {
        StreamingOptimizer optimizer(std::move(palettes), options, nullptr, check);
        // The frames come one at a time from the compositor; they are
        // planned in batches of one a thread, each with the three frames
        // before it, so that a short file holds as much as a long one.
        const unsigned threads =
            PlanningThreads(detail::ThreadsFor(options.threads), size_t(width) * size_t(height));
        if (threads <= 1) return run(optimizer);
        BatchedPlanning batches(optimizer, threads, put);
        forEachShown(
            [&](const RgbaImage& image, FrameTiming timing) { batches.Add(image, timing); });
        batches.Flush();
        put(optimizer.Finish());
        return optimizer.bitsPerPixel();
      }
      StreamingCoalescer coalescer(std::move(palettes), options, check);
      return run(coalescer);
    });
  };
  int32_t bits = mode.codeBits;
  if (!mode.global && knownDepth) {
    bits = *knownDepth;
  } else if (!mode.global) {
    totalSteps += totalSteps / 3;
    bits = makePages(mode, false, [](Frame&&) {});
  }

  save.screenWidth = width;
  save.screenHeight = height;
  save.bitsPerPixel = bits;
  save.lossy = options.lossy;
  save.beforeCommit = [&](const std::string& written) {
    std::optional<GifReader> written1(std::in_place, written, options.limits);
    GifReader& reader = *written1;
    const std::vector<CommentInfo>& got = reader.comments();
    size_t next = 0;
    bool same = true;
    for (size_t k = 0; same && k < pageComments.size(); ++k) {
      const std::optional<std::string>& want = pageComments[k];
      if (!want) continue;
      same = next < got.size() && got[next].firstPage == int32_t(k + 1) &&
             reader.commentText(next) == *want;
      ++next;
    }
    if (!same || next != got.size())
      throw Error(in, 0,
                  "the rewritten file would not hold the comments in front of the same pages; "
                  "nothing was changed");
    // The codec writes the pages, their comments and the loop block; the
    // file's other blocks come over from the source as they were.
    written1.reset();
    detail::CarryBlocks(out, in, written, origin);
    GifReader carried(written, options.limits);
    {
      GifReader source(in, whole);
      const bool same = options.mergeDuplicates ? ShowsSameTimeline(written, in, whole)
                                                : ShowsSameFrames(carried, options.limits, source,
                                                                  whole, options.lossy, step);
      if (!same)
        throw Error(in, 0,
                    options.lossy > 0
                        ? "the rewritten file would show colours farther from the old ones than "
                          "lossy level " +
                              std::to_string(options.lossy) + " allows; nothing was changed"
                        : "the rewritten file would not show the same frames; nothing was changed");
    }
    GifReader source(in, whole);
    report.leftOut = detail::BlocksLeftOut(source, carried, {}, origin);
    report.bytesAfter = FileBytes(written);
  };
  // The writer starts with the first page, once the frames it is made of
  // have passed the optimiser's checks.
  std::optional<GifPageWriter> writer;
  size_t k = 0;
  // The pages are not composited again as they are made: the check before
  // commit composites the written file and compares it with the source.
  makePages(std::move(mode), false, [&](Frame&& page) {
    if (k < pageComments.size()) page.comment = pageComments[k];
    ++k;
    if (!writer) writer.emplace(out, save);
    writer->Add(std::move(page));
  });
  writer->Finish();
  report.pages = int32_t(writer->pages());
  return report;
}

}  // namespace

RewriteReport OptimizeGifFile(const std::string& in, const std::string& out,
                              const FrameOptions& options) {
  // The timeline check compares frames exactly; a lossy rewrite has no
  // check to pass there yet.
  if (options.mergeDuplicates && options.lossy > 0)
    throw Error(in, 0, "merging duplicate frames and a lossy rewrite cannot be done at once");
  return Rewrite(in, out, options, true);
}

RewriteReport CoalesceGifFile(const std::string& in, const std::string& out,
                              const FrameOptions& options) {
  return Rewrite(in, out, options, false);
}

size_t CreateOptimizedGif(const std::string& path, const FramePass& frames,
                          const FrameOptions& options, SaveOptions save) {
  if (save.lossy > 0) throw Error(path, 0, "a lossy save needs its pages at hand");
  const int32_t depth = DepthLimit(options);
  uint32_t width = save.screenWidth, height = save.screenHeight;
  if (width == 0 || height == 0) {
    // The size that covers every page, as CompositeFrames takes it.
    uint32_t w = 0, h = 0;
    frames([&](const Frame& f) {
      const int32_t fw = std::visit([](const auto& im) { return im.width; }, f.image);
      const int32_t fh = std::visit([](const auto& im) { return im.height; }, f.image);
      w = std::max<uint32_t>(w, uint32_t(std::max(0, f.attributes.left + fw)));
      h = std::max<uint32_t>(h, uint32_t(std::max(0, f.attributes.top + fh)));
    });
    width = std::min<uint32_t>(w, 65535);
    height = std::min<uint32_t>(h, 65535);
  }
  // Each walk draws the pages on a screen of its own.
  auto forEachShown = [&](const std::function<void(const ScreenFrame&)>& visit) {
    Compositor compositor(width, height, options.limits);
    size_t count = 0;
    frames([&](const Frame& f) {
      ++count;
      visit(ShowFrame(compositor, f));
    });
    if (count == 0) throw Error("", 0, "no frames to optimise");
  };
  PaletteChooser chooser(depth);
  forEachShown([&](const ScreenFrame& f) { chooser.Add(f.image); });
  const PaletteMode mode = chooser.Choose();

  // Makes the pages and hands each to `put`; returns the depth they need.
  const unsigned threads =
      PlanningThreads(detail::ThreadsFor(options.threads), size_t(width) * size_t(height));
  auto makePages = [&](bool check, const std::function<void(Frame &&)>& put) {
    StreamingOptimizer optimizer(mode, options, nullptr, check);
    BatchedPlanning batches(optimizer, threads, put, [&](size_t k) {
      if (check && options.progress) options.progress(k + 1, 0);
    });
    forEachShown([&](const ScreenFrame& f) {
      batches.Add(f.image, FrameTiming{f.delayMs, f.userInput});
    });
    batches.Flush();
    put(optimizer.Finish());
    return optimizer.bitsPerPixel();
  };
  if (save.bitsPerPixel == 0)
    save.bitsPerPixel = mode.global ? mode.codeBits : makePages(false, [](Frame&&) {});
  save.screenWidth = width;
  save.screenHeight = height;
  // The writer starts with the first page, once the frames it is made of
  // have passed the optimiser's checks.
  std::optional<GifPageWriter> writer;
  makePages(true, [&](Frame&& page) {
    if (!writer) writer.emplace(path, save);
    writer->Add(std::move(page));
  });
  writer->Finish();
  return writer->pages();
}

AppendReport AppendOptimizedFrames(const std::string& path, const FramePass& frames,
                                   const FrameOptions& options, const SaveOptions& save) {
  RgbaImage start;
  std::vector<Rgb> table;
  FrameOptions depth = options;
  {
    GifReader file(path, options.limits);
    uint32_t width = 0, height = 0;
    CompositeScreenSize(file, &width, &height);
    Compositor compositor(width, height, options.limits);
    file.forEachPage([&](const Page& page) {
      compositor.Add(page);
      return true;
    });
    start = compositor.Next();
    table = file.globalPalette();
    depth.bitsPerPixel = file.screenBits();
  }
  // Each walk draws the frames on what the file's pages leave.
  auto forEachShown = [&](const std::function<void(const ScreenFrame&)>& visit) {
    Compositor compositor(start);
    size_t count = 0;
    frames([&](const Frame& f) {
      ++count;
      visit(ShowFrame(compositor, f));
    });
    if (count == 0) throw Error("", 0, "no frames to optimise");
  };
  const unsigned threads = PlanningThreads(detail::ThreadsFor(depth.threads),
                                           size_t(start.width) * size_t(start.height));
  std::optional<GifPageAppender> appender;
  bool appending = false;  // a throw from here on is the appender's
  // Plans the pages in `mode`; with `put`, checks each and hands it on.
  auto plan = [&](PaletteMode mode, const std::function<void(Frame &&)>* put) {
    StreamingOptimizer optimizer(std::move(mode), depth, &start, put != nullptr);
    const std::function<void(Frame &&)> take = [&](Frame&& page) {
      if (!put) return;
      appending = true;
      (*put)(std::move(page));
      appending = false;
    };
    BatchedPlanning batches(optimizer, threads, take);
    forEachShown([&](const ScreenFrame& f) {
      CheckScreenFrame(f.image, nullptr);
      if (f.image.width != start.width || f.image.height != start.height)
        throw Error("", 0, "the frames are not of the size of the screen they go on");
      batches.Add(f.image, FrameTiming{f.delayMs, f.userInput});
    });
    batches.Flush();
    Frame last = optimizer.Finish();
    take(std::move(last));
    return std::pair<size_t, size_t>(optimizer.bytes(), optimizer.reducedFrames());
  };
  const std::function<void(Frame &&)> append = [&](Frame&& page) {
    if (!appender) appender.emplace(path, save);
    appender->Add(std::move(page));
  };
  AppendReport report;
  try {
    try {
      // The colours of every frame: one table of their own when they fit,
      // and whether the file's table holds them all with an entry to spare.
      PaletteChooser chooser(DepthLimit(depth));
      std::optional<PaletteMode> fileTable;
      bool fileTableFits = !table.empty() && table.size() <= 256;
      std::vector<bool> used(table.size(), false);
      if (fileTableFits) fileTable = FileTableMode({}, table);
      forEachShown([&](const ScreenFrame& f) {
        chooser.Add(f.image);
        if (!fileTableFits) return;
        Pixel last = kClear;
        for (const uint8_t* p = f.image.pixels.data();
             p < f.image.pixels.data() + f.image.pixels.size(); p += 4) {
          const Pixel v = PixelOf(p);
          if (v == kClear || v == last) continue;
          last = v;
          const int index = fileTable->index.Find(v);
          if (index < 0) {
            fileTableFits = false;
            return;
          }
          used[size_t(index)] = true;
        }
      });
      const PaletteMode own = chooser.Choose();
      std::optional<PaletteMode> shared;
      if (fileTableFits) {
        const auto spare = std::find(used.begin(), used.end(), false);
        if (spare != used.end()) {
          shared = std::move(fileTable);
          shared->transparent = uint8_t(spare - used.begin());
        }
      }
      // Pages of colours of their own carry them as a local table each,
      // unless they happen to be the file's global table; the file's table
      // serves the new pages instead when it holds their colours and that
      // comes out smaller.
      bool useShared = false;
      if (shared) {
        size_t ownBytes = 0;
        const std::function<void(Frame &&)> count = [&](Frame&& page) {
          const std::vector<Rgb>& colours = std::get<IndexedImage>(page.image).palette;
          if (colours != table) ownBytes += TableBytes(colours.size());
        };
        const auto [bytes, reduced] = plan(own, &count);
        ownBytes += bytes;
        appending = false;
        if (reduced == 0) useShared = plan(*shared, nullptr).first < ownBytes;
      }
      report.reducedFrames = plan(useShared ? std::move(*shared) : own, &append).second;
      report.pages = appender->pages();
      appending = true;
      appender->Finish();
    } catch (Error& e) {
      if (e.path().empty()) e.Rename(path);
      throw;
    }
  } catch (const Error&) {
    if (appending) throw;
    // Frames the planner refuses (colours that do not fit the file's depth)
    // go as they are: the plain append takes them or says why not.
    appender.reset();
    GifPageAppender plain(path, save);
    frames([&](const Frame& f) { plain.Add(f); });
    plain.Finish();
    return AppendReport{plain.pages(), 0};
  }
  return report;
}

namespace detail {

struct FollowerPlanner::State {
  State(RgbaImage startScreen, int32_t bits)
      : start(std::move(startScreen)), optimizer(OwnTables(bits), Depth(bits), &start, true) {}
  static PaletteMode OwnTables(int32_t bits) {
    PaletteMode mode;
    mode.capacity = 1 << bits;
    mode.codeBits = bits;
    return mode;
  }
  static FrameOptions Depth(int32_t bits) {
    FrameOptions options;
    options.bitsPerPixel = bits;
    return options;
  }
  RgbaImage start;
  StreamingOptimizer optimizer;
};

FollowerPlanner::FollowerPlanner(RgbaImage start, int32_t bits)
    : state_(std::make_unique<State>(std::move(start), bits)) {}

FollowerPlanner::~FollowerPlanner() = default;

std::optional<Frame> FollowerPlanner::Add(const RgbaImage& frame, uint32_t delayMs, bool userInput,
                                          const std::function<bool(const RgbaImage&)>& keeps) {
  std::function<bool(const Screen&)> wanted;
  if (keeps)
    wanted = [&](const Screen& base) {
      RgbaImage image(base.width, base.height);
      uint8_t* p = image.pixels.data();
      for (Pixel v : base.pixels) {
        if (v != kClear) {
          p[0] = uint8_t(v);
          p[1] = uint8_t(v >> 8);
          p[2] = uint8_t(v >> 16);
          p[3] = 255;
        }
        p += 4;
      }
      return keeps(image);
    };
  return state_->optimizer.Add(frame, FrameTiming{delayMs, userInput}, keeps ? &wanted : nullptr);
}

bool FollowerPlanner::joined() const {
  return state_->optimizer.joined();
}

Frame FollowerPlanner::Finish() {
  return state_->optimizer.Finish();
}

}  // namespace detail

}  // namespace Vantor::Gif
