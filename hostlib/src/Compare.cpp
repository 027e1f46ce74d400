/*
 * Compares two GIF files and collects their differences, either page by page or along a common
 * clock, and can draw two frames side by side with their differences marked. CompareGifs opens
 * both readers, compares screen sizes and loop counts, then hands page pairs to CompareRaw or
 * ComparePixels, or both readers to CompareTimelines. They report through one Collector, which
 * limits the list and keeps the first differing frames. Composited comparison needs equal,
 * nonempty screens, and pages must reach a Compositor in file order, because a frame builds on the
 * ones before it.
 */
#include "vantor/gif/Compare.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "vantor/gif/Compositor.h"
#include "vantor/gif/ContactSheet.h"
#include "vantor/gif/Png.h"

namespace Vantor::Gif {

namespace {

std::string Hex(const uint8_t* rgba, int channels) {
  char text[12];
  if (channels == 4)
    std::snprintf(text, sizeof text, "#%02x%02x%02x%02x", rgba[0], rgba[1], rgba[2], rgba[3]);
  else
    std::snprintf(text, sizeof text, "#%02x%02x%02x", rgba[0], rgba[1], rgba[2]);
  return text;
}

std::string LoopText(const std::optional<uint32_t>& loop) {
  if (!loop) return "none";
  return *loop == 0 ? "forever" : std::to_string(*loop);
}

// Two fully transparent pixels are equal whatever colour bytes they carry, since neither shows
// anything. Otherwise all four bytes must match.
bool SamePixel(const uint8_t* a, const uint8_t* b) {
  if (a[3] == 0 && b[3] == 0) return true;
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// Holds a reference to the options, so they must outlive it. A difference past maxDifferences is
// dropped from the list but still clears result.same.
class Collector {
 public:
  explicit Collector(const CompareOptions& options) : options_(options) {}
  void Add(Difference d) {
    result.same = false;
    if (result.differences.size() < options_.maxDifferences)
      result.differences.push_back(std::move(d));
  }
  bool Full() const { return result.differences.size() >= options_.maxDifferences; }
  // Copies only the first pair handed over. firstFramePage doubles as the mark that a pair was
  // taken, which works because pages count from 1.
  void KeepFrames(int32_t page, const RgbaImage& a, const RgbaImage& b) {
    if (!options_.keepFirstFrames || result.firstFramePage != 0) return;
    result.firstFramePage = page;
    result.frameA = a;
    result.frameB = b;
  }
  Comparison result;

 private:
  const CompareOptions& options_;
};

// Differences of two equally sized RGBA frames, as one "pixels" entry
// (`d` says where they are shown).
void ComparePixels(Collector& c, Difference d, const RgbaImage& a, const RgbaImage& b) {
  d.kind = "pixels";
  // The bounds come from `a` alone, so `b` must have the same size.
  for (int32_t y = 0; y < a.height; ++y)
    for (int32_t x = 0; x < a.width; ++x) {
      if (SamePixel(a.At(x, y), b.At(x, y))) continue;
      // Only the first differing pixel in row order leaves its position and colours; later ones
      // just raise the count.
      if (d.count++ == 0) {
        d.x = x, d.y = y;
        d.a = Hex(a.At(x, y), 4);
        d.b = Hex(b.At(x, y), 4);
      }
    }
  if (d.count == 0) return;
  c.KeepFrames(d.page, a, b);
  c.Add(std::move(d));
}

void CompareRaw(Collector& c, const Page& a, const Page& b) {
  const int32_t page = a.info.page;
  const PageAttributes &pa = a.info.attributes, &pb = b.info.attributes;
  // A differing rectangle ends the comparison: the index loop below walks both pixel arrays with
  // a's width and height, which would pair the wrong pixels or run past b's data.
  if (a.image.width != b.image.width || a.image.height != b.image.height || pa.left != pb.left ||
      pa.top != pb.top) {
    auto text = [](const Page& p) {
      return std::to_string(p.image.width) + "x" + std::to_string(p.image.height) + " at " +
             std::to_string(p.info.attributes.left) + "," + std::to_string(p.info.attributes.top);
    };
    c.Add(Difference{"rectangle", page, -1, -1, text(a), text(b), 0});
    return;
  }
  const size_t colours = std::max(a.image.palette.size(), b.image.palette.size());
  Difference palette{"palette", page, -1, -1, "", "", 0};
  for (size_t i = 0; i < colours; ++i) {
    const Rgb ca = i < a.image.palette.size() ? a.image.palette[i] : Rgb{};
    const Rgb cb = i < b.image.palette.size() ? b.image.palette[i] : Rgb{};
    // A missing entry is replaced by a default Rgb above, so these flags tell it from a real entry
    // of that colour. Palettes of 4 and 6 entries that agree in the first four give count 2, x = 4
    // and a = "none".
    const bool inA = i < a.image.palette.size(), inB = i < b.image.palette.size();
    if (ca == cb && inA == inB) continue;
    if (palette.count++ == 0) {
      const uint8_t va[3] = {ca.r, ca.g, ca.b}, vb[3] = {cb.r, cb.g, cb.b};
      palette.x = int32_t(i);
      palette.a = inA ? Hex(va, 3) : "none";
      palette.b = inB ? Hex(vb, 3) : "none";
    }
  }
  if (palette.count) c.Add(palette);
  Difference indices{"indices", page, -1, -1, "", "", 0};
  for (int32_t y = 0; y < a.image.height; ++y)
    for (int32_t x = 0; x < a.image.width; ++x) {
      const size_t i = size_t(y) * size_t(a.image.width) + size_t(x);
      if (a.image.pixels[i] == b.image.pixels[i]) continue;
      if (indices.count++ == 0) {
        indices.x = x, indices.y = y;
        indices.a = std::to_string(a.image.pixels[i]);
        indices.b = std::to_string(b.image.pixels[i]);
      }
    }
  const std::string ta = pa.transparentIndex ? std::to_string(*pa.transparentIndex) : "none";
  const std::string tb = pb.transparentIndex ? std::to_string(*pb.transparentIndex) : "none";
  if (ta != tb) c.Add(Difference{"transparent", page, -1, -1, ta, tb, 0});
  // The pages are converted to RGBA only when something differs, each with its own palette and
  // transparent index.
  if (indices.count || palette.count || ta != tb)
    c.KeepFrames(page, ToRgba(a.image, pa.transparentIndex), ToRgba(b.image, pb.transparentIndex));
  if (indices.count) c.Add(indices);
}

// One file's frames as they follow in time, as runs: a run is a frame
// and how long it stays on the screen, over however many pages show it
// (the next page that shows something else waits as the pending page).
// Without a screen (files whose screens differ) every page is a run.
class Timeline {
 public:
  // Load makes page 1 pending, then NextRun turns it into the current run and looks ahead for its
  // end. With no pages nothing becomes pending, so Last() is true and left() is 0.
  Timeline(GifReader& reader, Compositor* screen) : reader_(reader), screen_(screen) {
    Load();
    NextRun();
  }
  bool Last() const { return !pending_; }
  // The pending page starts the next run; the pages behind it that show
  // the same frame join it.
  void NextRun() {
    page_ = pendingPage_;
    left_ = pendingDelay_;
    // Load has already composited the pending page, so the screen shows the new run. The copy must
    // be taken before the next Load draws over it.
    if (screen_) shown_ = screen_->frame();
    while (Load()) {
      // With delays of 10, 20 and 30 ms, where page 2 looks like page 1 and page 3 does not, the
      // run is page 1 with 30 ms left and page 3 stays pending.
      if (!screen_ || !SameFrame(screen_->frame(), shown_)) return;
      left_ += pendingDelay_;
    }
  }
  const RgbaImage& frame() const { return shown_; }
  int32_t page() const { return page_; }
  uint64_t left() const { return left_; }
  // `ms` must not exceed left(): the subtraction is unsigned and would wrap.
  void Pass(uint64_t ms) { left_ -= ms; }
  // The time still to come: the run's rest, the pending page's delay and
  // the later pages' delays, from the block walk.
  uint64_t Rest() {
    uint64_t rest = left_;
    if (!pending_) return rest;
    rest += pendingDelay_;
    // The pending page is already counted, so the sum starts one page behind it.
    for (int32_t n = pendingPage_ + 1; n <= reader_.pageCount(); ++n)
      rest += reader_.info(n).attributes.delayMs;
    return rest;
  }

 private:
  // Both frames come from the same screen, so their sizes match and only a's length is checked.
  static bool SameFrame(const RgbaImage& a, const RgbaImage& b) {
    for (size_t i = 0; i < a.pixels.size(); i += 4)
      if (!SamePixel(&a.pixels[i], &b.pixels[i])) return false;
    return true;
  }
  // Reads the next page as the pending one; false after the last.
  bool Load() {
    pending_ = nextPage_ <= reader_.pageCount();
    if (!pending_) return false;
    const Page page = reader_.load(nextPage_);
    pendingPage_ = nextPage_++;
    pendingDelay_ = page.info.attributes.delayMs;
    if (screen_) screen_->Add(page);
    return true;
  }

  GifReader& reader_;
  Compositor* screen_;
  RgbaImage shown_;
  int32_t page_ = 0;
  uint64_t left_ = 0;
  bool pending_ = false;
  int32_t nextPage_ = 1, pendingPage_ = 0;
  uint64_t pendingDelay_ = 0;
};

// Steps through both timelines together, from one change of either file's
// frame to the next, comparing the two frames shown after each change. A
// run of no delay is shown for an instant: it is compared with what the
// other file shows at that moment. Each frame pair is compared once, so the
// cost is that of reading both files.
void CompareTimelines(Collector& c, GifReader& a, GifReader& b, Compositor* ca, Compositor* cb) {
  Timeline ta(a, ca), tb(b, cb);
  uint64_t now = 0;
  // Each round compares, lets time pass, then moves on the files whose run is used up. Distinct
  // frames with delays 100, 50 against 50, 100 are compared at 0, 50 and 100 ms, and the clock
  // ends at 150.
  while (!c.Full()) {
    if (ca && cb) {
      Difference where{"", ta.page(), -1, -1, "", "", 0};
      where.pageB = tb.page();
      where.atMs = int64_t(now);
      ComparePixels(c, where, ta.frame(), tb.frame());
    }
    // Time passes only when both runs have some left; a run of 0 ms is first moved on while the
    // clock stands still.
    if (ta.left() > 0 && tb.left() > 0) {
      const uint64_t step = std::min(ta.left(), tb.left());
      ta.Pass(step);
      tb.Pass(step);
      now += step;
    }
    const bool moveA = ta.left() == 0 && !ta.Last(), moveB = tb.left() == 0 && !tb.Last();
    // Reached when both files are finished, or when one has used up its last run while the other's
    // run still has time left. With totals of 100 and 150 ms the clock stops at 100.
    if (!moveA && !moveB) break;
    if (moveA) ta.NextRun();
    if (moveB) tb.NextRun();
  }
  // Rest() adds what was not played, so the totals also hold when a full Collector ended the loop
  // early.
  const uint64_t da = now + ta.Rest(), db = now + tb.Rest();
  if (da != db) c.Add(Difference{"duration", 0, -1, -1, std::to_string(da), std::to_string(db), 0});
}

}  // namespace

std::string Difference::Describe() const {
  // A time on the clock takes precedence over a page number, and an entry with neither gets no
  // prefix.
  const std::string where = atMs >= 0 ? "at " + std::to_string(atMs) + " ms (page " +
                                            std::to_string(page) + " vs page " +
                                            std::to_string(pageB) + "): "
                            : page > 0 ? "page " + std::to_string(page) + ": "
                                       : "";
  if (kind == "screen") return "screen " + a + " vs " + b;
  if (kind == "loop") return "loop " + a + " vs " + b;
  if (kind == "page_count") return "page count " + a + " vs " + b;
  if (kind == "delay") return where + "delay " + a + " ms vs " + b + " ms";
  if (kind == "duration") return "duration " + a + " ms vs " + b + " ms";
  if (kind == "rectangle") return where + "page rectangle " + a + " vs " + b;
  if (kind == "transparent") return where + "transparent index " + a + " vs " + b;
  if (kind == "palette")
    return where + std::to_string(count) +
           (count == 1 ? " palette entry differs" : " palette entries differ") + ", first " +
           std::to_string(x) + ": " + a + " vs " + b;
  const char* what = kind == "indices" ? " index" : " pixel";
  return where + std::to_string(count) + what + (count == 1 ? " differs" : "s differ") +
         ", first at " + std::to_string(x) + "," + std::to_string(y) + ": " + a + " vs " + b;
}

Comparison CompareGifs(const std::string& pathA, const std::string& pathB,
                       const CompareOptions& options) {
  GifReader a(pathA, options.limits), b(pathB, options.limits);
  Collector c(options);
  uint32_t wa = 0, ha = 0, wb = 0, hb = 0;
  CompositeScreenSize(a, &wa, &ha);
  CompositeScreenSize(b, &wb, &hb);
  const bool sameScreen = wa == wb && ha == hb;
  if (!sameScreen)
    c.Add(Difference{"screen", 0, -1, -1, std::to_string(wa) + "x" + std::to_string(ha),
                     std::to_string(wb) + "x" + std::to_string(hb), 0});
  if (a.loopCount() != b.loopCount())
    c.Add(Difference{"loop", 0, -1, -1, LoopText(a.loopCount()), LoopText(b.loopCount()), 0});
  // In timeline mode the page count is no difference, since one file may spread over several pages
  // a frame that the other shows on one.
  if (a.pageCount() != b.pageCount() && !options.timeline)
    c.Add(Difference{"page_count", 0, -1, -1, std::to_string(a.pageCount()),
                     std::to_string(b.pageCount()), 0});

  if (options.timeline) {
    std::optional<Compositor> ca, cb;
    if (sameScreen && wa > 0 && ha > 0) {
      // The Compositor constructor checks this too, but here an oversized screen throws before
      // expectFrames is called.
      Compositor::CheckScreen(wa, ha, options.limits);
      a.expectFrames(wa, ha, a.pageCount());
      b.expectFrames(wb, hb, b.pageCount());
      ca.emplace(wa, ha, options.limits);
      cb.emplace(wb, hb, options.limits);
    }
    // Without compositors only the total durations are compared. The raw and pages options play no
    // part in this mode.
    CompareTimelines(c, a, b, ca ? &*ca : nullptr, cb ? &*cb : nullptr);
    return c.result;
  }

  const int32_t pages = std::min(a.pageCount(), b.pageCount());
  std::optional<Compositor> ca, cb;
  const bool composite = !options.raw && sameScreen && wa > 0 && ha > 0;
  if (composite) {
    Compositor::CheckScreen(wa, ha, options.limits);
    a.expectFrames(wa, ha, pages);
    b.expectFrames(wb, hb, pages);
    ca.emplace(wa, ha, options.limits);
    cb.emplace(wb, hb, options.limits);
  }
  const std::set<int32_t> chosen(options.pages.begin(), options.pages.end());
  // The set is sorted, so rbegin is the highest chosen page and the loop need not go past it:
  // pages {5, 2} of 8 end it at 5.
  const int32_t last = chosen.empty() ? pages : std::min(pages, *chosen.rbegin());
  for (int32_t n = 1; n <= last && !c.Full(); ++n) {
    const bool compared = chosen.empty() || chosen.count(n) > 0;
    // An unchosen page may be skipped only when nothing is composited. Otherwise it is still drawn
    // below, because later frames build on it.
    if (!compared && !composite) continue;
    if (!options.raw && !composite) {
      // Frames of different screens cannot be compared pixel by pixel;
      // the delays still can.
      const PageInfo ia = a.info(n), ib = b.info(n);
      if (ia.attributes.delayMs != ib.attributes.delayMs)
        c.Add(Difference{"delay", n, -1, -1, std::to_string(ia.attributes.delayMs),
                         std::to_string(ib.attributes.delayMs), 0});
      continue;
    }
    const Page pa = a.load(n), pb = b.load(n);
    if (!compared) {
      ca->Add(pa);
      cb->Add(pb);
      continue;
    }
    if (pa.info.attributes.delayMs != pb.info.attributes.delayMs)
      c.Add(Difference{"delay", n, -1, -1, std::to_string(pa.info.attributes.delayMs),
                       std::to_string(pb.info.attributes.delayMs), 0});
    if (options.raw)
      CompareRaw(c, pa, pb);
    else
      ComparePixels(c, Difference{"", n, -1, -1, "", "", 0}, ca->Add(pa), cb->Add(pb));
  }
  return c.result;
}

// Puts a, b and their differences side by side in three panels of the larger width and height. For
// w = 100 the panels start at 0, 108 and 216 in a picture 316 wide.
RgbaImage DifferencePicture(const RgbaImage& a, const RgbaImage& b) {
  constexpr int32_t kGap = 8;
  const int32_t w = std::max(a.width, b.width), h = std::max(a.height, b.height);
  RgbaImage out(3 * w + 2 * kGap, h);
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    out.pixels[i] = out.pixels[i + 1] = out.pixels[i + 2] = 40;
    out.pixels[i + 3] = 255;
  }
  auto paste = [&out](const RgbaImage& image, int32_t left) {
    // At unchanged size, Thumbnail keeps opaque pixels as they are and lays transparent ones over
    // the checker pattern.
    const RgbaImage shown = Thumbnail(image, image.width, image.height);
    for (int32_t y = 0; y < shown.height; ++y)
      std::copy_n(shown.At(0, y), size_t(shown.width) * 4, out.At(left, y));
  };
  paste(a, 0);
  paste(b, w + kGap);
  const RgbaImage shownB = Thumbnail(b, b.width, b.height);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool inA = x < a.width && y < a.height, inB = x < b.width && y < b.height;
      // A pixel that only one picture covers counts as different. The bounds tests come first so
      // that At is called only inside both pictures.
      const bool differs = inA != inB || (inA && !SamePixel(a.At(x, y), b.At(x, y)));
      uint8_t* q = out.At(2 * (w + kGap) + x, y);
      if (differs) {
        q[0] = 255, q[1] = 0, q[2] = 0;
      } else if (inB) {
        // Equal pixels are dimmed to a third, 240 becoming 80, so that the red ones stand out.
        // Where neither picture reaches, the grey background stays.
        const uint8_t* s = shownB.At(x, y);
        for (int k = 0; k < 3; ++k) q[k] = uint8_t(s[k] / 3);
      }
    }
  return out;
}

}  // namespace Vantor::Gif
