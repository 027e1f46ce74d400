// The kernel's drawing layer: device contexts, monochrome bitmaps and
// fixed-pitch fonts, with the handful of drawing calls that text rendering
// needs. Glyphs come from FreeType, rendered in monochrome mode; the face is
// the file named by V_SetFontFile or the VANTOR_FONT environment variable,
// or else the system's fixed-pitch ("monospace") face found by fontconfig.
//
// Objects:
//   screen DC   created for the "DISPLAY" driver; it has no surface, so
//               drawing into it only measures.
//   memory DC   created compatible with another DC; it starts with a stock
//               1x1 bitmap and a stock font (which has no face and draws
//               nothing) selected.
//   bitmap      1 plane, 1 bit per pixel, rows padded to 16 bits, leftmost
//               pixel in the most significant bit; a set bit is white.
//   font        a face scaled so that its character cell is height x width
//               pixels.
//
// Every object created is tracked until it is deleted; handles are checked
// against the live set, so a stale or foreign handle fails instead of being
// dereferenced. A bitmap or font that is still selected into a DC cannot be
// deleted; a bitmap can be selected into one memory DC at a time.
//
// Thread safety: the set of live objects, the DC states and the font
// settings are guarded by one mutex; a bitmap's pixels and a font's face and
// glyph cache each have their own mutex (taken in the order font, bitmap).
// Objects are reference counted, so an object deleted on one thread stays
// valid for a call already running on another.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "KernelInternal.h"
#include "VantorHost.h"

namespace {

// --- Text libraries ---------------------------------------------------------

// freetype and fontconfig, loaded the first time a font is made. Most
// programs draw no text, and loading the two (and the libraries they pull
// in) at start-up was a large part of the fixed cost of a small file's
// work. Loaded once and never unloaded: faces outlive any one caller.
struct TextLibraries {
  bool loaded = false;
  decltype(&::FT_Init_FreeType) FT_Init_FreeType = nullptr;
  decltype(&::FT_Done_FreeType) FT_Done_FreeType = nullptr;
  decltype(&::FT_New_Memory_Face) FT_New_Memory_Face = nullptr;
  decltype(&::FT_Done_Face) FT_Done_Face = nullptr;
  decltype(&::FT_Select_Charmap) FT_Select_Charmap = nullptr;
  decltype(&::FT_Select_Size) FT_Select_Size = nullptr;
  decltype(&::FT_Get_Char_Index) FT_Get_Char_Index = nullptr;
  decltype(&::FT_Get_Advance) FT_Get_Advance = nullptr;
  decltype(&::FT_Set_Char_Size) FT_Set_Char_Size = nullptr;
  decltype(&::FT_Load_Glyph) FT_Load_Glyph = nullptr;
  decltype(&::FcInitLoadConfigAndFonts) FcInitLoadConfigAndFonts = nullptr;
  decltype(&::FcConfigDestroy) FcConfigDestroy = nullptr;
  decltype(&::FcPatternCreate) FcPatternCreate = nullptr;
  decltype(&::FcPatternDestroy) FcPatternDestroy = nullptr;
  decltype(&::FcPatternAddString) FcPatternAddString = nullptr;
  decltype(&::FcPatternAddInteger) FcPatternAddInteger = nullptr;
  decltype(&::FcPatternAddBool) FcPatternAddBool = nullptr;
  decltype(&::FcConfigSubstitute) FcConfigSubstitute = nullptr;
  decltype(&::FcDefaultSubstitute) FcDefaultSubstitute = nullptr;
  decltype(&::FcFontMatch) FcFontMatch = nullptr;
  decltype(&::FcPatternGetString) FcPatternGetString = nullptr;
};

template <typename Function>
bool Bind(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(::dlsym(library, name));
  return *function != nullptr;
}

const TextLibraries& TextLibs() {
  static const TextLibraries* const libs = [] {
    auto* libs = new TextLibraries();
    void* freetype = ::dlopen("libfreetype.so.6", RTLD_NOW | RTLD_LOCAL);
    void* fontconfig = ::dlopen("libfontconfig.so.1", RTLD_NOW | RTLD_LOCAL);
    libs->loaded = freetype && fontconfig &&
                   Bind(freetype, "FT_Init_FreeType", &libs->FT_Init_FreeType) &&
                   Bind(freetype, "FT_Done_FreeType", &libs->FT_Done_FreeType) &&
                   Bind(freetype, "FT_New_Memory_Face", &libs->FT_New_Memory_Face) &&
                   Bind(freetype, "FT_Done_Face", &libs->FT_Done_Face) &&
                   Bind(freetype, "FT_Select_Charmap", &libs->FT_Select_Charmap) &&
                   Bind(freetype, "FT_Select_Size", &libs->FT_Select_Size) &&
                   Bind(freetype, "FT_Get_Char_Index", &libs->FT_Get_Char_Index) &&
                   Bind(freetype, "FT_Get_Advance", &libs->FT_Get_Advance) &&
                   Bind(freetype, "FT_Set_Char_Size", &libs->FT_Set_Char_Size) &&
                   Bind(freetype, "FT_Load_Glyph", &libs->FT_Load_Glyph) &&
                   Bind(fontconfig, "FcInitLoadConfigAndFonts", &libs->FcInitLoadConfigAndFonts) &&
                   Bind(fontconfig, "FcConfigDestroy", &libs->FcConfigDestroy) &&
                   Bind(fontconfig, "FcPatternCreate", &libs->FcPatternCreate) &&
                   Bind(fontconfig, "FcPatternDestroy", &libs->FcPatternDestroy) &&
                   Bind(fontconfig, "FcPatternAddString", &libs->FcPatternAddString) &&
                   Bind(fontconfig, "FcPatternAddInteger", &libs->FcPatternAddInteger) &&
                   Bind(fontconfig, "FcPatternAddBool", &libs->FcPatternAddBool) &&
                   Bind(fontconfig, "FcConfigSubstitute", &libs->FcConfigSubstitute) &&
                   Bind(fontconfig, "FcDefaultSubstitute", &libs->FcDefaultSubstitute) &&
                   Bind(fontconfig, "FcFontMatch", &libs->FcFontMatch) &&
                   Bind(fontconfig, "FcPatternGetString", &libs->FcPatternGetString) && true;
    return libs;
  }();
  return *libs;
}

enum class DrawKind { ScreenDC, MemoryDC, Bitmap, Font };

constexpr int32_t kOpaque = 2;
constexpr uint32_t kDtSingleLine = 0x20;
constexpr uint32_t kDtNoClip = 0x100;
constexpr uint32_t kWhiteness = 0x00FF0062;
constexpr uint32_t kDstInvert = 0x00550009;
constexpr uint32_t kClrInvalid = 0xFFFFFFFF;
constexpr uint32_t kGdiError = 0xFFFFFFFF;
// Cell height of a font asked for with height 0.
constexpr int32_t kDefaultCellHeight = 16;
// Largest pixel memory of one bitmap.
constexpr uint64_t kMaxBitmapBytes = uint64_t(1) << 30;

// Runs body and turns any exception into the failure value: nothing may
// escape through the C interface.
template <typename Result, typename Body>
Result NoThrow(Result failure, Body&& body) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace

struct V_DrawObject {
  V_DrawObject(DrawKind k, bool isStock) : kind(k), stock(isStock) {}
  virtual ~V_DrawObject() = default;
  V_DrawObject(const V_DrawObject&) = delete;
  V_DrawObject& operator=(const V_DrawObject&) = delete;

