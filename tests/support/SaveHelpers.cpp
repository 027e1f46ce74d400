/*
 * Plays the host's side of a save and takes the saved bytes apart again. SaveHost copies the image
 * and settings into one Context and points the dispatch record at it. Run passes that record to
 * fltSave, whose callbacks find the Context again, check their arguments and log the calls in its
 * SaveResult, while Row serves rows that PackStorageRows laid out beforehand. RandomImage makes
 * input for such saves; ReadSubBlocks joins the data of a block chain, which TraceCodeStream can
 * then decode.
 */
#include "SaveHelpers.h"

#include <cstring>
#include <random>

#include "FilterHarness.h"
#include "Gif.h"
#include "VantorHost.h"

namespace testgif {

namespace {

// Prepare and Row compare this with the value they receive. Its upper half is not zero, so a
// filter that cut it to 32 bits would be noticed.
constexpr uint64_t kHostData2 = 0x5A5A0000C3C3F00Full;

// The bitmap handed to the filter sits at the start of this holder, so the
// release callback (which gets no host value) finds its owner from it.
struct BitmapHolder {
  _BITMAPHANDLE bitmap;
  SaveHost::Context* owner;
};
// FromBitmap casts the bitmap's address to its holder, which works only while the bitmap comes
// first. It must be given this very record, not a copy.
static_assert(offsetof(BitmapHolder, bitmap) == 0);

}  // namespace

// The records point at one another and into the strings here, so a Context must stay at one
// address; SaveHost keeps it on the heap and cannot be copied.
struct SaveHost::Context {
  BitmapHolder holder{};
  _SAVEDISPATCH dispatch{};
  GifSaveOptions options{};
  _HOSTCOMMENT comments{};
  _SAVEFILESTRUCT saveFile{};
  std::u16string name;
  std::string comment;
  std::vector<uint8_t> storage;  // packed rows, storage order
  SaveSettings settings;
  SaveResult result;
  bool prepared = false;
};

namespace {

SaveHost::Context* FromBitmap(_BITMAPHANDLE* bitmap) {
  return reinterpret_cast<BitmapHolder*>(bitmap)->owner;
}

int32_t Prepare(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** prepared, int32_t bitsPerPixel,
                uint32_t* flags, uint64_t zero, int32_t one, uint64_t hostData1, uint64_t hostData2,
                _SAVEFILESTRUCT** saveFile) {
  auto* c = reinterpret_cast<SaveHost::Context*>(hostData1);
  c->result.prepareCalls++;
  // A wrong argument is only recorded, and the call goes on. rowArgsOk therefore covers all three
  // callbacks, not just Row.
  if (c != FromBitmap(bitmap) || hostData2 != kHostData2 || zero != 0 || one != 1 ||
      bitsPerPixel != c->dispatch.BitsPerPixel || flags == nullptr || prepared == nullptr ||
      saveFile == nullptr)
    c->result.rowArgsOk = false;
  // A result below 1 plays a refusing host: it returns before any output is stored.
  if (c->settings.prepareResult < 1) return c->settings.prepareResult;
  if (c->settings.prepareSetsFlags) *flags = c->settings.preparedFlags;
  *prepared = bitmap;
  *saveFile = &c->saveFile;
  c->prepared = true;
  return c->settings.prepareResult;
}

int32_t Release(_BITMAPHANDLE* bitmap, _BITMAPHANDLE** prepared, uint32_t* flags, uint64_t zero,
                _SAVEFILESTRUCT** saveFile) {
  SaveHost::Context* c = FromBitmap(bitmap);
  c->result.releaseCalls++;
  // The filter must hand back the same bitmap and save file pointers that Prepare gave it.
  if (prepared == nullptr || *prepared != bitmap || flags == nullptr || zero != 0 ||
      saveFile == nullptr || *saveFile != &c->saveFile)
    c->result.rowArgsOk = false;
  return 1;
}

int32_t Row(_BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared, uint8_t* row, int32_t storageRow,
            int32_t rowCount, uint32_t flags, uint64_t hostData1, uint64_t hostData2,
            _SAVEFILESTRUCT* saveFile) {
  auto* c = reinterpret_cast<SaveHost::Context*>(hostData1);
  // Calls are numbered from 0 and logged before any failure, so a failing call still counts. The
  // default failRowCall of -1 matches no call.
  int call = c->result.rowCalls++;
  c->result.rowsRequested.push_back(storageRow);
  c->result.rowFlags.push_back(flags);
  if (c != FromBitmap(bitmap) || prepared != bitmap || hostData2 != kHostData2 || rowCount != 1 ||
      saveFile != &c->saveFile || row == nullptr)
    c->result.rowArgsOk = false;
  if (call == c->settings.failRowCall) return c->settings.rowFailResult;
  if (storageRow < 0 || storageRow >= bitmap->Height) {
    c->result.rowArgsOk = false;
    return FILTER_READ_FAILED;
  }
  // No flipping is needed here, as storage is already in storage order: with 4 bytes per line, row
  // 3 starts at byte 12.
  std::memcpy(row, c->storage.data() + size_t(storageRow) * bitmap->BytesPerLine,
              bitmap->BytesPerLine);
  return 1;
}

}  // namespace

uint32_t PackedBytesPerLine(int width, int bitsPerPixel) {
  return Vantor::Harness::PaddedBytesPerLine(width, bitsPerPixel);
}

std::vector<uint8_t> PackStorageRows(const IndexedImage& image, int bitsPerPixel, int rowOrder,
                                     uint32_t bytesPerLine) {
  // The rows must start as zeros, because the packing below only sets bits.
  std::vector<uint8_t> rows(size_t(bytesPerLine) * size_t(image.height), 0);
  for (int y = 0; y < image.height; ++y) {
    // In a bottom-up image of height 3, display row 0 becomes storage row 2.
    int storage = rowOrder == ROW_ORDER_BOTTOM_UP ? image.height - 1 - y : y;
    uint8_t* out = rows.data() + size_t(storage) * bytesPerLine;
    const uint8_t* in = image.pixels.data() + size_t(y) * size_t(image.width);
    for (int x = 0; x < image.width; ++x) {
      if (bitsPerPixel >= 8) {
        out[x] = in[x];
        continue;
      }
      // Most significant bit first; pixels may straddle bytes.
      for (int k = 0; k < bitsPerPixel; ++k) {
        // At 3 bits per pixel, pixel 2 takes bits 6, 7 and 8. The value 5 (binary 101) sets 0x02
        // in byte 0 and 0x80 in byte 1.
        size_t bit = size_t(x) * size_t(bitsPerPixel) + size_t(k);
        if ((in[x] >> (bitsPerPixel - 1 - k)) & 1) out[bit >> 3] |= uint8_t(0x80u >> (bit & 7));
      }
    }
  }
  return rows;
}

SaveHost::SaveHost(const std::u16string& name, const IndexedImage& image,
                   const SaveSettings& settings)
    : context_(std::make_unique<Context>()) {
  Context& c = *context_;
  c.settings = settings;
  c.name = name;
  c.comment = settings.comment;
  c.holder.owner = &c;

  _BITMAPHANDLE& b = c.holder.bitmap;
  b.Width = image.width;
  b.Height = image.height;
  // The bitmap's depth is held within 1 to 8 so that the rows can be packed, while the dispatch
  // record keeps the depth asked for. A test can thus ask for 24 and still have valid 8-bit rows
  // behind it.
  b.BitsPerPixel = settings.bitsPerPixel > 8 ? 8 : settings.bitsPerPixel;
  if (b.BitsPerPixel < 1) b.BitsPerPixel = 1;
  b.BytesPerLine = PackedBytesPerLine(image.width, b.BitsPerPixel);
  b.RowOrder = settings.rowOrder;
  b.Left = image.left;
  b.Top = image.top;
  b.Delay = image.delayMs;
  b.DisposalMethod = image.disposal;
  if (image.transparent >= 0) {
    b.Flags |= BITMAP_TRANSPARENT;
    b.TransparentColor = COLOR_INDEX_FLAG | uint32_t(image.transparent & 0xFF);
  }
  if (image.userInput) b.Flags |= BITMAP_USER_INPUT;
  c.storage = PackStorageRows(image, b.BitsPerPixel, settings.rowOrder, b.BytesPerLine);

  for (size_t i = 0; i < image.palette.size() && i < 256; ++i) {
    c.saveFile.Palette[i] = {image.palette[i].b, image.palette[i].g, image.palette[i].r, 0};
  }
  c.saveFile.ColorCount =
      settings.colorCount >= 0 ? settings.colorCount : int32_t(image.palette.size());

  GifSaveOptions& o = c.options;
  o.Flags = settings.optionFlags;
  o.PageNumber = settings.pageNumber;
  o.ScreenWidth = settings.screenWidth;
  o.ScreenHeight = settings.screenHeight;
  o.LoopCount = settings.loopCount;
  o.BackgroundColor = settings.backgroundColor;
  const std::vector<Rgb>& global =
      settings.globalPalette.empty() ? image.palette : settings.globalPalette;
  for (size_t i = 0; i < global.size() && i < 256; ++i)
    o.GlobalPalette[i] = {global[i].b, global[i].g, global[i].r, 0};

  // Without a comment the record is still passed, just not filled in. An empty comment with
  // hasComment set differs from that by its non-null pointer.
  if (settings.hasComment) {
    c.comments.CommentData = reinterpret_cast<const uint8_t*>(c.comment.data());
    c.comments.CommentLength = uint32_t(c.comment.size());
  }

  _SAVEDISPATCH& d = c.dispatch;
  d.FileName = c.name.c_str();
  d.Bitmap = &b;
  d.BitsPerPixel = settings.bitsPerPixel;
  d.Flags = settings.saveFlags;
  d.HostData1 = reinterpret_cast<uint64_t>(&c);
  d.HostData2 = kHostData2;
  d.Comments = &c.comments;
  d.Options = &o;
  d.PrepareCallback = Prepare;
  d.ReleaseCallback = Release;
  d.RowCallback = Row;
}

// Defined here because the unique_ptr needs the complete Context to delete it.
SaveHost::~SaveHost() = default;

// The accessors point into the Context: they are valid while the SaveHost lives, and changes made
// through them count in the next Run.
_SAVEDISPATCH* SaveHost::Dispatch() {
  return &context_->dispatch;
}
_BITMAPHANDLE* SaveHost::Bitmap() {
  return &context_->holder.bitmap;
}
GifSaveOptions* SaveHost::Options() {
  return &context_->options;
}
_SAVEFILESTRUCT* SaveHost::SaveFile() {
  return &context_->saveFile;
}
const SaveResult& SaveHost::Result() const {
  return context_->result;
}

SaveResult SaveHost::Run() {
  Context& c = *context_;
  // Counts start afresh, but the dispatch record is not restored, so changes to it carry over from
  // one Run to the next.
  c.result = SaveResult{};
  c.prepared = false;
  // A bare name without a memory file would make the kernel create a disk
  // file in the working directory; an empty memory file saves the same way.
  if (c.name.find(u'/') == std::u16string::npos && V_MemoryFileGet(c.name.c_str(), nullptr, 0) < 0)
    V_MemoryFileSet(c.name.c_str(), nullptr, 0);
  c.result.status = fltSave(&c.dispatch);
  c.result.flagsAfter = c.dispatch.Flags;
  return c.result;
}

SaveResult SaveIndexed(const std::u16string& name, const IndexedImage& image,
                       const SaveSettings& settings) {
  SaveHost host(name, image, settings);
  return host.Run();
}

IndexedImage RandomImage(int width, int height, int bitsPerPixel, uint32_t seed) {
  IndexedImage image;
  image.width = width;
  image.height = height;
  // The standard fixes the output of mt19937, and plain remainders are used instead of library
  // distributions, so a seed gives the same image everywhere.
  std::mt19937 random(seed);
  int colors = 1 << bitsPerPixel;
  image.pixels.resize(size_t(width) * size_t(height));
  // Runs of repeated pixels mixed with noise, so the coder meets both long
  // dictionary strings and misses.
  size_t i = 0;
  while (i < image.pixels.size()) {
    uint8_t value = uint8_t(random() % uint32_t(colors));
    size_t run = (random() & 3) == 0 ? 1 + random() % 16 : 1;
    for (size_t k = 0; k < run && i < image.pixels.size(); ++k) image.pixels[i++] = value;
  }
  image.palette.resize(size_t(colors));
  // Red equals the index, which keeps the colours distinct up to 256; entry 2 is (2, 253, 74).
  for (int k = 0; k < colors; ++k)
    image.palette[size_t(k)] = {uint8_t(k), uint8_t(255 - k), uint8_t((k * 37) & 0xFF)};
  return image;
}

SubBlockList ReadSubBlocks(const Bytes& bytes, size_t offset, bool terminated) {
  SubBlockList list;
  size_t at = offset;
  while (at < bytes.size()) {
    int size = bytes[at++];
    if (size == 0) {
      list.end = at;
      // A zero size byte is a failure when no terminator was expected.
      list.ok = terminated;
      return list;
    }
    // On a cut-off block the whole blocks before it are kept, but end stays 0.
    if (at + size_t(size) > bytes.size()) return list;
    list.sizes.push_back(size);
    list.data.insert(list.data.end(), bytes.begin() + long(at), bytes.begin() + long(at) + size);
    at += size_t(size);
  }
  list.end = at;
  list.ok = !terminated;
  return list;
}

CodeTrace TraceCodeStream(const Bytes& data, int minCodeSize) {
  CodeTrace trace;
  const int clear = 1 << minCodeSize;
  const int end = clear + 1;
  int width = minCodeSize + 1;
  int next = clear + 2;
  int previous = -1;
  std::vector<int> prefix(4096, -1);
  std::vector<uint8_t> suffix(4096, 0);
  for (int i = 0; i < clear; ++i) suffix[size_t(i)] = uint8_t(i);
  std::vector<uint8_t> stack;
  // Follows the prefixes back to a root, whose prefix is -1, to get the first pixel of a code's
  // string.
  auto firstOf = [&](int code) {
    while (prefix[size_t(code)] >= 0) code = prefix[size_t(code)];
    return suffix[size_t(code)];
  };
  // The chain runs from the last pixel to the first, so it is stacked and copied out in reverse.
  auto emit = [&](int code) {
    stack.clear();
    while (code >= 0) {
      stack.push_back(suffix[size_t(code)]);
      code = prefix[size_t(code)];
    }
    trace.pixels.insert(trace.pixels.end(), stack.rbegin(), stack.rend());
  };
  uint64_t bit = 0;
  const uint64_t bits = uint64_t(data.size()) * 8;
  // Running out of bits is no error: ok still becomes true, and only sawEnd tells that the end
  // code was missing.
  while (bit + uint64_t(width) <= bits) {
    int code = 0;
    for (int k = 0; k < width; ++k, ++bit) code |= ((data[size_t(bit >> 3)] >> (bit & 7)) & 1) << k;
    trace.codes.push_back(code);
    trace.widths.push_back(width);
    trace.nextCode.push_back(next);
    // Old entries need no wiping, because codes from next upwards are refused until they are
    // defined again.
    if (code == clear) {
      width = minCodeSize + 1;
      next = clear + 2;
      previous = -1;
      continue;
    }
    if (code == end) {
      trace.sawEnd = true;
      break;
    }
    if (previous < 0) {
      // With no previous string to build on, the first code must be a plain pixel, and it adds no
      // entry.
      if (code >= clear) return trace;
      emit(code);
      previous = code;
      continue;
    }
    if (code < next && code != clear && code != end) {
      emit(code);
      // A full table stays in use without new entries until a clear code comes.
      if (next < 4096) {
        prefix[size_t(next)] = previous;
        suffix[size_t(next)] = firstOf(code);
        ++next;
      }
    } else if (code == next && next < 4096) {
      // The code names the entry just being made, which is the previous string plus its own first
      // pixel, so it must be stored before it is emitted. With minCodeSize 2, codes 4, 1, 6 give
      // pixel 1 and then 1 1.
      prefix[size_t(next)] = previous;
      suffix[size_t(next)] = firstOf(previous);
      ++next;
      emit(code);
    } else {
      return trace;
    }
    // Testing for equality is enough, as next rises by one at a time: at width 3, reaching 8 makes
    // the next code 4 bits wide.
    if (next == (1 << width) && width < 12) ++width;
    previous = code;
  }
  trace.ok = true;
  return trace;
}

}  // namespace testgif
