// The LZW encoder: codes the rows of one page as a GIF code stream. The
// rows come from a RowSource, the codes go to a CodeSink, and a dictionary
// finds the strings that have codes:
//   RecordHash       tables the encoder record sets up other than the standard
//   StandardHash     the standard tables, 17 to 32 colours (recent children)
//   MixedDictionary  the standard tables, up to 16 colours (trie first) and
//                    more than 32 (bucket hash), in step with the standard
//                    hash through KeyZeroShadow
// Every dictionary gives out the same codes as the standard hash would.
#include "CodeSink.h"
#include "MixedDictionary.h"
#include "RecordHash.h"
#include "RowSource.h"
#include "StandardHash.h"

namespace lzw {

[[gnu::noinline]] LzwStatus WriteDataBlock(V_HFILE file, const uint8_t* block, int32_t count) {
  const uint8_t size = uint8_t(count);
  const bool sized = V_RedirectedWrite(file, &size, 1) == 1;
  const bool written = V_RedirectedWrite(file, block, uint32_t(count)) == uint32_t(count);
  return sized && written ? LzwStatus::kOk : LzwStatus::kWriteFailed;
}

namespace {

// The whole page: a clear code, the rows' codes (the dictionary reset with
// a clear code whenever the code space is used up), the last prefix and the
// end code. An empty bitmap has no rows to fetch: its code stream is a clear
// code followed by the end code.
template <class Dictionary>
[[gnu::always_inline]] inline LzwStatus EncodePage(Dictionary& dictionary, RowSource& rows,
                                                   CodeSink& sink) {
  if (rows.width() <= 0 || rows.Done()) {
    sink.Write(sink.clearCode());
    sink.WriteEnd();
    return sink.status();
  }
  LzwStatus status = rows.Next();
  if (status != LzwStatus::kOk) return status;
  const uint8_t* const row = rows.row();
  const uint8_t* const rowEnd = row + rows.width();
  uint32_t prefix = row[0];
  dictionary.Start();
  sink.Write(sink.clearCode());
  for (const uint8_t* first = row + 1;; first = row) {
    dictionary.CodeRow(first, rowEnd, rows.rowBits(), prefix, sink);
    sink.Drain(false);
    if (sink.status() != LzwStatus::kOk) return sink.status();
    if (rows.Done()) {
      sink.Write(prefix);
      sink.WriteEnd();
      return sink.status();
    }
    status = rows.Next();
    if (status != LzwStatus::kOk) return status;
  }
}

// Codes the page with the dictionary, its constants those of the tables
// given, and leaves the coder's state in the record. One function per
// dictionary, so that each coding loop has the registers to itself.
template <class Dictionary>
[[gnu::noinline]] LzwStatus EncodeWith(Dictionary dictionary, RowSource& rows, V_HFILE file,
                                       LZW_ENCODER* encoder, int32_t maxCodeWidth,
                                       uint32_t codeLimit) {
  uint8_t block[kSinkBufferBytes];
  CodeSink sink(file, block, *encoder, maxCodeWidth, codeLimit);
  const LzwStatus status = EncodePage(dictionary, rows, sink);
  sink.Drain(false);
  sink.SaveTo(encoder);
  return status;
}

}  // namespace
}  // namespace lzw

int32_t LzwEncode(_SAVEDISPATCH* save, LZW_ENCODER* encoder, int32_t initialWidth, V_HFILE file,
                  _BITMAPHANDLE* bitmap, _BITMAPHANDLE* prepared, uint8_t* row, uint32_t flags,
                  uint64_t hostData1, uint64_t hostData2, int32_t* hashTable, uint32_t* codeTable,
                  _SAVEFILESTRUCT* saveFile) {
  using namespace lzw;
  encoder->InitialWidth = initialWidth;
  encoder->CodeWidth = initialWidth;
  encoder->MaxCode = (1 << initialWidth) - 1;
  encoder->ClearCode = 1 << (initialWidth - 1);
  encoder->EndCode = encoder->ClearCode + 1;
  encoder->NextCode = encoder->ClearCode + 2;
  encoder->ClearPending = 0;
  encoder->BlockCount = 0;

  RowSource rows(save, bitmap, prepared, row, flags, hostData1, hostData2, saveFile);
  const uint32_t clearCode = uint32_t(encoder->ClearCode);
  uint32_t* const entries = reinterpret_cast<uint32_t*>(hashTable);
  const bool standard = encoder->HashSize == kLzwHashSize &&
                        encoder->MaxCodeWidth == kStandardKeyShift &&
                        encoder->CodeLimit == kStandardCodeLimit;
  LzwStatus status;
  if (!standard)
    status = EncodeWith(RecordHash(*encoder, hashTable, codeTable), rows, file, encoder,
                        encoder->MaxCodeWidth, encoder->CodeLimit);
  else if (encoder->ClearCode <= kTrieMaxClearCode)
    status = EncodeWith(MixedDictionary<true>(entries, codeTable, clearCode, row), rows, file,
                        encoder, kStandardKeyShift, kStandardCodeLimit);
  else if (encoder->ClearCode <= kRecentChildrenMaxClearCode)
    status = EncodeWith(StandardHash<true>(entries, codeTable), rows, file, encoder,
                        kStandardKeyShift, kStandardCodeLimit);
  else
    status = EncodeWith(MixedDictionary<false>(entries, codeTable, clearCode, row), rows, file,
                        encoder, kStandardKeyShift, kStandardCodeLimit);
  return ToFilterStatus(status, rows.hostStatus());
}