  const DrawKind kind;
  const bool stock;
  // Number of DCs that have this bitmap or font selected (guarded by the
  // registry mutex).
  int32_t selections = 0;
};

namespace {

struct BitmapObject : V_DrawObject {
  BitmapObject(int32_t w, int32_t h, bool isStock)
      : V_DrawObject(DrawKind::Bitmap, isStock),
        width(w),
        height(h),
        stride(((w + 15) / 16) * 2),
        bits(size_t(stride) * size_t(h), 0) {}

  const int32_t width;
  const int32_t height;
  const int32_t stride;
  std::mutex mutex;  // guards bits
  std::vector<uint8_t> bits;
};

// One rendered glyph: a coverage mask of width x rows bytes (0 or 1) whose
// top-left pixel lies at (left, -top) from the pen on the baseline.
struct Glyph {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t rows = 0;
  int32_t advance = 0;
  std::vector<uint8_t> mask;
};

using FontData = std::shared_ptr<const std::vector<uint8_t>>;

struct FontObject : V_DrawObject {
  explicit FontObject(bool isStock) : V_DrawObject(DrawKind::Font, isStock) {}
  ~FontObject() override {
    if (face) TextLibs().FT_Done_Face(face);
    if (library) TextLibs().FT_Done_FreeType(library);
  }

