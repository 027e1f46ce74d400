/*
 * Codes an image as GIF LZW sub-blocks in two ways so that the bytes can be compared. SlowEncode
 * joins the rows in coding order and hands them to a SlowCoder, whose codes pass through
 * WriteCode, PutBlockByte and WriteBlock into out_. FastEncode runs LzwEncode over the same image,
 * with a SaveHost serving the rows and a memory file catching the output. Both must get the same
 * Config and code size, or the streams differ. A SlowCoder is never reset, so each one codes a
 * single image.
 */
#include "LzwReferenceCoder.h"

#include <algorithm>

#include "KernelChecks.h"

namespace testgif {
namespace {

// The slow coder: the encoder record's fields as plain members and the
// sub-blocks collected in a vector.
class SlowCoder {
 public:
  SlowCoder(int initialWidth, int hashSize, int maxCodeWidth, uint32_t codeLimit)
      : hashSize_(hashSize), maxCodeWidth_(maxCodeWidth), codeLimit_(codeLimit) {
    // An initial width of 3 gives last code 7, clear code 4, end code 5 and first free code 6.
    // Pixels must stay below the clear code, since a lone pixel is written as its own value.
    initialWidth_ = codeWidth_ = initialWidth;
    maxCode_ = (1 << initialWidth) - 1;
    clearCode_ = 1 << (initialWidth - 1);
    endCode_ = clearCode_ + 1;
    nextCode_ = clearCode_ + 2;
    hashTable_.assign(size_t(hashSize), -1);
    codeTable_.assign(size_t(hashSize), 0xDEADu);
  }

  // Codes the pixels (in coding order, at least one) and returns what the
  // encoder writes: the data sub-blocks without a terminator.
  Bytes Code(const std::vector<uint8_t>& pixels) {
    int shift = 0;
    // A hashSize of 5003 passes 65536 after four doublings (80048), so the shift is 8 - 4 = 4. A
    // size below 256 would make it negative.
    for (int size = hashSize_; size < 65536; size *= 2) ++shift;
    shift = 8 - shift;

    int32_t prefix = pixels[0];
    ClearHashTable();
    WriteCode(clearCode_);
    for (size_t n = 1; n < pixels.size(); ++n) {
      const int32_t c = pixels[n];
      const int32_t key = (c << maxCodeWidth_) + prefix;
      int32_t i = (c << shift) ^ prefix;
      if (hashTable_[size_t(i)] == key) {
        prefix = int32_t(codeTable_[size_t(i)]);
        continue;
      }
      bool found = false;
      if (hashTable_[size_t(i)] >= 0) {
        // Stepping back by hashSize_ - i equals stepping forward by i, modulo the size: from slot
        // 100 of 5003 the probe goes to 200, then 300. The search needs a free slot to end on, so
        // the table must have more slots than entries.
        const int32_t distance = i == 0 ? 1 : hashSize_ - i;
        for (;;) {
          i -= distance;
          if (i < 0) i += hashSize_;
          if (hashTable_[size_t(i)] == key) {
            found = true;
            break;
          }
          if (hashTable_[size_t(i)] > 0) continue;
          break;  // -1 or 0: the end of the chain
        }
      }
      if (found) {
        prefix = int32_t(codeTable_[size_t(i)]);
        continue;
      }
      // The prefix goes out before the new entry is counted, because WriteCode times the width
      // change by nextCode_. The pixel that broke the match then starts the next string.
      WriteCode(prefix);
      prefix = c;
      if (uint32_t(nextCode_) < codeLimit_) {
        codeTable_[size_t(i)] = uint32_t(nextCode_);
        nextCode_ += 1;
        hashTable_[size_t(i)] = key;
      } else {
        ResetCodeTable();
      }
    }
    WriteCode(prefix);
    WriteCode(endCode_);
    return out_;
  }

