// PNG reading and writing with libpng's low-level interface. Errors inside
// libpng come back through setjmp; everything that must outlive such a jump
// lives in a heap context made before it.
#include "vantor/gif/Png.h"

#include <libdeflate.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Internal.h"
#include "SafeOutput.h"

namespace Vantor::Gif {

namespace {

constexpr uint64_t kMaxPngPixels = uint64_t(1) << 28;

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct PngContext {
  char message[256] = "";
};

void OnPngError(png_structp png, png_const_charp text) {
  auto* context = static_cast<PngContext*>(png_get_error_ptr(png));
  std::snprintf(context->message, sizeof context->message, "%s", text ? text : "libpng error");
  png_longjmp(png, 1);
}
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

struct WriteState {
  PngContext context;
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Held here, not on the stack, so that a jump out of libpng frees them.
  std::vector<uint8_t> filtered;
  std::vector<uint8_t> deflated;
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  ~WriteState() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// The image data as one zlib stream in state.deflated; false with the
// message set when memory runs out.
bool DeflateWhole(WriteState& state, const std::vector<png_bytep>& rows, size_t rowBytes) {
  state.compressor.reset(libdeflate_alloc_compressor(kDeflateLevel));
  if (!state.compressor) {
    std::snprintf(state.context.message, sizeof state.context.message, "out of memory");
    return false;
  }
  state.filtered.resize((rowBytes + 1) * rows.size());
  uint8_t* out = state.filtered.data();
  for (png_bytep row : rows) {
    *out++ = PNG_FILTER_VALUE_NONE;
    std::memcpy(out, row, rowBytes);
    out += rowBytes;
  }
  state.deflated.resize(
      libdeflate_zlib_compress_bound(state.compressor.get(), state.filtered.size()));
  size_t size =
      libdeflate_zlib_compress(state.compressor.get(), state.filtered.data(), state.filtered.size(),
                               state.deflated.data(), state.deflated.size());
  if (size == 0) {  // cannot happen within the bound; a failure all the same
    std::snprintf(state.context.message, sizeof state.context.message, "deflate failed");
    return false;
  }
  state.deflated.resize(size);
  state.filtered = {};
  return true;
}

bool WriteFrom(FILE* file, WriteState& state, int32_t width, int32_t height, bool indexed,
               const std::vector<png_color>* palette, const std::vector<uint8_t>* alpha,
               const std::vector<png_bytep>& rows) {
  state.png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &state.context, OnPngError, OnPngWarning);
  if (!state.png) return false;
  state.info = png_create_info_struct(state.png);
  if (!state.info) return false;
  const size_t rowBytes = size_t(width) * (indexed ? 1 : 4);
  const bool whole = (rowBytes + 1) * size_t(height) <= kWholeImageBytes;
  if (whole && !DeflateWhole(state, rows, rowBytes)) return false;
  if (setjmp(png_jmpbuf(state.png))) return false;
  png_init_io(state.png, file);
  png_set_filter(state.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(state.png, kDeflateLevel);
  png_set_IHDR(state.png, state.info, png_uint_32(width), png_uint_32(height), 8,
               indexed ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (indexed) {
    png_set_PLTE(state.png, state.info, palette->data(), int(palette->size()));
    if (alpha && !alpha->empty())
      png_set_tRNS(state.png, state.info, alpha->data(), int(alpha->size()), nullptr);
  }
  png_write_info(state.png, state.info);
  if (!whole) {
    png_write_image(state.png, const_cast<png_bytepp>(rows.data()));
    png_write_end(state.png, nullptr);
    return true;
  }
  static const png_byte kIdat[5] = "IDAT", kIend[5] = "IEND";
  png_write_chunk(state.png, kIdat, state.deflated.data(), state.deflated.size());
  png_write_chunk(state.png, kIend, nullptr, 0);
  return true;
}

// A stream over the staging file of a safe output.
FilePtr OpenStaging(const detail::SafeOutput& output) {
  int fd = ::dup(output.fd());
  FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!file) {
    int error = errno;
    if (fd >= 0) ::close(fd);
    throw Error(output.target(), 0, "cannot write: " + detail::SystemReason(error));
  }
  return FilePtr(file);
}

void Finish(FilePtr& file, bool ok, const char* message, detail::SafeOutput& output) {
  FILE* raw = file.release();
  bool flushed = std::fflush(raw) == 0 && !std::ferror(raw);
  int error = errno;
  bool closed = std::fclose(raw) == 0;
  if (!closed && flushed) error = errno;
  // libpng reports a failed write as its own message; the system's reason
  // is the one worth showing.
  if (!flushed || !closed)
    throw Error(output.target(), 0, "cannot write: " + detail::SystemReason(error));
  if (!ok) throw Error(output.target(), 0, std::string("cannot write PNG: ") + message);
  output.Commit();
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

RgbaImage ReadPngRgba(const std::string& path) {
  PngImage png = ReadPng(path);
  if (auto* rgba = std::get_if<RgbaImage>(&png.image)) return std::move(*rgba);
  return ToRgba(std::get<IndexedImage>(png.image), png.transparentIndex);
}

void WritePngRgba(const std::string& path, const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != size_t(image.width) * size_t(image.height) * 4)
    throw Error(path, 0, "cannot write an empty image as PNG");
  std::vector<png_bytep> rows(size_t(image.height));
  for (int32_t y = 0; y < image.height; ++y)
    rows[size_t(y)] =
        const_cast<png_bytep>(image.pixels.data() + size_t(y) * size_t(image.width) * 4);
  detail::SafeOutput output(path, detail::SafeOutput::Kind::NewFile);
  FilePtr file = OpenStaging(output);
  auto state = std::make_unique<WriteState>();
  bool ok = WriteFrom(file.get(), *state, image.width, image.height, false, nullptr, nullptr, rows);
  Finish(file, ok, state->context.message, output);
}

void WritePngIndexed(const std::string& path, const IndexedImage& image,
                     std::optional<uint8_t> transparentIndex) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != size_t(image.width) * size_t(image.height))
    throw Error(path, 0, "cannot write an empty image as PNG");
  size_t entries = std::max<size_t>(1, std::min<size_t>(256, image.palette.size()));
  for (uint8_t v : image.pixels) entries = std::max(entries, size_t(v) + 1);
  if (transparentIndex) entries = std::max(entries, size_t(*transparentIndex) + 1);
  std::vector<png_color> palette(entries, png_color{0, 0, 0});
  for (size_t i = 0; i < image.palette.size() && i < entries; ++i)
    palette[i] = png_color{image.palette[i].r, image.palette[i].g, image.palette[i].b};
  std::vector<uint8_t> alpha;
  if (transparentIndex) {
    alpha.assign(size_t(*transparentIndex) + 1, 255);
    alpha[*transparentIndex] = 0;
  }
  std::vector<png_bytep> rows(size_t(image.height));
  for (int32_t y = 0; y < image.height; ++y)
    rows[size_t(y)] = const_cast<png_bytep>(image.pixels.data() + size_t(y) * size_t(image.width));
  detail::SafeOutput output(path, detail::SafeOutput::Kind::NewFile);
  FilePtr file = OpenStaging(output);
  auto state = std::make_unique<WriteState>();
  bool ok = WriteFrom(file.get(), *state, image.width, image.height, true, &palette, &alpha, rows);
  Finish(file, ok, state->context.message, output);
}

RgbaImage ToRgba(const IndexedImage& image, std::optional<uint8_t> transparentIndex) {
  RgbaImage out(image.width, image.height);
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
