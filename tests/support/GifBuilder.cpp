/*
 * Assembles GIF data in memory by appending bytes, so the order of the calls is the order in the
 * file and nothing checks that it makes sense. Builder methods return the builder for chaining.
 * Image joins the parts: descriptor, optional colour table, then pixels that LzwEncode turns into
 * codes through BitPacker and SubBlocks cuts into length-prefixed pieces. Interlaced pictures need
 * their rows reordered by ToInterlacedOrder first.
 */
#include "GifBuilder.h"

#include <cstring>
#include <map>

namespace testgif {

std::vector<Rgb> TestPalette(int entries) {
  std::vector<Rgb> colors(entries);
  for (int i = 0; i < entries; ++i) colors[i] = {uint8_t(i * 3), uint8_t(i * 5), uint8_t(i * 7)};
  return colors;
}

void BitPacker::Put(uint32_t code, int width) {
  for (int k = 0; k < width; ++k) {
    // The first bit put in lands lowest, and codes may cross bytes. Code 4 then code 1, both 3
    // bits wide, give 4 + (1 << 3) = 0x0C.
    buffer_ |= ((code >> k) & 1u) << count_;
    if (++count_ == 8) {
      bytes_.push_back(uint8_t(buffer_));
      buffer_ = 0;
      count_ = 0;
    }
  }
}

Bytes BitPacker::Finish() {
  if (count_ > 0) bytes_.push_back(uint8_t(buffer_));
  buffer_ = 0;
  count_ = 0;
  // The bytes are moved out, so a packer serves one stream.
  return std::move(bytes_);
}

// Greedy coding: prefix holds the code of the longest known string. With size 2, the pixels 1, 1,
// 1 become clear 4, then 1, then 6 (the new string 1, 1), then end 5.
Bytes LzwEncode(const std::vector<uint8_t>& pixels, int minCodeSize) {
  const int clear = 1 << minCodeSize;
  const int end = clear + 1;
  BitPacker out;
  int width = minCodeSize + 1;
  int next = clear + 2;
  std::map<std::pair<int, int>, int> table;
  out.Put(clear, width);
  // Without pixels there is no first prefix to read, so only the clear and end codes are written.
  if (pixels.empty()) {
    out.Put(end, width);
    return out.Finish();
  }
  // Writes a code, then widens when the next code to be assigned no longer
  // fits. The decoder, one entry behind, adds no entry for the first code
  // after a clear, so that code never widens (this matters for size 1, where
  // the first free code already needs the wider width).
  bool firstAfterClear = true;
  auto emit = [&](int code) {
    out.Put(code, width);
    // With size 8 codes start 9 bits wide, and once next is 512 the following code takes 10. The
    // width stops at 12.
    if (!firstAfterClear && next > (1 << width) - 1 && width < 12) ++width;
    firstAfterClear = false;
  };
  int prefix = pixels[0];
  for (size_t i = 1; i < pixels.size(); ++i) {
    int c = pixels[i];
    auto it = table.find({prefix, c});
    // The string is already known, so it grows by this pixel and nothing is written yet.
    if (it != table.end()) {
      prefix = it->second;
      continue;
    }
    emit(prefix);
    if (next < 4096) {
      table[{prefix, c}] = next++;
    } else {
      // Code 4095 is taken, so the table restarts. The clear code must go out at the old width,
      // before the reset. No pixel is lost, as c starts the next string.
      out.Put(clear, width);
      table.clear();
      next = clear + 2;
      width = minCodeSize + 1;
      firstAfterClear = true;
    }
    prefix = c;
  }
  // The loop writes a string only when it breaks off, so the last one is still pending here.
  emit(prefix);
  out.Put(end, width);
  return out.Finish();
}

void GifBuilder::Put16(uint16_t v) {
  // Low byte first: 0x0102 is stored as 02 01.
  bytes_.push_back(uint8_t(v));
  bytes_.push_back(uint8_t(v >> 8));
}

GifBuilder& GifBuilder::Header(uint16_t width, uint16_t height, uint8_t flags, uint8_t background,
                               const char* version) {
  bytes_.insert(bytes_.end(), {'G', 'I', 'F'});
  for (int i = 0; i < 3; ++i) bytes_.push_back(uint8_t(version[i]));
  Put16(width);
  Put16(height);
  bytes_.push_back(flags);
  bytes_.push_back(background);
  bytes_.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::HeaderWithGlobalTable(uint16_t width, uint16_t height, int sizeField) {
  // The top bit announces the table and the low three bits give its size: sizeField 2 makes 0xA2
  // and 2 << 2 = 8 entries. The value must stay within 0 to 7.
  Header(width, height, uint8_t(0x80 | (sizeField << 4) | sizeField));
  return ColorTable(TestPalette(2 << sizeField));
}

GifBuilder& GifBuilder::ColorTable(const std::vector<Rgb>& colors) {
  // No count or padding is written, so the number of colours has to match the size field in the
  // flags.
  for (const Rgb& c : colors) bytes_.insert(bytes_.end(), {c.r, c.g, c.b});
  return *this;
}

GifBuilder& GifBuilder::GraphicControl(uint8_t flags, uint16_t delay, uint8_t transparentIndex,
                                       uint8_t blockSize) {
  bytes_.insert(bytes_.end(), {0x21, 0xF9, blockSize, flags});
  Put16(delay);
  bytes_.push_back(transparentIndex);
  // A size above 4 is filled up with zeros. A smaller one changes only the length byte, as the
  // four content bytes are written anyway, which gives a malformed block.
  for (int i = 4; i < blockSize; ++i) bytes_.push_back(0);
  bytes_.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::Comment(const std::string& text) {
  bytes_.insert(bytes_.end(), {0x21, 0xFE});
  return SubBlocks(Bytes(text.begin(), text.end()));
}

GifBuilder& GifBuilder::Loop(uint16_t count) {
  const char* id = "NETSCAPE2.0";
  bytes_.insert(bytes_.end(), {0x21, 0xFF, 11});
  // Copies 11 characters, leaving out the terminating null, to match the length byte before it.
  bytes_.insert(bytes_.end(), id, id + 11);
  bytes_.insert(bytes_.end(), {3, 1});
  Put16(count);
  bytes_.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::Extension(uint8_t label, const std::vector<Bytes>& subBlocks) {
  bytes_.insert(bytes_.end(), {0x21, label});
  for (const Bytes& block : subBlocks) {
    // The length has one byte, so a block may hold at most 255. An empty one writes 0, which a
    // reader takes as the terminator.
    bytes_.push_back(uint8_t(block.size()));
    bytes_.insert(bytes_.end(), block.begin(), block.end());
  }
  bytes_.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::PlainText(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                                  uint8_t cellWidth, uint8_t cellHeight, uint8_t foreground,
                                  uint8_t background, const std::string& text) {
  bytes_.insert(bytes_.end(), {0x21, 0x01, 12});
  Put16(left);
  Put16(top);
  Put16(width);
  Put16(height);
  bytes_.insert(bytes_.end(), {cellWidth, cellHeight, foreground, background});
  return SubBlocks(Bytes(text.begin(), text.end()));
}

GifBuilder& GifBuilder::ImageDescriptor(uint16_t left, uint16_t top, uint16_t width,
                                        uint16_t height, uint8_t flags) {
  bytes_.push_back(0x2C);
  Put16(left);
  Put16(top);
  Put16(width);
  Put16(height);
  bytes_.push_back(flags);
  return *this;
}

GifBuilder& GifBuilder::Image(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                              const std::vector<uint8_t>& pixels, int minCodeSize, uint8_t flags,
                              const std::vector<Rgb>& localTable) {
  ImageDescriptor(left, top, width, height, flags);
  // localTable is used only when the flags announce it.
  if (flags & 0x80) ColorTable(localTable);
  return ImageData(minCodeSize, LzwEncode(pixels, minCodeSize));
}

GifBuilder& GifBuilder::ImageData(int minCodeSize, const Bytes& codeStream, int maxBlock) {
  // This must be the size the code stream was encoded with, since decoders derive the clear code
  // and first width from it.
  bytes_.push_back(uint8_t(minCodeSize));
  return SubBlocks(codeStream, maxBlock);
}

GifBuilder& GifBuilder::SubBlocks(const Bytes& data, int maxBlock, bool terminate) {
  size_t at = 0;
  while (at < data.size()) {
    // 600 bytes are cut into 255, 255 and 90. maxBlock must lie in 1 to 255: 0 would make no
    // progress, and more does not fit the length byte.
    size_t n = std::min<size_t>(size_t(maxBlock), data.size() - at);
    bytes_.push_back(uint8_t(n));
    bytes_.insert(bytes_.end(), data.begin() + long(at), data.begin() + long(at + n));
    at += n;
  }
  // Without the terminator the chain stays open for more sub-blocks.
  if (terminate) bytes_.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::Trailer() {
  return Byte(0x3B);
}

GifBuilder& GifBuilder::Raw(const Bytes& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

GifBuilder& GifBuilder::Byte(uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

std::vector<int> InterlacedRowOrder(int height) {
  std::vector<int> order;
  // Start row and step of the four passes. Height 5 gives 0, then 4, then 2, then 1 and 3; a pass
  // that starts beyond the height adds nothing.
  const int first[4] = {0, 4, 2, 1};
  const int step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = first[pass]; y < height; y += step[pass]) order.push_back(y);
  return order;
}

std::vector<uint8_t> ToInterlacedOrder(const std::vector<uint8_t>& raster, int width, int height) {
  std::vector<uint8_t> out;
  out.reserve(raster.size());
  // Takes whole rows in stream order, so the raster must hold width * height bytes.
  for (int y : InterlacedRowOrder(height))
    out.insert(out.end(), raster.begin() + long(y) * width, raster.begin() + long(y + 1) * width);
  return out;
}

}  // namespace testgif