  std::mutex mutex;  // guards face and glyphs
  FT_Library library = nullptr;
  FT_Face face = nullptr;  // null for the stock font: measures 0, draws nothing
  FontData data;           // the face's file bytes, alive as long as the face
  int32_t ascent = 0;      // baseline below the top of the cell
  int32_t lineHeight = 0;  // cell height
  std::unordered_map<uint32_t, Glyph> glyphs;
  const Glyph* latin[256] = {};  // glyphs of U+0000 to U+00FF, looked up without hashing
};

struct DcObject : V_DrawObject {
  explicit DcObject(DrawKind k) : V_DrawObject(k, false) {}
  // The state below is guarded by the registry mutex.
  std::shared_ptr<BitmapObject> bitmap;  // null for a screen DC
  std::shared_ptr<FontObject> font;
  uint32_t textColor = 0;
  int32_t bkMode = kOpaque;
  uint32_t textAlign = 0;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<const V_DrawObject*, std::shared_ptr<V_DrawObject>> live;
  std::shared_ptr<BitmapObject> stockBitmap = std::make_shared<BitmapObject>(1, 1, true);
  std::shared_ptr<FontObject> stockFont = std::make_shared<FontObject>(true);
  // Font settings and caches.
  std::string fontFile;                      // set by V_SetFontFile
  std::map<std::string, std::string> faces;  // face name ("" = monospace) -> file
  std::map<std::string, FontData> fontData;  // file -> bytes
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // lives until the process ends
  return *registry;
}

// The live or stock object behind a handle, or null. Caller holds the mutex.
std::shared_ptr<V_DrawObject> FindLocked(Registry& r, const V_DrawObject* handle) {
  if (!handle) return nullptr;
  auto it = r.live.find(handle);
  if (it != r.live.end()) return it->second;
  if (handle == r.stockBitmap.get()) return r.stockBitmap;
  if (handle == r.stockFont.get()) return r.stockFont;
  return nullptr;
}

std::shared_ptr<DcObject> FindDcLocked(Registry& r, const V_DrawObject* handle) {
  auto object = FindLocked(r, handle);
  if (!object || (object->kind != DrawKind::ScreenDC && object->kind != DrawKind::MemoryDC))
    return nullptr;
  return std::static_pointer_cast<DcObject>(object);
}

V_DrawObject* Register(std::shared_ptr<V_DrawObject> object) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  V_DrawObject* handle = object.get();
  r.live.emplace(handle, std::move(object));
  return handle;
}

// --- Font files -------------------------------------------------------------

// The file of the face named faceName (empty: the fixed-pitch face) as
// fontconfig matches it; empty when there is none. Caller holds the mutex.
std::string MatchFaceLocked(Registry& r, const std::string& faceName) {
  auto cached = r.faces.find(faceName);
  if (cached != r.faces.end()) return cached->second;
  std::string file;
  if (!TextLibs().loaded) return file;  // no text libraries: no face to match
  // A configuration of our own, destroyed after the match: the result is
  // cached, and nothing of fontconfig stays behind.
  FcConfig* config = TextLibs().FcInitLoadConfigAndFonts();
  FcPattern* pattern = config ? TextLibs().FcPatternCreate() : nullptr;
  if (pattern) {
    TextLibs().FcPatternAddString(
        pattern, FC_FAMILY,
        reinterpret_cast<const FcChar8*>(faceName.empty() ? "monospace" : faceName.c_str()));
    if (faceName.empty()) TextLibs().FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
    TextLibs().FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    TextLibs().FcConfigSubstitute(config, pattern, FcMatchPattern);
    TextLibs().FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = TextLibs().FcFontMatch(config, pattern, &result);
    if (match) {
      FcChar8* path = nullptr;
      if (TextLibs().FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path)
        file = reinterpret_cast<const char*>(path);
      TextLibs().FcPatternDestroy(match);
    }
    TextLibs().FcPatternDestroy(pattern);
  }
  if (config) TextLibs().FcConfigDestroy(config);
  r.faces.emplace(faceName, file);
  return file;
}

// The bytes of a font file, read once and kept. Caller holds the mutex.
FontData LoadFontDataLocked(Registry& r, const std::string& path) {
  auto cached = r.fontData.find(path);
  if (cached != r.fontData.end()) return cached->second;
  FontData data;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
      bytes->insert(bytes->end(), chunk, chunk + got);
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (!failed && !bytes->empty()) data = std::move(bytes);
  }
  // Only files that could be read are kept, so a missing file is looked for
  // again next time.
  if (data) r.fontData.emplace(path, data);
  return data;
}

// The bytes of the face to use: the host's font file, else the face named,
// else the system's fixed-pitch face.
FontData FindFontData(const char16_t* faceName) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  std::string path = r.fontFile;
  if (path.empty()) {
    if (const char* env = std::getenv("VANTOR_FONT")) path = env;
  }
  if (path.empty()) {
    std::string name;
    for (const char16_t* c = faceName; c && *c; ++c) name.push_back(*c < 0x80 ? char(*c) : '?');
    path = MatchFaceLocked(r, name);
  }
  if (path.empty()) return nullptr;
  return LoadFontDataLocked(r, path);
}