 private:
  static constexpr uint32_t kMasks[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                                          0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                                          0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

  void ClearHashTable() { std::fill(hashTable_.begin(), hashTable_.end(), -1); }

  void ResetCodeTable() {
    // Clearing the keys is enough, as codeTable_ is read only at a slot whose key matched. The
    // clear code itself still goes out at the old width; clearPending_ makes WriteCode drop the
    // width just after it.
    ClearHashTable();
    nextCode_ = clearCode_ + 2;
    clearPending_ = 1;
    WriteCode(clearCode_);
  }

  void WriteBlock() {
    out_.push_back(uint8_t(blockCount_));
    out_.insert(out_.end(), block_, block_ + blockCount_);
  }

  void PutBlockByte(uint8_t byte) {
    block_[blockCount_] = byte;
    blockCount_ += 1;
    if (blockCount_ >= 254) {
      WriteBlock();
      blockCount_ = 0;
    }
  }

  void WriteCode(int32_t code) {
    bitBuffer_ &= kMasks[bitCount_];
    if (bitCount_ > 0)
      bitBuffer_ |= uint32_t(code) << bitCount_;
    else
      bitBuffer_ = uint32_t(code);
    bitCount_ += codeWidth_;
    while (bitCount_ >= 8) {
      PutBlockByte(uint8_t(bitBuffer_ & 0xFF));
      bitBuffer_ >>= 8;
      bitCount_ -= 8;
    }
    // The wider code starts with the code after this one, in step with a decoder. From width 3,
    // nextCode_ is 6, 7 and 8 at the first three codes after a clear; 8 exceeds 7, so the fourth
    // has 4 bits.
    if (nextCode_ > maxCode_ || clearPending_ != 0) {
      if (clearPending_ != 0) {
        codeWidth_ = initialWidth_;
        maxCode_ = (1 << codeWidth_) - 1;
        clearPending_ = 0;
      } else {
        codeWidth_ += 1;
        // At full width the bound is the code limit itself, which nextCode_ can reach but not
        // pass, so the width stops growing.
        maxCode_ = codeWidth_ == maxCodeWidth_ ? int32_t(codeLimit_) : (1 << codeWidth_) - 1;
      }
    }
    if (code == endCode_) {
      // The last partial byte is padded with zero bits. This can leave bitCount_ negative, so no
      // code may follow the end code.
      while (bitCount_ > 0) {
        PutBlockByte(uint8_t(bitBuffer_ & 0xFF));
        bitBuffer_ >>= 8;
        bitCount_ -= 8;
      }
      if (blockCount_ > 0) {
        WriteBlock();
        blockCount_ = 0;
      }
    }
  }

  int32_t hashSize_, maxCodeWidth_;
  uint32_t codeLimit_;
  int32_t initialWidth_ = 0, codeWidth_ = 0, maxCode_ = 0, clearCode_ = 0, endCode_ = 0;
  int32_t nextCode_ = 0, clearPending_ = 0;
  uint32_t bitBuffer_ = 0;
  int32_t bitCount_ = 0, blockCount_ = 0;
  uint8_t block_[256] = {};
  std::vector<int32_t> hashTable_;
  std::vector<uint32_t> codeTable_;
  Bytes out_;
};

}  // namespace

std::vector<int> CodingOrder(int height, bool interlaced) {
  std::vector<int> rows;
  if (!interlaced) {
    for (int y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  // For a height of 10 the passes give rows 0 8, then 4, then 2 6, then 1 3 5 7 9.
  const int first[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass)
    for (int y = first[pass]; y < height; y += step[pass]) rows.push_back(y);
  return rows;
}

int CodeSizeFor(int bitsPerPixel) {
  // GIF allows no minimum code size below 2, so one-bit images are coded with 2.
  return bitsPerPixel > 1 ? bitsPerPixel : 2;
}

Bytes SlowEncode(const IndexedImage& image, int bitsPerPixel, bool interlaced, const Config& config,
                 int codeSize) {
  std::vector<uint8_t> pixels;
  pixels.reserve(image.pixels.size());
  for (int y : CodingOrder(image.height, interlaced)) {
    const uint8_t* row = image.pixels.data() + size_t(y) * size_t(image.width);
    pixels.insert(pixels.end(), row, row + image.width);
  }
  if (codeSize == 0) codeSize = CodeSizeFor(bitsPerPixel);
  SlowCoder coder(codeSize + 1, config.hashSize, config.maxCodeWidth, config.codeLimit);
  return coder.Code(pixels);
}

Bytes FastEncode(const IndexedImage& image, int bitsPerPixel, bool interlaced, int rowOrder,
                 const Config& config, int32_t* status, int codeSize) {
  const std::u16string name = u"lzw-reference-out.bin";
  SaveSettings settings;
  settings.bitsPerPixel = bitsPerPixel;
  settings.optionFlags = interlaced ? GIFSAVE_INTERLACE : 0;
  settings.rowOrder = rowOrder;
  SaveHost host(u"unused.gif", image, settings);
  _BITMAPHANDLE* bitmap = host.Bitmap();
  _SAVEDISPATCH* save = host.Dispatch();

  // The empty memory file must exist before the open, or the kernel would create a file on disk.
  PutMemoryFile(name, {});
  V_HFILE file = V_RedirectedOpen(name.c_str(), V_OPEN_CREATE_READWRITE, V_SHARE_READ);
  if (file == V_INVALID_HFILE) {
    *status = FILTER_OPEN_FAILED;
    return {};
  }
  LZW_ENCODER encoder{};
  encoder.MaxCodeWidth = config.maxCodeWidth;
  encoder.CodeLimit = config.codeLimit;
  encoder.HashSize = config.hashSize;
  // Tables start full of rubbish: the encoder clears what it needs.
  std::vector<int32_t> hashTable(size_t(config.hashSize), 0x5555);
  std::vector<uint32_t> codeTable(size_t(config.hashSize), 0x5555);
  // The row buffer has room for the packed row that the row callback copies and for one byte per
  // pixel, whichever is larger.
  std::vector<uint8_t> row(std::max<size_t>({bitmap->BytesPerLine, size_t(image.width), 1}), 0xA5);
  if (codeSize == 0) codeSize = CodeSizeFor(bitsPerPixel);
  *status = LzwEncode(save, &encoder, codeSize + 1, file, bitmap, bitmap, row.data(), save->Flags,
                      save->HostData1, save->HostData2, hashTable.data(), codeTable.data(),
                      host.SaveFile());
  V_RedirectedClose(file);
  Bytes bytes = GetMemoryFile(name);
  V_MemoryFileRemove(name.c_str());
  return bytes;
}

}  // namespace testgif
