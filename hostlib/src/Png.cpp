// PNG reading and writing with libpng's low-level interface. Errors inside
// libpng come back through setjmp; everything that must outlive such a jump
// lives in a heap context made before it.
#include "vantor/gif/Png.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Internal.h"
#include "SafeOutput.h"

namespace Vantor::Gif {

namespace {

// Caps the total at 268,435,456 pixels, which is 1 GiB as RGBA. The limits on each side alone
// would admit 65535 x 65535, about 4.3 billion pixels.
constexpr uint64_t kMaxPngPixels = uint64_t(1) << 28;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// libpng keeps a pointer to this as its error pointer, so it must not move while the png struct is
// alive.
struct PngContext {
  char message[256] = "";
};

// libpng requires that an error handler does not return. The jump lands at the setjmp in ReadInto
// or WriteFrom, which then returns false. A text longer than 255 characters is cut to fit.
void OnPngError(png_structp png, png_const_charp text) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof context->message, "%s", text ? text : "libpng error");
  png_longjmp(png, 1);
}
// An empty handler keeps warnings quiet; given none, libpng would print them to stderr itself.
void OnPngWarning(png_structp, png_const_charp) {}

struct ReadState {
  PngContext context;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  std::vector<Rgb> palette;
  std::vector<uint8_t> alpha;  // tRNS alpha of each palette entry
  png_uint_32 width = 0, height = 0;
  bool indexed = false;
  // Info is still null when its creation failed, and libpng is then given no info struct to free.
  ~ReadState() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Where a PNG's bytes come from: a file, or a reader of a stream that is
// asked for exactly the bytes libpng needs, so it stops at the end of one
// PNG and the next one can follow.
struct PngSource {
  FILE* file = nullptr;
  const std::function<size_t(uint8_t*, size_t)>* read = nullptr;
};

void ReadFromStream(png_structp png, png_bytep data, size_t length) {
  auto* read = static_cast<const std::function<size_t(uint8_t*, size_t)>*>(png_get_io_ptr(png));
  size_t got = 0;
  while (got < length) {
    const size_t now = (*read)(data + got, length - got);
    if (now == 0) png_error(png, "the stream ends inside the PNG file");
    got += now;
  }
}

// Reads the file into state; returns false with state.context.message set.
bool ReadInto(const PngSource& source, ReadState& state) {
  state.png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &state.context, OnPngError, OnPngWarning);
  if (!state.png) return false;
  state.info = png_create_info_struct(state.png);
  if (!state.info) return false;
  if (setjmp(png_jmpbuf(state.png))) return false;
  png_set_user_limits(state.png, 65535, 65535);
  if (source.file)
    png_init_io(state.png, source.file);
  else
    png_set_read_fn(state.png, const_cast<std::function<size_t(uint8_t*, size_t)>*>(source.read),
                    ReadFromStream);
  png_read_info(state.png, state.info);
  int depth = 0, type = 0;
  png_get_IHDR(state.png, state.info, &state.width, &state.height, &depth, &type, nullptr, nullptr,
               nullptr);
  if (uint64_t(state.width) * state.height > kMaxPngPixels) {
    std::snprintf(state.context.message, sizeof state.context.message, "image too large");
    return false;
  }
  state.indexed = type == PNG_COLOR_TYPE_PALETTE;
  if (state.indexed) {
    png_colorp plte = nullptr;
    int count = 0;
    if (png_get_PLTE(state.png, state.info, &plte, &count) && plte)
      for (int i = 0; i < count && i < 256; ++i)
        state.palette.push_back(Rgb{plte[i].red, plte[i].green, plte[i].blue});
    png_bytep trans = nullptr;
    int transCount = 0;
    if (png_get_tRNS(state.png, state.info, &trans, &transCount, nullptr) && trans)
      state.alpha.assign(trans, trans + std::min(transCount, 256));
    png_set_packing(state.png);  // 1, 2, 4 bits: one byte per pixel, values unchanged
  } else {
    png_set_expand(state.png);
    png_set_strip_16(state.png);
    png_set_gray_to_rgb(state.png);
    png_set_add_alpha(state.png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(state.png);
  png_read_update_info(state.png, state.info);
  size_t rowBytes = png_get_rowbytes(state.png, state.info);
  size_t expected = state.indexed ? size_t(state.width) : size_t(state.width) * 4;
  if (rowBytes != expected) {
    std::snprintf(state.context.message, sizeof state.context.message, "unsupported pixel layout");
    return false;
  }
  state.pixels.resize(rowBytes * state.height);
  state.rows.resize(state.height);
  for (png_uint_32 y = 0; y < state.height; ++y) state.rows[y] = state.pixels.data() + rowBytes * y;
  png_read_image(state.png, state.rows.data());
  png_read_end(state.png, nullptr);
  return true;
}

FilePtr OpenOrThrow(const std::string& path, const char* mode, const char* what) {
  FilePtr file(std::fopen(path.c_str(), mode));
  if (!file) throw Error(path, 0, std::string(what) + ": " + std::strerror(errno));
  return file;
}

// Frames from GIF pages are palette pictures: a row predicts nothing about
// the next, so every PNG filter but None makes the data larger as well as
// slower (sample_big's RGBA frames: Up +16%, Paeth +8%, libpng's per-row
// choice +6% and three times the time). Rows go out unfiltered, and the whole
// image is deflated in one call by libdeflate, twice zlib's speed at a smaller
// size. An image whose filtered bytes pass kWholeImageBytes streams through
// libpng's own zlib instead: a writer holds at most twice that beside the
// frame (its filtered rows and their deflated bytes), and extract --all runs
// a writer on every thread.
constexpr size_t kWholeImageBytes = size_t(4) << 20;
constexpr int kDeflateLevel = 1;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The buffers of the whole-image deflate, kept by each thread for its next
// image: extract --all writes hundreds of frames of one size, and fresh
// blocks of a few MiB each time came from the system page by page.
struct DeflateBuffers {
  std::vector<uint8_t> filtered;
  std::vector<uint8_t> deflated;
  std::vector<uint8_t> indices;  // a frame's pixels as palette indices
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
};
DeflateBuffers& ThreadBuffers() {
  thread_local DeflateBuffers buffers;
  return buffers;
}

struct WriteState {
  PngContext context;
  png_structp png = nullptr;
  png_infop info = nullptr;
  DeflateBuffers& buffers = ThreadBuffers();
  ~WriteState() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The image data as one zlib stream in state.deflated; false with the
// message set when memory runs out.
bool DeflateWhole(WriteState& state, const std::vector<png_bytep>& rows, size_t rowBytes) {
  DeflateBuffers& b = state.buffers;
  if (!b.compressor) b.compressor.reset(libdeflate_alloc_compressor(kDeflateLevel));
  if (!b.compressor) {
    std::snprintf(state.context.message, sizeof state.context.message, "out of memory");
    return false;
  }
  b.filtered.resize((rowBytes + 1) * rows.size());
  uint8_t* out = b.filtered.data();
  for (png_bytep row : rows) {
    *out++ = PNG_FILTER_VALUE_NONE;
    std::memcpy(out, row, rowBytes);
    out += rowBytes;
  }
  b.deflated.resize(libdeflate_zlib_compress_bound(b.compressor.get(), b.filtered.size()));
  size_t size = libdeflate_zlib_compress(b.compressor.get(), b.filtered.data(), b.filtered.size(),
                                         b.deflated.data(), b.deflated.size());
  if (size == 0) {  // cannot happen within the bound; a failure all the same
    std::snprintf(state.context.message, sizeof state.context.message, "deflate failed");
    return false;
  }
  b.deflated.resize(size);
  return true;
}

// The kind of PNG an image is written as, and its tables.
struct Layout {
  int colorType = PNG_COLOR_TYPE_RGBA;
  size_t pixelBytes = 4;
  std::vector<png_color> palette;  // PNG_COLOR_TYPE_PALETTE
  std::vector<uint8_t> alpha;      // its tRNS; empty: every entry opaque
  bool blackClear = false;         // PNG_COLOR_TYPE_RGB: tRNS makes 0,0,0 transparent
};

bool WriteFrom(FILE* file, WriteState& state, int32_t width, int32_t height, const Layout& layout,
               const std::vector<png_bytep>& rows) {
  state.png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state.context, OnPngError, OnPngWarning);
  if (!state.png) return false;
  state.info = png_create_info_struct(state.png);
  if (!state.info) return false;
  const size_t rowBytes = size_t(width) * layout.pixelBytes;
  const bool whole = (rowBytes + 1) * size_t(height) <= kWholeImageBytes;
  if (whole && !DeflateWhole(state, rows, rowBytes)) return false;
  if (setjmp(png_jmpbuf(state.png))) return false;
  png_init_io(state.png, file);
  png_set_filter(state.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(state.png, kDeflateLevel);
  png_set_IHDR(state.png, state.info, png_uint_32(width), png_uint_32(height), 8, layout.colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_PLTE(state.png, state.info, layout.palette.data(), int(layout.palette.size()));
    if (!layout.alpha.empty())
      png_set_tRNS(state.png, state.info, layout.alpha.data(), int(layout.alpha.size()), nullptr);
  }
  if (layout.blackClear) {
    png_color_16 black{};
    png_set_tRNS(state.png, state.info, nullptr, 0, &black);
  }
  png_write_info(state.png, state.info);
  if (!whole) {
    png_write_image(state.png, const_cast<png_bytepp>(rows.data()));
    png_write_end(state.png, nullptr);
    return true;
  }
  static const png_byte kIdat[5] = "IDAT", kIend[5] = "IEND";
  png_write_chunk(state.png, kIdat, state.buffers.deflated.data(), state.buffers.deflated.size());
  png_write_chunk(state.png, kIend, nullptr, 0);
  return true;
}

// A stream over the staging file of a safe output.
FilePtr OpenStaging(const detail::SafeOutput& output) {
  // The stream gets its own descriptor, so closing it leaves the one held by output open.
  int fd = ::dup(output.fd());
  FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!file) {
    // Saved first because close may overwrite errno.
    int error = errno;
    if (fd >= 0) ::close(fd);
    throw Error(output.target(), 0, "cannot write: " + detail::SystemReason(error));
  }
  return FilePtr(file);
}

// Where one PNG file goes: a safe output's staging file, or the name
// itself (PngWriteOptions::staged false), removed again unless the write
// finished whole.
class PngDestination {
 public:
  PngDestination(const std::string& path, PngWriteOptions options) : path_(path) {
    if (options.staged) {
      output_.emplace(path, detail::SafeOutput::Kind::NewFile);
      file_ = OpenStaging(*output_);
      return;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(path, 0, "cannot write: " + detail::SystemReason(errno));
    made_ = true;
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
      const int error = errno;
      ::close(fd);
      throw Error(path, 0, "cannot write: " + detail::SystemReason(error));
    }
  }
  ~PngDestination() {
    file_.reset();
    if (made_) ::unlink(path_.c_str());
  }
  PngDestination(const PngDestination&) = delete;
  PngDestination& operator=(const PngDestination&) = delete;

  FILE* file() const { return file_.get(); }

  void Finish(bool ok, const char* message) {
    FILE* raw = file_.release();
    bool flushed = std::fflush(raw) == 0 && !std::ferror(raw);
    int error = errno;
    // An unstaged file is synced later with the rest of its folder; its
    // write-back starts now, beside the next images' work, instead of all
    // at once in that sync (extract --all on one thread: 0.9 s of 2 waiting
    // for 259 files in the end). A failure here shows in the sync.
    if (flushed && !output_) (void)::sync_file_range(::fileno(raw), 0, 0, SYNC_FILE_RANGE_WRITE);
    bool closed = std::fclose(raw) == 0;
    if (!closed && flushed) error = errno;
    // libpng reports a failed write as its own message; the system's reason
    // is the one worth showing.
    if (!flushed || !closed) throw Error(path_, 0, "cannot write: " + detail::SystemReason(error));
    if (!ok) throw Error(path_, 0, std::string("cannot write PNG: ") + message);
    if (output_) output_->Commit();
    made_ = false;
  }

 private:
  const std::string& path_;
  std::optional<detail::SafeOutput> output_;
  FilePtr file_;
  bool made_ = false;  // the name was created here and goes unless finished
};

// The smallest layout that keeps every pixel of an RGBA frame whose pixels
// are each opaque or 0,0,0,0, and the frame's pixels in it (in `packed`):
// palette indices when it has at most 256 colours (the transparent colour,
// when there is one, is entry 0, so that tRNS is one byte; the others
// follow in the order they are met); else RGB, with tRNS making black
// transparent when the frame has transparent pixels but no opaque black.
// False for any other frame, which stays RGBA.
bool Compact(const RgbaImage& image, Layout& layout, std::vector<uint8_t>& packed) {
  constexpr uint32_t kClear = 0;
  const uint32_t kOpaqueBlack = [] {
    const uint8_t black[4] = {0, 0, 0, 255};
    uint32_t key;
    std::memcpy(&key, black, 4);
    return key;
  }();
  // A key no accepted pixel has (its alpha is 1) marks an empty slot.
  const uint32_t kEmpty = [] {
    const uint8_t never[4] = {0, 0, 0, 1};
    uint32_t key;
    std::memcpy(&key, never, 4);
    return key;
  }();
  constexpr uint32_t kSlotBits = 10;
  uint32_t keys[1 << kSlotBits];
  uint8_t values[1 << kSlotBits];
  std::fill(std::begin(keys), std::end(keys), kEmpty);
  const size_t count = size_t(image.width) * size_t(image.height);
  const uint8_t* p = image.pixels.data();
  bool clear = false, black = false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t a = p[i * 4 + 3];
    if (a == 0) {
      uint32_t key;
      std::memcpy(&key, p + i * 4, 4);
      if (key != kClear) return false;
      clear = true;
    } else if (a != 255) {
      return false;
    }
  }
  std::vector<uint32_t> colours;
  if (clear) colours.push_back(kClear);
  packed.resize(count);
  uint32_t last = kEmpty;
  uint8_t lastIndex = 0;
  bool fits = true;
  for (size_t i = 0; i < count && fits; ++i, p += 4) {
    uint32_t key;
    std::memcpy(&key, p, 4);
    if (key != last) {
      uint32_t slot = (key * 0x9E3779B1u) >> (32 - kSlotBits);
      while (keys[slot] != key && keys[slot] != kEmpty) slot = (slot + 1) & ((1 << kSlotBits) - 1);
      if (keys[slot] == kEmpty) {
        if (key == kClear) {
          values[slot] = 0;
        } else if (colours.size() == 256) {
          fits = false;
          break;
        } else {
          values[slot] = uint8_t(colours.size());
          colours.push_back(key);
        }
        keys[slot] = key;
      }
      last = key;
      lastIndex = values[slot];
    }
    packed[i] = lastIndex;
  }
  if (fits) {
    layout.colorType = PNG_COLOR_TYPE_PALETTE;
    layout.pixelBytes = 1;
    layout.palette.resize(colours.size());
    for (size_t k = 0; k < colours.size(); ++k) {
      uint8_t c[4];
      std::memcpy(c, &colours[k], 4);
      layout.palette[k] = png_color{c[0], c[1], c[2]};
    }
    layout.alpha.clear();
    if (clear) layout.alpha.push_back(0);
    return true;
  }
  if (clear) {
    const uint8_t* q = image.pixels.data();
    for (size_t i = 0; i < count && !black; ++i)
      black = std::memcmp(q + i * 4, &kOpaqueBlack, 4) == 0;
    if (black) return false;
  }
  layout.colorType = PNG_COLOR_TYPE_RGB;
  layout.pixelBytes = 3;
  layout.blackClear = clear;
  packed.resize(count * 3);
  const uint8_t* q = image.pixels.data();
  uint8_t* out = packed.data();
  for (size_t i = 0; i < count; ++i, q += 4, out += 3) std::memcpy(out, q, 3);
  return true;
}
}  // namespace