// Scales face so that its cell is cellHeight x cellWidth pixels (the rules
// of a font request: a positive height is the cell height, a negative one
// the em height, 0 the default; width 0 keeps the face's proportions).
// Returns the cell height in pixels, or 0 on failure.
int32_t SizeFace(FT_Face face, int32_t cellHeight, int32_t cellWidth) {
  if (!FT_IS_SCALABLE(face)) {
    if (face->num_fixed_sizes <= 0) return 0;
    int32_t wanted = cellHeight != 0 ? std::abs(cellHeight) : kDefaultCellHeight;
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; ++i)
      if (std::abs(face->available_sizes[i].height - wanted) <
          std::abs(face->available_sizes[best].height - wanted))
        best = i;
    if (TextLibs().FT_Select_Size(face, best) != 0) return 0;
    return face->available_sizes[best].height;
  }
  const int64_t unitsPerEm = face->units_per_EM > 0 ? face->units_per_EM : 2048;
  int64_t cellUnits = int64_t(face->ascender) - int64_t(face->descender);
  if (cellUnits <= 0) cellUnits = unitsPerEm;
  // Width of the cell in font units: the advance of a digit, which every
  // fixed-pitch face has, or the widest advance.
  int64_t advanceUnits = face->max_advance_width;
  FT_UInt digit = TextLibs().FT_Get_Char_Index(face, '0');
  FT_Fixed digitAdvance = 0;
  if (digit != 0 && TextLibs().FT_Get_Advance(face, digit, FT_LOAD_NO_SCALE, &digitAdvance) == 0 &&
      digitAdvance > 0)
    advanceUnits = digitAdvance;
  if (advanceUnits <= 0) advanceUnits = unitsPerEm / 2;

  int32_t heightPixels = cellHeight > 0 ? cellHeight : kDefaultCellHeight;
  int64_t yPpem = cellHeight < 0 ? int64_t(-int64_t(cellHeight)) * 64
                                 : int64_t(heightPixels) * 64 * unitsPerEm / cellUnits;
  int64_t xPpem = cellWidth == 0
                      ? yPpem
                      : int64_t(std::abs(int64_t(cellWidth))) * 64 * unitsPerEm / advanceUnits;
  yPpem = std::clamp<int64_t>(yPpem, 1, int64_t(0x7FFF) * 64);
  xPpem = std::clamp<int64_t>(xPpem, 1, int64_t(0x7FFF) * 64);
  if (TextLibs().FT_Set_Char_Size(face, FT_F26Dot6(xPpem), FT_F26Dot6(yPpem), 72, 72) != 0)
    return 0;
  if (cellHeight > 0) return cellHeight;
  int32_t ascent = int32_t((face->size->metrics.ascender + 32) >> 6);
  int32_t descent = int32_t((-face->size->metrics.descender + 32) >> 6);
  return std::max(1, ascent + descent);
}

// The rendered glyph of a character. Caller holds the font's mutex.
const Glyph& GlyphOf(FontObject& font, uint32_t code) {
  if (code < 256 && font.latin[code]) return *font.latin[code];
  auto cached = font.glyphs.find(code);
  if (cached != font.glyphs.end()) return cached->second;
  Glyph glyph;
  FT_UInt index = TextLibs().FT_Get_Char_Index(font.face, code);
  if (TextLibs().FT_Load_Glyph(font.face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) == 0) {
    FT_GlyphSlot slot = font.face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    glyph.left = slot->bitmap_left;
    glyph.top = slot->bitmap_top;
    glyph.advance = int32_t((slot->advance.x + 32) >> 6);
    glyph.width = int32_t(bitmap.width);
    glyph.rows = int32_t(bitmap.rows);
    glyph.mask.assign(size_t(glyph.width) * size_t(glyph.rows), 0);
    for (int32_t y = 0; y < glyph.rows; ++y) {
      // A negative pitch stores the rows bottom-up.
      int32_t sourceRow = bitmap.pitch >= 0 ? y : glyph.rows - 1 - y;
      const uint8_t* source = bitmap.buffer + int64_t(sourceRow) * std::abs(bitmap.pitch);
      uint8_t* target = glyph.mask.data() + size_t(y) * size_t(glyph.width);
      for (int32_t x = 0; x < glyph.width; ++x) {
        if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO)
          target[x] = (source[x >> 3] >> (7 - (x & 7))) & 1;
        else if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY)
          target[x] = source[x] >= 128 ? 1 : 0;
      }
    }
  }
  // Elements of an unordered_map keep their address, so the table may point
  // at them.
  const Glyph& stored = font.glyphs.emplace(code, std::move(glyph)).first->second;
  if (code < 256) font.latin[code] = &stored;
  return stored;
}

