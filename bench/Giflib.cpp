/*
 * Runs giflib on memory buffers: callbacks read from a Source or append to a Sink, passed as
 * giflib's user data. Two decoders turn rows into checksums, a counter walks the records, and an
 * encoder and an importer convert between Picture and GIF bytes. GiflibDecodeSlurp and
 * GiflibDecodeLines share the RowTerm and FoldPage steps, so their checksums agree for a file both
 * decode when no index is changed by masking.
 */
#include "Giflib.h"

#include <gif_lib.h>

#include <cstring>
#include <memory>
#include <string>

#include "Checksum.h"

namespace bench {
namespace {

struct Source {
  const std::vector<uint8_t>* bytes;
  size_t at;
};

// Hands over what is left when giflib asks for more. The short count is how giflib notices the end
// of the input and fails the call.
int ReadFromMemory(GifFileType* gif, GifByteType* buffer, int n) {
  auto* source = static_cast<Source*>(gif->UserData);
  const size_t left = source->bytes->size() - source->at;
  const size_t count = n < 0 ? 0 : (size_t(n) < left ? size_t(n) : left);
  std::memcpy(buffer, source->bytes->data() + source->at, count);
  source->at += count;
  return int(count);
}

// out may be null: the bytes are then counted and dropped.
struct Sink {
  std::vector<uint8_t>* out;
  uint64_t count;
};

int WriteToMemory(GifFileType* gif, const GifByteType* buffer, int n) {
  auto* sink = static_cast<Sink*>(gif->UserData);
  if (sink->out != nullptr) sink->out->insert(sink->out->end(), buffer, buffer + n);
  sink->count += uint64_t(n);
  return n;
}

// unique_ptr skips the deleter for a null handle, so a failed Open needs no cleanup, and early
// returns in the decoders still close the file.
struct Closer {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using Decoder = std::unique_ptr<GifFileType, Closer>;

// The handle keeps this pointer for later reads, so the Source must outlive it; callers declare
// the Source first.
Decoder Open(Source* source) {
  int error = 0;
  return Decoder(DGifOpen(source, ReadFromMemory, &error));
}

// A colour map of 2^bits entries from a palette (missing entries black).
ColorMapObject* MakeMap(const std::vector<Rgb>& palette, int bits) {
  const int count = 1 << bits;
  ColorMapObject* map = GifMakeMapObject(count, nullptr);
  for (int i = 0; i < count; ++i) {
    const Rgb c = size_t(i) < palette.size() ? palette[size_t(i)] : Rgb{0, 0, 0};
    map->Colors[i] = GifColorType{c.r, c.g, c.b};
  }
  return map;
}

}  // namespace

// Decodes the whole file, then hashes the pages. DGifSlurp puts interlaced rows back into display
// order, so y is the display row here. pageBits, when given, needs one entry per image; a
// different count returns before a row is hashed.
DecodeResult GiflibDecodeSlurp(const std::vector<uint8_t>& bytes,
                               const std::vector<int>* pageBits) {
  DecodeResult result;
  Source source{&bytes, 0};
  Decoder gif = Open(&source);
  if (!gif || DGifSlurp(gif.get()) != GIF_OK) return result;
  if (pageBits != nullptr && pageBits->size() != size_t(gif->ImageCount)) return result;
  std::vector<uint8_t> masked;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    const int width = image.ImageDesc.Width, height = image.ImageDesc.Height;
    const int bits = pageBits != nullptr ? (*pageBits)[size_t(i)] : 8;
    uint64_t pageSum = 0;
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = image.RasterBits + size_t(y) * size_t(width);
      // Keeps the low bits of each index, working on a copy so giflib's raster stays as decoded:
      // with 4 bits the mask is 15 and index 31 becomes 15.
      if (bits < 8) {
        masked.assign(row, row + width);
        for (uint8_t& p : masked) p &= uint8_t((1u << bits) - 1);
        row = masked.data();
      }
      pageSum += RowTerm(RowHash(row, size_t(width)), y);
    }
    // FoldPage mixes in the sum so far, so page order matters, unlike row order within a page.
    result.checksum = FoldPage(result.checksum, pageSum, width, height);
    result.pixels += uint64_t(width) * uint64_t(height);
  }
  result.pages = gif->ImageCount;
  result.ok = true;
  return result;
}

