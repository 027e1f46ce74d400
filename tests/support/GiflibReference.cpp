/*
 * Builds the expected side of GIF tests from giflib and finds the sample files to run them on.
 * GiflibDecode reads a file in one go and gives pages only if all of it decodes, whereas
 * GiflibRecover walks record by record and keeps the pages finished before an error. Both read
 * from memory and copy what they need out of giflib's structures before closing the handle.
 * ReferenceFrames then composites such pages into RGBA frames. LargestImagePixels parses the bytes
 * without giflib, so a size can be checked before anything is decoded.
 */
#include "GiflibReference.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace testgif {

namespace {

struct MemoryReader {
  const Bytes* data;
  size_t position;
};

// giflib's read callback. Near the end of the data it returns fewer bytes than wanted, and 0 once
// none are left, which giflib takes as a read failure. The position never passes the data's size,
// so the subtraction cannot wrap.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  if (wanted <= 0) return 0;
  size_t left = reader->data->size() - reader->position;
  size_t n = std::min(left, size_t(wanted));
  if (n > 0) std::memcpy(out, reader->data->data() + reader->position, n);
  reader->position += n;
  return int(n);
}

// Copies the colours, since the map belongs to giflib and goes away with the handle. A missing map
// gives an empty palette.
std::vector<Rgb> Palette(const ColorMapObject* map) {
  std::vector<Rgb> colors;
  if (map == nullptr || map->Colors == nullptr) return colors;
  for (int i = 0; i < map->ColorCount; ++i) {
    const GifColorType& c = map->Colors[i];
    colors.push_back(Rgb{c.Red, c.Green, c.Blue});
  }
  return colors;
}

// The loop count sits in the sub-block after the application identifier, so a match needs a
// following continuation block of at least 3 bytes. The index check comes before that block is
// read.
bool IsLoopBlock(const ExtensionBlock* blocks, int count, int i) {
  return blocks[i].Function == APPLICATION_EXT_FUNC_CODE && blocks[i].ByteCount == 11 &&
         std::memcmp(blocks[i].Bytes, "NETSCAPE2.0", 11) == 0 && i + 1 < count &&
         blocks[i + 1].Function == CONTINUE_EXT_FUNC_CODE && blocks[i + 1].ByteCount >= 3;
}

// First loop count found in one list of extension blocks, or -1.
int LoopCountIn(const ExtensionBlock* blocks, int count) {
  for (int i = 0; i < count; ++i) {
    if (IsLoopBlock(blocks, count, i)) {
      const GifByteType* data = blocks[i + 1].Bytes;
      // Byte 0 is the sub-block's id; the count follows, low byte first, so 01 2C 01 gives 0x012C
      // = 300.
      return data[1] | data[2] << 8;
    }
  }
  return -1;
}

}  // namespace

namespace {

// giflib keeps an extension as its first sub-block under the label and
// each further one as a continuation; the block's bytes are rebuilt here.
std::vector<Bytes> RebuiltExtensions(const ExtensionBlock* blocks, int count) {
  // A block with a label of its own closes the entry before it with a zero terminator and starts a
  // new one; a continuation only adds its length and bytes. A comment "abc" comes out as 21 FE 03
  // 61 62 63 00. The last entry has no successor to close it, so it is closed after the loop.
  std::vector<Bytes> out;
  for (int e = 0; e < count; ++e) {
    const ExtensionBlock& b = blocks[e];
    if (b.Function != CONTINUE_EXT_FUNC_CODE || out.empty()) {
      if (!out.empty()) out.back().push_back(0);
      out.push_back({0x21, uint8_t(b.Function)});
    }
    out.back().push_back(uint8_t(b.ByteCount));
    out.back().insert(out.back().end(), b.Bytes, b.Bytes + b.ByteCount);
  }
  if (!out.empty()) out.back().push_back(0);
  return out;
}

}  // namespace

