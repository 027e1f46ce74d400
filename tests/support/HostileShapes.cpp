#include "HostileShapes.h"

namespace testgif {

Bytes OneColourLzw(uint64_t pixels, int minCodeSize) {
  const uint32_t clear = 1u << minCodeSize, end = clear + 1;
  BitPacker out;
  // The decoder's view: the width it reads the next code with, the code it
  // assigns next, and the length of the run of zeros each code stands for
  // (code end + k holds k + 1 zeros, code 0 one zero).
  int width = minCodeSize + 1;
  uint32_t next = end + 1;
  out.Put(clear, width);
  auto runOf = [&](uint32_t code) -> uint64_t { return code == 0 ? 1 : code - end + 1; };
  auto codeFor = [&](uint64_t run) -> uint32_t { return run == 1 ? 0 : uint32_t(end + run - 1); };
  bool first = true;
  while (pixels > 0) {
    uint32_t code = 0;
    if (!first) {
      // The longest run the decoder will know while reading this code:
      // the code it is about to assign (previous run plus one zero) while
      // the table has room, else the last one it assigned.
      const uint32_t longest = next < 4096 ? next : 4095;
      code = runOf(longest) <= pixels ? longest : codeFor(pixels);
    }
    out.Put(code, width);
    pixels -= runOf(code);
    if (!first && next < 4096) {
      ++next;
      if (next == (1u << width) && width < 12) ++width;
    }
    first = false;
  }
  out.Put(end, width);
  return out.Finish();
}

Bytes LzwBomb(uint16_t width, uint16_t height) {
  GifBuilder b;
  b.HeaderWithGlobalTable(width, height, 1)
      .ImageDescriptor(0, 0, width, height)
      .ImageData(2, OneColourLzw(uint64_t(width) * height, 2))
      .Trailer();
  return b.bytes();
}

Bytes HugeScreenOnePixelPages(uint16_t side, int pages, bool controlBlocks) {
  GifBuilder b;
  b.HeaderWithGlobalTable(side, side, 1);
  for (int k = 1; k <= pages; ++k) {
    if (controlBlocks) b.GraphicControl(1 << 2, 1, 0);
    b.Image(0, 0, 1, 1, {uint8_t(1 + k % 3)}, 2);
  }
  b.Trailer();
  return b.bytes();
}

Bytes OneColourScreenPages(uint16_t side, int pages, uint8_t disposal) {
  GifBuilder b;
  b.HeaderWithGlobalTable(side, side, 1).Loop(0);
  const Bytes data = OneColourLzw(uint64_t(side) * side, 2);
  for (int k = 0; k < pages; ++k) {
    b.GraphicControl(uint8_t(disposal << 2), 5, 0);
    b.ImageDescriptor(0, 0, side, side, 0x81);
    b.ColorTable({Rgb{uint8_t(k * 37), uint8_t(k * 91), uint8_t(k * 13 + 7)}, Rgb{1, 2, 3},
                  Rgb{4, 5, 6}, Rgb{7, 8, 9}});
    b.ImageData(2, data);
  }
  b.Trailer();
  return b.bytes();
}

Bytes PlainTextGridFile(uint16_t width, uint16_t height) {
  GifBuilder b;
  b.HeaderWithGlobalTable(1, 1, 1)
      .PlainText(0, 0, width, height, uint8_t(width < 255 ? width : 255),
                 uint8_t(height < 255 ? height : 255), 1, 0, "many pixels")
      .Trailer();
  return b.bytes();
}

std::string ShapeComment(size_t commentBytes) {
  // Letters from a linear congruential sequence: no run of the text repeats
  // elsewhere in it, so a test can count how often the comment is shown.
  std::string text(commentBytes, 'a');
  uint32_t state = 12345;
  for (size_t i = 0; i < commentBytes; ++i) {
    state = state * 1103515245u + 12345u;
    text[i] = char('a' + (state >> 16) % 26);
  }
  return text;
}

Bytes CommentThenOnePixelPages(size_t commentBytes, int pages) {
  GifBuilder b;
  b.HeaderWithGlobalTable(1, 1, 1).Comment(ShapeComment(commentBytes));
  for (int k = 1; k <= pages; ++k) b.Image(0, 0, 1, 1, {uint8_t(k % 4)}, 2);
  b.Trailer();
  return b.bytes();
}

}  // namespace testgif