// --- Pixels -----------------------------------------------------------------

enum class SpanOp { Clear, Set, Invert };

// Applies op to pixels [x0, x1) of one bitmap row.
void ApplySpan(uint8_t* row, int32_t x0, int32_t x1, SpanOp op) {
  auto apply = [op](uint8_t& byte, uint8_t mask) {
    switch (op) {
      case SpanOp::Clear:
        byte &= uint8_t(~mask);
        break;
      case SpanOp::Set:
        byte |= mask;
        break;
      case SpanOp::Invert:
        byte ^= mask;
        break;
    }
  };
  if (x0 >= x1) return;
  int32_t firstByte = x0 >> 3;
  int32_t lastByte = (x1 - 1) >> 3;
  uint8_t headMask = uint8_t(0xFF >> (x0 & 7));
  uint8_t tailMask = uint8_t(0xFF << (7 - ((x1 - 1) & 7)));
  if (firstByte == lastByte) {
    apply(row[firstByte], uint8_t(headMask & tailMask));
    return;
  }
  apply(row[firstByte], headMask);
  for (int32_t i = firstByte + 1; i < lastByte; ++i) apply(row[i], 0xFF);
  apply(row[lastByte], tailMask);
}

struct Box {
  int32_t left, top, right, bottom;  // right and bottom exclusive
};

Box Intersect(const Box& a, const Box& b) {
  return Box{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
             std::min(a.bottom, b.bottom)};
}

void FillBox(BitmapObject& bitmap, Box box, SpanOp op) {
  box = Intersect(box, Box{0, 0, bitmap.width, bitmap.height});
  for (int32_t y = box.top; y < box.bottom; ++y)
    ApplySpan(bitmap.bits.data() + size_t(y) * size_t(bitmap.stride), box.left, box.right, op);
}

void PutGlyph(BitmapObject& bitmap, const Glyph& glyph, int32_t originX, int32_t originY,
              const Box& clip, bool white) {
  const Box area = Intersect(clip, Box{0, 0, bitmap.width, bitmap.height});
  // The part of the glyph inside the area, in glyph coordinates.
  const int64_t gx0 = std::max<int64_t>(0, int64_t(area.left) - originX);
  const int64_t gx1 = std::min<int64_t>(glyph.width, int64_t(area.right) - originX);
  const int64_t gy0 = std::max<int64_t>(0, int64_t(area.top) - originY);
  const int64_t gy1 = std::min<int64_t>(glyph.rows, int64_t(area.bottom) - originY);
  for (int64_t gy = gy0; gy < gy1; ++gy) {
    uint8_t* row = bitmap.bits.data() + size_t(originY + gy) * size_t(bitmap.stride);
    const uint8_t* mask = glyph.mask.data() + size_t(gy) * size_t(glyph.width);
    for (int64_t gx = gx0; gx < gx1; ++gx) {
      if (!mask[gx]) continue;
      const int64_t x = originX + gx;
      const uint8_t bit = uint8_t(0x80 >> (x & 7));
      if (white)
        row[x >> 3] |= bit;
      else
        row[x >> 3] &= uint8_t(~bit);
    }
  }
}

// A colour on a monochrome surface: white when its luminance is at least
// half, else black.
bool IsWhite(uint32_t color) {
  uint32_t red = color & 0xFF, green = (color >> 8) & 0xFF, blue = (color >> 16) & 0xFF;
  return red * 30 + green * 59 + blue * 11 >= 128 * 100;
}

// Calls visit(code, line) for each character of the text, in order, with
// the number of its line; surrogate pairs are joined. Lines break at CR, LF
// and CR LF unless singleLine. Returns the number of lines.
template <typename Visit>
int64_t ForEachCharacter(const char16_t* text, int32_t count, bool singleLine, Visit&& visit) {
  int64_t line = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t code = text[i];
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      ++i;
    }
    if (!singleLine && (code == '\r' || code == '\n')) {
      if (code == '\r' && i + 1 < count && text[i + 1] == '\n') ++i;
      ++line;
      continue;
    }
    visit(code, line);
  }
  return line + 1;
}

}  // namespace