RefFile GiflibDecode(const Bytes& file) {
  RefFile ref;
  MemoryReader reader{&file, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
  if (gif == nullptr) {
    ref.error = error;
    return ref;
  }
  // Error, screen size and global palette are filled in even when this fails; pages and loop count
  // are not.
  bool slurped = DGifSlurp(gif) == GIF_OK;
  ref.error = gif->Error;
  ref.screenWidth = gif->SWidth;
  ref.screenHeight = gif->SHeight;
  ref.globalPalette = Palette(gif->SColorMap);
  if (slurped) {
    ref.ok = true;
    for (int n = 0; n < gif->ImageCount; ++n) {
      const SavedImage& image = gif->SavedImages[n];
      const GifImageDesc& desc = image.ImageDesc;
      RefPage page;
      page.left = desc.Left;
      page.top = desc.Top;
      page.width = desc.Width;
      page.height = desc.Height;
      page.interlaced = desc.Interlace;
      page.palette = desc.ColorMap != nullptr ? Palette(desc.ColorMap) : ref.globalPalette;
      // DGifSlurp (giflib 5.1 and later) reads interlaced images pass by pass
      // into their display rows, so RasterBits is already in display order.
      size_t size = size_t(desc.Width) * size_t(desc.Height);
      if (image.RasterBits != nullptr)
        page.raster.assign(image.RasterBits, image.RasterBits + size);
      GraphicsControlBlock control;
      // Without a usable control block the page keeps RefPage's defaults: no delay, disposal 0 and
      // transparent index -1.
      if (DGifSavedExtensionToGCB(gif, n, &control) == GIF_OK) {
        for (int e = 0; e < image.ExtensionBlockCount; ++e) {
          if (image.ExtensionBlocks[e].Function == GRAPHICS_EXT_FUNC_CODE) page.hasControl = true;
        }
        if (page.hasControl) {
          page.delayCs = control.DelayTime;
          page.disposal = control.DisposalMode;
          page.transparent = control.TransparentColor;
          page.userInput = control.UserInputFlag;
        }
      }
      // Pages are searched in file order and the trailing extensions last, so the first loop block
      // in the file wins.
      if (ref.loopCount < 0)
        ref.loopCount = LoopCountIn(image.ExtensionBlocks, image.ExtensionBlockCount);
      page.extensions = RebuiltExtensions(image.ExtensionBlocks, image.ExtensionBlockCount);
      ref.pages.push_back(std::move(page));
    }
    if (ref.loopCount < 0)
      ref.loopCount = LoopCountIn(gif->ExtensionBlocks, gif->ExtensionBlockCount);
    ref.trailingExtensions = RebuiltExtensions(gif->ExtensionBlocks, gif->ExtensionBlockCount);
  }
  DGifCloseFile(gif, &error);
  return ref;
}

RefFile GiflibRecover(const Bytes& file) {
  RefFile ref;
  MemoryReader reader{&file, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
  if (gif == nullptr) {
    ref.error = error;
    return ref;
  }
  ref.screenWidth = gif->SWidth;
  ref.screenHeight = gif->SHeight;
  ref.globalPalette = Palette(gif->SColorMap);
  // Filled by a graphic control extension, copied into the next image's page and then reset, so
  // one block never affects two pages. A second control block before the same image overwrites the
  // first.
  RefPage control;  // the graphic control block waiting for its page
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) break;
    if (type == TERMINATE_RECORD_TYPE) {
      ref.ok = true;
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) break;
      // giflib hands over a sub-block with its length in block[0], so the data starts at block[1].
      // Flags of 0x09 give disposal (9 >> 2) & 7 = 2, no user input and, as bit 0 is set, a
      // transparent index from block[4].
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        control.hasControl = true;
        control.disposal = (block[1] >> 2) & 7;
        control.userInput = (block[1] & 2) != 0;
        control.delayCs = block[2] | block[3] << 8;
        control.transparent = (block[1] & 1) ? block[4] : -1;
      }
      bool failed = false;
      // The remaining sub-blocks must be read up to the terminator, or the next record type would
      // be taken from the middle of the extension.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
          failed = true;
          break;
        }
      if (failed) break;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) == GIF_ERROR) break;
    const GifImageDesc& desc = gif->Image;
    RefPage page = control;
    control = RefPage{};
    page.left = desc.Left;
    page.top = desc.Top;
    page.width = desc.Width;
    page.height = desc.Height;
    page.interlaced = desc.Interlace;
    page.palette = desc.ColorMap != nullptr ? Palette(desc.ColorMap) : ref.globalPalette;
    page.raster.assign(size_t(desc.Width) * size_t(desc.Height), 0);
    std::vector<int> rows;
    if (desc.Interlace) {
      // DGifGetLine returns rows in stream order, so each is written to the display row it belongs
      // to. For a height of 8 that order is 0, 4, 2, 6, 1, 3, 5, 7.
      rows = InterlacedRowOrder(desc.Height);
    } else {
      for (int y = 0; y < desc.Height; ++y) rows.push_back(y);
    }
    bool whole = true;
    for (int y : rows) {
      if (DGifGetLine(gif, page.raster.data() + size_t(y) * size_t(desc.Width), desc.Width) ==
          GIF_ERROR) {
        whole = false;
        break;
      }
      // Counts rows of the current page only. A failure on the sixth row leaves 5 here and drops
      // the page, while a whole page sets it back to 0.
      ++ref.cutPageRows;
    }
    if (!whole) break;
    ref.cutPageRows = 0;
    ref.pages.push_back(std::move(page));
  }
  ref.error = gif->Error;
  DGifCloseFile(gif, &error);
  return ref;
}

