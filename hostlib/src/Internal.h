// Pieces shared by the host library's sources: the loaded codec, file names
// as the kernel takes them, system reasons and the codec's page records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DefaultCodec.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif {
struct Limits;
}

namespace Vantor::Gif::detail {

// The GIF codec of the module, loaded on first use for the whole process.
// Throws Error when the module cannot be loaded.
Vantor::Internal::DefaultCodec& Codec();

// A file name (bytes, usually UTF-8) as the kernel takes it; see Utf.h.
std::u16string ToUtf16(const std::string& text);

// The sentence for an errno value ("No space left on device").
std::string SystemReason(int error);

// Why the codec could not read the start of a file, told from the file's
// own bytes: "not a GIF file" (it does not begin like one), "the file is
// truncated" (it ends inside a block), "has no image" (a well-formed GIF
// without images), else the codec's `code` in words.
std::string UnreadableGifReason(const std::string& path, int32_t code);

// Input that the kernel cannot open in place (standard input as "-", a
// FIFO, a character device, /dev/fd/N of a pipe) is read once into a memory
// file of that name, which later opens of the name find; nothing for other
// names or when such a memory file exists already. Standard input that is a
// file from its start is not read: "-" becomes a second name of that file. The stream is refused as
// soon as its first bytes are not a GIF signature or it grows past
// limits.maxStreamBytes, so it never costs more memory than the limit;
// /dev/fd/N of no open descriptor is refused with "Bad file descriptor".
void ReadStreamInput(const std::string& path, const Limits& limits);

// The page description of a _FILEINFO that fltInfo filled.
PageInfo DescribeFromInfo(const _FILEINFO& info);
// A copy of a scan record in a new kernel global block (null: no memory),
// and its release.
ScanRecord* CopyScanRecord(const ScanRecord* record);
void ReleaseScanRecord(ScanRecord* record);
struct WalkedPage;
struct LoadResult {
  int32_t result = 0;          // fltLoad's
  ScanRecord* kept = nullptr;  // the record, when the load left it in its state
  int32_t rowCount = 0;        // rows delivered
};
// fltLoad of the page `info` describes from `record`, which the call
// consumes: the loader releases it, or leaves it in LoadResult::kept (a
// plain-text page, or a load that failed before decoding) for the caller to
// keep or release. out->info must hold the page's description; the load
// adds the attributes, the palette and, with `pixels`, the indices; `walked`
// (may be null) is the host's walk's view of the page. Safe on several
// threads at once, each with its own record.
LoadResult LoadScannedPage(const std::u16string& name, const _FILEINFO& info, ScanRecord* record,
                           bool pixels, const WalkedPage* walked, Page* out);
struct ReleaseScan {
  void operator()(ScanRecord* record) const { ReleaseScanRecord(record); }
};
// A page found by the reader's scan and ready for fltLoad on any thread.
struct PreparedPage {
  Page page;                                        // the description; the load adds the rest
  _FILEINFO info{};                                 // the codec's description, as the load takes it
  std::unique_ptr<ScanRecord, ReleaseScan> record;  // a copy, consumed by the load
  const WalkedPage* walked = nullptr;
  const std::u16string* name = nullptr;
};
LoadResult LoadPrepared(PreparedPage& prepared, bool pixels);

// A file of its own in the temporary folder ($TMPDIR, else /tmp), named
// vgif-WHAT-XXXXXX, made empty and removed with the object: where a whole
// GIF is staged before the optimiser rewrites it into the target.
class ScratchFile {
 public:
  explicit ScratchFile(const char* what);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The refusal of a page of more than `limit` pixels.
[[noreturn]] void ThrowPageTooLarge(const std::string& path, int32_t page, int32_t width,
                                    int32_t height, uint64_t limit);

}  // namespace Vantor::Gif::detail