extern "C" {

// --- Creation and deletion ----------------------------------------------------

VANTOR_KERNEL_API HDC V_WinCreateDCW(const char16_t* driver, const char16_t*, const char16_t*,
                                     const void*, int32_t, const char16_t*) {
  if (VantorConsumeDrawObjectFault()) return nullptr;
  return NoThrow<HDC>(nullptr, [&]() -> HDC {
    // Only the display driver exists here.
    static constexpr char16_t kDisplay[] = u"DISPLAY";
    if (!driver) return nullptr;
    size_t i = 0;
    for (; kDisplay[i] != 0; ++i) {
      char16_t c = driver[i];
      if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
      if (c != kDisplay[i]) return nullptr;
    }
    if (driver[i] != 0) return nullptr;
    auto dc = std::make_shared<DcObject>(DrawKind::ScreenDC);
    dc->font = TheRegistry().stockFont;
    return Register(std::move(dc));
  });
}

VANTOR_KERNEL_API HDC V_WinCreateCompatibleDC(HDC dc, int32_t, const char16_t*) {
  if (VantorConsumeDrawObjectFault()) return nullptr;
  return NoThrow<HDC>(nullptr, [&]() -> HDC {
    Registry& r = TheRegistry();
    {
      std::lock_guard lock(r.mutex);
      // A null DC means the screen.
      if (dc && !FindDcLocked(r, dc)) return nullptr;
    }
    auto memory = std::make_shared<DcObject>(DrawKind::MemoryDC);
    memory->bitmap = r.stockBitmap;
    memory->font = r.stockFont;
    return Register(std::move(memory));
  });
}

VANTOR_KERNEL_API HBITMAP V_WinCreateBitmap(int32_t width, int32_t height, uint32_t planes,
                                            uint32_t bitsPerPixel, const void* bits, int32_t,
                                            const char16_t*) {
  if (VantorConsumeDrawObjectFault()) return nullptr;
  return NoThrow<HBITMAP>(nullptr, [&]() -> HBITMAP {
    // Monochrome bitmaps only; a bitmap of 0 pixels in either direction is
    // valid and has no pixels.
    if (planes != 1 || bitsPerPixel != 1 || width < 0 || height < 0) return nullptr;
    uint64_t stride = (uint64_t(width) + 15) / 16 * 2;
    if (stride * uint64_t(height) > kMaxBitmapBytes) return nullptr;
    auto bitmap = std::make_shared<BitmapObject>(width, height, false);
    if (bits && !bitmap->bits.empty()) std::memcpy(bitmap->bits.data(), bits, bitmap->bits.size());
    return Register(std::move(bitmap));
  });
}

VANTOR_KERNEL_API HFONT V_WinCreateFontW(int32_t height, int32_t width, int32_t, int32_t, int32_t,
                                         uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                         uint32_t, uint32_t, const char16_t* faceName, int32_t,
                                         const char16_t*) {
  if (VantorConsumeDrawObjectFault()) return nullptr;
  return NoThrow<HFONT>(nullptr, [&]() -> HFONT {
    // Escapement, orientation, weight, style, character set, precision,
    // quality and pitch do not change the face: there is one upright face,
    // and glyphs are always rendered in monochrome.
    FontData data = FindFontData(faceName);
    if (!data) return nullptr;
    auto font = std::make_shared<FontObject>(false);
    font->data = data;
    if (TextLibs().FT_Init_FreeType(&font->library) != 0) {
      font->library = nullptr;
      return nullptr;
    }
    if (TextLibs().FT_New_Memory_Face(font->library, data->data(), FT_Long(data->size()), 0,
                                      &font->face) != 0) {
      font->face = nullptr;
      return nullptr;
    }
    TextLibs().FT_Select_Charmap(font->face, FT_ENCODING_UNICODE);
    font->lineHeight = SizeFace(font->face, height, width);
    if (font->lineHeight <= 0) return nullptr;
    // The baseline lies the face's ascent below the top of the cell, so the
    // tallest glyphs (accented capitals) still start inside the cell.
    font->ascent =
        std::clamp(int32_t((font->face->size->metrics.ascender + 32) >> 6), 0, font->lineHeight);
    return Register(std::move(font));
  });
}

VANTOR_KERNEL_API int32_t V_WinDeleteDC(HDC dc, int32_t, const char16_t*) {
  return NoThrow<int32_t>(0, [&]() -> int32_t {
    std::shared_ptr<V_DrawObject> keep;  // destroyed after the lock is released
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto object = FindDcLocked(r, dc);
    if (!object) return 0;
    if (object->bitmap) --object->bitmap->selections;
    if (object->font) --object->font->selections;
    object->bitmap.reset();
    object->font.reset();
    auto it = r.live.find(dc);
    keep = std::move(it->second);
    r.live.erase(it);
    return 1;
  });
}

VANTOR_KERNEL_API int32_t V_WinDeleteObject(HGDIOBJ object, int32_t, const char16_t*) {
  return NoThrow<int32_t>(0, [&]() -> int32_t {
    std::shared_ptr<V_DrawObject> keep;  // destroyed after the lock is released
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto found = FindLocked(r, object);
    if (!found) return 0;
    if (found->stock) return 1;  // stock objects are never deleted
    if (found->kind != DrawKind::Bitmap && found->kind != DrawKind::Font) return 0;
    if (found->selections > 0) return 0;  // still selected into a DC
    auto it = r.live.find(object);
    keep = std::move(it->second);
    r.live.erase(it);
    return 1;
  });
}

// --- Drawing calls ------------------------------------------------------------

VANTOR_KERNEL_API HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  return NoThrow<HGDIOBJ>(nullptr, [&]() -> HGDIOBJ {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto target = FindDcLocked(r, dc);
    auto found = FindLocked(r, object);
    if (!target || !found) return nullptr;
    if (found->kind == DrawKind::Bitmap) {
      auto bitmap = std::static_pointer_cast<BitmapObject>(found);
      if (target->kind != DrawKind::MemoryDC) return nullptr;
      if (target->bitmap == bitmap) return bitmap.get();
      if (!bitmap->stock && bitmap->selections > 0) return nullptr;  // in another DC
      std::shared_ptr<BitmapObject> previous = std::move(target->bitmap);
      if (previous) --previous->selections;
      ++bitmap->selections;
      target->bitmap = std::move(bitmap);
      return previous.get();
    }
    if (found->kind == DrawKind::Font) {
      auto font = std::static_pointer_cast<FontObject>(found);
      std::shared_ptr<FontObject> previous = std::move(target->font);
      if (previous) --previous->selections;
      ++font->selections;
      target->font = std::move(font);
      return previous.get();
    }
    return nullptr;
  });
}