// Decodes row by row into one reused buffer, so finished pages are not kept in memory.
DecodeResult GiflibDecodeLines(const std::vector<uint8_t>& bytes) {
  DecodeResult result;
  Source source{&bytes, 0};
  Decoder gif = Open(&source);
  if (!gif) return result;
  std::vector<GifPixelType> row;
  GifRecordType type = UNDEFINED_RECORD_TYPE;
  do {
    if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return result;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) != GIF_OK) return result;
      const int width = gif->Image.Width, height = gif->Image.Height;
      if (row.size() < size_t(width)) row.resize(size_t(width));
      uint64_t pageSum = 0;
      bool failed = false;
      // Rows arrive in stored order and y is the display row: an interlaced page of height 10
      // delivers 0, 8, 4, 2, 6, 1, 3, 5, 7, 9. The visit cannot stop the loop, so after a failure
      // the flag turns the remaining calls into no-ops.
      ForEachStoredRow(height, gif->Image.Interlace, [&](int y) {
        if (failed || DGifGetLine(gif.get(), row.data(), width) != GIF_OK) {
          failed = true;
          return;
        }
        pageSum += RowTerm(RowHash(row.data(), size_t(width)), y);
      });
      if (failed) return result;
      result.checksum = FoldPage(result.checksum, pageSum, width, height);
      result.pixels += uint64_t(width) * uint64_t(height);
      ++result.pages;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) return result;
      // Sub-blocks must be read to the null that ends them, or the next record type would be read
      // from the middle of the extension.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) return result;
    }
  } while (type != TERMINATE_RECORD_TYPE);
  result.ok = true;
  return result;
}

// Walks the compressed blocks without decompressing them. A page counts once its data has ended,
// so one cut short gives -1, which also keeps failure apart from a file with no image.
int GiflibCountPages(const std::vector<uint8_t>& bytes) {
  Source source{&bytes, 0};
  Decoder gif = Open(&source);
  if (!gif) return -1;
  int pages = 0;
  GifRecordType type = UNDEFINED_RECORD_TYPE;
  do {
    if (DGifGetRecordType(gif.get(), &type) != GIF_OK) return -1;
    GifByteType* block = nullptr;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      int codeSize = 0;
      if (DGifGetImageDesc(gif.get()) != GIF_OK) return -1;
      if (DGifGetCode(gif.get(), &codeSize, &block) != GIF_OK) return -1;
      while (block != nullptr)
        if (DGifGetCodeNext(gif.get(), &block) != GIF_OK) return -1;
      ++pages;
    } else if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      if (DGifGetExtension(gif.get(), &code, &block) != GIF_OK) return -1;
      while (block != nullptr)
        if (DGifGetExtensionNext(gif.get(), &block) != GIF_OK) return -1;
    }
  } while (type != TERMINATE_RECORD_TYPE);
  return pages;
}

// Returns the number of bytes written, or 0 on failure, when out may already hold part of the
// file.
uint64_t GiflibEncode(const Picture& picture, std::vector<uint8_t>* out) {
  Sink sink{out, 0};
  int error = 0;
  GifFileType* gif = EGifOpen(&sink, WriteToMemory, &error);
  if (gif == nullptr) return 0;
  EGifSetGifVersion(gif, true);
  bool ok = true;
  ColorMapObject* global = MakeMap(picture.global, picture.bitsPerPixel);
  ok = EGifPutScreenDesc(gif, picture.screenWidth, picture.screenHeight, picture.bitsPerPixel, 0,
                         global) == GIF_OK;
  // giflib keeps its own copy of the map, so this one can go whether or not the call succeeded.
  GifFreeMapObject(global);
  if (ok && picture.loop) {
    // Sub-block id 1 and a 16-bit loop count of 0, which means repeat without end.
    static const uint8_t kLoop[3] = {1, 0, 0};
    ok = EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, 11, "NETSCAPE2.0") == GIF_OK &&
         EGifPutExtensionBlock(gif, 3, kLoop) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
  }
  std::vector<GifPixelType> row;
  for (const Page& page : picture.pages) {
    if (!ok) break;
    // A graphics control extension applies to the image that follows it, so it goes out before the
    // descriptor.
    GraphicsControlBlock control{};
    control.DisposalMode = page.disposal;
    control.DelayTime = int(page.delayCs);
    control.TransparentColor = page.transparent >= 0 ? page.transparent : NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    EGifGCBToExtension(&control, extension);
    ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, extension) == GIF_OK;
    ColorMapObject* local =
        page.palette.empty() ? nullptr : MakeMap(page.palette, picture.bitsPerPixel);
    ok = ok && EGifPutImageDesc(gif, page.left, page.top, page.width, page.height, page.interlaced,
                                local) == GIF_OK;
    if (local != nullptr) GifFreeMapObject(local);
    // EGifPutLine takes the rows in the order they are stored.
    row.resize(size_t(page.width));
    ForEachStoredRow(page.height, page.interlaced, [&](int y) {
      if (!ok) return;
      // EGifPutLine may mask the line in place, so it gets a copy and the picture stays untouched.
      std::memcpy(row.data(), page.pixels.data() + size_t(y) * size_t(page.width), row.size());
      ok = EGifPutLine(gif, row.data(), page.width) == GIF_OK;
    });
  }
  if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
  return ok ? sink.count : 0;
}

