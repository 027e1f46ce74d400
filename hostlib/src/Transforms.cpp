// Crop, flip and rotate on indices: every page is clipped to the new screen
// and its pixels moved, never recoloured, so the file stays exact.
#include "vantor/gif/Transforms.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "ExactSave.h"
#include "vantor/gif/Compositor.h"
#include "vantor/gif/PageEdits.h"

namespace Vantor::Gif {

namespace {

struct Box {
  int64_t left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  bool Empty() const { return right <= left || bottom <= top; }
  int64_t Width() const { return right - left; }
  int64_t Height() const { return bottom - top; }
};

Box Intersect(const Box& a, const Box& b) {
  return {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
          std::min(a.bottom, b.bottom)};
}

Box PageBox(const PageAttributes& a, int64_t width, int64_t height) {
  // Positions are 16-bit in the file; the codec hands them over signed.
  const int64_t left = a.left & 0xFFFF, top = a.top & 0xFFFF;
  return {left, top, left + width, top + height};
}

// Where a pixel of the cropped screen (`width` x `height`) goes.
struct Mapping {
  int64_t width = 0, height = 0;
  const IndexGeometry* geometry = nullptr;

  bool Turned() const { return geometry->quarterTurns % 2 == 1; }
  int64_t NewWidth() const { return Turned() ? height : width; }
  int64_t NewHeight() const { return Turned() ? width : height; }
  void Map(int64_t x, int64_t y, int64_t* outX, int64_t* outY) const {
    if (geometry->flipHorizontal) x = width - 1 - x;
    if (geometry->flipVertical) y = height - 1 - y;
    switch (geometry->quarterTurns) {
      case 1:
        *outX = height - 1 - y, *outY = x;
        return;
      case 2:
        *outX = width - 1 - x, *outY = height - 1 - y;
        return;
      case 3:
        *outX = y, *outY = width - 1 - x;
        return;
      default:
        *outX = x, *outY = y;
    }
  }
  // The box a box of the cropped screen becomes.
  Box MapBox(const Box& b) const {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Map(b.left, b.top, &x0, &y0);
    Map(b.right - 1, b.bottom - 1, &x1, &y1);
    return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1) + 1, std::max(y0, y1) + 1};
  }
};

// A page of the new file: the source page it comes from, or a one-pixel
// transparent page that only stands for a frame of its own.
struct PlannedPage {
  int32_t source = 0;
  bool placeholder = false;
  uint32_t delayMs = 0;
};

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return uint64_t(st.st_size);
}

constexpr uint32_t kMaxDelayMs = 655350;

}  // namespace

