// The LZW decoder: turns the code stream of one image into one byte per
// pixel, pulling data sub-blocks from the file as it needs them (CodeSource).
//
// The string table keeps every entry's prefix code and suffix; beside it the
// string cache (StringCache.h) lets most strings go out 8 bytes at a time,
// in runs of codes that write straight into the row (DecodeCachedStrings).
// Other strings are walked along their chain into the string buffer
// (Session::WalkChain). Pixels a row cannot take wait on the pixel stack
// for the next call.
#include <cstring>

#include "CodeSource.h"
#include "Gif.h"
#include "LzwStatus.h"
#include "StringCache.h"

namespace lzw {
namespace {

// Low-bit masks 2^n - 1 for n = 0 to 8, then zeros.
constexpr uint8_t mask_tab0[17] = {0x00, 0x01, 0x03, 0x07, 0x0F, 0x1F, 0x3F, 0x7F, 0xFF,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The decoder's state while it writes cached strings straight into the row.
struct FastState {
  int32_t bitPos;
  int32_t bitEnd;
  int32_t codeWidth;
  uint32_t codeMask;  // 2^codeWidth - 1, one less than the width's limit
  int32_t nextCode;
  int32_t oldCode;
  uint32_t oldWord;
  uint64_t oldChunk;
  int32_t written;
};

// Byte distance from an entry's chunk to its word in the cache.
constexpr size_t kWordsFromChunks = size_t(kCacheWordOffset - kCacheChunkOffset) * 4;
static_assert(kWordsFromChunks == size_t(kChunkBytes) * kLzwTableEntries);

// Decodes codes while each one is a cached string (or the previous cached
// string plus its first pixel) that leaves kFastMargin bytes of the row
// free, and its bits are buffered. Stops in front of the first other code,
// leaving it unread. Every string is written in whole chunks, which may
// write up to 7 bytes past it; strings end at fastLimit + 1 or before, and
// their chunks at fastLimit + 8 or before.
void DecodeCachedStrings(FastState& state, const uint8_t* input, StringCache cache,
                         LzwTableEntry* table, uint8_t* output, int32_t fastLimit) {
  int32_t bitPos = state.bitPos;
  int32_t codeWidth = state.codeWidth;
  // A code can be read while bitPos is below bitLimit.
  int32_t bitLimit = state.bitEnd - codeWidth;
  uint32_t codeMask = state.codeMask;
  uint32_t nextCode = uint32_t(state.nextCode);
  uint32_t oldCode = uint32_t(state.oldCode);
  uint32_t oldWord = state.oldWord;
  uint64_t oldChunk = state.oldChunk;
  uint8_t* dst = output + state.written;
  // A string of length1 + 1 pixels fits while dst + length1 is not past it.
  const uint8_t* const dstLimit = output + fastLimit;
  uint8_t* const base = cache.chunks;
  auto chunkAt = [base](uint32_t code) { return Load64(base + size_t(code) * kChunkBytes); };
  auto wordAt = [base](uint32_t code) {
    return Load32(base + kWordsFromChunks + size_t(code) * sizeof(uint32_t));
  };

  while (bitPos < bitLimit) {
    const uint32_t code = (Load32(input + (bitPos >> 3)) >> (bitPos & 7)) & codeMask;
    uint32_t word;
    uint64_t chunk;
    uint32_t pixel;
    if (code < nextCode) {
      // The clear and end codes read as uncached.
      word = wordAt(code);
      if (word >= kUncached || dst + WordLength1(word) > dstLimit) break;
      chunk = chunkAt(code);
      pixel = WordFirst(word);
    } else {
      if (oldWord >= kUncached || dst + WordLength1(oldWord) + 1 > dstLimit) break;
      // Filled in with the entry added below, which is this string.
      word = kUncached;
      chunk = 0;
      pixel = WordFirst(oldWord);
    }
    bitPos += codeWidth;

    if (nextCode < uint32_t(kLzwTableEntries)) {
      // The new entry: the previous string and this string's first pixel.
      const uint64_t entry = uint64_t(pixel) << 32 | oldCode;
      std::memcpy(&table[nextCode], &entry, sizeof(entry));
      uint32_t addedWord = kUncached;
      uint64_t addedChunk = 0;
      if (oldWord < kUncached) {
        // One pixel longer; a pixel that opens a new chunk links back to
        // the previous string, whose last chunk is full.
        const uint32_t longer = oldWord + (1u << kWordLengthShift);
        const uint32_t slot = WordLength1(longer) % kChunkBytes;
        const uint64_t keep = slot != 0 ? ~uint64_t(0) : 0;
        addedChunk = (oldChunk & keep) | uint64_t(pixel) << (8 * slot);
        const uint32_t linkBits =
            slot != 0 ? (longer & (kWordFieldMask << kWordLinkShift)) : oldCode << kWordLinkShift;
        addedWord = (longer & ~(kWordFieldMask << kWordLinkShift)) | linkBits;
        Store64(base + size_t(nextCode) * kChunkBytes, addedChunk);
      }
      std::memcpy(base + kWordsFromChunks + size_t(nextCode) * sizeof(uint32_t), &addedWord,
                  sizeof(addedWord));
      if (code >= nextCode) {
        word = addedWord;
        chunk = addedChunk;
      }
      oldCode = code < nextCode ? code : nextCode;
      ++nextCode;
      if (nextCode > codeMask && codeMask < uint32_t(kLzwTableEntries - 1)) {
        codeMask = codeMask << 1 | 1;
        ++codeWidth;
        --bitLimit;
      }
    } else {
      oldCode = code;
    }
    oldWord = word;
    oldChunk = chunk;

    const uint32_t length1 = WordLength1(word);
    if (length1 < uint32_t(kChunkBytes)) {
      Store64(dst, chunk);
    } else {
      uint8_t* q = dst + (length1 & ~uint32_t(kChunkBytes - 1));
      Store64(q, chunk);
      uint32_t link = word;
      while (q != dst) {
        const uint32_t linked = WordLink(link);
        link = wordAt(linked);
        q -= kChunkBytes;
        Store64(q, chunkAt(linked));
      }
    }
    dst += length1 + 1;
  }

  state.bitPos = bitPos;
  state.codeWidth = codeWidth;
  state.codeMask = codeMask;
  state.nextCode = int32_t(nextCode);
  state.oldCode = int32_t(oldCode);
  state.oldWord = oldWord;
  state.oldChunk = oldChunk;
  state.written = int32_t(dst - output);
}

// Mask of the low `width` bits, 1 to 16.
inline uint32_t CodeMask(int32_t width) {
  if (width <= 8) return mask_tab0[width];
  return (uint32_t(mask_tab0[width - 8]) << 8) | mask_tab0[8];
}

// Pushes what a string code leaves on the stack when its chain is longer
// than the stack: the repeated first pixel, then suffixes until the stack is
// full. Only reached on corrupt data.
void FillStackForOverflow(lzw_decoder* decoder, const LzwTableEntry* table, int32_t code,
                          int32_t nextCode, int32_t oldCode, int32_t firstChar) {
  uint32_t* top = decoder->StackTop;
  if (code >= nextCode) {
    if (top < decoder->StackLimit) *top++ = uint32_t(firstChar);
    code = oldCode;
  }
  while (code >= decoder->ClearCode && code < kLzwCodeLimit && top < decoder->StackLimit) {
    *top++ = uint32_t(table[code].Suffix);
    code = table[code].Prefix;
  }
  decoder->StackTop = top;
}

// One call's decoding: the decoder record's hot state in fields that, with
// every method inlined and the session's address never taken, live in
// registers (stores to the output may alias the record, and would otherwise
// force a reload after every pixel). The string buffer lies outside it.
class Session {
 public:
  [[gnu::always_inline]] Session(lzw_decoder* decoder, V_HFILE file, LzwTableEntry* table,
                                 uint32_t* stack, uint8_t* output, int32_t count, int32_t written,
                                 uint8_t* chain)
      : decoder_(decoder),
        file_(file),
        table_(table),
        stack_(stack),
        output_(output),
        count_(count),
        chain_(chain),
        chainEnd_(chain + kChainBytes),
        clearCode_(decoder->ClearCode),
        endCode_(decoder->EndCode),
        tableSpan_(uint32_t(kLzwCodeLimit - decoder->ClearCode)),
        input_(decoder->InputBytes),
        cache_(CacheOf(decoder, stack, decoder->StackTop)),
        cached_(cache_.words != nullptr),
        bitPos_(decoder->BitPos),
        bitEnd_(decoder->BitEnd),
        codeWidth_(decoder->CodeWidth),
        codeMask_(CodeMask(decoder->CodeWidth)),
        nextCode_(decoder->NextCode),
        widthLimit_(decoder->WidthLimit),
        oldCode_(decoder->OldCode),
        firstChar_(decoder->FirstChar),
        firstCodePending_(decoder->FirstCodePending),
        top_(decoder->StackTop),
        written_(written) {
    // A cache that a stack overflow overwrote is rebuilt.
    if (cached_ && cache_.words[clearCode_] != kCacheSeal)
      Cache().Build(table_, clearCode_, nextCode_);
    // The previous string's cache word and last chunk. OldCode is below
    // NextCode (an entry of the current table) unless it is a first code
    // that named no entry.
    if (cached_ && oldCode_ >= 0 &&
        (oldCode_ < clearCode_ ||
         (oldCode_ >= clearCode_ + 2 && oldCode_ < nextCode_ && oldCode_ < kLzwTableEntries))) {
      oldWord_ = cache_.words[oldCode_];
      if (IsCached(oldWord_)) oldChunk_ = cache_.Chunk(uint32_t(oldCode_));
    }
  }

  // Until count pixels are written, per code: a run of cached strings while
  // the row has room; then the next code: a clear code (or the first code
  // of the data) starts a table, the end code ends the data, any other code
  // is a string for the row.
  [[gnu::always_inline]] LzwStatus Run() {
    while (written_ < count_) {
      if (cached_ && !firstCodePending_ && count_ - written_ > kFastMargin) RunCachedStrings();
      int32_t code;
      if (!ReadCode(code)) return LzwStatus::kReadFailed;
      if (code == clearCode_ || firstCodePending_) {
        Settle();
        if (const LzwStatus status = StartTable(code); status != LzwStatus::kOk) return status;
        if (code != endCode_) continue;
        // An end code in its place ends the data as anywhere else.
      }
      if (code == endCode_) {
        Settle();
        return EndData();
      }
      if (const LzwStatus status = WriteString(code); status != LzwStatus::kOk) return status;
    }
    return LzwStatus::kOk;
  }

  // The state goes back into the decoder.
  [[gnu::always_inline]] void Finish() {
    Settle();
    decoder_->BitPos = bitPos_;
    decoder_->BitEnd = bitEnd_;
    decoder_->CodeWidth = codeWidth_;
    decoder_->NextCode = nextCode_;
    decoder_->WidthLimit = widthLimit_;
    decoder_->OldCode = oldCode_;
    decoder_->FirstChar = firstChar_;
    decoder_->FirstCodePending = firstCodePending_;
    decoder_->StackTop = top_;
    decoder_->Written = written_;
  }

 private:
  [[gnu::always_inline]] StringCache Cache() const { return cache_; }

  // Strings written in chunks may run up to 7 bytes into the rest of the
  // row. A run of them works on a stretch of the row whose bytes are copied
  // into the string buffer first; the bytes past the last string go back
  // from there (Settle) before anything else is written or the call
  // returns, so that pixels not yet decoded stay as they were.
  [[gnu::always_inline]] void RunCachedStrings() {
    stretchStart_ = written_;
    const int32_t stretch = count_ - written_ < kStretchBytes ? count_ - written_ : kStretchBytes;
    std::memcpy(chain_, output_ + written_, size_t(stretch));
    overrun_ = true;
    FastState fast{bitPos_,  bitEnd_,  codeWidth_, codeMask_, nextCode_,
                   oldCode_, oldWord_, oldChunk_,  written_};
    DecodeCachedStrings(fast, input_, cache_, table_, output_, written_ + stretch - kFastMargin);
    bitPos_ = fast.bitPos;
    codeWidth_ = fast.codeWidth;
    codeMask_ = fast.codeMask;
    nextCode_ = fast.nextCode;
    widthLimit_ = int32_t(codeMask_) + 1;
    oldCode_ = fast.oldCode;
    oldWord_ = fast.oldWord;
    oldChunk_ = fast.oldChunk;
    written_ = fast.written;
    // The first pixel of a cached string is in its word.
    if (IsCached(oldWord_)) firstChar_ = int32_t(WordFirst(oldWord_));
  }

  [[gnu::always_inline]] void Settle() {
    if (overrun_) {
      Store64(output_ + written_, Load64(chain_ + (written_ - stretchStart_)));
      overrun_ = false;
    }
  }

  // Reads the next code; false when the data ran out or a read failed.
  [[gnu::always_inline]] bool ReadCode(int32_t& code) {
    // A code that ends exactly at the buffer's end is read from it before
    // any refill: when the file ends there, its pixels still count.
    if (bitPos_ + codeWidth_ > bitEnd_) {
      decoder_->BitPos = bitPos_;
      decoder_->CodeWidth = codeWidth_;
      const Fill fill = FillBits(decoder_, file_);
      bitPos_ = decoder_->BitPos;
      bitEnd_ = decoder_->BitEnd;
      if (fill != Fill::kReady) return false;
    }
    // The buffer holds at most 258 bytes of its 280, so four bytes can be
    // read at any held position.
    code = int32_t((Load32(input_ + (bitPos_ >> 3)) >> (bitPos_ & 7)) & codeMask_);
    bitPos_ += codeWidth_;
    return true;
  }

  // A clear code (or the data's first code): the table starts again. Root
  // entries are never overwritten (new entries start above the end code),
  // so resetting the table is resetting its bounds. A run of clear codes is
  // one clear; the code after it, left in code, opens the new table and
  // stands for itself (unless it is the end code).
  [[gnu::always_inline]] LzwStatus StartTable(int32_t& code) {
    // The entries the closing table made stay readable: a first code above
    // the roots names them. (The bound lives in the decoder record, not in
    // the session's registers: tables start seldom.)
    int32_t writtenEntries = decoder_->WrittenEntries;
    if (nextCode_ > writtenEntries)
      writtenEntries = nextCode_ < kLzwTableEntries ? nextCode_ : kLzwTableEntries;
    decoder_->WrittenEntries = writtenEntries;
    codeWidth_ = decoder_->MinCodeSize + 1;
    widthLimit_ = 1 << codeWidth_;
    nextCode_ = clearCode_ + 2;
    codeMask_ = CodeMask(codeWidth_);
    top_ = stack_;
    while (code == clearCode_) {
      if (decoder_->DataDone && bitPos_ >= bitEnd_) return LzwStatus::kBadStream;
      // Data that ends on the clear code's last bit has no code after it.
      if (!ReadCode(code))
        return decoder_->DataDone && bitPos_ >= bitEnd_ ? LzwStatus::kBadStream
                                                        : LzwStatus::kReadFailed;
    }
    if (code == endCode_) return LzwStatus::kOk;
    // Only damaged data opens a table with a code above the roots. It
    // becomes the prefix of the next entry, so its entry and those below it
    // that no table of this page made are made zero entries (a chain
    // through one ends at root 0) before any walk reads them.
    if (code >= writtenEntries && code < kLzwTableEntries) {
      std::memset(&table_[writtenEntries], 0,
                  size_t(code + 1 - writtenEntries) * sizeof(LzwTableEntry));
      decoder_->WrittenEntries = code + 1;
    }
    oldCode_ = code;
    firstChar_ = code;
    output_[written_++] = uint8_t(code);
    firstCodePending_ = 0;
    oldWord_ = kUncached;
    if (cached_ && code < clearCode_) {
      oldWord_ = RootWord(uint32_t(code));
      oldChunk_ = uint64_t(code);
    }
    return LzwStatus::kOk;
  }

  // The end code, before the row's last pixel (a full row never reads
  // it): the data holds no more pixels, so the row is short, as a cut one
  // is. The rest of the row stays unwritten; the data's remaining
  // sub-blocks are read up to the terminator, leaving the bit buffer as it
  // is.
  [[gnu::always_inline]] LzwStatus EndData() {
    uint8_t discard[256];
    int32_t length = 1;
    while (length > 0) length = ReadDataBlock(decoder_, file_, discard);
    return length < 0 ? LzwStatus::kReadFailed : LzwStatus::kEndedEarly;
  }

  // The table's new entry: the previous string and pixel. Returns its cache
  // word (and sets *chunk).
  [[gnu::always_inline]] uint32_t AddEntry(int32_t pixel, uint64_t* chunk) {
    table_[nextCode_].Prefix = oldCode_;
    table_[nextCode_].Suffix = pixel;
    uint32_t word = kUncached;
    if (cached_)
      word = Cache().Add(uint32_t(nextCode_), uint32_t(oldCode_), oldWord_, oldChunk_,
                         uint32_t(pixel), chunk);
    ++nextCode_;
    if (nextCode_ >= widthLimit_ && widthLimit_ < kLzwTableEntries) {
      widthLimit_ <<= 1;
      ++codeWidth_;
      codeMask_ = CodeMask(codeWidth_);
    }
    return word;
  }

  // A string code: its string from the cache or from walking its chain,
  // into the row, and what does not fit onto the stack.
  [[gnu::always_inline]] LzwStatus WriteString(int32_t code) {
    int32_t c = code;
    uint32_t word = kUncached;
    uint64_t chunk = 0;
    if (cached_) {
      if (code < nextCode_) {
        word = cache_.words[code];
        if (IsCached(word)) {
          chunk = cache_.Chunk(uint32_t(code));
          firstChar_ = int32_t(WordFirst(word));
          uint64_t unused;
          if (nextCode_ < kLzwTableEntries) (void)AddEntry(firstChar_, &unused);
        }
      } else if (IsCached(oldWord_)) {
        // The previous string plus its own first pixel: the entry about to
        // be added, so it is added first and written like any other.
        c = nextCode_;
        word = AddEntry(firstChar_, &chunk);
      }
    }
    Settle();
    uint8_t* p;
    int32_t length;
    if (IsCached(word)) {
      // A cached string that the run of cached strings did not take: at
      // the row's end, or behind a refill of the bit buffer.
      oldCode_ = c;
      oldWord_ = word;
      oldChunk_ = chunk;
      length = int32_t(WordLength1(word)) + 1;
      p = chainEnd_ - length;
      Cache().Emit(p, uint32_t(c), word, chunk);
    } else if (const LzwStatus status = WalkChain(code, &p, &length); status != LzwStatus::kOk) {
      return status;
    }
    Deliver(p, length);
    return LzwStatus::kOk;
  }

  // An uncached string: its chain walked from the last pixel back to the
  // root into the string buffer (*p, *length). A chain that never reaches a
  // root, a 13-bit code or a string longer than the stack ends the call.
  [[gnu::always_inline]] LzwStatus WalkChain(int32_t code, uint8_t** p, int32_t* length) {
    int32_t c = code;
    int32_t walk = code;
    uint8_t* q = chainEnd_;
    if (code >= nextCode_) {
      c = nextCode_;
      *--q = uint8_t(firstChar_);
      walk = oldCode_;
    }
    while (uint32_t(walk - clearCode_) < tableSpan_) {
      if (q == chain_ + 1) break;  // revisits an entry: never reaches a root
      *--q = uint8_t(table_[walk].Suffix);
      walk = table_[walk].Prefix;
    }
    if (walk >= clearCode_) {
      // Only a 13-bit code can name no table entry.
      if (walk >= kLzwCodeLimit) return LzwStatus::kBadStream;
      return Overflow(code);
    }
    *--q = uint8_t(walk);
    *length = int32_t(chainEnd_ - q);
    // The whole string would not fit on the stack.
    if (*length > int32_t(decoder_->StackLimit - top_)) return Overflow(code);
    firstChar_ = walk;
    uint64_t unused;
    if (nextCode_ < kLzwTableEntries) (void)AddEntry(firstChar_, &unused);
    oldCode_ = c;
    if (cached_) {
      // c is below NextCode now: an entry of the current table.
      oldWord_ = cache_.words[c];
      oldChunk_ = IsCached(oldWord_) ? cache_.Chunk(uint32_t(c)) : 0;
    }
    *p = q;
    return LzwStatus::kOk;
  }

  [[gnu::always_inline]] LzwStatus Overflow(int32_t code) {
    decoder_->StackTop = top_;
    FillStackForOverflow(decoder_, table_, code, nextCode_, oldCode_, firstChar_);
    top_ = decoder_->StackTop;
    return LzwStatus::kStackOverflow;
  }

  // The string into the row; the rest waits on the stack, first pixel on top.
  [[gnu::always_inline]] void Deliver(const uint8_t* p, int32_t length) {
    const int32_t room = count_ - written_;
    if (length <= room) {
      std::memcpy(output_ + written_, p, size_t(length));
      written_ += length;
      return;
    }
    std::memcpy(output_ + written_, p, size_t(room));
    written_ = count_;
    for (int32_t i = length - 1; i >= room; --i) *top_++ = p[i];
  }

  lzw_decoder* const decoder_;
  const V_HFILE file_;
  LzwTableEntry* const table_;
  uint32_t* const stack_;
  uint8_t* const output_;
  const int32_t count_;
  uint8_t* const chain_;  // the string buffer: a walked chain, a stretch's copy
  uint8_t* const chainEnd_;
  const int32_t clearCode_;
  const int32_t endCode_;
  // Non-root codes below this bound have a table entry.
  const uint32_t tableSpan_;
  const uint8_t* const input_;
  const StringCache cache_;
  const bool cached_;
  int32_t bitPos_;
  int32_t bitEnd_;
  int32_t codeWidth_;
  uint32_t codeMask_;
  int32_t nextCode_;
  int32_t widthLimit_;
  int32_t oldCode_;
  int32_t firstChar_;
  uint32_t firstCodePending_;
  uint32_t* top_;
  int32_t written_;
  uint32_t oldWord_ = kUncached;  // the previous string's cache word
  uint64_t oldChunk_ = 0;         // and its last chunk
  int32_t stretchStart_ = 0;
  bool overrun_ = false;
};

// Pixels a previous call left on the stack go out first; returns how many.
int32_t TakeCarriedPixels(lzw_decoder* decoder, const uint32_t* stack, uint8_t* output,
                          int32_t count) {
  uint32_t* top = decoder->StackTop;
  if (top <= stack) return 0;
  const int32_t run = int32_t(top - stack) < count ? int32_t(top - stack) : count;
  for (int32_t i = 0; i < run; ++i) output[i] = uint8_t(top[-1 - i]);
  decoder->StackTop = top - run;
  return run;
}

}  // namespace
}  // namespace lzw

int32_t InitDecoder(lzw_decoder* decoder, int32_t minCodeSize, LzwTableEntry* table,
                    uint32_t* stack) {
  if (minCodeSize < 0 || minCodeSize > lzw::kMaxCodeWidth - 1) return FILTER_BAD_FORMAT;
  decoder->MinCodeSize = minCodeSize;
  decoder->CodeWidth = minCodeSize + 1;
  decoder->ClearCode = 1 << minCodeSize;
  decoder->EndCode = decoder->ClearCode + 1;
  decoder->NextCode = decoder->ClearCode + 2;
  decoder->WidthLimit = 1 << (minCodeSize + 1);
  decoder->FirstChar = 0;
  decoder->OldCode = 0;
  decoder->BitPos = 0;
  decoder->BitEnd = 0;
  decoder->BufferedBytes = lzw::kCarriedBytes;
  decoder->DataDone = 0;
  decoder->TerminatorSeen = 0;
  decoder->FirstCodePending = 1;
  // The roots, then the clear and end codes, which no chain names.
  decoder->WrittenEntries = decoder->EndCode + 1;
  std::memset(decoder->InputBytes, 0, sizeof(decoder->InputBytes));
  for (int32_t i = 0; i < decoder->ClearCode; ++i) {
    table[i].Prefix = 0;
    table[i].Suffix = i;
  }
  decoder->StackTop = stack;
  decoder->StackLimit = stack + decoder->StackSize;
  lzw::StringCache cache = lzw::CacheOf(decoder, stack, stack);
  if (cache.words != nullptr) cache.Build(table, decoder->ClearCode, decoder->NextCode);
  return 0;
}

int32_t DecodePixels(lzw_decoder* decoder, V_HFILE file, LzwTableEntry* table, uint32_t* stack,
                     uint8_t* output, int32_t count) {
  using namespace lzw;
  decoder->Written = 0;
  if (count <= 0) return 0;
  const int32_t written = TakeCarriedPixels(decoder, stack, output, count);
  decoder->Written = written;
  if (written == count) return 0;
  uint8_t chain[kChainBytes + kChunkSlack];
  Session session(decoder, file, table, stack, output, count, written, chain);
  const LzwStatus status = session.Run();
  session.Finish();
  return status == LzwStatus::kOk ? 0 : ToFilterStatus(status);
}