namespace {

// The picture libpng read, as a palette image when it is GIF-like.
PngImage FromState(std::unique_ptr<ReadState> state) {
  PngImage out;
  const int32_t w = int32_t(state->width), h = int32_t(state->height);
  if (state->indexed) {
    // One fully transparent entry and otherwise opaque entries: a GIF-like
    // palette image. Partial transparency needs RGBA.
    std::optional<uint8_t> clear;
    bool simple = true;
    for (size_t i = 0; i < state->alpha.size(); ++i) {
      if (state->alpha[i] == 255) continue;
      if (state->alpha[i] == 0 && !clear) {
        clear = uint8_t(i);
        continue;
      }
      simple = false;
    }
    IndexedImage indexed;
    indexed.width = w;
    indexed.height = h;
    indexed.pixels = std::move(state->pixels);
    indexed.palette = state->palette;
    if (simple) {
      out.image = std::move(indexed);
      out.transparentIndex = clear;
      return out;
    }
    RgbaImage rgba(w, h);
    for (size_t i = 0; i < indexed.pixels.size(); ++i) {
      uint8_t v = indexed.pixels[i];
      Rgb c = v < indexed.palette.size() ? indexed.palette[v] : Rgb{};
      uint8_t* p = rgba.pixels.data() + i * 4;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = v < state->alpha.size() ? state->alpha[v] : 255;
    }
    out.image = std::move(rgba);
    return out;
  }
  RgbaImage rgba;
  rgba.width = w;
  rgba.height = h;
  rgba.pixels = std::move(state->pixels);
  out.image = std::move(rgba);
  return out;
}

PngImage ReadFrom(const std::string& name, const PngSource& source) {
  auto state = std::make_unique<ReadState>();
  if (!ReadInto(source, *state))
    throw Error(name, 0,
                std::string("not a readable PNG file: ") +
                    (state->context.message[0] ? state->context.message : "libpng failed"));
  return FromState(std::move(state));
}

}  // namespace