VANTOR_KERNEL_API uint32_t SetTextColor(HDC dc, uint32_t color) {
  return NoThrow<uint32_t>(kClrInvalid, [&]() -> uint32_t {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto target = FindDcLocked(r, dc);
    if (!target) return kClrInvalid;
    return std::exchange(target->textColor, color & 0xFFFFFF);
  });
}

VANTOR_KERNEL_API int32_t SetBkMode(HDC dc, int32_t mode) {
  return NoThrow<int32_t>(0, [&]() -> int32_t {
    if (mode != TRANSPARENT && mode != kOpaque) return 0;
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto target = FindDcLocked(r, dc);
    if (!target) return 0;
    return std::exchange(target->bkMode, mode);
  });
}

VANTOR_KERNEL_API uint32_t SetTextAlign(HDC dc, uint32_t align) {
  return NoThrow<uint32_t>(kGdiError, [&]() -> uint32_t {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto target = FindDcLocked(r, dc);
    if (!target) return kGdiError;
    // Kept for the caller; text drawn by DrawTextW is always placed by its
    // rectangle's top-left corner.
    return std::exchange(target->textAlign, align);
  });
}

VANTOR_KERNEL_API int32_t PatBlt(HDC dc, int32_t x, int32_t y, int32_t width, int32_t height,
                                 uint32_t rop) {
  return NoThrow<int32_t>(0, [&]() -> int32_t {
    SpanOp op;
    if (rop == BLACKNESS)
      op = SpanOp::Clear;
    else if (rop == kWhiteness)
      op = SpanOp::Set;
    else if (rop == kDstInvert)
      op = SpanOp::Invert;
    else
      return 0;  // no brushes here
    std::shared_ptr<BitmapObject> bitmap;
    {
      Registry& r = TheRegistry();
      std::lock_guard lock(r.mutex);
      auto target = FindDcLocked(r, dc);
      if (!target) return 0;
      bitmap = target->bitmap;
    }
    if (!bitmap) return 1;  // a screen DC has no surface
    int64_t left = x, top = y, right = int64_t(x) + width, bottom = int64_t(y) + height;
    if (right < left) std::swap(left, right);
    if (bottom < top) std::swap(top, bottom);
    auto clampToInt = [](int64_t v) {
      return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    std::lock_guard pixels(bitmap->mutex);
    FillBox(*bitmap, Box{clampToInt(left), clampToInt(top), clampToInt(right), clampToInt(bottom)},
            op);
    return 1;
  });
}

VANTOR_KERNEL_API int32_t GetBitmapBits(HBITMAP bitmap, int32_t count, void* bits) {
  return NoThrow<int32_t>(0, [&]() -> int32_t {
    std::shared_ptr<V_DrawObject> found;
    {
      Registry& r = TheRegistry();
      std::lock_guard lock(r.mutex);
      found = FindLocked(r, bitmap);
    }
    if (!found || found->kind != DrawKind::Bitmap || !bits || count <= 0) return 0;
    auto& source = static_cast<BitmapObject&>(*found);
    std::lock_guard pixels(source.mutex);
    size_t n = std::min(size_t(count), source.bits.size());
    if (n > 0) std::memcpy(bits, source.bits.data(), n);
    return int32_t(n);
  });
}

VANTOR_KERNEL_API int32_t SetRect(RECT* rect, int32_t left, int32_t top, int32_t right,
                                  int32_t bottom) {
  if (!rect) return 0;
  *rect = RECT{left, top, right, bottom};
  return 1;
}

// Draws (or, with DT_CALCRECT, measures) text with the DC's font, its top-left
// corner at the rectangle's. Lines break at CR, LF and CR LF unless
// DT_SINGLELINE is given; every other character is drawn as its glyph (there
// is no prefix or tab processing). DT_CALCRECT grows the rectangle's right and
// bottom to cover the text's advance and every pixel of its glyphs; without
// DT_NOCLIP, drawing is clipped to the rectangle. Returns the text's height.
VANTOR_KERNEL_API int32_t DrawTextW(HDC dc, const char16_t* text, int32_t count, RECT* rect,
                                    uint32_t format) {
  return NoThrow<int32_t>(0, [&]() -> int32_t {
    if (!text || !rect) return 0;
    if (count < 0) {
      count = 0;
      while (text[count] != 0 && count < INT32_MAX) ++count;
    }
    std::shared_ptr<BitmapObject> bitmap;
    std::shared_ptr<FontObject> font;
    uint32_t textColor = 0;
    int32_t bkMode = kOpaque;
    {
      Registry& r = TheRegistry();
      std::lock_guard lock(r.mutex);
      auto target = FindDcLocked(r, dc);
      if (!target) return 0;
      bitmap = target->bitmap;
      font = target->font;
      textColor = target->textColor;
      bkMode = target->bkMode;
    }
    if (!font || !font->face || count == 0) return 0;

    const bool singleLine = (format & kDtSingleLine) != 0;
    std::lock_guard glyphLock(font->mutex);
    const int64_t left = rect->left, top = rect->top;
    // Extent: advances and glyph pixels, relative to the rectangle's corner.
    int64_t extentRight = 0, extentBottom = 0, pen = 0, penLine = 0;
    const int64_t lines =
        ForEachCharacter(text, count, singleLine, [&](uint32_t code, int64_t line) {
          if (line != penLine) pen = 0, penLine = line;
          const Glyph& glyph = GlyphOf(*font, code);
          if (glyph.width > 0 && glyph.rows > 0) {
            const int64_t baseline = line * font->lineHeight + font->ascent;
            extentRight = std::max(extentRight, pen + glyph.left + glyph.width);
            extentBottom = std::max(extentBottom, baseline - glyph.top + glyph.rows);
          }
          pen += glyph.advance;
          extentRight = std::max(extentRight, pen);
        });
    extentBottom = std::max(extentBottom, lines * font->lineHeight);
    auto clampToInt = [](int64_t v) {
      return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
    };
    const int32_t height = clampToInt(lines * font->lineHeight);
    if (format & DT_CALCRECT) {
      rect->right = clampToInt(left + extentRight);
      rect->bottom = clampToInt(top + extentBottom);
      return height;
    }
    if (!bitmap) return height;  // a screen DC has no surface

    Box clip{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    if (!(format & kDtNoClip)) clip = Box{rect->left, rect->top, rect->right, rect->bottom};
    const bool white = IsWhite(textColor);
    std::lock_guard pixels(bitmap->mutex);
    if (bkMode == kOpaque) {
      // The background colour is white.
      Box background{clampToInt(left), clampToInt(top), clampToInt(left + extentRight),
                     clampToInt(top + extentBottom)};
      FillBox(*bitmap, Intersect(background, clip), SpanOp::Set);
    }
    pen = left;
    penLine = 0;
    ForEachCharacter(text, count, singleLine, [&](uint32_t code, int64_t line) {
      if (line != penLine) pen = left, penLine = line;
      const Glyph& glyph = GlyphOf(*font, code);
      const int64_t baseline = top + line * font->lineHeight + font->ascent;
      PutGlyph(*bitmap, glyph, clampToInt(pen + glyph.left), clampToInt(baseline - glyph.top), clip,
               white);
      pen += glyph.advance;
    });
    return height;
  });
}

// --- Host services ------------------------------------------------------------

VANTOR_KERNEL_API uint64_t V_LiveDrawObjectCount(void) {
  return NoThrow<uint64_t>(0, []() -> uint64_t {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    return r.live.size();
  });
}

VANTOR_KERNEL_API void V_SetFontFile(const char* path) {
  NoThrow<int>(0, [&]() -> int {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.fontFile = path ? path : "";
    return 0;
  });
}

}  // extern "C"