bool PictureFromGif(const std::vector<uint8_t>& bytes, Picture* picture, std::string* error) {
  Source source{&bytes, 0};
  Decoder gif = Open(&source);
  if (!gif) {
    *error = "giflib cannot open it";
    return false;
  }
  if (DGifSlurp(gif.get()) != GIF_OK) {
    *error = std::string("giflib rejects it: ") + GifErrorString(gif->Error);
    return false;
  }
  if (gif->ImageCount < 1) {
    *error = "no image";
    return false;
  }
  // A Picture has one depth for its tables, so the deepest one decides: a 4-bit global table with
  // a 6-bit local table gives bits = 6 and 64 entries in both, the added ones black.
  int bits = gif->SColorMap != nullptr ? gif->SColorMap->BitsPerPixel : 1;
  for (int i = 0; i < gif->ImageCount; ++i) {
    const ColorMapObject* map = gif->SavedImages[i].ImageDesc.ColorMap;
    if (map != nullptr && map->BitsPerPixel > bits) bits = map->BitsPerPixel;
  }
  picture->screenWidth = gif->SWidth;
  picture->screenHeight = gif->SHeight;
  picture->bitsPerPixel = bits;
  // Taken from the page count, not from a loop extension in the file.
  picture->loop = gif->ImageCount > 1;
  picture->global.assign(size_t(1) << bits, Rgb{0, 0, 0});
  if (gif->SColorMap != nullptr)
    for (int i = 0; i < gif->SColorMap->ColorCount && i < 256; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      picture->global[size_t(i)] = Rgb{c.Red, c.Green, c.Blue};
    }
  const uint8_t mask = uint8_t((1u << bits) - 1);
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& image = gif->SavedImages[i];
    Page page;
    page.width = image.ImageDesc.Width;
    page.height = image.ImageDesc.Height;
    page.left = image.ImageDesc.Left;
    page.top = image.ImageDesc.Top;
    page.interlaced = image.ImageDesc.Interlace;
    const size_t count = size_t(page.width) * size_t(page.height);
    page.pixels.assign(image.RasterBits, image.RasterBits + count);
    for (uint8_t& p : page.pixels) p &= mask;  // the saver takes indices below 2^bits
    if (const ColorMapObject* map = image.ImageDesc.ColorMap) {
      page.palette.assign(size_t(1) << bits, Rgb{0, 0, 0});
      for (int k = 0; k < map->ColorCount && k < 256; ++k)
        page.palette[size_t(k)] =
            Rgb{map->Colors[k].Red, map->Colors[k].Green, map->Colors[k].Blue};
    }
    GraphicsControlBlock control{};
    // Without a control extension the call fails and the page keeps its defaults: no delay, no
    // transparent index, disposal 0.
    if (DGifSavedExtensionToGCB(gif.get(), i, &control) == GIF_OK) {
      page.delayCs = uint32_t(control.DelayTime);
      page.transparent = control.TransparentColor;
      page.disposal = control.DisposalMode;
    }
    picture->pages.push_back(std::move(page));
  }
  return true;
}

}  // namespace bench