PngImage ReadPng(const std::string& path) {
  FilePtr file = OpenOrThrow(path, "rb", "cannot open");
  return ReadFrom(path, PngSource{file.get(), nullptr});
}

PngImage ReadPngStream(const std::string& name,
                       const std::function<size_t(uint8_t*, size_t)>& read) {
  return ReadFrom(name, PngSource{nullptr, &read});
}

// An image that ReadPng left indexed is expanded here; one with partial transparency already
// arrives as RGBA.
RgbaImage ReadPngRgba(const std::string& path) {
  PngImage png = ReadPng(path);
  if (auto* rgba = std::get_if<RgbaImage>(&png.image)) return std::move(*rgba);
  return ToRgba(std::get<IndexedImage>(png.image), png.transparentIndex);
}

namespace {

void WriteRgba(const std::string& path, const RgbaImage& image, PngWriteOptions options,
               bool compact) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != size_t(image.width) * size_t(image.height) * 4)
    throw Error(path, 0, "cannot write an empty image as PNG");
  auto state = std::make_unique<WriteState>();
  Layout layout;
  std::vector<uint8_t>& packed = state->buffers.indices;
  const bool compacted = compact && Compact(image, layout, packed);
  const uint8_t* pixels = compacted ? packed.data() : image.pixels.data();
  std::vector<png_bytep> rows(size_t(image.height));
  for (int32_t y = 0; y < image.height; ++y)
    rows[size_t(y)] =
        const_cast<png_bytep>(pixels + size_t(y) * size_t(image.width) * layout.pixelBytes);
  // A large frame's packed pixels are not kept for the thread's next image.
  struct Trim {
    std::vector<uint8_t>& packed;
    ~Trim() {
      if (packed.capacity() > kWholeImageBytes) packed = {};
    }
  } trim{packed};
  PngDestination destination(path, options);
  bool ok = WriteFrom(destination.file(), *state, image.width, image.height, layout, rows);
  destination.Finish(ok, state->context.message);
}

}  // namespace