uint64_t LargestImagePixels(const Bytes& file) {
  auto u16 = [&](size_t at) { return uint32_t(file[at] | file[at + 1] << 8); };
  // Bytes in a colour table, or 0 when flag bit 7 is clear. Flags of 0x81 give 3 << 2 = 12 bytes,
  // which is four entries.
  auto table = [](uint8_t flags) { return (flags & 0x80) ? size_t(3) << ((flags & 7) + 1) : 0; };
  // Steps over data sub-blocks from at; the file's size when they run past it.
  auto skipSubBlocks = [&](size_t at) {
    while (at < file.size() && file[at] != 0) at += size_t(file[at]) + 1;
    return at + 1;
  };
  if (file.size() < 13) return 0;
  uint64_t largest = 0;
  // The 6-byte signature and 7-byte screen descriptor make 13; byte 10 holds the flags that size
  // the global table.
  size_t at = 13 + table(file[10]);
  while (at < file.size()) {
    if (file[at] == 0x21 && at + 1 < file.size()) {
      at = skipSubBlocks(at + 2);
    } else if (file[at] == 0x2C && at + 10 <= file.size()) {
      // Width and height lie 5 and 7 bytes into the descriptor. The size counts before the image
      // data is stepped over, so an image with cut-off data is still included. The product is
      // formed in 64 bits, as 65535 x 65535 is close to the 32-bit limit.
      largest = std::max(largest, uint64_t(u16(at + 5)) * u16(at + 7));
      // Skips the 10 descriptor bytes, the local table and the code size byte to reach the first
      // data sub-block.
      at = skipSubBlocks(at + 10 + table(file[at + 9]) + 1);
    } else {
      break;
    }
  }
  return largest;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

const char* const kCorpusRoots[] = {VANTOR_TEST_CORPUS_DIR, VANTOR_CORPUS_DIR};

// GIF files under root as paths relative to it, sorted.
std::vector<std::string> GifFilesUnder(const std::string& root) {
  std::vector<std::string> files;
  std::error_code ec;
  // A set that is not present simply contributes no files.
  if (!std::filesystem::is_directory(root, ec)) return files;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    char magic[3] = {};
    if (in.read(magic, 3) && std::memcmp(magic, "GIF", 3) == 0)
      files.push_back(std::filesystem::relative(it->path(), root).generic_string());
  }
  // Directory iteration has no fixed order; sorting makes test runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

std::vector<std::string> CorpusGifFiles() {
  std::vector<std::string> files;
  std::set<std::string> seen;
  for (const char* root : kCorpusRoots) {
    for (const std::string& relative : GifFilesUnder(root)) {
      // Duplicates are recognised by relative path, so a file held by both sets is listed once,
      // under the first root.
      if (seen.insert(relative).second) files.push_back(std::string(root) + "/" + relative);
    }
  }
  return files;
}

std::string CorpusPath(const std::string& relative) {
  std::error_code ec;
  for (const char* root : kCorpusRoots) {
    const std::string path = std::string(root) + "/" + relative;
    if (std::filesystem::exists(path, ec)) return path;
  }
  return {};
}

std::string FirstCorpusPath(std::initializer_list<const char*> candidates) {
  for (const char* relative : candidates) {
    std::string path = CorpusPath(relative);
    if (!path.empty()) return path;
  }
  return {};
}

std::string CorpusRelative(const std::string& path) {
  for (const char* root : kCorpusRoots) {
    const std::string prefix = std::string(root) + "/";
    // True only when the path starts with the prefix; a path under neither root is returned
    // unchanged.
    if (path.rfind(prefix, 0) == 0) return path.substr(prefix.size());
  }
  return path;
}

// Frames are RGBA, four bytes per pixel, each the size of the whole screen. A frame is stored
// before its page's disposal is applied, so disposal shows only from the next frame on.
std::vector<Bytes> ReferenceFrames(const testgif::RefFile& ref, unsigned rules) {
  const int w = ref.screenWidth, h = ref.screenHeight;
  Bytes canvas(size_t(w) * size_t(h) * 4, 0);
  std::vector<Bytes> frames;
  for (const testgif::RefPage& page : ref.pages) {
    const Bytes before = canvas;
    // Clips pages that reach over the right or bottom edge: on a screen 10 wide, a page at left 8
    // draws only its columns 0 and 1.
    auto onScreen = [&](int x, int y) { return page.left + x < w && page.top + y < h; };
    auto at = [&](int x, int y) {
      return &canvas[(size_t(page.top + y) * size_t(w) + size_t(page.left + x)) * 4];
    };
    for (int y = 0; y < page.height; ++y)
      for (int x = 0; x < page.width; ++x) {
        if (!onScreen(x, y)) continue;
        const uint8_t index = page.raster[size_t(y) * size_t(page.width) + size_t(x)];
        const bool past = index >= page.palette.size();
        // A transparent value of -1 matches no index. An index beyond the table is skipped only if
        // both see-through rules are on; otherwise it is painted opaque black.
        if (index == page.transparent && (rules & kSeeThrough) &&
            (!past || (rules & kSeeThroughPastTable)))
          continue;
        const testgif::Rgb c = past ? testgif::Rgb{0, 0, 0} : page.palette[index];
        uint8_t* p = at(x, y);
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
      }
    frames.push_back(canvas);
    if (page.disposal == 2 && (rules & kClear)) {
      for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
          if (onScreen(x, y)) std::fill_n(at(x, y), 4, 0);
    } else if (page.disposal == 3 && (rules & kRestore)) {
      // Puts back the whole canvas as copied before this page drew, which also keeps what earlier
      // pages left there.
      canvas = before;
    }
  }
  return frames;
}

}  // namespace testgif
