// Test-only GIF builder: writes a file block by block, by hand, so that a
// fixture reads like its layout. Its LZW coder is a plain dictionary coder of
// its own, independent of the filter's encoder.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testgif {

using Bytes = std::vector<uint8_t>;

struct Rgb {
  uint8_t r, g, b;
};

// A colour table of n entries; entry i is (i*3, i*5, i*7) mod 256 unless given.
std::vector<Rgb> TestPalette(int entries);

// Codes of an LZW stream packed least significant bit first.
class BitPacker {
 public:
  void Put(uint32_t code, int width);
  Bytes Finish();  // pads the last byte with zero bits

 private:
  Bytes bytes_;
  uint32_t buffer_ = 0;
  int count_ = 0;
};

// Encodes pixels as a GIF LZW code stream (clear code first, end code last),
// with codes widening the way GIF decoders expect. No sub-blocks.
Bytes LzwEncode(const std::vector<uint8_t>& pixels, int minCodeSize);

class GifBuilder {
 public:
  // Signature "GIF" + version, logical screen descriptor.
  GifBuilder& Header(uint16_t width, uint16_t height, uint8_t flags = 0, uint8_t background = 0,
                     const char* version = "89a");
  // Header with a global colour table of 2^(sizeField+1) TestPalette entries.
  GifBuilder& HeaderWithGlobalTable(uint16_t width, uint16_t height, int sizeField);
  GifBuilder& ColorTable(const std::vector<Rgb>& colors);
  GifBuilder& GraphicControl(uint8_t flags, uint16_t delay, uint8_t transparentIndex,
                             uint8_t blockSize = 4);
  GifBuilder& Comment(const std::string& text);
  GifBuilder& Loop(uint16_t count);
  // "!" label, then the sub-blocks given and the terminator.
  GifBuilder& Extension(uint8_t label, const std::vector<Bytes>& subBlocks);
  GifBuilder& PlainText(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                        uint8_t cellWidth, uint8_t cellHeight, uint8_t foreground,
                        uint8_t background, const std::string& text);
  // "," and the 9-byte descriptor only.
  GifBuilder& ImageDescriptor(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                              uint8_t flags = 0);
  // A whole image: descriptor, optional local table, code size byte, data.
  // pixels.size() must be width*height, in stream order (interlaced images:
  // pass rows in interlaced order, or use ToInterlacedOrder).
  GifBuilder& Image(uint16_t left, uint16_t top, uint16_t width, uint16_t height,
                    const std::vector<uint8_t>& pixels, int minCodeSize = 8, uint8_t flags = 0,
                    const std::vector<Rgb>& localTable = {});
  // Code size byte, then data cut into sub-blocks of at most maxBlock bytes,
  // then the terminator.
  GifBuilder& ImageData(int minCodeSize, const Bytes& codeStream, int maxBlock = 255);
  // Data cut into sub-blocks of at most maxBlock bytes, optionally terminated.
  GifBuilder& SubBlocks(const Bytes& data, int maxBlock = 255, bool terminate = true);
  GifBuilder& Trailer();
  GifBuilder& Raw(const Bytes& bytes);
  GifBuilder& Byte(uint8_t value);

  size_t Offset() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  void Put16(uint16_t v);
  Bytes bytes_;
};

// Rows of a width x height raster reordered to the interlaced stream order.
std::vector<uint8_t> ToInterlacedOrder(const std::vector<uint8_t>& raster, int width, int height);
// Display-row order of an interlaced image of this height.
std::vector<int> InterlacedRowOrder(int height);

}  // namespace testgif