void WritePngRgba(const std::string& path, const RgbaImage& image) {
  WriteRgba(path, image, PngWriteOptions{}, false);
}

void WritePngFrame(const std::string& path, const RgbaImage& image, PngWriteOptions options) {
  WriteRgba(path, image, options, true);
}

void WritePngIndexed(const std::string& path, const IndexedImage& image,
                     std::optional<uint8_t> transparentIndex) {
  WritePngIndexed(path, image, transparentIndex, PngWriteOptions{});
}

void WritePngIndexed(const std::string& path, const IndexedImage& image,
                     std::optional<uint8_t> transparentIndex, PngWriteOptions options) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != size_t(image.width) * size_t(image.height))
    throw Error(path, 0, "cannot write an empty image as PNG");
  size_t entries = std::max<size_t>(1, std::min<size_t>(256, image.palette.size()));
  for (uint8_t v : image.pixels) entries = std::max(entries, size_t(v) + 1);
  if (transparentIndex) entries = std::max(entries, size_t(*transparentIndex) + 1);
  Layout layout;
  layout.colorType = PNG_COLOR_TYPE_PALETTE;
  layout.pixelBytes = 1;
  layout.palette.assign(entries, png_color{0, 0, 0});
  for (size_t i = 0; i < image.palette.size() && i < entries; ++i)
    layout.palette[i] = png_color{image.palette[i].r, image.palette[i].g, image.palette[i].b};
  if (transparentIndex) {
    layout.alpha.assign(size_t(*transparentIndex) + 1, 255);
    layout.alpha[*transparentIndex] = 0;
  }
  std::vector<png_bytep> rows(size_t(image.height));
  for (int32_t y = 0; y < image.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(image.pixels.data() + size_t(y) * size_t(image.width));
  PngDestination destination(path, options);
  auto state = std::make_unique<WriteState>();
  bool ok = WriteFrom(destination.file(), *state, image.width, image.height, layout, rows);
  destination.Finish(ok, state->context.message);
}

RgbaImage ToRgba(const IndexedImage& image, std::optional<uint8_t> transparentIndex) {
  RgbaImage out(image.width, image.height);
  // Bounded by both buffers, so surplus indices are ignored and pixels without an index stay as
  // constructed.
  for (size_t i = 0; i < image.pixels.size() && i * 4 < out.pixels.size(); ++i) {
    uint8_t v = image.pixels[i];
    uint8_t* p = out.pixels.data() + i * 4;
    if (transparentIndex && v == *transparentIndex) continue;  // stays 0,0,0,0
    Rgb c = v < image.palette.size() ? image.palette[v] : Rgb{};
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = 255;
  }
  return out;
}

}  // namespace Vantor::Gif