CropRect DrawnArea(const std::string& path, Limits limits) {
  limits.strict = true;
  GifReader reader(path, limits);
  uint32_t width = 0, height = 0;
  CompositeScreenSize(reader, &width, &height);
  const Box screen{0, 0, width, height};
  Box drawn{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
  reader.forEachPage([&](const Page& page) {
    const PageAttributes& a = page.info.attributes;
    const Box box = PageBox(a, page.image.width, page.image.height);
    const Box seen = Intersect(box, screen);
    for (int64_t y = seen.top; y < seen.bottom; ++y) {
      const size_t row = size_t(y - box.top) * size_t(page.image.width);
      if (!page.rowsDecoded.empty() && !page.rowsDecoded[size_t(y - box.top)]) continue;
      for (int64_t x = seen.left; x < seen.right; ++x) {
        const uint8_t index = page.image.pixels[row + size_t(x - box.left)];
        if (a.transparentIndex && index == *a.transparentIndex) continue;
        drawn.left = std::min(drawn.left, x);
        drawn.top = std::min(drawn.top, y);
        drawn.right = std::max(drawn.right, x + 1);
        drawn.bottom = std::max(drawn.bottom, y + 1);
      }
    }
    return true;
  });
  if (drawn.Empty()) throw Error(path, 0, "no page draws anything on the screen");
  return {uint32_t(drawn.left), uint32_t(drawn.top), uint32_t(drawn.Width()),
          uint32_t(drawn.Height())};
}

TransformReport TransformGifFile(const std::string& in, const std::string& out,
                                 const IndexGeometry& geometry, Limits limits) {
  // The file is written anew from what is read of it: a damaged file read
  // around its damage would come back without the part it lost.
  limits.strict = true;
  if (geometry.quarterTurns < 0 || geometry.quarterTurns > 3)
    throw Error(in, 0, "a turn is 0 to 3 quarter turns");
  TransformReport report;
  GifReader reader(in, limits);
  uint32_t screenWidth = 0, screenHeight = 0;
  CompositeScreenSize(reader, &screenWidth, &screenHeight);
  const Box screen{0, 0, screenWidth, screenHeight};
  Box area = screen;
  if (geometry.crop) {
    const CropRect& c = *geometry.crop;
    area = {c.left, c.top, int64_t(c.left) + c.width, int64_t(c.top) + c.height};
    if (area.Empty()) throw Error(in, 0, "the crop is empty");
    if (area.right > screen.right || area.bottom > screen.bottom)
      throw Error(in, 0,
                  "the crop " + std::to_string(c.left) + "," + std::to_string(c.top) + "+" +
                      std::to_string(c.width) + "x" + std::to_string(c.height) +
                      " reaches outside the screen of " + std::to_string(screenWidth) + "x" +
                      std::to_string(screenHeight));
  }
  const Mapping mapping{area.Width(), area.Height(), &geometry};
  const int32_t count = reader.pageCount();
  report.pagesBefore = count;
  report.bytesBefore = reader.fileSize();

  // Which pages stay. A page outside the new screen shows the frame the page
  // in front of it leaves, which is that page's own frame unless it clears
  // or restores its rectangle afterwards.
  std::vector<PlannedPage> plan;
  bool previousEndsAsShown = false;
  for (int32_t n = 1; n <= count; ++n) {
    const PageInfo info = reader.info(n);
    if (info.plainText)
      throw Error(in, 0,
                  "page " + std::to_string(n) +
                      " is a plain-text page; the codec cannot write the file anew with it");
    const PageAttributes& a = info.attributes;
    const bool inside = !Intersect(PageBox(a, info.width, info.height), area).Empty();
    const bool merges = !inside && previousEndsAsShown && !a.userInput &&
                        !detail::OwnComment(reader, n) && !plan.empty();
    if (merges) {
      plan.back().delayMs = std::min(kMaxDelayMs, plan.back().delayMs + a.delayMs);
      continue;
    }
    plan.push_back({n, !inside, a.delayMs});
    previousEndsAsShown = !inside || a.disposal <= 1 || a.disposal > 3;
  }

  ExactHead head = ReadExactHead(reader);
  head.screenWidth = uint32_t(mapping.NewWidth());
  head.screenHeight = uint32_t(mapping.NewHeight());

  auto pageAt = [&](size_t i) {
    const PlannedPage& planned = plan[i];
    ExactPage page = ReadExactPage(reader, planned.source);
    page.attributes.delayMs = planned.delayMs;
    if (planned.placeholder) {
      const uint8_t index = page.attributes.transparentIndex.value_or(0);
      page.attributes.transparentIndex = index;
      page.attributes.left = page.attributes.top = 0;
      page.attributes.disposal = 1;
      page.interlaced = false;
      page.image.width = page.image.height = 1;
      page.image.pixels.assign(1, index);
      return page;
    }
    const Box box = PageBox(page.attributes, page.image.width, page.image.height);
    const Box kept = Intersect(box, area);
    const Box cropped{kept.left - area.left, kept.top - area.top, kept.right - area.left,
                      kept.bottom - area.top};
    const Box placed = mapping.MapBox(cropped);
    std::vector<uint8_t> pixels(size_t(placed.Width()) * size_t(placed.Height()));
    for (int64_t y = kept.top; y < kept.bottom; ++y) {
      const uint8_t* row =
          page.image.pixels.data() + size_t(y - box.top) * size_t(page.image.width);
      for (int64_t x = kept.left; x < kept.right; ++x) {
        int64_t nx = 0, ny = 0;
        mapping.Map(x - area.left, y - area.top, &nx, &ny);
        pixels[size_t(ny - placed.top) * size_t(placed.Width()) + size_t(nx - placed.left)] =
            row[x - box.left];
      }
    }
    page.image.pixels = std::move(pixels);
    page.image.width = int32_t(placed.Width());
    page.image.height = int32_t(placed.Height());
    page.attributes.left = int32_t(placed.left);
    page.attributes.top = int32_t(placed.top);
    return page;
  };
  // The blocks the codec does not write (comments beyond the page's own and
  // behind the last page, XMP, ICC and other application blocks, unknown
  // extensions) come over as they are, in front of the page that shows
  // the source page they stood in front of. Their content is not changed:
  // a colour profile still holds for the same indices and palettes, and
  // metadata that names the old geometry is the user's to edit.
  detail::PageOrigin origin;
  for (const PlannedPage& planned : plan) origin.push_back(planned.source);
  detail::WriteExactGif(out, head, plan.size(), pageAt, {}, [&](detail::SafeOutput& staged) {
    detail::NoteLeftOut(in, staged, limits, nullptr, {}, origin);
  });
  report.pagesAfter = int32_t(plan.size());
  report.screenWidth = head.screenWidth;
  report.screenHeight = head.screenHeight;
  report.bytesAfter = FileBytes(out);
  return report;
}

}  // namespace Vantor::Gif
