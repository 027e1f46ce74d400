// Pieces shared by the host library's sources: the loaded codec, file names
// as the kernel takes them, and the safe replacement of a user's file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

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
// names or when such a memory file exists already. The stream is refused as
// soon as its first bytes are not a GIF signature or it grows past
// limits.maxStreamBytes, so it never costs more memory than the limit;
// /dev/fd/N of no open descriptor is refused with "Bad file descriptor".
void ReadStreamInput(const std::string& path, const Limits& limits);

// A new version of a user's file, built aside and put in place whole or not
// at all. Every writing path of the library goes through it:
//
//   detail::SafeOutput out(path, detail::SafeOutput::Kind::Edit);
//   ... the codec works on out.stagingPath() (a copy of the file) ...
//   out.ThrowIfWritesFailed();            // what the kernel could not write
//   detail::VerifyGif(out, pages, limits); // every page decoded again
//   out.Commit();
//
// What it does:
// - The target is resolved first: symbolic links are followed, so the file
//   they point to is replaced and the links stay. "-", /dev/stdout,
//   /dev/stderr and /dev/fd/N name the process's own descriptors.
// - A target the user may not write is refused up front with the system's
//   reason ("Permission denied", "Read-only file system"); so is a file with
//   several hard links (replacing it would split them) and one whose owner
//   and group cannot be kept.
// - The staging file is created in the target's folder, unnamed
//   (O_TMPFILE) where the file system allows, so that nothing is left behind
//   when the process dies; elsewhere under a hidden name, ".NAME.vgif-XXXXXX",
//   removed on every failure. It gets the target's mode, owner and group
//   (a new file: 0666 less the umask).
// - Commit syncs the staging file, renames it over the target (through a
//   hidden name when it was unnamed) and syncs the folder. A target that is
//   not a regular file (a device, a FIFO, standard output) is never renamed
//   over: the checked bytes are copied straight into it.
// - Destruction without Commit discards the staging file; the target is
//   byte for byte as it was.
// Every Error it throws names the user's file, never the staging file.
class SafeOutput {
 public:
  enum class Kind {
    NewFile,  // starts empty; an existing target is replaced whole
    Edit,     // starts as a copy of the target, which must be a regular file
  };
  SafeOutput(const std::string& target, Kind kind);
  ~SafeOutput();
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;

  // The user's name of the target, for messages.
  const std::string& target() const { return target_; }
  // The name under which the kernel, the codec and readers open the staging
  // file; never shown to the user.
  const std::string& stagingPath() const { return stagingPath_; }
  // The open staging file, for writers that produce bytes themselves.
  int fd() const { return fd_; }

  // Throws Error naming the target, with the system's reason, when a write
  // of the kernel to the staging file failed since the last call (or since
  // the staging file was made). Call it after each codec call that wrote.
  void ThrowIfWritesFailed();
  // Puts the staging file in place of the target (see above). A staging
  // file that holds a GIF and has not been through VerifyGif is verified
  // here first (every page decoded strictly), so no GIF is put in place
  // unread.
  void Commit();

 private:
  void Discard() noexcept;
  void CopyTargetIn();
  void Stream();

  std::string target_;    // as the caller named it
  std::string resolved_;  // the file that is replaced, links followed
  std::string folder_;    // its folder, with a trailing slash or empty
  std::string stagingPath_;
  std::string namedStaging_;  // the staging file's own name, if it has one
  int fd_ = -1;
  int streamFd_ = -1;  // a non-regular target, written straight at Commit
  bool ownsStreamFd_ = false;
  bool committed_ = false;
  // Size and modification time of the staging file when VerifyGif last read
  // it whole; a write since then shows in one of them.
  mutable std::optional<std::tuple<int64_t, int64_t, int64_t>> verifiedStamp_;
  std::tuple<int64_t, int64_t, int64_t> Stamp() const;

  friend void VerifyGif(const SafeOutput& output, int32_t expectedPages, const Limits& limits,
                        int32_t threads);
};

// Reads the staging file back through the codec as a fresh reader would,
// decoding every page strictly (damage is a failure, not something to read
// around), and checks that it holds `expectedPages` pages (any number when
// negative). The pages are decoded on `threads` threads (0: one per core,
// as ParallelOptions). Throws Error naming the target on any failure.
// Writes to the staging file after it call for another check.
void VerifyGif(const SafeOutput& output, int32_t expectedPages, const Limits& limits,
               int32_t threads = 0);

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

std::string PageTooLargeText(int32_t page, int32_t width, int32_t height, uint64_t limit);

}  // namespace Vantor::Gif::detail
